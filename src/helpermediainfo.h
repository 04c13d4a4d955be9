#pragma once

#include "mediainfo.h"
#include "probeprotocol.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>

// The same operations answered by the probe helper, a process of its own that runs
// LibMediaInfo: a file that makes the library crash, spin or eat memory ends that process, and
// the probe fails with a message naming the file. One helper stays warm between probes; it is
// started at the first open() and again after a failure.
//
// The helper is given the chosen file as an open descriptor and can open nothing itself, so
// what it reports describes that file alone. A file that is not a regular one readable here
// reads as empty; one whose audio or whole content lives in other files it names is refused.
// Used by one thread at a time; cancel() and processId() may be called from any thread.
//
// Invariant: this process never reads a source's content, nor holds it open, and no call waits
// on a file system beyond cancel(): a short-lived child process opens the file and hands it to
// the helper, and a cancel kills it and leaves it behind (a thread stuck in a mount would keep
// the program from ending); every read is the helper's, which a cancel kills too. Only
// openOpened() takes a file opened here, by its caller: an output, never a source. The
// helper's descriptors 0-2 are /dev/null.
//
// Invariant: a file's values are asked of the helper at most once, and the values the program
// asks of a stream in one request (a probe of a file with one audio stream, or an output's
// check: its Open, that request and its Close); a value answered from what was fetched is the
// one the helper gave for that kind, stream and parameter of that file.
class HelperMediaInfo final : public MediaLibrary
{
public:
    // program: the helper to run; empty for the installed one.
    explicit HelperMediaInfo(QString program = {});
    ~HelperMediaInfo() override;
    HelperMediaInfo(const HelperMediaInfo &) = delete;
    HelperMediaInfo &operator=(const HelperMediaInfo &) = delete;

    Handle open(const QByteArray &name) override;
    // Hands fd to the helper as it is, without a child: the caller has opened the file already,
    // so nothing here waits on its file system. Not for sources, which only a child may open.
    Handle openOpened(int fd, const QByteArray &name) override;
    // Sent before the next Open; kept for it alone.
    void option(const QByteArray &name, const QByteArray &value) override;
    // Throws like get().
    QList<quint32> oggSerials(Handle handle) override;
    QByteArray get(Handle handle, StreamKind kind, const char *parameter) override;
    // The first value asked of a stream fetches, in the same exchange, every value the program
    // asks of such a stream; the others are then answered here.
    QByteArray get(Handle handle, StreamKind kind, quint32 stream, const char *parameter) override;
    // One exchange for what was not fetched yet; throws like get().
    QList<QByteArray> getMany(Handle handle, const QList<Query> &queries) override;
    // Never throws: it runs while a failed probe unwinds.
    void close(Handle handle) override;

    // Shorter limits, for tests of a hung helper; the processor limit applies from the next
    // helper started.
    void setTimeLimitSeconds(int seconds) { m_timeLimitSeconds = seconds; }
    void setCpuLimitSeconds(int seconds) { m_cpuLimitSeconds = seconds; }

    // Starts the helper now unless one runs, so that the next open() finds it warm. The helper
    // dies with the thread that started it (the parent-death signal follows that thread): a
    // helper that short-lived threads share is warmed from one that outlives them.
    void warmUp();

    // The helper is killed, and the call that waited for it throws ProbeCancelled.
    void cancel() override;
    void clearCancel() override;

    // The running helper's process id; 0 while none runs.
    qint64 processId() const { return m_pid; }
    // The requests sent to helpers so far, each one a round trip: what a probe costs.
    quint64 requestCount() const { return m_requests; }

    // Beside the program in a build tree, in its libexec folder once installed.
    static QString defaultProgram();

private:
    enum class Ending
    {
        Crashed,
        TimedOut,
        CpuLimit,
        OutOfMemory,
        NotStarted,
        Cancelled
    };

    void start();
    void stop();
    void reapKilled();
    bool reapIfEnded();
    void refuseReferences(Handle handle);
    bool sendSource(const QByteArray &name, const probeprotocol::Request &request);
    void prepareOpen(const QByteArray &name);
    Handle opened();
    probeprotocol::Reply exchange(const probeprotocol::Request &request);
    probeprotocol::Reply awaitReply();
    [[noreturn]] void fail(Ending ending);
    [[noreturn]] void ended();
    void fetch(Handle handle, const QList<Query> &queries);
    void throwIfCancelled();

    QString m_program;
    // The program of the helper started last, for the messages.
    QString m_startedProgram;
    int m_timeLimitSeconds = probeprotocol::AnswerWithinSeconds;
    int m_cpuLimitSeconds = 0;
    int m_socket = -1;
    // Readable once cancel() was called.
    int m_cancel = -1;
    std::atomic<qint64> m_pid = 0;
    QList<qint64> m_killed;
    quint64 m_requests = 0;
    // The file being read, for the messages.
    QByteArray m_name;
    QByteArray m_buffer;
    QList<QByteArray> m_options;
    // What the helper answered for each open file, by query: a file's values do not change
    // once it has been read.
    QHash<Handle, QHash<QByteArray, QByteArray>> m_answers;
};
