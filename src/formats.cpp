/*
 * Holds the fixed table of output formats, each with its encoder, save filter, extension, known
 * sampling rates, bitrates and channel counts, and looks rows up by their list text.
 */
#include "formats.h"

namespace formats {

namespace {

// Both encoders' bitrate lists are those of MPEG-1's sampling rates.
const QList<int> mpeg1Rates = {48000, 44100, 32000};

// Columns follow Format's field order. Channel lists put 2 before 1, so the window's first two
// offers are stereo then mono; only AC3 lists 6.
const QList<Format> table = {
    {QStringLiteral("AC3"),
     QStringLiteral("ac3"),
     QStringLiteral("AC3|*.ac3"),
     QStringLiteral("ac3"),
     mpeg1Rates,
     {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640},
     {2, 1, 6}},
    // MPEG-1 Layer II
    {QStringLiteral("MP2"),
     QStringLiteral("mp2"),
     QStringLiteral("MP2|*.mp2"),
     QStringLiteral("mp2"),
     mpeg1Rates,
     {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {2, 1}},
};

} // namespace

// Returns a pointer into the static table, valid for the program's whole run. The match is
// case-sensitive, so "ac3" finds no row.
const Format *find(const QString &text)
{
    for (const Format &format : table) {
        if (format.text == text)
            return &format;
    }
    return nullptr;
}

QString codec(const QString &text)
{
    const Format *format = find(text);
    // Example: "AC3" gives its row's "ac3"; "FLAC", having no row, gives "flac".
    return format ? format->codec : text.toLower();
}

} // namespace formats
