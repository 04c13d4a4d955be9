#pragma once

// A small Matroska file whose one audio track names any codec id, of any length: half a second
// of 440 Hz from ffmpeg, 8000 Hz mono 16-bit PCM, in one block. What a muxer would refuse to
// write (markup, thousands of bytes) is what a file may still say of itself.

#include "fixtures.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>

#include <cstring>

namespace fixtures {

namespace ebml {

// An element with its size written on 8 bytes: every size fits, none needs to be known first.
inline QByteArray element(quint32 id, const QByteArray &body)
{
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (const char byte = char(id >> shift); byte || !out.isEmpty())
            out.append(byte);
    }
    out.append(char(0x01));
    for (int shift = 48; shift >= 0; shift -= 8)
        out.append(char(quint64(body.size()) >> shift));
    return out + body;
}

inline QByteArray number(quint32 id, quint64 value)
{
    QByteArray bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.append(char(value >> shift));
    return element(id, bytes);
}

inline QByteArray real(quint32 id, double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return number(id, bits);
}

} // namespace ebml

inline Made matroskaWithCodecId(const QString &path, const QByteArray &codecId)
{
    QProcess p;
    p.start("ffmpeg", {"-v", "error", "-nostdin", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=0.5:sample_rate=8000", "-f", "s16le", "-"});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {false, "ffmpeg gave no PCM: " + p.errorString().toLocal8Bit() + "\n" +
                           p.readAllStandardError()};
    const QByteArray pcm = p.readAllStandardOutput();
    if (pcm.size() != 8000)
        return {false, "ffmpeg gave " + QByteArray::number(pcm.size()) + " bytes of PCM, not 8000"};
    using namespace ebml;
    const QByteArray header = element(
        0x1A45DFA3, number(0x4286, 1) + number(0x42F7, 1) + number(0x42F2, 4) + number(0x42F3, 8) +
                        element(0x4282, "matroska") + number(0x4287, 4) + number(0x4285, 2));
    const QByteArray info = element(0x1549A966, number(0x2AD7B1, 1000000) + real(0x4489, 500.0) +
                                                    element(0x4D80, "kelvane tests") +
                                                    element(0x5741, "kelvane tests"));
    const QByteArray audio =
        element(0xE1, real(0xB5, 8000.0) + number(0x9F, 1) + number(0x6264, 16));
    const QByteArray track = element(0xAE, number(0xD7, 1) + number(0x73C5, 1) + number(0x83, 2) +
                                               element(0x86, codecId) + audio);
    // Track 1, time 0, a key frame.
    const QByteArray block = element(0xA3, QByteArray("\x81\x00\x00\x80", 4) + pcm);
    const QByteArray cluster = element(0x1F43B675, number(0xE7, 0) + block);
    const QByteArray segment = element(0x18538067, info + element(0x1654AE6B, track) + cluster);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(header + segment) != header.size() + segment.size())
        return {false, path.toLocal8Bit() + ": " + file.errorString().toLocal8Bit()};
    return {true, {}};
}

} // namespace fixtures
