/*
 * Tests how the window probes a chosen source and what it then shows: the summary, the duration,
 * the output size estimate, the error prompts and the ffmpeg command a later Convert builds.
 * FakeWindow puts a FakeMedia library and ScriptedPrompts into a Tmain, so each test can set the
 * library's answers, click Button2 to browse and read back the window's fields and the library's
 * recorded calls. GatedMedia blocks each open() on a semaphore, so a test can click and press keys
 * while a probe is still on its thread. The real-file rows make files with ffmpeg and compare the
 * window against ffprobe and a fully parsed libmediainfo read. A last test sends drag and drop
 * events.
 */
#include "application.h"
#include "fakemedia.h"
#include "fixtures.h"
#include "harness.h"
#include "kelvaneerror.h"
#include "mediainfo.h"
#include "numbers.h"
#include "probe.h"
#include "scriptedprompts.h"
#include "testmain.h"
#include "unit1.h"

#include "logview.h"
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

using Answers = FakeMedia::Answers;

// A window whose source dialog answers with prompts.open, "in.mpg" to begin with, and whose
// library is fake.
struct FakeWindow
{
    // The raw pointer is taken before ownership moves into the window. It stays valid while the
    // window lives, and the window is declared last, so it is destroyed first.
    explicit FakeWindow(Answers answers)
    {
        auto lib = std::make_unique<FakeMedia>(std::move(answers));
        media = lib.get();
        window = std::make_unique<Tmain>(std::move(lib));
        prompts.open = "in.mpg";
        // The tests later change prompts.open and expect the next browse to use the new name, so
        // the window works from these prompts as they change.
        window->setPrompts(prompts);
    }

    void browse()
    {
        // Button2 opens the source dialog, which answers with prompts.open. probed() then waits
        // for the probe to end, and the failure message names the file.
        QTest::mouseClick(window->Button2, Qt::LeftButton);
        QVERIFY2(probed(*window), qPrintable("still probing " + prompts.open));
    }

    ScriptedPrompts prompts;
    FakeMedia *media;
    std::unique_ptr<Tmain> window;
};

} // namespace

class TestProbe : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void browseShowsTheProbe_data();
    void browseShowsTheProbe();
    void noAudioKeepsEarlierValues();
    void bitrateChange();
    void failureKeepsEverything();
    void failedProbeForgetsTheStream_data();
    void failedProbeForgetsTheStream();
    void convertWaitsForTheProbe();
    void cancelProbesTheHeldName();
    void realFiles_data();
    void realFiles();
    void dropChoosesTheSource();

private:
    QTemporaryDir m_dir;
};

void TestProbe::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
}

// What the window shows of a probe, or of the error that ended it: the box's text ends with a
// full stop and nothing but the source box changes.
void TestProbe::browseShowsTheProbe_data()
{
    // seconds is the expected durationsec, summary the expected audioinfo text, estimate the
    // expected outputsize text, and error the single prompt expected, if any.
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("estimate");
    QTest::addColumn<QString>("error");
    // The play time is in milliseconds: 90000 gives 90 s, and at the default 192 kbit/s the
    // estimate is 192 * 90 / 8 = 2160 KB.
    QTest::newRow("found") << FakeMedia::withPlayTime("90000") << 90
                           << "MPEG-1 48000rate 2channels 192000bitrate 90sec"
                           << "Output filesize: 2160 KB"
                           << "";
    // 2147483647 s is INT_MAX, and 192 * 2147483647 / 8 = 51539607528 KB no longer fits in 32
    // bits, so the estimate needs 64-bit arithmetic.
    QTest::newRow("largest that fits") << FakeMedia::withPlayTime("2147483647000") << 2147483647
                                       << "MPEG-1 48000rate 2channels 192000bitrate 2147483647sec"
                                       << "Output filesize: 51539607528 KB"
                                       << "";
    // With no play time, the length comes from size and bit rate: 1000000 bytes * 8 / 128000 =
    // 62.5 s, expected as 62. At 192 kbit/s that gives 192 * 62 / 8 = 1488 KB.
    QTest::newRow("found by the file size") << FakeMedia::withFileSize("1000000", "128000") << 62
                                            << "AC3 48000rate 2channels 128000bitrate 62sec"
                                            << "Output filesize: 1488 KB"
                                            << "";
    // A failed probe leaves the duration at 0 and both texts empty, as before any probe, and shows
    // exactly one error.
    QTest::newRow("not a number") << FakeMedia::withPlayTime("abc") << 0 << ""
                                  << ""
                                  << "'abc' is not a valid floating point value.";
    QTest::newRow("out of range") << FakeMedia::withPlayTime("1e300") << 0 << ""
                                  << ""
                                  << "The play time '1e300' is out of range.";
    // A zero bit rate would divide the file size by zero.
    QTest::newRow("division by zero") << FakeMedia::withFileSize("1000000", "0") << 0 << ""
                                      << ""
                                      << "Division by zero.";
}

