// --into: the new track back in a copy of its source's container, from the real program with the
// real ffmpeg, libmediainfo and probe helper; the result read back by ffmpeg and ffprobe.
#include "command.h"
#include "convertrun.h"
#include "fixtures.h"
#include "fusemount.h"
#include "outputcheck.h"
#include "probe.h"
#include "testmain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const QString program = QStringLiteral(KELVANE_CONVERT);

bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The tag of a track's title as ffmpeg reads and writes it: the MPEG-4 family keeps it as the
// name of the track's handler.
QString titleTag(const QString &path)
{
    return path.endsWith(".mkv") ? "title" : "handler_name";
}

// A small film: video, a 440 Hz English track that starts 800 ms late and is the default, a
// 1000 Hz French commentary, two subtitles in the container's own codec, two chapters and a
// title; in Matroska a font attached. The container is named by path's extension; an .m4a has
// no video.
bool makeFilm(const QString &path)
{
    const QString srt = path + ".srt";
    const QString chapters = path + ".chapters";
    const QString font = path + ".ttf";
    const bool matroska = path.endsWith(".mkv");
    const bool video = !path.endsWith(".m4a");
    if (!writeText(srt, "1\n00:00:00,500 --> 00:00:01,500\nhello\n\n"
                        "2\n00:00:02,000 --> 00:00:03,000\nworld\n") ||
        !writeText(chapters, ";FFMETADATA1\ntitle=Film\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\ntitle=One\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=4000\ntitle=Two\n") ||
        !writeText(font, "not really a font"))
        return false;
    QStringList args =
        QString("-f lavfi -i testsrc=duration=4:size=160x120:rate=25 -itsoffset 0.8 -f lavfi -i "
                "sine=frequency=440:duration=3 -f lavfi -i sine=frequency=1000:duration=4")
            .split(' ');
    args += {"-i", srt, "-i", chapters};
    if (video)
        args += {"-map", "0:v", "-c:v", "mpeg4"};
    args += QString("-map 1:a -map 2:a -map 3:s -map_metadata 4 -map_chapters 4 -c:a aac -ac 2 "
                    "-disposition:a:0 default -disposition:a:1 0 -metadata:s:a:0 language=eng "
                    "-metadata:s:a:1 language=fra")
                .split(' ');
    args += {"-c:s",
             matroska ? "srt" : "mov_text",
             "-metadata:s:a:0",
             titleTag(path) + "=Main",
             "-metadata:s:a:1",
             titleTag(path) + "=Commentaire"};
    if (matroska)
        args += {"-attach", font, "-metadata:s:t", "mimetype=application/x-truetype-font"};
    const bool made = fixtures::ffmpeg(args, path);
    QFile::remove(srt);
    QFile::remove(chapters);
    QFile::remove(font);
    return made;
}

// Every stream's packets hashed as they are stored, by stream index: a copied stream has the
// same hash as its source's.
QStringList streamHashes(const QString &path)
{
    QProcess p;
    p.start("ffmpeg", {"-v", "error", "-nostdin", "-i", path, "-map", "0", "-c", "copy", "-f",
                       "streamhash", "-hash", "md5", "-"});
    if (!p.waitForFinished(fixtures::scaled(60000)) || p.exitCode() != 0)
        return {};
    QStringList hashes;
    // "0,v,MD5=..."
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split('\n'))
        if (!line.isEmpty())
            hashes.append(line.section(',', 1));
    return hashes;
}

