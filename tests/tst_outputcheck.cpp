// What makes a job a success: ffmpeg wrote everything it said it wrote, the file holds every
// sample ffmpeg encoded, and the stream it encoded is the stream the summary shows. Real
// ffmpeg, real libmediainfo, a real small file system.
#include "command.h"
#include "fixtures.h"
#include "fusemount.h"
#include "job.h"
#include "outputcheck.h"
#include "probe.h"
#include "testmain.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Reads a whole file so its bytes can be compared before and after a job. A file that cannot be
// opened gives an empty array, so a missing output never equals a non-empty one saved earlier.
QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A job as the window starts it after a probe of source: the summary's stream, its figures.
struct Run
{
    // Probes the source with the real library and fills the choices as the window would, fixed at
    // 192 kbps, 48000 Hz and two channels. The stream and the shown rate, channels and duration
    // come from the probe, so a test may overwrite any of them before finish().
    Run(const QString &source, const QString &output, const QString &format = "AC3")
    {
        LibMediaInfo library;
        const ProbeResult found = probe::probeSource(library, source);
        JobSettings s;
        s.choices = {.source = source,
                     .output = output,
                     .format = format,
                     .bitrate = "192",
                     .rate = "48000",
                     .channels = "2",
                     .stream = found.stream};
        s.shownRate = found.rate;
        s.shownChannels = found.channels;
        s.shownDuration = found.duration;
        settings = s;
    }
    // The command is built only here, from settings.choices as they stand now, so edits made
    // between construction and finish() reach ffmpeg. Returns true once the job has ended, waiting
    // at most two minutes.
    bool finish()
    {
        settings.command = command::build(settings.choices);
        job = std::make_unique<ConversionJob>(settings);
        // Each replacement of the log overwrites the kept copy, joined with no separator, so log
        // always holds the latest whole text.
        QObject::connect(job.get(), &ConversionJob::logReplaced,
                         [this](const QStringList &lines) { log = lines.join(QString()); });
        QObject::connect(job.get(), &ConversionJob::finished,
                         [this](const JobOutcome &o) { outcome = o; });
        // The spy is attached before start(), so it records an emission that happens during
        // start().
        QSignalSpy done(job.get(), &ConversionJob::finished);
        job->start();
        // QSignalSpy::wait waits for a new emission, so a job that already finished inside start()
        // would make it time out; isFinished() catches that case first.
        return job->isFinished() || done.wait(120000);
    }

    JobSettings settings;
    std::unique_ptr<ConversionJob> job;
    QString log;
    // Copied from the finished signal; it stays default-constructed if the job never finishes.
    JobOutcome outcome;
};

// The length of a file's first audio stream, from its decoded samples.
double secondsOf(const QString &file)
{
    QProcess p;
    // Decodes only the first audio stream to 48 kHz mono 16-bit PCM on stdout, so each second is
    // 96000 bytes: 960000 bytes give 960000 / 2 / 48000 = 10.0 s.
    p.start("ffmpeg", {"-v", "error", "-nostdin", "-i", file, "-map", "0:a:0", "-ac", "1", "-ar",
                       "48000", "-f", "s16le", "-"});
    // Waits at most a minute; whatever was written by then is what gets counted.
    p.waitForFinished(60000);
    const qsizetype bytes = p.readAllStandardOutput().size();
    if (bytes > 0)
        return double(bytes) / 2 / 48000;
    // ffmpeg cannot read a file of one MP2 frame; libmediainfo counts its samples.
    LibMediaInfo library;
    // When ffmpeg produced nothing, the length is libmediainfo's sample count of the audio stream
    // divided by its sampling rate.
    OpenedMedia media(library, file);
    return media.get(MediaLibrary::Audio, "SamplingCount").toDouble() /
           media.get(MediaLibrary::Audio, "SamplingRate").toDouble();
}

// ffmpeg's whole output for one real conversion with the command the window builds; with an
// encoder: another encoder in the format's place.
QByteArray convert(const QString &source, const QString &output, const QString &format,
                   const QString &encoder = {}, const QString &channels = "2")
{
    // The same builder the window uses, with the bitrate, rate and channels a Run uses, but with
    // no stream named.
    FfmpegCommand cmd = command::build({.source = source,
                                        .output = output,
                                        .format = format,
                                        .bitrate = "192",
                                        .rate = "48000",
                                        .channels = channels});
    if (!encoder.isEmpty()) {
        // Only the argument right after "-acodec" is swapped; a command without that flag returns
        // a plain message in place of ffmpeg's output.
        const qsizetype codec = cmd.arguments.indexOf("-acodec");
        if (codec < 0)
            return "the command names no encoder";
        cmd.arguments[codec + 1] = encoder;
    }
    QProcess p;
    // ffmpeg writes its log to stderr; merging the channels gives the parsers one text in the
    // order it was written.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // With stdin on the null device, ffmpeg cannot wait on or read keystrokes from the terminal.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(cmd.program, cmd.arguments);
    p.waitForFinished(60000);
    // A run still going after a minute is not killed here; readAll returns whatever was buffered
    // by then.
    return p.readAll();
}

} // namespace

// Each _data slot feeds its same-named test row by row; the parser tests use ffmpeg's text, and
// the rest run real conversions.
class TestOutputCheck : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void writeFailure_data();
    void writeFailure();
    void readFailure_data();
    void readFailure();
    void written();
    void mappedInput_data();
    void mappedInput();
    void channelCount_data();
    void channelCount();
    void outputCheck_data();
    void outputCheck();
    void layoutIsChecked_data();
    void layoutIsChecked();
    void shortOutputFails_data();
    void shortOutputFails();
    void wholeAudioFinishes_data();
    void wholeAudioFinishes();
    void sourceNotReadToItsEnd_data();
    void sourceNotReadToItsEnd();
    void diskFullInTheLastSecond_data();
    void diskFullInTheLastSecond();
    void streamShownIsStreamEncoded_data();
    void streamShownIsStreamEncoded();
    void otherStreamEncodedFails_data();
    void otherStreamEncodedFails();
    void heAacCoreIsTheSameStream_data();
    void heAacCoreIsTheSameStream();
    void opusDecodesAt48k_data();
    void opusDecodesAt48k();

