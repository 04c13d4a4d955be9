// The probe on a fake library: which fields it asks for, how it reads them, what it makes of
// them, and which stream it names for ffmpeg.
#include "fakemedia.h"
#include "fixtures.h"
#include "helpermediainfo.h"
#include "kelvaneerror.h"
#include "numbers.h"
#include "probe.h"
#include "probeprotocol.h"
#include "proberunner.h"
#include "testmain.h"

#include <QThread>
#include <QtTest>

#include <fcntl.h>

namespace probeprotocol {

// A reply's status prints as its name when a comparison of it fails.
char *toString(Status status)
{
    // Each named status prints as its name; the text is made with qstrdup because QtTest releases
    // the string it gets from a toString overload with delete[] once it has printed it.
    switch (status) {
    case Status::Ok:
        return qstrdup("Ok");
    case Status::Error:
        return qstrdup("Error");
    }
    // A status outside the named ones, such as one cast from a number off the wire, still prints,
    // as its integer, so a failed comparison shows what came back.
    return qstrdup(QByteArray::number(int(status)).constData());
}

} // namespace probeprotocol

namespace {

using Answers = FakeMedia::Answers;

// The answers are taken by value, so the fixture passed in stays as it was and calls can be nested
// to set several keys. The rows rely on the new value taking the place of the fixture's own:
// with(mpeg, "A:SamplingRate", "-44100") makes the summary say unknownrate instead of 48000.
Answers with(Answers answers, const QByteArray &key, const QByteArray &value)
{
    answers.insert(key, value);
    return answers;
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data fills the table that
// the slot of the same name reads with QFETCH, and that slot then runs once for each row.
class TestProbeSource : public QObject
{
    Q_OBJECT
private slots:
    void probeSource_data();
    void probeSource();
    void answersAreHostile_data();
    void answersAreHostile();
    void playTimeFromFrames_data();
    void playTimeFromFrames();
    void queriesInOrder();
    void noAudioAsksNothingMore();
    void streamSpecifier_data();
    void streamSpecifier();
    void oggSerials();
    void cancelAfterTheProbeEnded_data();
    void cancelAfterTheProbeEnded();
    void serialsFromText_data();
    void serialsFromText();
    void answersAreCut_data();
    void answersAreCut();
};

// What one probe finds, or the message of the error that ends it; the estimate is for the
// bitrate chosen, in KB.
void TestProbeSource::probeSource_data()
{
    // The stream column is the ffmpeg specifier. The error column is the message of the
    // KelvaneError that ends the probe, and it is empty when the probe succeeds.
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<QString>("bitrate");
    QTest::addColumn<qint32>("seconds");
    QTest::addColumn<qint64>("estimatedkb");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("stream");
    QTest::addColumn<QString>("error");
    // Rows that succeed from a play time in milliseconds. They all share the MPEG-1 fixture
    // answers, so only the seconds in the summary change, and each estimate is for 192 kbit/s.
    const auto playTime = [](const char *name, const QByteArray &playTime, qint32 seconds,
                             qint64 kb) {
        QTest::newRow(name)
            << FakeMedia::withPlayTime(playTime) << "192" << seconds << kb
            << QString("MPEG-1 48000rate 2channels 192000bitrate %1sec").arg(seconds) << ""
            << "";
    };
    // Refused rows expect the ProbeResult to stay default-constructed: no audio, 0 seconds and
    // therefore a 0 KB estimate, with empty summary and stream.
    const auto refused = [](const char *name, const Answers &answers, const QString &error) {
        QTest::newRow(name) << answers << "192" << 0 << qint64(0) << ""
                            << "" << error;
    };
    // 90000 ms is 90 s, and 192 kbit/s over 90 s is 192 * 90 / 8 = 2160 KB.
    playTime("90000", "90000", 90, 2160);
    // Any part of a second counts as a whole one: 90001 ms gives 91 s, and 192 * 91 / 8 = 2184 KB.
    playTime("90001 is rounded up", "90001", 91, 2184);
    // 999 ms rounds up to 1 s, so 192 / 8 = 24 KB.
    playTime("999", "999", 1, 24);
    playTime("0", "0", 0, 0);
    // The fraction of a millisecond is dropped and the rest rounded up: 1500 ms gives 2 s, which
    // is 48 KB.
    playTime("1500.7 is cut", "1500.7", 2, 48);
    // Blanks before the number are accepted, but the trailing-blank row below is refused.
    playTime("leading blanks", "  4000", 4, 96);
    playTime("exponent", "9e4", 90, 2160);
    // Rounding up a negative value goes toward zero: -1.5 s becomes -1 s. The estimate keeps the
    // sign: 192 * -1 / 8 = -24.
    playTime("negative", "-1500", -1, -24);
    // -0.5 s rounds up to 0, so the minus sign does not survive.
    playTime("minus zero", "-0.5", 0, 0);
    // Wide arithmetic: 192 * 2147483647 / 8 does not wrap.
    playTime("largest that fits", "2147483647000", 2147483647, 51539607528);
    // The message quotes only the text before the point, which here is empty. That is why ".5"
    // fails while "1500.7" is read as 1500.
    refused(".5 leaves nothing", FakeMedia::withPlayTime(".5"),
            "'' is not a valid floating point value");
    refused("abc", FakeMedia::withPlayTime("abc"), "'abc' is not a valid floating point value");
    refused("trailing blank", FakeMedia::withPlayTime("5000 "),
            "'5000 ' is not a valid floating point value");
    refused("inf", FakeMedia::withPlayTime("inf"), "'inf' is not a valid floating point value");
    refused("underflow", FakeMedia::withPlayTime("1e-400"),
            "'1e-400' is not a valid floating point value");
    refused("exponent without digits", FakeMedia::withPlayTime("5e"),
            "'5e' is not a valid floating point value");
    // One millisecond more is 2147483648 s after rounding up, one past the largest qint32, so the
    // duration cannot be stored.
    refused("beyond 32-bit seconds", FakeMedia::withPlayTime("2147483647001"),
            "The play time '2147483647001' is out of range");
    refused("huge exponent", FakeMedia::withPlayTime("1e300"),
            "The play time '1e300' is out of range");

    // No play time: the whole file at the stream's byte rate.
    QTest::newRow("1000000 / 128000")
        << FakeMedia::withFileSize("1000000", "128000") << "192" << 62 << qint64(1488)
        << "AC3 48000rate 2channels 128000bitrate 62sec"
        << ""
        << "";
    // With no play time the duration is size / (bit rate / 8) and the remainder is dropped. In the
    // row above, 128000 bit/s is 16000 B/s, and 1000000 / 16000 = 62.5 gives 62 s and 1488 KB.
    // Here the negative rate gives -62.5, cut toward zero to -62.
    QTest::newRow("negative rate")
        << FakeMedia::withFileSize("1000000", "-128000") << "192" << -62 << qint64(-1488)
        << "AC3 48000rate 2channels -128000bitrate -62sec"
        << ""
        << "";
    // 8 bit/s is 1 byte per second, so the million bytes last 1000000 s. The estimate, 192 *
    // 1000000 / 8 = 24000000 KB, needs the 64-bit result.
    QTest::newRow("rate 8") << FakeMedia::withFileSize("1000000", "8") << "192" << 1000000
                            << qint64(24000000) << "AC3 48000rate 2channels 8bitrate 1000000sec"
                            << ""
                            << "";
    // An empty bit rate fails as an integer, before any division.
    refused("empty bit rate", FakeMedia::withFileSize("1000000", ""),
            "'' is not a valid integer value");
    refused("rate 0", FakeMedia::withFileSize("1000000", "0"), "Division by zero");
    // -7 / 8 is 0 in integer division, so the byte rate is zero just as it is for a rate of 0.
    refused("rate -7", FakeMedia::withFileSize("1000000", "-7"), "Division by zero");
    // 2147483648 is one past the largest qint32, so the size is refused as text and never divided.
    refused("size 2147483648", FakeMedia::withFileSize("2147483648", "128000"),
            "'2147483648' is not a valid integer value");
    // Both answers are bad, and the message names the size because the size is checked first.
    refused("bad size reported before bad rate", FakeMedia::withFileSize("1e6", "x"),
            "'1e6' is not a valid integer value");
    // -8 bit/s is -1 B/s, and -2147483648 / -1 = 2147483648, which no qint32 holds.
    refused("most negative / -1 does not fit", FakeMedia::withFileSize("-2147483648", "-8"),
            "The duration 2147483648 is out of range");

    // The chosen bitrate.
    QTest::newRow("448 kbit/s") << FakeMedia::withPlayTime("90000") << "448" << 90 << qint64(5040)
                                << "MPEG-1 48000rate 2channels 192000bitrate 90sec"
                                << ""
                                << "";
    // Only the estimate depends on the chosen bitrate; the summary still shows the stream's own
    // 192000. 448 * 90 / 8 = 5040 KB here, and 64 * 90 / 8 = 720 KB.
    QTest::newRow("64 kbit/s") << FakeMedia::withPlayTime("90000") << "64" << 90 << qint64(720)
                               << "MPEG-1 48000rate 2channels 192000bitrate 90sec"
                               << ""
                               << "";
    // Any count of audio streams is audio.
    QTest::newRow("two streams") << with(FakeMedia::withPlayTime("90000"), "A:StreamCount", "2")
                                 << "192" << 90 << qint64(2160)
                                 << "MPEG-1 48000rate 2channels 192000bitrate 90sec"
                                 << ""
                                 << "";
    // The stream the summary describes, named for ffmpeg.
    QTest::newRow("MPEG-TS stream")
        << with(with(FakeMedia::withPlayTime("62000"), "G:Format", "MPEG-TS"), "A:ID", "256")
        << "192" << 62 << qint64(1488) << "MPEG-1 48000rate 2channels 192000bitrate 62sec"
        << "0:a:i:256"
        << "";
}

void TestProbeSource::probeSource()
{
    QFETCH(Answers, answers);
    QFETCH(QString, bitrate);
    QFETCH(qint32, seconds);
    QFETCH(qint64, estimatedkb);
    QFETCH(QString, summary);
    QFETCH(QString, stream);
    QFETCH(QString, error);
    FakeMedia media(answers);
    ProbeResult found;
    QString thrown;
    // A throw leaves found as it was default-constructed, so the comparisons below hold for the
    // refused rows too.
    try {
        found = probe::probeSource(media, "in.mpg");
    } catch (const KelvaneError &e) {
        thrown = e.message();
    }
    QCOMPARE(thrown, error);
    // Audio is found exactly when no error was thrown.
    QCOMPARE(found.hasAudio, error.isEmpty());
    QCOMPARE(found.durationsec, seconds);
    // The estimate is computed from the chosen bitrate text and the probed duration, so a refused
    // row checks estimateKb with 0 seconds.
    QCOMPARE(probe::estimateKb(bitrate, found.durationsec), estimatedkb);
    QCOMPARE(found.summary, summary);
    QCOMPARE(found.stream, stream);
    QCOMPARE(media.openHandles, 0); // closed on every path
}

// What a file says reaches the summary as text and the output check as figures in range, or
// as unknown; a broken text is still audio.
void TestProbeSource::answersAreHostile_data()
{
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QString>("channels");
    // Each row changes one or two answers of this fixture, which otherwise gives 48000, 2, 192000
    // bit/s and 90 s.
    const Answers mpeg = FakeMedia::withPlayTime("90000");
    const QString tail = "192000bitrate 90sec";
    // A count beyond 64 bits shows as unknown in the summary and leaves the channels figure empty,
    // while the rate is unaffected.
    QTest::newRow("channels beyond 64 bits")
        << with(mpeg, "A:Channels", "18446744073709551615")
        << "MPEG-1 48000rate unknownchannels " + tail << "48000"
        << "";
    // 4294967298 fits in 64 bits but not in 32, and it is refused the same way.
    QTest::newRow("channels beyond 32 bits")
        << with(mpeg, "A:Channels", "4294967298") << "MPEG-1 48000rate unknownchannels " + tail
        << "48000"
        << "";
    // A negative rate is refused, so the rate figure is empty and the summary says unknownrate,
    // while the channels stay at 2.
    QTest::newRow("negative rate")
        << with(mpeg, "A:SamplingRate", "-44100") << "MPEG-1 unknownrate 2channels " + tail << ""
        << "2";
    // Zero channels is out of range too and is treated as unknown.
    QTest::newRow("zero channels")
        << with(mpeg, "A:Channels", "0") << "MPEG-1 48000rate unknownchannels " + tail << "48000"
        << "";
    QTest::newRow("rate with a fraction")
        << with(mpeg, "A:SamplingRate", "44100.5") << "MPEG-1 unknownrate 2channels " + tail << ""
        << "2";
    // A fraction is refused, as the row above shows, unless every digit after the point is zero.
    // Then the whole part, 44100, becomes both the figure and the summary text.
    QTest::newRow("rate with zeros after the point (CAF)")
        << with(mpeg, "A:SamplingRate", "44100.000") << "MPEG-1 44100rate 2channels " + tail
        << "44100"
        << "2";
    // A leading plus sign is not accepted as part of the number.
    QTest::newRow("rate with a sign")
        << with(mpeg, "A:SamplingRate", "+48000") << "MPEG-1 unknownrate 2channels " + tail << ""
        << "2";
    // Two rates joined by " / " pass through whole as text, in the summary and in the figures
    // alike.
    QTest::newRow("two rates (HE-AAC)")
        << with(with(mpeg, "A:SamplingRate", "48000 / 24000"), "A:Channels", "2 / 1")
        << "MPEG-1 48000 / 24000rate 2 / 1channels " + tail << "48000 / 24000"
        << "2 / 1";
    // One bad part spoils the whole pair, so neither rate is kept.
    QTest::newRow("one of two rates broken") << with(mpeg, "A:SamplingRate", "48000 / -1")
                                             << "MPEG-1 unknownrate 2channels " + tail << ""
                                             << "2";
    // 1000001 is refused as above the largest rate accepted.
    QTest::newRow("rate beyond the largest")
        << with(mpeg, "A:SamplingRate", "1000001") << "MPEG-1 unknownrate 2channels " + tail << ""
        << "2";
    // An empty rate is not called unknown: the summary shows nothing before "rate".
    QTest::newRow("no rate given")
        << with(mpeg, "A:SamplingRate", "") << "MPEG-1 rate 2channels " + tail << ""
        << "2";
    // Codec text that is not valid UTF-8 does not stop the probe. The stream is still audio, and
    // the summary carries the text with the bad bytes replaced.
    QTest::newRow("invalid UTF-8 is shown, still audio")
        << with(mpeg, "A:Codec_String",
                "\xff\xfe"
                "AAC\xc3")
        << QString::fromUtf8("\xef\xbf\xbd\xef\xbf\xbd"
                             "AAC\xef\xbf\xbd") +
               " 48000rate 2channels " + tail
        << "48000"
        << "2";
    // 5000 bytes of codec text are cut to 63 and followed by a single extra character.
    QTest::newRow("long codec text is cut")
        << with(mpeg, "A:Codec_String", QByteArray(5000, 'x'))
        << QString(63, 'x') + QChar(0x2026) + " 48000rate 2channels " + tail << "48000"
        << "2";
    // With an empty Codec_String, the summary falls back to the A:Format answer.
    QTest::newRow("no legacy codec name (CAF)")
        << with(with(mpeg, "A:Codec_String", ""), "A:Format", "ALAC")
        << "ALAC 48000rate 2channels " + tail << "48000"
        << "2";
}

void TestProbeSource::answersAreHostile()
{
    QFETCH(Answers, answers);
    QFETCH(QString, summary);
    QFETCH(QString, rate);
    QFETCH(QString, channels);
    FakeMedia media(answers);
    // There is no try here, so any throw from the probe fails the row.
    const ProbeResult found = probe::probeSource(media, "in.mpg");
    // The failure message lists every query made, to show where the probe decided there was no
    // audio.
    QVERIFY2(found.hasAudio, qPrintable("no audio after the calls " + media.calls.join(", ")));
    QCOMPARE(found.summary, summary);
    QCOMPARE(found.rate, rate);
    QCOMPARE(found.channels, channels);
}

// Without a play time even after the full reading, the frames time the stream; the size and
// bit rate only when there are none.
void TestProbeSource::playTimeFromFrames_data()
{
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<qint32>("seconds");
    QTest::addColumn<QString>("error");
    // With an empty play time and the frame answers below, the duration has to come from frames
    // times samples per frame, divided by the rate, rounded up.
    Answers mp3 = FakeMedia::withPlayTime("");
    mp3.insert("A:Format", "MPEG Audio");
    mp3.insert("A:Format_Profile", "Layer 3");
    mp3.insert("A:Format_Version", "Version 1");
    mp3.insert("A:SamplingRate", "44100");
    mp3.insert("A:FrameCount", "231");
    // 231 x 1152 / 44100 = 6.03 s
    QTest::newRow("MPEG-1 layer 3") << mp3 << 7 << "";
    // MPEG version 2 layer 3 has 576 samples per frame: 231 * 576 / 22050 = 6.03 s, which rounds
    // up to 7.
    QTest::newRow("MPEG-2 layer 3: 576 samples")
        << with(with(mp3, "A:Format_Version", "Version 2"), "A:SamplingRate", "22050") << 7 << "";
    // Layer 2 has 1152 samples per frame: 38 * 1152 / 44100 = 0.99 s, which rounds up to 1.
    QTest::newRow("layer 2") << with(with(mp3, "A:Format_Profile", "Layer 2"), "A:FrameCount", "38")
                             << 1 << "";
    // Layer 1 has 384 samples per frame: 230 * 384 / 44100 = 2.003 s, which rounds up to 3.
    QTest::newRow("layer 1") << with(with(mp3, "A:Format_Profile", "Layer 1"), "A:FrameCount",
                                     "230")
                             << 3 << "";
    // 260 x 1024 / 44100 = 6.04 s
    QTest::newRow("samples per frame given")
        << with(with(with(mp3, "A:Format", "AAC"), "A:SamplesPerFrame", "1024"), "A:FrameCount",
                "260")
        << 7 << "";
    // Of "44100 / 22050" only the first rate is used, which gives the same 7 s as the plain mp3
    // row.
    QTest::newRow("the first of two rates")
        << with(mp3, "A:SamplingRate", "44100 / 22050") << 7 << "";
    // A negative frame count is not used. The probe goes back to size and bit rate, and with this
    // fixture that path ends in the error shown.
    QTest::newRow("frames not a number: the old fallback")
        << with(mp3, "A:FrameCount", "-231") << 0 << "'' is not a valid integer value";
    // A rate of 0 cannot divide the samples, so the probe goes to the same size-and-bit-rate path.
    QTest::newRow("no rate: the old fallback")
        << with(mp3, "A:SamplingRate", "0") << 0 << "'' is not a valid integer value";
    // No samples-per-frame figure is known for Layer 4, so the frame count is not used.
    QTest::newRow("unknown layer: the old fallback")
        << with(mp3, "A:Format_Profile", "Layer 4") << 0 << "'' is not a valid integer value";
}

void TestProbeSource::playTimeFromFrames()
{
    QFETCH(Answers, answers);
    QFETCH(qint32, seconds);
    QFETCH(QString, error);
    FakeMedia media(answers);
    QString thrown;
    ProbeResult found;
    try {
        found = probe::probeSource(media, "in.mp3");
    } catch (const KelvaneError &e) {
        thrown = e.message();
    }
    QCOMPARE(thrown, error);
    QCOMPARE(found.durationsec, seconds);
    // The full reading is asked for exactly once on every path, including the rows that throw.
    QCOMPARE(media.calls.count("option ParseSpeed=1"), 1);
    QCOMPARE(media.openHandles, 0);
}

// A file without a play time is read again in full before its size and bit rate are used.
void TestProbeSource::queriesInOrder()
{
    // There is no play time on the first, quick reading. The probe closes, sets ParseSpeed=1,
    // opens again and asks for the play time a second time. Only then does it try frames, and
    // after that size and bit rate. A:BitRate is asked twice: once for the duration and once for
    // the summary.
    FakeMedia media(FakeMedia::withFileSize("1000000", "128000"));
    const ProbeResult found = probe::probeSource(media, "in.mpg");
    QCOMPARE(media.calls, (QByteArrayList{"open in.mpg",  "A:StreamCount",       "G:PlayTime",
                                          "close",        "option ParseSpeed=1", "open in.mpg",
                                          "G:PlayTime",   "A:FrameCount",        "G:FileSize",
                                          "A:BitRate",    "A:Codec_String",      "A:SamplingRate",
                                          "A:Channels",   "A:BitRate",           "G:Format",
                                          "G:AudioCount", "A:StreamOrder",       "A:ID",
                                          "A:Duration",   "A:Video_Delay",       "close"}));
    // 1000000 bytes at 16000 B/s is 62 s, and 192 * 62 / 8 gives the 1488 KB shown.
    QCOMPARE(probe::estimateText(probe::estimateKb("192", found.durationsec)),
             QString("Output filesize: 1488 KB"));
}

void TestProbeSource::noAudioAsksNothingMore()
{
    Answers answers = FakeMedia::withPlayTime("90000");
    // Without a stream count the file has no audio, and the probe closes right after that first
    // query.
    answers.remove("A:StreamCount");
    FakeMedia media(answers);
    const ProbeResult found = probe::probeSource(media, "video.mpg");
    QCOMPARE(media.calls, (QByteArrayList{"open video.mpg", "A:StreamCount", "close"}));
    QVERIFY2(!found.hasAudio, qPrintable("audio: " + found.summary));
    // A file with no audio leaves the summary a null string rather than text.
    QCOMPARE(found.summary, QString());
}

void TestProbeSource::streamSpecifier_data()
{
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("audioCount");
    QTest::addColumn<QString>("streamOrder");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("specifier");
    // An empty serials list means the file gave none.
    QTest::addColumn<QList<quint32>>("serials"); // an Ogg file's, in the order they begin
    // In a transport stream the audio is named by its PID, whatever the StreamOrder says.
    QTest::newRow("MPEG-TS by PID") << "MPEG-TS"
                                    << "2"
                                    << "0-0"
                                    << "256"
                                    << "0:a:i:256" << QList<quint32>();
    QTest::newRow("MPEG-TS, PIDs against the order") << "MPEG-TS"
                                                     << "2"
                                                     << "0-1"
                                                     << "336"
                                                     << "0:a:i:336" << QList<quint32>();
    // BDAV is treated like MPEG-TS, by PID.
    QTest::newRow("M2TS") << "BDAV"
                          << "1"
                          << "0-1"
                          << "4352"
                          << "0:a:i:4352" << QList<quint32>();
    // An MPEG-PS MPEG audio id is shifted by 256: 192 becomes 448.
    QTest::newRow("MPEG-PS MPEG audio") << "MPEG-PS"
                                        << "2"
                                        << "0"
                                        << "192"
                                        << "0:a:i:448" << QList<quint32>();
    // 223 + 256 = 479 is the last id taken this way.
    QTest::newRow("MPEG-PS last MPEG audio id") << "MPEG-PS"
                                                << "2"
                                                << "0"
                                                << "223"
                                                << "0:a:i:479" << QList<quint32>();
    // For a private stream given as "189-128", the sub-id after the dash, 128, names the stream.
    QTest::newRow("MPEG-PS private stream AC3") << "MPEG-PS"
                                                << "1"
                                                << "1"
                                                << "189-128"
                                                << "0:a:i:128" << QList<quint32>();
    // A sub-id under 253 that is not recognised gives an empty specifier, not a guess.
    QTest::newRow("MPEG-PS unknown id") << "MPEG-PS"
                                        << "2"
                                        << "1"
                                        << "253-117"
                                        << "" << QList<quint32>();
    // 224 lies outside the audio id range, so no specifier is made.
    QTest::newRow("MPEG-PS video id is not audio") << "MPEG-PS"
                                                   << "1"
                                                   << "0"
                                                   << "224"
                                                   << "" << QList<quint32>();
    // MPEG-4 and QuickTime use the track ID as it stands.
    QTest::newRow("MPEG-4 by track ID") << "MPEG-4"
                                        << "2"
                                        << "1"
                                        << "2"
                                        << "0:a:i:2" << QList<quint32>();
    QTest::newRow("QuickTime by track ID") << "QuickTime"
                                           << "1"
                                           << "0"
                                           << "1"
                                           << "0:a:i:1" << QList<quint32>();
    // StreamOrder also counts the tracks ffmpeg skips (a DVD's buttons).
    QTest::newRow("Matroska, the first audio track") << "Matroska"
                                                     << "2"
                                                     << "1"
                                                     << "2"
                                                     << "0:a:0" << QList<quint32>();
    // WebM follows the Matroska rule: the first audio track is named by its audio index, not by
    // StreamOrder.
    QTest::newRow("WebM") << "WebM"
                          << "1"
                          << "1"
                          << "2"
                          << "0:a:0" << QList<quint32>();
    // In AVI the StreamOrder is the stream's position in the file.
    QTest::newRow("AVI by position") << "AVI"
                                     << "2"
                                     << "1"
                                     << "1"
                                     << "0:1" << QList<quint32>();
    // When the order is missing, the id is used as the position instead.
    QTest::newRow("AVI without order") << "AVI"
                                       << "2"
                                       << ""
                                       << "1"
                                       << "0:1" << QList<quint32>();
    // With a single audio stream, that stream is enough even without order or id.
    QTest::newRow("WAV, one stream") << "Wave"
                                     << "1"
                                     << ""
                                     << ""
                                     << "0:a:0" << QList<quint32>();
    // With a single Ogg stream the serial is not needed, so "0:a:0" is used whatever it says.
    QTest::newRow("Ogg, one stream") << "Ogg"
                                     << "1"
                                     << ""
                                     << "1787230238"
                                     << "0:a:0" << QList<quint32>();
    // libmediainfo lists Ogg streams by serial number, ffmpeg in the order they begin.
    QTest::newRow("Ogg, the stream that begins second")
        << "Ogg"
        << "2"
        << ""
        << "1006237964"
        << "0:1" << QList<quint32>{2597705277, 1006237964};
    // The specifier is the index of the id in the serials list: serial 7 is first, so it is "0:0".
    QTest::newRow("Ogg, the stream that begins first") << "Ogg"
                                                       << "2"
                                                       << ""
                                                       << "7"
                                                       << "0:0" << QList<quint32>{7, 8};
    // A serial that is not in the list gives no specifier.
    QTest::newRow("Ogg, a serial the file does not begin") << "Ogg"
                                                           << "2"
                                                           << ""
                                                           << "9"
                                                           << "" << QList<quint32>{7, 8};
    // Two streams with no serials leave nothing to match the id against.
    QTest::newRow("two streams, nothing to tell") << "Ogg"
                                                  << "2"
                                                  << ""
                                                  << "17"
                                                  << "" << QList<quint32>();
    // "0-1" is not a plain position, and there is no id to fall back on.
    QTest::newRow("order not a number") << "AVI"
                                        << "2"
                                        << "0-1"
                                        << ""
                                        << "" << QList<quint32>();
    // A signed id is refused.
    QTest::newRow("id with a sign") << "MPEG-TS"
                                    << "2"
                                    << ""
                                    << "-256"
                                    << "" << QList<quint32>();
}

void TestProbeSource::streamSpecifier()
{
    QFETCH(QString, container);
    QFETCH(QString, audioCount);
    QFETCH(QString, streamOrder);
    QFETCH(QString, id);
    QFETCH(QString, specifier);
    QFETCH(QList<quint32>, serials);
    QCOMPARE(probe::streamSpecifier(container, audioCount, streamOrder, id, serials), specifier);
}

// The serial numbers as the file's first pages give them, read by the real helper from the
// descriptor it was handed, and nothing from what is not Ogg.
void TestProbeSource::oggSerials()
{
    QTemporaryDir dir;
    const QString ogg = dir.filePath("two.ogg");
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // Two sine inputs are each mapped to a Vorbis stream of one Ogg file. With +bitexact and
    // -serial_offset 7, the serials read back below are 7 and 8.
    fixtures::Made made = fixtures::ffmpeg(
        {"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i", "sine=duration=1", "-map",
         "0", "-map", "1", "-c:a", "libvorbis", "-fflags", "+bitexact", "-serial_offset", "7"},
        ogg);
    QVERIFY2(made, made.why.constData());
    HelperMediaInfo helper;
    // Each call opens the path through the real helper and reads the serials of its first pages.
    const auto serials = [&helper](const QString &path) {
        OpenedMedia file(helper, path);
        return file.oggSerials();
    };
    QCOMPARE(serials(ogg), (QList<quint32>{7, 8}));
    // Cut inside the second page: the first is still read.
    const QString cut = dir.filePath("cut.ogg");
    QVERIFY2(QFile::copy(ogg, cut), qPrintable("could not copy " + ogg + " to " + cut));
    QFile cutFile(cut);
    // 70 bytes keeps the first page whole but cuts into the second.
    QVERIFY2(cutFile.resize(70), qPrintable(cut + ": " + cutFile.errorString()));
    QCOMPARE(serials(cut), (QList<quint32>{7}));
    const QString wav = dir.filePath("a.wav");
    made = fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1"}, wav);
    QVERIFY2(made, made.why.constData());
    // A file that is not Ogg yields no serials, and so does a path that does not exist.
    QCOMPARE(serials(wav), QList<quint32>());
    QCOMPARE(serials(dir.filePath("missing.ogg")), QList<quint32>());
}

// The helper's list is a reply like any other: one number that is not a serial drops the list.
void TestProbeSource::serialsFromText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<quint32>>("serials");
    // The serials are decimal numbers separated by a single blank.
    QTest::newRow("two") << QByteArray("7 8") << QList<quint32>{7, 8};
    // 0 and 4294967295 are the ends of the quint32 range, and both are accepted.
    QTest::newRow("zero and the largest")
        << QByteArray("0 4294967295") << QList<quint32>{0, 4294967295U};
    QTest::newRow("none") << QByteArray() << QList<quint32>();
    // One number past 32 bits drops the valid 7 along with it.
    QTest::newRow("beyond 32 bits") << QByteArray("7 4294967296") << QList<quint32>();
    QTest::newRow("negative") << QByteArray("-1") << QList<quint32>();
    QTest::newRow("twenty digits") << QByteArray("18446744073709551615") << QList<quint32>();
    // The value is only 7, but eleven digits are more than a serial may have.
    QTest::newRow("leading zeros beyond ten digits")
        << QByteArray("00000000007") << QList<quint32>();
    // Two blanks in a row make the list invalid.
    QTest::newRow("two blanks") << QByteArray("7  8") << QList<quint32>();
    QTest::newRow("not a number") << QByteArray("7 x") << QList<quint32>();
}

void TestProbeSource::serialsFromText()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<quint32>, serials);
    QCOMPARE(probe::serialsFromText(text), serials);
}

