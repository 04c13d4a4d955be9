/*
 * Drives the real main window through Harness: it chooses a source and an output, presses Convert
 * (the same button reads Stop while a job runs), waits with finish() for the job's notice, then
 * checks the notices, the log, the progress bar and the files left on disk. Some tests put a shell
 * script named ffmpeg first on PATH to fix exactly what the encoder writes and prints. Others feed
 * a LiveSource pipe that never ends, so a job keeps running until it is stopped, closed or quit.
 * After a job, every test expects the global converting flag to be clear, and any PATH it changed
 * is put back.
 */
#include "application.h"
#include "fakemedia.h"
#include "fixtures.h"
#include "harness.h"
#include "log.h"
#include "testmain.h"
#include "thread.h"
#include "unit1.h"

#include "logview.h"
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Conversion through the window. m_dir holds every source, output and fake program the tests make,
// and m_wav is the five-second sine most tests convert.
class TestConversion : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void choicesAreChecked();
    void commandLineGoesToTheLog();
    void failedJobIsReported();
    void barShowsOutputSize_data();
    void barShowsOutputSize();
    void bitrateTheFormatCannotEncode_data();
    void bitrateTheFormatCannotEncode();
    void endToEnd_data();
    void endToEnd();
    void sourceNotesInTheLog_data();
    void sourceNotesInTheLog();
    void ffmpegMissingFromPath();
    void largeOutputIsWholeBeforeTheNotice();
    void stopButton();
    void closeDuringJob();
    void noKeepsTheWindowWhenTheJobEndedMeanwhile();
    void quitAtAnyMoment_data();
    void quitAtAnyMoment();
    void refusedThread();
    void streamShownIsStreamEncoded();
    void trackFfmpegSkipsBeforeTheAudio();
    void encodedStreamMustBeTheOneShown();

private:
    QTemporaryDir m_dir;
    QString m_wav;
};

// The five seconds matter: the summary's "5sec", endToEnd's bar maximum and its probed duration
// are all figured from them.
void TestConversion::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_wav = m_dir.filePath("tone.wav");
    const fixtures::Made made = fixtures::ffmpeg(fixtures::sine(5), m_wav);
    QVERIFY2(made, made.why.constData());
}

// Each press of Convert adds one notice. With nothing chosen, only the source is named; once a
// source is chosen, the output is named. Neither press logs anything or starts a job.
void TestConversion::choicesAreChecked()
{
    Harness h;
    const QString logBefore = h.log();
    h.convert(); // neither chosen: only the source is complained about
    QCOMPARE(h.notices, QStringList{"Please select an audio source"});
    h.chooseSource(m_wav);
    h.convert();
    QCOMPARE(h.notices,
             (QStringList{"Please select an audio source", "Please select an audio output"}));
    QCOMPARE(h.log(), logBefore);
    QVERIFY2(!h.window.jobRunning(), qPrintable(h.seen()));
    QVERIFY2(!converting, "the converting flag is still set");
}

// Sets the dialogs' file names directly, so nothing is probed and the command line is followed by
// the unprobed note. The text typed into audiosource does not reach the command: the expected line
// uses importmedia's name.
void TestConversion::commandLineGoesToTheLog()
{
    Harness h;
    h.window.importmedia->setFileName("in.mpg"); // as the dialogs hold them; nothing probed
    h.window.saveaudio->setFileName(m_dir.filePath("never.ac3"));
    h.window.audiosource->setText("typed.wav");
    h.window.audioformat->setCurrentText("MP2");
    h.window.audiobitrate->setCurrentText("384");
    h.window.audiorate->setCurrentText("44100");
    // 1500 kB estimated gives a bar maximum of 1500 × 1024 = 1536000 bytes.
    h.window.estimatedkb = 1500;
    h.convert();
    const QString line =
        QString(
            R"(ffmpeg -loglevel verbose -i "in.mpg" -ab 384k -ar 44100 -ac 2 -acodec mp2 -y "%1")")
            .arg(m_dir.filePath("never.ac3"));
    // Below the log's one empty start line, until the runner replaces it.
    const QString unprobed = "The source has not been probed successfully, so ffmpeg chooses "
                             "which audio stream to encode";
    // The log holds one empty start line, so it reads "\n", then the command, then "\n" and the
    // note.
    QCOMPARE(h.log(), "\n" + line + "\n" + unprobed);
    QCOMPARE(h.window.bar->maximum(), 1536000);
    QVERIFY2(h.window.jobRunning(), qPrintable(h.seen()));
    QCOMPARE(h.window.Button1->text(), QString("Stop")); // one job at a time
    // in.mpg does not exist, so ffmpeg fails at once, and finish() returns once its notice has
    // come.
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QVERIFY2(h.window.Button1->isEnabled(), "Convert stays disabled");
    QCOMPARE(h.window.Button1->text(), QString("Convert"));
    const QString firstOutput = h.log();
    // The job's output replaces the command line, so the line is gone once the job has ended.
    QVERIFY2(!firstOutput.contains(line), qPrintable(fixtures::tail(firstOutput)));

    // A second job appends its line below the first job's output.
    h.window.audioformat->setCurrentText("AC3");
    h.window.audiobitrate->setCurrentText("192");
    h.window.audiorate->setCurrentText("48000");
    h.convert();
    // The second job's command goes below all of the first job's output, joined by one newline.
    QCOMPARE(
        h.log(),
        firstOutput + "\n" +
            QString(
                R"(ffmpeg -loglevel verbose -i "in.mpg" -ab 192k -ar 48000 -ac 2 -acodec ac3 -y "%1")")
                .arg(m_dir.filePath("never.ac3")) +
            "\n" + unprobed);
    QVERIFY2(h.finish(), qPrintable(h.seen()));
}

