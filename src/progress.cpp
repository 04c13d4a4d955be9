/*
 * Turns sizes and times into the figures a progress display shows. barRange and barValue fit
 * 64-bit sizes into an int bar by dividing them by powers of 1024. secondsLeft extrapolates the
 * rate so far, and clockText and timeText format both times. lastEncoded reads ffmpeg's last
 * complete time= and speed= fields.
 */
#include "progress.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace progress {

BarRange barRange(qint64 total)
{
    BarRange range;
    total = std::max<qint64>(total, 0);
    // A negative total becomes 0. Example: a 5 GiB total (5368709120) exceeds INT_MAX, so scale
    // becomes 1024 and maximum 5242880.
    while (total / range.scale > std::numeric_limits<int>::max())
        range.scale *= 1024;
    range.maximum = int(total / range.scale);
    return range;
}

int barValue(qint64 done, const BarRange &range)
{
    return int(std::clamp<qint64>(done / range.scale, 0, range.maximum));
}

QString clockText(qint64 seconds)
{
    const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(two(seconds / 60 % 60), two(seconds % 60));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(two(seconds % 60));
}

qint64 secondsLeft(qint64 done, qint64 total, qint64 elapsedMs)
{
    if (done <= 0 || total <= done || elapsedMs <= 1000)
        return -1;
    // Example: 10 of 40 units done in 5000 ms gives 5000 * 30 / 10 / 1000 = 15 seconds left.
    return std::llround(double(elapsedMs) * double(total - done) / double(done) / 1000.0);
}

QString timeText(qint64 done, qint64 total, qint64 elapsedMs)
{
    QString text = clockText(elapsedMs / 1000);
    if (const qint64 left = secondsLeft(done, total, elapsedMs); left >= 0)
        text += QStringLiteral(" \u00b7 %1 left").arg(clockText(left));
    return text;
}

Encoded lastEncoded(const QByteArray &text)
{
    // ffmpeg ends each statistics line with a carriage return; only a whole field counts, so
    // that a line cut off in the middle of a number is read once it is complete.
    static const QRegularExpression time(
        QStringLiteral(R"(time=(-?)(\d+):(\d\d):(\d\d)(?:\.(\d+))?(?=\s))"));
    static const QRegularExpression speed(
        QStringLiteral(R"(speed=\s*(\d+(?:\.\d+)?(?:e[+-]?\d+)?)x)"));
    const QString s = QString::fromLatin1(text);
    Encoded found;
    QRegularExpressionMatch last;
    for (auto it = time.globalMatch(s); it.hasNext();)
        last = it.next();
    if (last.hasMatch()) {
        if (!last.captured(1).isEmpty()) {
            found.ms = 0; // before the first sample
        } else {
            // Pads or cuts the fraction to three digits, so ".5" gives 500 ms; no fraction gives
            // 0. Example: time=01:02:03.5 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 500 = 3723500 ms.
            const QString fraction = (last.captured(5) + QStringLiteral("000")).left(3);
            found.ms = ((last.captured(2).toLongLong() * 60 + last.captured(3).toLongLong()) * 60 +
                        last.captured(4).toLongLong()) *
                           1000 +
                       fraction.toLongLong();
        }
    }
    QRegularExpressionMatch lastSpeed;
    for (auto it = speed.globalMatch(s); it.hasNext();)
        lastSpeed = it.next();
    if (lastSpeed.hasMatch())
        found.speed = lastSpeed.captured(1).toDouble();
    return found;
}

} // namespace progress
