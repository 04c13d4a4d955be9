// One conversion without a window: the stream it encodes, what it checks before it says a job
// succeeded, and what it does with an output that was already there. Real ffmpeg, real
// libmediainfo.
#include "command.h"
#include "fixtures.h"
#include "job.h"
#include "kelvaneerror.h"
#include "outputcheck.h"
#include "probe.h"
#include "testmain.h"
#include "xvfb.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The job's part files in dir, by name.
QStringList partsIn(const QString &dir)
{
    return QDir(dir).entryList({".kelvane-part-*"}, QDir::Files | QDir::Hidden);
}

// The size of the one part file in dir, -1 when there is none or more than one.
qint64 partSize(const QString &dir)
{
    const QStringList parts = partsIn(dir);
    return parts.size() == 1 ? QFileInfo(QDir(dir).filePath(parts.first())).size() : -1;
}

// A job on a source with the list choices the window starts with, or MP2 when asked.
struct Run
{
    explicit Run(const QString &source, const QString &output, const QString &format = "AC3",
                 const QString &stream = {})
    {
        JobSettings s;
        s.choices = {.source = source,
                     .output = output,
                     .format = format,
                     .bitrate = "192",
                     .rate = "48000",
                     .channels = "2",
                     .stream = stream};
        s.command = command::build(s.choices);
        job = std::make_unique<ConversionJob>(s);
        QObject::connect(job.get(), &ConversionJob::logReplaced,
                         [this](const QStringList &lines) { log = lines; });
        QObject::connect(job.get(), &ConversionJob::logAppended,
                         [this](const QString &line) { log.append(line); });
        QObject::connect(job.get(), &ConversionJob::finished,
                         [this](const JobOutcome &o) { outcome = o; });
    }
    bool finish(int ms = fixtures::scaled(60000))
    {
        QSignalSpy done(job.get(), &ConversionJob::finished);
        return job->isFinished() || done.wait(ms);
    }

    std::unique_ptr<ConversionJob> job;
    QStringList log;
    JobOutcome outcome;
};

// A tone that ffmpeg reads as it is played, through a FIFO: a job on it lasts about seconds.
class PacedSource
{
public:
    PacedSource(const QString &fifo, int seconds)
    {
        QFile::remove(fifo);
        if (mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
            qFatal("cannot make a FIFO");
        m_feeder.start("sh", {"-c",
                              "exec ffmpeg -v error -nostdin -readrate 1 -f lavfi -i "
                              "sine=duration=$1 -f wav - > \"$0\"",
                              fifo, QString::number(seconds)});
    }
    ~PacedSource()
    {
        m_feeder.kill();
        m_feeder.waitForFinished();
    }
    Q_DISABLE_COPY_MOVE(PacedSource)

private:
    QProcess m_feeder;
};

// A job in a process of its own (another Kelvane), its log on its standard output.
struct JobProcess
{
    JobProcess(const QString &source, const QString &output,
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
               const std::function<void()> &inChild = {},
               const QString &program = QStringLiteral(JOBPROCESS))
    {
        process.setProcessEnvironment(env);
        if (inChild)
            process.setChildProcessModifier(inChild);
        process.start(program, {source, output});
    }
    ~JobProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    Q_DISABLE_COPY_MOVE(JobProcess)
    QString log()
    {
        text += QString::fromLocal8Bit(process.readAllStandardOutput());
        return text;
    }
    bool ended(int ms = fixtures::scaled(20000))
    {
        return process.state() == QProcess::NotRunning || process.waitForFinished(ms);
    }

    QProcess process;
    QString text;
};

// An earlier output that a job in another process is replacing from a source that grows until
// the test ends it.
struct JobOverEarlierOutput
{
    JobOverEarlierOutput(const QString &earlier,
                         const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
        : output(dir.filePath("kept.ac3")), source(dir.filePath("live.wav")),
          copied(QFile::copy(earlier, output)), before(bytesOf(output)), live(source),
          job(source, output, env)
    {}
    Q_DISABLE_COPY_MOVE(JobOverEarlierOutput)
    // Once ffmpeg writes the part file.
    bool writing() const
    {
        return copied &&
               QTest::qWaitFor([&] { return partSize(dir.path()) > 0; }, fixtures::scaled(10000));
    }
    // The encoder's process, 0 if none runs.
    int encoder() const { return fixtures::processWith(source, "ffmpeg"); }
    bool untouched() const { return bytesOf(output) == before && partsIn(dir.path()).isEmpty(); }

    QTemporaryDir dir;
    const QString output;
    const QString source;
    const bool copied;
    const QByteArray before;
    const LiveSource live;
    JobProcess job;
};

// A library that cannot read the output back.
class Unreadable final : public MediaLibrary
{
public:
    explicit Unreadable(bool anException) : m_anException(anException) {}
    Handle open(const QByteArray &) override
    {
        if (m_anException)
            throw KelvaneError("The MediaInfo library could not be loaded: gone");
        throw 42;
    }
    QByteArray get(Handle, StreamKind, const char *) override { return {}; }
    void close(Handle) override {}

private:
    const bool m_anException;
};

} // namespace

class TestJob : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void streamShownIsStreamEncoded_data();
    void streamShownIsStreamEncoded();
    void fullDisk_data();
    void fullDisk();
    void earlierOutputSurvivesFailure_data();
    void earlierOutputSurvivesFailure();
    void earlierOutputReplacedOnSuccess();
    void uncheckableOutputFails_data();
    void uncheckableOutputFails();
    void refusedThread();
    void sameFile();
    void oneJobPerOutput_data();
    void oneJobPerOutput();
    void killedProgramLeavesNoEncoder();
    void endSignals_data();
    void endSignals();
    void programEndsOnSignals();
    void lostDisplay();
    void outputKinds_data();
    void outputKinds();
    void deviceOutputs_data();
    void deviceOutputs();
    void stickyFolder();
    void groupKept();
    void folderGone_data();
    void folderGone();
    void notFiles_data();
    void notFiles();

private:
    QTemporaryDir m_dir;
    QString m_wav;
    QString m_ac3;
};

