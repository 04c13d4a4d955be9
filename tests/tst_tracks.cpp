// The audio tracks of a source from kelvane-convert: the list, and the track a choice
// converts, told by its tone, with the real ffmpeg and the real probe helper.
#include "convertrun.h"
#include "fixtures.h"
#include "testmain.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString program = QStringLiteral(KELVANE_CONVERT);

// Three audio tracks, each its own tone: 440 Hz English mono at 44100 Hz, 1000 Hz French stereo
// at 48000 Hz flagged default, 2500 Hz German mono at 44100 Hz titled as a commentary. Each
// container keeps what it can hold of that. The tracks are AC3, but FLAC in Ogg (which holds no
// AC3) and MP2 in a file named "mp2.*".
bool threeTracks(const QString &path, const QString &title = QStringLiteral("Commentary"))
{
    // Only the file name picks the codec. For example, "three.ogg" gets FLAC, "mp2.mpg" gets MP2,
    // and "three.mkv", "three.ts" and "three.avi" get AC3. The ".ogg" test runs first, so a name
    // such as "mp2.ogg" would still get FLAC.
    const QString name = QFileInfo(path).fileName();
    const QString codec = name.endsWith(".ogg") ? "flac" : name.startsWith("mp2.") ? "mp2" : "ac3";
    // Each lavfi sine is its own input and is mapped whole, so the inputs become audio tracks 1 to
    // 3 in order. "-ac:a:1 2" makes only the French track stereo. The dispositions clear the
    // default flag on tracks 1 and 3 and set it on track 2.
    return fixtures::ffmpeg({"-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=440:duration=3:sample_rate=44100",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=1000:duration=3:sample_rate=48000",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=2500:duration=3:sample_rate=44100",
                             "-map",
                             "0",
                             "-map",
                             "1",
                             "-map",
                             "2",
                             "-c:a",
                             codec,
                             "-ac:a:1",
                             "2",
                             "-metadata:s:a:0",
                             "language=eng",
                             "-metadata:s:a:1",
                             "language=fra",
                             "-metadata:s:a:2",
                             "language=deu",
                             "-metadata:s:a:2",
                             "title=" + title,
                             "-disposition:a:0",
                             "0",
                             "-disposition:a:1",
                             "default",
                             "-disposition:a:2",
                             "0"},
                            path);
}

// The frequency of a file's tone over the middle half of it, from its zero crossings: an
// encoder's first frame after a stream's start in MPEG-TS holds a little noise.
double middleToneHz(const QString &file)
{
    // Decodes whatever track the file holds to raw 16-bit little-endian mono at 48000 Hz on
    // stdout, so the sample rate used in the final division is fixed whatever the source rate was.
    QProcess p;
    p.start("ffmpeg", {"-v", "error", "-nostdin", "-i", file, "-ac", "1", "-ar", "48000", "-f",
                       "s16le", "-"});
    p.waitForFinished(fixtures::scaled(60000));
    const QByteArray pcm = p.readAllStandardOutput();
    const auto *samples = reinterpret_cast<const qint16 *>(pcm.constData());
    const qsizetype count = pcm.size() / 2;
    // Only samples from the first quarter to the third quarter are counted. A 3 s output gives
    // 144000 samples, so the count runs from 36000 to 108000, which is 1.5 s of sound.
    const qsizetype from = count / 4, to = count * 3 / 4;
    qsizetype crossings = 0;
    for (qsizetype i = from + 1; i < to; ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    // A tone crosses zero twice per period. In the 1.5 s example, a 1000 Hz tone gives about 3000
    // crossings, and 3000 / 2 / 1.5 = 1000. Empty or failed output gives to == from and returns 0.
    return to > from ? double(crossings) / 2.0 / (double(to - from) / 48000.0) : 0;
}

bool near(double hz, double expected)
{
    // The tolerance is 3% of the expected tone. For example, 1000 Hz accepts anything strictly
    // between 970 and 1030. The fixture's 440, 1000 and 2500 Hz tones are far enough apart that no
    // tone passes for another.
    return std::abs(hz - expected) < expected * 0.03;
}

} // namespace

// Each slot ending in _data fills the rows that QtTest then feeds, one at a time, to the slot of
// the same name without the suffix.
class TestTracks : public QObject
{
    Q_OBJECT

private slots:
    void listTracks_data();
    void listTracks();
    void listTracksJson();
    void chosenTrack_data();
    void chosenTrack();
    void missingTrack();
    void oggTrackAsListed();
    void badChoice_data();
    void badChoice();
};

