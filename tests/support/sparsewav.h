#pragma once

// A long WAV made in an instant: a header for hours of 48 kHz stereo, and silence that the file
// system holds as a hole. ffmpeg encodes it at its own pace, so a job on it runs long enough
// to be watched, signalled or raced.

#include <QFile>
#include <QString>
#include <QtEndian>

namespace fixtures {

inline bool sparseWav(const QString &path, int seconds)
{
    constexpr quint32 Rate = 48000;
    constexpr quint16 Channels = 2;
    constexpr quint16 Bits = 16;
    const quint32 data = quint32(seconds) * Rate * Channels * (Bits / 8);
    QByteArray header;
    const auto u32 = [&header](quint32 v) {
        const quint32 le = qToLittleEndian(v);
        header.append(reinterpret_cast<const char *>(&le), 4);
    };
    const auto u16 = [&header](quint16 v) {
        const quint16 le = qToLittleEndian(v);
        header.append(reinterpret_cast<const char *>(&le), 2);
    };
    header.append("RIFF");
    u32(36 + data);
    header.append("WAVEfmt ");
    u32(16);
    u16(1); // PCM
    u16(Channels);
    u32(Rate);
    u32(Rate * Channels * (Bits / 8));
    u16(Channels * (Bits / 8));
    u16(Bits);
    header.append("data");
    u32(data);
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(header) == header.size() && file.resize(header.size() + qint64(data));
}

} // namespace fixtures
