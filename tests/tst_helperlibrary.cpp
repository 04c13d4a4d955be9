// The probe's library calls in the helper process, through the window: files that crash, hang
// or exhaust libmediainfo fail the probe with a clear message and leave the window working; the
// helper stays warm, is replaced after a failure or a cancel; it reads the chosen file and
// nothing else, offline, and valid large files fit its limits.
#include "application.h"
#include "fixtures.h"
#include "harness.h"
#include "helpermediainfo.h"
#include "helperprocess.h"
#include "kelvaneerror.h"
#include "probe.h"
#include "scriptedprompts.h"
#include "testmain.h"
#include "unit1.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace helperprocess;

namespace {

const QString playlistRefusal = "'%1' is a playlist or reference file (%2): it names other "
                                "files instead of holding audio. Choose the media file itself.";

// A window with the real helper, whose source dialog answers with the path browsed.
struct Window
{
    Window()
    {
        auto library = std::make_unique<HelperMediaInfo>();
        library->setCpuLimitSeconds(cpuLimitSeconds);
        helper = library.get();
        window = std::make_unique<Tmain>(std::move(library));
        window->setPrompts(prompts);
    }
    Q_DISABLE_COPY_MOVE(Window)

    void browse(const QString &path)
    {
        startBrowse(path);
        QVERIFY2(probed(*window), "the probe ended");
    }
    // Returns while the file is being read.
    void startBrowse(const QString &path)
    {
        prompts.open = path;
        QTest::mouseClick(window->Button2, Qt::LeftButton);
    }

    ScriptedPrompts prompts;
    QStringList &errors = prompts.errors;
    HelperMediaInfo *helper;
    std::unique_ptr<Tmain> window;
};

} // namespace

class TestHelperLibrary : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void missingHelper();
    void warmReusedAndReplaced();
    void damagedThroughBrowse_data() { damagedRows(true); }
    void damagedThroughBrowse();
    void loopOnlyWhenOpenedByName();
    void unansweredRequest();
    void cancelWhileReading_data();
    void cancelWhileReading();
    void referencesStayOffline_data();
    void referencesStayOffline();
    void playlistsReadNothingElse_data();
    void playlistsReadNothingElse();
    void confinement();
    void largeValidFiles_data();
    void largeValidFiles();
    void outputCheckedOutsideTheWindow();
    void valuesAskedTogether();
    void openedFileHandedOver();

private:
    QTemporaryDir m_dir;
    QString m_wav5;
    QString m_wav3;
};

void TestHelperLibrary::initTestCase()
{
    QVERIFY2(m_dir.isValid(), "the temporary folder was made");
    m_wav5 = m_dir.filePath("five seconds.wav");
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(5), m_wav5), "ffmpeg made the fixture");
    m_wav3 = m_dir.filePath("three.wav");
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(3), m_wav3), "ffmpeg made the fixture");
}

void TestHelperLibrary::missingHelper()
{
    HelperMediaInfo library(m_dir.filePath("no-such-helper"));
    try {
        library.open(QFile::encodeName(m_wav5));
        QFAIL("opened");
    } catch (const KelvaneError &e) {
        QCOMPARE(e.message(), QString("The probe helper '%1' could not be started")
                                  .arg(m_dir.filePath("no-such-helper")));
    }
    QCOMPARE(library.processId(), 0);
}