// A source that does not exist makes ffmpeg exit with code 1. The test expects one notice,
// ffmpeg's own reason in the log, the exit line at the log's end, the converting flag already
// clear when the notice is shown, and no output file.
void TestConversion::failedJobIsReported()
{
    Harness h;
    h.window.importmedia->setFileName(m_dir.filePath("no such source.wav"));
    h.chooseOutput(m_dir.filePath("failed.ac3"));
    h.convert();
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(
        h.notices,
        QStringList{"Conversion failed: ffmpeg exited with code 1. The log shows the details."});
    QVERIFY2(h.log().contains("No such file or directory"), qPrintable(fixtures::tail(h.log())));
    QVERIFY2(h.log().endsWith("\nffmpeg exited with code 1"), qPrintable(fixtures::tail(h.log())));
    QVERIFY2(!h.convertingAtNotice, "the converting flag was still set at the notice");
    QVERIFY2(!QFile::exists(m_dir.filePath("failed.ac3")),
             qPrintable(fixtures::fileState(m_dir.filePath("failed.ac3"))));
}

// The bar against what ffmpeg wrote: an ffmpeg on PATH writes so many bytes to the file it is
// told to write and fails, so the monitor sees exactly those bytes; the earlier output there
// is left as it was.
void TestConversion::barShowsOutputSize_data()
{
    // Worked rows. 1500 kB gives a maximum of 1536000, so 768000 bytes show as half. 1 kB gives
    // 1024, and 5000 bytes are held at 1024. An estimate of 0 gives an empty range. 3000000 kB is
    // 3072000000 bytes, above the int limit of 2147483647, so the bar counts kB: the maximum is
    // 3000000, and 768000 bytes show as 768000 / 1024 = 750.
    QTest::addColumn<qint64>("estimatedkb");
    QTest::addColumn<int>("fileBytes");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("shown");
    QTest::newRow("half") << qint64(1500) << 768000 << 1536000 << 768000;
    QTest::newRow("beyond the estimate shows full") << qint64(1) << 5000 << 1024 << 1024;
    QTest::newRow("estimate 0") << qint64(0) << 5000 << 0 << 0;
    QTest::newRow("beyond 32-bit bytes is scaled") << qint64(3000000) << 768000 << 3000000 << 750;
}

void TestConversion::barShowsOutputSize()
{
    QFETCH(qint64, estimatedkb);
    QFETCH(int, fileBytes);
    QFETCH(int, maximum);
    QFETCH(int, shown);
    const QString out = m_dir.filePath("existing.ac3");
    QFile f(out);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(f.fileName() + ": " + f.errorString()));
    f.write(QByteArray(fileBytes, 'a'));
    f.close();

    // The fake ffmpeg: the for loop leaves $last set to the last argument, the path ffmpeg is told
    // to write. It fills that path with fileBytes 'b' bytes and exits 1, so the job fails after
    // the monitor has measured the size.
    QTemporaryDir bin;
    QFile fake(bin.filePath("ffmpeg"));
    QVERIFY2(fake.open(QIODevice::WriteOnly),
             qPrintable(fake.fileName() + ": " + fake.errorString()));
    fake.write(QString("#!/bin/sh\nfor last; do :; done\nhead -c %1 /dev/zero | tr '\\0' b > "
                       "\"$last\"\nexit 1\n")
                   .arg(fileBytes)
                   .toUtf8());
    fake.close();
    // The owner must be able to read the script as well as run it, because sh reads it.
    QVERIFY2(fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner),
             qPrintable(fake.fileName() + ": " + fake.errorString()));
    const QByteArray path = qgetenv("PATH");
    // With bin first on PATH, the window's "ffmpeg" is the script. The scope guard puts PATH back
    // even when a check returns early.
    qputenv("PATH", bin.path().toUtf8() + ":" + path);
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

    Harness h;
    // The source is never opened by the script, so a missing file is enough.
    h.window.importmedia->setFileName(m_dir.filePath("missing.wav"));
    h.window.saveaudio->setFileName(out);
    h.window.estimatedkb = estimatedkb;
    h.convert();
    QCOMPARE(h.window.bar->maximum(), maximum);
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    // barAtNotice is the value the bar held when the notice came. After that the bar goes back to
    // 0 but keeps the job's maximum.
    QCOMPARE(h.barAtNotice, shown); // the last measured size, shown before the notice
    QCOMPARE(h.window.bar->value(), 0);
    // The maximum stays the job's; an empty range is not left drawn as "busy".
    QCOMPARE(h.window.bar->maximum(), maximum);
    // With a range of 0 to 0, QProgressBar draws its busy animation. The bar must look the same as
    // an idle bar with a range of 0 to 1, value 0 and no text.
    if (maximum == 0) {
        JobBar idle;
        idle.setMaximum(1);
        idle.setTextVisible(false);
        idle.resize(h.window.bar->size());
        const auto picture = [](QWidget *w) {
            return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
        };
        QCOMPARE(picture(h.window.bar), picture(&idle));
    }
    // Gives a late size measurement the time to land, if one were still due, before checking the
    // bar again.
    QTest::qWait(250); // nothing lands after the reset
    QCOMPARE(h.window.bar->value(), 0);
    // ffmpeg failed: the user's file is left as it was.
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName() + ": " + f.errorString()));
    QCOMPARE(f.readAll(), QByteArray(fileBytes, 'a'));
}