private:
    // Shared by every test for fixtures and outputs. Fixtures made here (long.wav, two.mkv,
    // from44100.opus) are made by the first row that needs them and reused by later rows.
    QTemporaryDir m_dir;
    // A ten-second tone, made once. At the 48000 Hz every conversion asks for, it encodes to the
    // 480000 samples written() expects.
    QString m_wav;
};

void TestOutputCheck::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_wav = m_dir.filePath("tone.wav");
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(10), m_wav), "ffmpeg could not make the fixture");
}

// Lines as ffmpeg 5.1 prints them when the disk fills, before or at the end.
void TestOutputCheck::writeFailure_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("failure");
    // The failure sits between a progress line ended by "\r" and the next progress line, so lines
    // must be split on carriage returns as well as newlines.
    QTest::newRow("trailer") << QByteArray("size=    2304kB time=00:01:39.99 bitrate= 188.8kbits/s "
                                           "speed=54.4x    \rNo more output streams to write to, "
                                           "finishing.\nError writing trailer of /m/out.ac3: No "
                                           "space left on device\nsize=    2304kB time=\n")
                             << "Error writing trailer of /m/out.ac3: No space left on device";
    // Here the packet error shares its physical line with a "\r"-ended progress report.
    QTest::newRow("a packet, after a progress line")
        << QByteArray("size=       0kB time=00:00:00.00 bitrate=N/A speed=N/A    "
                      "\rav_interleaved_write_frame(): No space left on device\n")
        << "av_interleaved_write_frame(): No space left on device";
    // A quota error counts as a write failure, as well as a full disk.
    QTest::newRow("closing")
        << QByteArray("Output file #0 (o.mp2):\nError closing file o.mp2: Disk quota exceeded\n")
        << "Error closing file o.mp2: Disk quota exceeded";
    QTest::newRow("later ffmpeg") << QByteArray("[out#0/ac3 @ 0x1] Error submitting a packet to "
                                                "the muxer: No space left on device\n")
                                  << "[out#0/ac3 @ 0x1] Error submitting a packet to the muxer: "
                                     "No space left on device";
    // A cause on its own, with no "Error" wording before it, still counts.
    QTest::newRow("a cause alone") << QByteArray("[ac3 @ 0x55] /m/out.ac3: File too large\n")
                                   << "[ac3 @ 0x55] /m/out.ac3: File too large";
    // A metadata value that reads like a cause is not a failure, so matching on the cause text
    // alone would be wrong.
    QTest::newRow("a tag that reads like one")
        << QByteArray("  Metadata:\n    title           : No space left on device\n") << "";
    // A complete run's progress line and muxing summary yield no failure.
    QTest::newRow("a whole run") << QByteArray("size=     235kB time=00:00:10.01 bitrate= "
                                               "192.1kbits/s speed=84.6x    \nvideo:0kB "
                                               "audio:235kB muxing overhead: 0.000000%\n")
                                 << "";
}

void TestOutputCheck::writeFailure()
{
    QFETCH(QByteArray, output);
    QFETCH(QString, failure);
    QCOMPARE(outputcheck::writeFailure(output), failure);
}

// Lines as ffmpeg prints them when a read of its input fails, which it takes for the end.
void TestOutputCheck::readFailure_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("failure");
    // The source path '/m/a: b.wav' holds a colon and a space, so it looks like a "path: cause"
    // split itself; the parser must match the path whole.
    const QByteArray input = "Input #0, wav, from '/m/a: b.wav':\n  Duration: 00:00:30.00\n";
    // The source's path followed by an error counts, while the output path, named on the "Output
    // #0" line, is not the source.
    QTest::newRow("ffmpeg 5.1") << input + "Output #0, ac3, to '/o/out.ac3':\n/m/a: b.wav: "
                                           "Input/output error\nNo more output streams\n"
                                << "/m/a: b.wav: Input/output error";
    QTest::newRow("after a progress line")
        << input + "size=  20kB time=00:00:01.00 bitrate= 1.0kbits/s\r/m/a: b.wav: Transport "
                   "endpoint is not connected\n"
        << "/m/a: b.wav: Transport endpoint is not connected";
    QTest::newRow("later ffmpeg") << QByteArray("[in#0/wav @ 0x1] Error during demuxing: "
                                                "Input/output error\n")
                                  << "[in#0/wav @ 0x1] Error during demuxing: Input/output error";
    // A damaged packet is reported, but the input was still read to its end, so there is no
    // failure.
    QTest::newRow("a damaged packet, read whole")
        << input + "/m/a: b.wav: corrupt input packet in stream 0\n"
        << "";
    // The same error on the output's path is not a read failure.
    QTest::newRow("the output's error") << input + "/o/out.ac3: Input/output error\n"
                                        << "";
    // A metadata line with the source's path and an error is not a failure either.
    QTest::newRow("a tag that reads like one")
        << input + "  Metadata:\n    /m/a: b.wav: Input/output error\n"
        << "";
    QTest::newRow("a whole run") << input + "video:0kB audio:235kB muxing overhead: 0%\n"
                                 << "";
}

void TestOutputCheck::readFailure()
{
    QFETCH(QByteArray, output);
    QFETCH(QString, failure);
    QCOMPARE(outputcheck::readFailure(output), failure);
}

