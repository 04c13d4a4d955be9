// The figures of a running job: the bar's range and value, the time run and left, and what
// ffmpeg reports it has encoded, read from its statistics lines as they come.
#include "command.h"
#include "fixtures.h"
#include "job.h"
#include "progress.h"
#include "testmain.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

// Table-driven checks of the progress helpers, from each row's inputs to the text or numbers
// expected, and one check of a job that is actually running.
class TestProgress : public QObject
{
    Q_OBJECT
private slots:
    void clockText_data();
    void clockText();
    void timeText_data();
    void timeText();
    void bar_data();
    void bar();
    void lastEncoded_data();
    void lastEncoded();
    void encodedArrivesWhileRunning();
};

// The rows expect minutes and seconds below an hour, and hours, minutes and seconds from 3600 on;
// for example, 36061 s is 10 h, 1 min and 1 s, so "10:01:01".
void TestProgress::clockText_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0:00";
    QTest::newRow("seconds") << qint64(9) << "0:09";
    QTest::newRow("minutes") << qint64(61) << "1:01";
    QTest::newRow("last before an hour") << qint64(3599) << "59:59";
    QTest::newRow("an hour") << qint64(3600) << "1:00:00";
    QTest::newRow("hours") << qint64(36061) << "10:01:01";
}

void TestProgress::clockText()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(progress::clockText(seconds), text);
}

// Where the rows expect a "left" figure, it is elapsed × (total − done) / done, rounded to the
// second: a quarter done after 10 s gives 10 × 75 / 25 = 30 s. No figure is expected with nothing
// done, at one second in, or once done reaches total.
void TestProgress::timeText_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing done yet") << qint64(0) << qint64(100) << qint64(5000) << "0:05";
    QTest::newRow("within the first second") << qint64(50) << qint64(100) << qint64(1000) << "0:01";
    QTest::newRow("half") << qint64(50) << qint64(100) << qint64(2000) << "0:02 \u00b7 0:02 left";
    QTest::newRow("a quarter") << qint64(25) << qint64(100) << qint64(10000)
                               << "0:10 \u00b7 0:30 left";
    // 3 of 4 done after 4 s leaves 4 × 1 / 3 ≈ 1.33 s, shown as "0:01".
    QTest::newRow("rounded to the nearest second")
        << qint64(3) << qint64(4) << qint64(4000) << "0:04 \u00b7 0:01 left";
    QTest::newRow("all done") << qint64(100) << qint64(100) << qint64(5000) << "0:05";
    QTest::newRow("beyond the estimate") << qint64(150) << qint64(100) << qint64(5000) << "0:05";
    // Sizes beyond 32 bits, where a narrow product would wrap.
    QTest::newRow("large") << (qint64(1) << 40) << (qint64(3) << 40) << qint64(3600000)
                           << "1:00:00 \u00b7 2:00:00 left";
}

void TestProgress::timeText()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, text);
    QCOMPARE(progress::timeText(done, total, elapsedMs), text);
}

// Each row gives a total and a done count, and expects the bar's maximum, the scale by which
// counts are divided, and the bar value that results.
void TestProgress::bar_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<qint64>("scale");
    QTest::addColumn<int>("value");
    // Held as qint64 so that intMax + 1 is computed without int overflow.
    const qint64 intMax = std::numeric_limits<int>::max();
    // While the total fits in an int, the scale stays 1 and the maximum is the total itself.
    QTest::newRow("small") << qint64(1000) << qint64(250) << 1000 << qint64(1) << 250;
    // A total of zero or less gives an empty bar: maximum 0 and value 0, whatever is done.
    QTest::newRow("no estimate") << qint64(0) << qint64(250) << 0 << qint64(1) << 0;
    QTest::newRow("negative estimate") << qint64(-5) << qint64(1) << 0 << qint64(1) << 0;
    // A done count past the total is held at the maximum, so 5000 of 1000 shows 1000.
    QTest::newRow("beyond the estimate shows full")
        << qint64(1000) << qint64(5000) << 1000 << qint64(1) << 1000;
    QTest::newRow("largest unscaled")
        << intMax << intMax << int(intMax) << qint64(1) << int(intMax);
    // At 2^31 the total no longer fits an int, so it is divided by 1024: the maximum is 2^21 =
    // 2097152, and half done gives 1048576.
    QTest::newRow("one more is scaled")
        << intMax + 1 << (intMax + 1) / 2 << int((intMax + 1) / 1024) << qint64(1024)
        << int((intMax + 1) / 2048);
    // 5 × 2^40 still overflows an int after one division by 1024 (5 × 2^30), so the scale grows to
    // 1024², giving a maximum of 5 × 2^20.
    QTest::newRow("terabytes") << (qint64(5) << 40) << (qint64(1) << 40) << 5 * 1024 * 1024
                               << qint64(1024) * 1024 << 1024 * 1024;
}

void TestProgress::bar()
{
    QFETCH(qint64, total);
    QFETCH(qint64, done);
    QFETCH(int, maximum);
    QFETCH(qint64, scale);
    QFETCH(int, value);
    // The value is computed from the range, so the maximum and scale are checked first and the
    // value after them.
    const progress::BarRange range = progress::barRange(total);
    QCOMPARE(range.maximum, maximum);
    QCOMPARE(range.scale, scale);
    QCOMPARE(progress::barValue(done, range), value);
}

