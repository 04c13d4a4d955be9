// Channels through kelvane-convert: each channel of a source holds a tone of its own, so that
// the output tells where every one of them went.
#include "fixtures.h"
#include "testmain.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

// The converter under test, run as a separate process by its path from the KELVANE_CONVERT
// definition.
const QString program = QStringLiteral(KELVANE_CONVERT);

// The tone of each channel by ffmpeg's channel name; the LFE's low, as AC3 keeps only that.
const QList<QPair<QString, int>> tones{{"FL", 300}, {"FR", 400},  {"FC", 500},
                                       {"LFE", 60}, {"BL", 700},  {"BR", 800},
                                       {"SL", 900}, {"SR", 1000}, {"BC", 1200}};

// A linear search of tones; a name not in the list gives 0.
int toneOf(const QString &channel)
{
    for (const auto &[name, hz] : tones)
        if (name == channel)
            return hz;
    return 0;
}

// A WAV of layout whose channels (ffmpeg's names, in the layout's order) each hold their tone.
bool toneSource(const QString &path, const QString &layout, const QStringList &channels)
{
    // One two-second sine input per channel at 48 kHz, joined so that input i's only channel
    // becomes the named channel. For 3.0 this gives
    // "[0][1][2]join=inputs=3:channel_layout=3.0:map=0.0-FL|1.0-FR|2.0-FC".
    QStringList args;
    QString inputs;
    QStringList map;
    for (qsizetype i = 0; i < channels.size(); ++i) {
        args +=
            {"-f", "lavfi", "-i",
             QString("sine=frequency=%1:duration=2:sample_rate=48000").arg(toneOf(channels[i]))};
        inputs += QString("[%1]").arg(i);
        map.append(QString("%1.0-%2").arg(i).arg(channels[i]));
    }
    args += {"-filter_complex",
             QString("%1join=inputs=%2:channel_layout=%3:map=%4")
                 .arg(inputs)
                 .arg(channels.size())
                 .arg(layout, map.join('|')),
             "-c:a", "pcm_s16le"};
    return fixtures::ffmpeg(args, path);
}

// Each channel of file as samples at 48 kHz, from its second half second on (past the start).
QList<QList<double>> channelsOf(const QString &file, int count)
{
    // Decodes one second, from 0.5 s on, to interleaved signed 16-bit samples on stdout, so about
    // 48000 samples reach each channel.
    QProcess p;
    p.start("ffmpeg", {"-v", "error", "-nostdin", "-ss", "0.5", "-i", file, "-t", "1", "-ar",
                       "48000", "-f", "s16le", "-c:a", "pcm_s16le", "-"});
    p.waitForFinished(60000);
    const QByteArray pcm = p.readAllStandardOutput();
    const auto *samples = reinterpret_cast<const qint16 *>(pcm.constData());
    QList<QList<double>> out(count);
    // i steps one frame of count samples at a time; a trailing partial frame is dropped.
    for (qsizetype i = 0; i + count <= pcm.size() / 2; i += count)
        for (int c = 0; c < count; ++c)
            out[c].append(samples[i + c]);
    return out;
}

// The power of one frequency in samples at 48 kHz (Goertzel).
double power(const QList<double> &samples, int hz)
{
    // Goertzel's coefficient 2cos(2πf/48000). The recurrence below builds up the resonance at f,
    // and the closing formula turns it into power, divided by the sample count so that lists of
    // any length compare alike.
    const double k = 2 * std::cos(2 * M_PI * hz / 48000.0);
    double s1 = 0;
    double s2 = 0;
    for (double x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(samples.size());
}

// The source tones heard in one channel: those within 10 dB of its loudest.
QStringList heard(const QList<double> &samples, const QStringList &sourceChannels)
{
    // A channel whose loudest tone stays under 1e3 counts as silent and yields an empty list. One
    // tenth of the loudest power is the 10 dB margin.
    double loudest = 0;
    for (const QString &c : sourceChannels)
        loudest = std::max(loudest, power(samples, toneOf(c)));
    QStringList found;
    // Names are kept in source order, so that the joined result matches expected strings such as
    // "FL FC".
    for (const QString &c : sourceChannels)
        if (loudest > 1e3 && power(samples, toneOf(c)) >= loudest / 10)
            found.append(c);
    return found;
}

} // namespace

class TestSurround : public QObject
{
    Q_OBJECT
private slots:
    // Every row writes into m_dir, so a folder that could not be made fails the whole run at once.
    void initTestCase() { QVERIFY2(m_dir.isValid(), "the temporary folder was made"); }
    void channelsGoWhereTheyBelong_data();
    void channelsGoWhereTheyBelong();
    void channelsThatCannotBeEncoded_data();
    void channelsThatCannotBeEncoded();

private:
    // Shared by every row: source WAVs are kept here by layout name and reused, and each output is
    // named after its row.
    QTemporaryDir m_dir;
};