QJsonObject probed(const QString &path)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-of", "json", "-show_streams", "-show_chapters",
                        "-show_format", "-show_data_hash", "md5", path});
    if (!p.waitForFinished(fixtures::scaled(60000)) || p.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

QList<QJsonObject> audioOf(const QJsonObject &file)
{
    QList<QJsonObject> audio;
    for (const QJsonValue s : file["streams"].toArray())
        if (s["codec_type"] == "audio")
            audio.append(s.toObject());
    return audio;
}

// The attached files: name and content.
QStringList attachmentsOf(const QJsonObject &file)
{
    QStringList attached;
    for (const QJsonValue s : file["streams"].toArray())
        if (s["codec_type"] == "attachment")
            attached.append(s["tags"]["filename"].toString() + " " +
                            s["extradata_hash"].toString());
    return attached;
}

QStringList partsIn(const QString &folder)
{
    return QDir(folder).entryList({".kelvane-part-*"}, QDir::Files | QDir::Hidden);
}

// What ffmpeg said running cmd with options put just before its output's format: a fault the
// check must catch, made by the muxer itself. Empty when it did not end well in time.
std::optional<QByteArray> runWithOptions(FfmpegCommand cmd, const QStringList &options)
{
    const qsizetype muxer = cmd.arguments.lastIndexOf("-f");
    for (qsizetype i = 0; i < options.size(); ++i)
        cmd.arguments.insert(muxer + i, options[i]);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(cmd.program, QStringList{"-nostdin"} + cmd.arguments);
    if (!p.waitForFinished(fixtures::scaled(60000)) || p.exitCode() != 0)
        return std::nullopt;
    return p.readAll();
}

} // namespace

class TestInto : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void intoContainer_data();
    void intoContainer();
    void laterTrack_data();
    void laterTrack();
    void laterTrackBuilt_data();
    void laterTrackBuilt();
    void verification_data();
    void verification();
    void usageErrors_data();
    void usageErrors();
    void fullDiskKeepsEarlier();
    void sourceCutShort_data();
    void sourceCutShort();
    void editListStart_data();
    void editListStart();
    void trackFfmpegSkips_data();
    void trackFfmpegSkips();

private:
    QTemporaryDir m_fixtures;
};

void TestInto::initTestCase()
{
    for (const char *film : {"film.mkv", "film.mp4", "film.mov", "film.m4a"})
        QVERIFY2(makeFilm(m_fixtures.filePath(film)), film);
}

void TestInto::intoContainer_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("flags");
    for (const QString source : {"film.mkv", "film.mp4", "film.mov", "film.m4a"}) {
        QTest::addRow("%s beside", qPrintable(source)) << source << "ac3" << QStringList();
        QTest::addRow("%s default", qPrintable(source))
            << source << "ac3" << QStringList{"--default"};
        // QuickTime is refused MP2 (see usageErrors).
        const char *replacing = source.endsWith(".mov") ? "ac3" : "mp2";
        QTest::addRow("%s replace %s", qPrintable(source), replacing)
            << source << replacing << QStringList{"--replace-track"};
    }
}

