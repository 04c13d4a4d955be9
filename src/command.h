#pragma once

#include "formats.h"

#include <QString>
#include <QStringList>

// One encoder run: the program and its arguments.
struct FfmpegCommand
{
    QString program;
    QStringList arguments;

    // The one-line form the log shows, made from the list so the two always agree: the words
    // joined by blanks, the source (the word after the first -i) and the output (the last)
    // in double quotes as they are, nothing escaped.
    QString line() const;
};

// The new track back in a copy of its source's container, beside every stream of the source.
struct Into
{
    QString muxer;            // ffmpeg's muxer for the output ("matroska", "mp4", "mov")
    int track = 0;            // the converted track's position among the source's audio tracks
    int audioTracks = 1;      // how many audio tracks the source has
    bool replace = false;     // the converted track is left out
    bool makeDefault = false; // the new track is the only default audio track
};

namespace command {

// The list texts go in as the window holds them; the bitrate is in kbit/s, which today's
// ffmpeg only takes with its unit.
FfmpegCommand build(const Choices &choices);

// The one run that encodes the chosen track and writes it into choices.output with every
// stream of the source copied as it is: video, then audio with the new track right after the
// one it was made from, then subtitles, data and attachments, each kind in the source's order.
// The new track takes its language, title and start from the track it was made from.
FfmpegCommand buildInto(const Choices &choices, const Into &into);

// ffmpeg's muxer for a container named by its file's extension that holds format's audio;
// empty, and why set, when there is none.
QString intoMuxer(const QString &file, const QString &format, QString &why);

// The muxer writes a Matroska file: it holds data streams and attachments as they are.
bool keepsAttachments(const QString &muxer);

} // namespace command
