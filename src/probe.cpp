#include "probe.h"

#include "tracks.h"

#include "kelvaneerror.h"
#include "numbers.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace probe {

namespace {

// The helper answers in UTF-8 whatever the locale.
QString text(const QByteArray &answer)
{
    QString shown = QString::fromUtf8(answer);
    if (shown.size() <= MaxShownText)
        return shown;
    shown.truncate(MaxShownText - 1);
    if (shown.back().isHighSurrogate())
        shown.chop(1);
    return shown + QChar(0x2026);
}

// A whole number from 1 to max, in plain digits; a fraction of zeros is allowed ("44100.000").
std::optional<qint64> figure(QByteArrayView answer, qint64 max)
{
    const qsizetype dot = answer.indexOf('.');
    const QByteArrayView whole = dot < 0 ? answer : answer.first(dot);
    const QByteArrayView fraction = dot < 0 ? QByteArrayView() : answer.sliced(dot + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (whole.isEmpty() || whole.size() > 18 || !std::all_of(whole.begin(), whole.end(), digit) ||
        (dot >= 0 && (fraction.isEmpty() || !std::all_of(fraction.begin(), fraction.end(),
                                                         [](char c) { return c == '0'; }))))
        return std::nullopt;
    const qint64 value = whole.toLongLong();
    if (value < 1 || value > max)
        return std::nullopt;
    return value;
}

// A rate or channel count: empty when the library gave none, "48000" or "48000 / 24000" (HE-AAC
// with and without its extension); nothing when not such figures.
std::optional<QString> figures(const QByteArray &answer, qint64 max)
{
    if (answer.isEmpty())
        return QString();
    QStringList parts;
    for (const QByteArray &part : answer.split('/')) {
        const std::optional<qint64> value = figure(part.trimmed(), max);
        if (!value || part.trimmed().size() + 2 < part.size())
            return std::nullopt;
        parts.append(QString::number(*value));
    }
    return parts.join(QLatin1String(" / "));
}

} // namespace

qint32 durationFromPlayTime(const QByteArray &playTime)
{
    const qsizetype dot = playTime.indexOf('.');
    const QByteArray whole = dot < 0 ? playTime : playTime.left(dot);
    const double seconds = std::ceil(numbers::readFloat(whole) / 1000.0);
    if (!(seconds >= -2147483648.0 && seconds <= 2147483647.0))
        throw KelvaneError(QStringLiteral("The play time '%1' is out of range")
                               .arg(QString::fromLocal8Bit(playTime)));
    return qint32(seconds);
}

qint64 estimateKb(const QString &bitrateText, qint32 durationsec)
{
    const qint32 kbits = numbers::readInteger(bitrateText.toLatin1());
    return qint64(kbits) * durationsec / 8;
}

QString estimateText(qint64 estimatedkb)
{
    return QStringLiteral("Output filesize: %1 KB").arg(estimatedkb);
}

namespace {

std::optional<qint64> wholeNumber(const QString &text)
{
    if (text.isEmpty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); }))
        return std::nullopt;
    return text.toLongLong();
}

} // namespace

QList<quint32> oggSerials(const QByteArray &head)
{
    // Every stream of an Ogg file begins with a page of its own before any other page.
    constexpr qsizetype HeaderSize = 27;
    const auto byte = [&head](qsizetype at) { return quint8(head.at(at)); };
    QList<quint32> serials;
    qsizetype at = 0;
    while (at + HeaderSize <= head.size() && head.mid(at, 4) == "OggS" && (byte(at + 5) & 0x02)) {
        serials.append(quint32(byte(at + 14)) | quint32(byte(at + 15)) << 8 |
                       quint32(byte(at + 16)) << 16 | quint32(byte(at + 17)) << 24);
        const qsizetype segments = byte(at + 26);
        if (at + HeaderSize + segments > head.size())
            break;
        qsizetype body = 0;
        for (qsizetype i = 0; i < segments; ++i)
            body += byte(at + HeaderSize + i);
        at += HeaderSize + segments + body;
    }
    return serials;
}

QList<quint32> serialsFromText(const QByteArray &text)
{
    QList<quint32> serials;
    if (text.isEmpty())
        return serials;
    for (const QByteArray &number : text.split(' ')) {
        // Ten digits at most: a serial is 32 bits wide.
        const std::optional<qint64> serial = number == "0" ? 0 : figure(number, 0xFFFFFFFF);
        if (!serial || number.size() > 10 || number.contains('.'))
            return {};
        serials.append(quint32(*serial));
    }
    return serials;
}

