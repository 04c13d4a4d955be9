// Valid files that cost the library more than they should when fed badly, through the real
// helper and the real libmediainfo.
#include "fixtures.h"
#include "helpermediainfo.h"
#include "kelvaneerror.h"
#include "probe.h"
#include "probeprotocol.h"
#include "testmain.h"

#include <QtTest>

#include <unistd.h>

namespace {

// The processor time a process has used, in seconds, from /proc/PID/stat.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command's name, which may hold blanks and parentheses.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

QByteArray statusField(qint64 pid, const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed();
    return {};
}

} // namespace

class TestValidFiles : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void largeCoverCostsLittle_data();
    void largeCoverCostsLittle();
    void extensionIsOnlyAGuess_data();
    void extensionIsOnlyAGuess();

private:
    QTemporaryDir m_dir;
    QString m_cover;
};

void TestValidFiles::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    // Noise does not compress: a 2300x2200 picture makes a PNG of about 15 MB.
    m_cover = m_dir.filePath("cover.png");
    const fixtures::Made made = fixtures::ffmpeg(
        {"-f", "lavfi", "-i", "color=c=gray:s=2300x2200,noise=alls=100:allf=t+u", "-frames:v", "1"},
        m_cover);
    QVERIFY2(made, made.why.constData());
    QCOMPARE_GT(QFileInfo(m_cover).size(), 14000000);
}

void TestValidFiles::largeCoverCostsLittle_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("codec");
    QTest::addColumn<QString>("summary");
    QTest::newRow("MP3") << "cover.mp3" << QStringList{"-c:a", "libmp3lame", "-id3v2_version", "3"}
                         << "MPEG-1 Audio layer 3 44100rate 2channels ";
    QTest::newRow("M4A") << "cover.m4a" << QStringList{"-c:a", "aac"}
                         << "AAC LC 44100rate 2channels ";
    QTest::newRow("FLAC") << "cover.flac" << QStringList{"-c:a", "flac"}
                          << "FLAC 44100rate 2channels ";
}

// A probe of a file with a 15 MB cover costs about what the library's own reading of it costs
// (0.7 s for the MP3, against 6.5 s when every parser was handed the whole tag), well inside
// the processor limit per file.
void TestValidFiles::largeCoverCostsLittle()
{
    QFETCH(QString, name);
    QFETCH(QStringList, codec);
    QFETCH(QString, summary);
    const QString path = m_dir.filePath(name);
    const fixtures::Made made =
        fixtures::ffmpeg(fixtures::sine(5, 44100) +
                             QStringList{"-i", m_cover, "-map", "0", "-map", "1", "-c:v", "copy",
                                         "-disposition:v", "attached_pic"} +
                             codec + QStringList{"-ac", "2"},
                         path);
    QVERIFY2(made, made.why.constData());
    QCOMPARE_GT(QFileInfo(path).size(), 14000000);
    HelperMediaInfo helper;
    ProbeResult found;
    try {
        found = probe::probeSource(helper, path);
    } catch (const KelvaneError &e) {
        QFAIL(qPrintable(e.message()));
    }
    QVERIFY2(found.summary.startsWith(summary), qPrintable(found.summary));
    QVERIFY2(found.durationsec == 5 || found.durationsec == 6, qPrintable(found.summary));
    // The helper stays warm after the probe: its whole life's time, the start included.
    const double cpu = cpuSeconds(helper.processId());
    qInfo("%s: %.2f s of processor time, peak address space %s", qPrintable(name), cpu,
          statusField(helper.processId(), "VmPeak").constData());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator and interceptors sit under the library's copies of the tag as well:
    // its time says nothing of what a user's build costs.
    QSKIP("processor time is not measured in a sanitizer build");
#endif
    QVERIFY2(cpu >= 0 && cpu < probeprotocol::CpuSecondsPerFile / 2.0,
             qPrintable(QString::number(cpu)));
}

void TestValidFiles::extensionIsOnlyAGuess_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("make");
    QTest::addColumn<QString>("summary");
    QTest::newRow("WAV named .mp3") << "wave.mp3"
                                    << (fixtures::sine(2) << "-f"
                                                          << "wav")
                                    << "PCM 48000rate 2channels ";
    QTest::newRow("CAF named .aac") << "caf.aac"
                                    << (fixtures::sine(2) << "-c:a"
                                                          << "alac"
                                                          << "-f"
                                                          << "caf")
                                    << "ALAC 48000rate 2channels ";
    QTest::newRow("MP3 named .flac") << "mp3.flac"
                                     << (fixtures::sine(2, 44100) << "-c:a"
                                                                  << "libmp3lame"
                                                                  << "-f"
                                                                  << "mp3")
                                     << "MPEG-1 Audio layer 3 44100rate 2channels ";
}

// The parser the name's extension suggests is tried first; a file it does not know is read by
// all of them, as the library does with a name.
void TestValidFiles::extensionIsOnlyAGuess()
{
    QFETCH(QString, name);
    QFETCH(QStringList, make);
    QFETCH(QString, summary);
    const QString path = m_dir.filePath(name);
    const fixtures::Made made = fixtures::ffmpeg(make, path);
    QVERIFY2(made, made.why.constData());
    HelperMediaInfo helper;
    const ProbeResult found = probe::probeSource(helper, path);
    QVERIFY2(found.summary.startsWith(summary), qPrintable(found.summary));
}

KELVANE_TEST_MAIN(QCoreApplication, TestValidFiles)

#include "tst_validfiles.moc"
