#pragma once

#include "mediainfo.h"

#include <QList>
#include <QString>
#include <QStringList>

// What one probe of a source found. The window shows the source's name before it probes, and
// takes these figures only from a probe that found audio: one that failed leaves the earlier
// ones.
//
// Invariant: every answer of the library is the file's own text, made up by whoever made the
// file, and becomes a value here alone (probeSource, serialsFromText). Texts are decoded as
// UTF-8, a broken sequence shown as U+FFFD, and cut to MaxShownText characters; the sampling
// rate and channel count are whole numbers in range (or several, " / " between them) or else
// unknown: empty here, "unknown" in the summary, so that no made-up figure reaches the output
// check. Whether there is audio is the library's count of audio streams, whatever the texts say.
struct ProbeResult
{
    bool hasAudio = false;
    qint32 durationsec = 0;
    QString summary;
    // The ffmpeg stream specifier of the stream the summary describes; empty when the file
    // does not say which of its streams that is.
    QString stream;
    // That stream's sampling rate and channel count, as the library gave them; empty when
    // unknown.
    QString rate;
    QString channels;
    // That stream's own duration in milliseconds, as the library gave it; empty when unknown.
    QString duration;
    // How many audio streams the file has, and by how many milliseconds that stream starts
    // after the first video frame (negative: before); both empty when the library gives none.
    QString audioCount;
    QString videoDelay;
    // The number of that stream among the file's audio streams, from 1.
    int track = 1;
};

// One audio stream of a file as a list of tracks shows it; texts and figures read as a probe
// reads them (unknown: empty).
struct AudioTrack
{
    int number = 0; // among the audio streams, from 1
    QString language;
    QString codec;
    QString channels;
    QString layout;
    QString rate;
    QString bitRate; // in bit/s
    QString title;
    bool isDefault = false;
    QString stream; // the ffmpeg stream specifier; empty when the file does not say
};

namespace probe {
// The log lines a probe calls for beside a conversion of fileName: that the file has more
// audio streams than the one converted, and that the audio starts apart from the video, with
// what to give a muxer, as a raw output keeps no start time.
QStringList notes(const ProbeResult &probed, const QString &fileName);
// The start apart from the video in whole milliseconds; 0 when it starts with the video or
// the start is unknown.
qint64 delayMs(const QString &videoDelay);
// The line about the start; empty when delayMs is 0.
QString delayNote(const QString &videoDelay);
} // namespace probe

namespace probe {

// A text of the file shown in the summary is cut to this many characters: a codec's name is a
// few words.
constexpr qsizetype MaxShownText = 64;

// What the summary shows for a file without audio, and the words a source without audio is
// refused with wherever a conversion is asked for.
constexpr QLatin1String NoAudio("No audio");

// The largest sampling rate and channel count taken as figures.
constexpr qint64 MaxRate = 1000000;
constexpr qint64 MaxChannels = 512;

// Probes fileName through lib; throws KelvaneError on a play time or size the library
// answered badly. A file whose play time the library leaves out is read again in full
// (ParseSpeed 1), and then timed by its frames if need be.
ProbeResult probeSource(MediaLibrary &lib, const QString &fileName);

// The same for the audio stream a track choice names (see chooseTrack); a choice that names no
// stream of the file sets refusal and returns a result without audio.
ProbeResult probeTrack(MediaLibrary &lib, const QString &fileName, const QString &choice,
                       QString &refusal);

// Every audio stream of fileName, in the library's order.
QList<AudioTrack> audioTracks(MediaLibrary &lib, const QString &fileName);

// Whole seconds from the library's play time in milliseconds (ceiling).
qint32 durationFromPlayTime(const QByteArray &playTime);

// Output size in kilobytes for a bitrate in kbit/s; wide, so that it never wraps.
qint64 estimateKb(const QString &bitrateText, qint32 durationsec);

QString estimateText(qint64 estimatedkb);

// The serial numbers of an Ogg file's streams in the order they begin, from the file's first
// bytes; empty when they do not start as an Ogg file.
QList<quint32> oggSerials(const QByteArray &head);

// The serial numbers the helper sent, decimal numbers between blanks; empty unless every one
// is a valid serial number.
QList<quint32> serialsFromText(const QByteArray &text);

// Names the library's first audio stream the way ffmpeg finds it: by PID in MPEG-TS, by
// stream id in MPEG-PS, by track ID in MPEG-4, as the first audio track in Matroska, by the
// position of its serial number in oggSerials in Ogg, by position elsewhere. Empty when the
// fields do not identify it.
// index is the stream's position among the audio streams, from 0.
QString streamSpecifier(const QString &container, const QString &audioCount,
                        const QString &streamOrder, const QString &id,
                        const QList<quint32> &oggSerials = {}, quint32 index = 0);

} // namespace probe