void TestProbe::browseShowsTheProbe()
{
    QFETCH(Answers, answers);
    QFETCH(int, seconds);
    QFETCH(QString, summary);
    QFETCH(QString, estimate);
    QFETCH(QString, error);
    FakeWindow f(answers);
    f.browse();
    QCOMPARE(f.prompts.errors, error.isEmpty() ? QStringList() : QStringList{error});
    // The source box shows the chosen name even when the probe fails.
    QCOMPARE(f.window->audiosource->text(), QString("in.mpg"));
    QCOMPARE(f.window->durationsec, seconds);
    QCOMPARE(f.window->audioinfo->text(), summary);
    QCOMPARE(f.window->outputsize->text(), estimate);
    // Zero means every handle the probe opened was closed, on success and on failure alike.
    QCOMPARE(f.media->openHandles, 0);
}

void TestProbe::noAudioKeepsEarlierValues()
{
    FakeWindow f(FakeMedia::withPlayTime("90000"));
    f.browse();
    QCOMPARE(f.window->estimatedkb, 2160);
    f.media->answers.remove("A:StreamCount"); // the next file has no audio
    f.media->calls.clear();
    f.prompts.open = "video.mpg";
    f.browse();
    // A source with no audio stream count is only opened, asked for the count and closed. No other
    // field is read.
    QCOMPARE(f.media->calls, (QByteArrayList{"open video.mpg", "A:StreamCount", "close"}));
    QCOMPARE(f.window->audioinfo->text(), QString("No audio"));
    QCOMPARE(f.window->audiosource->text(), QString());
    QCOMPARE(f.window->durationsec, 90);
    QCOMPARE(f.window->outputsize->text(), QString("Output filesize: 2160 KB"));
    // A later bitrate change still works from the earlier duration.
    f.window->audiobitrate->setCurrentText("448");
    QCOMPARE(f.window->outputsize->text(), QString("Output filesize: 5040 KB"));
    // A counted stream is audio whatever its texts.
    f.media->answers.insert("A:StreamCount", "1");
    f.browse();
    QCOMPARE(f.window->audioinfo->text(),
             QString("MPEG-1 48000rate 2channels 192000bitrate 90sec"));
}

void TestProbe::bitrateChange()
{
    FakeWindow f(FakeMedia::withPlayTime("90000"));
    f.window->audiobitrate->setCurrentText("64"); // before any probe
    // No probe has run yet, so the duration is 0 and any bit rate gives 0 KB.
    QCOMPARE(f.window->outputsize->text(), QString("Output filesize: 0 KB"));
    QCOMPARE(f.window->estimatedkb, 0);
    f.window->audiobitrate->setCurrentText("192");
    f.browse();
    QCOMPARE(f.window->estimatedkb, 2160);
    // Each finished probe closes once, so an unchanged count of closes proves the new estimate
    // came without another probe.
    const auto probes = f.media->calls.count("close");
    f.window->audiobitrate->setCurrentText("448");
    // 448 * 90 / 8 = 5040 KB, worked out from the stored 90 s.
    QCOMPARE(f.window->estimatedkb, 5040);
    QCOMPARE(f.window->outputsize->text(), QString("Output filesize: 5040 KB"));
    QCOMPARE(f.media->calls.count("close"), probes); // no new probe
}

