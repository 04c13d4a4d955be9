// kelvane-convert from outside, as a script or a person runs it: the real program in a pipe and
// in a pseudo-terminal, with the real ffmpeg and the real probe helper.
#include "batch.h"
#include "convertrun.h"
#include "fixtures.h"
#include "fusemount.h"
#include "sparsewav.h"
#include "testmain.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString program = QStringLiteral(KELVANE_CONVERT);

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file under dir with its size and change time, hidden ones too: what "nothing changed"
// compares.
QStringList snapshot(const QString &dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        entries.append(QStringLiteral("%1 %2 %3")
                           .arg(info.filePath())
                           .arg(info.size())
                           .arg(info.lastModified().toMSecsSinceEpoch()));
    }
    entries.sort();
    return entries;
}

// The ffmpeg processes whose command line names marker.
int encodersWith(const QString &marker)
{
    int count = 0;
    fixtures::processWhose("cmdline", [&](const QByteArray &cmd) {
        if (cmd.left(cmd.indexOf('\0')).endsWith("ffmpeg") && cmd.contains(marker.toUtf8()))
            ++count;
        return false;
    });
    return count;
}

QStringList partsIn(const QString &dir)
{
    return QDir(dir).entryList({".kelvane-part-*"}, QDir::Files | QDir::Hidden);
}

// The events of a --json run; fails the test on a line that is not one JSON object.
QList<QJsonObject> events(const QString &out)
{
    QList<QJsonObject> list;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            qWarning("not a JSON object: %s", qPrintable(line));
            return {};
        }
        list.append(doc.object());
    }
    return list;
}

// The end event of source, or an empty object.
QJsonObject endOf(const QList<QJsonObject> &list, const QString &source)
{
    for (const QJsonObject &e : list)
        if (e["event"] == "end" && e["source"] == source)
            return e;
    return {};
}

// The program in a pseudo-terminal: everything it writes to its terminal is kept.
class InTerminal
{
public:
    InTerminal(const QStringList &args, const QString &workDir, int columns = 100)
    {
        struct winsize size = {};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 40;
        QList<QByteArray> words{QFile::encodeName(program)};
        for (const QString &a : args)
            words.append(QFile::encodeName(a));
        std::vector<char *> argv;
        for (QByteArray &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        const QByteArray dir = QFile::encodeName(workDir);
        m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
        if (m_pid == 0) {
            if (::chdir(dir.constData()) == 0)
                ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~InTerminal()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
    }
    Q_DISABLE_COPY_MOVE(InTerminal)

    bool started() const { return m_pid > 0 && m_master >= 0; }
    pid_t pid() const { return m_pid; }
    // Reads what is there within ms; false once the terminal has nothing more to give.
    bool read(int ms)
    {
        struct pollfd p = {m_master, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return true;
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        text.append(buffer, n);
        return true;
    }
    bool readUntil(const std::function<bool()> &done, int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired())
            if (!read(50))
                break;
        return done();
    }
    // The exit status once it has ended, reading the rest meanwhile; -1 if it has not in ms.
    int finish(int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            int status = 0;
            const pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
            if (ended == m_pid) {
                m_reaped = true;
                while (read(100))
                    if (QByteArray(text).endsWith("\n") && !read(50))
                        break;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            read(50);
        }
        return -1;
    }

    QByteArray text;

private:
    int m_master = -1;
    pid_t m_pid = -1;
    bool m_reaped = false;
};

} // namespace

class TestConvert : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void exitStatus_data();
    void exitStatus();
    void exitOrder_data();
    void exitOrder();
    void badInput_data();
    void badInput();
    void fullDiskMidBatch();
    void jsonEvents();
    void signalWhileProbing();
    void readerGone();
    void killedThenNext();
    void twoJobsThenSignal_data();
    void twoJobsThenSignal();
    void windowAndCommandLine_data();
    void windowAndCommandLine();
    void terminal();
    void plainOutput();
    void gnuParallel();
    void delayOfTheTrack_data();
    void delayOfTheTrack();
    void namesShownAsText_data();
    void namesShownAsText();
    void undecodableNames();
    void outputMountStopsAnswering();
    void verifiedInAHelper();

private:
    // A folder with the sources every case may use.
    void fillFolder(const QString &dir);

    QTemporaryDir m_fixtures;
};

void TestConvert::initTestCase()
{
    QVERIFY2(m_fixtures.isValid(), "the temporary folder was made");
    const QString d = m_fixtures.path();
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(3), d + "/tone.wav"), "ffmpeg made the fixture");
    QVERIFY2(
        fixtures::ffmpeg(fixtures::sine(2) + QStringList{"-c:a", "libmp3lame"}, d + "/tone.mp3"),
        "ffmpeg made the fixture");
    QVERIFY2(fixtures::ffmpeg(fixtures::video(1), d + "/video.mpg"), "ffmpeg made the fixture");
    QVERIFY2(
        QFile::copy(KELVANE_SOURCE_DIR "/tests/damaged/divide-by-zero.mxf", d + "/damaged.mxf"),
        "the fixture was copied");
}

void TestConvert::fillFolder(const QString &dir)
{
    for (const char *name : {"tone.wav", "tone.mp3", "video.mpg", "damaged.mxf"})
        QVERIFY2(QFile::copy(m_fixtures.filePath(name), dir + "/" + QString(name)),
                 "the fixture was copied");
    QVERIFY2(QDir(dir).mkdir("sub"), "the folder was made");
}

