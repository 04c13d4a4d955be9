/*
 * Tests the job workers on real threads and real child processes: a runner that starts a command,
 * collects its merged output into log chunks and reports a JobOutcome, and a monitor that polls a
 * growing file's size while a conversion is open. runJob drives one runner to its end through a
 * local event loop that the terminate handler quits. Each slot's log changes and handler call are
 * recorded in a RunResult. Data rows cover output chunking, exit codes, crashes, start failures,
 * the ranking inside JobOutcome::decide, stop, time limit and throwing finishers. The global
 * converting flag links runners, monitors and tests, and /proc counts show whether finished
 * workers release their threads and descriptors.
 */
#include "command.h"
#include "fixtures.h"
#include "settled.h"
#include "testmain.h"
#include "thread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>

// Lets JobFacts be stored in a QVariant, which QTest data columns need.
Q_DECLARE_METATYPE(JobFacts)

namespace {

// Everything one runner job reported.
struct RunResult
{
    // Last list given to logReplaced; the data rows show output cut into 4000-byte chunks.
    QStringList replaced;
    QStringList appended;
    // Tells "never replaced" apart from "replaced with an empty list", which replaced alone
    // cannot.
    bool replacedCalled = false;
    // Copy of the global converting flag taken inside the direct-connected slot, on the emitting
    // thread, at the moment the chunks are handed over.
    bool convertingWhenOutputGiven = false;
    int handlerCalls = 0;
    bool handlerOnMainThread = false;
    // isRunning() of the sender read inside the handler: true means the worker thread had not yet
    // finished when the main-thread handler ran.
    bool workerWaitedForHandler = false;
    JobOutcome outcome;
    // Counted from before the runner is built until the loop returns, so start-up and the handler
    // are included.
    qint64 elapsedMs = 0;
};

// Wraps a script in sh -c, so one command can pipe, redirect, trap, background or exec.
FfmpegCommand shell(const QString &script)
{
    return {"sh", {"-c", script}};
}

// How a runner is set up before it starts; -1 keeps its default.
struct Limits
{
    // Given to setWaitLimitMs; timeLimitStopsTheChild sets 300 and expects TimedOut.
    qint64 waitMs = -1;
    // Given to setGraceMs; the stubborn case sets 200 so a child that ignores the stop request is
    // killed soon after.
    int graceMs = -1;
};

// Runs one TTrad to its end on the real thread machinery; action runs once it has started.
RunResult runJob(QObject *receiver, const FfmpegCommand &cmd, Limits limits = {},
                 const std::function<void(TTrad *)> &action = {},
                 const TTrad::Finisher &finisher = {})
{
    RunResult r;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    // Raised before each job so the checks can see the runner lower it at its end; a flag left
    // false from an earlier case would hide a runner that never clears it.
    converting = true;
    // Not deleted here; finishedWorkersAreReleased expects finished runners to be destroyed
    // without help.
    auto *runner = new TTrad(cmd);
    if (limits.waitMs >= 0)
        runner->setWaitLimitMs(limits.waitMs);
    if (limits.graceMs >= 0)
        runner->setGraceMs(limits.graceMs);
    runner->setFinisher(finisher);
    // A direct connection runs the slot on the runner's thread as it emits, so the converting
    // snapshot is taken at that moment; a queued slot would read the flag later on the main
    // thread.
    QObject::connect(
        runner, &TTrad::logReplaced, runner,
        [&r](const QStringList &lines) {
            r.replaced = lines;
            r.replacedCalled = true;
            r.convertingWhenOutputGiven = converting;
        },
        Qt::DirectConnection);
    QObject::connect(
        runner, &TTrad::logAppended, runner, [&r](const QString &l) { r.appended.append(l); },
        Qt::DirectConnection);
    // receiver is the handler's context object; the handler records where and when it ran, then
    // quits the loop, which is what lets runJob return.
    runner->setOnTerminate(receiver, [&](TThread *sender) {
        ++r.handlerCalls;
        r.handlerOnMainThread = QThread::currentThread() == qApp->thread();
        r.workerWaitedForHandler = sender->isRunning();
        // The cast holds because this handler is attached only to the TTrad built above.
        r.outcome = static_cast<TTrad *>(sender)->outcome();
        loop.quit();
    });
    runner->start();
    // Runs after start and before loop.exec, so it acts while the job runs; QTest::qWait and QTRY_
    // macros inside it spin events on their own.
    if (action)
        action(runner);
    // Two-minute cap so a hung job fails its checks instead of hanging the suite.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    r.elapsedMs = clock.elapsed();
    return r;
}

// UTF-8 byte length of each line, so chunk sizes compare in bytes; "abcdef" gives 6.
QList<int> sizes(const QStringList &lines)
{
    QList<int> result;
    for (const QString &l : lines)
        result.append(int(l.toUtf8().size()));
    return result;
}

} // namespace