// Each row is raw ffmpeg output, with the encoded time in ms and the speed expected from its last
// complete statistics line; -1 in either column means that figure was absent.
void TestProgress::lastEncoded_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<double>("speed");
    const QByteArray one =
        "size=     256kB time=00:00:10.92 bitrate= 192.0kbits/s speed=21.8x    \r";
    const QByteArray two =
        "size=     512kB time=00:00:21.84 bitrate= 192.0kbits/s speed=  22x    \r";
    QTest::newRow("nothing yet") << QByteArray("Input #0, wav, from 'a.wav':\n") << qint64(-1)
                                 << -1.0;
    QTest::newRow("one line") << one << qint64(10920) << 21.8;
    QTest::newRow("the last of several") << one + two << qint64(21840) << 22.0;
    // The trailing fragment has no \r or \n, so the figures still come from the line before it:
    // 10920 ms, not the cut 21.8 s.
    QTest::newRow("a line cut short counts from its next read")
        << one + "size=     512kB time=00:00:21.8" << qint64(10920) << 21.8;
    // 1 h, 2 min and 3.45 s is 3600000 + 120000 + 3450 = 3723450 ms. The speed is written in
    // exponent form, 1.5e+03, which is 1500.
    QTest::newRow("hours") << QByteArray("time=01:02:03.45 bitrate=N/A speed=1.5e+03x\n")
                           << qint64(3723450) << 1500.0;
    // A negative time is expected to read as 0, while a speed of N/A stays -1.
    QTest::newRow("before the first sample")
        << QByteArray("size=0kB time=-00:00:00.02 bitrate=N/A speed=N/A \r") << qint64(0) << -1.0;
    QTest::newRow("no time yet") << QByteArray("size=0kB time=N/A bitrate=N/A speed=N/A \r")
                                 << qint64(-1) << -1.0;
    // The summary text after the last statistics line does not change its figures.
    QTest::newRow("the final line")
        << one + "size=    1875kB time=00:01:20.00 bitrate= 192.0kbits/s speed=22.1x    \n"
                 "video:0kB audio:1875kB subtitle:0kB"
        << qint64(80000) << 22.1;
}

void TestProgress::lastEncoded()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, ms);
    QFETCH(double, speed);
    const progress::Encoded found = progress::lastEncoded(text);
    QCOMPARE(found.ms, ms);
    QCOMPARE(found.speed, speed);
}

// The job reports what ffmpeg has encoded while it runs, not only at its end: a source that
// ffmpeg reads as it is made gives rising figures before the job is stopped.
void TestProgress::encodedArrivesWhileRunning()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString fifo = dir.filePath("live.wav");
    // Kept alive to the end of the test, so the source goes on existing for as long as the job
    // reads it.
    const LiveSource live(fifo);
    JobSettings s;
    s.choices = {.source = fifo,
                 .output = dir.filePath("out.ac3"),
                 .format = "AC3",
                 .bitrate = "192",
                 .rate = "48000",
                 .channels = "2"};
    s.command = command::build(s.choices);
    ConversionJob job(s);
    job.setGraceMs(500);
    // Each recorded encoded signal carries the time in ms at argument 0 and the speed at argument
    // 1, which is how seen() and the checks below read them.
    QSignalSpy encoded(&job, &ConversionJob::encoded);
    QSignalSpy finished(&job, &ConversionJob::finished);
    QStringList log;
    QObject::connect(&job, &ConversionJob::logAppended, [&](const QString &line) { log += line; });
    // The job's state, then its figures, the first and the last few: a failing check prints
    // about a thousand characters.
    const auto seen = [&] {
        QStringList times;
        for (qsizetype i = 0; i < encoded.size(); ++i) {
            // Keeps the first three figures and the last three, with one "..." in between: with 10
            // figures it shows 0, 1, 2, ..., 7, 8, 9. With six or fewer, every figure is shown and
            // there is no "...".
            if (i < 3 || i >= encoded.size() - 3)
                times +=
                    encoded[i].at(0).toString() + " ms at " + encoded[i].at(1).toString() + "x";
            else if (i == 3)
                times += "...";
        }
        const QString ended =
            finished.isEmpty() ? QString("still running")
                               : "ended: " + finished.first().at(0).value<JobOutcome>().describe();
        return QString("%1; %2 figures [%3]; log:\n%4")
            .arg(ended)
            .arg(encoded.size())
            .arg(times.join(", "), fixtures::tail(log.join('\n'), 300));
    };
    job.start();
    // Fed at 20 times real time: three figures past two seconds of audio come within seconds.
    QTRY_VERIFY2_WITH_TIMEOUT(encoded.size() >= 3 && encoded.last().at(0).toLongLong() > 2000,
                              qPrintable(seen()), fixtures::scaled(20000));
    // The figures must arrive before the job ends, not be reported all at once when it ends.
    QVERIFY2(finished.isEmpty(), qPrintable(seen()));
    // Starting below zero lets a first figure of 0 pass, while each later one must be strictly
    // greater than the one before.
    qint64 before = -1;
    for (const QList<QVariant> &figures : std::as_const(encoded)) {
        QVERIFY2(figures.at(0).toLongLong() > before,
                 qPrintable("the encoded time went back: " + seen()));
        before = figures.at(0).toLongLong();
    }
    QVERIFY2(encoded.last().at(1).toDouble() > 0, qPrintable("no speed: " + seen()));
    // Stopping the job is then checked to bring about finished within its own timeout.
    job.stop();
    QTRY_VERIFY2_WITH_TIMEOUT(!finished.isEmpty(), qPrintable(seen()), fixtures::scaled(10000));
}

KELVANE_TEST_MAIN(QCoreApplication, TestProgress)

#include "tst_progress.moc"