void TestHelperLibrary::warmReusedAndReplaced()
{
    Window w;
    w.window->show();
    QVERIFY2(QTest::qWaitForWindowExposed(w.window.get()), "the window was shown");
    // Nothing starts with the window.
    QCOMPARE(w.helper->processId(), 0);
    QCOMPARE(childNamed(QCoreApplication::applicationPid(), "kelvane-probe"), 0);

    w.browse(m_wav5);
    const qint64 first = w.helper->processId();
    QVERIFY2(first > 0, "a helper runs");
    QCOMPARE(childNamed(QCoreApplication::applicationPid(), "kelvane-probe"), first);
    w.browse(m_wav3);
    QCOMPARE(w.helper->processId(), first);
    QCOMPARE(w.window->durationsec, 3);

    // Killed from outside while idle: the next probe quietly gets a new helper.
    QCOMPARE(::kill(pid_t(first), SIGKILL), 0);
    QTRY_VERIFY(processGone(first) ||
                childNamed(QCoreApplication::applicationPid(), "kelvane-probe") == 0);
    w.browse(m_wav5);
    QCOMPARE(w.errors, QStringList());
    QCOMPARE(w.window->durationsec, 5);
    QVERIFY2(w.helper->processId() != first, "a new helper replaced the killed one");
}

void TestHelperLibrary::damagedThroughBrowse()
{
    QFETCH(QString, file);
    QFETCH(QString, message);
    QFETCH(int, cpuSeconds);
#ifdef SANITIZED
    if (file.startsWith("runaway"))
        QSKIP("sanitizer builds run the helper without its address-space limit");
#endif
    Window w;
    w.helper->setCpuLimitSeconds(cpuSeconds);
    w.window->show();
    w.browse(m_wav5);
    QCOMPARE(w.errors, QStringList());
    const QString info = w.window->audioinfo->text();
    const qint64 helper = w.helper->processId();

    const QString path = damaged + file;
    // Ended by the helper's own limits, never by the window's last resort.
    w.browse(path);
    QCOMPARE(w.errors, QStringList{message.arg(path)});
    // As after any failed probe: the new name shown, everything else as it was.
    QCOMPARE(w.window->audiosource->text(), path);
    QCOMPARE(w.window->audioinfo->text(), info);
    QCOMPARE(w.window->outputsize->text(), QString("Output filesize: 120 KB"));
    QCOMPARE(w.window->durationsec, 5);
    QCOMPARE(w.window->estimatedkb, 120);
    // The broken helper is gone and nothing runs in its place until the next probe.
    QVERIFY2(processGone(helper), "the helper is gone");
    QCOMPARE(w.helper->processId(), 0);

    // The window goes on: the estimate follows the bitrate, and a good file probes right.
    w.window->audiobitrate->setCurrentText("448");
    QCOMPARE(w.window->outputsize->text(), QString("Output filesize: 280 KB"));
    w.browse(m_wav3);
    QCOMPARE(w.errors.size(), 1);
    QCOMPARE(w.window->audiosource->text(), m_wav3);
    QVERIFY2(w.window->audioinfo->text().startsWith("PCM 48000rate 2channels "),
             qPrintable(w.window->audioinfo->text()));
    QVERIFY2(w.window->audioinfo->text().endsWith("bitrate 3sec"),
             "the summary is the three-second file's");
    QCOMPARE(w.window->durationsec, 3);
    QCOMPARE(w.window->estimatedkb, 168);
    QVERIFY2(w.helper->processId() > 0, "a helper runs");
}

// The library loops over this file's damaged encoder options only when it opens the file by
// name; fed from the descriptor it reads the file at once and describes its audio.
void TestHelperLibrary::loopOnlyWhenOpenedByName()
{
    Window w;
    w.helper->setCpuLimitSeconds(cpuLimitSeconds);
    const QString path = damaged + "endless-loop-x264-options.mp4";
    w.browse(path);
    QCOMPARE(w.errors, QStringList());
    QCOMPARE(w.window->audioinfo->text(), QString("AAC 44100rate channels bitrate 1sec"));
    QCOMPARE(w.window->audiosource->text(), path);
}