const QStringList five1{"FL", "FR", "FC", "LFE", "SL", "SR"};

// For each output channel in order, the expected entry lists the source channels heard in it,
// joined with spaces. For example, "7.1 to 5.1" expects BL and SL together in the fifth output
// channel.
void TestSurround::channelsGoWhereTheyBelong_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QStringList>("source");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("outputLayout");
    // For each output channel, the source channels heard in it.
    QTest::addColumn<QStringList>("expected");
    const QStringList inPlace{"FL", "FR", "FC", "LFE", "SL", "SR"};
    QTest::newRow("5.1 to 5.1") << "5.1(side)" << five1 << QStringList{"-c", "6", "-b", "640"}
                                << "5.1(side)" << inPlace;
    const QStringList back{"FL", "FR", "FC", "LFE", "BL", "BR"};
    QTest::newRow("5.1(back) to 5.1")
        << "5.1" << back << QStringList{"-c", "6", "-b", "640"} << "5.1(side)"
        << QStringList{"FL", "FR", "FC", "LFE", "BL", "BR"};
    QTest::newRow("5.1 to the source's")
        << "5.1(side)" << five1 << QStringList{"-c", "source", "-b", "448"} << "5.1(side)"
        << inPlace;
    // Three to five channels keep their count and their places; AC3's two surrounds are at the
    // side, as ffmpeg names them, whichever the source had.
    QTest::newRow("3.0 to the source's")
        << "3.0" << QStringList{"FL", "FR", "FC"} << QStringList{"-c", "source"} << "3.0"
        << QStringList{"FL", "FR", "FC"};
    QTest::newRow("2.1 to the source's")
        << "2.1" << QStringList{"FL", "FR", "LFE"} << QStringList{"-c", "source"} << "2.1"
        << QStringList{"FL", "FR", "LFE"};
    QTest::newRow("quad to the source's")
        << "quad" << QStringList{"FL", "FR", "BL", "BR"} << QStringList{"-c", "source"}
        << "quad(side)" << QStringList{"FL", "FR", "BL", "BR"};
    QTest::newRow("4.0 to the source's")
        << "4.0" << QStringList{"FL", "FR", "FC", "BC"} << QStringList{"-c", "source"} << "4.0"
        << QStringList{"FL", "FR", "FC", "BC"};
    QTest::newRow("5.0 to the source's") << "5.0(side)" << QStringList{"FL", "FR", "FC", "SL", "SR"}
                                         << QStringList{"-c", "source", "-b", "448"} << "5.0(side)"
                                         << QStringList{"FL", "FR", "FC", "SL", "SR"};
    QTest::newRow("4.1 to the source's") << "4.1" << QStringList{"FL", "FR", "FC", "LFE", "BC"}
                                         << QStringList{"-c", "source", "-b", "448"} << "4.1"
                                         << QStringList{"FL", "FR", "FC", "LFE", "BC"};
    // MP2 keeps at most two channels, so the centre's tone is expected in both the left and the
    // right channel.
    QTest::newRow("3.0 to 2 in MP2")
        << "3.0" << QStringList{"FL", "FR", "FC"} << QStringList{"-f", "mp2", "-c", "source"}
        << "stereo" << QStringList{"FL FC", "FR FC"};
    const QStringList eight{"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"};
    QTest::newRow("7.1 to 5.1") << "7.1" << eight << QStringList{"-c", "6", "-b", "640"}
                                << "5.1(side)"
                                << QStringList{"FL", "FR", "FC", "LFE", "BL SL", "BR SR"};
    QTest::newRow("7.1 to the source's")
        << "7.1" << eight << QStringList{"-c", "source", "-b", "640"} << "5.1(side)"
        << QStringList{"FL", "FR", "FC", "LFE", "BL SL", "BR SR"};
    const QStringList seven{"FL", "FR", "FC", "LFE", "BC", "SL", "SR"};
    QTest::newRow("6.1 to 5.1") << "6.1" << seven << QStringList{"-c", "6", "-b", "640"}
                                << "5.1(side)"
                                << QStringList{"FL", "FR", "FC", "LFE", "BC SL", "BC SR"};
    QTest::newRow("5.1 to 2") << "5.1(side)" << five1 << QStringList{"-c", "2", "-b", "640"}
                              << "stereo" << QStringList{"FL FC SL", "FR FC SR"};
    QTest::newRow("5.1 to 2 in MP2")
        << "5.1(side)" << five1 << QStringList{"-f", "mp2", "-c", "source", "-b", "384"} << "stereo"
        << QStringList{"FL FC SL", "FR FC SR"};
    QTest::newRow("5.1 to 1") << "5.1(side)" << five1 << QStringList{"-c", "1", "-b", "192"}
                              << "mono" << QStringList{"FL FR FC SL SR"};
}