// Every stream of the source is there, copied packet for packet, and the new track sits right
// after its own, in its language, with its title and its start.
void TestInto::intoContainer()
{
    QFETCH(QString, source);
    QFETCH(QString, format);
    QFETCH(QStringList, flags);
    const bool replace = flags.contains("--replace-track");
    const bool makeDefault = flags.contains("--default");
    QTemporaryDir dir;
    const QString output = dir.filePath("new." + source.section('.', -1));
    const Ran done =
        convert(QStringList{"-f", format, "--into", output} + flags + QStringList{source},
                m_fixtures.path());
    QVERIFY2(done.status == 0, qPrintable(done.err));

    const bool matroska = source.endsWith(".mkv");
    const bool video = !source.endsWith(".m4a");
    const QStringList before = streamHashes(m_fixtures.filePath(source));
    const QStringList after = streamHashes(output);
    // Video, two audio tracks, subtitles; an MP4 shows its chapters as a data stream too.
    QVERIFY2(before.size() >= (video ? 4 : 3), qPrintable(before.join(' ')));
    // The source's first audio track is its stream 1 (0 without video); the new track comes
    // right after it.
    const int first = video ? 1 : 0;
    QStringList expected = before;
    const int newAt = replace ? first : first + 1;
    if (replace)
        expected.removeAt(first);
    QCOMPARE(after.size(), expected.size() + 1);
    QVERIFY2(after[newAt].startsWith("a,"), qPrintable(after.join(' ')));
    QStringList copied = after;
    copied.removeAt(newAt);
    QCOMPARE(copied, expected);

    const QJsonObject in = probed(m_fixtures.filePath(source));
    const QJsonObject out = probed(output);
    QCOMPARE(out["chapters"].toArray().size(), 2);
    QCOMPARE(out["chapters"].toArray().at(1)["tags"]["title"], "Two");
    QCOMPARE(out["format"]["tags"]["title"], "Film");
    QCOMPARE(attachmentsOf(out), attachmentsOf(in));
    QCOMPARE(attachmentsOf(in).size(), matroska ? 1 : 0);
    const QList<QJsonObject> inAudio = audioOf(in);
    const QList<QJsonObject> outAudio = audioOf(out);
    const QJsonObject made = outAudio.value(replace ? 0 : 1);
    // MP2 in the MPEG-4 family is tagged as MPEG audio, which ffprobe names mp3.
    QCOMPARE(made["codec_name"], format == "ac3" ? "ac3" : (matroska ? "mp2" : "mp3"));
    QCOMPARE(made["tags"]["language"], "eng");
    QCOMPARE(inAudio[0]["tags"][titleTag(source)].toString(), QString("Main"));
    QCOMPARE(made["tags"][titleTag(source)], inAudio[0]["tags"][titleTag(source)]);
    // One frame: 1536 samples of AC3, 1152 of MP2, at 48 kHz.
    const double start = made["start_time"].toString().toDouble();
    const double sourceStart = inAudio[0]["start_time"].toString().toDouble();
    QVERIFY2(sourceStart > 0.7,
             qPrintable(QStringLiteral("the source's track starts at %1 s").arg(sourceStart)));
    QVERIFY2(std::abs(start - sourceStart) <= 1536.0 / 48000,
             qPrintable(QStringLiteral("%1 against %2").arg(start).arg(sourceStart)));
    // The start as the program reads it, in the source and in the new track, the same within
    // one frame: an MP4 keeps it in an edit list. The source's first packet is 1024 samples of
    // AAC ahead of the 800 ms it was put at. Without video there is no start apart from it.
    if (video) {
        LibMediaInfo library;
        QString refusal;
        const qint64 sourceDelay = probe::delayMs(
            probe::probeTrack(library, m_fixtures.filePath(source), "1", refusal).videoDelay);
        const qint64 madeDelay = probe::delayMs(
            probe::probeTrack(library, output, QString::number(replace ? 1 : 2), refusal)
                .videoDelay);
        QVERIFY2(
            std::abs(sourceDelay - 800) <= 1024 * 1000 / 44100 + 1,
            qPrintable(QStringLiteral("the source's track starts %1 ms late").arg(sourceDelay)));
        QVERIFY2(std::abs(madeDelay - sourceDelay) <= 1536 * 1000 / 48000,
                 qPrintable(QStringLiteral("the new track starts %1 ms late, the source's %2 ms")
                                .arg(madeDelay)
                                .arg(sourceDelay)));
    }
    // The container keeps the start: no delay is offered for a muxer to add once more.
    QVERIFY2(!done.err.contains("The audio starts"), qPrintable(done.err));
    // One default audio track: the new one when asked, else the source's.
    QStringList defaults;
    for (const QJsonObject &a : outAudio)
        defaults.append(QString::number(a["disposition"]["default"].toInt()));
    const QStringList want = makeDefault ? QStringList{"0", "1", "0"}
                             : replace   ? QStringList{"1", "0"}
                                         : QStringList{"1", "0", "0"};
    QCOMPARE(defaults, want);
    QCOMPARE(partsIn(dir.path()), QStringList());
}