namespace {
// The children of pid running the probe helper.
QList<int> helpersOf(qint64 pid)
{
    QList<int> found;
    const QByteArray parent = QByteArray::number(pid);
    fixtures::processWhose("stat", [&](const QByteArray &stat) {
        // pid (comm) state ppid ...
        const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (stat.contains("(kelvane-probe)") && rest.size() > 1 && rest[0] != "Z" &&
            rest[1] == parent)
            found.append(stat.left(stat.indexOf(' ')).toInt());
        return false;
    });
    return found;
}

bool mapsLibrary(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libmediainfo");
}
} // namespace

// One case per exit status a run without a signal can end in (the signals have their own).
void TestConvert::exitStatus_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("0 every job finished")
        << QStringList{"tone.wav", "-f", "mp2"} << 0 << "Finished 1: tone.wav";
    // A device takes the output as it is; this one is always full.
    QTest::newRow("1 a conversion failed")
        << QStringList{"-y", "-o", "/dev/full", "tone.wav"} << 1 << "failed: tone.wav: ffmpeg";
    QTest::newRow("2 usage error")
        << QStringList{"--channels", "3", "tone.wav"} << 2
        << "--channels \"3\": the channel counts of AC3 are 1, 2, 6, source";
    QTest::newRow("3 a source was refused, the others finished")
        << QStringList{"tone.wav", "video.mpg"} << 3 << "Refused 1: video.mpg";
}

void TestConvert::exitStatus()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, says);
    QTemporaryDir dir;
    fillFolder(dir.path());
    const Ran ran = convert(args, dir.path());
    QVERIFY2(ran.err.contains(says), qPrintable(ran.err));
    QCOMPARE(ran.status, status);
    QCOMPARE(ran.out, QString());
}

// When several apply: a usage error beats everything, then a signal, then a failure, then a
// refusal.
void TestConvert::exitOrder_data()
{
    using S = BatchItem::Status;
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("exit");
    QTest::newRow("all finished") << QList<int>{int(S::Finished), int(S::Finished)} << 0 << 0;
    QTest::newRow("nothing to do") << QList<int>{} << 0 << 0;
    QTest::newRow("failure beats refusal, either order")
        << QList<int>{int(S::Refused), int(S::Failed), int(S::Refused)} << 0 << 1;
    QTest::newRow("refusal beats finished")
        << QList<int>{int(S::Finished), int(S::Refused)} << 0 << 3;
    QTest::newRow("signal beats failure")
        << QList<int>{int(S::Failed), int(S::Stopped)} << int(SIGTERM) << 143;
}

void TestConvert::exitOrder()
{
    QFETCH(QList<int>, statuses);
    QFETCH(int, signalNumber);
    QFETCH(int, exit);
    QList<BatchItem> items;
    for (int s : statuses) {
        BatchItem item;
        item.status = BatchItem::Status(s);
        items.append(item);
    }
    QCOMPARE(batch::exitStatus(items, signalNumber), exit);
}

// Each bad input is refused with a clear message, and nothing in the folder changes.
void TestConvert::badInput_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("outputExists");
    QTest::addColumn<bool>("noFfmpeg");
    QTest::addColumn<QString>("link"); // "sub/tone.ac3" made a link to it
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("missing source") << QStringList{"nothere.wav"} << false << false << QString()
                                    << 3 << "refused: nothere.wav: \"nothere.wav\" does not exist.";
    QTest::newRow("folder as source") << QStringList{"sub"} << false << false << QString() << 3
                                      << "refused: sub: \"sub\" is a folder, not a media file.";
    QTest::newRow("no audio") << QStringList{"video.mpg"} << false << false << QString() << 3
                              << "refused: video.mpg: No audio";
    QTest::newRow("damaged source") << QStringList{"damaged.mxf"} << false << false << QString()
                                    << 3 << "refused: damaged.mxf: The MediaInfo library";
    QTest::newRow("unknown option") << QStringList{"--frobnicate", "tone.wav"} << false << false
                                    << QString() << 2 << "Unknown option 'frobnicate'";
    QTest::newRow("bitrate the format cannot encode")
        << QStringList{"-f", "mp2", "-b", "40", "tone.wav"} << false << false << QString() << 2
        << "--bitrate \"40\": MP2 cannot be encoded at 40 kbit/s at 48000 Hz. Choose 32 or 48 "
           "kbit/s. MP2 at 48000 Hz takes 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, "
           "256, 320, 384 kbit/s";
    QTest::newRow("bitrate not a number") << QStringList{"-b", "fast", "tone.wav"} << false << false
                                          << QString() << 2 << "--bitrate \"fast\": not a bitrate";
    QTest::newRow("-o with two sources")
        << QStringList{"-o", "x.ac3", "tone.wav", "tone.mp3"} << false << false << QString() << 2
        << "--output \"x.ac3\": one output names one source, and 2 were given";
    QTest::newRow("output folder missing")
        << QStringList{"-d", "nodir", "tone.wav"} << false << false << QString() << 2
        << "--output-dir \"nodir\": no such folder";
    QTest::newRow("output's folder missing")
        << QStringList{"-o", "nodir/x.ac3", "tone.wav"} << false << false << QString() << 2
        << "--output \"nodir/x.ac3\": the folder \"nodir\" does not exist";
    QTest::newRow("-o names a folder")
        << QStringList{"-y", "-o", "sub", "tone.wav"} << false << false << QString() << 2
        << "--output \"sub\": is a folder; --output-dir names the folder of every output";
    QTest::newRow("output exists without -y")
        << QStringList{"tone.wav"} << true << false << QString() << 3
        << "refused: tone.wav: The output \"tone.ac3\" exists; --overwrite (-y) replaces it.";
    QTest::newRow("output is the source")
        << QStringList{"-y", "-o", "sub/../tone.wav", "tone.wav"} << false << false << QString()
        << 3 << "The output \"sub/../tone.wav\" is the source file itself.";
    QTest::newRow("output is another source under another name")
        << QStringList{"-y", "-d", "sub", "tone.wav", "damaged.mxf"} << false << false
        << "../damaged.mxf" << 3
        << "refused: tone.wav: The output \"sub/tone.ac3\" is the source file itself.";
    QTest::newRow("two sources, one output name")
        << QStringList{"-d", "sub", "tone.wav", "./tone.mp3"} << false << false << QString() << 2
        << "the sources \"tone.wav\" and \"./tone.mp3\" would both be converted to "
           "\"sub/tone.ac3\"";
    QTest::newRow("ffmpeg missing from PATH")
        << QStringList{"tone.wav"} << false << true << QString() << 1
        << "failed: tone.wav: ffmpeg was not found on PATH";
}