void TestProbe::failureKeepsEverything()
{
    FakeWindow f(FakeMedia::withPlayTime("62000"));
    f.browse();
    const QString info = f.window->audioinfo->text();
    // From now on every probe fails while reading the play time.
    f.media->answers.insert("G:PlayTime", "x");
    f.prompts.open = "second.mpg";
    f.browse();
    QCOMPARE(f.prompts.errors, QStringList{"'x' is not a valid floating point value."});
    // Only the source box takes the new name. The summary, duration and estimate stay those of the
    // first file.
    QCOMPARE(f.window->audiosource->text(), QString("second.mpg"));
    QCOMPARE(f.window->audioinfo->text(), info);
    QCOMPARE(f.window->outputsize->text(), QString("Output filesize: 1488 KB"));
    QCOMPARE(f.window->durationsec, 62);
    QCOMPARE(f.window->estimatedkb, 1488);
    QCOMPARE(f.media->openHandles, 0);
    // The window goes on working.
    f.window->audiobitrate->setCurrentText("64");
    // 64 * 62 / 8 = 496 KB, from the duration kept through the failure.
    QCOMPARE(f.window->outputsize->text(), QString("Output filesize: 496 KB"));
}

void TestProbe::failedProbeForgetsTheStream_data()
{
    QTest::addColumn<QString>("second");
    QTest::newRow("another file") << "second.mpg";
    // The file may have been replaced since it was read.
    QTest::newRow("the same path") << "in.mpg";
}

// The stream the first probe identified belongs to the file as it was then: a Convert after a
// failed probe leaves the choice to ffmpeg, and says so.
void TestProbe::failedProbeForgetsTheStream()
{
    QFETCH(QString, second);
    // An MPEG-TS source with an audio ID makes Convert select that stream by its ID, as the -map
    // in the first log shows.
    Answers answers = FakeMedia::withPlayTime("62000");
    answers.insert("G:Format", "MPEG-TS");
    answers.insert("A:ID", "256");
    FakeWindow f(answers);
    QTemporaryDir dir;
    // The output goes to a folder of this test, so the real ffmpeg job writes nothing elsewhere.
    f.window->saveaudio->setFileName(dir.filePath("out.ac3"));
    f.browse();
    // Button1 is Convert. Its log names the source and maps the probed stream.
    QTest::mouseClick(f.window->Button1, Qt::LeftButton);
    QVERIFY2(f.window->ResultsRE->toPlainText().contains(R"("in.mpg" -map 0:a:i:256 -ab)"),
             qPrintable(fixtures::tail(f.window->ResultsRE->toPlainText())));
    // The first job must end before the window is used again. The timeout is 20 s, and on failure
    // the log's tail is shown.
    QTRY_VERIFY2_WITH_TIMEOUT(!f.window->jobRunning(),
                              qPrintable("the job runs on; the log:\n" +
                                         fixtures::tail(f.window->ResultsRE->toPlainText())),
                              20000);

    f.media->answers.insert("G:PlayTime", "x");
    f.prompts.open = second;
    f.browse();
    QCOMPARE(f.prompts.errors, QStringList{"'x' is not a valid floating point value."});
    QTest::mouseClick(f.window->Button1, Qt::LeftButton);
    // After the failed probe the command has no -map, uses the default 192k, 48000 Hz, 2 channels
    // and ac3, and ends with a notice. %1 is the output and %2 the second name.
    QVERIFY2(
        f.window->ResultsRE->toPlainText().endsWith(
            QString(
                R"(ffmpeg -loglevel verbose -i "%2" -ab 192k -ar 48000 -ac 2 -acodec ac3 -y "%1")"
                "\nThe source has not been probed successfully, so ffmpeg chooses "
                "which audio stream to encode")
                .arg(dir.filePath("out.ac3"), second)),
        qPrintable(fixtures::tail(f.window->ResultsRE->toPlainText())));
    QTRY_VERIFY2_WITH_TIMEOUT(!f.window->jobRunning(),
                              qPrintable("the job runs on; the log:\n" +
                                         fixtures::tail(f.window->ResultsRE->toPlainText())),
                              20000);
}