// The figures of a real run, and none from output without ffmpeg's summary.
void TestOutputCheck::written()
{
    const QString out = m_dir.filePath("written.ac3");
    const std::optional<outputcheck::Written> wrote =
        outputcheck::written(convert(m_wav, out, "AC3"));
    QVERIFY2(wrote, "no summary found in a real run's output");
    // The 10 s tone at 48000 Hz gives 480000 samples, and the byte figure must equal the file on
    // disk exactly.
    QCOMPARE(wrote->samples, 480000);
    QCOMPARE(wrote->bytes, QFileInfo(out).size());
    // A progress line carries a size and a time but is not ffmpeg's closing summary, so it yields
    // no figures.
    QVERIFY2(!outputcheck::written("size=     235kB time=00:00:10.01 bitrate= 192.1kbits/s\n"),
             "figures read from a progress line");
}

void TestOutputCheck::mappedInput_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("stream"); // empty: no mapping reported
    QTest::addColumn<QString>("codec");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    // The input is the stream on the left of "->" in the mapping, here 0:1 behind a video stream.
    // Codec, rate and channel count come from that input's own Stream line, and "mono" gives 1.
    QTest::newRow("audio after video")
        << QByteArray("Input #0, mov,mp4 from 'late.mp4':\n"
                      "  Stream #0:0[0x1](und): Video: mpeg4 (Simple Profile), 160x120, 25 fps\n"
                      "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, "
                      "mono, fltp, 69 kb/s (default)\n"
                      "Stream mapping:\n  Stream #0:1 -> #0:0 (aac (native) -> ac3 (native))\n"
                      "Output #0, ac3, to 'o.ac3':\n"
                      "  Stream #0:0(und): Audio: ac3, 48000 Hz, stereo, fltp, 192 kb/s\n")
        << "0:1"
        << "aac" << 48000 << 1;
    // The output's own "Stream #0:0" comes after the mapping and is not the input's.
    QTest::newRow("first stream, a layout without a name")
        << QByteArray("Input #0, matroska,webm, from 'x.mkv':\n"
                      "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, 3 channels, s16, 2116 kb/s\n"
                      "Stream mapping:\r\n  Stream #0:0 -> #0:0 (pcm_s16le (native) -> mp2 "
                      "(native))\r\nOutput #0, mp2, to 'o.mp2':\n"
                      "  Stream #0:0: Audio: mp2, 48000 Hz, stereo, s16, 192 kb/s\n")
        << "0:0"
        << "pcm_s16le" << 44100 << 3;
    // Text with no mapping yields no value at all, which the row marks with an empty stream.
    QTest::newRow("no mapping") << QByteArray("in.mpg: No such file or directory\n") << ""
                                << "" << 0 << 0;
}

void TestOutputCheck::mappedInput()
{
    QFETCH(QByteArray, output);
    QFETCH(QString, stream);
    QFETCH(QString, codec);
    QFETCH(int, rate);
    QFETCH(int, channels);
    // The second row's CRLF line ends and its "3 channels" layout must parse like the first row's
    // plain newlines and named layout.
    const std::optional<outputcheck::MappedInput> got = outputcheck::mappedInput(output);
    // A value is expected exactly when the row names a stream.
    QCOMPARE(got.has_value(), !stream.isEmpty());
    if (!got)
        return;
    QCOMPARE(got->stream, stream);
    QCOMPARE(got->codec, codec);
    QCOMPARE(got->rate, rate);
    QCOMPARE(got->channels, channels);
}

void TestOutputCheck::channelCount_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("channels"); // 0: not known
    QTest::newRow("mono") << "mono" << 1;
    QTest::newRow("stereo") << "stereo" << 2;
    QTest::newRow("2.1") << "2.1" << 3;
    QTest::newRow("quad(side)") << "quad(side)" << 4;
    QTest::newRow("5.1(side)") << "5.1(side)" << 6;
    QTest::newRow("6.1(back)") << "6.1(back)" << 7;
    QTest::newRow("7.1(wide-side)") << "7.1(wide-side)" << 8;
    QTest::newRow("hexadecagonal") << "hexadecagonal" << 16;
    // Named layouts map to fixed counts: 22.2 holds 24 channels and hexadecagonal 16. A suffix in
    // parentheses names positions and does not change the count.
    QTest::newRow("22.2") << "22.2" << 24;
    // An "N channels" text is read as its number, with or without a list of names after it.
    QTest::newRow("counted") << "3 channels" << 3;
    QTest::newRow("counted and named") << "3 channels (FL+FR+LFE)" << 3;
    // A bare list joined by "+" counts its parts: FL+FR+LFE gives 3.
    QTest::newRow("named") << "FL+FR+LFE" << 3;
    QTest::newRow("one channel") << "1 channels" << 1;
    // "s16" is a sample format, not a layout, and gives no count.
    QTest::newRow("unknown") << "s16" << 0;
}

void TestOutputCheck::channelCount()
{
    QFETCH(QString, layout);
    QFETCH(int, channels);
    // value_or(0) turns an unknown layout into the row's 0.
    QCOMPARE(outputcheck::channelCount(layout).value_or(0), channels);
}

