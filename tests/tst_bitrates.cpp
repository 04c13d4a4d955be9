// Which bitrates each format takes, the message that refuses the others, and the installed
// ffmpeg's own word on every choice the window's lists offer.
#include "bitrates.h"
#include "command.h"
#include "testmain.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// The window's bitrate list.
const QStringList offered{"64",  "128", "160", "192", "224", "256",
                          "288", "320", "352", "384", "416", "448"};

} // namespace

// Three checks: which bitrates each format's table allows, the message that refuses the others,
// and whether the installed ffmpeg agrees with every choice the window offers.
class TestBitrates : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void valid_data();
    void valid();
    void refusal_data();
    void refusal();
    void agreesWithFfmpeg_data();
    void agreesWithFfmpeg();

private:
    // m_dir holds the source and every encoded file. m_source is a one-second sine made once, and
    // only agreesWithFfmpeg encodes it.
    QTemporaryDir m_dir;
    QString m_source;
};

// If the source cannot be made, the test stops here instead of failing row by row in
// agreesWithFfmpeg.
void TestBitrates::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_source = m_dir.filePath("short.wav");
    const fixtures::Made made = fixtures::ffmpeg(fixtures::sine(1), m_source);
    QVERIFY2(made, made.why.constData());
}

// An empty list is expected where the format is unknown or the rate has no table.
void TestBitrates::valid_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QList<int>>("bitrates");
    const QList<int> ac3{32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                         192, 224, 256, 320, 384, 448, 512, 576, 640};
    const QList<int> mp2{32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    QTest::newRow("AC3 48000") << "AC3" << 48000 << 2 << ac3;
    QTest::newRow("AC3 44100") << "AC3" << 44100 << 2 << ac3;
    QTest::newRow("AC3 32000") << "AC3" << 32000 << 2 << ac3;
    QTest::newRow("MP2 48000") << "MP2" << 48000 << 2 << mp2;
    QTest::newRow("MP2 44100") << "MP2" << 44100 << 2 << mp2;
    // As ffmpeg 5.1's encoders take them (each tried with -ac): AC3 5.1 refuses 32 kbit/s
    // at 44.1 and 48 kHz only, MP2 takes its whole table for mono.
    const QList<int> ac3Surround = ac3.mid(1);
    QTest::newRow("AC3 5.1 48000") << "AC3" << 48000 << 6 << ac3Surround;
    QTest::newRow("AC3 5.1 44100") << "AC3" << 44100 << 6 << ac3Surround;
    QTest::newRow("AC3 5.1 32000") << "AC3" << 32000 << 6 << ac3;
    QTest::newRow("AC3 mono 48000") << "AC3" << 48000 << 1 << ac3;
    QTest::newRow("MP2 mono 48000") << "MP2" << 48000 << 1 << mp2;
    QTest::newRow("MP2 mono 32000") << "MP2" << 32000 << 1 << mp2;
    QTest::newRow("unknown rate") << "AC3" << 22050 << 2 << QList<int>();
    QTest::newRow("unknown format") << "WAV" << 48000 << 2 << QList<int>();
    // Names must match exactly: "ac3" in lower case is expected to be unknown.
    QTest::newRow("lower-case name is another format") << "ac3" << 48000 << 2 << QList<int>();
}

void TestBitrates::valid()
{
    QFETCH(QString, format);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(QList<int>, bitrates);
    // A format that find does not know compares as an empty list.
    const Format *known = formats::find(format);
    QCOMPARE(known ? known->validBitrates(rate, channels) : QList<int>(), bitrates);
}

