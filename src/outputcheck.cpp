#include "outputcheck.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace outputcheck {

namespace {

QStringList linesOf(const QByteArray &ffmpegOutput)
{
    // Progress lines end in a carriage return; what follows one is a message of its own.
    static const QRegularExpression breaks(QStringLiteral("[\r\n]"));
    return QString::fromUtf8(ffmpegOutput).split(breaks, Qt::SkipEmptyParts);
}

std::optional<qint64> number(const QString &text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// libmediainfo gives two figures ("48000 / 24000", "2 / 1") where a stream has two views of
// itself (SBR, parametric stereo); either is that stream.
bool oneOf(const QString &texts, int value)
{
    const QStringList parts = texts.split(QLatin1Char('/'));
    return std::any_of(parts.begin(), parts.end(),
                       [value](const QString &part) { return number(part) == value; });
}

QString secondsOf(qint64 samples, int rate)
{
    return QString::number(rate > 0 ? double(samples) / rate : 0.0, 'f', 2);
}

// What libmediainfo says of a raw output's audio stream.
struct Facts
{
    QString format, profile, rate, channels, layout, samples, duration;
};

Facts factsOf(MediaLibrary &library, const QString &path)
{
    // Opened here, on the job's thread, which writes in that folder anyway: the library's
    // helper then needs no child of its own to open it.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    std::optional<OpenedMedia> opened;
    if (fd >= 0)
        opened.emplace(library, fd, path);
    else
        opened.emplace(library, path);
    OpenedMedia &file = *opened;
    constexpr MediaLibrary::StreamKind Audio = MediaLibrary::Audio;
    const QList<QByteArray> answers = file.getMany({{Audio, 0, "Format"},
                                                    {Audio, 0, "Format_Profile"},
                                                    {Audio, 0, "SamplingRate"},
                                                    {Audio, 0, "Channels"},
                                                    {Audio, 0, "ChannelLayout"},
                                                    {Audio, 0, "SamplingCount"},
                                                    {Audio, 0, "Duration"}});
    const auto text = [&answers](qsizetype i) { return QString::fromUtf8(answers.value(i)); };
    return {text(0), text(1), text(2), text(3), text(4), text(5), text(6)};
}

} // namespace

QString writeFailure(const QByteArray &ffmpegOutput)
{
    static const char *const failures[] = {"Error writing trailer", "av_interleaved_write_frame()",
                                           "Error submitting a packet to the muxer",
                                           "Error muxing a packet", "Error closing file"};
    // Only as the end of one of ffmpeg's own messages: indented lines are the file's tags.
    static const char *const causes[] = {": No space left on device", ": Disk quota exceeded",
                                         ": File too large"};
    for (const QString &line : linesOf(ffmpegOutput)) {
        QString text = line.trimmed();
        for (const char *failure : failures) {
            if (text.contains(QLatin1String(failure)))
                return text;
        }
        if (line.at(0).isSpace())
            continue;
        for (const char *cause : causes) {
            if (text.endsWith(QLatin1String(cause)))
                return text;
        }
    }
    return {};
}

QString readFailure(const QByteArray &ffmpegOutput)
{
    // Errors a read of a file fails with where the medium or its connection fails.
    static const char *const causes[] = {"Input/output error",
                                         "No such device",
                                         "No such device or address",
                                         "Stale file handle",
                                         "Transport endpoint is not connected",
                                         "Connection timed out",
                                         "Connection reset by peer",
                                         "Host is down",
                                         "Software caused connection abort"};
    // ffmpeg 5 names the input, later ones its demuxer.
    static const char *const failures[] = {"Error during demuxing: ",
                                           "Error retrieving a packet from demuxer: "};
    static const QRegularExpression input(QStringLiteral("^Input #0, .*, from '(.*)':$"),
                                          QRegularExpression::MultilineOption);
    const QStringList lines = linesOf(ffmpegOutput);
    const QRegularExpressionMatch named = input.match(lines.join(u'\n'));
    const QString prefix = named.hasMatch() ? named.captured(1) + QStringLiteral(": ") : QString();
    for (const QString &line : lines) {
        if (line.at(0).isSpace())
            continue; // the file's tags
        QString text = line.trimmed();
        QStringView cause;
        if (!prefix.isEmpty() && text.startsWith(prefix)) {
            cause = QStringView(text).mid(prefix.size());
        } else {
            for (const char *failure : failures) {
                if (const qsizetype at = text.indexOf(QLatin1String(failure)); at >= 0)
                    cause = QStringView(text).mid(at + qsizetype(std::strlen(failure)));
            }
        }
        for (const char *known : causes) {
            if (cause == QLatin1String(known))
                return text;
        }
    }
    return {};
}

std::optional<Written> written(const QByteArray &ffmpegOutput)
{
    static const QRegularExpression stats(
        QStringLiteral("Output stream #0:\\d+ \\(audio\\): (\\d+) frames encoded \\((\\d+) "
                       "samples\\); (\\d+) packets muxed \\((\\d+) bytes\\)"));
    const QRegularExpressionMatch m = stats.match(QString::fromUtf8(ffmpegOutput));
    if (!m.hasMatch())
        return std::nullopt;
    return Written{m.captured(2).toLongLong(), m.captured(4).toLongLong()};
}

std::optional<MappedInput> mappedInput(const QByteArray &ffmpegOutput)
{
    const QString text = QString::fromUtf8(ffmpegOutput);
    static const QRegularExpression mapping(
        QStringLiteral("Stream mapping:\\s*Stream #0:(\\d+) -> #0:0\\b"));
    const QRegularExpressionMatch mapped = mapping.match(text);
    if (!mapped.hasMatch())
        return std::nullopt;
    MappedInput input;
    input.stream = QStringLiteral("0:") + mapped.captured(1);
    // The input's streams are described before the mapping, the output's after it.
    const QRegularExpression described(
        QStringLiteral("^\\s*Stream #%1(?:\\[[^\\]]*\\])?(?:\\([^)]*\\))?: Audio: ([^\\r\\n]*)")
            .arg(QRegularExpression::escape(input.stream)),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch line =
        described.match(QStringView(text).left(mapped.capturedStart()));
    if (!line.hasMatch())
        return input;
    input.codec = line.captured(1).section(QLatin1Char(' '), 0, 0).remove(QLatin1Char(','));
    static const QRegularExpression rateAndLayout(QStringLiteral("(\\d+) Hz, ([^,]+)"));
    const QRegularExpressionMatch figures = rateAndLayout.match(line.captured(1));
    if (figures.hasMatch()) {
        input.rate = figures.captured(1).toInt();
        input.channels = channelCount(figures.captured(2).trimmed()).value_or(0);
    }
    return input;
}

std::optional<int> channelCount(const QString &layout)
{
    static const QHash<QString, int> named = {
        {QStringLiteral("mono"), 1},       {QStringLiteral("stereo"), 2},
        {QStringLiteral("downmix"), 2},    {QStringLiteral("2.1"), 3},
        {QStringLiteral("3.0"), 3},        {QStringLiteral("3.0(back)"), 3},
        {QStringLiteral("4.0"), 4},        {QStringLiteral("quad"), 4},
        {QStringLiteral("quad(side)"), 4}, {QStringLiteral("3.1"), 4},
        {QStringLiteral("5.0"), 5},        {QStringLiteral("5.0(side)"), 5},
        {QStringLiteral("4.1"), 5},        {QStringLiteral("5.1"), 6},
        {QStringLiteral("5.1(side)"), 6},  {QStringLiteral("6.0"), 6},
        {QStringLiteral("6.0(front)"), 6}, {QStringLiteral("hexagonal"), 6},
        {QStringLiteral("6.1"), 7},        {QStringLiteral("6.1(back)"), 7},
        {QStringLiteral("6.1(front)"), 7}, {QStringLiteral("7.0"), 7},
        {QStringLiteral("7.0(front)"), 7}, {QStringLiteral("7.1"), 8},
        {QStringLiteral("7.1(wide)"), 8},  {QStringLiteral("7.1(wide-side)"), 8},
        {QStringLiteral("7.1(top)"), 8},   {QStringLiteral("octagonal"), 8},
        {QStringLiteral("cube"), 8},       {QStringLiteral("5.1.2"), 8},
        {QStringLiteral("5.1.4"), 10},     {QStringLiteral("7.1.2"), 10},
        {QStringLiteral("7.1.4"), 12},     {QStringLiteral("7.2.3"), 12},
        {QStringLiteral("9.1.4"), 14},     {QStringLiteral("hexadecagonal"), 16},
        {QStringLiteral("22.2"), 24},
    };
    if (const auto it = named.constFind(layout); it != named.constEnd())
        return *it;
    // A layout without a name: "3 channels", "3 channels (FL+FR+LFE)", or its channels' names.
    static const QRegularExpression counted(QStringLiteral("^(\\d+) channels?\\b"));
    if (const QRegularExpressionMatch m = counted.match(layout); m.hasMatch())
        return m.captured(1).toInt();
    static const QRegularExpression listed(
        QStringLiteral("^[A-Za-z]+[0-9]*(\\+[A-Za-z]+[0-9]*)+$"));
    if (listed.match(layout).hasMatch())
        return int(layout.count(QLatin1Char('+'))) + 1;
    return std::nullopt;
}

QString expectedLayout(const QString &codec, const QString &channels)
{
    if (codec != QLatin1String("ac3"))
        return {};
    if (channels == QLatin1String("1"))
        return QStringLiteral("M");
    if (channels == QLatin1String("2"))
        return QStringLiteral("L R");
    if (channels == QLatin1String("6"))
        return QStringLiteral("L R C LFE Ls Rs");
    return {};
}

QString problem(MediaLibrary &library, const QString &path, const Expected &expected,
                const QByteArray &ffmpegOutput)
{
    const QString failure = writeFailure(ffmpegOutput);
    if (!failure.isEmpty())
        return QStringLiteral("the output file was not written whole: ffmpeg reported \"%1\"")
            .arg(failure);
    const QString readError = readFailure(ffmpegOutput);
    if (!readError.isEmpty())
        return QStringLiteral("the source was not read to its end: ffmpeg reported \"%1\"")
            .arg(readError);

    if (const std::optional<MappedInput> input = mappedInput(ffmpegOutput)) {
        // ffmpeg describes HE-AAC as decoded, the library may give its core: SBR doubles the
        // rate, parametric stereo makes two channels of one. Opus is always decoded at 48 kHz,
        // whatever rate its header says the audio had before it was encoded.
        const bool aac = input->codec == QLatin1String("aac");
        const bool opus = input->codec == QLatin1String("opus");
        const bool otherRate =
            input->rate > 0 && !expected.shownRate.isEmpty() &&
            !oneOf(expected.shownRate, input->rate) &&
            !(aac && input->rate % 2 == 0 && oneOf(expected.shownRate, input->rate / 2)) &&
            !(opus && input->rate == 48000);
        const bool otherChannels =
            input->channels > 0 && !expected.shownChannels.isEmpty() &&
            !oneOf(expected.shownChannels, input->channels) &&
            !(aac && input->channels == 2 && oneOf(expected.shownChannels, 1));
        if (otherRate || otherChannels)
            return QStringLiteral("ffmpeg encoded the source's stream %1 (%2 Hz, %3 channels), "
                                  "not the one the summary shows (%4 Hz, %5 channels)")
                .arg(input->stream)
                .arg(input->rate)
                .arg(input->channels)
                .arg(expected.shownRate, expected.shownChannels);
    }

    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("ffmpeg wrote no output file");
    if (info.size() == 0)
        return QStringLiteral("the output file is empty");

    // Everything the check may need, asked at once: a library in another process answers in
    // one exchange instead of one per value.
    const Facts facts = factsOf(library, path);
    const QString &format = facts.format;
    const bool formatOk =
        expected.codec == QLatin1String("ac3")
            ? format == QLatin1String("AC-3")
            : format == QLatin1String("MPEG Audio") && facts.profile == QLatin1String("Layer 2");
    if (!formatOk)
        return QStringLiteral("the output file is not %1 audio").arg(expected.codec.toUpper());
    const QString &gotRate = facts.rate;
    if (gotRate != expected.rate)
        return QStringLiteral("the output file has a sampling rate of %1 Hz, not %2 Hz")
            .arg(gotRate, expected.rate);
    const QString &gotChannels = facts.channels;
    if (gotChannels != expected.channels)
        return QStringLiteral("the output file's channel count is %1, not %2")
            .arg(gotChannels, expected.channels);
    // The count alone would pass six channels in another order, or 6.1 folded into five
    // fronts: the layout says where each one went. libmediainfo gives none for MPEG audio.
    const QString &gotLayout = facts.layout;
    const QString wantLayout = expectedLayout(expected.codec, expected.channels);
    const bool surround = expected.channels == QLatin1String("6");
    if ((!gotLayout.isEmpty() || surround) && !wantLayout.isEmpty() && gotLayout != wantLayout)
        return QStringLiteral("the output file's channel layout is \"%1\", not \"%2\"")
            .arg(gotLayout, wantLayout);

    // ffmpeg prints its summary at the end of every run it finished; an encoder that does not
    // (a wrapper that lowers the log level) is only held to its write errors and the format.
    const std::optional<Written> wrote = written(ffmpegOutput);
    if (!wrote)
        return {};
    // A container may add to the packets, never take from them.
    if (info.size() < wrote->bytes)
        return QStringLiteral("the output file holds %1 of the %2 bytes ffmpeg wrote")
            .arg(info.size())
            .arg(wrote->bytes);

    const int rate = gotRate.toInt();
    bool knownLength = false;
    const double promisedMs = expected.shownDuration.trimmed().toDouble(&knownLength);
    const double promised = knownLength ? promisedMs * rate / 1000 : 0;
    if (double(wrote->samples) * 2 < promised)
        return QStringLiteral("the source was not read to its end: ffmpeg encoded %1 s of the "
                              "%2 s its audio stream lasts")
            .arg(secondsOf(wrote->samples, rate), secondsOf(qint64(promised), rate));
    std::optional<qint64> held = number(facts.samples);
    if (!held) {
        if (const std::optional<qint64> ms = number(facts.duration))
            held = *ms * rate / 1000;
    }
    if (!held)
        return QStringLiteral("the length of the output file cannot be read");
    // Whole frames hold at least what was encoded, the last one padded; libmediainfo's count
    // can come from a duration in milliseconds, so one millisecond is allowed for.
    if (*held + rate / 1000 < wrote->samples)
        return QStringLiteral("the output file holds %1 of the %2 samples ffmpeg encoded (%3 s "
                              "of %4 s)")
            .arg(*held)
            .arg(wrote->samples)
            .arg(secondsOf(*held, rate), secondsOf(wrote->samples, rate));
    return {};
}

namespace {

struct StreamCount
{
    QString kind;
    qint64 packets = 0;
    qint64 bytes = 0;
    qint64 samples = -1; // encoded samples; -1 for a copied stream
};

// ffmpeg's per-stream lines of its summary, by stream index, for "Input" or "Output".
QMap<int, StreamCount> streamCounts(const QString &text, const QString &side)
{
    const QRegularExpression line(
        QStringLiteral("^\\s*%1 stream #0:(\\d+) \\((\\w+)\\): (?:\\d+ frames encoded(?: "
                       "\\((\\d+) samples\\))?; )?(\\d+) packets (?:read|muxed) \\((\\d+) bytes\\)")
            .arg(side),
        QRegularExpression::MultilineOption);
    QMap<int, StreamCount> counts;
    for (auto it = line.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        counts.insert(m.captured(1).toInt(),
                      {m.captured(2), m.captured(4).toLongLong(), m.captured(5).toLongLong(),
                       m.captured(3).isEmpty() ? -1 : m.captured(3).toLongLong()});
    }
    return counts;
}

std::optional<MediaLibrary::StreamKind> timedKind(const QString &ffmpegKind)
{
    if (ffmpegKind == QLatin1String("video"))
        return MediaLibrary::Video;
    if (ffmpegKind == QLatin1String("audio"))
        return MediaLibrary::Audio;
    if (ffmpegKind == QLatin1String("subtitle"))
        return MediaLibrary::Text;
    return std::nullopt;
}

// How many streams of kind libmediainfo lists in file.
qint64 countOf(OpenedMedia &file, MediaLibrary::StreamKind kind)
{
    const char *counted = kind == MediaLibrary::Video   ? "VideoCount"
                          : kind == MediaLibrary::Audio ? "AudioCount"
                                                        : "TextCount";
    return number(QString::fromUtf8(file.get(MediaLibrary::General, counted))).value_or(0);
}

// How long, in milliseconds, libmediainfo says the stream-th stream of kind in file lasts; none
// where it gives no length.
std::optional<double> durationOf(OpenedMedia &file, MediaLibrary::StreamKind kind, int stream)
{
    bool ok = false;
    const double ms = QString::fromUtf8(file.get(kind, "Duration", quint32(stream))).toDouble(&ok);
    return ok && ms >= 0 ? std::optional(ms) : std::nullopt;
}

// The positions among the streams of their kind, by ffmpeg's stream index.
QHash<int, int> positionsInKind(const QMap<int, StreamCount> &streams)
{
    QHash<QString, int> seen;
    QHash<int, int> positions;
    for (auto it = streams.cbegin(); it != streams.cend(); ++it)
        positions.insert(it.key(), seen[it->kind]++);
    return positions;
}

// How many streams of ffmpeg's kind there are.
qint64 ofKind(const QMap<int, StreamCount> &streams, const QString &kind)
{
    return std::count_if(streams.cbegin(), streams.cend(),
                         [&kind](const StreamCount &s) { return s.kind == kind; });
}

// The file ffmpeg read, as its "Input #0" line names it.
QString sourceRead(const QString &ffmpegOutput)
{
    static const QRegularExpression input(
        QStringLiteral("^Input #0, [^\n]*?, from '(.*?)':\r?\n  (?:Metadata|Duration):"),
        QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
    return input.match(ffmpegOutput).captured(1);
}

} // namespace

QString containerProblem(MediaLibrary &library, const QString &path,
                         const ContainerExpected &expected, const QByteArray &ffmpegOutput)
{
    const QString failure = writeFailure(ffmpegOutput);
    if (!failure.isEmpty())
        return QStringLiteral("the output file was not written whole: ffmpeg reported \"%1\"")
            .arg(failure);
    const QString readError = readFailure(ffmpegOutput);
    if (!readError.isEmpty())
        return QStringLiteral("the source was not read to its end: ffmpeg reported \"%1\"")
            .arg(readError);

    const QString text = QString::fromUtf8(ffmpegOutput);
    const QMap<int, StreamCount> read = streamCounts(text, QStringLiteral("Input"));
    const QMap<int, StreamCount> muxed = streamCounts(text, QStringLiteral("Output"));
    if (read.isEmpty() || muxed.isEmpty())
        return QStringLiteral("ffmpeg's summary of the streams it copied is missing");
    static const QRegularExpression mapping(
        QStringLiteral("^\\s*Stream #0:(\\d+) -> #0:(\\d+) \\((.*)\\)\\s*$"),
        QRegularExpression::MultilineOption);
    QHash<int, int> copiedTo; // input stream -> output stream
    int encodedFrom = -1;
    int encodedTo = -1;
    for (auto it = mapping.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(3) == QLatin1String("copy")) {
            copiedTo.insert(m.captured(1).toInt(), m.captured(2).toInt());
        } else if (encodedTo < 0) {
            encodedFrom = m.captured(1).toInt();
            encodedTo = m.captured(2).toInt();
        } else {
            return QStringLiteral("ffmpeg encoded more than one stream");
        }
    }
    if (encodedTo < 0 || !muxed.contains(encodedTo) || muxed[encodedTo].samples < 0)
        return QStringLiteral("ffmpeg's summary names no encoded audio stream");

    qint64 bytesMuxed = 0;
    for (const StreamCount &out : muxed)
        bytesMuxed += out.bytes;
    int audioWritten = 0;
    for (const StreamCount &out : muxed)
        audioWritten += out.kind == QLatin1String("audio") ? 1 : 0;
    for (auto in = read.cbegin(); in != read.cend(); ++in) {
        const int index = in.key();
        const bool left = (expected.replaced && index == encodedFrom) ||
                          (!expected.dataCopied && in->kind == QLatin1String("data"));
        const auto to = copiedTo.constFind(index);
        if (to == copiedTo.cend()) {
            if (left)
                continue;
            return QStringLiteral("the source's stream 0:%1 (%2) was not copied")
                .arg(index)
                .arg(in->kind);
        }
        if (expected.replaced && index == encodedFrom)
            return QStringLiteral("the source's stream 0:%1 was copied, not replaced").arg(index);
        const StreamCount out = muxed.value(*to);
        if (out.packets != in->packets || out.bytes != in->bytes)
            return QStringLiteral("the source's stream 0:%1 (%2) was copied with %3 of its %4 "
                                  "packets (%5 of %6 bytes)")
                .arg(index)
                .arg(in->kind)
                .arg(out.packets)
                .arg(in->packets)
                .arg(out.bytes)
                .arg(in->bytes);
    }

    static const QRegularExpression described(QStringLiteral("(\\d+) Hz, ([^,]+)"));
    const QRegularExpression inputLine(
        QStringLiteral("^\\s*Stream #0:%1(?:\\[[^\\]]*\\])?(?:\\([^)]*\\))?: Audio: ([^\\r\\n]*)")
            .arg(encodedFrom),
        QRegularExpression::MultilineOption);
    if (const QRegularExpressionMatch line = inputLine.match(text); line.hasMatch()) {
        const QRegularExpressionMatch figures = described.match(line.captured(1));
        const int rate = figures.hasMatch() ? figures.captured(1).toInt() : 0;
        const int channels =
            figures.hasMatch() ? channelCount(figures.captured(2).trimmed()).value_or(0) : 0;
        if ((rate > 0 && !expected.track.shownRate.isEmpty() &&
             !oneOf(expected.track.shownRate, rate)) ||
            (channels > 0 && !expected.track.shownChannels.isEmpty() &&
             !oneOf(expected.track.shownChannels, channels)))
            return QStringLiteral("ffmpeg encoded the source's stream 0:%1 (%2 Hz, %3 "
                                  "channels), not the one the summary shows (%4 Hz, %5 channels)")
                .arg(encodedFrom)
                .arg(rate)
                .arg(channels)
                .arg(expected.track.shownRate, expected.track.shownChannels);
    }
    const int rate = expected.track.rate.toInt();
    bool knownLength = false;
    const double promisedMs = expected.track.shownDuration.trimmed().toDouble(&knownLength);
    const double promised = knownLength ? promisedMs * rate / 1000 : 0;
    const qint64 samples = muxed[encodedTo].samples;
    if (double(samples) * 2 < promised)
        return QStringLiteral("the source was not read to its end: ffmpeg encoded %1 s of the "
                              "%2 s its audio stream lasts")
            .arg(secondsOf(samples, rate), secondsOf(qint64(promised), rate));

    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("ffmpeg wrote no output file");
    if (info.size() < bytesMuxed)
        return QStringLiteral("the output file holds %1 of the %2 bytes ffmpeg wrote")
            .arg(info.size())
            .arg(bytesMuxed);
    OpenedMedia file(library, path);
    const QString format = QString::fromUtf8(file.get(MediaLibrary::General, "Format"));
    if (format != expected.format)
        return QStringLiteral("the output file is not a %1 file").arg(expected.format);
    const QString tracks = QString::fromUtf8(file.get(MediaLibrary::General, "AudioCount"));
    if (number(tracks) != audioWritten)
        return QStringLiteral("the output file holds %1 audio tracks, not %2")
            .arg(tracks.isEmpty() ? QStringLiteral("no") : tracks)
            .arg(audioWritten);
    // The library lists every audio track's format in the file's order.
    int position = 0;
    for (auto out = muxed.cbegin(); out != muxed.cend(); ++out)
        position += out.key() < encodedTo && out->kind == QLatin1String("audio") ? 1 : 0;
    const QStringList formats =
        QString::fromUtf8(file.get(MediaLibrary::General, "Audio_Format_List"))
            .split(QStringLiteral(" / "));
    const QString got = formats.value(position);
    const bool formatOk = expected.track.codec == QLatin1String("ac3")
                              ? got == QLatin1String("AC-3")
                              : got.startsWith(QLatin1String("MPEG Audio"));
    if (!formatOk)
        return QStringLiteral("the output file's audio track %1 is not %2 audio")
            .arg(position + 1)
            .arg(expected.track.codec.toUpper());
    // The new track as a raw output of it is checked: its rate, its channels and where they go,
    // and at least every sample ffmpeg encoded.
    const auto track = [&file, position](const char *parameter) {
        return QString::fromUtf8(file.get(MediaLibrary::Audio, parameter, quint32(position)));
    };
    const QString gotRate = track("SamplingRate");
    if (gotRate != expected.track.rate)
        return QStringLiteral("the output file's audio track %1 has a sampling rate of %2 Hz, "
                              "not %3 Hz")
            .arg(position + 1)
            .arg(gotRate, expected.track.rate);
    const QString gotChannels = track("Channels");
    if (gotChannels != expected.track.channels)
        return QStringLiteral("the output file's audio track %1 has %2 channels, not %3")
            .arg(position + 1)
            .arg(gotChannels, expected.track.channels);
    const QString gotLayout = track("ChannelLayout");
    const QString wantLayout = expectedLayout(expected.track.codec, expected.track.channels);
    if (!gotLayout.isEmpty() && !wantLayout.isEmpty() && gotLayout != wantLayout)
        return QStringLiteral("the output file's audio track %1 has the channel layout \"%2\", "
                              "not \"%3\"")
            .arg(position + 1)
            .arg(gotLayout, wantLayout);
    // The library counts a late start in an MP4 with the samples: the count is at least the
    // encoded one whenever the track is whole.
    std::optional<qint64> held = number(track("SamplingCount"));
    if (!held) {
        bool ok = false;
        const double ms = track("Duration").toDouble(&ok);
        if (ok && ms >= 0 && ms < 1e12)
            held = qint64(ms * rate / 1000);
    }
    if (!held || *held + rate / 1000 < samples)
        return QStringLiteral("the output file's audio track %1 holds %2 of the %3 samples "
                              "ffmpeg encoded")
            .arg(position + 1)
            .arg(held ? QString::number(*held) : QStringLiteral("an unknown number"))
            .arg(samples);

    // Equal counts still pass a stream whose timestamps were rewritten (stretched, shifted):
    // each copied stream must last as long as in the source, give or take one of its packets
    // on average (a frame of video or audio) and the library's rounding to a millisecond.
    const QString sourcePath = sourceRead(text);
    if (sourcePath.isEmpty())
        return QStringLiteral("ffmpeg's summary does not name the source it read");
    OpenedMedia source(library, sourcePath);
    // ffmpeg and the library list the streams of one kind in the file's order, but the library
    // also lists some that ffmpeg skips (a Matroska DVD button track): streams are paired by
    // their place among their kind where both list as many of that kind, and not otherwise.
    const QHash<int, int> readAt = positionsInKind(read);
    const QHash<int, int> muxedAt = positionsInKind(muxed);
    for (auto in = read.cbegin(); in != read.cend(); ++in) {
        const auto to = copiedTo.constFind(in.key());
        const std::optional<MediaLibrary::StreamKind> kind = timedKind(in->kind);
        if (to == copiedTo.cend() || !kind || countOf(source, *kind) != ofKind(read, in->kind) ||
            countOf(file, *kind) != ofKind(muxed, in->kind))
            continue;
        const std::optional<double> was = durationOf(source, *kind, readAt.value(in.key()));
        if (!was)
            continue; // nothing to hold the copy to
        const std::optional<double> is = durationOf(file, *kind, muxedAt.value(*to));
        const double allowed = *was / double(std::max<qint64>(1, in->packets)) + 1;
        if (!is || std::abs(*is - *was) > allowed)
            return QStringLiteral("the source's stream 0:%1 (%2) lasts %3 s, its copy %4")
                .arg(in.key())
                .arg(in->kind)
                .arg(*was / 1000, 0, 'f', 3)
                .arg(is ? QString::number(*is / 1000, 'f', 3) + QStringLiteral(" s")
                        : QStringLiteral("no time the library can read"));
    }
    return {};
}

} // namespace outputcheck
