#include "command.h"

QString FfmpegCommand::line() const
{
    QString text = program;
    const qsizetype source = arguments.indexOf(QStringLiteral("-i")) + 1;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const bool path = i == arguments.size() - 1 || (source > 0 && i == source);
        text += QLatin1Char(' ');
        text += path ? QLatin1Char('"') + arguments[i] + QLatin1Char('"') : arguments[i];
    }
    return text;
}

namespace command {

namespace {

FfmpegCommand reading(const QString &source)
{
    FfmpegCommand cmd;
    cmd.program = QStringLiteral("ffmpeg");
    // At this level ffmpeg's summary says how many samples it encoded and how many bytes it
    // wrote, which is what the output is checked against.
    cmd.arguments = {QStringLiteral("-loglevel"), QStringLiteral("verbose"), QStringLiteral("-i"),
                     source};
    return cmd;
}

// The encoder's options: for the only output stream, or for the output's stream named by
// suffix (":a:2") among others that are copied.
QStringList encoding(const Choices &choices, const QString &suffix)
{
    const bool only = suffix.isEmpty();
    QStringList arguments{only ? QStringLiteral("-ab") : QStringLiteral("-b") + suffix,
                          choices.bitrate + QLatin1Char('k'), QStringLiteral("-ar") + suffix,
                          choices.rate};
    // Three to five channels are only ever the source's own: without -ac ffmpeg keeps its
    // layout, where "-ac 3" would lay them out its own way (3.0 as 3.0(back), its centre mixed
    // into the others; 2.1 without its LFE; 4.1 as 5.0).
    if (const int count = choices.channels.toInt(); count < 3 || count > 5)
        arguments += {QStringLiteral("-ac") + suffix, choices.channels};
    // Six channels are 5.1 by name, as AC3 holds them (ffmpeg's "5.1" has its surrounds at the
    // back): a 6.1 or 7.1 source is then mixed down with its surrounds kept.
    if (choices.channels == QLatin1String("6"))
        arguments += {QStringLiteral("-ch_layout") + suffix, QStringLiteral("5.1(side)")};
    arguments += {only ? QStringLiteral("-acodec") : QStringLiteral("-c") + suffix,
                  formats::codec(choices.format)};
    return arguments;
}

struct Container
{
    QStringList extensions;
    QString muxer;
    QString name;
    QStringList codecs; // the audio it holds of ours; empty: refused, for the reason below
    QString refusal;
};

const QList<Container> &containers()
{
    static const QList<Container> table = {
        {{QStringLiteral("mkv"), QStringLiteral("mka"), QStringLiteral("mks")},
         QStringLiteral("matroska"),
         QStringLiteral("Matroska"),
         {QStringLiteral("ac3"), QStringLiteral("mp2")},
         {}},
        {{QStringLiteral("mp4"), QStringLiteral("m4v"), QStringLiteral("m4a")},
         QStringLiteral("mp4"),
         QStringLiteral("MP4"),
         {QStringLiteral("ac3"), QStringLiteral("mp2")},
         {}},
        // ffmpeg tags MP2 in QuickTime ".mp2", which libmediainfo does not read as MPEG audio:
        // such a track could not be checked.
        {{QStringLiteral("mov")},
         QStringLiteral("mov"),
         QStringLiteral("QuickTime"),
         {QStringLiteral("ac3")},
         QStringLiteral("ffmpeg tags MP2 in QuickTime \".mp2\", which libmediainfo cannot read "
                        "back to check the new track")},
        {{QStringLiteral("webm")},
         QStringLiteral("webm"),
         QStringLiteral("WebM"),
         {},
         QStringLiteral("WebM holds Opus and Vorbis audio only")},
        // ffmpeg's MPEG-TS muxer rewrites copied streams inside itself, where its own counts do
        // not see it: only streams that are already in its form (those of an MPEG-TS source,
        // MPEG-2 video, AC3 and MPEG audio) come out as they went in.
        {{QStringLiteral("ts"), QStringLiteral("m2ts"), QStringLiteral("mts")},
         QStringLiteral("mpegts"),
         QStringLiteral("MPEG-TS"),
         {},
         QStringLiteral("ffmpeg's MPEG-TS muxer does not keep copied streams as they are (H.264 "
                        "and AAC from other containers are rewritten, text subtitles become "
                        "data) and MPEG-TS holds no chapters or attachments")},
    };
    return table;
}

} // namespace

FfmpegCommand build(const Choices &choices)
{
    FfmpegCommand cmd = reading(choices.source);
    if (!choices.stream.isEmpty())
        cmd.arguments += {QStringLiteral("-map"), choices.stream};
    cmd.arguments += encoding(choices, {});
    cmd.arguments += {QStringLiteral("-y"), choices.output};
    return cmd;
}

FfmpegCommand buildInto(const Choices &choices, const Into &into)
{
    FfmpegCommand cmd = reading(choices.source);
    const auto map = [&cmd](const QString &specifier) {
        cmd.arguments += {QStringLiteral("-map"), specifier};
    };
    const auto audio = [](int n) { return QStringLiteral("0:a:%1").arg(n); };
    // Streams are named by kind and position, as ffmpeg counts them: an optional kind may be
    // missing, an audio track the probe counted may not.
    map(QStringLiteral("0:v?"));
    for (int n = 0; n < into.track; ++n)
        map(audio(n));
    if (!into.replace)
        map(audio(into.track));
    map(audio(into.track));
    for (int n = into.track + 1; n < into.audioTracks; ++n)
        map(audio(n));
    map(QStringLiteral("0:s?"));
    // An MP4's chapters come back as a data stream: the muxer writes them from the chapters.
    if (keepsAttachments(into.muxer)) {
        map(QStringLiteral("0:d?"));
        map(QStringLiteral("0:t?"));
    }
    const QString suffix = QStringLiteral(":a:%1").arg(into.replace ? into.track : into.track + 1);
    cmd.arguments += {QStringLiteral("-c"), QStringLiteral("copy")};
    cmd.arguments += encoding(choices, suffix);
    cmd.arguments += {QStringLiteral("-map_metadata"), QStringLiteral("0"),
                      QStringLiteral("-map_chapters"), QStringLiteral("0")};
    // One default audio track at most: the new one when asked; else the source's own, whose
    // flags a replacing track takes as ffmpeg copies them.
    if (into.makeDefault)
        cmd.arguments += {QStringLiteral("-disposition:a"), QStringLiteral("-default"),
                          QStringLiteral("-disposition") + suffix, QStringLiteral("+default")};
    else if (!into.replace)
        cmd.arguments += {QStringLiteral("-disposition") + suffix, QStringLiteral("-default")};
    cmd.arguments += {QStringLiteral("-f"), into.muxer, QStringLiteral("-y"), choices.output};
    return cmd;
}

QString intoMuxer(const QString &file, const QString &format, QString &why)
{
    const QString extension = file.section(QLatin1Char('.'), -1).toLower();
    const QString codec = formats::codec(format);
    QStringList known;
    for (const Container &c : containers()) {
        if (!c.codecs.isEmpty())
            known += c.extensions;
        if (!c.extensions.contains(extension))
            continue;
        if (c.codecs.contains(codec))
            return c.muxer;
        why = c.refusal.isEmpty()
                  ? QStringLiteral("%1 cannot hold %2 audio").arg(c.name, codec.toUpper())
                  : c.refusal;
        return {};
    }
    why = QStringLiteral("the containers are named by the extensions %1")
              .arg(known.join(QStringLiteral(", ")));
    return {};
}

bool keepsAttachments(const QString &muxer)
{
    return muxer == QLatin1String("matroska");
}

} // namespace command
