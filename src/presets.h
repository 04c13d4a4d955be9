#pragma once

#include <QList>
#include <QString>

// A target's usual settings and the standard it must meet, as allowed values: an explicit
// option may change a value only within them.
struct Preset
{
    QString name;
    QString format; // a format name of the command line, "ac3"
    int rate = 48000;
    int maxChannels = 2;     // the source's count up to this, 2 where the count is fixed
    int bitrateSurround = 0; // kbit/s for 5.1
    int bitrate = 0;         // kbit/s for fewer channels
    // The standard
    QList<int> rates;
    QList<int> channels;
    int minKbit = 0;
    int maxKbit = 0;
    QString standard;
};

// The values a command line gave; empty where it gave none.
struct Requested
{
    QString format;
    QString bitrate;
    QString rate;
    QString channels; // a count or "source"
};

namespace presets {

const QList<Preset> &table();
const Preset *find(const QString &name);

// Empty when every value given meets the preset's standard; otherwise the usage error, naming
// the option, the value and what the standard allows.
QString conflict(const Preset &preset, const Requested &given);

// The requested values with the preset's in every place left empty; the channels and the
// bitrate may still depend on the source (see channelsFor, bitrateFor).
Requested filled(const Preset &preset, const Requested &given);

// The preset's bitrate for an output of channels.
int bitrateFor(const Preset &preset, int channels);

} // namespace presets