// Real files against what was chosen, with the figures of a real run of the window's command.
void TestOutputCheck::outputCheck_data()
{
    QTest::addColumn<QString>("format");    // what ffmpeg makes
    QTest::addColumn<QStringList>("asked"); // codec, rate and channels the job expects
    QTest::addColumn<qint64>("keep");       // bytes kept of the file: -1 all, -2 none left
    QTest::addColumn<QString>("problem");
    const QStringList ac3{"ac3", "48000", "2"};
    QTest::newRow("whole AC3") << "AC3" << ac3 << qint64(-1) << "";
    QTest::newRow("whole MP2") << "MP2" << QStringList{"mp2", "48000", "2"} << qint64(-1) << "";
    // A whole, valid MP2 file still fails when AC3 was asked, so the codec is checked and not just
    // whether the file reads.
    QTest::newRow("MP2 where AC3 was chosen")
        << "MP2" << ac3 << qint64(-1) << "the output file is not AC3 audio";
    // MPEG audio of another layer, or AC3, is not MP2 either.
    const QStringList mp2{"mp2", "48000", "2"};
    // MP3 is MPEG audio too, but a file of another layer must not pass as MP2.
    QTest::newRow("MP3 where MP2 was chosen")
        << "MP3" << mp2 << qint64(-1) << "the output file is not MP2 audio";
    QTest::newRow("AC3 where MP2 was chosen")
        << "AC3" << mp2 << qint64(-1) << "the output file is not MP2 audio";
    // The rate and channel rows ask for values the 48000 Hz stereo file does not have; each
    // message names the file's value first, then the asked one.
    QTest::newRow("other rate") << "AC3" << QStringList{"ac3", "44100", "2"} << qint64(-1)
                                << "the output file has a sampling rate of 48000 Hz, not 44100 Hz";
    QTest::newRow("other channel count") << "AC3" << QStringList{"ac3", "48000", "1"} << qint64(-1)
                                         << "the output file's channel count is 2, not 1";
    // keep 0 truncates the file to zero bytes, while -2 deletes it; the two get different
    // messages.
    QTest::newRow("empty") << "AC3" << ac3 << qint64(0) << "the output file is empty";
    QTest::newRow("missing") << "AC3" << ac3 << qint64(-2) << "ffmpeg wrote no output file";
}

void TestOutputCheck::outputCheck()
{
    QFETCH(QString, format);
    QFETCH(QStringList, asked);
    QFETCH(qint64, keep);
    QFETCH(QString, problem);
    const QString out = m_dir.filePath("check." + format.toLower());
    // The window offers no MP3: that file is made as an encoder gone wrong would make it.
    const QByteArray log =
        format == "MP3" ? convert(m_wav, out, "MP2", "libmp3lame") : convert(m_wav, out, format);
    // The cuts happen after the run, so the log still reports everything ffmpeg wrote.
    if (keep == -2)
        QVERIFY2(QFile::remove(out), "the output could not be cut");
    else if (keep >= 0)
        QVERIFY2(QFile::resize(out, keep), "the output could not be cut");
    LibMediaInfo library;
    // After the asked codec, rate and channels come 48000 and 2 as the shown rate and channels,
    // matching the tone that was read.
    QCOMPARE(
        outputcheck::problem(library, out, {asked[0], asked[1], asked[2], "48000", "2", {}}, log),
        problem);
}

namespace {

// The real library, but for the layout it gives: another order of six channels, or none, is
// what no real AC3 file made here holds.
class OtherLayout final : public MediaLibrary
{
public:
    // With nullopt, every query goes to the real library. A set value, even an empty one, replaces
    // the audio ChannelLayout answer.
    explicit OtherLayout(std::optional<QByteArray> layout) : m_layout(std::move(layout)) {}
    // Opening and closing go to the real library, so the handles are its own.
    Handle open(const QByteArray &name) override { return m_real.open(name); }
    QByteArray get(Handle handle, StreamKind kind, const char *parameter) override
    {
        // Only the audio ChannelLayout query is overridden; every other stream kind and parameter
        // is still read from the real file.
        if (m_layout && kind == Audio && qstrcmp(parameter, "ChannelLayout") == 0)
            return *m_layout;
        return m_real.get(handle, kind, parameter);
    }
    void close(Handle handle) override { m_real.close(handle); }

private:
    LibMediaInfo m_real;
    std::optional<QByteArray> m_layout;
};

} // namespace

void TestOutputCheck::layoutIsChecked_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("channels");
    QTest::addColumn<QByteArray>("layout"); // "-" the library's own
    QTest::addColumn<QString>("problem");
    // From the messages below, the check expects "L R C LFE Ls Rs" for six AC3 channels and "L R"
    // for two; the library's own answer for a real file passes.
    QTest::newRow("5.1 as made") << "AC3"
                                 << "6" << QByteArray("-") << "";
    // The same number of channels in another order still fails, so the count alone is not enough.
    QTest::newRow("six channels at the back")
        << "AC3"
        << "6" << QByteArray("L R C LFE Lb Rb")
        << "the output file's channel layout is \"L R C LFE Lb Rb\", not \"L R C LFE Ls Rs\"";
    // An empty layout is reported as "" and fails, just like a wrong one.
    QTest::newRow("5.1 with no layout given")
        << "AC3"
        << "6" << QByteArray()
        << "the output file's channel layout is \"\", not \"L R C LFE Ls Rs\"";
    QTest::newRow("stereo as made") << "AC3"
                                    << "2" << QByteArray("-") << "";
    QTest::newRow("two channels of one")
        << "AC3"
        << "2" << QByteArray("M M") << "the output file's channel layout is \"M M\", not \"L R\"";
    QTest::newRow("mono as made") << "AC3"
                                  << "1" << QByteArray("-") << "";
    // MP2 passes with the library's own answer, and no layout problem is reported for it.
    QTest::newRow("MP2, which has none") << "MP2"
                                         << "2" << QByteArray("-") << "";
}

void TestOutputCheck::layoutIsChecked()
{
    QFETCH(QString, format);
    QFETCH(QString, channels);
    QFETCH(QByteArray, layout);
    QFETCH(QString, problem);
    const QString out = m_dir.filePath("layout." + format.toLower());
    // The channels go into the command as well as into the expectation, so the file really has
    // that count.
    const QByteArray log = convert(m_wav, out, format, {}, channels);
    // "-" becomes nullopt so the real library answers; any other value, even an empty one, is
    // served by OtherLayout.
    OtherLayout library(layout == "-" ? std::nullopt : std::optional<QByteArray>(layout));
    QCOMPARE(outputcheck::problem(library, out,
                                  {format.toLower(), "48000", channels, "48000", "2", {}}, log),
             problem);
}

