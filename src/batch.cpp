/*
 * Plans, checks and runs a command-line batch of sources. plan refuses bad options through
 * valueError and then otherError, resolves each value from the command line, a preset and the
 * defaults, and builds one BatchItem per source, refusing two sources that would share an output.
 * A Batch then drives the items through pump: a worker thread checks and probes one source at a
 * time (checkNext), its answer comes back through checked on the batch's thread, and settle fixes
 * channels and bitrate. In Convert mode up to the job limit of ConversionJobs encode while the
 * next source is checked. end records each status, and finishIfDone emits finished once nothing is
 * running, checking or waiting, while stop and the destructor close the CheckGate and cancel
 * without waiting on a stuck file system.
 */
#include "batch.h"

#include "tracks.h"

#include "bitrates.h"
#include "command.h"
#include "helpermediainfo.h"
#include "job.h"
#include "kelvaneerror.h"
#include "mediainfo.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <mutex>

#include <unistd.h>

namespace batch {

namespace {

// Offered on the command line: the window's list offers the same two.
const Format *formatFor(const QString &name)
{
    // Only the lowercase names of formatNames pass, so "AC3" on the command line finds nothing;
    // the row itself is looked up by the uppercase name.
    return formatNames().contains(name) ? formats::find(name.toUpper()) : nullptr;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString undecodableText()
{
    return QStringLiteral("the name is not valid UTF-8, and Kelvane cannot reach a file by it");
}

QString joined(const QList<int> &numbers)
{
    QStringList texts;
    for (int n : numbers)
        texts.append(QString::number(n));
    return texts.join(QStringLiteral(", "));
}

// The same file named twice compares equal: "./a.ac3", "a.ac3" and "dir/../a.ac3".
QString samePathKey(const QString &path)
{
    // absoluteFilePath resolves against the current folder and cleanPath removes "." and "..", so
    // all three names above become "<cwd>/a.ac3"; links are not followed, so a file reached
    // through a link gets a different key.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The values as the command line gave them, a preset's where it gave none, then the defaults.
Requested resolved(const BatchOptions &o)
{
    Requested r{o.format, o.bitrate, o.rate, o.channels};
    // An unknown preset name finds nothing and is passed over here; valueError reports it before
    // plan ever relies on this.
    if (const Preset *preset = presets::find(o.preset))
        r = presets::filled(*preset, r);
    const Requested fallback = defaults();
    if (r.format.isEmpty())
        r.format = fallback.format;
    if (r.rate.isEmpty())
        r.rate = fallback.rate;
    if (r.channels.isEmpty())
        r.channels = fallback.channels;
    // The bitrate stays empty under a preset: its value depends on the channels.
    if (r.bitrate.isEmpty() && o.preset.isEmpty())
        r.bitrate = fallback.bitrate;
    return r;
}

QString valueError(const BatchOptions &o)
{
    // Preset checks come first: an unknown name lists every preset, and a conflict between the
    // preset and an explicitly given value returns the preset table's own message.
    if (!o.preset.isEmpty()) {
        const Preset *preset = presets::find(o.preset);
        if (!preset) {
            QStringList names;
            for (const Preset &p : presets::table())
                names.append(p.name);
            return QStringLiteral("--preset %1: unknown preset; the presets are %2")
                .arg(quoted(o.preset), names.join(QStringLiteral(", ")));
        }
        QString refused = presets::conflict(*preset, {o.format, o.bitrate, o.rate, o.channels});
        if (!refused.isEmpty())
            return refused;
    }
    const Requested r = resolved(o);
    const Format *format = formatFor(r.format);
    // Checked after resolution, so the default "ac3" applies when no --format is given.
    if (!format)
        return QStringLiteral("--format %1: unknown format; the formats are %2")
            .arg(quoted(r.format), formatNames().join(QStringLiteral(", ")));
    static const QStringList rates{QStringLiteral("48000"), QStringLiteral("44100"),
                                   QStringLiteral("32000")};
    // The rate is compared as text: "48000" passes, while " 48000" or "48000.0" is refused.
    if (!rates.contains(r.rate))
        return QStringLiteral("--rate %1: the sampling rates are %2 Hz")
            .arg(quoted(r.rate), rates.join(QStringLiteral(", ")));
    // The format's channel counts are listed as text and then "source" is added; contains compares
    // text, so "02" is refused even though it reads as 2.
    QStringList channelCounts;
    for (int n : format->channelCounts)
        channelCounts.append(QString::number(n));
    std::sort(channelCounts.begin(), channelCounts.end());
    channelCounts.append(QStringLiteral("source"));
    if (!channelCounts.contains(r.channels))
        return QStringLiteral("--channels %1: the channel counts of %2 are %3")
            .arg(quoted(r.channels), format->text, channelCounts.join(QStringLiteral(", ")));
    // Under a preset with no --bitrate the value is still empty; settle fills and checks it once
    // the channels are known.
    if (r.bitrate.isEmpty())
        return {};
    // A count the source decides is checked once the source is probed.
    const int channels = r.channels == QLatin1String("source") ? 1 : r.channels.toInt();
    // With "source" the bitrates for one channel are checked here; settle checks again against the
    // real count.
    const QList<int> valid = format->validBitrates(r.rate.toInt(), channels);
    // The " 5.1" appears only for six channels; this sentence ends every bitrate message below.
    const QString takes = QStringLiteral("%1%2 at %3 Hz takes %4 kbit/s")
                              .arg(format->text, channels == 6 ? QStringLiteral(" 5.1") : QString(),
                                   r.rate, joined(valid));
    bool whole = false;
    // toInt wants a whole number, so "192k" and "" fail; "0" and "-64" parse but are refused by
    // the second test.
    const int kbit = r.bitrate.toInt(&whole);
    if (!whole || kbit <= 0)
        return QStringLiteral("--bitrate %1: not a bitrate in kbit/s; %2")
            .arg(quoted(r.bitrate), takes);
    QStringList offered;
    for (int b : format->bitrates)
        offered.append(QString::number(b));
    // The bitrate goes in rewritten by QString::number, so "0192" is compared as "192" against the
    // format's full bitrate list.
    const Choices asked{.source = {},
                        .output = {},
                        .format = format->text,
                        .bitrate = QString::number(kbit),
                        .rate = r.rate,
                        .channels = QString::number(channels)};
    if (const QString refused = bitrates::refusal(asked, offered); !refused.isEmpty())
        return QStringLiteral("--bitrate %1: %2 %3").arg(quoted(r.bitrate), refused, takes);
    return {};
}

QString otherError(const BatchOptions &o)
{
    bool whole = false;
    // --replace-track is named when both flags are given without --into.
    if (o.into.isEmpty() && (o.replaceTrack || o.makeDefault))
        return QStringLiteral("%1: only with --into, which names the container it applies to")
            .arg(o.replaceTrack ? QStringLiteral("--replace-track") : QStringLiteral("--default"));
    if (!o.into.isEmpty()) {
        const Format *format = formatFor(resolved(o).format);
        QString why;
        // An empty muxer means the container cannot hold this format, and why says so; this check
        // is skipped when the format is unknown.
        if (format && command::intoMuxer(o.into, format->text, why).isEmpty())
            return QStringLiteral("--into %1: %2; Matroska (.mkv, .mka, .mks) and MP4 (.mp4, "
                                  ".m4v, .m4a) hold AC3 and MP2, QuickTime (.mov) AC3")
                .arg(quoted(o.into), why);
        if (!o.output.isEmpty() || !o.outputDir.isEmpty())
            return QStringLiteral("--into %1: the container is the output; give no --output or "
                                  "--output-dir with it")
                .arg(quoted(o.into));
        if (o.sources.size() > 1)
            return QStringLiteral("--into %1: one container holds the tracks of one source, and "
                                  "%2 were given")
                .arg(quoted(o.into))
                .arg(o.sources.size());
    }
    const int jobs = o.jobs.toInt(&whole);
    // The jobs text must be a whole number from 1 to 256; an empty text fails toInt.
    if (!whole || jobs < 1 || jobs > 256)
        return QStringLiteral("--jobs %1: the jobs at once are a number from 1 to 256")
            .arg(quoted(o.jobs));
    if (!probe::validChoice(o.track))
        return QStringLiteral("--track %1: not a track; a track number from 1 (\"2\") or "
                              "lang: and a two- or three-letter language code (\"lang:fra\")")
            .arg(quoted(o.track));
    if (o.sources.isEmpty())
        return QStringLiteral("no source given");
    // These last checks run only after every --into check, so an --into message takes precedence.
    if (!o.output.isEmpty() && o.sources.size() > 1)
        return QStringLiteral("--output %1: one output names one source, and %2 were given; "
                              "--output-dir names a folder for each")
            .arg(quoted(o.output))
            .arg(o.sources.size());
    if (!o.output.isEmpty() && !o.outputDir.isEmpty())
        return QStringLiteral("--output and --output-dir: give one of them");
    return {};
}

} // namespace

QStringList formatNames()
{
    // Lowercase, as formatFor requires.
    return {QStringLiteral("ac3"), QStringLiteral("mp2")};
}

Requested defaults()
{
    // In the field order of Requested: format, bitrate, rate, channels.
    return {QStringLiteral("ac3"), QStringLiteral("192"), QStringLiteral("48000"),
            QStringLiteral("2")};
}

QString channelsFor(const QString &channels, const QString &format, const QString &sourceChannels)
{
    if (channels != QLatin1String("source"))
        return channels;
    // libmediainfo gives "2 / 1" for a stream it reads two ways: the first is the decoded one.
    const int count = sourceChannels.section(QLatin1Char('/'), 0, 0).trimmed().toInt();
    const Format *row = formats::find(format);
    // An unknown format falls back to at most two channels.
    const int most =
        row ? *std::max_element(row->channelCounts.begin(), row->channelCounts.end()) : 2;
    if (count == 1)
        return QStringLiteral("1");
    // A surround source keeps its own count where the format holds it (AC3: three to five in
    // their layout); more are mixed down to the format's most.
    return QString::number(count > 2 ? std::min(count, most) : 2);
}

QString settle(const BatchOptions &options, BatchItem &item)
{
    Choices &c = item.choices;
    c.channels = channelsFor(c.channels, c.format, item.probed.channels);
    if (c.bitrate.isEmpty()) {
        const Preset *preset = presets::find(options.preset);
        // A preset chooses the bitrate for the settled channel count; without one the default
        // "192" applies.
        c.bitrate = preset ? QString::number(presets::bitrateFor(*preset, c.channels.toInt()))
                           : defaults().bitrate;
    }
    const Format *format = formats::find(c.format);
    const QList<int> valid =
        format ? format->validBitrates(c.rate.toInt(), c.channels.toInt()) : QList<int>();
    // An empty list, from an unknown format or from no bitrate for that rate and channel count, is
    // not refused here.
    if (valid.isEmpty() || valid.contains(c.bitrate.toInt()))
        return {};
    return QStringLiteral("%1 cannot be encoded at %2 kbit/s with the %3 channels of \"%4\"; "
                          "%1 at %5 Hz with %3 channels takes %6 kbit/s")
        .arg(c.format, c.bitrate, c.channels, c.source, c.rate, joined(valid));
}

QString outputFor(const QString &source, const QString &extension, const QString &outputDir)
{
    // The split is on text alone: with no slash, slash is -1, so folder is empty and name is the
    // whole source.
    const qsizetype slash = source.lastIndexOf(QLatin1Char('/'));
    const QString folder = source.left(slash + 1);
    QString name = source.mid(slash + 1);
    // A leading dot starts a hidden name, not an extension.
    if (const qsizetype dot = name.lastIndexOf(QLatin1Char('.')); dot > 0)
        name.truncate(dot);
    name += QLatin1Char('.') + extension;
    if (!outputDir.isEmpty())
        return QDir(outputDir).filePath(name);
    return folder + name;
}

QList<BatchItem> plan(const BatchOptions &options, QString &error)
{
    // The first message found stops the plan, and an empty list is returned beside it.
    error = valueError(options);
    if (error.isEmpty())
        error = otherError(options);
    if (!error.isEmpty())
        return {};
    const Requested asked = resolved(options);
    // Never null here, since valueError has already refused an unknown format.
    const Format *format = formatFor(asked.format);
    const bool into = !options.into.isEmpty();
    const QString single = into ? options.into : options.output;
    const QString optionName = into ? QStringLiteral("--into") : QStringLiteral("--output");
    // Names that were not valid UTF-8 cannot be reached, so the output folder and the single
    // output, under whichever option gave it, are refused before any file test.
    for (const auto &[name, given] : {std::pair{QStringLiteral("--output-dir"), options.outputDir},
                                      std::pair{optionName, single}}) {
        if (options.undecodable.contains(given)) {
            error = QStringLiteral("%1 %2: %3").arg(name, quoted(given), undecodableText());
            return {};
        }
    }
    if (!options.outputDir.isEmpty() && !QFileInfo(options.outputDir).isDir()) {
        error = QStringLiteral("--output-dir %1: no such folder").arg(quoted(options.outputDir));
        return {};
    }
    if (!single.isEmpty()) {
        if (QFileInfo(single).isDir()) {
            error = QStringLiteral("%1 %2: is a folder; --output-dir names the folder "
                                   "of every output")
                        .arg(optionName, quoted(single));
            return {};
        }
        // For a bare name such as "a.ac3" the folder is ".", which exists, so it is accepted.
        const QString folder = QFileInfo(single).path();
        if (!QFileInfo(folder).isDir()) {
            error = QStringLiteral("%1 %2: the folder %3 does not exist")
                        .arg(optionName, quoted(single), quoted(folder));
            return {};
        }
    }

    QList<BatchItem> items;
    QHash<QString, int> byOutput;
    // With --into or --output every source would get the same output, but otherError has already
    // limited those cases to a single source.
    for (const QString &source : options.sources) {
        BatchItem item;
        const QString output =
            single.isEmpty() ? outputFor(source, format->defaultExt, options.outputDir) : single;
        item.choices = {.source = source,
                        .output = output,
                        .format = format->text,
                        .bitrate = asked.bitrate.isEmpty() ? QString()
                                                           : QString::number(asked.bitrate.toInt()),
                        .rate = asked.rate,
                        .channels = asked.channels};
        // A repeated output key refuses the whole plan, naming the earlier source that already
        // claimed it.
        const QString key = samePathKey(output);
        if (const auto other = byOutput.constFind(key); other != byOutput.cend()) {
            error = QStringLiteral("the sources %1 and %2 would both be converted to %3")
                        .arg(quoted(items[*other].choices.source), quoted(source), quoted(output));
            return {};
        }
        // The index is stored before the append, so it is the position the item takes.
        byOutput.insert(key, int(items.size()));
        items.append(item);
    }
    return items;
}

FfmpegCommand commandFor(const BatchOptions &options, const BatchItem &item,
                         std::optional<Into> *into)
{
    if (options.into.isEmpty())
        return command::build(item.choices);
    QString why;
    // The track converted is the one the probe chose, counted among the audio tracks as ffmpeg
    // counts them.
    const Into placed{.muxer = command::intoMuxer(options.into, item.choices.format, why),
                      .track = item.probed.track - 1,
                      .audioTracks = std::max(1, item.audioTracks),
                      .replace = options.replaceTrack,
                      .makeDefault = options.makeDefault};
    // startJob passes its settings' field here so the job learns where the track was placed.
    if (into)
        *into = placed;
    return command::buildInto(item.choices, placed);
}

int exitStatus(const QList<BatchItem> &items, int signalNumber)
{
    // A stop by signal exits as shells report it: SIGINT, signal 2, gives 130.
    if (signalNumber > 0)
        return 128 + signalNumber;
    bool refused = false;
    // Any failed item gives 1 at once; failing that, any refused item gives 3; finished and
    // stopped items give 0.
    for (const BatchItem &item : items) {
        if (item.status == BatchItem::Status::Failed)
            return 1;
        refused = refused || item.status == BatchItem::Status::Refused;
    }
    return refused ? 3 : 0;
}

QString statusName(BatchItem::Status status)
{
    switch (status) {
    case BatchItem::Status::Waiting:
        return QStringLiteral("waiting");
    case BatchItem::Status::Running:
        return QStringLiteral("running");
    case BatchItem::Status::Finished:
        return QStringLiteral("finished");
    case BatchItem::Status::Failed:
        return QStringLiteral("failed");
    case BatchItem::Status::Refused:
        return QStringLiteral("refused");
    case BatchItem::Status::Stopped:
        return QStringLiteral("stopped");
    }
    return {};
}

QString ffmpegReason(const QString &output)
{
    // Splits on any run of carriage returns and line feeds, so progress lines ended only by a
    // carriage return count as separate lines; empty lines are dropped.
    static const QRegularExpression breaks(QStringLiteral("[\r\n]+"));
    const QStringList lines = output.split(breaks, Qt::SkipEmptyParts);
    // Searches from the last line back, and the first line holding "rror" (which matches both
    // "Error" and "error") together with ": " wins.
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const QString &line = lines[i];
        // Its messages name the file, which is the job's hidden part file: the cause comes last.
        if (line.contains(QLatin1String("rror")) && line.contains(QLatin1String(": ")))
            return line.mid(line.lastIndexOf(QLatin1String(": ")) + 2).trimmed();
    }
    return {};
}

BatchItem::Status statusOf(const JobOutcome &outcome)
{
    // Success, Refused and Stopped map one to one; every other kind is a failure.
    switch (outcome.kind) {
    case JobOutcome::Success:
        return BatchItem::Status::Finished;
    case JobOutcome::Refused:
        return BatchItem::Status::Refused;
    case JobOutcome::Stopped:
        return BatchItem::Status::Stopped;
    case JobOutcome::FailedToStart:
    case JobOutcome::Crashed:
    case JobOutcome::ExitCode:
    case JobOutcome::TimedOut:
    case JobOutcome::OutputProblem:
        break;
    }
    return BatchItem::Status::Failed;
}

} // namespace batch

// What the probe thread found for one source: the probe, or why the source or its output is
// refused.
struct Batch::Checked
{
    ProbeResult probed;
    int audioTracks = 0;
    QList<AudioTrack> tracks;
    // Non-empty means the source is not probed further and its item ends as refused.
    QString refusal;
};

// The checking thread answers the batch only through here, under the lock: a file-system call on
// a dead mount may return after the batch has let the thread go and ended.
struct CheckGate
{
    // Held while the worker reads closed and while it posts its answer, so the batch cannot close
    // the gate between those two steps.
    std::mutex lock;
    bool closed = false;
};

// The worker QObject has no parent so it can move to the probe thread, where it is deleted once
// the thread finishes; the job limit is at least 1 even if the jobs text does not parse.
Batch::Batch(BatchOptions options, QList<BatchItem> items, std::unique_ptr<MediaLibrary> library,
             QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_items(std::move(items)),
      m_library(std::move(library)), m_thread(new QThread(this)), m_worker(new QObject),
      m_gate(std::make_shared<CheckGate>()), m_jobLimit(std::max(1, m_options.jobs.toInt()))
{
    m_thread->setObjectName(QStringLiteral("probe"));
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

// Never waits on what it cannot abandon: a check held up by a dead mount keeps its thread, and
// the library it may still call, until the program ends.
Batch::~Batch()
{
    // The gate closes first, so a check still running posts nothing to a batch being destroyed;
    // the cancels then end any probe blocked in a library.
    closeGate();
    m_library->cancel();
    for (const std::shared_ptr<HelperMediaInfo> &checker : std::as_const(m_busyCheckers))
        checker->cancel();
    for (const QPointer<ConversionJob> &job : std::as_const(m_jobs))
        delete job; // stops its encoder and waits for it
    m_thread->quit();
    // If the thread does not stop in time, it is detached so it is not destroyed as the batch's
    // child, and the library is released rather than deleted because the thread may still call it.
    if (!m_thread->wait(ConversionJob::AbandonAfterMs)) {
        m_thread->setParent(nullptr);
        (void)m_library.release();
    }
}

void Batch::start()
{
    // ffmpeg is looked up once for the whole batch; in other modes no ffmpeg is needed.
    if (m_options.mode == BatchOptions::Mode::Convert) {
        // Every job would fail to start the same way: none is tried.
        const QString program = command::build({}).program;
        m_ffmpegMissing = QStandardPaths::findExecutable(program).isEmpty();
    }
    pump();
}

void Batch::stop(int signalNumber)
{
    // Only the first signal is kept for the exit status, and a second stop does nothing more.
    if (m_signal == 0)
        m_signal = signalNumber;
    if (m_stopping)
        return;
    m_stopping = true;
    closeGate();
    m_library->cancel();
    // A check that waits on its helper ends at once, and its job fails: its output stays
    // unplaced.
    for (const std::shared_ptr<HelperMediaInfo> &checker : std::as_const(m_busyCheckers))
        checker->cancel();
    for (const QPointer<ConversionJob> &job : std::as_const(m_jobs))
        if (job)
            job->stop();
    // Jobs that have not finished within AbandonAfterMs are abandoned by abandonStuckJobs.
    if (!m_jobs.isEmpty())
        QTimer::singleShot(ConversionJob::AbandonAfterMs, this, &Batch::abandonStuckJobs);
    // Every item not yet started is still Waiting, including the one being checked and those in
    // m_ready, so each ends here as stopped.
    for (int i = 0; i < m_items.size(); ++i)
        if (m_items[i].status == BatchItem::Status::Waiting)
            end(i, BatchItem::Status::Stopped,
                QStringLiteral("not started: the batch was stopped"));
    // Emptied so pump starts no job from it, and finishIfDone does not wait on it.
    m_ready.clear();
    finishIfDone();
}

void Batch::closeGate()
{
    const std::lock_guard lock(m_gate->lock);
    m_gate->closed = true;
}

void Batch::abandonStuckJobs()
{
    // The keys are copied first because take removes entries during the loop.
    const QList<int> stuck = m_jobs.keys();
    for (int index : stuck) {
        // A null entry is still counted down and ended, so m_running reaches zero and the batch
        // can finish.
        if (const QPointer<ConversionJob> job = m_jobs.take(index)) {
            // The job keeps its checker, for whenever its file system answers.
            m_busyCheckers.remove(job.data());
            job->abandon();
        }
        --m_running;
        m_encoding.remove(index);
        end(index, BatchItem::Status::Stopped,
            QStringLiteral("stopped, but the output's file system does not answer: the job was "
                           "left to it, and a part file may stay beside the output until the next "
                           "job for it"));
    }
    finishIfDone();
}

void Batch::pump()
{
    // A job whose encoder has ended but whose output is still being checked leaves m_encoding, so
    // it no longer counts against the limit.
    while (!m_stopping && m_encoding.size() < m_jobLimit && !m_ready.isEmpty())
        startJob(m_ready.takeFirst());
    // The next source is checked while the jobs run, never more than a job's worth ahead.
    while (!m_stopping && !m_checking && m_nextToCheck < m_items.size() &&
           m_ready.size() < m_jobLimit) {
        const int index = m_nextToCheck++;
        // With ffmpeg missing, the loop fails every remaining item in turn without checking any of
        // them.
        if (m_ffmpegMissing) {
            end(index, BatchItem::Status::Failed,
                QStringLiteral("%1 was not found on PATH").arg(command::build({}).program));
            continue;
        }
        // checked clears this flag; a check that returns without answering does so only after a
        // stop, when finishIfDone no longer waits on it.
        m_checking = true;
        checkNext();
    }
    finishIfDone();
}

void Batch::checkNext()
{
    // The item pump has just taken.
    const int index = m_nextToCheck - 1;
    // Everything the worker needs is copied into the lambda, which captures this only to post its
    // result back to the batch's thread.
    const Choices choices = m_items[index].choices;
    const QStringList sources = m_options.sources;
    const bool convert = m_options.mode == BatchOptions::Mode::Convert;
    const bool overwrite = m_options.overwrite;
    const bool into = !m_options.into.isEmpty();
    const bool listTracks = m_options.mode == BatchOptions::Mode::ListTracks;
    const QString track = m_options.track;
    const bool undecodable = m_options.undecodable.contains(choices.source);
    // A raw pointer: after a stuck thread the destructor releases the library, so it outlives the
    // batch for the worker's sake.
    MediaLibrary *library = m_library.get();
    QMetaObject::invokeMethod(
        m_worker,
        [this, gate = m_gate, library, index, choices, sources, convert, overwrite, into,
         listTracks, track, undecodable] {
            {
                // A check queued before a stop or destruction does nothing.
                const std::lock_guard lock(gate->lock);
                if (gate->closed)
                    return;
            }
            // Clears any cancellation before this probe starts.
            library->clearCancel();
            Checked result;
            const QString &source = choices.source;
            const QFileInfo file(source);
            // The first refusal that applies wins, and the rest are skipped.
            if (undecodable)
                result.refusal = QStringLiteral("\"%1\": %2; rename the file.")
                                     .arg(source, batch::undecodableText());
            else if (!file.exists())
                result.refusal = QStringLiteral("\"%1\" does not exist.").arg(source);
            else if (file.isDir())
                result.refusal =
                    QStringLiteral("\"%1\" is a folder, not a media file.").arg(source);
            else if (!file.isFile())
                result.refusal = QStringLiteral("\"%1\" is not a regular file.").arg(source);
            else if (::access(QFile::encodeName(source).constData(), R_OK) != 0)
                result.refusal = QStringLiteral("\"%1\" cannot be read.").arg(source);
            else if (convert && QFileInfo::exists(choices.output)) {
                // Any source of the batch, under any name (a link, another path): replacing
                // it would destroy a file the batch is to read.
                result.refusal = ConversionJob::sameFileRefusal(source, choices.output);
                // The loop ends at the first refusal; the batch's sources include this one, which
                // is compared again.
                for (const QString &other : sources) {
                    if (!result.refusal.isEmpty())
                        break;
                    result.refusal = ConversionJob::sameFileRefusal(other, choices.output);
                }
            }
            // Runs after the same-file check, so that refusal is kept in preference to this one.
            if (result.refusal.isEmpty() && convert && !overwrite &&
                QFileInfo::exists(choices.output))
                result.refusal = QStringLiteral("The output \"%1\" exists; --overwrite (-y) "
                                                "replaces it.")
                                     .arg(choices.output);
            if (result.refusal.isEmpty()) {
                try {
                    if (listTracks) {
                        result.tracks = probe::audioTracks(*library, source);
                        // Listing tracks sets only hasAudio from the tracks; nothing else of the
                        // probe is filled.
                        result.probed.hasAudio = !result.tracks.isEmpty();
                    } else {
                        // probeTrack may write a refusal itself, and then the missing-audio
                        // refusal below is not set.
                        result.probed = probe::probeTrack(*library, source, track, result.refusal);
                    }
                    if (result.refusal.isEmpty() && !result.probed.hasAudio)
                        result.refusal = probe::NoAudio;
                    else if (into) {
                        // An AudioCount that is not a number gives 0, which commandFor raises to
                        // 1.
                        result.audioTracks =
                            QString::fromUtf8(OpenedMedia(*library, source)
                                                  .get(MediaLibrary::General, "AudioCount"))
                                .toInt();
                        // The new track keeps its start in the container: a muxer given the
                        // delay as well would put it out of sync by as much again.
                        result.probed.videoDelay.clear();
                    }
                } catch (const ProbeCancelled &) {
                    // A cancelled probe posts no answer; cancelling happens only in stop and the
                    // destructor.
                    return;
                } catch (...) {
                    // The messages the window shows in a box.
                    result.refusal = currentExceptionMessage();
                    // An exception without a message still refuses the source, naming it.
                    if (result.refusal.isEmpty())
                        result.refusal = QStringLiteral("\"%1\" could not be read.").arg(source);
                }
            }
            // Posting under the lock means that once closeGate returns, no further result is
            // queued.
            const std::lock_guard lock(gate->lock);
            if (!gate->closed)
                QMetaObject::invokeMethod(
                    this, [this, index, result] { checked(index, result); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void Batch::checked(int index, const Checked &result)
{
    m_checking = false;
    // After a stop the item has already ended as stopped, so this result is dropped.
    if (m_stopping) {
        finishIfDone();
        return;
    }
    BatchItem &item = m_items[index];
    if (!result.refusal.isEmpty()) {
        end(index, BatchItem::Status::Refused, result.refusal);
        pump();
        return;
    }
    item.probed = result.probed;
    item.audioTracks = result.audioTracks;
    item.tracks = result.tracks;
    // The stream the probe chose goes into the choices that build the command.
    item.choices.stream = result.probed.stream;
    if (const QString refused = batch::settle(m_options, item); !refused.isEmpty()) {
        end(index, BatchItem::Status::Refused, refused);
        pump();
        return;
    }
    switch (m_options.mode) {
    case BatchOptions::Mode::ListTracks:
        emit tracksListed(index);
        end(index, BatchItem::Status::Finished, {});
        break;
    case BatchOptions::Mode::Probe:
        emit probed(index);
        end(index, BatchItem::Status::Finished, {});
        break;
    case BatchOptions::Mode::PrintCommand:
        // No Into is asked for here; only a running job needs to know where its track was placed.
        emit commandReady(index, batch::commandFor(m_options, item).line());
        end(index, BatchItem::Status::Finished, {});
        break;
    case BatchOptions::Mode::Convert:
        // Convert items wait in m_ready for pump to start their jobs.
        m_ready.append(index);
        break;
    }
    pump();
}

void Batch::startJob(int index)
{
    BatchItem &item = m_items[index];
    JobSettings settings;
    settings.choices = item.choices;
    settings.shownRate = item.probed.rate;
    settings.shownChannels = item.probed.channels;
    // As the window's job: a source read cut short, which ffmpeg does not report, shows here.
    settings.shownDuration = item.probed.duration;
    // For --into this also fills settings.into with the placement.
    settings.command = batch::commandFor(m_options, item, &settings.into);
    auto *job = new ConversionJob(std::move(settings), this);
    m_jobs.insert(index, job);
    // Checkers are reused from the idle pool; a new one is made only when none is idle.
    std::shared_ptr<HelperMediaInfo> checker =
        m_idleCheckers.isEmpty() ? std::make_shared<HelperMediaInfo>() : m_idleCheckers.takeLast();
    // Started now, while ffmpeg runs, it is warm when the output is read back.
    try {
        // A failed warm-up is ignored here.
        checker->warmUp();
    } catch (const KelvaneError &) {
        // The check tries again, and fails the job with the reason.
    }
    job->setLibrary(checker);
    // Keyed by job, so both the finished handler and abandonStuckJobs can find it.
    m_busyCheckers.insert(job, checker);
    connect(job, &ConversionJob::logReplaced, this,
            [this, index](const QStringList &lines) { m_logs[index] = lines.join(QString()); });
    connect(job, &ConversionJob::encoded, this,
            [this, index](qint64 ms, double speed) { emit progressed(index, ms, speed); });
    // The next encoder starts while this output is checked and put in place.
    connect(job, &ConversionJob::encoderEnded, this, [this, index] {
        m_encoding.remove(index);
        pump();
    });
    connect(job, &ConversionJob::finished, this, [this, index, job](const JobOutcome &outcome) {
        // The runner has ended: nothing reads through the checker any more.
        m_idleCheckers.append(m_busyCheckers.take(job));
        m_jobs.remove(index);
        job->deleteLater();
        // m_running counts a job from its start to its finished signal, m_encoding only while its
        // encoder runs.
        --m_running;
        m_encoding.remove(index);
        jobEnded(index, outcome);
    });
    item.status = BatchItem::Status::Running;
    ++m_running;
    m_encoding.insert(index);
    emit started(index);
    try {
        job->start();
    } catch (...) {
        // A job that threw but is running is left to end through its finished signal; only a job
        // that never ran is undone here.
        if (!job->isRunning()) {
            m_idleCheckers.append(m_busyCheckers.take(job));
            m_jobs.remove(index);
            delete job;
            --m_running;
            m_encoding.remove(index);
            end(index, BatchItem::Status::Failed, currentExceptionMessage());
        }
    }
}

void Batch::jobEnded(int index, const JobOutcome &outcome)
{
    const BatchItem::Status status = batch::statusOf(outcome);
    // A finished item has no reason; an exit code or crash gets ffmpeg's last error appended, such
    // as "…: Invalid argument".
    QString reason = status == BatchItem::Status::Finished ? QString() : outcome.describe();
    const QString log = m_logs.take(index);
    if (outcome.kind == JobOutcome::ExitCode || outcome.kind == JobOutcome::Crashed) {
        if (const QString why = batch::ffmpegReason(log); !why.isEmpty())
            reason += QStringLiteral(": ") + why;
    }
    end(index, status, reason);
    pump();
}

void Batch::end(int index, BatchItem::Status status, const QString &reason)
{
    // end never calls pump; each caller decides whether more work starts.
    m_items[index].status = status;
    m_items[index].reason = reason;
    emit ended(index);
}

void Batch::finishIfDone()
{
    // m_finished makes finished fire only once.
    if (m_finished || m_running > 0)
        return;
    // Before a stop the batch waits for the check, the ready items and the unchecked ones; after a
    // stop only running jobs hold it, so a check that never answers cannot.
    if (!m_stopping && (m_checking || !m_ready.isEmpty() || m_nextToCheck < m_items.size()))
        return;
    m_finished = true;
    emit finished();
}