void TestProbeSource::cancelAfterTheProbeEnded_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<int>("finished");
    QTest::newRow("kept") << false << 1;
    QTest::newRow("cancelled") << true << 0;
}

// A probe that has ended, whose result waits to be delivered, is dropped by a cancel() that
// comes before the window takes it.
void TestProbeSource::cancelAfterTheProbeEnded()
{
    QFETCH(bool, cancel);
    QFETCH(int, finished);
    // The runner is given the fake library, so the probe answers from the fixture and ends with 90
    // s of audio.
    ProbeRunner runner(std::make_unique<FakeMedia>(FakeMedia::withPlayTime("90000")));
    int seen = 0;
    // seen counts how often finished reaches this thread.
    connect(&runner, &ProbeRunner::finished, this, [&seen] { ++seen; });
    runner.start("in.mpg");
    // A call queued to the probe's thread after the probe returns once the probe has ended and
    // posted its result, which this thread has not processed yet.
    auto *thread = runner.findChild<QThread *>();
    QVERIFY2(thread, "the runner has no thread of its own");
    // The object has no parent, so it can be moved to the runner's thread.
    auto *onThread = new QObject;
    onThread->moveToThread(thread);
    // BlockingQueuedConnection holds this thread until the empty call runs on the probe's thread.
    QMetaObject::invokeMethod(
        onThread, [] {}, Qt::BlockingQueuedConnection);
    // deleteLater deletes the object on the thread it was moved to.
    onThread->deleteLater();
    // The result is posted but not delivered, because this thread has not run its event loop since
    // start().
    QCOMPARE(seen, 0);
    if (cancel)
        runner.cancel();
    // A cancel makes the runner stop counting as running even though its result is already queued.
    QCOMPARE(runner.isRunning(), !cancel);
    // The result is already posted: one pass of the event loop delivers it, if anything does.
    QCoreApplication::processEvents();
    // The kept probe delivers once, and the cancelled one delivers nothing.
    QCOMPARE(seen, finished);
}

