// Presets through kelvane-convert: every row makes what its standard asks, and an option may
// change a value only within that standard.
#include "convertrun.h"
#include "fixtures.h"
#include "testmain.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString program = QStringLiteral(KELVANE_CONVERT);

} // namespace

// Two table-driven tests. The first runs each accepted preset and reads the output back with
// ffprobe. The second checks that a refused preset or option ends with status 2, a one-line
// message and no new file.
class TestPresets : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void presetMakesWhatItsStandardAsks_data();
    void presetMakesWhatItsStandardAsks();
    void overrideOutsideTheStandard_data();
    void overrideOutsideTheStandard();

private:
    // Holds both fixtures and every output file, and lives as long as the test object, so all rows
    // share them.
    QTemporaryDir m_dir;
    QString m_surround;
    QString m_stereo;
};

void TestPresets::initTestCase()
{
    QVERIFY2(m_dir.isValid(), "the temporary folder was made");
    m_surround = m_dir.filePath("surround.wav");
    m_stereo = m_dir.filePath("stereo.wav");
    // A sine panned into all six channels of 5.1, so the surround rows have a six-channel source
    // to keep or mix down.
    QVERIFY2(fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-af",
                               "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0"},
                              m_surround),
             "the mono fixture was made");
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(2), m_stereo), "the stereo fixture was made");
}

void TestPresets::presetMakesWhatItsStandardAsks_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("surround");
    // codec, sampling rate, channels, bit rate as ffprobe gives them
    QTest::addColumn<QString>("made");
    const auto row = [](const char *tag, const QStringList &args, bool surround, const char *made) {
        QTest::newRow(tag) << args << surround << QString(made);
    };
    // The same preset gives a different bit rate for each source: 640000 for the six-channel
    // fixture and 224000 for the stereo one.
    row("tv 5.1", {"--preset", "tv"}, true, "ac3 48000 6 640000");
    row("tv stereo", {"--preset", "tv"}, false, "ac3 48000 2 224000");
    row("dvd 5.1", {"--preset", "dvd"}, true, "ac3 48000 6 448000");
    row("dvd stereo", {"--preset", "dvd"}, false, "ac3 48000 2 224000");
    // The five-channel source comes out with two channels, because this preset's standard allows
    // only mono or stereo.
    row("dvd-mp2", {"--preset", "dvd-mp2"}, true, "mp2 48000 2 224000");
    row("vcd", {"--preset", "vcd"}, true, "mp2 44100 2 224000");
    row("svcd", {"--preset", "svcd"}, false, "mp2 44100 2 224000");
    row("dab", {"--preset", "dab"}, true, "mp2 48000 2 128000");
    // Options that keep within the standard are taken.
    row("dvd at 384", {"--preset", "dvd", "-b", "384"}, true, "ac3 48000 6 384000");
    // Asking for fewer channels also brings the bit rate down to the stereo value, 224000, not the
    // 5.1 one.
    row("dvd in stereo", {"--preset", "dvd", "-c", "2"}, true, "ac3 48000 2 224000");
    row("tv in mono", {"--preset", "tv", "-c", "1"}, true, "ac3 48000 1 224000");
    row("dab at 192", {"--preset", "dab", "-b", "192"}, false, "mp2 48000 2 192000");
    // Both overrides hold at once: 1 channel and 64 kbit/s, with the rate kept at 44100.
    row("svcd in mono", {"--preset", "svcd", "-c", "1", "-b", "64"}, false, "mp2 44100 1 64000");
    // Options equal to the preset's own values are accepted and change nothing.
    row("vcd as itself", {"--preset", "vcd", "-f", "mp2", "-r", "44100", "-b", "224"}, false,
        "mp2 44100 2 224000");
}

void TestPresets::presetMakesWhatItsStandardAsks()
{
    QFETCH(QStringList, args);
    QFETCH(bool, surround);
    QFETCH(QString, made);
    // Each row gets its own file, named from the tag and the first three letters of the expected
    // codec, e.g. "dvd stereo.ac3" or "vcd.mp2".
    const QString out = m_dir.filePath(QTest::currentDataTag() + QString(".") + made.left(3));
    const Ran ran = convert(args + QStringList{"-o", out, surround ? m_surround : m_stereo});
    QVERIFY2(ran.status == 0, qPrintable(ran.err));
    QStringList got;
    // The fields are read in the same order as the "made" column, so the joined string compares
    // directly.
    for (const char *entry : {"codec_name", "sample_rate", "channels", "bit_rate"})
        got.append(fixtures::probeValue(out, entry));
    QCOMPARE(got.join(' '), made);
}

void TestPresets::overrideOutsideTheStandard_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    // Each message names the preset, the standard it follows, the refused option with its value,
    // and the range that standard allows.
    QTest::newRow("dvd at 44.1 kHz")
        << QStringList{"--preset", "dvd", "-r", "44100"}
        << "--preset dvd follows DVD-Video: --rate \"44100\" is refused; the rate is 48000 Hz";
    QTest::newRow("dvd above 448")
        << QStringList{"--preset", "dvd", "-b", "640"}
        << "--preset dvd follows DVD-Video: --bitrate \"640\" is refused; the bitrate is 64 to "
           "448 kbit/s";
    QTest::newRow("vcd at 256")
        << QStringList{"--preset", "vcd", "-b", "256"}
        << "--preset vcd follows VCD White Book: --bitrate \"256\" is refused; the bitrate is "
           "224 kbit/s";
    QTest::newRow("vcd in mono")
        << QStringList{"--preset", "vcd", "-c", "1"}
        << "--preset vcd follows VCD White Book: --channels \"1\" is refused; the channels are 2";
    QTest::newRow("dab as AC3")
        << QStringList{"--preset", "dab", "-f", "ac3"}
        << "--preset dab follows DAB (ETSI EN 300 401): --format \"ac3\" is refused; the format "
           "is mp2";
    QTest::newRow("dvd-mp2 in 5.1")
        << QStringList{"--preset", "dvd-mp2", "-c", "6"}
        << "--preset dvd-mp2 follows DVD-Video: --channels \"6\" is refused; the channels are 1 "
           "or 2";
    // An unknown name gets its own message, which lists every preset the rows above use.
    QTest::newRow("unknown") << QStringList{"--preset", "bluray"}
                             << "--preset \"bluray\": unknown preset; the presets are tv, dvd, "
                                "dvd-mp2, vcd, svcd, dab";
}

void TestPresets::overrideOutsideTheStandard()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    // The listing, hidden files included, is taken before the run so the comparison after it shows
    // that a refused command leaves nothing behind.
    const QStringList before = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden);
    const Ran ran = convert(args + QStringList{m_stereo});
    // Refusal has its own status, 2, apart from the 0 that the accepted rows need.
    QCOMPARE(ran.status, 2);
    // The trailing newline makes the message the whole first line of stderr, after the program's
    // name.
    QVERIFY2(ran.err.startsWith("kelvane-convert: " + message + "\n"), qPrintable(ran.err));
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), before);
}

KELVANE_TEST_MAIN(QCoreApplication, TestPresets)
#include "tst_presets.moc"