void TestConvert::badInput()
{
    QFETCH(QStringList, args);
    QFETCH(bool, outputExists);
    QFETCH(bool, noFfmpeg);
    QFETCH(QString, link);
    QFETCH(int, status);
    QFETCH(QString, says);
    QTemporaryDir dir;
    fillFolder(dir.path());
    if (outputExists)
        QVERIFY2(QFile::copy(dir.filePath("tone.mp3"), dir.filePath("tone.ac3")),
                 "the fixture was copied");
    if (!link.isEmpty())
        QVERIFY2(QFile::link(link, dir.filePath("sub/tone.ac3")), "the link was made");
    const QByteArray damaged = bytesOf(dir.filePath("damaged.mxf"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (noFfmpeg)
        env.insert("PATH", dir.filePath("sub"));
    const QStringList before = snapshot(dir.path());
    const Ran ran = convert(args, dir.path(), env);
    QVERIFY2(ran.err.contains(says), qPrintable(ran.err));
    QCOMPARE(ran.status, status);
    QCOMPARE(ran.out, QString());
    QCOMPARE(snapshot(dir.path()), before);
    QCOMPARE(bytesOf(dir.filePath("damaged.mxf")), damaged);
    if (status == 2)
        QVERIFY2(ran.err.startsWith("kelvane-convert: ") && !ran.err.contains("Finished"),
                 qPrintable(ran.err));
}

// A disk that fills up fails the job that hit it; the jobs before and after finish.
void TestConvert::fullDiskMidBatch()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small tmpfs needs root");
    QTemporaryDir dir;
    const QString small = dir.filePath("small");
    QVERIFY2(QDir().mkpath(small), "the folder was made");
    if (::mount("kelvane-test", QFile::encodeName(small).constData(), "tmpfs", 0, "size=400k") != 0)
        QSKIP("this kernel or container refuses a tmpfs mount");
    const auto unmount =
        qScopeGuard([&] { ::umount2(QFile::encodeName(small).constData(), MNT_DETACH); });
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.wav"), dir.filePath("a.wav")),
             "the fixture was copied");
    // 30 s at 192 kbit/s is 720 KB: more than the disk holds.
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(30), dir.filePath("big.wav")),
             "ffmpeg made the fixture");
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.mp3"), dir.filePath("c.mp3")),
             "the fixture was copied");
    const Ran ran = convert({"--json", "-d", "small", "a.wav", "big.wav", "c.mp3"}, dir.path());
    const QList<QJsonObject> list = events(ran.out);
    QCOMPARE(endOf(list, "a.wav")["status"], "finished");
    QCOMPARE(endOf(list, "big.wav")["status"], "failed");
    QCOMPARE(endOf(list, "big.wav")["reason"],
             "ffmpeg exited with code 1: No space left on device");
    QCOMPARE(endOf(list, "c.mp3")["status"], "finished");
    QCOMPARE(ran.status, 1);
    QVERIFY2(QFileInfo(small + "/a.ac3").size() > 0, "the output was written");
    QVERIFY2(QFileInfo(small + "/c.ac3").size() > 0, "the output was written");
    QVERIFY2(!QFileInfo::exists(small + "/big.ac3"), "no output was written");
    QCOMPARE(partsIn(small), QStringList());
}

// The events a script reads: one object per line, in order, and nothing else on stdout.
void TestConvert::jsonEvents()
{
    QTemporaryDir dir;
    fillFolder(dir.path());
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(60), dir.filePath("long.wav")),
             "ffmpeg made the fixture");
    const Ran ran =
        convert({"--json", "-d", "sub", "long.wav", "nothere.wav", "video.mpg"}, dir.path());
    QCOMPARE(ran.status, 3);
    QCOMPARE(ran.err, QString());
    const QList<QJsonObject> list = events(ran.out);
    QCOMPARE(list.size(), ran.out.count('\n'));
    QVERIFY2(list.size() >= 6, "start, progress, end and summary events were written");

    QCOMPARE(list.first()["event"], "start");
    QCOMPARE(list.first()["source"], "long.wav");
    QCOMPARE(list.first()["output"], "sub/long.ac3");
    QCOMPARE(list.first()["duration"], 60);
    // Progress is the encoded time against the duration, rising to the whole.
    double lastPercent = -1;
    int progressEvents = 0;
    for (const QJsonObject &e : list) {
        if (e["event"] != "progress")
            continue;
        ++progressEvents;
        QCOMPARE(e["source"], "long.wav");
        const double percent = e["percent"].toDouble();
        QVERIFY2(percent >= lastPercent && percent <= 100,
                 "the percentage never goes back nor past 100");
        QCOMPARE(percent, e["encoded"].toDouble() / 60 * 100);
        lastPercent = percent;
    }
    QVERIFY2(progressEvents >= 1, "at least one progress event was written");
    QVERIFY2(lastPercent > 99, "the last figure is the whole source");

    const QJsonObject finished = endOf(list, "long.wav");
    QCOMPARE(finished["status"], "finished");
    QCOMPARE(finished["output"], "sub/long.ac3");
    QCOMPARE(finished["reason"], "");
    QCOMPARE(endOf(list, "nothere.wav")["status"], "refused");
    QCOMPARE(endOf(list, "nothere.wav")["reason"], "\"nothere.wav\" does not exist.");
    QCOMPARE(endOf(list, "video.mpg")["status"], "refused");
    QCOMPARE(endOf(list, "video.mpg")["reason"], "No audio");

    const QJsonObject &summary = list.last();
    QCOMPARE(summary["event"], "summary");
    QCOMPARE(summary["exit"], 3);
    QCOMPARE(summary["finished"].toArray(), QJsonArray{"long.wav"});
    QCOMPARE(summary["refused"].toArray(), (QJsonArray{"nothere.wav", "video.mpg"}));
    QCOMPARE(summary["failed"].toArray(), QJsonArray());
    QCOMPARE(summary["stopped"].toArray(), QJsonArray());
    QCOMPARE(fixtures::probeValue(dir.filePath("sub/long.ac3"), "codec_name"), "ac3");
}

