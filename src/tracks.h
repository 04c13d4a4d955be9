#pragma once

#include "probe.h"

#include <QList>
#include <QString>

// Which audio track of a source a command converts, and how a list of tracks shows them.
//
// Invariant: a choice is "" (the track flagged default, else the first), a track number from 1
// ("2"), or "lang:" and a language code (the first track in that language); validChoice() is
// the one place that says which texts are choices.
namespace probe {

// Whether choice is a choice as above.
bool validChoice(const QString &choice);

// The three-letter code (ISO 639-2/T) of a language given as a two- or three-letter code or an
// English name, whatever the case ("en", "eng", "English", "en-US"); the text in lower case
// when it names no language of the table, empty for an empty text.
QString languageCode(const QString &language);

// The position in tracks of the track choice names; -1 when it names none.
int chooseTrack(const QList<AudioTrack> &tracks, const QString &choice);

// One line of a list of tracks: number, language, codec, channels, rate, bit rate, title and
// "default" where flagged; "-" for what the file does not say.
QString trackLine(const AudioTrack &track);

// "5.1" for six channels with a low-frequency one, "2.0" for two without; "" when unknown.
QString channelsShown(const AudioTrack &track);

} // namespace probe