// The new track right after the second audio track (or in its place), made from it, and every
// other stream as it was.
void besideTheSecondTrack(const QString &source, const QString &output, bool replace)
{
    QStringList expected = streamHashes(source);
    QStringList after = streamHashes(output);
    const int newAt = replace ? 2 : 3;
    if (replace)
        expected.removeAt(2);
    QCOMPARE(after.size(), expected.size() + 1);
    QVERIFY2(after[newAt].startsWith("a,"), qPrintable(after.join(' ')));
    after.removeAt(newAt);
    QCOMPARE(after, expected);
    const QJsonObject made = audioOf(probed(output)).value(newAt - 1);
    QCOMPARE(made["codec_name"], "ac3");
    QCOMPARE(made["tags"]["language"], "fra");
    QCOMPARE(made["tags"]["title"], "Commentaire");
}

void TestInto::laterTrack_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("beside") << false;
    QTest::newRow("replaced") << true;
}

void TestInto::laterTrackBuilt_data()
{
    laterTrack_data();
}

// The chosen track need not be the first: the new one follows the second audio track here.
void TestInto::laterTrack()
{
    QFETCH(bool, replace);
    QTemporaryDir dir;
    const QString output = dir.filePath("new.mkv");
    const QString source = m_fixtures.filePath("film.mkv");
    // The program's own choice: --track 2 puts the new track beside the second.
    const Ran done = convert(QStringList{"--track", "2", "--into", output} +
                                 (replace ? QStringList{"--replace-track"} : QStringList()) +
                                 QStringList{source},
                             m_fixtures.path());
    QVERIFY2(done.status == 0, qPrintable(done.err));
    besideTheSecondTrack(source, output, replace);
}

void TestInto::laterTrackBuilt()
{
    QFETCH(bool, replace);
    QTemporaryDir dir;
    const QString output = dir.filePath("new.mkv");
    const QString source = m_fixtures.filePath("film.mkv");
    const FfmpegCommand cmd =
        command::buildInto({.source = source,
                            .output = output,
                            .format = "AC3",
                            .bitrate = "192",
                            .rate = "48000",
                            .channels = "2"},
                           {.muxer = "matroska", .track = 1, .audioTracks = 2, .replace = replace});
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(cmd.program, QStringList{"-nostdin"} + cmd.arguments);
    QVERIFY2(p.waitForFinished(fixtures::scaled(60000)), "ffmpeg ended in time");
    QCOMPARE(p.exitCode(), 0);
    LibMediaInfo library;
    // The French track lasts 4 s and starts at once.
    QCOMPARE(outputcheck::containerProblem(
                 library, output,
                 {{"ac3", "48000", "2", "44100", "2", "4000"}, "Matroska", replace, true},
                 p.readAll()),
             QString());
    besideTheSecondTrack(source, output, replace);
}

void TestInto::verification_data()
{
    QTest::addColumn<QString>("dropMap");         // a -map the run leaves out
    QTest::addColumn<QStringList>("beforeMuxer"); // options given to the output
    QTest::addColumn<bool>("replaced");           // what the check expects
    QTest::addColumn<QString>("shownChannels");
    QTest::addColumn<QString>("problem"); // a part of it; empty: whole
    QTest::newRow("whole") << "" << QStringList() << false << "2"
                           << "";
    QTest::newRow("subtitles left out") << "0:s?" << QStringList() << false << "2"
                                        << "stream 0:3 (subtitle) was not copied";
    QTest::newRow("second audio left out") << "0:a:1" << QStringList() << false << "2"
                                           << "stream 0:2 (audio) was not copied";
    QTest::newRow("cut short") << "" << QStringList{"-t", "2"} << false << "2"
                               << "stream 0:0 (video) was copied with 50 of its";
    // Every packet there, at other times: only the streams' lengths show it.
    QTest::newRow("video stretched") << "" << QStringList{"-bsf:v", "setts=ts=TS*2"} << false << "2"
                                     << "stream 0:0 (video) lasts 4.000 s, its copy 7.960 s";
    QTest::newRow("subtitles stretched")
        << "" << QStringList{"-bsf:s", "setts=ts=TS*2:duration=DURATION"} << false << "2"
        << "stream 0:3 (subtitle) lasts";
    // The new track is held to what was asked, as a raw output is.
    QTest::newRow("new track at another rate")
        << "" << QStringList{"-ar:a:1", "44100"} << false << "2"
        << "audio track 2 has a sampling rate of 44100 Hz, not 48000 Hz";
    QTest::newRow("new track in mono") << "" << QStringList{"-ac:a:1", "1"} << false << "2"
                                       << "audio track 2 has 1 channels, not 2";
    QTest::newRow("original kept") << "" << QStringList() << true << "2"
                                   << "stream 0:1 was copied, not replaced";
    QTest::newRow("other stream than shown") << "" << QStringList() << false << "6"
                                             << "not the one the summary shows";
}

