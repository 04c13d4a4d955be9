#pragma once

#include "mediainfo.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Whether a finished encoder run left a whole file of the stream that was meant. ffmpeg can
// exit with 0 after it failed to write (a full disk) or to read (it takes a read error for the
// input's end), so its word alone is not enough: a run is whole only when ffmpeg reported no
// failed write and no failed read of its input, encoded at least half the samples the source
// stream's own duration promises (a read cut short where ffmpeg said nothing; late or gapped
// audio, which ffmpeg encodes without its gaps, stays above that), the file holds at least
// every byte ffmpeg handed to its muxer, and libmediainfo finds in it at least every sample
// ffmpeg encoded. Written samples are compared with samples, never with ffmpeg's time, which
// also counts where the source's audio starts late or has gaps. The figures come from ffmpeg's
// summary at "-loglevel verbose"; output without that summary is checked for write and read
// errors and format only.
namespace outputcheck {

// The first line of ffmpeg's output that reports a failed write; empty when there is none.
QString writeFailure(const QByteArray &ffmpegOutput);

// The first line of ffmpeg's output that reports a failed read of its input (which ffmpeg
// takes for the input's end); empty when there is none.
QString readFailure(const QByteArray &ffmpegOutput);

// What ffmpeg's summary says it encoded and handed to the muxer for the output's audio.
struct Written
{
    qint64 samples = 0;
    qint64 bytes = 0;
};
std::optional<Written> written(const QByteArray &ffmpegOutput);

// The input stream ffmpeg says it mapped to the output, as its "Stream #0:N" line describes
// it; a figure ffmpeg left out is 0.
struct MappedInput
{
    QString stream; // "0:1"
    QString codec;  // ffmpeg's decoder name, "aac"
    int rate = 0;
    int channels = 0;
};
std::optional<MappedInput> mappedInput(const QByteArray &ffmpegOutput);

// The channel count of one of ffmpeg's layout names ("mono", "5.1(side)", "3 channels",
// "FL+FR+LFE").
std::optional<int> channelCount(const QString &layout);

// What the job was asked for: the output's codec ("ac3", "mp2"), rate and channel count, and
// the source stream the summary showed (libmediainfo's texts, empty when unknown).
struct Expected
{
    QString codec;
    QString rate;
    QString channels;
    QString shownRate;
    QString shownChannels;
    QString shownDuration; // milliseconds
};

// libmediainfo's ChannelLayout of an output of codec with channels, as ffmpeg lays them out
// (5.1 for six); empty where the library gives none to compare.
QString expectedLayout(const QString &codec, const QString &channels);

// Empty when path holds what was expected, whole; otherwise what is wrong, as a phrase for
// "Conversion failed: %1".
QString problem(MediaLibrary &library, const QString &path, const Expected &expected,
                const QByteArray &ffmpegOutput);

// A copy of the source's container with the new track in it. ffmpeg's summary counts, for
// each stream, the packets it read and the packets and bytes it muxed: that is exact and
// needs no second pass over the streams. The output is whole when every stream of the source (but
// the one replaced, and an MP4's data streams, whose chapters the muxer writes anew) was copied
// with as many packets and bytes as were read of it, the new track was encoded from the stream the
// summary shows and holds at least half the samples that stream's duration promises, the
// file holds every byte muxed, and libmediainfo finds it to be the container asked for with
// as many audio tracks as were written and the new track in its place as a raw output of it
// would be: its format, rate, channel count and layout, and at least every sample encoded.
// Counts alone pass a stream whose timestamps were rewritten, so libmediainfo also reads the
// source ffmpeg names in its "Input #0" line: every copied video, audio and subtitle stream
// whose length it gives lasts as long in the output, within one of its packets on average
// (ffmpeg's own re-mux moves an AAC track's end by most of a frame) and a millisecond. Streams
// are paired by their place among their kind, and only where ffmpeg and the library list as
// many of that kind (the library also lists tracks ffmpeg skips).
struct ContainerExpected
{
    Expected track;         // the new track, as a raw output of it would be
    QString format;         // libmediainfo's name of the container: "Matroska", "MPEG-4"
    bool replaced = false;  // the track it was made from is left out
    bool dataCopied = true; // data streams are copied (Matroska), not written anew (MP4)
};

QString containerProblem(MediaLibrary &library, const QString &path,
                         const ContainerExpected &expected, const QByteArray &ffmpegOutput);

} // namespace outputcheck