// A signal is acted on at once even while the probe helper waits on a source's slow mount.
void TestConvert::signalWhileProbing()
{
    if (::geteuid() != 0 || !QFileInfo::exists("/dev/fuse"))
        QSKIP("mounting needs root and FUSE");
    QTemporaryDir dir;
    QVERIFY2(QDir(dir.path()).mkdir("source") && QDir(dir.path()).mkdir("mount"),
             "the folder was made");
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.wav"), dir.filePath("source/tone.wav")),
             "the fixture was copied");
    const QString mount = dir.filePath("mount");
    QProcess slowfs;
    // The first read of the file waits far longer than the program may take to stop.
    slowfs.start("/usr/bin/python3", {KELVANE_SLOWFS, dir.filePath("source"), mount, "30"});
    QVERIFY2(slowfs.waitForStarted(), "the process started");
    const auto unmount = qScopeGuard([&] {
        QProcess::execute("fusermount", {"-u", "-z", mount});
        slowfs.waitForFinished(5000);
        slowfs.kill();
        slowfs.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(mount + "/tone.wav").size() > 0, 20000);
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(program, {"--json", "-d", dir.path(), "mount/tone.wav"});
    QByteArray reads;
    QTRY_VERIFY_WITH_TIMEOUT((reads += slowfs.readAllStandardOutput()).contains("read /tone.wav"),
                             fixtures::scaled(20000));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
    QVERIFY2(p.waitForFinished(fixtures::scaled(10000)), "the process ended in time");
    QVERIFY2(clock.elapsed() < fixtures::scaled(3000),
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(p.exitCode(), 130);
    const QList<QJsonObject> list = events(QString::fromUtf8(p.readAllStandardOutput()));
    QCOMPARE(endOf(list, "mount/tone.wav")["status"], "stopped");
    QVERIFY2(!QFileInfo::exists(dir.filePath("tone.ac3")), "no output was written");
}

// A reader that goes away (a pipe into head) stops the batch as a signal does: the output as it
// was, no part file, no encoder left.
void TestConvert::readerGone()
{
    QTemporaryDir dir;
    QVERIFY2(fixtures::sparseWav(dir.filePath("long.wav"), 3 * 3600), "the sparse WAV was written");
    const QString output = dir.filePath("long.ac3");
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.mp3"), output), "the fixture was copied");
    const QByteArray before = bytesOf(output);
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start("bash",
            {"-c", "\"$0\" --json -y long.wav | head -n 1; echo \"${PIPESTATUS[0]}\"", program});
    QVERIFY2(p.waitForFinished(fixtures::scaled(30000)), "the process ended in time");
    const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
    QVERIFY2(lines.size() == 3 && lines[0].contains("\"event\":\"start\""), lines[0].constData());
    QCOMPARE(lines[1], "141");
    QCOMPARE(bytesOf(output), before);
    QCOMPARE(partsIn(dir.path()), QStringList());
    QCOMPARE(encodersWith(dir.path()), 0);
}

// SIGKILL leaves what a killed window leaves: no encoder, the output as it was, a part file
// that the next job for that output removes.
void TestConvert::killedThenNext()
{
    QTemporaryDir dir;
    QVERIFY2(fixtures::sparseWav(dir.filePath("long.wav"), 3 * 3600), "the sparse WAV was written");
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.wav"), dir.filePath("tone.wav")),
             "the fixture was copied");
    const QString output = dir.filePath("out.ac3");
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.mp3"), output), "the fixture was copied");
    const QByteArray before = bytesOf(output);
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(program, {"-y", "-o", "out.ac3", "long.wav"});
    QTRY_COMPARE_WITH_TIMEOUT(encodersWith(dir.path()), 1, fixtures::scaled(20000));
    QCOMPARE(::kill(pid_t(p.processId()), SIGKILL), 0);
    QVERIFY2(p.waitForFinished(fixtures::scaled(10000)), "the process ended in time");
    QTRY_COMPARE_WITH_TIMEOUT(encodersWith(dir.path()), 0, fixtures::scaled(5000));
    QCOMPARE(bytesOf(output), before);
    QCOMPARE(partsIn(dir.path()).size(), 1);
    const Ran next = convert({"-y", "-o", "out.ac3", "tone.wav"}, dir.path());
    QCOMPARE(next.status, 0);
    QCOMPARE(partsIn(dir.path()), QStringList());
    QCOMPARE(fixtures::probeValue(output, "codec_name"), "ac3");
}