QString streamSpecifier(const QString &container, const QString &audioCount,
                        const QString &streamOrder, const QString &id,
                        const QList<quint32> &oggSerials, quint32 index)
{
    const QString byId = QStringLiteral("0:a:i:%1");
    const std::optional<qint64> number = wholeNumber(id);
    if (container == QLatin1String("Matroska") || container == QLatin1String("WebM")) {
        // ffmpeg skips track types it does not know (a DVD's buttons), which StreamOrder
        // counts; it keeps every audio track, in the order libmediainfo lists them.
        return QStringLiteral("0:a:%1").arg(index);
    }
    if (container == QLatin1String("Ogg")) {
        // libmediainfo lists Ogg streams by serial number, ffmpeg in the order they begin.
        bool ok = false;
        const quint32 serial = id.toUInt(&ok);
        if (const qsizetype position = ok ? oggSerials.indexOf(serial) : -1; position >= 0)
            return QStringLiteral("0:%1").arg(position);
    }
    if (container == QLatin1String("MPEG-TS") || container == QLatin1String("BDAV") ||
        container == QLatin1String("MPEG-4") || container == QLatin1String("QuickTime")) {
        if (number)
            return byId.arg(*number);
    } else if (container == QLatin1String("MPEG-PS")) {
        // ffmpeg keeps an MPEG audio stream's whole start code (0x1C0...) and a private
        // stream's sub-stream id ("189-128": 0xBD, sub-stream 0x80).
        if (number && *number >= 0xC0 && *number <= 0xDF)
            return byId.arg(0x100 + *number);
        const QStringList parts = id.split(QLatin1Char('-'));
        if (parts.size() == 2 && parts[0] == QLatin1String("189")) {
            if (const std::optional<qint64> sub = wholeNumber(parts[1]))
                return byId.arg(*sub);
        }
        return {};
    }
    if (const std::optional<qint64> position = wholeNumber(streamOrder))
        return QStringLiteral("0:%1").arg(*position);
    if (container == QLatin1String("AVI") && number)
        return QStringLiteral("0:%1").arg(*number);
    // The only audio stream is the first one whatever the order.
    if (audioCount == QLatin1String("1") && index == 0)
        return QStringLiteral("0:a:0");
    return {};
}

namespace {

// The samples an MPEG audio frame holds, which the library does not give for MP3.
std::optional<qint64> mpegSamplesPerFrame(OpenedMedia &file, quint32 index)
{
    if (file.get(MediaLibrary::Audio, "Format", index) != "MPEG Audio")
        return std::nullopt;
    const QByteArray layer = file.get(MediaLibrary::Audio, "Format_Profile", index);
    if (layer == "Layer 1")
        return 384;
    if (layer == "Layer 2")
        return 1152;
    if (layer == "Layer 3")
        return file.get(MediaLibrary::Audio, "Format_Version", index) == "Version 1" ? 1152 : 576;
    return std::nullopt;
}

// The play time in milliseconds as the frames times the samples per frame over the rate;
// empty when the library counted no frames.
QByteArray playTimeFromFrames(OpenedMedia &file, quint32 index)
{
    const std::optional<qint64> frames =
        figure(file.get(MediaLibrary::Audio, "FrameCount", index), qint64(1) << 40);
    if (!frames)
        return {};
    std::optional<qint64> samples =
        figure(file.get(MediaLibrary::Audio, "SamplesPerFrame", index), 1 << 20);
    if (!samples)
        samples = mpegSamplesPerFrame(file, index);
    // The first of several rates is the one the frames run at.
    const std::optional<qint64> rate = figure(
        file.get(MediaLibrary::Audio, "SamplingRate", index).split('/').first().trimmed(), MaxRate);
    if (!samples || !rate)
        return {};
    return QByteArray::number(
        std::ceil(double(*frames) * double(*samples) * 1000.0 / double(*rate)), 'f', 0);
}

} // namespace

