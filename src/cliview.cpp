/*
 * Turns a Batch's signals into text in one of four styles: results on standard output through
 * out(), messages for the person on standard error through err(). Each running job has its own
 * Running entry, keyed by item index. started() creates it, progressed() updates it and ended()
 * removes it. In Terminal style a timer redraws a block of job lines and a count on standard
 * error, and m_drawnLines records how many lines the next redraw or clearDrawn() must move back
 * over. In Json style progress events are rate-limited per job, and the last held-back figure is
 * written before the job's end event.
 */
#include "cliview.h"

#include "tracks.h"

#include "batch.h"
#include "progress.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The longest a terminal waits for a new figure; ffmpeg reports twice a second.
constexpr int RedrawMs = 200;
// At most this often per job in the events.
constexpr qint64 JsonProgressMs = 250;

double seconds(qint64 ms)
{
    return double(ms) / 1000.0;
}

// Returns -1 when the duration is unknown (zero or less) and caps the result at 100. For example,
// 45000 ms of a 90 s source gives 50.0, and 95000 ms gives 100.
double percentOf(qint64 encodedMs, qint32 durationsec)
{
    if (durationsec <= 0)
        return -1;
    return std::min(100.0, 100.0 * double(encodedMs) / (double(durationsec) * 1000.0));
}

// Upper-cases the first character of the status name to head a summary line, such as "Failed 2:
// ...".
QString classTitle(BatchItem::Status status)
{
    QString name = batch::statusName(status);
    name[0] = name[0].toUpper();
    return name;
}

} // namespace

CliView::CliView(Batch &batch, Style style, QObject *parent)
    : QObject(parent), m_batch(batch), m_style(style)
{
    connect(&batch, &Batch::probed, this, &CliView::probed);
    connect(&batch, &Batch::tracksListed, this, &CliView::tracksListed);
    connect(&batch, &Batch::commandReady, this, &CliView::commandReady);
    connect(&batch, &Batch::started, this, &CliView::started);
    connect(&batch, &Batch::progressed, this, &CliView::progressed);
    connect(&batch, &Batch::ended, this, &CliView::ended);
    connect(&batch, &Batch::finished, this, &CliView::finished);
    // Only Terminal style gets a timer. Elsewhere m_redraw stays null, which started() and
    // finished() test before using it.
    if (m_style == Style::Terminal) {
        m_redraw = new QTimer(this);
        m_redraw->setInterval(RedrawMs);
        connect(m_redraw, &QTimer::timeout, this, &CliView::redraw);
    }
}

QString CliView::visible(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    // Works on code points, so a character beyond the BMP is escaped as one \U with eight hex
    // digits, not as two surrogates. Any character not named below is kept as it is.
    for (const char32_t c : text.toUcs4()) {
        const auto category = QChar::category(c);
        if (c == U'\n')
            shown += QLatin1String("\\n");
        else if (c == U'\t')
            shown += QLatin1String("\\t");
        else if (c == U'\r')
            shown += QLatin1String("\\r");
        else if (c < 0x20 || c == 0x7f)
            shown += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else if ((c >= 0x80 && c < 0xa0) || category == QChar::Other_Format ||
                 category == QChar::Separator_Line || category == QChar::Separator_Paragraph ||
                 category == QChar::Other_Surrogate)
            shown += c > 0xffff ? QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'))
                                : QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        else
            shown += QString::fromUcs4(&c, 1);
    }
    return shown;
}