namespace {
// Holds every open() until the test lets it through: a file that is still being read.
class GatedMedia final : public MediaLibrary
{
public:
    explicit GatedMedia(FakeMedia::Answers answers) : fake(std::move(answers)) {}
    Handle open(const QByteArray &name) override
    {
        // Counted before blocking, so the test can see that the probe's thread is inside the
        // library. The counters are atomic because that thread writes them while the test reads.
        ++waiting;
        // Each release() lets exactly one waiting open() go on.
        gate.acquire();
        return fake.open(name);
    }
    QByteArray get(Handle handle, StreamKind kind, const char *parameter) override
    {
        return fake.get(handle, kind, parameter);
    }
    void close(Handle handle) override
    {
        fake.close(handle);
        // Counted after the close, so the count only rises once that probe has fully finished with
        // the library.
        ++closed;
    }

    QSemaphore gate;
    std::atomic<int> waiting = 0;
    std::atomic<int> closed = 0;
    FakeMedia fake;
};
} // namespace

// Convert while the source is being read waits for the probe and then converts with what it
// found; Escape drops both.
void TestProbe::convertWaitsForTheProbe()
{
    Answers answers = FakeMedia::withPlayTime("62000");
    answers.insert("G:Format", "MPEG-TS");
    answers.insert("A:ID", "256");
    auto library = std::make_unique<GatedMedia>(answers);
    // The reference is taken before the window takes ownership. It lasts as long as the window.
    GatedMedia &media = *library;
    ScriptedPrompts prompts;
    prompts.open = "in.mpg";
    Tmain window(std::move(library));
    // A failing check must not leave the probe's thread waiting at the gate.
    const auto open = qScopeGuard([&media] { media.gate.release(2); });
    window.setPrompts(prompts);
    QTemporaryDir dir;
    window.saveaudio->setFileName(dir.filePath("out.ac3"));
    // Escape is the window's shortcut: it reaches an active window.
    window.show();
    // The wait must succeed, or the Escape key press later would never reach the window.
    QVERIFY2(QTest::qWaitForWindowActive(&window), "the window never became the active one");

    QTest::mouseClick(window.Button2, Qt::LeftButton);
    QVERIFY2(window.probing(), qPrintable("not probing while the library is held; the summary: " +
                                          window.audioinfo->text()));
    // While the library is held, the summary shows a reading notice.
    QCOMPARE(window.audioinfo->text(), QString("Reading the file\u2026"));
    // A Convert clicked during the probe starts no job and writes nothing to the log yet.
    QTest::mouseClick(window.Button1, Qt::LeftButton);
    QVERIFY2(!window.jobRunning(), qPrintable("a job started before the probe ended; the log:\n" +
                                              fixtures::tail(window.ResultsRE->toPlainText())));
    QCOMPARE(window.ResultsRE->toPlainText(), QString());
    // One permit ends the first probe, and the held Convert then runs with the stream ID it found.
    media.gate.release();
    QTRY_VERIFY2(window.ResultsRE->toPlainText().contains(R"("in.mpg" -map 0:a:i:256 -ab)"),
                 qPrintable(fixtures::tail(window.ResultsRE->toPlainText())));
    QCOMPARE(window.durationsec, 62);
    QTRY_VERIFY2_WITH_TIMEOUT(
        !window.jobRunning(),
        qPrintable("the job runs on; the log:\n" + fixtures::tail(window.ResultsRE->toPlainText())),
        20000);
    // The finished job leaves exactly one notice.
    QTRY_COMPARE(prompts.notices.size(), 1);
    const QString log = window.ResultsRE->toPlainText();

    QTest::mouseClick(window.Button2, Qt::LeftButton);
    QTest::mouseClick(window.Button1, Qt::LeftButton);
    // Escape while the library is reading, not before the probe's thread has begun.
    QTRY_COMPARE(media.waiting.load(), 2);
    // Escape drops both the running probe and the held Convert. The summary goes back to the first
    // file's summary.
    QTest::keyClick(&window, Qt::Key_Escape);
    QVERIFY2(!window.probing(),
             qPrintable("Escape left the probe running; the summary: " + window.audioinfo->text()));
    QCOMPARE(window.audioinfo->text(), QString("MPEG-1 48000rate 2channels 192000bitrate 62sec"));
    media.gate.release();
    // The dropped probe ends on its thread and leaves no trace.
    QTRY_COMPARE(media.closed.load(), 2);
    // A short wait gives any late result from the dropped probe time to arrive before the checks
    // below.
    QTest::qWait(50);
    QVERIFY2(!window.jobRunning(), qPrintable("the dropped Convert started a job; the log:\n" +
                                              fixtures::tail(window.ResultsRE->toPlainText())));
    QCOMPARE(window.ResultsRE->toPlainText(), log);
    QCOMPARE(prompts.errors, QStringList());

    // Nor does the Convert it dropped come back with the next file.
    prompts.open = "next.mpg";
    // The third probe blocks too, and one release lets it finish.
    QTest::mouseClick(window.Button2, Qt::LeftButton);
    QVERIFY2(window.probing(), qPrintable("next.mpg was not probed while the library is held; "
                                          "the summary: " +
                                          window.audioinfo->text()));
    media.gate.release();
    QVERIFY2(probed(window), "the next file was not read");
    QCOMPARE(window.audiosource->text(), QString("next.mpg"));
    // The Convert that was dropped does not run after this later probe.
    QVERIFY2(!window.jobRunning(), "a dropped Convert started a job");
    QCOMPARE(window.ResultsRE->toPlainText(), log);
}