// -j 2 runs two encoders at once; a signal then stops both and starts no other job, leaves
// every output as it was, no part file and no encoder, and sets the exit status.
void TestConvert::twoJobsThenSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("status");
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
}

void TestConvert::twoJobsThenSignal()
{
    QFETCH(int, signalNumber);
    QFETCH(int, status);
    QTemporaryDir dir;
    QMap<QString, QByteArray> earlier;
    QStringList sources;
    for (const QString name : {"one", "two", "three"}) {
        QVERIFY2(fixtures::sparseWav(dir.filePath(name + ".wav"), 3 * 3600),
                 "the sparse WAV was written");
        sources.append(name + ".wav");
        const QString output = dir.filePath(name + ".ac3");
        QVERIFY2(QFile::copy(m_fixtures.filePath("tone.mp3"), output), "the fixture was copied");
        earlier.insert(output, bytesOf(output));
    }
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(program, QStringList{"--json", "-y", "-j", "2"} + sources);
    QTRY_COMPARE_WITH_TIMEOUT(encodersWith(dir.path()), 2, fixtures::scaled(20000));
    QCOMPARE(::kill(pid_t(p.processId()), signalNumber), 0);
    QVERIFY2(p.waitForFinished(fixtures::scaled(15000)), "the process ended in time");
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), status);
    QCOMPARE(encodersWith(dir.path()), 0);
    for (auto it = earlier.cbegin(); it != earlier.cend(); ++it)
        QVERIFY2(bytesOf(it.key()) == it.value(), qPrintable(it.key()));
    QCOMPARE(partsIn(dir.path()), QStringList());
    const QList<QJsonObject> list = events(QString::fromUtf8(p.readAllStandardOutput()));
    QCOMPARE(list.last()["stopped"].toArray(), (QJsonArray{"one.wav", "two.wav", "three.wav"}));
    QCOMPARE(list.last()["exit"], status);
    int starts = 0;
    for (const QJsonObject &e : list)
        starts += e["event"] == "start";
    QCOMPARE(starts, 2);
    QVERIFY2(endOf(list, "three.wav")["reason"].toString().contains("not started"),
             "the third job never started");
}

// A window's job and a command line's on one output exclude each other, whichever came first.
void TestConvert::windowAndCommandLine_data()
{
    QTest::addColumn<bool>("windowFirst");
    QTest::newRow("window first") << true;
    QTest::newRow("command line first") << false;
}

void TestConvert::windowAndCommandLine()
{
    QFETCH(bool, windowFirst);
    QTemporaryDir dir;
    const QString output = dir.filePath("shared.ac3");
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.mp3"), output), "the fixture was copied");
    const QByteArray before = bytesOf(output);
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.wav"), dir.filePath("tone.wav")),
             "the fixture was copied");
    const QString busy = QString("Another conversion is writing \"%1\" now.").arg(output);

    if (windowFirst) {
        const LiveSource live(dir.filePath("live.wav"));
        QProcess window;
        window.start(JOBPROCESS, {dir.filePath("live.wav"), output});
        QTRY_COMPARE_WITH_TIMEOUT(encodersWith(dir.path()), 1, fixtures::scaled(20000));
        const Ran ran = convert({"-y", "-o", output, "tone.wav"}, dir.path());
        QVERIFY2(ran.err.contains("refused: tone.wav: " + busy), qPrintable(ran.err));
        QCOMPARE(ran.status, 3);
        QCOMPARE(encodersWith(dir.path()), 1);
        ::kill(pid_t(window.processId()), SIGTERM);
        QVERIFY2(window.waitForFinished(fixtures::scaled(15000)), "the process ended in time");
    } else {
        QVERIFY2(fixtures::sparseWav(dir.filePath("long.wav"), 3 * 3600),
                 "the sparse WAV was written");
        QProcess cli;
        cli.setWorkingDirectory(dir.path());
        cli.start(program, {"-y", "-o", output, "long.wav"});
        QTRY_COMPARE_WITH_TIMEOUT(encodersWith(dir.path()), 1, fixtures::scaled(20000));
        QProcess window;
        window.start(JOBPROCESS, {dir.filePath("tone.wav"), output});
        QVERIFY2(window.waitForFinished(fixtures::scaled(20000)), "the process ended in time");
        QVERIFY2(window.readAllStandardOutput().contains("outcome: " + busy.toUtf8()),
                 "the window's job is refused");
        QCOMPARE(encodersWith(dir.path()), 1);
        ::kill(pid_t(cli.processId()), SIGINT);
        QVERIFY2(cli.waitForFinished(fixtures::scaled(15000)), "the process ended in time");
        QCOMPARE(cli.exitCode(), 130);
    }
    QCOMPARE(bytesOf(output), before);
    QCOMPARE(partsIn(dir.path()), QStringList());
}