void TestJob::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_wav = m_dir.filePath("tone.wav");
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(10), m_wav), "ffmpeg could not make the fixture");
    m_ac3 = m_dir.filePath("tone.ac3");
    QVERIFY2(fixtures::ffmpeg({"-i", m_wav, "-ab", "192k", "-c:a", "ac3"}, m_ac3),
             "ffmpeg could not make the fixture");
}

// The summary describes libmediainfo's first audio stream; ffmpeg on its own would take the
// stream with the most channels or the one flagged default. The output must be the former.
void TestJob::streamShownIsStreamEncoded_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("shown"); // what the summary says of the stream
    QTest::addColumn<QString>("map");
    QTest::addColumn<double>("hz");
    QTest::addColumn<double>("seconds");
    const QStringList codecs{"-c:a:0", "mp2", "-c:a:1", "ac3"};
    const QString first = "44100rate 2channels";
    const QString second = "48000rate 6channels";
    QTest::newRow("MPEG-TS") << "x.ts" << codecs << first << "0:a:i:256" << 440.0 << 4.0;
    QTest::newRow("MPEG-TS, PIDs against the order")
        << "rev.ts" << codecs + QStringList{"-streamid", "0:0x300", "-streamid", "1:0x150"}
        << second << "0:a:i:336" << 1000.0 << 6.0;
    QTest::newRow("MPEG-PS") << "x.mpg" << codecs << first << "0:a:i:448" << 440.0 << 4.0;
    QTest::newRow("AVI") << "x.avi" << codecs << first << "0:0" << 440.0 << 4.0;
    QTest::newRow("Matroska, no default")
        << "x.mkv" << codecs + QStringList{"-disposition:a:0", "0", "-disposition:a:1", "0"}
        << first << "0:a:0" << 440.0 << 4.0;
    QTest::newRow("Matroska, second default")
        << "d.mkv" << codecs + QStringList{"-disposition:a:0", "0", "-disposition:a:1", "default"}
        << first << "0:a:0" << 440.0 << 4.0;
    QTest::newRow("MP4, second default")
        << "d.mp4" << codecs + QStringList{"-disposition:a:0", "0", "-disposition:a:1", "default"}
        << first << "0:a:i:1" << 440.0 << 4.0;
}

void TestJob::streamShownIsStreamEncoded()
{
    QFETCH(QString, name);
    QFETCH(QStringList, extra);
    QFETCH(QString, shown);
    QFETCH(QString, map);
    QFETCH(double, hz);
    QFETCH(double, seconds);
    const QString source = m_dir.filePath(name);
    QVERIFY2(fixtures::ffmpeg(fixtures::twoTones(extra), source),
             "ffmpeg could not make the fixture");
    LibMediaInfo library;
    const ProbeResult found = probe::probeSource(library, source);
    QVERIFY2(found.summary.contains(" " + shown + " "), qPrintable(found.summary));
    QCOMPARE(found.stream, map);

    const QString output = m_dir.filePath(name + ".ac3");
    Run run(source, output, "AC3", found.stream);
    run.job->start();
    QVERIFY2(run.finish(), "the job did not end in time");
    QVERIFY2(run.outcome.succeeded(), qPrintable(run.outcome.describe()));
    const double got = fixtures::toneHz(output);
    QVERIFY2(qAbs(got - hz) < 20, qPrintable(QString("a tone of %1 Hz, not %2").arg(got).arg(hz)));
    const double duration = fixtures::probeValue(output, "duration").toDouble();
    QVERIFY2(qAbs(duration - seconds) < 0.1, qPrintable(QString::number(duration)));
}

// ffmpeg 5.1 exits with 0 after "No space left on device"; the job must not.
void TestJob::fullDisk_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("earlier"); // an earlier output of the same name is there
    QTest::newRow("AC3") << "AC3" << false;
    QTest::newRow("MP2") << "MP2" << false;
    QTest::newRow("AC3 over an earlier file") << "AC3" << true;
    QTest::newRow("MP2 over an earlier file") << "MP2" << true;
}