void TestSurround::channelsGoWhereTheyBelong()
{
    QFETCH(QString, layout);
    QFETCH(QStringList, source);
    QFETCH(QStringList, args);
    QFETCH(QString, outputLayout);
    QFETCH(QStringList, expected);
    const QString wav = m_dir.filePath(layout + ".wav");
    // Rows with the same layout name share one source file; it is made only by the first of them.
    if (!QFileInfo::exists(wav))
        QVERIFY2(toneSource(wav, layout, source), "the tone source was made");
    const bool mp2 = args.contains("mp2");
    // Naming the output after the data tag keeps rows from overwriting one another's files.
    const QString out = m_dir.filePath(QTest::currentDataTag() + QString(mp2 ? ".mp2" : ".ac3"));

    QProcess p;
    p.start(program, args + QStringList{"-o", out, wav});
    QVERIFY2(p.waitForFinished(fixtures::scaled(60000)), "kelvane-convert ended in time");
    // On failure, the converter's stderr is shown as the message.
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());

    // The layout is checked before decoding, since channelsOf splits the samples by the expected
    // count alone.
    QCOMPARE(fixtures::probeValue(out, "channel_layout"), outputLayout);
    const QList<QList<double>> channels = channelsOf(out, int(expected.size()));
    for (qsizetype c = 0; c < expected.size(); ++c)
        QCOMPARE(heard(channels[c], source).join(' '), expected[c]);
}

// Each row's arguments must be refused with usage exit code 2 and this exact message. Where a
// bitrate is not allowed, the message suggests the nearest allowed rates, both of them when it
// falls between two: 40 at 32000 Hz gives "32 or 48".
void TestSurround::channelsThatCannotBeEncoded_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("mp2 5.1") << QStringList{"-f", "mp2", "-c", "6"}
                             << "--channels \"6\": the channel counts of MP2 are 1, 2, source";
    QTest::newRow("ac3 7.1") << QStringList{"-c", "8"}
                             << "--channels \"8\": the channel counts of AC3 are 1, 2, 6, source";
    QTest::newRow("ac3 5.1 at 32 kbit/s")
        << QStringList{"-c", "6", "-b", "32"}
        << "--bitrate \"32\": AC3 cannot be encoded at 32 kbit/s at 48000 Hz. Choose 40 kbit/s. "
           "AC3 5.1 at 48000 Hz takes 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, "
           "384, "
           "448, 512, 576, 640 kbit/s";
    QTest::newRow("mp2 above its range")
        << QStringList{"-f", "mp2", "-b", "448"}
        << "--bitrate \"448\": MP2 cannot be encoded at 448 kbit/s at 48000 Hz. Choose 384 "
           "kbit/s. MP2 at 48000 Hz takes 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, "
           "320, 384 "
           "kbit/s";
    QTest::newRow("mp2 mono between its bitrates")
        << QStringList{"-f", "mp2", "-c", "1", "-r", "32000", "-b", "40"}
        << "--bitrate \"40\": MP2 cannot be encoded at 40 kbit/s at 32000 Hz. Choose 32 or 48 "
           "kbit/s. MP2 at 32000 Hz takes 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, "
           "320, 384 "
           "kbit/s";
    QTest::newRow("rate") << QStringList{"-r", "22050"}
                          << "--rate \"22050\": the sampling rates are 48000, 44100, 32000 Hz";
}

void TestSurround::channelsThatCannotBeEncoded()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    // One short sine WAV, made by the first row and shared by the rest.
    const QString wav = m_dir.filePath("usage.wav");
    if (!QFileInfo::exists(wav))
        QVERIFY2(fixtures::ffmpeg(fixtures::sine(1), wav), "the WAV was made");
    // Hidden files are listed as well, so that any file left behind by a refused run, hidden or
    // not, shows up as a difference.
    const QStringList before = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden);
    QProcess p;
    p.start(program, args + QStringList{wav});
    QVERIFY2(p.waitForFinished(fixtures::scaled(30000)), "kelvane-convert ended in time");
    QCOMPARE(p.exitCode(), 2);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    // The message must be the first line of stderr, but more may follow it.
    QVERIFY2(err.startsWith("kelvane-convert: " + message + "\n"), qPrintable(err));
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), before);
}

KELVANE_TEST_MAIN(QCoreApplication, TestSurround)
#include "tst_surround.moc"