// On a terminal: the running job's line and the count, redrawn in place; the finished job's
// line stays above them.
void TestConvert::terminal()
{
    QTemporaryDir dir;
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.wav"), dir.filePath("short.wav")),
             "the fixture was copied");
    QVERIFY2(fixtures::sparseWav(dir.filePath("long.wav"), 3600), "the sparse WAV was written");
    InTerminal term({"short.wav", "long.wav"}, dir.path(), 100);
    QVERIFY2(term.started(), "the program started in the terminal");
    // The long job's line with a bar, its percent, speed and time, drawn more than once, and
    // the short one's end above it (its check may still run when the long one starts).
    static const QRegularExpression line(R"(long\.wav \[[#-]{20}\] +\d+% +[\d.]+x \d+:\d\d)");
    QVERIFY2(term.readUntil(
                 [&] {
                     const QString shown = QString::fromUtf8(term.text);
                     return shown.count(line) >= 3 &&
                            shown.contains("finished: short.wav -> short.ac3");
                 },
                 fixtures::scaled(30000)),
             term.text.constData());
    QCOMPARE(::kill(term.pid(), SIGINT), 0);
    QCOMPARE(term.finish(fixtures::scaled(15000)), 130);
    const QString text = QString::fromUtf8(term.text);
    QVERIFY2(text.contains("finished: short.wav -> short.ac3"), qPrintable(text));
    QVERIFY2(
        text.contains(QRegularExpression(R"(\[1/2\] 1 running, 1 finished, 0 failed, 0 refused)")),
        qPrintable(text));
    // Redrawn: back to the block's first line and the rest erased, not written below.
    QVERIFY2(text.contains("\x1b[2F\x1b[J"), "the running lines were redrawn in place");
    QVERIFY2(text.contains("stopped: long.wav: ffmpeg was stopped"), qPrintable(text));
    QVERIFY2(text.contains("Stopped 1: long.wav"), "the summary names the stopped source");
    // The probe's results on the same terminal are never drawn over.
    InTerminal probing({"--probe", "short.wav", "long.wav"}, dir.path(), 100);
    QCOMPARE(probing.finish(fixtures::scaled(20000)), 0);
    QCOMPARE(QString::fromUtf8(probing.text).count("Output filesize: "), 2);
    QVERIFY2(!probing.text.contains('\x1b'), probing.text.constData());
    // The lines fit the terminal's width.
    for (QString l : text.split(QRegularExpression("[\r\n]")))
        QVERIFY2(l.remove(QRegularExpression("\x1b\\[[0-9]*[A-Za-z]")).size() < 100, qPrintable(l));
}

// Not on a terminal: no escape codes, no carriage returns, one line per ended job, then the
// summary.
void TestConvert::plainOutput()
{
    QTemporaryDir dir;
    fillFolder(dir.path());
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(30), dir.filePath("long.wav")),
             "ffmpeg made the fixture");
    const Ran ran = convert({"video.mpg", "long.wav", "tone.mp3"}, dir.path());
    QCOMPARE(ran.status, 3);
    QCOMPARE(ran.err, QString("refused: video.mpg: No audio\n"
                              "finished: long.wav -> long.ac3\n"
                              "finished: tone.mp3 -> tone.ac3\n"
                              "Finished 2: long.wav, tone.mp3\n"
                              "Refused 1: video.mpg\n"));
    const Ran quiet = convert({"-q", "-y", "long.wav", "video.mpg"}, dir.path());
    QCOMPARE(quiet.status, 3);
    QCOMPARE(quiet.err, QString("refused: video.mpg: No audio\n"));
}

// The README's line: a library converted by GNU parallel's workers (here the local machine),
// each worker's events on its standard output.
void TestConvert::gnuParallel()
{
    if (QStandardPaths::findExecutable("parallel").isEmpty())
        QSKIP("GNU parallel is not installed (scripts/deps.sh installs it)");
    QTemporaryDir dir;
    fillFolder(dir.path());
    QVERIFY2(QFile::copy(dir.filePath("tone.wav"), dir.filePath("sub/two.wav")),
             "the fixture was copied");
    // parallel asks once for a citation; a home of its own that has answered keeps it quiet.
    QVERIFY2(QDir(dir.path()).mkpath("home/.parallel"), "the folder was made");
    QFile cite(dir.filePath("home/.parallel/will-cite"));
    QVERIFY2(cite.open(QIODevice::WriteOnly), "the file was opened for writing");
    cite.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir.filePath("home"));
    env.insert("PATH", QFileInfo(program).path() + ":" + env.value("PATH"));
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.setProcessEnvironment(env);
    p.start("sh", {"-c", "find . -name '*.wav' | parallel --sshlogin : kelvane-convert --json "
                         "--overwrite {}"});
    QVERIFY2(p.waitForFinished(fixtures::scaled(60000)), "the process ended in time");
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(err, QString());
    QCOMPARE(p.exitCode(), 0);
    const QList<QJsonObject> list = events(QString::fromUtf8(p.readAllStandardOutput()));
    QCOMPARE(endOf(list, "./tone.wav")["status"], "finished");
    QCOMPARE(endOf(list, "./sub/two.wav")["status"], "finished");
    int summaries = 0;
    for (const QJsonObject &e : list)
        summaries += e["event"] == "summary";
    QCOMPARE(summaries, 2);
    QCOMPARE(fixtures::probeValue(dir.filePath("sub/two.ac3"), "codec_name"), "ac3");
    QCOMPARE(fixtures::probeValue(dir.filePath("tone.ac3"), "codec_name"), "ac3");

    // A source a worker refuses is a failed job for parallel, which counts them in its status.
    p.start("sh", {"-c", "printf '%s\\n' tone.wav nothere.wav | parallel -S : kelvane-convert "
                         "--json -y {}"});
    QVERIFY2(p.waitForFinished(fixtures::scaled(60000)), "the process ended in time");
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(endOf(events(QString::fromUtf8(p.readAllStandardOutput())), "nothere.wav")["status"],
             "refused");
}

void TestConvert::delayOfTheTrack_data()
{
    QTest::addColumn<QString>("offset");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("delayMs");
    QTest::newRow("800 ms late")
        << "0.8"
        << "The audio starts 800 ms after the video; the output keeps no start time, so give it "
           "to the muxer (mkvmerge --sync 0:800)"
        << 800;
    QTest::newRow("with the video") << "0" << QString() << 0;
}