// The refusal comes before anything starts: the notice only, nothing logged or written.
void TestConversion::bitrateTheFormatCannotEncode_data()
{
    // The rate stays at the window's start-up 48000 Hz, as the messages say. The wording matches
    // the refusal rows in tst_bitrates.
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("bitrate");
    QTest::addColumn<QString>("message");
    QTest::newRow("AC3 288") << "AC3"
                             << "288"
                             << "AC3 cannot be encoded at 288 kbit/s at 48000 Hz. Choose 256 or "
                                "320 kbit/s.";
    QTest::newRow("AC3 416") << "AC3"
                             << "416"
                             << "AC3 cannot be encoded at 416 kbit/s at 48000 Hz. Choose 384 or "
                                "448 kbit/s.";
    QTest::newRow("MP2 352") << "MP2"
                             << "352"
                             << "MP2 cannot be encoded at 352 kbit/s at 48000 Hz. Choose 320 or "
                                "384 kbit/s.";
    QTest::newRow("MP2 448") << "MP2"
                             << "448"
                             << "MP2 cannot be encoded at 448 kbit/s at 48000 Hz. Choose 384 "
                                "kbit/s.";
}

// Source and output are both chosen, so the refusal alone stops the job: no log line, no job, no
// file.
void TestConversion::bitrateTheFormatCannotEncode()
{
    QFETCH(QString, format);
    QFETCH(QString, bitrate);
    QFETCH(QString, message);
    Harness h;
    h.chooseSource(m_wav);
    h.chooseOutput(m_dir.filePath("refused.out"));
    h.window.audioformat->setCurrentText(format);
    h.window.audiobitrate->setCurrentText(bitrate);
    const QString logBefore = h.log();
    h.convert();
    QCOMPARE(h.notices, QStringList{message});
    QVERIFY2(!h.window.jobRunning(), qPrintable(h.seen()));
    QVERIFY2(!converting, "the converting flag is still set");
    QCOMPARE(h.log(), logBefore);
    QVERIFY2(!QFile::exists(m_dir.filePath("refused.out")),
             qPrintable(fixtures::fileState(m_dir.filePath("refused.out"))));
}

void TestConversion::endToEnd_data()
{
    // One row per format, each with a bitrate and rate the format takes. codec is both the
    // output's extension and the name ffprobe reports.
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("bitrate");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QString>("codec");
    QTest::newRow("ac3 192 48000") << "AC3"
                                   << "192"
                                   << "48000"
                                   << "ac3";
    QTest::newRow("mp2 384 44100") << "MP2"
                                   << "384"
                                   << "44100"
                                   << "mp2";
}

void TestConversion::endToEnd()
{
    QFETCH(QString, format);
    QFETCH(QString, bitrate);
    QFETCH(QString, rate);
    QFETCH(QString, codec);

    // A folder name holding blanks, both kinds of quote, a dollar and a non-ASCII letter. The file
    // name starts with "-", so every path must reach ffmpeg as its own argument, word for word.
    const QString folder = m_dir.filePath(R"(out dir 'q' "dq" $HOME ü)");
    QVERIFY2(QDir().mkpath(folder), qPrintable("could not make " + folder));
    const QString out = folder + "/-result." + codec;

    Harness h;
    h.chooseSource(m_wav);
    // 1536000 is 48000 Hz × 2 channels × 16 bits, as read from the source.
    QCOMPARE(h.window.audioinfo->text(), QString("PCM 48000rate 2channels 1536000bitrate 5sec"));
    h.window.audioformat->setCurrentText(format);
    h.window.audiobitrate->setCurrentText(bitrate);
    h.window.audiorate->setCurrentText(rate);
    h.chooseOutput(out);
    h.convert();
    // The estimate is bitrate × 5 s / 8 in kB, times 1024. For 192 kbit/s that is 960 / 8 = 120
    // kB, or 122880; for 384 it is 240 kB, or 245760.
    QCOMPARE(h.window.bar->maximum(), int(bitrate.toInt() * 5 / 8 * 1024));
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"Finished"});
    QVERIFY2(h.log().contains("ffmpeg version"), qPrintable(fixtures::tail(h.log())));
    // The command line is no longer in the log at the end: ffmpeg's output replaced it.
    QVERIFY2(!h.log().contains("ffmpeg -loglevel verbose -i"), qPrintable(fixtures::tail(h.log())));
    QCOMPARE(h.window.bar->value(), 0);
    QVERIFY2(h.window.Button1->isEnabled(), "Convert stays disabled");
    QVERIFY2(!converting, "the converting flag is still set");

    QCOMPARE(fixtures::probeValue(out, "codec_name"), codec);
    QCOMPARE(fixtures::probeValue(out, "sample_rate"), rate);
    QCOMPARE(fixtures::probeValue(out, "channels"), QString("2"));
    // ffprobe reports bit_rate in bit/s, so 192 kbit/s must read 192000. The duration may differ
    // from the source's 5 s by up to 0.1 s.
    QCOMPARE(fixtures::probeValue(out, "bit_rate"), QString::number(bitrate.toInt() * 1000));
    const double duration = fixtures::probeValue(out, "duration").toDouble();
    QVERIFY2(qAbs(duration - 5.0) <= 0.1, qPrintable(QString::number(duration)));
}

