#include "thread.h"

#include "chunks.h"
#include "kelvaneerror.h"
#include "progress.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/prctl.h>
#include <unistd.h>

std::atomic<bool> converting{false};

namespace {
std::mutex convertingMutex;
std::condition_variable convertingEnded;
int runsGoingOn = 0; // guarded by convertingMutex
} // namespace

std::shared_ptr<EncoderRun> beginConverting()
{
    const std::lock_guard lock(convertingMutex);
    ++runsGoingOn;
    converting = true;
    return std::make_shared<EncoderRun>();
}

void endConverting(EncoderRun *run)
{
    {
        const std::lock_guard lock(convertingMutex);
        if (!run)
            runsGoingOn = 0;
        else if (run->running.exchange(false) && runsGoingOn > 0)
            --runsGoingOn;
        converting = runsGoingOn > 0;
    }
    convertingEnded.notify_all();
}

TThread::TThread()
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void TThread::setOnTerminate(QObject *receiver, TerminateHandler handler)
{
    const std::lock_guard lock(m_handlerMutex);
    m_receiver = receiver;
    m_onTerminate = std::move(handler);
}

void TThread::detachOnTerminate()
{
    const std::lock_guard lock(m_handlerMutex);
    m_receiver = nullptr;
    m_onTerminate = nullptr;
}

void TThread::run()
{
    try {
        execute();
    } catch (...) {
        // A failed work step ends the thread quietly; the handler below still runs.
    }
    doTerminate();
}

void TThread::doTerminate()
{
    QPointer<QObject> receiver;
    {
        const std::lock_guard lock(m_handlerMutex);
        if (!m_onTerminate || !m_receiver)
            return;
        receiver = m_receiver;
    }
    // Blocking on purpose: the worker's thread waits until the handler has returned. The
    // receiver must live on another thread, or this would deadlock. The handler is looked up
    // again there, so a detach that came meanwhile is honoured.
    QMetaObject::invokeMethod(
        receiver,
        [this] {
            TerminateHandler handler;
            {
                const std::lock_guard lock(m_handlerMutex);
                handler = m_onTerminate;
            }
            if (handler)
                handler(this);
        },
        Qt::BlockingQueuedConnection);
}

TTrad::TTrad(const FfmpegCommand &command)
    : m_program(command.program), m_arguments(command.arguments)
{
    m_facts.program = m_program;
    m_facts.limitMs = m_waitLimitMs;
    m_outcome = JobOutcome::decide(m_facts);
}

void TTrad::stop()
{
    m_stopRequested = true;
}

void TTrad::DoWork()
{
    // Whatever happens below, the monitor must be released.
    struct ClearConverting
    {
        EncoderRun *run;
        ~ClearConverting() { endConverting(run); }
    } clearConverting{m_run.get()};

    QByteArray output;
    bool started = false;
    try {
        if (m_preparer) {
            const Preparation prepared = m_preparer(m_arguments);
            for (const QString &line : prepared.lines)
                emit logAppended(line);
            m_facts.refused = prepared.refused;
            m_facts.unprepared = prepared.failed;
        }
        if (JobOutcome::decide(m_facts).succeeded()) {
            started = true; // an error from here on replaces the log as a run does
            runEncoder(output);
            started = m_facts.startError.isEmpty();
        }
    } catch (...) {
        // Never announced as a success: the job ends as a failure with the reason.
        noteCurrentException();
    }
    emit encoderEnded();
    const Ending ending = finish(output);
    m_outcome = JobOutcome::decide(m_facts);
    QStringList lines = ending.beforeOutcome;
    if (!m_outcome.succeeded())
        lines.append(m_outcome.describe());
    lines += ending.afterOutcome;
    if (!started) {
        for (const QString &line : lines)
            emit logAppended(line);
        return;
    }
    emit logReplaced(chunks::toLines(output) + lines);
}

TTrad::Ending TTrad::finish(const QByteArray &output)
{
    if (!m_finisher)
        return {};
    try {
        Ending ending = m_finisher(JobOutcome::decide(m_facts), output);
        m_facts.outputProblem = ending.problem;
        return ending;
    } catch (...) {
        noteCurrentException();
        return {};
    }
}

void TTrad::noteCurrentException()
{
    m_facts.error = currentExceptionMessage();
    if (m_facts.error.isEmpty())
        m_facts.error = QStringLiteral("the conversion ended by an unknown error");
}

void TTrad::runEncoder(QByteArray &output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // The encoder has its own process group, so a terminal's Ctrl+C or a signal to Kelvane's
    // group reaches Kelvane alone, which then stops the job as Stop does. It dies with this
    // thread, which lives until the encoder has ended: a killed Kelvane leaves no encoder.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127); // the parent died before the signal was set up
    });
    process.start(m_program, m_arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        m_facts.startError = process.errorString();
        if (m_facts.startError.isEmpty())
            m_facts.startError = QStringLiteral("unknown error");
        return;
    }

    // The pipe holds far less than a long job writes, so waitForFinished drains it into
    // memory as it goes; the slices only serve to notice a stop request or the time limit.
    constexpr int SliceMs = 100;
    const QDeadlineTimer limit(m_waitLimitMs);
    QDeadlineTimer killAt(QDeadlineTimer::Forever);
    bool stopping = false;
    // The statistics are read as they come; a line not yet ended is read again with the rest.
    qsizetype unparsed = 0;
    qint64 reportedMs = -1;
    const auto report = [&] {
        output += process.readAll();
        const progress::Encoded now = progress::lastEncoded(output.mid(unparsed));
        unparsed = std::max({unparsed, output.lastIndexOf('\r'), output.lastIndexOf('\n')});
        if (now.ms >= 0 && now.ms != reportedMs) {
            reportedMs = now.ms;
            emit encoded(now.ms, now.speed);
        }
    };
    while (!process.waitForFinished(SliceMs) && process.state() != QProcess::NotRunning) {
        report();
        if (!stopping && (m_stopRequested || limit.hasExpired())) {
            stopping = true;
            (m_stopRequested ? m_facts.stopped : m_facts.timedOut) = true;
            process.terminate();
            killAt.setRemainingTime(m_graceMs);
        } else if (stopping && killAt.hasExpired()) {
            process.kill();
            killAt = QDeadlineTimer(QDeadlineTimer::Forever);
        }
    }

    if (!stopping) {
        if (process.exitStatus() == QProcess::CrashExit)
            m_facts.crashed = true;
        else
            m_facts.exitCode = process.exitCode();
    }
    report();
}

void TBar::DoWork()
{
    // The size without opening the file, so the encoder is never disturbed.
    const auto measure = [this] {
        const QString path = m_pathSource ? m_pathSource() : m_outputPath;
        if (path.isEmpty())
            return;
        const QFileInfo info(path);
        if (info.isFile())
            emit sizeMeasured(info.size());
    };
    const auto going = [this] { return m_run ? m_run->running.load() : converting.load(); };
    while (going()) {
        measure();
        // The job's end cuts the wait short, so the notice never waits for a poll.
        std::unique_lock lock(convertingMutex);
        convertingEnded.wait_for(lock, std::chrono::milliseconds(PollMs),
                                 [&going] { return !going(); });
    }
    // Once more after the encoder has ended, so the bar shows the finished size with the notice.
    measure();
}