void TestConvert::delayOfTheTrack()
{
    QFETCH(QString, offset);
    QFETCH(QString, line);
    QFETCH(int, delayMs);
    const QString source = m_fixtures.filePath(QTest::currentDataTag() + QString(".mkv"));
    QVERIFY2(
        fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=3:r=25:s=160x120", "-itsoffset", offset,
                          "-f", "lavfi", "-i", "sine=d=2", "-c:v", "mpeg4", "-c:a", "flac"},
                         source),
        "ffmpeg made the fixture");
    const QString out = m_fixtures.filePath(QTest::currentDataTag() + QString(".ac3"));
    const Ran plain = convert({"-o", out, source}, m_fixtures.path());
    QCOMPARE(plain.status, 0);
    QString expected = QString("finished: %1 -> %2\n").arg(source, out);
    if (!line.isEmpty())
        expected += "  " + line + "\n";
    QVERIFY2(plain.err.startsWith(expected), qPrintable(plain.err));

    const Ran json = convert({"--json", "-y", "-o", out, source}, m_fixtures.path());
    QCOMPARE(json.status, 0);
    const QJsonObject end = endOf(events(json.out), source);
    QCOMPARE(end["status"].toString(), QString("finished"));
    QCOMPARE(end.contains("delayMs"), delayMs != 0);
    QCOMPARE(end["delayMs"].toInt(), delayMs);
}

namespace {

// The first character of text that a terminal would obey rather than show, other than the line
// ends the program writes; -1 when there is none.
qsizetype obeyed(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if ((c < 0x20 && c != u'\n') || (c >= 0x7f && c < 0xa0) ||
            text[i].category() == QChar::Other_Format ||
            text[i].category() == QChar::Separator_Line)
            return i;
    }
    return -1;
}

} // namespace

// A name is text from outside: what would move the cursor, clear or retitle the terminal,
// reorder a line or split a source's one line in two is shown as an escape, in a pipe and on a
// terminal, in every kind of output.
void TestConvert::namesShownAsText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("screen cleared") << "a\x1b[2Jb.wav"
                                    << R"(a\x1b[2Jb.wav)";
    QTest::newRow("line break") << "a\nfinished: b.wav"
                                << R"(a\nfinished: b.wav)";
    QTest::newRow("title set, bell") << "a\x1b]0;owned\x07.wav"
                                     << R"(a\x1b]0;owned\x07.wav)";
    QTest::newRow("carriage return") << "a\rb.wav"
                                     << R"(a\rb.wav)";
    QTest::newRow("8-bit CSI") << QString("a") + QChar(0x9b) + "2Jb.wav"
                               << R"(a\u009b2Jb.wav)";
    QTest::newRow("right-to-left override") << QString("a") + QChar(0x202e) + "vaw.3ca"
                                            << R"(a\u202evaw.3ca)";
    QTest::newRow("line separator") << QString("a") + QChar(0x2028) + "b.wav"
                                    << R"(a\u2028b.wav)";
}

void TestConvert::namesShownAsText()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QTemporaryDir dir;
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.wav"), dir.filePath(name)), qPrintable(shown));
    const QString output = name.left(name.lastIndexOf('.')) + ".ac3";
    const QString shownOutput = shown.left(shown.lastIndexOf('.')) + ".ac3";

    const Ran ran = convert({name}, dir.path());
    QCOMPARE(ran.status, 0);
    QVERIFY2(QFileInfo::exists(dir.filePath(output)), qPrintable(ran.err));
    QCOMPARE(ran.err,
             "finished: " + shown + " -> " + shownOutput + "\nFinished 1: " + shown + "\n");

    // The summary, the command line, the track list and a refusal, each in a pipe.
    const QList<QStringList> runs{
        {"--probe", name}, {"--print-command", "-y", name}, {"--list-tracks", name}, {name}};
    for (const QStringList &args : runs) {
        const Ran other = convert(args, dir.path());
        const QString all = other.out + other.err;
        QVERIFY2(other.status == 0 || other.status == 3, qPrintable(args.join(' ') + ": " + all));
        QVERIFY2(all.contains(shown), qPrintable(args.first() + " does not show the name: " + all));
        // The message is made whether or not the check fails: it must not read past the text.
        const qsizetype at = obeyed(all);
        QVERIFY2(at < 0, qPrintable(QString("%1 wrote U+%2 raw: %3")
                                        .arg(args.first())
                                        .arg(at < 0 ? 0 : all[at].unicode(), 4, 16)
                                        .arg(all)));
    }

    // On a terminal, the running job's line shows the name as the pipe does.
    InTerminal term({"-y", name}, dir.path(), 200);
    QVERIFY(term.started());
    QCOMPARE(term.finish(fixtures::scaled(20000)), 0);
    const QString text = QString::fromUtf8(term.text);
    QVERIFY2(text.contains("finished: " + shown), qPrintable(text));
    // What stays once the program's own redraws are taken out is text and line ends.
    QString rest = text;
    rest.remove(QRegularExpression("\x1b\\[[0-9]*[FJK]")).remove('\r');
    QVERIFY2(obeyed(rest) < 0, qPrintable(rest));
}