void TestConversion::sourceNotesInTheLog_data()
{
    // -itsoffset shifts the timestamps of the input after it. The tone, given 0.8 or -0.3 s, lands
    // 800 ms late or 300 ms early against the video. The three maps make one video track and three
    // audio tracks, and the note's %1 stands for the source path.
    const QStringList video{"-f", "lavfi", "-i", "testsrc=d=3:r=25:s=160x120"};
    const QStringList tone{"-f", "lavfi", "-i", "sine=d=2"};
    const QStringList offset{"-itsoffset", "0.8"};
    const QStringList early{"-itsoffset", "-0.3"};
    const QStringList codecs{"-c:v", "mpeg4", "-c:a", "flac"};
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("notes");
    QTest::newRow("audio 800 ms late")
        << video + offset + tone + codecs
        << QStringList{"The audio starts 800 ms after the video; the output keeps no start time, "
                       "so give it to the muxer (mkvmerge --sync 0:800)"};
    QTest::newRow("audio 300 ms early")
        << video + early + tone + codecs
        << QStringList{"The audio starts 300 ms before the video; the output keeps no start "
                       "time, so give it to the muxer (mkvmerge --sync 0:-300)"};
    QTest::newRow("three tracks")
        << video + tone + tone + tone +
               QStringList{"-map", "0", "-map", "1", "-map", "2", "-map", "3"} + codecs
        << QStringList{"The source has 3 audio tracks and the first is converted; "
                       "kelvane-convert --list-tracks \"%1\" lists them all"};
    QTest::newRow("one track with the video") << video + tone + codecs << QStringList{};
}

void TestConversion::sourceNotesInTheLog()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, notes);
    // Each row writes its own source, named by its data tag.
    const QString source = m_dir.filePath(QTest::currentDataTag() + QString(".mkv"));
    const fixtures::Made made = fixtures::ffmpeg(arguments, source);
    QVERIFY2(made, made.why.constData());
    for (QString &note : notes)
        note.replace("%1", source);

    Harness h;
    h.chooseSource(source);
    h.chooseOutput(m_dir.filePath("notes.ac3"));
    h.window.audiobitrate->setCurrentText("192");
    h.convert();
    // Below the command line while the job runs, and still there once its outcome replaces it.
    const auto shown = [&h] {
        QStringList lines = h.log().split('\n');
        lines.removeIf([](const QString &line) {
            return !line.startsWith("The audio starts") && !line.startsWith("The source has");
        });
        return lines;
    };
    QCOMPARE(shown(), notes);
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"Finished"});
    // Checked again after finish(): the job's outcome must not remove the notes.
    QCOMPARE(shown(), notes);
}

void TestConversion::ffmpegMissingFromPath()
{
    // PATH names only an empty folder, so ffmpeg cannot be found. PATH is put back right after
    // finish(), before any check can return early.
    QTemporaryDir emptyBin;
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", emptyBin.path().toUtf8());
    Harness h;
    h.window.importmedia->setFileName(m_wav);
    h.window.saveaudio->setFileName(m_dir.filePath("unused.ac3"));
    h.convert();
    const bool finished = h.finish();
    qputenv("PATH", path);
    QVERIFY2(finished, qPrintable(h.seen()));
    QCOMPARE(h.notices.size(), 1);
    QVERIFY2(h.notices[0].startsWith("Conversion failed: ffmpeg could not be started: "),
             qPrintable(h.notices[0]));
    // The notice reads "Conversion failed: ffmpeg could not be started: REASON. The log shows the
    // details." section(": ", 1) keeps everything after the first ": ", and section(". The log",
    // 0, 0) cuts the tail off, leaving "ffmpeg could not be started: REASON". That text must end
    // the log.
    const QString reason = h.notices[0].section(": ", 1).section(". The log", 0, 0);
    QVERIFY2(h.log().endsWith('\n' + reason), qPrintable(fixtures::tail(h.log())));
    QVERIFY2(h.log().contains("ffmpeg -loglevel verbose -i \""),
             qPrintable(fixtures::tail(h.log()))); // the command line stays visible
    QVERIFY2(h.window.Button1->isEnabled(), "Convert stays disabled");
    QVERIFY2(!converting, "the converting flag is still set");
}

namespace {

// Ten megabytes of encoder-like output.
QByteArray tenMegabytes()
{
    // Numbered lines, so no two are alike and a misplaced slice shows at the mismatch offset. The
    // loop stops once the output reaches 10485760 bytes.
    QByteArray output;
    for (int i = 0; output.size() < 10LL * 1024 * 1024; ++i)
        output += QByteArray::number(i) + " frame=  100 fps=0.0 size=       0kB\r\n";
    return output;
}

// An "ffmpeg" in bin that writes output and leaves a real AC3 file where the output goes.
fixtures::Made fakeEncoder(const QTemporaryDir &bin, const QByteArray &output)
{
    // Makes a failure that names the file and the error it gave.
    const auto failed = [](const QFile &file) {
        return fixtures::Made{false, QFile::encodeName(file.fileName()) + ": " +
                                         file.errorString().toLocal8Bit()};
    };
    QFile data(bin.filePath("output.txt"));
    if (!data.open(QIODevice::WriteOnly) || data.write(output) != output.size())
        return failed(data);
    data.close();
    const QString ac3 = bin.filePath("made.ac3");
    fixtures::Made made = fixtures::ffmpeg(fixtures::sine(1) + QStringList{"-c:a", "ac3"}, ac3);
    if (!made)
        return made;
    QFile fake(bin.filePath("ffmpeg"));
    if (!fake.open(QIODevice::WriteOnly))
        return failed(fake);
    // The script copies a real one-second AC3 file to its last argument, then replaces itself with
    // cat of the prepared output. The job therefore ends with a valid file, and its whole stdout
    // is the 10 MB.
    fake.write("#!/bin/sh\nfor last; do :; done\ncp '" + QFile::encodeName(ac3) +
               "' \"$last\"\nexec cat '" + QFile::encodeName(data.fileName()) + "'\n");
    fake.close();
    // Keeps the file's existing permissions and adds the owner's execute bit to them.
    if (!fake.setPermissions(fake.permissions() | QFileDevice::ExeOwner))
        return failed(fake);
    return {true, {}};
}

} // namespace