class TestWorkers : public QObject
{
    Q_OBJECT
private slots:
    void runnerOutput_data();
    void runnerOutput();
    void runnerOutcome_data();
    void runnerOutcome();
    void outcomeFromFacts_data();
    void outcomeFromFacts();
    void convertingSpansTheChild();
    void stopEndsTheChild();
    void timeLimitStopsTheChild();
    void workThatThrowsFails_data();
    void workThatThrowsFails();
    void handlerRunsAfterException();
    void finishedWorkersAreReleased();
    void monitorFollowsTheFile();
    void monitorsFollowTheirOwnRun();
};

// Real children through the real runner: what the log receives.
void TestWorkers::runnerOutput_data()
{
    QTest::addColumn<QString>("script");
    // Expected byte size of each log chunk; the 10 MB row is 2500 chunks of 4000 bytes, 10,000,000
    // in all, plus an empty last chunk.
    QTest::addColumn<QList<int>>("chunkSizes");
    // 9000 bytes split as 4000 + 4000 + 1000.
    QTest::newRow("9000 bytes") << "head -c 9000 /dev/zero | tr '\\0' x"
                                << QList<int>{4000, 4000, 1000};
    // When output fills whole chunks an empty chunk still ends the list, as in the 10 MB row.
    QTest::newRow("exactly 8000") << "head -c 8000 /dev/zero | tr '\\0' x"
                                  << QList<int>{4000, 4000, 0};
    // A child that prints nothing still replaces the log, with one empty chunk.
    QTest::newRow("no output") << "true" << QList<int>{0};
    // Far more than a pipe holds: the child must not block before it ends.
    QTest::newRow("10 MB") << "head -c 10000000 /dev/zero | tr '\\0' x"
                           << (QList<int>(2500, 4000) << 0);
    // stderr lands in the same output, so 3 + 3 bytes form one 6-byte chunk.
    QTest::newRow("stderr joins stdout") << "printf abc; printf def >&2" << QList<int>{6};
}

void TestWorkers::runnerOutput()
{
    QFETCH(QString, script);
    QFETCH(QList<int>, chunkSizes);
    // Passing this as receiver puts the handler on the test object's thread, the main one.
    const RunResult r = runJob(this, shell(script));
    QVERIFY2(r.replacedCalled, "the log was never replaced");
    QCOMPARE(sizes(r.replaced), chunkSizes);
    QCOMPARE(r.outcome.kind, JobOutcome::Success);
    QCOMPARE(r.handlerCalls, 1);
    QVERIFY2(r.handlerOnMainThread, "the handler ran on the worker's thread");
    QVERIFY2(r.workerWaitedForHandler, "the worker ended before its handler ran");
    QVERIFY2(!converting, "the converting flag outlived the runner");
}

void TestWorkers::runnerOutcome_data()
{
    QTest::addColumn<QStringList>("programAndArguments");
    QTest::addColumn<JobOutcome::Kind>("kind");
    QTest::addColumn<QString>("lastLine");
    // The child's own line must survive as the first chunk, with the runner's reason as the last.
    QTest::newRow("exit code") << QStringList{"sh", "-c", "printf 'bad input\\n'; exit 3"}
                               << JobOutcome::ExitCode << "sh exited with code 3";
    // kill -9 $$ kills the shell itself, so it ends by a signal rather than an exit code.
    QTest::newRow("killed") << QStringList{"sh", "-c", "kill -9 $$"} << JobOutcome::Crashed
                            << "sh crashed or was killed";
    // Only a prefix is expected, since the system's reason follows the colon.
    QTest::newRow("no such program")
        << QStringList{"kelvane-no-such-program"} << JobOutcome::FailedToStart
        << "kelvane-no-such-program could not be started: ";
    // Standard input is the null device, so a child that reads it never waits.
    QTest::newRow("reads stdin") << QStringList{"sh", "-c", "cat; echo done"} << JobOutcome::Success
                                 << "done\n";
}