// An output a few frames short fails whichever figure shows it: the bytes on disk, or (for a
// file whose bytes are all there, as a container could make it) the samples in it.
void TestOutputCheck::shortOutputFails_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("problem");
    QTest::newRow("AC3 cut by 5 %") << "AC3"
                                    << "cut"
                                    << "the output file holds 228096 of the 240384 bytes ffmpeg "
                                       "wrote";
    QTest::newRow("MP2 cut by 5 %") << "MP2"
                                    << "cut"
                                    << "the output file holds 228096 of the 240192 bytes ffmpeg "
                                       "wrote";
    QTest::newRow("AC3 short of samples")
        << "AC3"
        << "samples"
        << "the output file holds 480768 of the 504000 samples ffmpeg encoded (10.02 s of 10.50 s)";
    QTest::newRow("MP2 short of samples")
        << "MP2"
        << "samples"
        << "the output file holds 480384 of the 504000 samples ffmpeg encoded (10.01 s of 10.50 s)";
}

void TestOutputCheck::shortOutputFails()
{
    QFETCH(QString, format);
    QFETCH(QString, how);
    QFETCH(QString, problem);
    const QString out = m_dir.filePath("short." + format.toLower());
    QByteArray log = convert(m_wav, out, format);
    LibMediaInfo library;
    const outputcheck::Expected expected{format.toLower(), "48000", "2", "48000", "2", {}};
    // The untouched output must pass first, so the later problem comes from the cut or the edited
    // log alone.
    QCOMPARE(outputcheck::problem(library, out, expected, log), QString());
    if (how == "cut") {
        // Whole frames, so the file itself still reads well.
        const qint64 frame = format == "AC3" ? 768 : 576;
        const qint64 size = QFileInfo(out).size();
        // For AC3, 240384 * 95 / 100 = 228364 in integer arithmetic, which rounds down to 297
        // frames of 768 = 228096 bytes. For MP2, 240192 gives 228182, which rounds down to 396
        // frames of 576 = the same 228096.
        QVERIFY2(QFile::resize(out, (size * 95 / 100) / frame * frame),
                 "the output could not be cut");
    } else {
        // The log now claims 504000 samples, 10.50 s at 48 kHz. The file holds whole frames of the
        // real 480000: 313 AC3 frames of 1536 make 480768, and 417 MP2 frames of 1152 make 480384.
        log.replace("(480000 samples)", "(504000 samples)");
    }
    QCOMPARE(outputcheck::problem(library, out, expected, log), problem);
}

// Whole audio that starts late, has a gap, is far shorter than a frame or comes in frames of
// varying size: the output holds what ffmpeg encoded, and the job says so.
void TestOutputCheck::wholeAudioFinishes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("make");
    QTest::addColumn<double>("seconds"); // of audio in the output
    // The video lasts 6 s and the 4 s sine starts 2 s in through -itsoffset, so the output must
    // hold 4 s of audio, not 6.
    const QStringList late{"-f",         "lavfi",
                           "-i",         "testsrc=size=160x120:rate=25:duration=6",
                           "-itsoffset", "2",
                           "-f",         "lavfi",
                           "-i",         "sine=frequency=440:duration=4:sample_rate=48000",
                           "-map",       "0:v",
                           "-map",       "1:a",
                           "-c:v",       "mpeg4",
                           "-c:a",       "aac"};
    QTest::newRow("audio 2 s after video") << "late.mp4" << late << 4.0;
    // 0.6 s of delay plus 29.4 s of audio fills the 30 s of video; only the 29.4 s of audio is
    // expected out.
    QTest::newRow("audio 0.6 s late in 30 s")
        << "clip.mkv"
        << QStringList{"-f",         "lavfi",
                       "-i",         "testsrc=size=160x120:rate=25:duration=30",
                       "-itsoffset", "0.6",
                       "-f",         "lavfi",
                       "-i",         "sine=frequency=440:duration=29.4:sample_rate=48000",
                       "-map",       "0:v",
                       "-map",       "1:a",
                       "-c:v",       "mpeg4",
                       "-c:a",       "ac3"}
        << 29.4;
    // asetpts adds 3 s to every timestamp from 2 s on, which leaves a hole in the timeline. The
    // expected 4.0 s means the output holds the decoded samples without filling the gap.
    QTest::newRow("a 3 s gap")
        << "gap.mkv" << QStringList{"-f",   "lavfi",
                                    "-i",   "sine=frequency=550:duration=4:sample_rate=48000",
                                    "-af",  "asetpts='if(gte(T,2),PTS+3/TB,PTS)'",
                                    "-c:a", "pcm_s16le"}
        << 4.0;
    // 20 ms is 960 samples, fewer than one AC3 frame (1536) or MP2 frame (1152), so the output is
    // a single padded frame.
    QTest::newRow("20 ms") << "blip.wav"
                           << QStringList{"-f", "lavfi", "-i",
                                          "sine=duration=0.02:sample_rate=48000"}
                           << 0.02;
    // libmp3lame at -q:a 4 encodes at a variable bitrate, so frame sizes vary through the file.
    QTest::newRow("VBR MP3")
        << "vbr.mp3"
        << QStringList{"-f",   "lavfi",
                       "-i",   "aevalsrc=sin(440*2*PI*t)*gt(mod(t\\,2)\\,1)|0:d=7:s=44100",
                       "-c:a", "libmp3lame",
                       "-q:a", "4"}
        << 7.0;
}

void TestOutputCheck::wholeAudioFinishes()
{
    QFETCH(QString, name);
    QFETCH(QStringList, make);
    QFETCH(double, seconds);
    const QString source = m_dir.filePath(name);
    QVERIFY2(fixtures::ffmpeg(make, source), "ffmpeg could not make the fixture");
    // Each source is converted to both formats, each into its own output file.
    for (const QString &format : QStringList{"AC3", "MP2"}) {
        const QString out = m_dir.filePath(name + "." + format.toLower());
        Run run(source, out, format);
        QVERIFY2(run.finish(), "the job did not end in time");
        QVERIFY2(run.outcome.succeeded(), qPrintable(format + ": " + run.outcome.describe()));
        // The last frame is padded; the encoder delay adds to it.
        const double got = secondsOf(out);
        // The lower bound allows 0.01 s short; the upper bound allows 0.1 s for the padded last
        // frame and the encoder delay.
        QVERIFY2(got >= seconds - 0.01 && got <= seconds + 0.1,
                 qPrintable(format + ": " + QString::number(got)));
    }
}