void TestTracks::listTracks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // These are the codec columns the listing prints for the fixture's mono tracks (1 and 3, both
    // 44100 Hz) and its stereo track (2). Fields are separated by two spaces.
    const QString mono1 = QStringLiteral("AC-3  1.0  44100 Hz  96 kbit/s");
    const QString stereo = QStringLiteral("AC-3  2.0  48000 Hz  192 kbit/s");
    // A listing is the source's name on one line, then one indented line per track. Each track
    // line holds the number, language and codec columns, then "default" if flagged, then the title
    // in quotes if the container keeps one.
    QTest::newRow("Matroska") << "three.mkv"
                              << QStringLiteral("three.mkv\n  1  eng  %1\n  2  fra  %2  default\n"
                                                "  3  deu  %1  \"Commentary\"\n")
                                     .arg(mono1, stereo);
    QTest::newRow("MP4") << "three.mp4"
                         << QStringLiteral("three.mp4\n  1  eng  %1\n  2  fra  %2  default\n"
                                           "  3  deu  %1  \"Commentary\"\n")
                                .arg(mono1, stereo);
    // MPEG-TS has no titles and no default flag.
    QTest::newRow("MPEG-TS") << "three.ts"
                             << QStringLiteral("three.ts\n  1  eng  %1\n  2  fra  %2\n"
                                               "  3  deu  %1\n")
                                    .arg(mono1, stereo);
    // AVI has titles and no languages.
    QTest::newRow("AVI") << "three.avi"
                         << QStringLiteral("three.avi\n  1  und  %1\n  2  und  %2\n"
                                           "  3  und  %1  \"Commentary\"\n")
                                .arg(mono1, stereo);
}

void TestTracks::listTracks()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    // Each row gets a fresh directory, removed when the slot returns, so fixtures from different
    // rows never meet.
    QTemporaryDir dir;
    QVERIFY2(threeTracks(dir.filePath(name)), "the three-track fixture was made");
    // The tool runs with the directory as its working directory, so the bare file name resolves
    // there.
    const Ran ran = convert({"--list-tracks", name}, dir.path());
    QCOMPARE(ran.err, QString());
    QCOMPARE(ran.out, expected);
    QCOMPARE(ran.status, 0);
    // Listing must write nothing: the fixture is still the directory's only file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{name});
}

void TestTracks::listTracksJson()
{
    QTemporaryDir dir;
    // A title is the file's text: its quote and line break stay inside the field and the line.
    QVERIFY2(threeTracks(dir.filePath("three.mkv"), QStringLiteral("Say \"hi\"\nnow")),
             "the three-track fixture was made");
    const Ran ran = convert({"--list-tracks", "three.mkv"}, dir.path());
    QCOMPARE(ran.out.split('\n')[3],
             "  3  deu  AC-3  1.0  44100 Hz  96 kbit/s  \"Say \\\"hi\\\" / now\"");
    // In JSON mode each output line is one JSON object. Only objects whose "event" is "track" are
    // kept, in the order printed.
    const Ran json = convert({"--json", "--list-tracks", "three.mkv"}, dir.path());
    QCOMPARE(json.status, 0);
    QList<QJsonObject> tracks;
    for (const QString &line : json.out.split('\n', Qt::SkipEmptyParts)) {
        const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
        if (event["event"] == "track")
            tracks.append(event);
    }
    QCOMPARE(tracks.size(), 3);
    // The list is 0-based while track numbers start at 1, so tracks[1] is track 2, the French
    // stereo one.
    const QJsonObject second = tracks[1];
    QCOMPARE(second["source"], "three.mkv");
    QCOMPARE(second["track"], 2);
    QCOMPARE(second["language"], "fra");
    QCOMPARE(second["codec"], "AC-3");
    QCOMPARE(second["channels"], "2");
    QCOMPARE(second["layout"], "L R");
    QCOMPARE(second["rate"], "48000");
    // Channels, rate and bitrate are strings. The bitrate is in bit/s, where the text listing
    // shows 192 kbit/s.
    QCOMPARE(second["bitrate"], "192000");
    QCOMPARE(second["default"], true);
    QCOMPARE(tracks[2]["title"], "Say \"hi\" / now");
    QCOMPARE(tracks[2]["default"], false);
}

