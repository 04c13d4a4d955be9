#pragma once

#include <QByteArray>
#include <QString>

// The figures a running job shows, in the window's bar and on a terminal alike: how far it is,
// how long it has run and how long it has left.
namespace progress {

// A bar's range in an int: sizes are divided by scale (a power of 1024) when the total does not
// fit.
struct BarRange
{
    int maximum = 0;
    qint64 scale = 1;
};
BarRange barRange(qint64 total);
// done in the bar's units, clamped to its range: more than the total shows full.
int barValue(qint64 done, const BarRange &range);

// "m:ss", or "h:mm:ss" from an hour on.
QString clockText(qint64 seconds);

// Seconds left if the work goes on as fast as it has so far; -1 while that is not known yet
// (nothing done, nothing left, or less than a second run).
qint64 secondsLeft(qint64 done, qint64 total, qint64 elapsedMs);

// The time run and, once known, the time left: "0:07 · 0:21 left".
QString timeText(qint64 done, qint64 total, qint64 elapsedMs);

// What ffmpeg's latest statistics line in text says: the time it has encoded, in
// milliseconds, and its speed against real time. -1 for a figure the text does not give (yet).
struct Encoded
{
    qint64 ms = -1;
    double speed = -1;
    bool operator==(const Encoded &) const = default;
};
Encoded lastEncoded(const QByteArray &text);

} // namespace progress
