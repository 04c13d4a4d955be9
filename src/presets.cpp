/*
 * Holds each target's defaults and the values its standard allows. conflict checks the values a
 * command line gave against the allowed values, filled puts the preset's defaults in the places
 * left empty, and bitrateFor picks the preset's bitrate once the output's channel count is known.
 * Presets are found by name in one static table, and find hands out pointers into it.
 */
#include "presets.h"

#include <QStringList>

namespace presets {

namespace {

// Joins the numbers with " or " and adds the unit once at the end: {1, 2, 6} with no unit gives "1
// or 2 or 6", and {48000} with " Hz" gives "48000 Hz".
QString joined(const QList<int> &numbers, const QString &unit)
{
    QStringList texts;
    for (int n : numbers)
        texts.append(QString::number(n));
    return texts.join(QStringLiteral(" or ")) + unit;
}

} // namespace

const QList<Preset> &table()
{
    // A function-local static is built on the first call and lives until the program ends, so the
    // pointers find returns stay valid. Each row follows Preset's field order: name, format, rate,
    // maxChannels, bitrateSurround, bitrate, rates, channels, minKbit, maxKbit, standard.
    static const QList<Preset> rows = {
        // ATSC A/52 (AC-3) as TVs and receivers take it over S/PDIF and HDMI.
        {QStringLiteral("tv"),
         QStringLiteral("ac3"),
         48000,
         6,
         640,
         224,
         {48000},
         {1, 2, 6},
         32,
         640,
         QStringLiteral("ATSC A/52")},
        // DVD-Video: AC-3 at 48 kHz, at most 448 kbit/s.
        {QStringLiteral("dvd"),
         QStringLiteral("ac3"),
         48000,
         6,
         448,
         224,
         {48000},
         {1, 2, 6},
         64,
         448,
         QStringLiteral("DVD-Video")},
        // DVD-Video: MPEG-1 Layer II at 48 kHz, at most 384 kbit/s.
        {QStringLiteral("dvd-mp2"),
         QStringLiteral("mp2"),
         48000,
         2,
         224,
         224,
         {48000},
         {1, 2},
         64,
         384,
         QStringLiteral("DVD-Video")},
        // VCD White Book: MPEG-1 Layer II, 44.1 kHz stereo at a fixed 224 kbit/s.
        {QStringLiteral("vcd"),
         QStringLiteral("mp2"),
         44100,
         2,
         224,
         224,
         {44100},
         {2},
         224,
         224,
         QStringLiteral("VCD White Book")},
        // SVCD (IEC 62107): MPEG-1 Layer II at 44.1 kHz, 32 to 384 kbit/s.
        {QStringLiteral("svcd"),
         QStringLiteral("mp2"),
         44100,
         2,
         224,
         224,
         {44100},
         {1, 2},
         32,
         384,
         QStringLiteral("SVCD")},
        // DAB, ETSI EN 300 401: MPEG-1 Layer II at 48 kHz, 32 to 384 kbit/s.
        {QStringLiteral("dab"),
         QStringLiteral("mp2"),
         48000,
         2,
         128,
         128,
         {48000},
         {1, 2},
         32,
         384,
         QStringLiteral("DAB (ETSI EN 300 401)")},
    };
    return rows;
}

const Preset *find(const QString &name)
{
    // Names must match exactly, case included; an unknown name gives nullptr.
    for (const Preset &preset : table()) {
        if (preset.name == name)
            return &preset;
    }
    return nullptr;
}

QString conflict(const Preset &p, const Requested &given)
{
    const QString head = QStringLiteral("--preset %1 follows %2: ").arg(p.name, p.standard);
    // Only the first refused option is reported, checked in the order format, rate, channels,
    // bitrate.
    if (!given.format.isEmpty() && given.format != p.format)
        return head + QStringLiteral("--format \"%1\" is refused; the format is %2")
                          .arg(given.format, p.format);
    // A rate that is not a number reads as 0, which no rates list holds, so it is refused.
    if (!given.rate.isEmpty() && !p.rates.contains(given.rate.toInt()))
        return head + QStringLiteral("--rate \"%1\" is refused; the rate is %2")
                          .arg(given.rate, joined(p.rates, QStringLiteral(" Hz")));
    // "source" passes whatever the preset's channel list is.
    if (!given.channels.isEmpty() && given.channels != QLatin1String("source") &&
        !p.channels.contains(given.channels.toInt()))
        return head + QStringLiteral("--channels \"%1\" is refused; the channels are %2")
                          .arg(given.channels, joined(p.channels, QString()));
    if (!given.bitrate.isEmpty()) {
        // A non-numeric bitrate reads as 0, below every minKbit in the table, so it is refused.
        const int kbit = given.bitrate.toInt();
        if (kbit < p.minKbit || kbit > p.maxKbit)
            return head + (p.minKbit == p.maxKbit
                               ? QStringLiteral("--bitrate \"%1\" is refused; the bitrate is %2 "
                                                "kbit/s")
                                     .arg(given.bitrate)
                                     .arg(p.minKbit)
                               : QStringLiteral("--bitrate \"%1\" is refused; the bitrate is "
                                                "%2 to %3 kbit/s")
                                     .arg(given.bitrate)
                                     .arg(p.minKbit)
                                     .arg(p.maxKbit));
    }
    return {};
}

Requested filled(const Preset &p, const Requested &given)
{
    Requested r = given;
    if (r.format.isEmpty())
        r.format = p.format;
    if (r.rate.isEmpty())
        r.rate = QString::number(p.rate);
    // The bitrate is left empty here; bitrateFor supplies it once the channel count is known.
    if (r.channels.isEmpty())
        r.channels = p.maxChannels > 2 ? QStringLiteral("source") : QString::number(p.maxChannels);
    return r;
}

int bitrateFor(const Preset &preset, int channels)
{
    // For tv, 6 channels give 640 kbit/s and 2 give 224.
    return channels > 2 ? preset.bitrateSurround : preset.bitrate;
}

} // namespace presets