// A helper that never answers (as on a mount that stopped answering) meets the window's last
// resort, with the window's message; the helper is killed.
void TestHelperLibrary::unansweredRequest()
{
    const QString silent = m_dir.filePath("silent-helper");
    {
        QFile script(silent);
        QVERIFY2(script.open(QIODevice::WriteOnly), "the file was opened for writing");
        script.write("#!/bin/sh\nexec sleep 600\n");
    }
    QVERIFY2(QFile::setPermissions(silent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
             "the script was made executable");
    HelperMediaInfo library(silent);
    library.setTimeLimitSeconds(1);
    try {
        library.open(QFile::encodeName(m_wav5));
        QFAIL("answered");
    } catch (const KelvaneError &e) {
        QCOMPARE(
            e.message(),
            QString("The MediaInfo library did not finish reading '%1' within 1 s").arg(m_wav5));
    }
    QCOMPARE(library.processId(), 0);
    QTRY_COMPARE(childNamed(QCoreApplication::applicationPid(), "sleep"), 0);
}

void TestHelperLibrary::cancelWhileReading_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Escape") << "escape";
    QTest::newRow("another source") << "another";
    QTest::newRow("window closed") << "close";
}

// A probe in progress ends at once, its helper killed, and the window is as after a failed
// probe (without a box): the earlier summary, the new name.
void TestHelperLibrary::cancelWhileReading()
{
    QFETCH(QString, how);
    Window w;
    w.helper->setCpuLimitSeconds(60);
    w.window->show();
    w.browse(m_wav5);
    const QString info = w.window->audioinfo->text();
    const QString loop = damaged + "endless-loop.mp3";
    w.startBrowse(loop);
    QVERIFY2(w.window->probing(), "the probe is running");
    QCOMPARE(w.window->audioinfo->text(), QString("Reading the file\u2026"));
    // In the loop, well past the library's set-up.
    InTheLibrary inTheLoop(loop, 0.3);
    QTRY_VERIFY_WITH_TIMEOUT(inTheLoop(w.helper->processId()), fixtures::scaled(30000));
    const qint64 helper = w.helper->processId();
    if (how == "escape") {
        QTest::keyClick(w.window.get(), Qt::Key_Escape);
        QVERIFY2(!w.window->probing(), "no probe is running");
        QCOMPARE(w.window->audioinfo->text(), info);
        QCOMPARE(w.window->audiosource->text(), loop);
    } else if (how == "another") {
        w.browse(m_wav3);
        QCOMPARE(w.window->durationsec, 3);
        QVERIFY2(w.window->audioinfo->text().endsWith("bitrate 3sec"),
                 "the summary is the three-second file's");
    } else {
        QVERIFY2(w.window->close(), "the window closed");
        QVERIFY2(!w.window->probing(), "no probe is running");
    }
    QTRY_VERIFY_WITH_TIMEOUT(processGone(helper), 5000);
    QCOMPARE(w.errors, QStringList());
    if (how == "another")
        QVERIFY2(w.helper->processId() != helper, "a new helper replaced the cancelled one");
}

void TestHelperLibrary::referencesStayOffline_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QString>("message");
    QTest::newRow("playlist") << "playlist-fetches-a-url.mp3" << quint16(18082)
                              << playlistRefusal.arg("%1", "HLS");
    QTest::newRow("reference movie")
        << "reference-movie-fetches-a-url.mov" << quint16(18081)
        << "The audio of '%1' is in another file that it refers to. Choose the media file itself.";
    QTest::newRow("asset map") << "dcp-fetches-a-url/ASSETMAP.xml" << quint16(18081)
                               << playlistRefusal.arg("%1", "DCP AM");
}

// The library would fetch a URL named in these files: with a listener on its port, no
// connection arrives and the window says what the file is.
void TestHelperLibrary::referencesStayOffline()
{
    QFETCH(QString, file);
    QFETCH(quint16, port);
    QFETCH(QString, message);
    const QString path = references + file;
    QTcpServer listener;
    // Another run of this suite may hold the port for a moment.
    QTRY_VERIFY2_WITH_TIMEOUT(listener.isListening() ||
                                  listener.listen(QHostAddress::LocalHost, port),
                              qPrintable(listener.errorString()), 60000);
    Window w;
    w.browse(m_wav5);
    const QString info = w.window->audioinfo->text();
    w.browse(path);
    QCOMPARE(w.errors, QStringList{message.arg(path)});
    QCOMPARE(w.window->audioinfo->text(), info);
    QVERIFY2(!listener.hasPendingConnections(), "nothing connected to the listener");
    QVERIFY2(!listener.waitForNewConnection(300), "nothing connected to the listener");
}

