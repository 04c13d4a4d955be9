#pragma once

#include <QList>
#include <QString>

// What one entry of the window's format list stands for.
struct Format
{
    QString text;   // the list text
    QString codec;  // ffmpeg's encoder, and what the finished output must hold
    QString filter; // the save dialog's filter while the format is chosen
    QString defaultExt;
    // The bitrates in kbit/s the encoder takes, at the sampling rates they are known for; at
    // any other rate the encoder alone decides.
    QList<int> knownRates;
    QList<int> bitrates;

    // The channel counts the encoder is offered for; the window offers the first two only.
    QList<int> channelCounts;

    // ffmpeg's MP2 encoder takes every bitrate of its table for mono too (measured with
    // ffmpeg 5.1); its AC3 encoder refuses 32 kbit/s for 5.1 at 44.1 and 48 kHz.
    QList<int> validBitrates(int rate, int channels = 2) const
    {
        if (!knownRates.contains(rate))
            return {};
        QList<int> valid = bitrates;
        if (codec == QLatin1String("ac3") && channels > 2 && rate > 32000)
            valid.removeAll(32);
        return valid;
    }
};

// The texts the window's lists and dialogs hold for one conversion.
struct Choices
{
    QString source;
    QString output;
    QString format;
    QString bitrate; // in kbit/s
    QString rate;
    QString channels;
    // An ffmpeg stream specifier for the audio to encode ("0:1", "0:a:i:257"); empty, as when
    // left out, leaves the choice to ffmpeg.
    QString stream = {};
};

namespace formats {

// The row whose list text is text, compared exactly; nullptr when there is none.
const Format *find(const QString &text);

// The encoder for a list text: its row's, or the text in lower case for a text with no row.
QString codec(const QString &text);

} // namespace formats