namespace {

// An MP4 keeps a track that starts late in an empty edit ahead of its media: the library gives
// it as the track's Source_Delay for some codecs (AAC, FLAC) and, for others (AC-3, MPEG
// audio), only in the track's Duration, which counts its edits, beside its media's
// Source_Duration. It sets it against no other track, so it is set against the video here.
// An edit that skips the head of the media (a start before the video) is honoured by ffmpeg,
// which then leaves that head out of the output too: only a late start is lost.
qint64 editListStart(OpenedMedia &file, MediaLibrary::StreamKind kind, quint32 index)
{
    const auto ms = [&file, kind, index](const char *parameter) {
        bool ok = false;
        const double value = text(file.get(kind, parameter, index)).toDouble(&ok);
        return ok && std::abs(value) < 1e9 ? std::optional(value) : std::nullopt;
    };
    std::optional<double> start = ms("Source_Delay");
    if (!start) {
        const std::optional<double> media = ms("Source_Duration");
        const std::optional<double> edited = media ? ms("Duration") : std::nullopt;
        if (edited)
            start = *edited - *media;
    }
    return start && *start > 0 ? qRound64(*start) : 0;
}

QString editListDelay(OpenedMedia &file, quint32 index)
{
    if (text(file.get(MediaLibrary::General, "VideoCount")).toInt() < 1)
        return {};
    const qint64 audio = editListStart(file, MediaLibrary::Audio, index);
    return audio > 0 ? QString::number(audio - editListStart(file, MediaLibrary::Video, 0))
                     : QString();
}

// The probe of the audio stream index of an open file.
ProbeResult probeStream(MediaLibrary &lib, const QString &fileName,
                        std::optional<OpenedMedia> &file, quint32 index)
{
    ProbeResult result;
    const std::optional<qint64> count = figure(file->get(MediaLibrary::Audio, "StreamCount", index),
                                               std::numeric_limits<qint32>::max());
    if (!count || index >= *count)
        return result;
    result.hasAudio = true;
    result.track = int(index) + 1;

    QByteArray playTime = file->get(MediaLibrary::General, "PlayTime");
    if (playTime.isEmpty()) {
        // Raw ADTS and MP3 without a header give their play time only once read in full.
        file.reset();
        lib.option("ParseSpeed", "1");
        file.emplace(lib, fileName);
        playTime = file->get(MediaLibrary::General, "PlayTime");
        if (playTime.isEmpty())
            playTime = playTimeFromFrames(*file, index);
    }
    if (!playTime.isEmpty()) {
        result.durationsec = durationFromPlayTime(playTime);
    } else {
        // No play time: take the whole file as audio at the stream's byte rate.
        const qint32 size = numbers::readInteger(file->get(MediaLibrary::General, "FileSize"));
        const qint32 bitRate =
            numbers::readInteger(file->get(MediaLibrary::Audio, "BitRate", index));
        result.durationsec = numbers::divide(size, bitRate / 8, QStringLiteral("duration"));
    }

    const QString unknown = QStringLiteral("unknown");
    QString codec = text(file->get(MediaLibrary::Audio, "Codec_String", index));
    // CAF and newer formats have no legacy codec name.
    if (codec.isEmpty())
        codec = text(file->get(MediaLibrary::Audio, "Format", index));
    result.summary = codec + QLatin1Char(' ');
    const std::optional<QString> rate =
        figures(file->get(MediaLibrary::Audio, "SamplingRate", index), MaxRate);
    result.rate = rate.value_or(QString());
    result.summary += rate.value_or(unknown) + QLatin1String("rate ");
    const std::optional<QString> channels =
        figures(file->get(MediaLibrary::Audio, "Channels", index), MaxChannels);
    result.channels = channels.value_or(QString());
    result.summary += channels.value_or(unknown) + QLatin1String("channels ");
    result.summary +=
        text(file->get(MediaLibrary::Audio, "BitRate", index)) + QLatin1String("bitrate ");
    result.summary += QString::number(result.durationsec) + QLatin1String("sec");

    const QString container = text(file->get(MediaLibrary::General, "Format"));
    const QString audioCount = text(file->get(MediaLibrary::General, "AudioCount"));
    const QString streamOrder = text(file->get(MediaLibrary::Audio, "StreamOrder", index));
    const QString id = text(file->get(MediaLibrary::Audio, "ID", index));
    result.stream = streamSpecifier(
        container, audioCount, streamOrder, id,
        container == QLatin1String("Ogg") ? file->oggSerials() : QList<quint32>(), index);
    result.duration = text(file->get(MediaLibrary::Audio, "Duration", index));
    result.audioCount = audioCount;
    result.videoDelay = text(file->get(MediaLibrary::Audio, "Video_Delay", index));
    if (result.videoDelay.isEmpty() &&
        (container == QLatin1String("MPEG-4") || container == QLatin1String("QuickTime")))
        result.videoDelay = editListDelay(*file, index);
    return result;
}

} // namespace

