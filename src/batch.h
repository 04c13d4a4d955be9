#pragma once

#include "command.h"
#include "formats.h"
#include "presets.h"
#include "probe.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class ConversionJob;
class HelperMediaInfo;
class MediaLibrary;
class QThread;
struct JobOutcome;

// What a command line asks of a batch: one set of choices for every source.
struct BatchOptions
{
    enum class Mode
    {
        Convert,
        Probe,        // each source's summary and estimate; nothing is written
        PrintCommand, // each job's command line; nothing runs
        ListTracks    // each source's audio tracks; nothing is written
    };
    QStringList sources;
    QString output;    // the output of the one source; empty: named from the source
    QString outputDir; // the folder of every output; empty: beside its source
    // Empty where the command line gave none: the preset's value, else the default, is taken.
    QString preset;
    QString format;
    QString bitrate;
    QString rate;
    QString channels; // a count, or "source": the source's count up to what the format holds
    QString jobs = QStringLiteral("1");
    // The new track goes into a copy of the source's container named so; empty: a raw file.
    QString into;
    bool replaceTrack = false; // with into: the track it was made from is left out
    bool makeDefault = false;  // with into: the new track is the default one
    QString track; // a track choice (probe::validChoice); empty: the default one, else the first
    bool overwrite = false;
    Mode mode = Mode::Convert;
    // Names given that are not UTF-8, as decoded: with their bytes replaced, they no longer
    // name their file, so such a source is refused and such an output is a usage error.
    QSet<QString> undecodable;
};

// One source of a batch, where it goes and how it ended.
struct BatchItem
{
    enum class Status
    {
        Waiting,
        Running,
        Finished,
        Failed,  // ffmpeg or the verification
        Refused, // the source or the output, before anything ran
        Stopped  // by a signal, or never started because of one
    };
    // The source, the output and the options as the window's lists hold them; the stream
    // once probed.
    Choices choices;
    ProbeResult probed;
    // How many audio tracks the source has, once probed for --into; 0 when not asked.
    int audioTracks = 0;
    // ListTracks mode: every audio track of the source.
    QList<AudioTrack> tracks;
    Status status = Status::Waiting;
    // Why it was refused, failed or stopped.
    QString reason;
};

namespace batch {

// The formats a command line may name, in the format table's rows.
QStringList formatNames();

// The defaults of the values a command line may leave out.
Requested defaults();

// The output's channel count for a source of sourceChannels (libmediainfo's text) when
// channels asks for "source": as many as the format holds, 5.1 for more than two in AC3.
QString channelsFor(const QString &channels, const QString &format, const QString &sourceChannels);

// The item's channels and bitrate settled for its source's probe; empty when they can be
// encoded, else why the source is refused.
QString settle(const BatchOptions &options, BatchItem &item);

// The output of source in outputDir, or beside it when that is empty: its name with
// extension in place of its own.
QString outputFor(const QString &source, const QString &extension, const QString &outputDir);

// Everything about the command, checked before anything runs: the values, the output
// folders, outputs two sources would share. Empty and error set when the command is unusable;
// the message names the option, what was given and what is accepted. A source itself is never
// a usage error: its item is refused when it is checked, as is an output that is a source.
QList<BatchItem> plan(const BatchOptions &options, QString &error);

// The command of a probed item, and where the new track goes when it goes into a container.
FfmpegCommand commandFor(const BatchOptions &options, const BatchItem &item,
                         std::optional<Into> *into = nullptr);

// The batch's exit status: 2 for a usage error beats everything, then 128 + the signal that
// stopped it, then 1 if a job failed, then 3 if a source or output was refused, else 0.
int exitStatus(const QList<BatchItem> &items, int signalNumber);

// "finished", "failed", "refused", "stopped" ("waiting" and "running" before the end).
QString statusName(BatchItem::Status status);

// What ffmpeg's own output says went wrong: the reason its last error message gives ("No
// space left on device"); empty when it gives none.
QString ffmpegReason(const QString &output);

// The item's status for a job that ended so.
BatchItem::Status statusOf(const JobOutcome &outcome);

} // namespace batch