void TestWorkers::runnerOutcome()
{
    QFETCH(QStringList, programAndArguments);
    QFETCH(JobOutcome::Kind, kind);
    QFETCH(QString, lastLine);
    // The first item is the program and the rest its arguments; each row has at least a program,
    // so first() is valid.
    const RunResult r = runJob(this, {programAndArguments.first(), programAndArguments.mid(1)});
    QCOMPARE(r.outcome.kind, kind);
    QVERIFY2(!converting, "the converting flag outlived the runner");
    QCOMPARE(r.handlerCalls, 1);
    if (kind == JobOutcome::FailedToStart) {
        // Nothing ran, so the log keeps the command line and gets one line saying why.
        QVERIFY2(!r.replacedCalled, "a program that never started replaced the log");
        QCOMPARE(r.appended.size(), 1);
        // The length check demands a non-empty reason after the colon.
        QVERIFY2(r.appended[0].startsWith(lastLine) && r.appended[0].size() > lastLine.size(),
                 qPrintable(r.appended[0]));
    } else {
        // The last chunk is the runner's closing line, or in the stdin row the child's own
        // "done\n".
        QVERIFY2(r.replaced.last() == lastLine, qPrintable(r.replaced.join('|')));
        if (kind == JobOutcome::ExitCode)
            QCOMPARE(r.replaced.first(), QString("bad input\n")); // the child's own words kept
    }
}

// Whatever a job gathered, one fact decides its outcome: nothing that ran hides a refusal, an
// error is never hidden by how the encoder ended, and what the encoder left counts only after
// it ended well.
void TestWorkers::outcomeFromFacts_data()
{
    QTest::addColumn<JobFacts>("facts");
    QTest::addColumn<JobOutcome::Kind>("kind");
    QTest::addColumn<QString>("notice");
    JobFacts f;
    f.program = "ffmpeg";
    QTest::newRow("nothing went wrong") << f << JobOutcome::Success << "Finished";
    // Each row copies an earlier row's facts and adds one, so each shows the new fact outranking
    // all before it: refusal, then error or unprepared, start error, stop, time limit, crash, exit
    // code, output problem.
    JobFacts leftWanting = f;
    leftWanting.outputProblem = "the output file is empty";
    QTest::newRow("left wanting")
        << leftWanting << JobOutcome::OutputProblem
        << "Conversion failed: the output file is empty. The log shows the details.";
    JobFacts exited = leftWanting;
    exited.exitCode = 1;
    QTest::newRow("exit code over what it left")
        << exited << JobOutcome::ExitCode
        << "Conversion failed: ffmpeg exited with code 1. The log shows the details.";
    JobFacts crashed = exited;
    crashed.crashed = true;
    QTest::newRow("crash over exit code")
        << crashed << JobOutcome::Crashed
        << "Conversion failed: ffmpeg crashed or was killed. The log shows the details.";
    JobFacts late = crashed;
    late.timedOut = true;
    // limitMs appears in the notice as "within 5 ms".
    late.limitMs = 5;
    QTest::newRow("time limit over crash")
        << late << JobOutcome::TimedOut
        << "Conversion failed: ffmpeg did not end within 5 ms and was stopped. The log shows "
           "the details.";
    JobFacts stopped = late;
    stopped.stopped = true;
    QTest::newRow("stop over crash") << stopped << JobOutcome::Stopped
                                     << "The conversion was stopped. The log shows the details.";
    JobFacts notStarted = stopped;
    notStarted.startError = "No such file";
    QTest::newRow("not started")
        << notStarted << JobOutcome::FailedToStart
        << "Conversion failed: ffmpeg could not be started: No such file. The log shows the "
           "details.";
    JobFacts unprepared = notStarted;
    unprepared.unprepared = "the folder is full";
    QTest::newRow("unprepared")
        << unprepared << JobOutcome::OutputProblem
        << "Conversion failed: the folder is full. The log shows the details.";
    // Built from stopped, without the start error, to show an error beating a stop.
    JobFacts error = stopped;
    error.error = "disk on fire";
    QTest::newRow("error over stop")
        << error << JobOutcome::OutputProblem
        << "Conversion failed: disk on fire. The log shows the details.";
    JobFacts refused = error;
    refused.refused = "The output is the source file itself.";
    // A refusal's notice is its own text alone, without the failure frame or the hint about the
    // log.
    QTest::newRow("refused over everything")
        << refused << JobOutcome::Refused << "The output is the source file itself.";
}