// A 30 s source on a mount whose reads fail, or end without a word, a third of the way in:
// ffmpeg exits with 0 over the first 10 s. The job fails, by ffmpeg's read error where there
// is one and by the stream's own duration where there is none, and the earlier output stays
// as it was.
void TestOutputCheck::sourceNotReadToItsEnd_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("error"); // the reads fail; otherwise they end early
    // Four rows: each of two sources, once with reads that fail and once with reads that end
    // early.
    for (const bool error : {true, false}) {
        const char *how = error ? "reads fail" : "reads end";
        QTest::addRow("WAV to AC3, %s", how) << "long.wav"
                                             << "pcm_s16le"
                                             << "AC3" << error;
        QTest::addRow("MP3 to MP2, %s", how) << "long.mp3"
                                             << "libmp3lame"
                                             << "MP2" << error;
    }
}

void TestOutputCheck::sourceNotReadToItsEnd()
{
    QFETCH(QString, name);
    QFETCH(QString, codec);
    QFETCH(QString, format);
    QFETCH(bool, error);
    // A folder for this test alone holds the backing disk and the mount point.
    QTemporaryDir dir;
    QVERIFY2(QDir(dir.path()).mkdir("disk") && QDir(dir.path()).mkdir("mnt"),
             "the folder was made");
    // 30 s at 44100 Hz in the row's codec, written to the backing folder and then read only
    // through the mount.
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(30, 44100) + QStringList{"-c:a", codec},
                              dir.filePath("disk/" + name)),
             "ffmpeg made the fixture");
    const qint64 size = QFileInfo(dir.filePath("disk/" + name)).size();
    // The fault starts at a third of the file's bytes, so ffmpeg gets about the first 10 of the 30
    // seconds.
    const FuseMount mount(
        "faultfs.py", dir.filePath("disk"), dir.filePath("mnt"),
        {error ? "--read-fails-at" : "--read-ends-at", QString::number(size / 3)});
    KELVANE_REQUIRE_MOUNT(mount);
    const QString source = dir.filePath("mnt/" + name);
    const QString output = dir.filePath("out." + format.toLower());
    // An earlier 2 s output in the target format sits where the job writes; its bytes are kept for
    // comparison afterwards.
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(2) + QStringList{"-c:a", format.toLower()}, output),
             "ffmpeg made the fixture");
    const QByteArray before = bytesOf(output);

    Run run(source, output, format);
    QVERIFY2(run.finish(), "the job ended");
    // ffmpeg itself exits with 0, yet the job must end as an output problem.
    QCOMPARE(run.outcome.kind, JobOutcome::OutputProblem);
    if (error) {
        // With failing reads, the message quotes ffmpeg's read-error line whole, naming the source
        // by its path through the mount.
        QCOMPARE(run.outcome.error, "the source was not read to its end: ffmpeg reported \"" +
                                        source + ": Input/output error\"");
    } else {
        // With reads that just end, the encoded length is measured against the stream's 30 s. The
        // captured seconds must lie within 1.5 s of 10.
        static const QRegularExpression shortRead(
            "^the source was not read to its end: ffmpeg encoded (\\d+\\.\\d\\d) s of the "
            "30\\.\\d\\d s its audio stream lasts$");
        const QRegularExpressionMatch m = shortRead.match(run.outcome.error);
        QVERIFY2(m.hasMatch(), qPrintable(run.outcome.error));
        QVERIFY2(qAbs(m.captured(1).toDouble() - 10) < 1.5, qPrintable(run.outcome.error));
    }
    // The earlier output is unchanged byte for byte, and the log says so by name.
    QCOMPARE(bytesOf(output), before);
    QVERIFY2(run.log.contains("The earlier output file was not touched: " + output),
             qPrintable(run.log));
}

// 100 s onto a file system that runs out in the last second, an earlier output in the way:
// ffmpeg has reported all but that second as encoded, and exits with 0.
void TestOutputCheck::diskFullInTheLastSecond_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("AC3") << "AC3";
    QTest::newRow("MP2") << "MP2";
}