void TestJob::fullDisk()
{
    QFETCH(QString, format);
    QFETCH(bool, earlier);
    if (geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QTemporaryDir mountPoint;
    QVERIFY2(::mount("tmpfs", QFile::encodeName(mountPoint.path()).constData(), "tmpfs", 0,
                     "size=64k") == 0,
             std::strerror(errno));
    const auto unmount =
        qScopeGuard([&] { ::umount(QFile::encodeName(mountPoint.path()).constData()); });
    const QString output = mountPoint.filePath("out." + format.toLower());
    const QByteArray before = QByteArray(8000, 'k');
    if (earlier) {
        QFile f(output);
        QVERIFY2(f.open(QIODevice::WriteOnly) && f.write(before) == before.size(),
                 qPrintable(f.errorString()));
    }

    Run run(m_wav, output, format);
    run.job->start();
    QVERIFY2(run.finish(), "the job did not end in time");
    QCOMPARE(run.outcome.kind, JobOutcome::OutputProblem);
    QVERIFY2(run.outcome.error.startsWith("the output file "), qPrintable(run.outcome.error));
    QVERIFY2(run.log.contains(run.outcome.error), qPrintable(run.log.join('\n')));
    if (earlier) {
        QCOMPARE(bytesOf(output), before);
        QCOMPARE(run.log.last(), "The earlier output file was not touched: " + output);
    } else {
        QVERIFY2(!QFile::exists(output), "a job that failed left an output where there was none");
    }
    QCOMPARE(QDir(mountPoint.path()).entryList(QDir::Files | QDir::Hidden).size(), int(earlier));
}

// Whatever ends a job short, a file that was there before is there afterwards, byte for byte,
// and never moved meanwhile: ffmpeg writes a file of the job's own beside it.
void TestJob::earlierOutputSurvivesFailure_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<JobOutcome::Kind>("kind");
    QTest::newRow("ffmpeg fails") << "missing source" << JobOutcome::ExitCode;
    QTest::newRow("stopped") << "stop" << JobOutcome::Stopped;
    QTest::newRow("ffmpeg killed") << "kill" << JobOutcome::Crashed;
}

void TestJob::earlierOutputSurvivesFailure()
{
    QFETCH(QString, how);
    QFETCH(JobOutcome::Kind, kind);
    QTemporaryDir dir;
    const QString output = dir.filePath("keep me.ac3");
    QVERIFY2(QFile::copy(m_ac3, output), "the fixture could not be made");
    const QByteArray before = bytesOf(output);

    std::unique_ptr<LiveSource> live;
    QString source = dir.filePath("missing.wav");
    if (how != "missing source") {
        source = dir.filePath("live.wav");
        live = std::make_unique<LiveSource>(source);
    }
    Run run(source, output);
    run.job->setGraceMs(500);
    run.job->start();
    if (live) {
        QTRY_VERIFY_WITH_TIMEOUT(partSize(dir.path()) > 0, fixtures::scaled(10000));
        QCOMPARE(bytesOf(output), before);
        if (how == "stop") {
            run.job->stop();
        } else {
            const int pid = fixtures::processWith(source, "ffmpeg");
            QVERIFY2(pid > 0, "ffmpeg is not running");
            QCOMPARE(::kill(pid, SIGKILL), 0);
        }
    }
    QVERIFY2(run.finish(10000), "the job did not end in time");
    QCOMPARE(run.outcome.kind, kind);
    QCOMPARE(bytesOf(output), before);
    QCOMPARE(run.log.last(), "The earlier output file was not touched: " + output);
    QCOMPARE(QDir(dir.path()).entryList({"*.ac3*"}, QDir::Files | QDir::Hidden),
             QStringList{"keep me.ac3"});
}

void TestJob::earlierOutputReplacedOnSuccess()
{
    QTemporaryDir dir;
    const QString output = dir.filePath("old.mp2");
    QFile old(output);
    QVERIFY2(old.open(QIODevice::WriteOnly) && old.write("an old take") > 0,
             qPrintable(old.errorString()));
    old.close();
    Run run(m_wav, output, "MP2");
    run.job->start();
    QVERIFY2(run.finish(), "the job did not end in time");
    QVERIFY2(run.outcome.succeeded(), qPrintable(run.outcome.describe()));
    QCOMPARE(fixtures::probeValue(output, "codec_name"), QString("mp2"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"old.mp2"});
}

// An output that cannot be read back is a failure with the reason; an earlier file is put back.
void TestJob::uncheckableOutputFails_data()
{
    QTest::addColumn<bool>("anException");
    QTest::addColumn<QString>("error");
    QTest::newRow("exception") << true << "The MediaInfo library could not be loaded: gone";
    QTest::newRow("not an exception") << false << "the output file could not be checked";
}

void TestJob::uncheckableOutputFails()
{
    QFETCH(bool, anException);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString output = dir.filePath("earlier.ac3");
    const QByteArray before = "an earlier take";
    QFile earlier(output);
    QVERIFY2(earlier.open(QIODevice::WriteOnly) && earlier.write(before) == before.size(),
             qPrintable(earlier.errorString()));
    earlier.close();
    Run run(m_wav, output);
    run.job->setLibrary(std::make_shared<Unreadable>(anException));
    run.job->start();
    QVERIFY2(run.finish(), "the job did not end in time");
    QCOMPARE(run.outcome.kind, JobOutcome::OutputProblem);
    QCOMPARE(run.outcome.error, error);
    QVERIFY2(run.log.contains(error), qPrintable(run.log.join('\n')));
    QCOMPARE(bytesOf(output), before);
    QCOMPARE(run.log.last(), "The earlier output file was not touched: " + output);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"earlier.ac3"});
}