void TestBitrates::refusal_data()
{
    // An empty message means the bitrate is accepted. Otherwise the message names the nearest
    // allowed rates below and above, taken from the offered list: for AC3 at 288, those are 256
    // and 320.
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("bitrate");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QString>("message");
    QTest::newRow("AC3 192 is fine") << "AC3"
                                     << "192"
                                     << "48000" << offered << "";
    QTest::newRow("AC3 288") << "AC3"
                             << "288"
                             << "48000" << offered
                             << "AC3 cannot be encoded at 288 kbit/s at 48000 Hz. Choose 256 or "
                                "320 kbit/s.";
    QTest::newRow("AC3 416") << "AC3"
                             << "416"
                             << "48000" << offered
                             << "AC3 cannot be encoded at 416 kbit/s at 48000 Hz. Choose 384 or "
                                "448 kbit/s.";
    QTest::newRow("MP2 352") << "MP2"
                             << "352"
                             << "48000" << offered
                             << "MP2 cannot be encoded at 352 kbit/s at 48000 Hz. Choose 320 or "
                                "384 kbit/s.";
    // MP2's table ends at 384, so 448 has no rate above it and only 384 is named.
    QTest::newRow("MP2 448, nothing above") << "MP2"
                                            << "448"
                                            << "48000" << offered
                                            << "MP2 cannot be encoded at 448 kbit/s at 48000 Hz. "
                                               "Choose 384 kbit/s.";
    QTest::newRow("MP2 416 at 44100") << "MP2"
                                      << "416"
                                      << "44100" << offered
                                      << "MP2 cannot be encoded at 416 kbit/s at 44100 Hz. "
                                         "Choose 384 kbit/s.";
    // Neither 416 nor 448 is allowed, so the message suggests nothing.
    QTest::newRow("nothing offered works") << "MP2"
                                           << "448"
                                           << "48000" << QStringList{"416", "448"}
                                           << "MP2 cannot be encoded at 448 kbit/s at 48000 Hz.";
    // A rate with no table gets no refusal, and ffmpeg decides.
    QTest::newRow("unknown rate is left to ffmpeg") << "MP2"
                                                    << "448"
                                                    << "22050" << offered << "";
}

void TestBitrates::refusal()
{
    QFETCH(QString, format);
    QFETCH(QString, bitrate);
    QFETCH(QString, rate);
    QFETCH(QStringList, offered);
    QFETCH(QString, message);
    // Only format, bitrate and rate are filled in: the rows expect the message to depend on these
    // and on the offered list alone.
    QCOMPARE(bitrates::refusal({.source = {},
                                .output = {},
                                .format = format,
                                .bitrate = bitrate,
                                .rate = rate,
                                .channels = {}},
                               offered),
             message);
}

// Every choice the lists offer: accepted exactly when the installed ffmpeg writes that bitrate.
void TestBitrates::agreesWithFfmpeg_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QString>("bitrate");
    QTest::addColumn<bool>("encodes");
    // The offered rates that are missing from each format's table. For example, MP2 stops at 384,
    // so it refuses 448, which AC3 takes.
    const QHash<QString, QStringList> refused{{"AC3", {"288", "352", "416"}},
                                              {"MP2", {"288", "352", "416", "448"}}};
    // 2 formats × 2 rates × 12 offered bitrates make 48 rows.
    for (const QString format : {"AC3", "MP2"})
        for (const QString rate : {"48000", "44100"})
            for (const QString &bitrate : offered)
                QTest::addRow("%s %s %s", qPrintable(format), qPrintable(rate), qPrintable(bitrate))
                    << format << rate << bitrate << !refused[format].contains(bitrate);
}

void TestBitrates::agreesWithFfmpeg()
{
    QFETCH(QString, format);
    QFETCH(QString, rate);
    QFETCH(QString, bitrate);
    QFETCH(bool, encodes);
    // The extension is the format in lower case, .ac3 or .mp2, so ffmpeg picks the muxer from it.
    const QString out = m_dir.filePath("rate-check." + format.toLower());
    const Choices choices{.source = m_source,
                          .output = out,
                          .format = format,
                          .bitrate = bitrate,
                          .rate = rate,
                          .channels = "2"};
    // With only this bitrate offered, the refusal is empty exactly when the table takes it.
    QCOMPARE(bitrates::refusal(choices, {bitrate}).isEmpty(), encodes);

    // Removes the previous row's output, so an encode that fails cannot be judged by an older
    // file.
    QFile::remove(out);
    const FfmpegCommand cmd = command::build(choices);
    QProcess p;
    // -nostdin keeps ffmpeg from reading the terminal while it runs under the test.
    p.start(cmd.program, QStringList{"-v", "error", "-nostdin"} + cmd.arguments);
    QVERIFY2(p.waitForFinished(30000),
             qPrintable(cmd.arguments.join(' ') + ": " + p.errorString()));
    // Exit code 0 is not enough: the file must also probe at the chosen rate in bit/s, so 192 must
    // read 192000.
    const bool encoded =
        p.exitCode() == 0 && fixtures::probeValue(out, "bit_rate") == bitrate + "000";
    QCOMPARE(encoded, encodes);
}

KELVANE_TEST_MAIN(QCoreApplication, TestBitrates)

#include "tst_bitrates.moc"