// A name that is not UTF-8 cannot be reached once decoded: such a source is refused, naming the
// cause, and such an output is a usage error; nothing is written under another name.
void TestConvert::undecodableNames()
{
    QTemporaryDir dir;
    QVERIFY(QFile::copy(m_fixtures.filePath("tone.wav"), dir.filePath("tone.wav")));
    // Latin-1, as an old disk or archive names it; Qt could not remove it by its decoded name.
    const QByteArray latin1 = QFile::encodeName(dir.path()) + "/caf\xe9.wav";
    QCOMPARE(::link(QFile::encodeName(dir.filePath("tone.wav")).constData(), latin1.constData()),
             0);
    const auto removed = qScopeGuard([&latin1] { ::unlink(latin1.constData()); });
    // The shell passes the bytes printf makes as they are; Qt's arguments would be UTF-8.
    const auto run = [&](const QString &words) {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start("/bin/sh", {"-c", "exec \"$0\" " + words, program});
        p.waitForFinished(fixtures::scaled(30000));
        return std::pair{p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
    };
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);
    const auto [status, err] = run("\"$(printf 'caf\\351.wav')\" tone.wav");
    QCOMPARE(status, 3);
    QVERIFY2(err.contains(": the name is not valid UTF-8, and Kelvane cannot reach a file by it; "
                          "rename the file."),
             qPrintable(err));
    QVERIFY2(err.contains("Finished 1: tone.wav"), qPrintable(err));
    for (const QString option :
         {"-o \"$(printf 'o\\351.ac3')\"", "--output=\"$(printf 'o\\351.ac3')\"",
          "-d \"$(printf 'o\\351')\"", "--into \"$(printf 'o\\351.mkv')\""}) {
        const auto [usage, said] = run(option + " -y tone.wav");
        QVERIFY2(usage == 2 && said.contains("the name is not valid UTF-8"),
                 qPrintable(option + ": " + QString::number(usage) + " " + said));
    }
    QStringList after = before + QStringList{"tone.ac3"};
    after.sort();
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), after);
}

// A signal ends the batch although the output's file system stopped answering in the job's
// last steps: the job is left to it and said to be, and nothing waits for it. The kernel holds
// a process while one of its calls waits on a FUSE daemon, so the exit status comes once the
// mount lets go of it.
void TestConvert::outputMountStopsAnswering()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("disk") && QDir(dir.path()).mkpath("mnt"));
    QVERIFY(QFile::copy(m_fixtures.filePath("tone.wav"), dir.filePath("tone.wav")));
    FuseMount mount("faultfs.py", dir.filePath("disk"), dir.filePath("mnt"),
                    {"--fsync-never-answers"});
    KELVANE_REQUIRE_MOUNT(mount);
    QProcess cli;
    cli.setWorkingDirectory(dir.path());
    cli.start(program, {"-o", "mnt/tone.ac3", "tone.wav"});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    // Whatever fails, the mount lets go first: the program cannot end before it does.
    const auto release = qScopeGuard([&mount] { mount.abort(); });
    QString err;
    QTRY_VERIFY2_WITH_TIMEOUT(mount.said().contains("fsync"),
                              qPrintable("the job never reached its fsync: " +
                                         (err += QString::fromUtf8(cli.readAllStandardError()))),
                              fixtures::scaled(30000));
    QCOMPARE(::kill(pid_t(cli.processId()), SIGINT), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(
        (err += QString::fromUtf8(cli.readAllStandardError())).contains("Stopped 1: tone.wav\n"),
        qPrintable("kelvane-convert waits on the output's file system: " + err),
        fixtures::scaled(10000));
    QVERIFY2(err.contains("stopped: tone.wav: stopped, but the output's file system does not "
                          "answer"),
             qPrintable(err));
    mount.abort();
    QVERIFY2(cli.waitForFinished(fixtures::scaled(10000)), "no exit once the mount let go");
    QCOMPARE(cli.exitCode(), 130);
    QVERIFY2(!QFileInfo::exists(dir.filePath("disk/tone.ac3")), qPrintable(err));
}

// Each output is read back by a warm probe helper of its own: libmediainfo is never loaded in
// kelvane-convert, so a library that crashes or spins on an output ends a helper, not the batch.
void TestConvert::verifiedInAHelper()
{
    QTemporaryDir dir;
    QVERIFY2(QFile::copy(m_fixtures.filePath("tone.wav"), dir.filePath("tone.wav")),
             "the short source was copied");
    QVERIFY2(fixtures::sparseWav(dir.filePath("long.wav"), 3 * 3600), "the long source was made");
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(program, {"--json", "tone.wav", "long.wav"});
    const auto ended = qScopeGuard([&p] {
        p.kill();
        p.waitForFinished();
    });
    // The first output verified, the second job running: the program is there to be looked at.
    QByteArray out;
    const auto firstEnd = [&] {
        out += p.readAllStandardOutput();
        return endOf(events(QString::fromUtf8(out.left(out.lastIndexOf('\n') + 1))), "tone.wav");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(!firstEnd().isEmpty(), qPrintable("no end of tone.wav in: " + out),
                              fixtures::scaled(20000));
    QCOMPARE(firstEnd()["status"], "finished");
    QTRY_COMPARE_WITH_TIMEOUT(encodersWith(dir.path()), 1, fixtures::scaled(20000));
    QVERIFY2(!mapsLibrary(p.processId()), "libmediainfo is mapped in kelvane-convert");
    // The batch's probe helper and the checks' (one a job, kept warm; a check may still run
    // beside the next job's), each with the library.
    const QList<int> helpers = helpersOf(p.processId());
    QCOMPARE_GE(helpers.size(), 2);
    for (const int helper : helpers)
        QVERIFY2(mapsLibrary(helper), qPrintable(QString("helper %1 has no library").arg(helper)));
    QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
    QVERIFY2(p.waitForFinished(fixtures::scaled(10000)), "the batch ended on SIGINT");
    QCOMPARE(p.exitCode(), 130);
}

KELVANE_TEST_MAIN(QCoreApplication, TestConvert)

#include "tst_convert.moc"