// The check of a container run, on what real ffmpeg runs said and wrote.
void TestInto::verification()
{
    QFETCH(QString, dropMap);
    QFETCH(QStringList, beforeMuxer);
    QFETCH(bool, replaced);
    QFETCH(QString, shownChannels);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString output = dir.filePath("new.mkv");
    const Choices choices{.source = m_fixtures.filePath("film.mkv"),
                          .output = output,
                          .format = "AC3",
                          .bitrate = "192",
                          .rate = "48000",
                          .channels = "2"};
    FfmpegCommand cmd =
        command::buildInto(choices, {.muxer = "matroska", .track = 0, .audioTracks = 2});
    if (!dropMap.isEmpty()) {
        const qsizetype at = cmd.arguments.indexOf(dropMap);
        QVERIFY2(at > 0, "the -map to leave out is in the command");
        cmd.arguments.remove(at - 1, 2);
    }
    const std::optional<QByteArray> said = runWithOptions(cmd, beforeMuxer);
    QVERIFY2(said, "ffmpeg ran to a good end with the options before its output");
    LibMediaInfo library;
    const QString got = outputcheck::containerProblem(
        library, output,
        {{"ac3", "48000", "2", "44100", shownChannels, "3000"}, "Matroska", replaced, true}, *said);
    if (problem.isEmpty())
        QCOMPARE(got, QString());
    else
        QVERIFY2(got.contains(problem), qPrintable(got));
}

void TestInto::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("webm") << QStringList{"--into", "new.webm", "film.mkv"}
                          << "--into \"new.webm\": WebM holds Opus and Vorbis audio only";
    QTest::newRow("mpeg-ts") << QStringList{"-f", "mp2", "--into", "new.ts", "film.mkv"}
                             << "--into \"new.ts\": ffmpeg's MPEG-TS muxer does not keep "
                                "copied streams as they are (H.264 and AAC from other "
                                "containers are rewritten, text subtitles become data) and "
                                "MPEG-TS holds no chapters or attachments; Matroska";
    QTest::newRow("mp2 into quicktime")
        << QStringList{"-f", "mp2", "--into", "new.mov", "film.mov"}
        << "--into \"new.mov\": ffmpeg tags MP2 in QuickTime \".mp2\", which libmediainfo "
           "cannot read back to check the new track; Matroska (.mkv, .mka, .mks) and MP4 (.mp4, "
           ".m4v, .m4a) hold AC3 and MP2, QuickTime (.mov) AC3";
    QTest::newRow("unknown container")
        << QStringList{"--into", "new.avi", "film.mkv"} << "--into \"new.avi\": the containers";
    QTest::newRow("replace alone")
        << QStringList{"--replace-track", "film.mkv"} << "--replace-track: only with --into";
    QTest::newRow("default alone")
        << QStringList{"--default", "film.mkv"} << "--default: only with --into";
    QTest::newRow("with output")
        << QStringList{"--into", "new.mkv", "-o", "x.ac3", "film.mkv"}
        << "--into \"new.mkv\": the container is the output; give no --output";
    QTest::newRow("two sources")
        << QStringList{"--into", "new.mkv", "film.mkv", "film.mp4"}
        << "--into \"new.mkv\": one container holds the tracks of one source, and 2 were given";
    QTest::newRow("no folder") << QStringList{"--into", "no/new.mkv", "film.mkv"}
                               << "--into \"no/new.mkv\": the folder \"no\" does not exist";
}