// The helper's side: an answer goes back cut to what the window needs, at a character's start,
// and the window takes nothing longer.
void TestProbeSource::answersAreCut_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("sent");
    const QByteArray e = "\xc3\xa9"; // two bytes
    QTest::newRow("short") << QByteArray("AAC LC") << QByteArray("AAC LC");
    // An answer of exactly MaxAnswer bytes passes unchanged, and one byte more loses only that
    // byte.
    QTest::newRow("exactly the most")
        << QByteArray(probeprotocol::MaxAnswer, 'x') << QByteArray(probeprotocol::MaxAnswer, 'x');
    QTest::newRow("one byte more") << QByteArray(probeprotocol::MaxAnswer + 1, 'x')
                                   << QByteArray(probeprotocol::MaxAnswer, 'x');
    // 4095 bytes and then a two-byte character across the end: cut before it.
    QTest::newRow("a character across the end")
        << QByteArray(probeprotocol::MaxAnswer - 1, 'x') + e + e
        << QByteArray(probeprotocol::MaxAnswer - 1, 'x');
    // 1 << 19 copies of the two-byte character make a megabyte. What is sent is MaxAnswer / 2 of
    // them, which is MaxAnswer bytes ending on a whole character.
    QTest::newRow("a megabyte") << e.repeated(1 << 19) << e.repeated(probeprotocol::MaxAnswer / 2);
}