// The system refuses the runner's thread: an error for the user, and nothing changed.
void TestJob::refusedThread()
{
    QTemporaryDir dir;
    const QString output = dir.filePath("earlier.ac3");
    QVERIFY2(QFile::copy(m_ac3, output), "the fixture could not be made");
    const QByteArray before = bytesOf(output);
    Run run(m_wav, output);
    try {
        const RefusedThreads refused;
        run.job->start();
        QFAIL("the job started");
    } catch (const KelvaneError &e) {
        QCOMPARE(e.message(),
                 QString("The conversion could not be started: the system refused a thread"));
    }
    QVERIFY2(!run.job->isRunning(), "a job refused a thread still counts as running");
    QVERIFY2(!converting, "a job refused a thread left the converting flag set");
    QCOMPARE(bytesOf(output), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"earlier.ac3"});
}

void TestJob::sameFile()
{
    QTemporaryDir dir;
    QVERIFY2(QDir(dir.path()).mkdir("real"), "the fixture could not be made");
    const QString source = dir.filePath("real/song.mp2");
    QVERIFY2(QFile::copy(m_ac3, source), "the fixture could not be made");
    QVERIFY2(QFile::link(dir.filePath("real"), dir.filePath("link")),
             "the fixture could not be made");
    // The same file under another name is refused; another file, or one not there yet, is not.
    QVERIFY2(!ConversionJob::sameFileRefusal(source, dir.filePath("link/song.mp2")).isEmpty(),
             "through a link to its folder");
    QVERIFY2(!ConversionJob::sameFileRefusal(source, dir.filePath("real/./song.mp2")).isEmpty(),
             "through ./");
    QCOMPARE(ConversionJob::sameFileRefusal(source, dir.filePath("real/other.mp2")), QString());
    QCOMPARE(ConversionJob::sameFileRefusal(dir.filePath("real/missing.mp2"),
                                            dir.filePath("real/missing.mp2")),
             QString()); // nothing there to lose
}

// Two jobs on one output, in one process or two, in both orders: the second is refused before
// anything runs; the first ends as if it had been alone, and the original is either replaced by
// the first's output or, if it is stopped, untouched.
void TestJob::oneJobPerOutput_data()
{
    QTest::addColumn<bool>("firstElsewhere");
    QTest::addColumn<bool>("secondElsewhere");
    QTest::addColumn<bool>("firstStopped");
    QTest::newRow("here, then here, first finishes") << false << false << false;
    QTest::newRow("here, then another process, first stopped") << false << true << true;
    QTest::newRow("another process, then here, first finishes") << true << false << false;
    QTest::newRow("another process, then here, first stopped") << true << false << true;
}

void TestJob::oneJobPerOutput()
{
    QFETCH(bool, firstElsewhere);
    QFETCH(bool, secondElsewhere);
    QFETCH(bool, firstStopped);
    QTemporaryDir dir;
    const QString output = dir.filePath("original.ac3");
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(3) + QStringList{"-c:a", "ac3"}, output),
             "ffmpeg could not make the fixture");
    const QByteArray original = bytesOf(output);
    const QString busy = QString("Another conversion is writing \"%1\" now. Choose another "
                                 "output file, or wait until that conversion has ended.")
                             .arg(output);

    const QString firstSource = dir.filePath("first.wav");
    const PacedSource paced(firstSource, 8);
    std::unique_ptr<Run> first;
    std::unique_ptr<JobProcess> firstProcess;
    if (firstElsewhere) {
        firstProcess = std::make_unique<JobProcess>(firstSource, output);
    } else {
        first = std::make_unique<Run>(firstSource, output);
        first->job->setGraceMs(500);
        first->job->start();
    }
    // The first one's encoder is under way on its new file (which ffmpeg fills in bursts).
    QTRY_VERIFY_WITH_TIMEOUT(
        partsIn(dir.path()).size() == 1 && fixtures::processWith(firstSource, "ffmpeg") > 0, 10000);

    if (secondElsewhere) {
        JobProcess second(m_wav, output);
        QVERIFY2(second.ended(), "the job\'s process did not end in time");
        QCOMPARE(second.log(), busy + "\noutcome: " + busy + "\n");
    } else {
        Run second(m_wav, output);
        second.job->start();
        QVERIFY2(second.finish(), "the job did not end in time");
        QCOMPARE(second.outcome.kind, JobOutcome::Refused);
        QCOMPARE(second.outcome.error, busy);
        QCOMPARE(second.log, QStringList{busy}); // nothing removed or put back
    }
    QCOMPARE(fixtures::processWith(m_wav, "ffmpeg"), 0);
    QCOMPARE(bytesOf(output), original); // the first job's file has not replaced it yet

    if (firstStopped) {
        if (first)
            first->job->stop();
        else
            QCOMPARE(::kill(int(firstProcess->process.processId()), SIGTERM), 0);
    }
    if (first) {
        QVERIFY2(first->finish(20000), "the job did not end in time");
        QCOMPARE(first->outcome.succeeded(), !firstStopped);
    } else {
        QVERIFY2(firstProcess->ended(), "the job\'s process did not end in time");
        QVERIFY2(firstProcess->log().endsWith(firstStopped
                                                  ? "outcome: ffmpeg was stopped by the user\n"
                                                  : "outcome: Finished\n"),
                 qPrintable(firstProcess->log()));
    }
    if (firstStopped) {
        QCOMPARE(bytesOf(output), original);
    } else {
        const double seconds = fixtures::probeValue(output, "duration").toDouble();
        QVERIFY2(qAbs(seconds - 8) < 0.2, qPrintable(QString::number(seconds)));
    }
    QCOMPARE(partsIn(dir.path()), QStringList());
}