// 10 MB of encoder output enters the log in slices, all of it before the notice.
void TestConversion::largeOutputIsWholeBeforeTheNotice()
{
    const QByteArray output = tenMegabytes();
    QTemporaryDir bin;
    const fixtures::Made encoder = fakeEncoder(bin, output);
    QVERIFY2(encoder, encoder.why.constData());

    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ":" + path);
    Harness h;
    h.chooseSource(m_wav);
    h.window.saveaudio->setFileName(m_dir.filePath("unused.ac3"));
    // Twice: the second job's log replaces the first one's 10 MB.
    // The first job's output is held in the log's queue, so its end is seen while the log fills.
    h.window.log()->hold(true);
    h.convert();
    // Between the job's end and its notice, Convert waits too.
    QTRY_VERIFY2_WITH_TIMEOUT(!h.window.jobRunning() && h.window.log()->lineCount() > 1000,
                              qPrintable(QString("job %1, %2 lines in the log")
                                             .arg(h.window.jobRunning() ? "running" : "ended")
                                             .arg(h.window.log()->lineCount())),
                              fixtures::scaled(20000));
    // In that stretch the log must be busy, no notice may have come, and Convert must still be
    // disabled.
    const bool waitingForNotice =
        h.window.log()->busy() && h.notices.isEmpty() && !h.window.Button1->isEnabled();
    h.window.log()->hold(false);
    bool finished = h.finish();
    h.convert();
    finished = finished && h.finish();
    // PATH is put back before the checks, so a failing one cannot leave the fake on it.
    qputenv("PATH", path);
    QVERIFY2(finished, qPrintable("notices [" + h.notices.join(" | ") + "]"));
    QVERIFY2(waitingForNotice, "between the job's end and its notice, the log was done, a "
                               "notice came or Convert was enabled");
    QCOMPARE(h.notices, (QStringList{"Finished", "Finished"}));
    // More than ten million characters: the second job's 10 MB replaced the first's instead of
    // being added to it.
    QCOMPARE_GT(h.window.ResultsRE->toPlainText().size(), 10'000'000);
    // The log shows each chunk as a line, its CR LF and lone CR as line breaks.
    QStringList lines;
    // The expected text: every 4000-byte slice becomes one line, and its CR LF and lone CR become
    // line breaks. For example, bytes 0 to 3999 make the first line.
    for (qsizetype at = 0; at < output.size(); at += 4000)
        lines.append(
            QString::fromLatin1(output.mid(at, 4000)).replace("\r\n", "\n").replace('\r', '\n'));
    const QString expected = lines.join('\n');
    QCOMPARE(h.logAtNotice.size(), expected.size());
    // The offset of the first character where the two texts differ, printed with the 40 characters
    // from there when they do not match.
    const qsizetype parts =
        std::mismatch(h.logAtNotice.begin(), h.logAtNotice.end(), expected.begin(), expected.end())
            .first -
        h.logAtNotice.begin();
    QVERIFY2(h.logAtNotice == expected,
             qPrintable(QString("the log at the notice parts from the output at offset %1: \"%2\"")
                            .arg(parts)
                            .arg(h.logAtNotice.mid(parts, 40))));
}

// The live source keeps ffmpeg busy, so the job is still running when Stop is pressed.
void TestConversion::stopButton()
{
    LiveSource source(m_dir.filePath("live-stop.wav"));
    const QString out = m_dir.filePath("stopped.ac3");
    Harness h;
    QVERIFY2(startLiveJob(h, m_dir.filePath("live-stop.wav"), out),
             qPrintable("the live job did not get going: " + h.seen()));
    QCOMPARE(h.window.Button1->text(), QString("Stop"));
    QVERIFY2(h.window.bar->isTextVisible(), "the bar shows no text while the job runs");
    // The percentage and the elapsed time, then the time left once the growth is measured.
    QVERIFY2(h.window.bar->text().contains('%'), qPrintable(h.window.bar->text()));
    QTRY_VERIFY2_WITH_TIMEOUT(h.window.bar->text().endsWith(" left"),
                              qPrintable(h.window.bar->text()), fixtures::scaled(5000));
    // The bar text: a percentage, a middle dot, an elapsed time under ten seconds (0:0d), another
    // dot, then the minutes and seconds left.
    QVERIFY2(QRegularExpression(R"(^\d+% \x{00b7} 0:0\d \x{00b7} \d+:\d\d left$)")
                 .match(h.window.bar->text())
                 .hasMatch(),
             qPrintable(h.window.bar->text()));
    // ffmpeg writes a new file beside the output, which appears only once it is whole.
    const QStringList parts =
        QDir(m_dir.path()).entryList({".kelvane-part-*"}, QDir::Files | QDir::Hidden);
    QCOMPARE(parts.size(), 1);
    QVERIFY2(!QFile::exists(out), qPrintable(fixtures::fileState(out)));

    h.convert(); // the same button, now Stop
    QVERIFY2(h.finish(10000), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"The conversion was stopped. The log shows the details."});
    QVERIFY2(!ffmpegRunningWith(out), qPrintable(runningWith(out)));
    QVERIFY2(h.log().contains("ffmpeg version"),
             qPrintable(fixtures::tail(h.log()))); // ffmpeg's own output
    QVERIFY2(h.log().contains("\nffmpeg was stopped by the user\n"),
             qPrintable(fixtures::tail(h.log())));
    // The log ends with the line naming the part file that was removed.
    QVERIFY2(h.log().endsWith("\nThe unfinished output file was removed: " +
                              m_dir.filePath(parts.first())),
             qPrintable(fixtures::tail(h.log())));
    QVERIFY2(!QFile::exists(out), qPrintable(fixtures::fileState(out)));
    QCOMPARE(h.window.Button1->text(), QString("Convert"));
    QVERIFY2(h.window.Button1->isEnabled(), "Convert stays disabled");
    QCOMPARE(h.window.bar->value(), 0);
    // After the job, the bar hides its text again and its value is back at 0.
    QVERIFY2(!h.window.bar->isTextVisible(),
             qPrintable("the bar still shows \"" + h.window.bar->text() + "\""));
    QVERIFY2(!converting, "the converting flag is still set");
}