void TestProbe::cancelProbesTheHeldName()
{
    FakeWindow f(FakeMedia::withPlayTime("90000"));
    // An empty answer stands for a cancelled dialog. With no earlier choice the empty name is
    // itself probed, giving "open " in the calls.
    f.prompts.open.clear(); // cancel before any choice: the empty name is probed
    f.media->answers.remove("A:StreamCount");
    f.browse();
    QCOMPARE(f.media->calls, (QByteArrayList{"open ", "A:StreamCount", "close"}));
    QCOMPARE(f.window->audioinfo->text(), QString("No audio"));
    QCOMPARE(f.window->audiosource->text(), QString());

    f.media->answers.insert("A:StreamCount", "1");
    f.prompts.open = "in.mpg";
    f.browse();
    // Cancelling after a choice probes in.mpg again, so the estimate uses the new rate: 64 * 90 /
    // 8 = 720 KB.
    f.prompts.open.clear(); // cancel after a choice: the same file again, with the current bitrate
    f.window->audiobitrate->setCurrentText("64");
    f.media->calls.clear();
    f.browse();
    QCOMPARE(f.media->calls.first(), QByteArray("open in.mpg"));
    QCOMPARE(f.window->outputsize->text(), QString("Output filesize: 720 KB"));
}

// Real files through the real window, the real helper and the real libmediainfo.
void TestProbe::realFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("make"); // ffmpeg's arguments; empty: the bytes below instead
    QTest::addColumn<QByteArray>("bytes"); // null: no file at all
    QTest::addColumn<QString>("codec");    // empty: no audio expected
    QTest::addColumn<QString>("rate");
    QTest::addColumn<int>("seconds");     // -1: as ffprobe measures the file; -2: the library
    QTest::addColumn<QString>("bitRate"); // null: as ffprobe reads it; "library": read in full

    // none is a null array, which means no file. QByteArray("") is empty but not null, so it
    // writes a zero-byte file. probed is a null string, so the bit rate comes from ffprobe, while
    // "" expects an empty bit rate in the summary.
    const QByteArray none;
    const QString probed;
    QTest::newRow("wav") << "tone.wav" << fixtures::sine(5) << none << "PCM"
                         << "48000" << -1 << probed;
    QTest::newRow("mp3") << "tone.mp3"
                         << (fixtures::sine(5, 44100) << "-b:a"
                                                      << "128k")
                         << none << "MPEG-1 Audio layer 3"
                         << "44100" << -1 << probed;
    QTest::newRow("ac3") << "tone.ac3"
                         << (fixtures::sine(4) << "-b:a"
                                               << "192k")
                         << none << "AC3"
                         << "48000" << -1 << probed;
    QTest::newRow("mpeg with video and mp2") << "movie.mpg"
                                             << (fixtures::video(3) + fixtures::sine(3) << "-c:a"
                                                                                        << "mp2"
                                                                                        << "-f"
                                                                                        << "mpeg")
                                             << none << "MPEG-1 Audio layer 2"
                                             << "48000" << -1 << probed;
    QTest::newRow("blanks and non-ASCII")
        << "dir with blanks/Grüße ü.wav" << fixtures::sine(2) << none << "PCM"
        << "48000" << -1 << probed;
    // Valid files the library describes only in part at its default depth.
    QTest::newRow("opus from 44.1 kHz") << "from44100.opus"
                                        << (fixtures::sine(5, 44100) << "-c:a"
                                                                     << "libopus")
                                        << none << "Opus"
                                        << "48000" << -1 << "";
    // No play time even read in full: 231 frames of 1152 samples, 6.03 s.
    QTest::newRow("VBR MP3 without a Xing header") << "vbr.mp3"
                                                   << (fixtures::sine(6, 44100) << "-c:a"
                                                                                << "libmp3lame"
                                                                                << "-q:a"
                                                                                << "4"
                                                                                << "-write_xing"
                                                                                << "0")
                                                   << none << "MPEG-1 Audio layer 3"
                                                   << "44100" << 7 << "";
    // 6.04 s once read in full.
    QTest::newRow("raw ADTS AAC") << "raw.aac"
                                  << (fixtures::sine(6, 44100) << "-c:a"
                                                               << "aac"
                                                               << "-b:a"
                                                               << "128k"
                                                               << "-f"
                                                               << "adts")
                                  << none << "AAC LC"
                                  << "44100" << 7 << "library";
    // This libmediainfo times a CAF file by its own count (741 ms for 3 s of PCM).
    QTest::newRow("CAF with PCM") << "pcm.caf"
                                  << (fixtures::sine(3) << "-c:a"
                                                        << "pcm_s16le"
                                                        << "-f"
                                                        << "caf")
                                  << none << "PCM"
                                  << "48000" << -2 << "1536000.000";
    QTest::newRow("CAF with ALAC") << "alac.caf"
                                   << (fixtures::sine(3) << "-c:a"
                                                         << "alac"
                                                         << "-f"
                                                         << "caf")
                                   << none << "ALAC"
                                   << "48000" << -2 << "library";
    // These four rows expect no audio and no error prompt: video only, text, zero bytes, and a
    // file that does not exist.
    QTest::newRow("video only") << "silent.mpg"
                                << (fixtures::video(2) << "-f"
                                                       << "mpeg")
                                << none << QString() << QString() << 0 << probed;
    QTest::newRow("text named mp3")
        << "text.mp3" << QStringList() << QByteArray("this is not audio at all\n") << QString()
        << QString() << 0 << probed;
    QTest::newRow("zero bytes") << "empty.wav" << QStringList() << QByteArray("") << QString()
                                << QString() << 0 << probed;
    QTest::newRow("missing") << "does-not-exist.wav" << QStringList() << none << QString()
                             << QString() << 0 << probed;
}