void TestHelperLibrary::playlistsReadNothingElse_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("absolute path") << "absolute";
    QTest::newRow("../ path") << "relative";
}

// A playlist naming a local file is reported as a playlist, never as the file it names, and
// that file is not opened: a FIFO it names keeps no reader.
void TestHelperLibrary::playlistsReadNothingElse()
{
    QFETCH(QString, entry);
#ifdef SANITIZED
    // Without the filter the library opens the named FIFO and waits for a writer.
    if (entry == "fifo")
        QSKIP("sanitizer builds run the helper without its system-call filter");
#endif
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "the temporary folder was made");
    QVERIFY2(QDir(dir.path()).mkdir("lists"), "the folder was made");
    const QString fifo = dir.filePath("named.fifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString wav = dir.filePath("named.wav");
    QVERIFY2(QFile::copy(m_wav3, wav), "the fixture was copied");
    const QString named = entry == "fifo"       ? fifo
                          : entry == "absolute" ? wav
                                                : QString("../named.wav");
    // Recognised by its content, whatever its extension.
    const QString list = dir.filePath("lists/list.mp3");
    {
        QFile f(list);
        QVERIFY2(f.open(QIODevice::WriteOnly), "the file was opened for writing");
        f.write("#EXTM3U\n" + QFile::encodeName(named) + "\n");
    }
    Window w;
    w.browse(m_wav5);
    w.browse(list);
    QCOMPARE(w.errors, QStringList{playlistRefusal.arg(list, "HLS")});
    QCOMPARE(w.window->durationsec, 5);
    // Nobody has the FIFO open for reading.
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
    QCOMPARE(writer, -1);
    QCOMPARE(errno, ENXIO);

    // Chosen itself, a FIFO reads as a file without audio, at once.
    w.browse(fifo);
    QCOMPARE(w.window->audioinfo->text(), QString("No audio"));
    QCOMPARE(w.errors.size(), 1);
}