void TestConversion::closeDuringJob()
{
    LiveSource source(m_dir.filePath("live-close.wav"));
    const QString out = m_dir.filePath("closed-mid-job.ac3");
    // The Harness lives on the heap so that reset() can destroy the window at the end of the test,
    // while the LiveSource declared before it still exists.
    auto h = std::make_unique<Harness>();
    bool answer = false;
    h->prompts.answer = [&](const QString &) { return answer; };
    QVERIFY2(startLiveJob(*h, m_dir.filePath("live-close.wav"), out),
             qPrintable("the live job did not get going: " + h->seen()));

    // No: the job goes on and the window stays.
    QVERIFY2(!h->window.close(), "the window closed although the answer was No");
    QCOMPARE(h->prompts.questions, QStringList{"A conversion is running. Stop it and quit?"});
    QVERIFY2(h->window.isVisible(), "the window went although the answer was No");
    QVERIFY2(h->window.jobRunning(), qPrintable(h->seen()));
    QVERIFY2(ffmpegRunningWith(out), qPrintable(runningWith(out)));

    // Yes: stopped and quiet, well within the kill grace; the window closes once ffmpeg has
    // ended and never waits for it.
    answer = true;
    QElapsedTimer clock;
    clock.start();
    // close() must return within 100 ms (scaled) of the answer Yes. The window hides only once
    // ffmpeg has ended, within 3 s.
    h->window.close();
    QVERIFY2(clock.elapsed() < fixtures::scaled(100), qPrintable(QString::number(clock.elapsed())));
    QTRY_VERIFY2_WITH_TIMEOUT(!h->window.isVisible(),
                              qPrintable(QString("still shown after %1 ms").arg(clock.elapsed())),
                              fixtures::scaled(3000));
    QVERIFY2(clock.elapsed() < fixtures::scaled(3000),
             qPrintable(QString::number(clock.elapsed())));
    // One question for each call to close().
    QCOMPARE(h->prompts.questions.size(), 2);
    QVERIFY2(!h->window.jobRunning(), qPrintable(h->seen()));
    QVERIFY2(!converting, "the converting flag is still set");
    QVERIFY2(!ffmpegRunningWith(out), qPrintable(runningWith(out)));
    QVERIFY2(!QFile::exists(out), qPrintable(fixtures::fileState(out)));
    QCOMPARE(h->notices, QStringList()); // nothing more is asked of a leaving user
    h.reset();
}

// The job may end while the question is up; No still means the window stays, and the notice
// held back while the question was up comes after it.
void TestConversion::noKeepsTheWindowWhenTheJobEndedMeanwhile()
{
    LiveSource source(m_dir.filePath("live-no.wav"));
    const QString out = m_dir.filePath("no.ac3");
    Harness h;
    bool endedMeanwhile = false;
    // The answer callback runs while the question is up. It presses Stop and waits up to 5 s until
    // the job has ended and the log is no longer busy. The notice must not have come yet, because
    // it is held back until the question is answered No.
    h.prompts.answer = [&](const QString &) {
        h.convert(); // Stop, as if pressed while the question was up
        // Ended, and the log holds all of ffmpeg's output: the notice would be due now.
        endedMeanwhile =
            QTest::qWaitFor([&] { return !h.window.jobRunning() && !h.window.log()->busy(); },
                            5000) &&
            h.notices.isEmpty();
        return false;
    };
    QVERIFY2(startLiveJob(h, m_dir.filePath("live-no.wav"), out),
             qPrintable("the live job did not get going: " + h.seen()));
    QVERIFY2(!h.window.close(), "the window closed although the answer was No");
    QVERIFY2(endedMeanwhile, qPrintable("the job did not end while the question was up, or its "
                                        "notice came then: " +
                                        h.seen()));
    // Once the answer is given, the held notice comes, and the window stays shown.
    QVERIFY2(h.finish(5000), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"The conversion was stopped. The log shows the details."});
    QVERIFY2(h.window.isVisible(), "the window went although the answer was No");
    QVERIFY2(!h.window.jobRunning(), qPrintable(h.seen()));
}