// Kelvane killed outright: its encoder dies with it, the user's file is as it was, and the next
// job for that output removes the part file left behind.
void TestJob::killedProgramLeavesNoEncoder()
{
    JobOverEarlierOutput killed(m_ac3);
    QVERIFY2(killed.writing(), "ffmpeg never began the part file");
    QVERIFY2(killed.encoder() > 0, "ffmpeg is not running");
    QCOMPARE(::kill(int(killed.job.process.processId()), SIGKILL), 0);
    // Both gone: the program, which held the part file's lock until it died, and its encoder.
    QVERIFY2(killed.job.ended(), "the killed program is still there");
    QTRY_COMPARE_WITH_TIMEOUT(killed.encoder(), 0, fixtures::scaled(5000));
    QCOMPARE(bytesOf(killed.output), killed.before);
    const QStringList left = partsIn(killed.dir.path());
    QCOMPARE(left.size(), 1);

    Run next(m_wav, killed.output);
    next.job->start();
    QVERIFY2(next.finish(), "the job did not end in time");
    QVERIFY2(next.outcome.succeeded(), qPrintable(next.log.join('\n')));
    QVERIFY2(next.log.contains("A part file left by an interrupted conversion was removed: " +
                               killed.dir.filePath(left.first())),
             qPrintable(next.log.join('\n')));
    QCOMPARE(partsIn(killed.dir.path()), QStringList());
}

// A logout, a kill or a closed terminal stops the job as Stop does before the program ends.
void TestJob::endSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
    QTest::newRow("SIGINT") << SIGINT;
}

void TestJob::endSignals()
{
    QFETCH(int, signal);
    JobOverEarlierOutput ended(m_ac3);
    QVERIFY2(ended.writing(), "ffmpeg never began the part file");
    const int encoder = ended.encoder();
    QVERIFY2(encoder > 0, "ffmpeg is not running");
    // Its own process group: a signal to Kelvane's group does not reach it.
    QVERIFY2(::getpgid(encoder) != ::getpgid(int(ended.job.process.processId())),
             "ffmpeg shares the program's process group");
    QCOMPARE(::kill(int(ended.job.process.processId()), signal), 0);
    QVERIFY2(ended.job.ended(), "the job\'s process did not end in time");
    QCOMPARE(ended.job.process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(ended.job.log().contains("\nThe unfinished output file was removed: "),
             qPrintable(ended.job.log()));
    QVERIFY2(ended.job.log().endsWith("outcome: ffmpeg was stopped by the user\n"),
             qPrintable(ended.job.log()));
    QCOMPARE(ended.encoder(), 0);
    QVERIFY2(ended.untouched(), "the earlier output changed, or a part file was left");
}

// The real program takes the end signals as File > Exit: it ends normally instead of dying.
void TestJob::programEndsOnSignals()
{
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(KELVANE_BINARY, {});
        QVERIFY2(program.waitForStarted(), "the process did not start");
        const QString status = QString("/proc/%1/status").arg(program.processId());
        // Caught once the window is up: the bit of the signal in SigCgt.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QFile f(status);
                if (!f.open(QIODevice::ReadOnly))
                    return false;
                for (const QByteArray &line : f.readAll().split('\n')) {
                    if (line.startsWith("SigCgt:"))
                        return ((line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) &
                                1) != 0;
                }
                return false;
            }(),
            20000);
        QCOMPARE(::kill(int(program.processId()), signal), 0);
        QVERIFY2(program.waitForFinished(fixtures::scaled(10000)),
                 "the program did not end on the signal");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }
}

// Qt ends the program with exit() when the X server goes away: the job is stopped first.
void TestJob::lostDisplay()
{
    if (!Xvfb::installed())
        QSKIP("Xvfb is not installed");
    Xvfb xvfb("640x480x24");
    QVERIFY2(!xvfb.display().isEmpty(), "Xvfb gave no display");
    JobOverEarlierOutput lost(m_ac3, xvfb.environment());
    QVERIFY2(lost.writing(), "ffmpeg never began the part file");
    xvfb.stop();
    QVERIFY2(lost.job.ended(), "the job\'s process did not end in time");
    QCOMPARE(lost.encoder(), 0);
    QVERIFY2(lost.untouched(), "the earlier output changed, or a part file was left");
}

void TestJob::deviceOutputs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("the null device") << "null";
    QTest::newRow("FIFO with a reader") << "fifo";
}