void TestWorkers::outcomeFromFacts()
{
    QFETCH(JobFacts, facts);
    QFETCH(JobOutcome::Kind, kind);
    QFETCH(QString, notice);
    const JobOutcome outcome = JobOutcome::decide(facts);
    QCOMPARE(outcome.kind, kind);
    // succeeded() must be true for Success and false for every other kind.
    QCOMPARE(outcome.succeeded(), kind == JobOutcome::Success);
    QCOMPARE(outcome.notice(), notice);
}

void TestWorkers::convertingSpansTheChild()
{
    bool duringChild = false;
    // The child sleeps 0.6 s and the action reads the flag at 0.3 s, while the child is surely
    // running.
    const RunResult r = runJob(this, shell("sleep 0.6; printf out"), {}, [&](TTrad *) {
        QTest::qWait(300);
        duringChild = converting;
    });
    QVERIFY2(duringChild, "the converting flag was down while the child ran");
    QVERIFY2(r.convertingWhenOutputGiven, // still true while the last chunk is handed over
             "the converting flag fell before the output was handed over");
    QVERIFY2(!converting, "the converting flag outlived the runner");
    // Three bytes make one partial chunk, so no empty chunk follows.
    QCOMPARE(r.replaced, QStringList{"out"});
}

void TestWorkers::stopEndsTheChild()
{
    // An odd length to tell this sleep from any other.
    const QString marker = "30.271";
    const RunResult r =
        runJob(this, shell("printf started; exec sleep " + marker), {}, [&](TTrad *runner) {
            // Once the shell has become sleep, it has written its word.
            QTRY_VERIFY(fixtures::processWith(marker, "sleep"));
            // Called from the main thread while the child sleeps for about 30 s.
            runner->stop();
        });
    QCOMPARE(r.outcome.kind, JobOutcome::Stopped);
    // 3 s is far below the sleep, so the child was ended rather than waited out.
    QVERIFY2(r.elapsedMs < 3000, qPrintable(QString::number(r.elapsedMs)));
    // The child's output is kept and the runner adds its stop line.
    QCOMPARE(r.replaced, (QStringList{"started", "sh was stopped by the user"}));
    QVERIFY2(!fixtures::processWith(marker), "the stopped child still runs");

    // A child that ignores the polite request is killed after the grace period; its sleep
    // starts once the request is ignored.
    const RunResult stubborn = runJob(this, shell("trap '' TERM; printf x; sleep 29.517 & wait"),
                                      {-1, 200}, [](TTrad *runner) {
                                          QTRY_VERIFY(fixtures::processWith("29.517", "sleep"));
                                          runner->stop();
                                      });
    // With a 200 ms grace the kill lands well inside 3 s although the shell ignores TERM.
    QCOMPARE(stubborn.outcome.kind, JobOutcome::Stopped);
    QVERIFY2(stubborn.elapsedMs < 3000, qPrintable(QString::number(stubborn.elapsedMs)));
    QCOMPARE(stubborn.replaced, (QStringList{"x", "sh was stopped by the user"}));
    // The backgrounded sleep is a grandchild and may outlive the killed shell; it is killed here
    // so it does not linger past the test.
    if (const int orphan = fixtures::processWith("29.517", "sleep"))
        ::kill(orphan, SIGKILL);
}

void TestWorkers::timeLimitStopsTheChild()
{
    // {300} sets only the wait limit; the 30 s sleep must be cut at 300 ms.
    const RunResult r = runJob(this, shell("exec sleep 30"), {300});
    QCOMPARE(r.outcome.kind, JobOutcome::TimedOut);
    QVERIFY2(r.elapsedMs < 3000, qPrintable(QString("%1 ms").arg(r.elapsedMs)));
    // The limit's value appears in the runner's closing line.
    QCOMPARE(r.replaced.last(), QString("sh did not end within 300 ms and was stopped"));
}