// Refused before anything runs: exit 2, the option and the value named, nothing written.
void TestInto::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const QStringList before = QDir(m_fixtures.path()).entryList(QDir::AllEntries | QDir::Hidden);
    const Ran ran = convert(args, m_fixtures.path());
    QCOMPARE(ran.status, 2);
    QVERIFY2(ran.err.startsWith("kelvane-convert: " + message), qPrintable(ran.err));
    QCOMPARE(QDir(m_fixtures.path()).entryList(QDir::AllEntries | QDir::Hidden), before);
}

// A disk that fills up while the container is written leaves the earlier one as it was.
void TestInto::fullDiskKeepsEarlier()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small tmpfs needs root");
    QTemporaryDir dir;
    const QString small = dir.filePath("small");
    QVERIFY2(QDir().mkpath(small), "the mount point was made");
    if (::mount("kelvane-test", QFile::encodeName(small).constData(), "tmpfs", 0, "size=200k") != 0)
        QSKIP("this kernel or container refuses a tmpfs mount");
    const auto unmount =
        qScopeGuard([&] { ::umount2(QFile::encodeName(small).constData(), MNT_DETACH); });
    const QString earlier = small + "/new.mkv";
    QVERIFY2(writeText(earlier, "the earlier output"), "the earlier output was written");
    // The copy alone is larger than the disk.
    QVERIFY2(QFileInfo(m_fixtures.filePath("film.mkv")).size() > qint64(200) * 1024,
             "the source is larger than the small disk");
    const Ran ran = convert({"-y", "--into", earlier, m_fixtures.filePath("film.mkv")}, dir.path());
    QCOMPARE(ran.status, 1);
    QVERIFY2(ran.err.contains("No space left on device"), qPrintable(ran.err));
    QCOMPARE(bytesOf(earlier), QByteArray("the earlier output"));
    QCOMPARE(partsIn(small), QStringList());
}

void TestInto::sourceCutShort_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("raw AC3 from a WAV") << "long.wav" << QStringList{"-o", "out.ac3"};
    QTest::newRow("into Matroska") << "film.mkv" << QStringList{"--into", "out.mkv"};
}

// A source whose reads find its end at a third, as a dropped network link can: ffmpeg ends
// as if the source were whole, and the job must not call it finished.
void TestInto::sourceCutShort()
{
    QFETCH(QString, name);
    QFETCH(QStringList, options);
    QTemporaryDir dir;
    QVERIFY2(QDir(dir.path()).mkdir("disk") && QDir(dir.path()).mkdir("mnt"),
             "the folders were made");
    const QString stored = dir.filePath("disk/" + name);
    if (name.endsWith(".wav"))
        QVERIFY2(fixtures::ffmpeg(fixtures::sine(30, 44100), stored), "the long WAV was made");
    else
        QVERIFY2(QFile::copy(m_fixtures.filePath(name), stored),
                 "the source was copied to the disk");
    const FuseMount mount("faultfs.py", dir.filePath("disk"), dir.filePath("mnt"),
                          {"--read-ends-at", QString::number(QFileInfo(stored).size() / 3)});
    KELVANE_REQUIRE_MOUNT(mount);
    const Ran ran = convert(options + QStringList{"mnt/" + name}, dir.path());
    QCOMPARE(ran.status, 1);
    QVERIFY2(ran.err.contains("the source was not read to its end"), qPrintable(ran.err));
    QCOMPARE(QDir(dir.path()).entryList({"out.*"}, QDir::Files | QDir::Hidden), QStringList());
}

void TestInto::editListStart_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("offset");
    QTest::newRow("AAC late") << "aac"
                              << "0.8";
    QTest::newRow("AC3 late") << "ac3"
                              << "0.8";
    QTest::newRow("MP2 late") << "mp2"
                              << "0.8";
    QTest::newRow("AC3 with the video") << "ac3"
                                        << "0";
    // The edit list hides the head, and ffmpeg leaves it out of the output too.
    QTest::newRow("AAC early") << "aac"
                               << "-0.3";
}