// A device or a pipe is written as it is: nothing can be read back from it, so it is not held
// to what a file must hold, and it stays what it was. (ffmpeg picks the format by the name's
// extension, so the null device is given one: a node of its own.)
void TestJob::deviceOutputs()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString output = dir.filePath("out.ac3");
    const QByteArray name = QFile::encodeName(output);
    QProcess reader;
    const QString received = dir.filePath("received.ac3");
    if (kind == "null") {
        if (::geteuid() != 0)
            QSKIP("making a device node needs root");
        if (::mknod(name.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP("no device node can be made here");
        const int fd = ::open(name.constData(), O_WRONLY);
        if (fd < 0)
            QSKIP("device nodes cannot be opened on this mount (nodev)");
        ::close(fd);
    } else {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        reader.setStandardOutputFile(received);
        reader.start("cat", {output});
        QVERIFY2(reader.waitForStarted(), "the process did not start");
    }
    Run run(m_wav, output);
    run.job->start();
    QVERIFY2(run.finish(), "the job did not end in time");
    QVERIFY2(run.outcome.succeeded(), qPrintable(run.outcome.describe()));
    QCOMPARE(partsIn(dir.path()), QStringList());
    struct stat after = {};
    QCOMPARE(::stat(name.constData(), &after), 0);
    if (kind == "fifo") {
        QVERIFY2(S_ISFIFO(after.st_mode), qPrintable(QString::number(after.st_mode, 8)));
        QVERIFY2(reader.state() == QProcess::NotRunning ||
                     reader.waitForFinished(fixtures::scaled(10000)),
                 "the FIFO's reader saw no end");
        // The reader got the whole stream: the AC3 sync word first, 10 s at 192 kbit/s.
        const QByteArray got = bytesOf(received);
        QVERIFY2(got.startsWith("\x0b\x77") && got.size() >= 10 * 192000 / 8,
                 qPrintable(QString::number(got.size())));
    } else {
        QVERIFY2(S_ISCHR(after.st_mode), qPrintable(QString::number(after.st_mode, 8)));
    }
}

// Outputs that are not plain files in a folder the job may write to.
void TestJob::outputKinds_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("stopped");
    for (const char *kind : {"link to a file", "dangling link", "name of 250 bytes", "mode 0600"}) {
        QTest::addRow("%s, finished", kind) << QString(kind) << false;
        QTest::addRow("%s, stopped", kind) << QString(kind) << true;
    }
}

void TestJob::outputKinds()
{
    QFETCH(QString, kind);
    QFETCH(bool, stopped);
    QTemporaryDir dir;
    QString output = dir.filePath("out.ac3");
    QString target = output; // where the bytes land
    QByteArray before = "an earlier take";
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    if (kind == "link to a file") {
        target = dir.filePath("real.ac3");
        QVERIFY2(write(target, before), "the earlier output could not be written");
        QVERIFY2(QFile::link("real.ac3", output), "the fixture could not be made");
    } else if (kind == "dangling link") {
        QVERIFY2(QDir(dir.path()).mkdir("sub"), "the fixture could not be made");
        target = dir.filePath("sub/missing.ac3");
        QVERIFY2(QFile::link("sub/missing.ac3", output), "the fixture could not be made");
        before.clear();
    } else if (kind == "name of 250 bytes") {
        output = target = dir.filePath(QString(246, QChar(u'n')) + ".ac3");
        QVERIFY2(write(output, before), "the earlier output could not be written");
    } else if (kind == "mode 0600") {
        QVERIFY(write(output, before));
        QVERIFY(::chmod(QFile::encodeName(output).constData(), 0600) == 0);
    }
    struct stat was = {};
    ::stat(QFile::encodeName(target).constData(), &was);

    const QString source = dir.filePath("live.wav");
    std::unique_ptr<LiveSource> live;
    if (stopped)
        live = std::make_unique<LiveSource>(source);
    Run run(stopped ? source : m_wav, output);
    run.job->setGraceMs(500);
    run.job->start();
    if (stopped) {
        QTRY_VERIFY_WITH_TIMEOUT(fixtures::processWith(source, "ffmpeg") > 0,
                                 fixtures::scaled(10000));
        QTest::qWait(300); // ffmpeg under way; the outcome is the same if it had not begun
        run.job->stop();
    }
    QVERIFY2(run.finish(20000), "the job did not end in time");
    const QString log = run.log.join('\n');
    QCOMPARE(run.outcome.succeeded(), !stopped);
    if (kind.contains("link"))
        QVERIFY2(QFileInfo(output).isSymLink(), qPrintable(log)); // the link stays a link
    if (stopped) {
        QCOMPARE(bytesOf(target), before);
        QCOMPARE(QFileInfo::exists(target), !before.isEmpty());
    } else {
        QCOMPARE(fixtures::probeValue(output, "codec_name"), QString("ac3"));
    }
    struct stat now = {};
    if (::stat(QFile::encodeName(target).constData(), &now) == 0 && was.st_mode != 0)
        QCOMPARE(now.st_mode & 07777, was.st_mode & 07777);
    QCOMPARE(partsIn(QFileInfo(target).path()), QStringList());
    QVERIFY2(!log.contains("source file"), qPrintable(log));
    // Nothing is said of a file but the job's own: a stopped job names the file it removed,
    // and a finished one removed and put back nothing.
    if (!stopped)
        QVERIFY2(!log.contains("put back") && !log.contains("was removed"), qPrintable(log));
    else if (log.contains("was removed"))
        QVERIFY2(log.contains("The unfinished output file was removed: " +
                              QFileInfo(target).path() + "/.kelvane-part-"),
                 qPrintable(log));
}