namespace {
QByteArray procFile(qint64 pid, const char *name)
{
    QFile f(QString("/proc/%1/%2").arg(pid).arg(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// What the helper may reach, read from outside: a bare environment, no new privileges, the
// system-call filter, and a network namespace of its own where the kernel allows one.
void TestHelperLibrary::confinement()
{
    const QList<QByteArray> secrets = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK",
                                       "http_proxy", "HOME"};
    for (const QByteArray &name : secrets)
        qputenv(name.constData(), "/kept/nowhere");
    qputenv("LC_MESSAGES", "C.UTF-8");
    const auto restore = qScopeGuard([&] {
        for (const QByteArray &name : secrets)
            qunsetenv(name.constData());
        qunsetenv("LC_MESSAGES");
    });
    Window w;
    w.browse(m_wav5);
    const qint64 helper = w.helper->processId();
    QVERIFY2(helper > 0, "a helper runs");
    const QList<QByteArray> environment = procFile(helper, "environ").split('\0');
    for (const QByteArray &name : secrets) {
        QVERIFY2(!std::any_of(environment.begin(), environment.end(),
                              [&](const QByteArray &v) { return v.startsWith(name + "="); }),
                 name.constData());
    }
    QVERIFY2(environment.contains("LC_MESSAGES=C.UTF-8"), "the helper kept the locale");
    const QByteArray status = procFile(helper, "status");
    QVERIFY2(status.contains("\nNoNewPrivs:\t1\n"), "the helper runs without new privileges");
    // A group of its own: a terminal's Ctrl+C reaches the program, which ends the helper itself,
    // and never kills the helper mid-answer.
    QCOMPARE(qint64(::getpgid(pid_t(helper))), helper);
#ifndef SANITIZED
    QVERIFY2(status.contains("\nSeccomp:\t2\n"), status.constData());
#endif
    // A namespace is known by its inode; the links' texts name /proc paths, which always differ.
    struct stat ours = {};
    struct stat its = {};
    QVERIFY2(::stat("/proc/self/ns/net", &ours) == 0, std::strerror(errno));
    QVERIFY2(::stat(QString("/proc/%1/ns/net").arg(helper).toLocal8Bit().constData(), &its) == 0,
             std::strerror(errno));
    // Root may always make one; others where user namespaces are allowed.
    QFile maxUser("/proc/sys/user/max_user_namespaces");
    const bool allowed = ::geteuid() == 0 || (maxUser.open(QIODevice::ReadOnly) &&
                                              maxUser.readAll().trimmed().toInt() > 0);
    if (allowed)
        QVERIFY2(
            its.st_ino != ours.st_ino || its.st_dev != ours.st_dev,
            qPrintable(
                QString("the helper shares the window's network namespace %1").arg(ours.st_ino)));
}

void TestHelperLibrary::largeValidFiles_data()
{
    QTest::addColumn<QStringList>("make");
    QTest::addColumn<QString>("coverSize");
    QTest::addColumn<QString>("summary");
    // 16 tracks of 2 hours at 48 kHz: 5.4 million samples in the tables, made from 10 s of
    // encoded silence copied over and over.
    QStringList tracks;
    for (int i = 0; i < 16; ++i)
        tracks << "-map"
               << "0:a";
    QTest::newRow("2-hour MP4, 16 AAC tracks")
        << (QStringList{"-stream_loop", "-1", "-i", "%silence%"} + tracks +
            QStringList{"-c", "copy", "-t", "7200", "-f", "mp4"})
        << QString() << "^AAC LC 48000rate 1channels .*bitrate 7201sec$";
    const QStringList withCover = {
        "-f", "lavfi", "-i",   "sine=duration=5", "-i",          "%cover%", "-map", "0", "-map",
        "1",  "-c:v",  "copy", "-disposition:v",  "attached_pic"};
    QTest::newRow("M4A with a 100 MB cover")
        << withCover + QStringList{"-c:a", "aac", "-f", "mp4"} << "5800x5800"
        << "^AAC LC 44100rate 1channels .*bitrate 5sec$";
    // The library's buffer is too small for such a tag, so it finds no audio: what matters
    // here is that the helper's limit lets it get that far.
    QTest::newRow("MP3 with a 30 MB cover")
        << withCover + QStringList{"-c:a", "mp3", "-id3v2_version", "3", "-f", "mp3"} << "3200x3200"
        << "^(No audio|MPEG-1 Audio layer 3 .*bitrate 5sec)$";
}

void TestHelperLibrary::largeValidFiles()
{
    QFETCH(QStringList, make);
    QFETCH(QString, coverSize);
    QFETCH(QString, summary);
#ifdef SANITIZED
    QSKIP("sanitizer builds run the helper without its address-space limit");
#endif
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "the temporary folder was made");
    if (make.contains("%silence%")) {
        const QString silence = dir.filePath("silence.m4a");
        QVERIFY2(fixtures::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "10",
                                   "-c:a", "aac", "-b:a", "16k"},
                                  silence),
                 "ffmpeg made the fixture");
        make.replaceInStrings("%silence%", silence);
    }
    if (!coverSize.isEmpty()) {
        // An uncompressed picture: 3 bytes a pixel.
        const QString cover = dir.filePath("cover.bmp");
        QVERIFY2(fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=" + coverSize, "-frames:v",
                                   "1", "-pix_fmt", "bgr24"},
                                  cover),
                 "ffmpeg made the fixture");
        make.replaceInStrings("%cover%", cover);
    }
    const QString path = dir.filePath("large");
    // Copying millions of packets takes ffmpeg a minute and more on a busy machine.
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start("ffmpeg", QStringList{"-v", "error", "-nostdin", "-y"} + make + QStringList{path});
    QVERIFY2(ffmpeg.waitForFinished(300000), "the process ended in time");
    QVERIFY2(ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0,
             ffmpeg.readAll().constData());
    Window w;
    w.browse(path);
    QCOMPARE(w.errors, QStringList());
    QVERIFY2(QRegularExpression(summary).match(w.window->audioinfo->text()).hasMatch(),
             qPrintable(w.window->audioinfo->text()));
}

