/*
 * Maps language texts to one three-letter code through a fixed table, checks and resolves
 * audio-track choices against a list of probed tracks, and formats a track as one line of a
 * listing. languageCode is the common key: chooseTrack compares a "lang:" choice with each track's
 * language only after both pass through it, and trackLine shows its result. chooseTrack runs
 * validChoice first, so a malformed choice yields -1 rather than a guess.
 */
#include "tracks.h"

#include <algorithm>
#include <array>

namespace probe {

namespace {

// One table row: a text naming this language in any of the four forms, after lower-casing, maps to
// code.
struct Language
{
    const char *code;      // ISO 639-2/T
    const char *shortCode; // ISO 639-1
    const char *bibliographic;
    const char *name;
};

// The languages films are most often dubbed or subtitled in; libmediainfo gives a track's
// language as either code or the English name, depending on the container.
constexpr std::array Languages{
    Language{"ara", "ar", "ara", "Arabic"},     Language{"ces", "cs", "cze", "Czech"},
    Language{"dan", "da", "dan", "Danish"},     Language{"deu", "de", "ger", "German"},
    Language{"ell", "el", "gre", "Greek"},      Language{"eng", "en", "eng", "English"},
    Language{"spa", "es", "spa", "Spanish"},    Language{"fin", "fi", "fin", "Finnish"},
    Language{"fra", "fr", "fre", "French"},     Language{"heb", "he", "heb", "Hebrew"},
    Language{"hin", "hi", "hin", "Hindi"},      Language{"hun", "hu", "hun", "Hungarian"},
    Language{"ita", "it", "ita", "Italian"},    Language{"jpn", "ja", "jpn", "Japanese"},
    Language{"kor", "ko", "kor", "Korean"},     Language{"nld", "nl", "dut", "Dutch"},
    Language{"nor", "no", "nor", "Norwegian"},  Language{"pol", "pl", "pol", "Polish"},
    Language{"por", "pt", "por", "Portuguese"}, Language{"ron", "ro", "rum", "Romanian"},
    Language{"rus", "ru", "rus", "Russian"},    Language{"swe", "sv", "swe", "Swedish"},
    Language{"tur", "tr", "tur", "Turkish"},    Language{"ukr", "uk", "ukr", "Ukrainian"},
    Language{"zho", "zh", "chi", "Chinese"},
};

// Shared by validChoice and chooseTrack, which both strip its five characters to reach the code.
const QString LanguagePrefix = QStringLiteral("lang:");

} // namespace

// Example: "en-US" becomes "en", matches English's short code and gives "eng"; "Chinese" gives
// "zho". An empty text matches no row, so it comes back empty.
QString languageCode(const QString &language)
{
    // A region or script after the language ("en-US", "zh-Hans") does not change it.
    QString bare = language.section(QLatin1Char('-'), 0, 0).trimmed().toLower();
    for (const Language &row : Languages) {
        if (bare == QLatin1String(row.code) || bare == QLatin1String(row.shortCode) ||
            bare == QLatin1String(row.bibliographic) ||
            bare == QString::fromLatin1(row.name).toLower())
            return QLatin1String(row.code);
    }
    // An unlisted language stays as its lowered text, so two tracks match only when they spell it
    // alike.
    return bare;
}

bool validChoice(const QString &choice)
{
    // The empty choice means the default track, so it is always valid.
    if (choice.isEmpty())
        return true;
    if (choice.startsWith(LanguagePrefix)) {
        const QString code = choice.mid(LanguagePrefix.size());
        // Only two or three ASCII letters pass: "lang:english" is refused here, although
        // languageCode would map "english".
        return (code.size() == 2 || code.size() == 3) &&
               std::all_of(code.begin(), code.end(),
                           [](QChar c) { return c.isLetter() && c.unicode() < 0x80; });
    }
    bool ok = false;
    const int number = choice.toInt(&ok);
    // The digit check refuses signs and spaces, so "2" passes but "+2" does not; zero is refused
    // because numbers count from 1.
    return ok && number >= 1 &&
           std::all_of(choice.begin(), choice.end(), [](QChar c) { return c.isDigit(); });
}

int chooseTrack(const QList<AudioTrack> &tracks, const QString &choice)
{
    if (!validChoice(choice) || tracks.isEmpty())
        return -1;
    if (choice.isEmpty()) {
        for (qsizetype i = 0; i < tracks.size(); ++i)
            if (tracks[i].isDefault)
                return int(i);
        // No track is flagged default: the first one stands in.
        return 0;
    }
    if (choice.startsWith(LanguagePrefix)) {
        const QString wanted = languageCode(choice.mid(LanguagePrefix.size()));
        for (qsizetype i = 0; i < tracks.size(); ++i)
            if (!tracks[i].language.isEmpty() && languageCode(tracks[i].language) == wanted)
                return int(i);
        return -1;
    }
    const int number = choice.toInt();
    // Example: "3" gives index 2 with three tracks and -1 with two.
    return number <= tracks.size() ? number - 1 : -1;
}

QString channelsShown(const AudioTrack &track)
{
    bool ok = false;
    const int count = track.channels.toInt(&ok);
    if (!ok)
        return track.channels;
    // Example: six channels with layout "L R C LFE Ls Rs" give "5.1"; one channel stays "1.0" even
    // with LFE.
    const bool lfe = track.layout.split(QLatin1Char(' ')).contains(QLatin1String("LFE"));
    return lfe && count > 1 ? QStringLiteral("%1.1").arg(count - 1)
                            : QStringLiteral("%1.0").arg(count);
}

QString trackLine(const AudioTrack &track)
{
    const auto or_ = [](const QString &value) {
        return value.isEmpty() ? QStringLiteral("-") : value;
    };
    const QString language = languageCode(track.language);
    QStringList fields{
        QString::number(track.number),
        language.isEmpty() ? QStringLiteral("und") : language,
        or_(track.codec),
        or_(channelsShown(track)),
        track.rate.isEmpty() ? QStringLiteral("-") : track.rate + QLatin1String(" Hz"),
        track.bitRate.isEmpty()
            ? QStringLiteral("-")
            : QStringLiteral("%1 kbit/s").arg((track.bitRate.toLongLong() + 500) / 1000)};
    if (!track.title.isEmpty()) {
        // A title is the file's own text: its quotes and line breaks must not end the field
        // or the line.
        QString title = track.title;
        // Backslashes are escaped first, so the backslash added before each quote is not doubled.
        title.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('"'), QLatin1String("\\\""));
        for (QChar &c : title)
            if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
                c == QChar::ParagraphSeparator)
                c = QLatin1Char(' ');
        fields.append(QLatin1Char('"') + title + QLatin1Char('"'));
    }
    if (track.isDefault)
        fields.append(QStringLiteral("default"));
    // Two spaces between fields keep them apart even where a field holds a single space.
    return fields.join(QLatin1String("  "));
}

} // namespace probe
