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

FfmpegCommand build(const Choices &choices)
{
    FfmpegCommand cmd;
    cmd.program = QStringLiteral("ffmpeg");
    // At this level ffmpeg's summary says how many samples it encoded and how many bytes it
    // wrote, which is what the output is checked against.
    cmd.arguments = {QStringLiteral("-loglevel"), QStringLiteral("verbose"), QStringLiteral("-i"),
                     choices.source};
    if (!choices.stream.isEmpty())
        cmd.arguments += {QStringLiteral("-map"), choices.stream};
    cmd.arguments += {QStringLiteral("-ab"), choices.bitrate + QLatin1Char('k'),
                      QStringLiteral("-ar"), choices.rate,
                      QStringLiteral("-ac"), choices.channels};
    // Six channels are 5.1 by name, as AC3 holds them (ffmpeg's "5.1" has its surrounds at the
    // back): a 6.1 or 7.1 source is then mixed down with its surrounds kept.
    if (choices.channels == QLatin1String("6"))
        cmd.arguments += {QStringLiteral("-ch_layout"), QStringLiteral("5.1(side)")};
    cmd.arguments += {QStringLiteral("-acodec"), formats::codec(choices.format),
                      QStringLiteral("-y"), choices.output};
    return cmd;
}

} // namespace command