int CliView::terminalWidth()
{
    struct winsize size = {};
    // Fails when standard error is not a terminal, such as a pipe or file, which leaves 80.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void CliView::json(const QJsonObject &object)
{
    // Compact JSON plus a line end gives one event per line.
    out(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
        QLatin1Char('\n'));
}

void CliView::out(const QString &text)
{
    if (m_outputClosed)
        return;
    // The flush after every write lets a closed reader be noticed at once. Only the first failure
    // emits outputClosed, and every later write is dropped.
    if (std::fputs(text.toLocal8Bit().constData(), stdout) < 0 || std::fflush(stdout) != 0) {
        m_outputClosed = true;
        emit outputClosed();
    }
}

void CliView::err(const QString &text)
{
    // Failures to write standard error are ignored, unlike out().
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

void CliView::probed(int index)
{
    const BatchItem &item = m_batch.items()[index];
    // The size estimate comes from the chosen bitrate and the probed duration, and both styles
    // report the same figure.
    const qint64 estimatedKb = probe::estimateKb(item.choices.bitrate, item.probed.durationsec);
    if (m_style == Style::Json) {
        json({{QStringLiteral("event"), QStringLiteral("probe")},
              {QStringLiteral("source"), item.choices.source},
              {QStringLiteral("summary"), item.probed.summary},
              {QStringLiteral("duration"), item.probed.durationsec},
              {QStringLiteral("estimate"), probe::estimateText(estimatedKb)},
              {QStringLiteral("estimatedKb"), estimatedKb}});
        return;
    }
    out(QStringLiteral("%1\n  %2\n  %3\n")
            .arg(visible(item.choices.source), visible(item.probed.summary),
                 probe::estimateText(estimatedKb)));
}

void CliView::tracksListed(int index)
{
    const BatchItem &item = m_batch.items()[index];
    QString lines;
    // Text styles collect the source line and one indented line per track, then write them in one
    // out() call. Json writes one event per track.
    if (m_style != Style::Json)
        lines = visible(item.choices.source) + QLatin1Char('\n');
    for (const AudioTrack &track : item.tracks) {
        if (m_style == Style::Json) {
            json({{QStringLiteral("event"), QStringLiteral("track")},
                  {QStringLiteral("source"), item.choices.source},
                  {QStringLiteral("track"), track.number},
                  {QStringLiteral("language"), probe::languageCode(track.language)},
                  {QStringLiteral("codec"), track.codec},
                  {QStringLiteral("channels"), track.channels},
                  {QStringLiteral("layout"), track.layout},
                  {QStringLiteral("rate"), track.rate},
                  {QStringLiteral("bitrate"), track.bitRate},
                  {QStringLiteral("title"), track.title},
                  {QStringLiteral("default"), track.isDefault}});
            continue;
        }
        lines += QStringLiteral("  ") + visible(probe::trackLine(track)) + QLatin1Char('\n');
    }
    if (m_style != Style::Json)
        out(lines);
}

void CliView::commandReady(int index, const QString &line)
{
    const BatchItem &item = m_batch.items()[index];
    if (m_style == Style::Json) {
        json({{QStringLiteral("event"), QStringLiteral("command")},
              {QStringLiteral("source"), item.choices.source},
              {QStringLiteral("output"), item.choices.output},
              {QStringLiteral("command"), line}});
        return;
    }
    out(visible(line) + QLatin1Char('\n'));
}

void CliView::started(int index)
{
    const BatchItem &item = m_batch.items()[index];
    // operator[] creates this job's Running entry, which progressed() and redraw() rely on.
    m_running[index].clock.start();
    if (m_style == Style::Json)
        json({{QStringLiteral("event"), QStringLiteral("start")},
              {QStringLiteral("source"), item.choices.source},
              {QStringLiteral("output"), item.choices.output},
              {QStringLiteral("duration"), item.probed.durationsec}});
    if (m_redraw) {
        m_redraw->start();
        // Drawing at once shows the new job without waiting for the first timer tick.
        redraw();
    }
}

void CliView::progressed(int index, qint64 encodedMs, double speed)
{
    const auto found = m_running.find(index);
    // Figures for a job that has not started or has already ended are dropped.
    if (found == m_running.end())
        return;
    found->encodedMs = encodedMs;
    found->speed = speed;
    if (m_style != Style::Json)
        return;
    const qint64 now = found->clock.elapsed();
    found->jsonPending = true;
    // The first figure goes out at once, then at most one every 250 ms. Figures in between only
    // update the values and mark them pending. For example, figures at 0, 100, 200 and 300 ms give
    // events at 0 and 300 ms.
    if (found->lastJsonMs < 0 || now - found->lastJsonMs >= JsonProgressMs)
        jsonProgress(index, *found);
}

void CliView::jsonProgress(int index, Running &running)
{
    running.lastJsonMs = running.clock.elapsed();
    running.jsonPending = false;
    const BatchItem &item = m_batch.items()[index];
    const double percent = percentOf(running.encodedMs, item.probed.durationsec);
    json({{QStringLiteral("event"), QStringLiteral("progress")},
          {QStringLiteral("source"), item.choices.source},
          {QStringLiteral("output"), item.choices.output},
          {QStringLiteral("encoded"), seconds(running.encodedMs)},
          {QStringLiteral("duration"), item.probed.durationsec},
          {QStringLiteral("percent"), percent < 0 ? QJsonValue() : QJsonValue(percent)},
          {QStringLiteral("speed"), running.speed < 0 ? QJsonValue() : QJsonValue(running.speed)}});
}

QString CliView::endLine(int index) const
{
    const BatchItem &item = m_batch.items()[index];
    const QString status = batch::statusName(item.status);
    if (item.status == BatchItem::Status::Finished) {
        QString line = QStringLiteral("%1: %2 -> %3")
                           .arg(status, visible(item.choices.source), visible(item.choices.output));
        // A finished source may add a second, indented line about the video delay when delayNote()
        // returns text.
        if (const QString delay = probe::delayNote(item.probed.videoDelay); !delay.isEmpty())
            line += QStringLiteral("\n  ") + delay;
        return line;
    }
    return QStringLiteral("%1: %2: %3")
        .arg(status, visible(item.choices.source), visible(item.reason));
}

void CliView::ended(int index)
{
    // Flushing the held-back figure before removal keeps the last progress event ahead of the end
    // event.
    if (const auto found = m_running.find(index); found != m_running.end() && found->jsonPending)
        jsonProgress(index, *found);
    m_running.remove(index);
    // Counts ended jobs for the "[n/total]" figure in redraw(), apart from the status counts.
    ++m_ended;
    const BatchItem &item = m_batch.items()[index];
    switch (m_style) {
    case Style::Json: {
        QJsonObject end{{QStringLiteral("event"), QStringLiteral("end")},
                        {QStringLiteral("status"), batch::statusName(item.status)},
                        {QStringLiteral("source"), item.choices.source},
                        {QStringLiteral("output"), item.choices.output},
                        {QStringLiteral("reason"), item.reason}};
        // delayMs is added only when the delay is not zero.
        if (const qint64 delay = probe::delayMs(item.probed.videoDelay); delay != 0)
            end.insert(QStringLiteral("delayMs"), delay);
        json(end);
        return;
    }
    case Style::Quiet:
        if (item.status == BatchItem::Status::Failed || item.status == BatchItem::Status::Refused)
            err(endLine(index) + QLatin1Char('\n'));
        return;
    case Style::Plain:
        // The probe's and the command's results say enough of a source that went through.
        if (item.status != BatchItem::Status::Finished ||
            m_batch.options().mode == BatchOptions::Mode::Convert)
            err(endLine(index) + QLatin1Char('\n'));
        return;
    case Style::Terminal:
        // The block is erased first so the end line takes its place, then redraw() draws the block
        // again beneath it.
        clearDrawn();
        if (item.status != BatchItem::Status::Finished ||
            m_batch.options().mode == BatchOptions::Mode::Convert)
            err(endLine(index) + QLatin1Char('\n'));
        redraw();
        return;
    }
}

void CliView::finished()
{
    // Stopping the timer before erasing keeps a later tick from drawing the block over the
    // summary.
    if (m_redraw) {
        m_redraw->stop();
        clearDrawn();
    }
    const QList<BatchItem> &items = m_batch.items();
    const QList<BatchItem::Status> classes{BatchItem::Status::Finished, BatchItem::Status::Failed,
                                           BatchItem::Status::Refused, BatchItem::Status::Stopped};
    if (m_style == Style::Json) {
        QJsonObject summary{{QStringLiteral("event"), QStringLiteral("summary")},
                            {QStringLiteral("exit"), m_batch.exitStatus()}};
        // Each of the four status classes becomes an array keyed by its name, including empty
        // ones, next to the batch's exit status.
        for (BatchItem::Status status : classes) {
            QJsonArray sources;
            for (const BatchItem &item : items)
                if (item.status == status)
                    sources.append(item.choices.source);
            summary.insert(batch::statusName(status), sources);
        }
        json(summary);
        return;
    }
    // Quiet style, and any mode other than Convert, gets no summary. In text styles only non-empty
    // classes get a line, such as "Failed 2: a.mkv, b.mkv".
    if (m_style == Style::Quiet || m_batch.options().mode != BatchOptions::Mode::Convert)
        return;
    for (BatchItem::Status status : classes) {
        QStringList sources;
        for (const BatchItem &item : items)
            if (item.status == status)
                sources.append(visible(item.choices.source));
        if (!sources.isEmpty())
            err(QStringLiteral("%1 %2: %3\n")
                    .arg(classTitle(status))
                    .arg(sources.size())
                    .arg(sources.join(QStringLiteral(", "))));
    }
}

QString CliView::jobLine(int index, int width) const
{
    const BatchItem &item = m_batch.items()[index];
    const Running &running = m_running[index];
    constexpr int BarWidth = 20;
    const double percent = percentOf(running.encodedMs, item.probed.durationsec);
    // The bar has 20 cells, and filled is truncated. For example, 37.5% gives 7 '#' and 13 '-',
    // with " 37%" after it.
    const int filled = percent < 0 ? 0 : int(percent / 100.0 * BarWidth);
    QString tail =
        QStringLiteral(" [%1%2] %3")
            .arg(QString(filled, QLatin1Char('#')), QString(BarWidth - filled, QLatin1Char('-')),
                 percent < 0 ? QStringLiteral("  ?%") : QStringLiteral("%1%").arg(int(percent), 3));
    // The speed appears only once one has been reported.
    if (running.speed >= 0)
        tail += QStringLiteral(" %1x").arg(running.speed, 5, 'f', 1);
    tail += QLatin1Char(' ') + progress::timeText(running.encodedMs,
                                                  qint64(item.probed.durationsec) * 1000,
                                                  running.clock.elapsed());
    QString name = visible(item.choices.source);
    // The name gets whatever the tail leaves, but never less than 8 columns. For example, width 80
    // and a 40-column tail leave 39.
    const int room = std::max(8, width - 1 - int(tail.size()));
    if (name.size() > room)
        name = QStringLiteral("\u2026") + name.right(room - 1);
    // Keeping one column short of the width stops the line from reaching the last column and
    // wrapping.
    return (name + tail).left(width - 1);
}

void CliView::clearDrawn()
{
    // To the first drawn line's start, then everything below it erased.
    if (m_drawnLines > 0)
        err(QStringLiteral("\x1b[%1F\x1b[J").arg(m_drawnLines));
    // After this the next redraw moves up over nothing, because those lines are no longer the
    // block's own.
    m_drawnLines = 0;
}

void CliView::redraw()
{
    // The probe's and the command's results go to standard output, which may be this very
    // terminal: a block redrawn over them would erase them.
    if (m_batch.options().mode != BatchOptions::Mode::Convert ||
        (m_batch.isStopping() && m_running.isEmpty()))
        return;
    const int width = terminalWidth();
    QString text;
    int lines = 0;
    // QHash gives no fixed order, so sorting the indexes keeps each job on the same line from one
    // redraw to the next.
    QList<int> indexes = m_running.keys();
    std::sort(indexes.begin(), indexes.end());
    for (int index : indexes) {
        text += jobLine(index, width) + QLatin1Char('\n');
        ++lines;
    }
    // These counts come from every item's current status, whereas m_ended counts ended signals.
    int finished = 0;
    int failed = 0;
    int refused = 0;
    for (const BatchItem &item : m_batch.items()) {
        finished += item.status == BatchItem::Status::Finished;
        failed += item.status == BatchItem::Status::Failed;
        refused += item.status == BatchItem::Status::Refused;
    }
    // A line longer than the terminal would wrap, and the redraw would miss its second half.
    text += QStringLiteral("[%1/%2] %3 running, %4 finished, %5 failed, %6 refused")
                .arg(m_ended)
                .arg(m_batch.items().size())
                .arg(m_running.size())
                .arg(finished)
                .arg(failed)
                .arg(refused)
                .left(width - 1) +
            QLatin1Char('\n');
    ++lines;
    QString move;
    if (m_drawnLines > 0)
        move = QStringLiteral("\x1b[%1F\x1b[J").arg(m_drawnLines);
    // Each line is erased before it is written, so a shorter one leaves nothing behind.
    text.replace(QLatin1Char('\n'), QStringLiteral("\x1b[K\n"));
    // The move and the whole block go out in one write and flush.
    err(move + text);
    // Recording the line count, the count line included, tells the next redraw or clearDrawn() how
    // far to move up.
    m_drawnLines = lines;
}