void TestProbeSource::answersAreCut()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, sent);
    // The fake answers every Format query with the row's text.
    FakeMedia media({{"A:Format", answer}});
    probeprotocol::Server server(media);
    // The server is driven directly, without a helper process. The open is handed a descriptor of
    // /dev/null and must succeed before the Get can use its handle.
    const probeprotocol::Reply opened = server.handle(
        {probeprotocol::Op::Open, 0, 0, 0, "mka", ::open("/dev/null", O_RDONLY | O_CLOEXEC)});
    QCOMPARE(opened.status, probeprotocol::Status::Ok);
    // The reply is encoded as it would go on the wire and then decoded, so the cut is checked as
    // the window would receive it.
    QByteArray wire = probeprotocol::encode(
        server.handle({probeprotocol::Op::Get, MediaLibrary::Audio, opened.handle, 0, "Format"}));
    // takeReply returns nothing unless the bytes hold a whole reply.
    const std::optional<probeprotocol::Reply> reply = probeprotocol::takeReply(wire);
    QVERIFY2(reply, qPrintable("no whole reply in the frame; left of it: " + wire.toHex(' ')));
    QCOMPARE(reply->text, sent);
    // A longer frame, from a helper that did not cut it, is refused as broken.
    QByteArray tooLong = probeprotocol::encode(
        {probeprotocol::Status::Ok, 1, QByteArray(probeprotocol::MaxReplyText + 1, 'x')});
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, probeprotocol::takeReply(tooLong));
}

KELVANE_TEST_MAIN(QCoreApplication, TestProbeSource)

#include "tst_probesource.moc"