void TestTracks::chosenTrack_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("choice");
    QTest::addColumn<double>("hz");
    // An empty choice leaves the pick to the tool. In Matroska and MP4 that is the track flagged
    // default, which is the 1000 Hz French one.
    QTest::newRow("Matroska, the default one") << "three.mkv" << QStringList{} << 1000.0;
    QTest::newRow("Matroska, --track 3") << "three.mkv" << QStringList{"--track", "3"} << 2500.0;
    QTest::newRow("Matroska, -t 1") << "three.mkv" << QStringList{"-t", "1"} << 440.0;
    QTest::newRow("Matroska, lang:fra")
        << "three.mkv" << QStringList{"--track", "lang:fra"} << 1000.0;
    // A two-letter code also selects a track. Here "de" finds the track tagged "deu".
    QTest::newRow("Matroska, lang:de")
        << "three.mkv" << QStringList{"--track", "lang:de"} << 2500.0;
    QTest::newRow("MP4, --track 2") << "three.mp4" << QStringList{"--track", "2"} << 1000.0;
    // "ger" is accepted for the track tagged "deu", so another three-letter form of the language
    // also matches.
    QTest::newRow("MP4, lang:ger") << "three.mp4" << QStringList{"--track", "lang:ger"} << 2500.0;
    QTest::newRow("MP4, the default one") << "three.mp4" << QStringList{} << 1000.0;
    // MPEG-TS keeps no default flag, so with no choice the first track, the 440 Hz English one, is
    // expected.
    QTest::newRow("MPEG-TS, none flagged: the first") << "three.ts" << QStringList{} << 440.0;
    QTest::newRow("MPEG-TS, --track 3") << "three.ts" << QStringList{"--track", "3"} << 2500.0;
    // The language is matched regardless of case: "EN" finds the track tagged "eng".
    QTest::newRow("MPEG-TS, lang:EN") << "three.ts" << QStringList{"--track", "lang:EN"} << 440.0;
    QTest::newRow("AVI, --track 2") << "three.avi" << QStringList{"--track", "2"} << 1000.0;
    QTest::newRow("AVI, --track 3") << "three.avi" << QStringList{"--track", "3"} << 2500.0;
    // MPEG-PS streams are named by their stream ids.
    QTest::newRow("MPEG-PS, --track 2") << "three.mpg" << QStringList{"--track", "2"} << 1000.0;
    // The "mp2." prefix makes threeTracks encode MP2 instead of AC3 inside the same MPEG-PS
    // container.
    QTest::newRow("MPEG-PS MP2, --track 2") << "mp2.mpg" << QStringList{"--track", "2"} << 1000.0;
    QTest::newRow("MPEG-PS MP2, --track 3") << "mp2.mpg" << QStringList{"--track", "3"} << 2500.0;
    // ffmpeg skips the button track that the library counts.
    QTest::newRow("Matroska with buttons, --track 2")
        << "buttons.mkv" << QStringList{"--track", "2"} << 1000.0;
}

void TestTracks::chosenTrack()
{
    QFETCH(QString, name);
    QFETCH(QStringList, choice);
    QFETCH(double, hz);
    QTemporaryDir dir;
    // Only rows whose file name starts with "buttons" use the other fixture. Every other row gets
    // the three-tone file.
    if (name.startsWith("buttons"))
        QVERIFY2(fixtures::matroskaButtonsFirst(dir.filePath(name), true),
                 "the fixture with buttons was made");
    else
        QVERIFY2(threeTracks(dir.filePath(name)), "the three-track fixture was made");
    // The choice, possibly empty, goes before the output and source arguments. The output is
    // always out.ac3 in the row's directory.
    const Ran ran = convert(choice + QStringList{"-o", "out.ac3", name}, dir.path());
    QVERIFY2(ran.status == 0, qPrintable(ran.err));
    const double found = middleToneHz(dir.filePath("out.ac3"));
    // The tone in the output identifies which source track was converted. On failure, the measured
    // frequency is shown.
    QVERIFY2(near(found, hz), qPrintable(QString::number(found)));
}