void TestOutputCheck::diskFullInTheLastSecond()
{
    QFETCH(QString, format);
    // mount(2) needs root, so the test is skipped for other users.
    if (geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    const QString source = m_dir.filePath("long.wav");
    // The 100 s source is made once in the shared folder, and the second row reuses it.
    if (!QFile::exists(source))
        QVERIFY2(fixtures::ffmpeg(fixtures::sine(100), source),
                 "ffmpeg could not make the fixture");
    QTemporaryDir mountPoint;
    // 2816 KiB is 2883584 bytes; the 500000-byte earlier output leaves about 2383584. 100 s at 192
    // kbps needs 2400000 bytes and 99 s needs 2376000, so the space runs out in the last second.
    QVERIFY2(::mount("tmpfs", QFile::encodeName(mountPoint.path()).constData(), "tmpfs", 0,
                     "size=2816k") == 0,
             std::strerror(errno));
    // The guard unmounts even when a later check returns early.
    const auto unmount =
        qScopeGuard([&] { ::umount(QFile::encodeName(mountPoint.path()).constData()); });
    const QString output = mountPoint.filePath("out." + format.toLower());
    const QByteArray before(500000, 'k');
    {
        QFile f(output);
        QVERIFY2(f.open(QIODevice::WriteOnly) && f.write(before) == before.size(),
                 qPrintable(f.errorString()));
    }

    Run run(source, output, format);
    QVERIFY2(run.finish(), "the job did not end in time");
    static const QRegularExpression time("time=00:01:(\\d\\d\\.\\d\\d)");
    double last = 0;
    // Each match overwrites last, so it keeps the final time= value within the first minute and
    // after: 00:01:39.50 gives 99.5. With no match, last stays 0 and the check below fails.
    for (auto it = time.globalMatch(run.log); it.hasNext();)
        last = 60 + it.next().captured(1).toDouble();
    QVERIFY2(last >= 99, qPrintable(run.log)); // the disk ran out in the last second
    QCOMPARE(run.outcome.kind, JobOutcome::OutputProblem);
    QVERIFY2(run.outcome.error.contains("No space left on device"), qPrintable(run.outcome.error));
    // The job failed, and the earlier output still holds its 500000 bytes unchanged.
    QCOMPARE(bytesOf(output), before);
}

// The summary's stream is what comes out, also where libmediainfo and ffmpeg number the
// streams differently: a track ffmpeg skips, Ogg streams listed by serial number.
void TestOutputCheck::streamShownIsStreamEncoded_data()
{
    QTest::addColumn<QString>("source"); // a name for the file made for the row
    QTest::addColumn<QString>("shown");
    QTest::addColumn<double>("hz");
    QTest::addColumn<double>("seconds");
    QTest::newRow("Matroska, buttons before two audio tracks")
        << "buttons-first.mkv"
        << " 44100rate 2channels " << 440.0 << 4.0;
    QTest::newRow("Matroska, buttons before the audio") << "buttons-one-audio.mkv"
                                                        << " 44100rate 2channels " << 440.0 << 4.0;
    QTest::newRow("Ogg, shown stream first") << "first.ogg"
                                             << "" << 0.0 << 0.0;
    QTest::newRow("Ogg, shown stream second") << "second.ogg"
                                              << "" << 0.0 << 0.0;
}

void TestOutputCheck::streamShownIsStreamEncoded()
{
    QFETCH(QString, source);
    QFETCH(QString, shown);
    QFETCH(double, hz);
    QFETCH(double, seconds);
    LibMediaInfo library;
    if (source.endsWith(".ogg")) {
        // Two streams whose serial numbers are drawn at random; libmediainfo lists the lower
        // one first. Drawn again until the order of the row's name comes up.
        const bool wantSecond = source.startsWith("second");
        source = m_dir.filePath(source);
        // Each try writes a fresh file with new random serial numbers; sixty tries without the
        // wanted order fail the test.
        for (int tries = 0;; ++tries) {
            QVERIFY2(tries < 60, "the streams' order never came up");
            QVERIFY2(
                fixtures::ffmpeg(
                    fixtures::twoTones({"-c:a", "libvorbis", "-ac:a:1", "1", "-f", "ogg"}), source),
                "ffmpeg could not make the fixture");
            const ProbeResult found = probe::probeSource(library, source);
            // A summary showing " 48000rate " means the mono 48 kHz stream is the shown one; the
            // loop stops when that matches the row's name.
            if (found.summary.contains(" 48000rate ") == wantSecond)
                break;
        }
        // The figures follow from the fixture as made here: the shown 48 kHz mono stream is the
        // 1000 Hz tone of 6 s, and the other is the 440 Hz stereo tone of 4 s.
        shown = wantSecond ? " 48000rate 1channels " : " 44100rate 2channels ";
        hz = wantSecond ? 1000 : 440;
        seconds = wantSecond ? 6 : 4;
    } else {
        // Only the buttons-first.mkv row asks the fixture for a second audio track.
        const bool secondAudio = source == "buttons-first.mkv";
        source = m_dir.filePath(source);
        QVERIFY2(fixtures::matroskaButtonsFirst(source, secondAudio),
                 "ffmpeg could not make the fixture");
    }
    const ProbeResult found = probe::probeSource(library, source);
    // The probe must show the expected stream before the job runs, or the checks after it would
    // prove nothing.
    QVERIFY2(found.summary.contains(shown), qPrintable(found.summary));

    const QString out = m_dir.filePath("shown.ac3");
    Run run(source, out);
    QVERIFY2(run.finish(), "the job did not end in time");
    QVERIFY2(run.outcome.succeeded(), qPrintable(run.log + run.outcome.describe()));
    // A tolerance of 20 Hz tells the two tones apart and the length tells 4 s from 6 s. Two
    // channels come out because the job always asks for two, even from a mono source.
    QVERIFY2(qAbs(fixtures::toneHz(out) - hz) < 20,
             qPrintable(QString::number(fixtures::toneHz(out))));
    QVERIFY2(qAbs(secondsOf(out) - seconds) < 0.1, qPrintable(QString::number(secondsOf(out))));
    QCOMPARE(fixtures::probeValue(out, "channels"), QString("2"));
}

// The net under every container: whatever named the stream, a job whose encoded stream is not
// the one shown fails, and leaves no output.
void TestOutputCheck::otherStreamEncodedFails_data()
{
    QTest::addColumn<QString>("stream"); // what the job names; empty: ffmpeg chooses
    QTest::addColumn<QString>("problem");
    QTest::newRow("another stream named")
        << "0:1"
        << "ffmpeg encoded the source's stream 0:1 (48000 Hz, 6 channels), not the one the "
           "summary shows (44100 Hz, 2 channels)";
    QTest::newRow("ffmpeg's own choice")
        << ""
        << "ffmpeg encoded the source's stream 0:1 (48000 Hz, 6 channels), not the one the "
           "summary shows (44100 Hz, 2 channels)";
}

void TestOutputCheck::otherStreamEncodedFails()
{
    QFETCH(QString, stream);
    QFETCH(QString, problem);
    // The second stream is flagged default, which ffmpeg on its own prefers.
    const QString source = m_dir.filePath("two.mkv");
    if (!QFile::exists(source))
        QVERIFY2(fixtures::ffmpeg(fixtures::twoTones({"-c:a", "pcm_s16le", "-disposition:a:0", "0",
                                                      "-disposition:a:1", "default"}),
                                  source),
                 "ffmpeg could not make the fixture");
    const QString out = m_dir.filePath("other.ac3");
    Run run(source, out);
    // The probe shows the first stream at 44100 Hz, so the job has a shown stream to compare with.
    QCOMPARE(run.settings.shownRate, QString("44100"));
    // Set after construction but before finish(), so the built command carries it. An empty value
    // leaves the choice to ffmpeg, which takes the default-flagged 0:1.
    run.settings.choices.stream = stream;
    QVERIFY2(run.finish(), "the job did not end in time");
    QCOMPARE(run.outcome.kind, JobOutcome::OutputProblem);
    QCOMPARE(run.outcome.error, problem);
    // No output existed before, and a failed job must not leave one.
    QVERIFY2(!QFile::exists(out), "a failed job left an output where there was none");
}

// This ffmpeg has no HE-AAC encoder: a real run's output with its input described as HE-AAC,
// which ffmpeg shows decoded and libmediainfo may show by its core.
void TestOutputCheck::heAacCoreIsTheSameStream_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("shownRate");
    QTest::addColumn<QString>("shownChannels");
    QTest::addColumn<bool>("same");
    // An HE-AACv2 core at 24000 Hz mono is still the same stream that ffmpeg describes decoded at
    // 48000 Hz stereo.
    QTest::newRow("SBR and parametric stereo") << "aac (HE-AACv2)"
                                               << "24000"
                                               << "1" << true;
    // A shown rate of "48000 / 24000" gives both views at once.
    QTest::newRow("both views") << "aac (HE-AAC)"
                                << "48000 / 24000"
                                << "2" << true;
    // Half the rate, or one channel, is accepted only for an HE-AAC description; an mp3 with those
    // figures is another stream.
    QTest::newRow("half the rate of another codec") << "mp3"
                                                    << "24000"
                                                    << "2" << false;
    QTest::newRow("one channel of another codec") << "mp3"
                                                  << "48000"
                                                  << "1" << false;
    // A third of the rate is no SBR core, even for AAC.
    QTest::newRow("a third of the rate") << "aac (LC)"
                                         << "16000"
                                         << "2" << false;
}