// A folder a job as nobody may use, with a copy of the job program that nobody may run (the
// build may sit in a folder nobody cannot enter, as root's home).
struct FolderForNobody
{
    FolderForNobody()
    {
        ok = ::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0 &&
             QFile::copy(QStringLiteral(JOBPROCESS), program) &&
             ::chmod(QFile::encodeName(program).constData(), 0755) == 0;
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    // The job, as nobody and, with group, a member of that group too.
    std::unique_ptr<JobProcess> run(const QString &source, const QString &output,
                                    gid_t group = 0) const
    {
        return std::make_unique<JobProcess>(
            source, output, QProcessEnvironment::systemEnvironment(),
            [group] {
                const gid_t groups[] = {group};
                if (::setgroups(group ? 1 : 0, groups) != 0 || ::setgid(nobody) != 0 ||
                    ::setuid(nobody) != 0)
                    ::_exit(3);
            },
            program);
    }
    static constexpr uid_t nobody = 65534;
    QTemporaryDir dir;
    const QString program = dir.filePath("jobprocess");
    bool ok = false;
};

// Another user's file, writable by all, in a sticky folder (as in /tmp): only its owner may
// replace it, so the job, run as nobody, is refused before anything runs, and says why.
void TestJob::stickyFolder()
{
    if (geteuid() != 0)
        QSKIP("another user's file and a job as nobody need root");
    const FolderForNobody folder;
    QVERIFY(folder.ok);
    QVERIFY(QDir(folder.dir.path()).mkdir("shared"));
    const QString shared = folder.path("shared");
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 01777) == 0);
    const QString output = shared + "/theirs.ac3";
    const QByteArray before = "an earlier take";
    {
        QFile f(output);
        QVERIFY2(f.open(QIODevice::WriteOnly) && f.write(before) == before.size(),
                 qPrintable(f.errorString()));
    }
    QVERIFY(::chmod(QFile::encodeName(output).constData(), 0666) == 0);
    const QString source = folder.path("tone.wav");
    QVERIFY(QFile::copy(m_wav, source));
    QVERIFY(::chmod(QFile::encodeName(source).constData(), 0644) == 0);

    const auto job = folder.run(source, output);
    QVERIFY(job->ended(fixtures::scaled(20000)));
    const QString why = "The folder \"" + shared +
                        "\" does not let Kelvane create a new file beside the output (a sticky "
                        "folder, where only its owner may replace theirs.ac3), so the output "
                        "cannot be replaced safely. Choose an output in a folder you can write to.";
    QCOMPARE(job->log(), why + "\noutcome: " + why + "\n"); // no command ran, nothing removed
    QCOMPARE(bytesOf(output), before);
    QCOMPARE(QFileInfo(output).ownerId(), 0u);
    QCOMPARE(QDir(shared).entryList(QDir::Files | QDir::Hidden), QStringList{"theirs.ac3"});
}

// A member of a file's group replaces it in a folder without setgid: the group, its write
// access, the ACL and the user attributes stay as the owner set them.
void TestJob::groupKept()
{
    if (geteuid() != 0)
        QSKIP("another user's file and a job as nobody need root");
    if (QStandardPaths::findExecutable("setfacl").isEmpty())
        QSKIP("setfacl is not installed (scripts/deps.sh installs acl)");
    constexpr gid_t users = 100;
    const FolderForNobody folder;
    QVERIFY(folder.ok);
    QVERIFY(QDir(folder.dir.path()).mkdir("band"));
    const QString band = folder.path("band");
    QVERIFY(::chown(QFile::encodeName(band).constData(), 0, users) == 0 &&
            ::chmod(QFile::encodeName(band).constData(), 0775) == 0);
    const QString output = band + "/take.ac3";
    QVERIFY(QFile::copy(m_ac3, output));
    const QByteArray name = QFile::encodeName(output);
    QVERIFY(::chown(name.constData(), 0, users) == 0 && ::chmod(name.constData(), 0664) == 0);
    QVERIFY(::setxattr(name.constData(), "user.comment", "mixed by hand", 13, 0) == 0);
    QProcess setfacl;
    setfacl.start("setfacl", {"-m", "u:daemon:rw", output});
    QVERIFY(setfacl.waitForFinished() && setfacl.exitCode() == 0);
    const auto acl = [&output] {
        QProcess getfacl;
        getfacl.start("getfacl", {"--omit-header", "--absolute-names", output});
        getfacl.waitForFinished();
        return getfacl.readAllStandardOutput();
    };
    const QByteArray aclBefore = acl();
    struct stat earlier = {};
    QVERIFY(::stat(name.constData(), &earlier) == 0);
    QVERIFY(aclBefore.contains("user:daemon:rw-"));
    const QString source = folder.path("tone.wav");
    QVERIFY(QFile::copy(m_wav, source));
    QVERIFY(::chmod(QFile::encodeName(source).constData(), 0644) == 0);

    const auto job = folder.run(source, output, users);
    QVERIFY(job->ended(fixtures::scaled(60000)));
    QVERIFY2(job->log().endsWith("outcome: Finished\n"), qPrintable(job->log()));
    struct stat st = {};
    QVERIFY(::stat(name.constData(), &st) == 0);
    QVERIFY(st.st_ino != earlier.st_ino);         // the job's new file
    QCOMPARE(st.st_uid, FolderForNobody::nobody); // the one thing a member cannot give
    QCOMPARE(st.st_gid, users);
    QCOMPARE(st.st_mode & 07777, 0664u);
    QCOMPARE(acl(), aclBefore);
    char value[64] = {};
    QCOMPARE(::getxattr(name.constData(), "user.comment", value, sizeof value), ssize_t(13));
    QCOMPARE(QByteArray(value), QByteArray("mixed by hand"));
}