// Whatever the work throws, the job ends as a failure with the reason, never as a success.
void TestWorkers::workThatThrowsFails_data()
{
    QTest::addColumn<bool>("anException");
    QTest::addColumn<QString>("error");
    QTest::newRow("exception") << true << "disk on fire";
    QTest::newRow("not an exception") << false << "the conversion ended by an unknown error";
}

void TestWorkers::workThatThrowsFails()
{
    QFETCH(bool, anException);
    QFETCH(QString, error);
    // The finisher throws instead of returning an Ending; 42 is an int with no message, so the
    // generic reason is expected.
    const RunResult r = runJob(this, shell("printf out"), {}, {},
                               [&](const JobOutcome &, const QByteArray &) -> TTrad::Ending {
                                   if (anException)
                                       throw std::runtime_error("disk on fire");
                                   throw 42;
                               });
    QCOMPARE(r.outcome.kind, JobOutcome::OutputProblem);
    QCOMPARE(r.outcome.error, error);
    // The error text joins the log as the last chunk, after the child's own output.
    QCOMPARE(r.replaced, (QStringList{"out", error}));
    QCOMPARE(r.handlerCalls, 1);
    QVERIFY2(!converting, "the converting flag outlived the runner");
}

namespace {
// Worker whose work always throws, to show the terminate handler still runs.
class Thrower final : public TSortThread
{
protected:
    void DoWork() override { throw std::runtime_error("boom"); }
};
} // namespace

void TestWorkers::handlerRunsAfterException()
{
    QEventLoop loop;
    bool calledForIt = false;
    auto *thrower = new Thrower;
    thrower->setOnTerminate(this, [&](TThread *sender) {
        // The handler must receive the same object that was started, not just any worker.
        calledForIt = sender == thrower;
        loop.quit();
    });
    thrower->start();
    // If this 10 s cap fires first, calledForIt stays false and the check fails.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    QVERIFY2(calledForIt, "the handler must run, with the worker that threw");
}

// Job after job, no thread, thread object or open file is left behind.
void TestWorkers::finishedWorkersAreReleased()
{
    // A QPointer turns null when its object is destroyed, so release is seen without keeping any
    // worker alive.
    QList<QPointer<TThread>> workers;
    int threadsAfterFirst = 0;
    int filesAfterFirst = 0;
    for (int i = 0; i < 100; ++i) {
        QEventLoop loop;
        converting = true;
        auto *runner = new TTrad(shell("printf x"));
        runner->setOnTerminate(this, [&](TThread *) { loop.quit(); });
        workers.append(runner);
        runner->start();
        // A path that cannot exist, so this monitor never finds a file to measure.
        QPointer<TThread> monitor = new TBar("/nonexistent");
        workers.append(monitor);
        monitor->start();
        loop.exec();
        // The monitor may already be destroyed; if not, its thread is joined before destruction is
        // checked.
        if (monitor)
            monitor->wait();
        // Destruction can come through deferred events, so QTRY spins the loop until every pointer
        // is null.
        QTRY_VERIFY(std::all_of(workers.begin(), workers.end(),
                                [](const QPointer<TThread> &w) { return w.isNull(); }));
        // Baseline taken after the first round, so allocations made once by the first job do not
        // count as a leak.
        if (i == 0) {
            threadsAfterFirst = settledEntries("/proc/self/task");
            filesAfterFirst = settledEntries("/proc/self/fd");
        }
    }
    // After 99 more jobs the thread and descriptor counts must equal the baseline exactly.
    QCOMPARE(settledEntries("/proc/self/task"), threadsAfterFirst);
    QCOMPARE(settledEntries("/proc/self/fd"), filesAfterFirst);
}