void TestOutputCheck::heAacCoreIsTheSameStream()
{
    QFETCH(QString, codec);
    QFETCH(QString, shownRate);
    QFETCH(QString, shownChannels);
    QFETCH(bool, same);
    const QString out = m_dir.filePath("he.ac3");
    // A real AC3 run's log, in which only the input's Stream line is rewritten so the check reads
    // the row's codec at 48000 Hz.
    QByteArray log = convert(m_wav, out, "AC3");
    const QByteArray input = "Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 48000 Hz";
    // The replace needs this exact text; if ffmpeg described the WAV differently, the test stops
    // here rather than checking an unedited log.
    QVERIFY2(log.contains(input), log.constData());
    log.replace(input, "Stream #0:0: Audio: " + codec.toLatin1() + ", 48000 Hz");
    LibMediaInfo library;
    const QString problem = outputcheck::problem(
        library, out, {"ac3", "48000", "2", shownRate, shownChannels, {}}, log);
    QVERIFY2(problem.isEmpty() == same, qPrintable(problem));
}

// Opus made from 44.1 kHz audio keeps that rate in its header, which a library may show, while
// ffmpeg decodes every Opus stream at 48 kHz: the real job on such a file finishes, verified.
void TestOutputCheck::opusDecodesAt48k_data()
{
    QTest::addColumn<QString>("shownRate"); // empty: as this libmediainfo shows it
    QTest::addColumn<QString>("shownChannels");
    QTest::addColumn<QString>("problem");
    QTest::newRow("the library's rate") << ""
                                        << "1"
                                        << "";
    QTest::newRow("the header's input rate") << "44100"
                                             << "1"
                                             << "";
    // The rate is the decoder's, the channels are still the stream's.
    QTest::newRow("other channels") << "44100"
                                    << "2"
                                    << "ffmpeg encoded the source's stream 0:0 (48000 Hz, 1 "
                                       "channels), not the one the summary shows (44100 Hz, 2 "
                                       "channels)";
}

void TestOutputCheck::opusDecodesAt48k()
{
    QFETCH(QString, shownRate);
    QFETCH(QString, shownChannels);
    QFETCH(QString, problem);
    const QString source = m_dir.filePath("from44100.opus");
    if (!QFile::exists(source))
        QVERIFY2(fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3:r=44100",
                                   "-c:a", "libopus", "-b:a", "64k"},
                                  source),
                 "ffmpeg made the fixture");
    const QString out = m_dir.filePath("from44100.ac3");
    // Removes an earlier row's output, so the "no output is left" check judges only this run.
    QFile::remove(out);
    Run run(source, out);
    QVERIFY2(!run.settings.shownRate.isEmpty(), "the library shows the Opus stream's rate");
    // An empty row value keeps the rate the library showed; the channels are always set from the
    // row.
    if (!shownRate.isEmpty())
        run.settings.shownRate = shownRate;
    run.settings.shownChannels = shownChannels;
    QVERIFY2(run.finish(), "the job ended");
    if (problem.isEmpty()) {
        QVERIFY2(run.outcome.succeeded(), qPrintable(run.log + run.outcome.describe()));
        // The 3 s source must come out as about 3 s after the 48 kHz decode.
        QVERIFY2(qAbs(secondsOf(out) - 3) < 0.1, qPrintable(QString::number(secondsOf(out))));
    } else {
        QCOMPARE(run.outcome.kind, JobOutcome::OutputProblem);
        QCOMPARE(run.outcome.error, problem);
        QVERIFY2(!QFile::exists(out), "no output is left");
    }
}

// Runs the suite under a QCoreApplication, since nothing here shows widgets.
KELVANE_TEST_MAIN(QCoreApplication, TestOutputCheck)

#include "tst_outputcheck.moc"