void TestProbe::realFiles()
{
    QFETCH(QString, name);
    QFETCH(QStringList, make);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, codec);
    QFETCH(QString, rate);
    QFETCH(int, seconds);
    QFETCH(QString, bitRate);

    const QString path = m_dir.filePath(name);
    // Needed for names with a folder in them, such as the one with blanks.
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!make.isEmpty()) {
        const fixtures::Made made = fixtures::ffmpeg(make, path);
        QVERIFY2(made, made.why.constData());
    } else if (!bytes.isNull()) {
        QFile f(path);
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path + ": " + f.errorString()));
        QCOMPARE(f.write(bytes), bytes.size());
    }

    ScriptedPrompts prompts;
    prompts.open = path;
    // The default window uses the real library, not a fake one.
    Tmain window;
    window.setPrompts(prompts);
    QTest::mouseClick(window.Button2, Qt::LeftButton);
    QVERIFY2(probed(window), qPrintable("still probing " + path));
    QCOMPARE(prompts.errors, QStringList());

    if (codec.isEmpty()) {
        QCOMPARE(window.audioinfo->text(), QString("No audio"));
        QCOMPARE(window.audiosource->text(), QString());
        return;
    }
    // The seconds as ffprobe measures the file, rounded up as the probe does.
    if (seconds == -1) {
        const double duration = fixtures::probeValue(path, "duration").toDouble();
        // Rounding to whole milliseconds before rounding up stops float noise from adding a
        // second: 5.0000001 s gives 5 s, while 6.034 s gives 7 s.
        seconds = int(std::ceil(std::round(duration * 1000) / 1000));
    }
    LibMediaInfo library;
    // ParseSpeed 1 makes libmediainfo parse the whole file, not just the part it reads by default.
    library.option("ParseSpeed", "1");
    OpenedMedia inFull(library, path);
    if (seconds == -2)
        seconds = int(std::ceil(inFull.get(MediaLibrary::General, "Duration").toDouble() / 1000));
    // The library's own bit rate, in bit/s, as ffprobe reads it too.
    if (bitRate.isNull())
        bitRate = fixtures::probeValue(path, "bit_rate");
    else if (bitRate == "library")
        bitRate = inFull.get(MediaLibrary::Audio, "BitRate");
    const QString summary = window.audioinfo->text();
    QCOMPARE(window.audiosource->text(), path);
    QVERIFY2(summary.startsWith(codec + " " + rate + "rate 2channels "), qPrintable(summary));
    QVERIFY2(summary.endsWith(QString(" %1bitrate %2sec").arg(bitRate).arg(seconds)),
             qPrintable(summary + " / " + bitRate));
    QCOMPARE(window.durationsec, seconds);
    // The estimate uses the default 192 kbit/s, e.g. 5 s gives 192 * 5 / 8 = 120 KB.
    QCOMPARE(window.estimatedkb, qint64(192 * seconds / 8));
    QCOMPARE(window.outputsize->text(), QString("Output filesize: %1 KB").arg(192 * seconds / 8));
}