// An MP4's start of a track, held in its edit list, as ffmpeg itself reads it: the program's
// delay line and figure say the same, to the millisecond the library rounds to.
void TestInto::editListStart()
{
    QFETCH(QString, codec);
    QFETCH(QString, offset);
    QTemporaryDir dir;
    const QString source = dir.filePath("late.mp4");
    QVERIFY2(
        fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=3:r=25:s=160x120", "-itsoffset", offset,
                          "-f", "lavfi", "-i", "sine=d=2:r=48000", "-c:v", "mpeg4", "-c:a", codec},
                         source),
        "the fixture was made");
    const QJsonArray streams = probed(source)["streams"].toArray();
    const QString starts =
        streams[0]["start_time"].toString() + " " + streams[1]["start_time"].toString();
    const qint64 ffmpegMs = qRound64((streams[1]["start_time"].toString().toDouble() -
                                      streams[0]["start_time"].toString().toDouble()) *
                                     1000);
    const Ran ran = convert({"--json", "-o", "out.ac3", source}, dir.path());
    QVERIFY2(ran.status == 0, qPrintable(ran.err));
    QJsonObject end;
    for (const QString &line : ran.out.split('\n'))
        if (line.contains("\"event\":\"end\""))
            end = QJsonDocument::fromJson(line.toUtf8()).object();
    QVERIFY2(end["status"] == "finished", qPrintable(ran.out));
    const qint64 ms = end.value("delayMs").toInteger();
    QVERIFY2(std::abs(ms - ffmpegMs) <= 2,
             qPrintable(QStringLiteral("the program says %1 ms, ffmpeg %2 ms (%3)")
                            .arg(ms)
                            .arg(ffmpegMs)
                            .arg(starts)));
    QVERIFY2(
        end.contains("delayMs") == (ffmpegMs != 0),
        qPrintable(QStringLiteral("a delay figure only for a start apart: %1 (%2)")
                       .arg(QString::fromUtf8(QJsonDocument(end).toJson(QJsonDocument::Compact)))
                       .arg(starts)));
}

void TestInto::trackFfmpegSkips_data()
{
    QTest::addColumn<QStringList>("beforeMuxer");
    QTest::addColumn<QString>("problem"); // a part of it; empty: whole
    QTest::newRow("whole") << QStringList() << "";
    QTest::newRow("second audio stretched")
        << QStringList{"-bsf:a:1", "setts=ts=TS*2"} << "stream 0:1 (audio) lasts 6.000 s";
}

// A Matroska whose first track, a DVD button track, ffmpeg skips and libmediainfo lists: its
// 4 s and 6 s audio tracks are each held to their own copy, not to the other's.
void TestInto::trackFfmpegSkips()
{
    QFETCH(QStringList, beforeMuxer);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString source = dir.filePath("buttons.mkv");
    QVERIFY2(fixtures::matroskaButtonsFirst(source, true), "the fixture was made");
    const QString output = dir.filePath("new.mkv");
    // The second track is converted; the first is copied first, the second after the new one.
    FfmpegCommand cmd = command::buildInto({.source = source,
                                            .output = output,
                                            .format = "AC3",
                                            .bitrate = "192",
                                            .rate = "48000",
                                            .channels = "1"},
                                           {.muxer = "matroska", .track = 1, .audioTracks = 2});
    const std::optional<QByteArray> said = runWithOptions(cmd, beforeMuxer);
    QVERIFY2(said, "ffmpeg ran to a good end with the options before its output");
    LibMediaInfo library;
    const QString got = outputcheck::containerProblem(
        library, output, {{"ac3", "48000", "1", "48000", "1", "6000"}, "Matroska", false, true},
        *said);
    if (problem.isEmpty())
        QCOMPARE(got, QString());
    else
        QVERIFY2(got.contains(problem), qPrintable(got));
}

KELVANE_TEST_MAIN(QCoreApplication, TestInto)

#include "tst_into.moc"