// The output's folder renamed or removed while the job runs: the log says nothing of a path
// that no longer holds a file, accounts for the part file, and a finished encoder's file is
// not taken for missing.
void TestJob::folderGone_data()
{
    QTest::addColumn<bool>("renamed");
    QTest::addColumn<bool>("stopped");
    QTest::newRow("renamed, ffmpeg finishes") << true << false;
    QTest::newRow("removed, stopped") << false << true;
}

void TestJob::folderGone()
{
    QFETCH(bool, renamed);
    QFETCH(bool, stopped);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("songs"));
    const QString folder = dir.filePath("songs");
    const QString output = folder + "/out.ac3";
    QVERIFY(QFile::copy(m_ac3, output));
    const QByteArray before = bytesOf(output);
    const QString source = dir.filePath("tone.wav");
    auto live = std::make_unique<LiveSource>(source);
    Run run(source, output);
    run.job->setGraceMs(500);
    run.job->start();
    QTRY_VERIFY_WITH_TIMEOUT(partSize(folder) > 0, fixtures::scaled(10000));
    const QString part = partsIn(folder).first();
    if (renamed)
        QVERIFY(QDir(dir.path()).rename("songs", "renamed"));
    else
        QVERIFY(QDir(folder).removeRecursively());
    if (stopped)
        run.job->stop();
    else
        live.reset(); // the source ends: ffmpeg finishes its file
    QVERIFY(run.finish(fixtures::scaled(20000)));
    const QString log = run.log.join('\n');
    QVERIFY2(!log.contains("not touched") && !log.contains("ffmpeg wrote no output file"),
             qPrintable(log));
    QVERIFY2(log.contains("The earlier output file is no longer at " + output +
                          ": its folder was renamed or removed during the conversion"),
             qPrintable(log));
    if (stopped) {
        QCOMPARE(run.outcome.kind, JobOutcome::Stopped);
        QVERIFY2(log.contains("The unfinished output file " + folder + "/" + part +
                              " was removed by another during the conversion"),
                 qPrintable(log));
    } else {
        QCOMPARE(run.outcome.kind, JobOutcome::OutputProblem);
        QCOMPARE(run.outcome.error, "the folder " + folder +
                                        " was renamed or removed during the conversion, and the "
                                        "new output with it");
        QVERIFY2(log.contains("The unfinished output file, moved away from " + folder + "/" + part +
                              " during the conversion, was removed: " + dir.filePath("renamed/") +
                              part),
                 qPrintable(log));
        QCOMPARE(QDir(dir.filePath("renamed")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"out.ac3"});
        QCOMPARE(bytesOf(dir.filePath("renamed/out.ac3")), before);
    }
}

// A device or a pipe is written as it is and not read back as a file: the job finishes, and
// a reader of the pipe gets the whole AC3 stream. ffmpeg gets the name the user chose, whose
// extension tells it the format.
void TestJob::notFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a link to /dev/null") << "link";
    QTest::newRow("FIFO with a reader") << "fifo";
}

void TestJob::notFiles()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString output = dir.filePath("out.ac3");
    QProcess reader;
    const QString received = dir.filePath("received.ac3");
    if (kind == "link") {
        QVERIFY(QFile::link("/dev/null", output));
    } else {
        QVERIFY(::mkfifo(QFile::encodeName(output).constData(), 0600) == 0);
        reader.start("sh", {"-c", "exec cat \"$0\" > \"$1\"", output, received});
        QVERIFY(reader.waitForStarted());
    }
    Run run(m_wav, output);
    run.job->start();
    QVERIFY(run.finish());
    QVERIFY2(run.outcome.succeeded(), qPrintable(run.log.last()));
    if (kind == "fifo") {
        QVERIFY(reader.state() == QProcess::NotRunning || reader.waitForFinished());
        QCOMPARE(fixtures::probeValue(received, "codec_name"), QString("ac3"));
        const double seconds = fixtures::probeValue(received, "duration").toDouble();
        QVERIFY2(qAbs(seconds - 10) < 0.1, qPrintable(QString::number(seconds)));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList({"out.ac3", "received.ac3"}));
    }
    QVERIFY(QFileInfo(output).exists() && !QFileInfo(output).isFile());
    QCOMPARE(QFileInfo(output).isSymLink(), kind == "link");
}

KELVANE_TEST_MAIN(QCoreApplication, TestJob)

#include "tst_job.moc"