void TestWorkers::monitorFollowsTheFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("growing.ac3");
    converting = true;
    QList<qint64> seen;
    // When set, the next sizeMeasured slot plays the encoder's last write followed by the job's
    // end.
    bool endAtNextPoll = false;
    QFile file(path);
    QElapsedTimer clock;
    // Atomic because the direct-connected finished slot writes it on the worker thread while the
    // main thread reads it.
    std::atomic<qint64> endedAfter{-1};
    QPointer<TBar> monitor = new TBar(path);
    // On the worker's thread, as it ends; the monitor deletes itself right after.
    connect(
        monitor, &QThread::finished, this, [&] { endedAfter = clock.elapsed(); },
        Qt::DirectConnection);
    connect(monitor, &TBar::sizeMeasured, this, [&](qint64 size) {
        seen.append(size);
        // exchange reads and clears the flag together, so the end is played once even if more
        // sizes arrive.
        if (std::exchange(endAtNextPoll, false)) {
            file.write(QByteArray(1000, 'b')); // the encoder's last write
            file.flush();
            // The clock starts just before endConverting, so endedAfter measures how fast the
            // monitor notices the end.
            clock.start();
            endConverting();
        }
    });
    monitor->start();
    QTest::qWait(350); // no file yet: nothing is reported
    QCOMPARE(seen, QList<qint64>());

    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    // Five writes of 1000 bytes, 150 ms apart, end at 5000.
    for (int i = 1; i <= 5; ++i) {
        file.write(QByteArray(1000, 'a'));
        file.flush();
        QTest::qWait(150);
    }
    QTRY_COMPARE(seen.last(), qint64(5000));
    const auto sizes = [&seen] {
        QStringList texts;
        for (qint64 size : seen)
            texts.append(QString::number(size));
        return texts.join(' ');
    };
    // Sizes seen never drop, since the file only grows.
    QVERIFY2(std::is_sorted(seen.begin(), seen.end()), qPrintable(sizes()));
    // An early size must be caught, showing the monitor polls during the writes and not only at
    // the end.
    QVERIFY2(seen.contains(1000) || seen.contains(2000), qPrintable(sizes()));

    // Right after a poll the monitor has a whole poll's sleep ahead: the job's end cuts it.
    endAtNextPoll = true;
    QTRY_VERIFY_WITH_TIMEOUT(clock.isValid(), 1000);
    QTRY_VERIFY_WITH_TIMEOUT(endedAfter >= 0, 1000);
    // Under 50 ms means the monitor's sleep was cut short rather than run out.
    QVERIFY2(endedAfter < 50, qPrintable(QString::number(endedAfter)));
    // The final 1000-byte write brings the last size to 6000.
    QTRY_COMPARE(seen.last(), qint64(6000)); // measured once more after the end
}

// Two jobs at once: the first one's end ends its own monitor only, and converting stays set
// until the second ends too.
void TestWorkers::monitorsFollowTheirOwnRun()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("growing.ac3");
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    file.write(QByteArray(1000, 'a'));
    file.flush();
    // Two runs open at once, so converting depends on both.
    const std::shared_ptr<EncoderRun> first = beginConverting();
    const std::shared_ptr<EncoderRun> second = beginConverting();
    std::atomic<bool> firstEnded = false;
    std::atomic<bool> secondEnded = false;
    QList<qint64> secondSeen;
    const auto follow = [&](const std::shared_ptr<EncoderRun> &run, std::atomic<bool> &ended) {
        QPointer<TBar> monitor = new TBar(path);
        // Each monitor is tied to its own run, so ending one run stops only that monitor.
        monitor->setRun(run);
        connect(
            monitor, &QThread::finished, this, [&ended] { ended = true; }, Qt::DirectConnection);
        return monitor;
    };
    QPointer<TBar> one = follow(first, firstEnded);
    QPointer<TBar> two = follow(second, secondEnded);
    connect(two, &TBar::sizeMeasured, this, [&](qint64 size) { secondSeen.append(size); });
    one->start();
    two->start();
    // Waits for the second monitor's first size, 1000, before ending the first run.
    QTRY_VERIFY(!secondSeen.isEmpty());

    endConverting(first.get());
    endConverting(first.get()); // a second end of the same run changes nothing
    QTRY_VERIFY2(firstEnded, "the first job's monitor went on after its encoder ended");
    QVERIFY2(converting, "converting was cleared while a job's encoder still runs");
    QVERIFY2(!secondEnded, "one job's end ended another job's monitor");
    file.write(QByteArray(1000, 'b'));
    file.flush();
    // The second monitor still polls after the first run ended and sees the new 2000 bytes.
    QTRY_COMPARE(secondSeen.last(), qint64(2000));

    endConverting(second.get());
    QTRY_VERIFY2(secondEnded, "the second job's monitor went on after its encoder ended");
    // Only once the last open run ends does converting fall.
    QVERIFY2(!converting, "converting outlived every run");
}

// Builds the test's main on a QCoreApplication, with no GUI.
KELVANE_TEST_MAIN(QCoreApplication, TestWorkers)

#include "tst_workers.moc"