namespace {
// Drags urls over the window and drops them, as a file manager does; true if it was accepted.
bool drop(Tmain &window, const QList<QUrl> &urls)
{
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = window.rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    // A refused enter means the drop is never sent, as in a real drag.
    if (!enter.isAccepted())
        return false;
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &dropped);
    return dropped.isAccepted();
}
} // namespace

void TestProbe::dropChoosesTheSource()
{
    const QString wav = m_dir.filePath("dropped tone.wav");
    const QString mp3 = m_dir.filePath("second.mp3");
    fixtures::Made made = fixtures::ffmpeg(fixtures::sine(3), wav);
    QVERIFY2(made, made.why.constData());
    made = fixtures::ffmpeg(fixtures::sine(2), mp3);
    QVERIFY2(made, made.why.constData());
    ScriptedPrompts prompts;
    Tmain window;
    window.setPrompts(prompts);
    QVERIFY2(window.acceptDrops(), "the window takes no drops");

    // Nothing usable: refused quietly, nothing changes.
    QVERIFY2(!drop(window, {QUrl::fromLocalFile(m_dir.path()), QUrl("https://example.org/a.wav"),
                            QUrl::fromLocalFile(m_dir.filePath("gone.wav"))}),
             qPrintable("a folder, a web address and a missing file were taken; the source: " +
                        window.importmedia->FileName()));
    QCOMPARE(window.importmedia->FileName(), QString());
    QCOMPARE(window.audioinfo->text(), QString());

    // The first local file wins, exactly as if chosen in the dialog.
    QVERIFY2(drop(window, {QUrl::fromLocalFile(m_dir.path()), QUrl("https://example.org/a.wav"),
                           QUrl::fromLocalFile(wav), QUrl::fromLocalFile(mp3)}),
             qPrintable("the drop naming " + wav + " was refused"));
    QVERIFY2(probed(window), qPrintable("still probing " + wav));
    QCOMPARE(prompts.errors, QStringList());
    QCOMPARE(window.importmedia->FileName(), wav);
    QCOMPARE(window.audiosource->text(), wav);
    QVERIFY2(window.audioinfo->text().startsWith("PCM 48000rate 2channels "),
             qPrintable(window.audioinfo->text()));
    QCOMPARE(window.durationsec, 3);
    // 3 s at 192 kbit/s gives 192 * 3 / 8 = 72 KB.
    QCOMPARE(window.outputsize->text(), QString("Output filesize: 72 KB"));
}

KELVANE_TEST_MAIN(Application, TestProbe)

#include "tst_probe.moc"