// Quitting ends the program within a second or two whatever the job is doing, with no
// ffmpeg left behind and nothing more asked.
void TestConversion::quitAtAnyMoment_data()
{
    // The source is a pipe that never ends; the quit comes once ffmpeg runs; the encoder
    // writes 10 MB, and the quit comes while the log takes them in; or at the notice.
    QTest::addColumn<bool>("live");
    // live feeds the pipe, running waits until ffmpeg is at work, flood puts the 10 MB fake
    // encoder on PATH, and atNotice quits from inside the notice.
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("flood");
    QTest::addColumn<bool>("atNotice");
    QTest::newRow("starting") << true << false << false << false;
    QTest::newRow("running") << true << true << false << false;
    QTest::newRow("log filling") << false << false << true << false;
    QTest::newRow("notice showing") << false << false << false << true;
}

void TestConversion::quitAtAnyMoment()
{
    QFETCH(bool, live);
    QFETCH(bool, running);
    QFETCH(bool, flood);
    QFETCH(bool, atNotice);
    const QString fifo = m_dir.filePath("live-quit.wav");
    // Each row gets its own output file, named by its data tag.
    const QString out = m_dir.filePath(QString("quit %1.ac3").arg(QTest::currentDataTag()));
    std::unique_ptr<LiveSource> source;
    // Only the live rows make the pipe. The others convert m_wav.
    if (live)
        source = std::make_unique<LiveSource>(fifo);
    QTemporaryDir bin;
    const QByteArray path = qgetenv("PATH");
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });
    if (flood) {
        const fixtures::Made encoder = fakeEncoder(bin, tenMegabytes());
        QVERIFY2(encoder, encoder.why.constData());
        qputenv("PATH", bin.path().toUtf8() + ":" + path);
    }

    Harness h;
    // Any question asked on quitting is answered yes.
    h.prompts.answer = [](const QString &) { return true; };
    QElapsedTimer clock;
    // In the notice row the clock starts inside the notice callback, so the time measured is from
    // the quit onwards.
    if (atNotice) {
        h.prompts.onNotice = [&](const QString &) {
            clock.start();
            h.window.Exit1Click();
        };
    }
    // The window is shown so that its being hidden proves the quit happened.
    h.window.show();
    // The 10 MB wait in the log's queue: the quit comes for certain while the log fills.
    if (flood)
        h.window.log()->hold(true);
    if (running) {
        QVERIFY2(startLiveJob(h, fifo, out),
                 qPrintable("the live job did not get going: " + h.seen()));
    } else {
        // In the starting row, Convert is pressed on the pipe without waiting for ffmpeg to get
        // going.
        h.window.importmedia->setFileName(live ? fifo : m_wav);
        h.window.saveaudio->setFileName(out);
        h.convert();
    }
    if (flood) {
        QTRY_VERIFY2_WITH_TIMEOUT(!h.window.jobRunning(), qPrintable(h.seen()),
                                  fixtures::scaled(20000));
        QVERIFY2(h.window.log()->busy(), "the held log took in the 10 MB");
        QCOMPARE_GT(h.window.log()->lineCount(), 1000);
    }
    if (atNotice)
        QTRY_COMPARE_WITH_TIMEOUT(h.notices, QStringList{"Finished"}, fixtures::scaled(20000));
    else {
        // The other rows quit right away. No notice may have come before the quit.
        clock.start();
        h.window.Exit1Click();
        QCOMPARE(h.notices, QStringList());
    }
    QTRY_VERIFY2_WITH_TIMEOUT(!h.window.isVisible(),
                              qPrintable(QString("still shown after %1 ms").arg(clock.elapsed())),
                              fixtures::scaled(2000));
    // Within 2 s (scaled) of the quit, whatever the job was doing.
    QVERIFY2(clock.elapsed() < fixtures::scaled(2000),
             qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(!h.window.jobRunning(), qPrintable(h.seen()));
    QVERIFY2(!converting, "the converting flag is still set");
    QVERIFY2(!ffmpegRunningWith(out), qPrintable(runningWith(out)));
    // Only a job cut short is checked for leaving no output: the flood and notice rows finish with
    // a whole file.
    if (live)
        QVERIFY2(!QFile::exists(out),
                 qPrintable(fixtures::fileState(out))); // a job cut short leaves nothing
}

// The system refuses the runner's thread: the error box says so and the window is ready for
// the next job.
void TestConversion::refusedThread()
{
    Harness h;
    h.chooseSource(m_wav);
    h.chooseOutput(m_dir.filePath("refused.ac3"));
    {
        // Threads are refused only while refused is in scope, which covers this one press of
        // Convert. The next press must then run and finish.
        const RefusedThreads refused;
        h.convert();
    }
    QCOMPARE(h.prompts.errors,
             QStringList{"The conversion could not be started: the system refused a thread."});
    QVERIFY2(!h.window.jobRunning(), qPrintable(h.seen()));
    QVERIFY2(!converting, "the converting flag is still set");
    QCOMPARE(h.window.Button1->text(), QString("Convert"));
    QVERIFY2(h.window.Button1->isEnabled(), "Convert stays disabled");
    h.convert();
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"Finished"});
}