namespace {
// This process's children running the helper.
QList<qint64> helpers()
{
    QList<qint64> found;
    const QByteArray ours = QByteArray::number(QCoreApplication::applicationPid());
    fixtures::processWhose("stat", [&](const QByteArray &stat) {
        // pid (comm) state ppid ...
        const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (stat.contains("(kelvane-probe)") && rest.size() > 1 && rest[0] != "Z" &&
            rest[1] == ours)
            found.append(stat.left(stat.indexOf(' ')).toLongLong());
        return false;
    });
    std::sort(found.begin(), found.end());
    return found;
}
} // namespace

// The window reads each finished output back through a helper of its own, never loading the
// library itself; that helper stays warm from one job to the next.
void TestHelperLibrary::outputCheckedOutsideTheWindow()
{
    QTemporaryDir dir;
    Window w;
    w.browse(m_wav5);
    w.window->saveaudio->setFileName(dir.filePath("out.ac3"));
    QList<qint64> first;
    for (int job = 1; job <= 2; ++job) {
        QTest::mouseClick(w.window->Button1, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.prompts.notices.size(), job, fixtures::scaled(60000));
        QCOMPARE(w.prompts.notices.last(), QString("Finished"));
        if (job == 1) {
            first = helpers();
            // The probe's helper and the check's.
            QCOMPARE(first.size(), 2);
        }
    }
    QCOMPARE(helpers(), first);
    QFile maps("/proc/self/maps");
    QVERIFY2(maps.open(QIODevice::ReadOnly), qPrintable(maps.errorString()));
    QVERIFY2(!maps.readAll().contains("libmediainfo"), "the library is loaded in the window");
    QCOMPARE(w.errors, QStringList());
}