void TestTracks::missingTrack()
{
    QTemporaryDir dir;
    QVERIFY2(threeTracks(dir.filePath("three.mkv")), "the three-track fixture was made");
    QVERIFY2(fixtures::matroskaButtonsFirst(dir.filePath("two.mkv"), true),
             "the fixture with buttons was made");
    QVERIFY2(QDir(dir.path()).mkdir("out"), "the output folder was made");
    // The first source has no third track, nor a French one: it alone is refused, the batch
    // goes on with the next.
    for (const QString &choice : QStringList{"3", "lang:fr"}) {
        // The loop runs twice in the same directory. "-y" lets the second pass overwrite
        // out/three.ac3, and "-d" puts every output in "out".
        const Ran ran = convert(
            {"--json", "-y", "-d", "out", "--track", choice, "two.mkv", "three.mkv"}, dir.path());
        // With one of the two sources refused, the batch as a whole is expected to end with status
        // 3.
        QCOMPARE(ran.status, 3);
        // Events are keyed by source, so each source's last "end" event is what gets checked.
        QHash<QString, QJsonObject> ends;
        for (const QString &line : ran.out.split('\n', Qt::SkipEmptyParts)) {
            const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
            if (event["event"] == "end")
                ends.insert(event["source"].toString(), event);
        }
        QCOMPARE(ends["two.mkv"]["status"], "refused");
        QCOMPARE(ends["two.mkv"]["reason"],
                 QStringLiteral("\"two.mkv\" has no audio track %1 (it has 2).").arg(choice));
        QVERIFY2(!QFile::exists(dir.filePath("out/two.ac3")), "the refused source left no output");
        QCOMPARE(ends["three.mkv"]["status"], "finished");
        // "3" must give the German 2500 Hz tone, and "lang:fr" the French 1000 Hz tone.
        QVERIFY2(near(middleToneHz(dir.filePath("out/three.ac3")), choice == "3" ? 2500 : 1000),
                 "the chosen track's tone is in the output");
    }
}

// An Ogg file's streams are listed in the order of their serial numbers, which ffmpeg draws at
// random, and ffmpeg reads them in the order they begin: a track number is the list's, and
// converts the track the list shows under it, whichever order the file has them in.
void TestTracks::oggTrackAsListed()
{
    // The tone each language was made with, so a track found by its listed language can be checked
    // by its sound.
    const QHash<QString, double> toneOf{{"eng", 440.0}, {"fra", 1000.0}, {"deu", 2500.0}};
    QTemporaryDir dir;
    QVERIFY2(threeTracks(dir.filePath("three.ogg")), "the Ogg fixture was made");
    // The JSON listing's order of "track" events gives which language each track number stands for
    // in this particular file.
    const Ran list = convert({"--json", "--list-tracks", "three.ogg"}, dir.path());
    QVERIFY2(list.status == 0, qPrintable(list.err));
    QStringList languages;
    for (const QString &line : list.out.split('\n', Qt::SkipEmptyParts)) {
        const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
        if (event["event"] == "track")
            languages.append(event["language"].toString());
    }
    QCOMPARE(languages.size(), 3);
    // Each number must convert the track the listing put under it. "-y" is needed because out.ac3
    // is rewritten on every pass.
    for (int n = 1; n <= 3; ++n) {
        const Ran ran = convert({"-y", "--track", QString::number(n), "-o", "out.ac3", "three.ogg"},
                                dir.path());
        QVERIFY2(ran.status == 0, qPrintable(ran.err));
        const double found = middleToneHz(dir.filePath("out.ac3"));
        QVERIFY2(near(found, toneOf.value(languages[n - 1])),
                 qPrintable(QStringLiteral("track %1 of %2 is %3 Hz")
                                .arg(n)
                                .arg(languages.join(' '), QString::number(found))));
    }
    // A choice by language must land on the French tone however the file ordered its streams.
    const Ran french =
        convert({"-y", "--track", "lang:fr", "-o", "out.ac3", "three.ogg"}, dir.path());
    QVERIFY2(french.status == 0, qPrintable(french.err));
    const double found = middleToneHz(dir.filePath("out.ac3"));
    QVERIFY2(near(found, 1000), qPrintable(QStringLiteral("the French track is %1 Hz").arg(found)));
}

void TestTracks::badChoice_data()
{
    QTest::addColumn<QString>("choice");
    // Each row is a choice the tool must reject: zero where numbering starts at 1, a word, a
    // signed number, a language prefix with nothing after it, and a language name longer than a
    // code.
    QTest::newRow("zero") << "0";
    QTest::newRow("a word") << "second";
    QTest::newRow("signed") << "+2";
    QTest::newRow("no language") << "lang:";
    QTest::newRow("a long language") << "lang:english";
}

void TestTracks::badChoice()
{
    QFETCH(QString, choice);
    QTemporaryDir dir;
    QVERIFY2(threeTracks(dir.filePath("three.mkv")), "the three-track fixture was made");
    const Ran ran = convert({"--track", choice, "three.mkv"}, dir.path());
    // A rejected choice ends with status 2, before any source is converted.
    QCOMPARE(ran.status, 2);
    // The message must quote the choice as given and mention the "lang:" form.
    QVERIFY2(ran.err.contains("--track \"" + choice + "\"") && ran.err.contains("lang:"),
             qPrintable(ran.err));
    // Nothing may be written, so the fixture stays the directory's only file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"three.mkv"});
}

KELVANE_TEST_MAIN(QCoreApplication, TestTracks)

#include "tst_tracks.moc"