// Runs a planned batch: each source checked and probed in turn by one warm probe helper on a
// thread of its own, then converted by a ConversionJob, at most the options' job count at once.
// Each job reads its output back through a warm probe helper of its own too, taken from as
// many as run at once.
//
// Invariants:
// - libmediainfo is never loaded in this process: a file that makes it crash or spin ends a
//   helper, and the job or probe fails with a message instead of the batch hanging or dying;
//   a stop kills a helper that is reading, never waits on it.
// - No file-system call and no probe runs on the thread the batch lives on, so a stop is acted
//   on at once even while a source's mount or the probe helper is slow.
// - Every item ends exactly once (ended(index)), in a final status; finished() comes once,
//   after every item has ended and every job has reported its outcome.
// - After stop() no job starts; the running ones end as Stop ends them.
class Batch final : public QObject
{
    Q_OBJECT
public:
    // library: what probes the sources (the probe helper in the program); used on the batch's
    // probe thread only.
    Batch(BatchOptions options, QList<BatchItem> items, std::unique_ptr<MediaLibrary> library,
          QObject *parent = nullptr);
    ~Batch() override;
    Q_DISABLE_COPY_MOVE(Batch)

    void start();
    // Stops every running job and starts none; the first signal number is the one reported.
    void stop(int signalNumber);

    const QList<BatchItem> &items() const { return m_items; }
    const BatchOptions &options() const { return m_options; }
    int exitStatus() const { return batch::exitStatus(m_items, m_signal); }
    bool isStopping() const { return m_stopping; }

signals:
    // Probe mode: the item was probed (its probed result is set).
    void probed(int index);
    // ListTracks mode: the item's tracks were read (its tracks are set).
    void tracksListed(int index);
    // Command mode: the job's command line, as the window logs it.
    void commandReady(int index, const QString &line);
    void started(int index);
    // The time ffmpeg reports it has encoded of the item, and its speed (-1 if not given).
    void progressed(int index, qint64 encodedMs, double speed);
    void ended(int index);
    void finished();

private:
    struct Checked;
    void pump();
    void checkNext();
    void checked(int index, const Checked &result);
    void startJob(int index);
    void jobEnded(int index, const JobOutcome &outcome);
    void end(int index, BatchItem::Status status, const QString &reason);
    void finishIfDone();
    // After a stop: the jobs that have not ended by now wait on their output's file system.
    void abandonStuckJobs();
    // No check starts, and none answers, after this.
    void closeGate();

    const BatchOptions m_options;
    QList<BatchItem> m_items;
    std::unique_ptr<MediaLibrary> m_library;
    // The output checks' helpers: started on this thread, which outlives every job's runner,
    // and each used by one job at a time.
    QList<std::shared_ptr<HelperMediaInfo>> m_idleCheckers;
    QHash<ConversionJob *, std::shared_ptr<HelperMediaInfo>> m_busyCheckers;
    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;                // lives on m_thread
    QList<int> m_ready;                         // checked and probed, waiting for a free job
    QHash<int, QPointer<ConversionJob>> m_jobs; // the running ones, by item
    // Shared with the checking thread, which may outlive the batch (see ~Batch).
    std::shared_ptr<struct CheckGate> m_gate;
    QHash<int, QString> m_logs; // what a running job's ffmpeg wrote, once it has ended
    int m_nextToCheck = 0;
    int m_running = 0;    // jobs started and not ended
    QSet<int> m_encoding; // those whose encoder may still run: -j counts these
    int m_jobLimit = 1;
    bool m_checking = false;
    bool m_stopping = false;
    bool m_finished = false;
    bool m_ffmpegMissing = false;
    int m_signal = 0;
};