// What the program asks of a stream comes from the helper in one request, and every value is
// the library's own for that stream: the second stream's never the first's. A cancel still
// ends a question answered from what was fetched.
void TestHelperLibrary::valuesAskedTogether()
{
    const QString film = m_dir.filePath("two tracks.mka");
    QVERIFY2(fixtures::ffmpeg({"-f",
                               "lavfi",
                               "-i",
                               "sine=duration=2:sample_rate=48000",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=duration=3:sample_rate=44100",
                               "-map",
                               "0",
                               "-map",
                               "1",
                               "-ac:0",
                               "2",
                               "-ac:1",
                               "1",
                               "-metadata:s:a:1",
                               "title=Second",
                               "-c:a",
                               "ac3"},
                              film),
             "ffmpeg made the file with two audio tracks");
    // Nothing of the library in this process: the window's own check above looks for it.
    HelperMediaInfo helper;
    OpenedMedia file(helper, film);
    QList<MediaLibrary::Query> queries;
    for (const char *parameter : {"Format", "AudioCount", "PlayTime", "FileSize"})
        queries.append({MediaLibrary::General, 0, parameter});
    for (const quint32 stream : {1U, 0U})
        for (const char *parameter : {"Format", "SamplingRate", "Channels", "ChannelLayout",
                                      "Duration", "Title", "StreamOrder", "ID", "Compression_Mode"})
            queries.append({MediaLibrary::Audio, stream, parameter});
    const QList<QByteArray> many = file.getMany(queries);
    QCOMPARE(many.size(), queries.size());
    for (qsizetype i = 0; i < queries.size(); ++i) {
        const MediaLibrary::Query &q = queries[i];
        QCOMPARE(file.get(q.kind, q.parameter.constData(), q.stream), many[i]);
    }
    // The file's own values, each stream's.
    const auto value = [&](MediaLibrary::StreamKind kind, quint32 stream, const char *parameter) {
        return file.get(kind, parameter, stream);
    };
    QCOMPARE(value(MediaLibrary::General, 0, "Format"), QByteArray("Matroska"));
    QCOMPARE(value(MediaLibrary::General, 0, "AudioCount"), QByteArray("2"));
    QCOMPARE(value(MediaLibrary::Audio, 0, "Format"), QByteArray("AC-3"));
    QCOMPARE(value(MediaLibrary::Audio, 1, "Format"), QByteArray("AC-3"));
    QCOMPARE(value(MediaLibrary::Audio, 0, "SamplingRate"), QByteArray("48000"));
    QCOMPARE(value(MediaLibrary::Audio, 1, "SamplingRate"), QByteArray("44100"));
    QCOMPARE(value(MediaLibrary::Audio, 0, "Channels"), QByteArray("2"));
    QCOMPARE(value(MediaLibrary::Audio, 1, "Channels"), QByteArray("1"));
    QCOMPARE(value(MediaLibrary::Audio, 0, "Title"), QByteArray());
    QCOMPARE(value(MediaLibrary::Audio, 1, "Title"), QByteArray("Second"));
    // Asked for besides what is fetched together, and answered.
    QCOMPARE(value(MediaLibrary::Audio, 1, "Compression_Mode"), QByteArray("Lossy"));
    QCOMPARE(value(MediaLibrary::Audio, 2, "Format"), QByteArray());

    helper.cancel();
    QVERIFY_THROWS_EXCEPTION(ProbeCancelled, file.get(MediaLibrary::Audio, "Format"));
    QCOMPARE(file.get(MediaLibrary::Audio, "Format"), QByteArray("AC-3"));

    // A whole probe, and a track list of the two tracks: a request or two each besides the
    // file's opening and closing, where one a value took some thirty.
    const qint64 pid = helper.processId();
    QVERIFY2(pid > 0, "the helper runs");
    const quint64 before = helper.requestCount();
    QVERIFY2(probe::probeSource(helper, m_wav5).hasAudio, "the probe found the audio");
    const quint64 probed = helper.requestCount() - before;
    QVERIFY2(probed <= 3, qPrintable(QString("the probe took %1 requests").arg(probed)));
    const quint64 listedFrom = helper.requestCount();
    QCOMPARE(probe::audioTracks(helper, film).size(), 2);
    const quint64 listed = helper.requestCount() - listedFrom;
    QVERIFY2(listed <= 4, qPrintable(QString("the track list took %1 requests").arg(listed)));
    QCOMPARE(helper.processId(), pid);
}

// An output the job opened itself goes to the helper as it is, without a child to open it by
// name: what is read is that file, even once its name is gone. A folder is not handed over.
void TestHelperLibrary::openedFileHandedOver()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.wav");
    QVERIFY2(QFile::copy(m_wav5, path), "the fixture was copied");
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY2(fd >= 0, std::strerror(errno));
    QVERIFY2(QFile::remove(path), "the name was removed");
    HelperMediaInfo helper;
    {
        OpenedMedia file(helper, fd, path);
        QCOMPARE(file.get(MediaLibrary::Audio, "SamplingRate"), QByteArray("48000"));
        QCOMPARE(file.get(MediaLibrary::General, "PlayTime"), QByteArray("5000"));
    }
    // The Open, the values, the close.
    QCOMPARE(helper.requestCount(), quint64(3));
    const int folder = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY2(folder >= 0, std::strerror(errno));
    OpenedMedia none(helper, folder, dir.path());
    QCOMPARE(none.get(MediaLibrary::General, "Format"), QByteArray());
}

KELVANE_TEST_MAIN(Application, TestHelperLibrary)

#include "tst_helperlibrary.moc"
