#pragma once

#include "command.h"
#include "outcome.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <mutex>

#include <memory>

// True while a job's encoder runs: set by the job before it starts the runner, cleared by the
// runner once no other job's encoder runs, read by the monitor.
extern std::atomic<bool> converting;

// One job's encoder run, shared by its runner and its monitor. Several jobs may run at once
// (the command-line program's --jobs): each monitor follows its own encoder, so one job's end
// never ends another's progress, while converting stays set as long as any encoder runs.
struct EncoderRun
{
    std::atomic<bool> running{true};
};
// Sets converting and counts a new run.
std::shared_ptr<EncoderRun> beginConverting();
// Ends run (once, however often it is called) and wakes its monitor at once instead of at its
// next poll; clears converting when no run is left. Without a run it clears converting.
void endConverting(EncoderRun *run = nullptr);

// QThread with a termination handler that runs on the receiver's (UI) thread while the worker
// waits for it, also when the work ended by an exception. A finished worker deletes itself.
class TThread : public QThread
{
    Q_OBJECT
public:
    using TerminateHandler = std::function<void(TThread *Sender)>;

    // Attach before start(): the handler must be in place before the work can end.
    void setOnTerminate(QObject *receiver, TerminateHandler handler);
    // Thread-safe: the handler will not be called. An owner that must wait for the thread on
    // the receiver's own thread calls this first, then drops the receiver's posted calls.
    void detachOnTerminate();

protected:
    TThread();
    virtual void execute() = 0;

private:
    void run() final;
    void doTerminate();

    std::mutex m_handlerMutex;
    QPointer<QObject> m_receiver;
    TerminateHandler m_onTerminate;
};

// A worker that runs one work step once. A virtual step cannot run from the base constructor,
// so whoever makes a worker starts it, once its signals are connected and its handler attached.
class TSortThread : public TThread
{
    Q_OBJECT
protected:
    TSortThread() = default;
    virtual void DoWork() = 0;

private:
    void execute() final { DoWork(); }
};

// The encoder runner: starts the command, waits for it, then hands its whole output to the log.
class TTrad final : public TSortThread
{
    Q_OBJECT
public:
    // How long the encoder may run before it is stopped: about 4 days and 18 hours.
    static constexpr qint64 WaitLimitMs = 410065408;

    explicit TTrad(const FfmpegCommand &command);
    Q_DISABLE_COPY_MOVE(TTrad)

    // Thread-safe: asks the running encoder to stop (terminate, then kill).
    void stop();
    // Valid once the work is done (in the termination handler and after).
    JobOutcome outcome() const { return m_outcome; }
    void setWaitLimitMs(qint64 ms)
    {
        m_waitLimitMs = ms;
        m_facts.limitMs = ms;
    }
    // How long a stopped encoder has to end before it is killed.
    void setGraceMs(int ms) { m_graceMs = ms; }
    // Before start(): the run it ends when its work is done; without one it clears converting.
    void setRun(std::shared_ptr<EncoderRun> run) { m_run = std::move(run); }

    // Runs on the runner's thread once the encoder has ended or failed to start, with the
    // outcome so far and the encoder's whole output: may find what it left wanting, and gives
    // lines for the log's end.
    struct Ending
    {
        QStringList beforeOutcome;
        QStringList afterOutcome;
        // Empty, or why what the encoder left is not the output asked for.
        QString problem;
    };
    using Finisher = std::function<Ending(const JobOutcome &sofar, const QByteArray &output)>;
    void setFinisher(Finisher finisher) { m_finisher = std::move(finisher); }
    // Runs on the runner's thread before the encoder starts: may change its arguments (the
    // file it writes), or keep it from starting. Gives lines for the log.
    struct Preparation
    {
        QStringList lines;
        // Nothing may run: the whole message for the person.
        QString refused;
        // The output could not be got ready.
        QString failed;
    };
    using Preparer = std::function<Preparation(QStringList &arguments)>;
    void setPreparer(Preparer preparer) { m_preparer = std::move(preparer); }

signals:
    // The log's new content once the encoder has ended: one line per 4000-byte chunk of its
    // output, then the ending's lines with the outcome between them when it failed.
    void logReplaced(const QStringList &lines);
    // An encoder that never started leaves the log as it was and adds the ending's lines.
    void logAppended(const QString &line);
    // While the encoder runs: the time it reports it has encoded so far, and its speed against
    // real time (-1 until it gives one). Only when the time has changed.
    void encoded(qint64 ms, double speed);
    // Once, when no encoder runs any more for this job (it ended, or never started); the
    // output's check and replacement come after.
    void encoderEnded();

protected:
    void DoWork() override;

private:
    void runEncoder(QByteArray &output);
    Ending finish(const QByteArray &output);
    // Call from a catch block: the job's facts gain the exception's message.
    void noteCurrentException();

    const QString m_program;
    QStringList m_arguments;
    qint64 m_waitLimitMs = WaitLimitMs;
    int m_graceMs = 3000;
    Finisher m_finisher;
    Preparer m_preparer;
    std::atomic<bool> m_stopRequested{false};
    std::shared_ptr<EncoderRun> m_run;
    // Gathered as the work goes; the outcome is decided from them once, at its end.
    JobFacts m_facts;
    JobOutcome m_outcome;
};

// The progress monitor: the output file's size every 100 ms while converting.
class TBar final : public TSortThread
{
    Q_OBJECT
public:
    static constexpr int PollMs = 100;

    explicit TBar(const QString &outputPath) : m_outputPath(outputPath) {}
    Q_DISABLE_COPY_MOVE(TBar)

    // Before start(): where the file to measure is asked for at each poll instead (the
    // file the encoder really writes, once the job knows it; empty until then). Called on the
    // monitor's thread, so it must be thread-safe and outlive the monitor.
    void setPathSource(std::function<QString()> source) { m_pathSource = std::move(source); }
    // Before start(): the run it follows; without one it follows converting.
    void setRun(std::shared_ptr<EncoderRun> run) { m_run = std::move(run); }

signals:
    void sizeMeasured(qint64 bytes);

protected:
    void DoWork() override;

private:
    const QString m_outputPath;
    std::function<QString()> m_pathSource;
    std::shared_ptr<EncoderRun> m_run;
};