// Through the window: the summary shows the first stream libmediainfo lists, which in this
// MPEG-TS is the second one ffmpeg sees and not the one it would choose by itself.
void TestConversion::streamShownIsStreamEncoded()
{
    // The two tones get stream ids 0x300 and 0x150, so their PID order is the reverse of their
    // stream order. The -map 0:a:i:336 in the command is that second stream's id, since 0x150 is
    // 336.
    const QString source = m_dir.filePath("reversed pids.ts");
    fixtures::Made made =
        fixtures::ffmpeg(fixtures::twoTones({"-c:a:0", "mp2", "-c:a:1", "ac3", "-streamid",
                                             "0:0x300", "-streamid", "1:0x150"}),
                         source);
    QVERIFY2(made, made.why.constData());
    const QString out = m_dir.filePath("shown.ac3");
    Harness h;
    h.chooseSource(source);
    // The summary shows 48000 Hz and 6 channels, the figures of the stream the window chose.
    QVERIFY2(h.window.audioinfo->text().contains(" 48000rate 6channels "),
             qPrintable(h.window.audioinfo->text()));
    h.chooseOutput(out);
    h.convert();
    // The command, then the note that the file has more tracks than the one converted.
    QVERIFY2(
        h.log().endsWith(
            QString(R"(ffmpeg -loglevel verbose -i "%1" -map 0:a:i:336 -ab 192k -ar 48000 -ac 2 )"
                    R"(-acodec ac3 -y "%2")"
                    "\nThe source has 2 audio tracks and the first is converted; kelvane-convert "
                    R"(--list-tracks "%1" lists them all)")
                .arg(source, out)),
        qPrintable(fixtures::tail(h.log())));
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"Finished"});
    const double hz = fixtures::toneHz(out);
    // The test expects 1000 Hz, the tone of the shown stream, give or take 20 Hz.
    QVERIFY2(qAbs(hz - 1000) < 20, qPrintable(QString("a tone of %1 Hz, not 1000").arg(hz)));

    // Another file that was never probed does not inherit that stream.
    const QString other = m_dir.filePath("other.ts");
    made = fixtures::ffmpeg(fixtures::twoTones({"-c:a:0", "mp2", "-c:a:1", "ac3"}), other);
    QVERIFY2(made, made.why.constData());
    // Only the dialog's file name changes and nothing is probed, so the command has no -map and
    // the unprobed note follows it.
    h.window.importmedia->setFileName(other);
    h.convert();
    QVERIFY2(
        h.log().endsWith(QString(R"(ffmpeg -loglevel verbose -i "%1" -ab 192k -ar 48000 -ac 2 )"
                                 R"(-acodec ac3 -y "%2")"
                                 "\nThe source has not been probed successfully, so ffmpeg "
                                 "chooses which audio stream to encode")
                             .arg(other, out)),
        qPrintable(fixtures::tail(h.log())));
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QVERIFY2(h.log().contains("\nThe source has not been probed successfully"),
             qPrintable(fixtures::tail(h.log())));
}

// A Matroska file whose first track is one ffmpeg skips (DVD buttons): the audio the summary
// shows is what comes out.
void TestConversion::trackFfmpegSkipsBeforeTheAudio()
{
    const QString source = m_dir.filePath("buttons first.mkv");
    // Makes a Matroska file whose first track is the kind ffmpeg skips, with the 44100 Hz stereo
    // audio after it.
    const fixtures::Made made = fixtures::matroskaButtonsFirst(source, true);
    QVERIFY2(made, made.why.constData());
    const QString out = m_dir.filePath("buttons.ac3");
    Harness h;
    h.chooseSource(source);
    QVERIFY2(h.window.audioinfo->text().contains(" 44100rate 2channels "),
             qPrintable(h.window.audioinfo->text()));
    h.chooseOutput(out);
    h.convert();
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"Finished"});
    const double hz = fixtures::toneHz(out);
    // The output must carry the 440 Hz tone of the track the summary shows.
    QVERIFY2(qAbs(hz - 440) < 20, qPrintable(QString("a tone of %1 Hz, not 440").arg(hz)));
}

// The window hands the job the figures of the stream it shows; a job that encoded a stream
// without them fails, whatever chose it.
void TestConversion::encodedStreamMustBeTheOneShown()
{
    // FakeMedia reports a 5000 play time and a 22050 Hz rate, while the real WAV is 48000 Hz. The
    // summary therefore shows figures that ffmpeg's stream does not have.
    FakeMedia::Answers answers = FakeMedia::withPlayTime("5000");
    answers.insert("A:SamplingRate", "22050");
    ScriptedPrompts prompts;
    // Built without Harness: ScriptedPrompts answers the open and save dialogs, and the three
    // buttons are clicked in the order open (Button2), save (Button3), Convert (Button1).
    Tmain window(std::make_unique<FakeMedia>(answers));
    window.setPrompts(prompts);
    prompts.open = m_wav;
    QTest::mouseClick(window.Button2, Qt::LeftButton);
    const QString out = m_dir.filePath("not shown.ac3");
    prompts.save = out;
    QTest::mouseClick(window.Button3, Qt::LeftButton);
    QTest::mouseClick(window.Button1, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(!window.jobRunning() && !prompts.notices.isEmpty(),
                              qPrintable(QString("job %1, no notice; the log:\n%2")
                                             .arg(window.jobRunning() ? "running" : "ended")
                                             .arg(fixtures::tail(window.ResultsRE->toPlainText()))),
                              fixtures::scaled(60000));
    // The job fails with a notice naming stream 0:0's figures next to the summary's, and no output
    // is left.
    QCOMPARE(prompts.notices,
             QStringList{"Conversion failed: ffmpeg encoded the source's stream 0:0 (48000 Hz, 2 "
                         "channels), not the one the summary shows (22050 Hz, 2 channels). The "
                         "log shows the details."});
    QVERIFY2(!QFile::exists(out), qPrintable(fixtures::fileState(out)));
}

// The tests run under the program's own Application class, not a plain QCoreApplication.
KELVANE_TEST_MAIN(Application, TestConversion)

#include "tst_conversion.moc"