ProbeResult probeSource(MediaLibrary &lib, const QString &fileName)
{
    std::optional<OpenedMedia> file(std::in_place, lib, fileName);
    return probeStream(lib, fileName, file, 0);
}

namespace {

AudioTrack readTrack(OpenedMedia &file, const QString &container, const QString &audioCount,
                     const QList<quint32> &serials, quint32 index)
{
    const auto get = [&file, index](const char *parameter) {
        return file.get(MediaLibrary::Audio, parameter, index);
    };
    AudioTrack track;
    track.number = int(index) + 1;
    track.language = text(get("Language"));
    track.codec = text(get("Format"));
    track.channels = figures(get("Channels"), MaxChannels).value_or(QString());
    track.layout = text(get("ChannelLayout"));
    track.rate = figures(get("SamplingRate"), MaxRate).value_or(QString());
    const std::optional<qint64> bitRate = figure(get("BitRate"), qint64(1) << 40);
    track.bitRate = bitRate ? QString::number(*bitRate) : QString();
    track.title = text(get("Title"));
    track.isDefault = get("Default") == "Yes";
    track.stream = streamSpecifier(container, audioCount, text(get("StreamOrder")), text(get("ID")),
                                   serials, index);
    return track;
}

QList<AudioTrack> readTracks(OpenedMedia &file)
{
    QList<AudioTrack> tracks;
    const std::optional<qint64> count =
        figure(file.get(MediaLibrary::Audio, "StreamCount"), std::numeric_limits<qint32>::max());
    if (!count)
        return tracks;
    const QString container = text(file.get(MediaLibrary::General, "Format"));
    const QString audioCount = text(file.get(MediaLibrary::General, "AudioCount"));
    const QList<quint32> serials =
        container == QLatin1String("Ogg") ? file.oggSerials() : QList<quint32>();
    for (qint64 index = 0; index < *count; ++index)
        tracks.append(readTrack(file, container, audioCount, serials, quint32(index)));
    return tracks;
}

} // namespace

QList<AudioTrack> audioTracks(MediaLibrary &lib, const QString &fileName)
{
    OpenedMedia file(lib, fileName);
    return readTracks(file);
}

ProbeResult probeTrack(MediaLibrary &lib, const QString &fileName, const QString &choice,
                       QString &refusal)
{
    std::optional<OpenedMedia> file(std::in_place, lib, fileName);
    const QList<AudioTrack> tracks = readTracks(*file);
    if (tracks.isEmpty())
        return {};
    const int chosen = chooseTrack(tracks, choice);
    if (chosen < 0) {
        refusal = QStringLiteral("\"%1\" has no audio track %2 (it has %3).")
                      .arg(fileName, choice)
                      .arg(tracks.size());
        return {};
    }
    return probeStream(lib, fileName, file, quint32(chosen));
}

qint64 delayMs(const QString &videoDelay)
{
    // The reply is hostile text: anything but a plain figure of sane size is no delay.
    bool ok = false;
    const double ms = videoDelay.trimmed().toDouble(&ok);
    if (!ok || videoDelay.size() > 12 || !(std::abs(ms) < 1e10))
        return 0;
    return qRound64(ms);
}

QString delayNote(const QString &videoDelay)
{
    const qint64 ms = delayMs(videoDelay);
    if (ms == 0)
        return {};
    return QStringLiteral("The audio starts %1 ms %2 the video; the output keeps no start time, "
                          "so give it to the muxer (mkvmerge --sync 0:%3)")
        .arg(qAbs(ms))
        .arg(ms > 0 ? QStringLiteral("after") : QStringLiteral("before"))
        .arg(ms);
}

QStringList notes(const ProbeResult &probed, const QString &fileName)
{
    QStringList lines;
    bool ok = false;
    const int count = probed.audioCount.toInt(&ok);
    if (ok && count > 1)
        lines.append(QStringLiteral("The source has %1 audio tracks and the first is converted; "
                                    "kelvane-convert --list-tracks \"%2\" lists them all")
                         .arg(count)
                         .arg(fileName));
    if (const QString delay = delayNote(probed.videoDelay); !delay.isEmpty())
        lines.append(delay);
    return lines;
}

} // namespace probe
