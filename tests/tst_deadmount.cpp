// A source on a mount that stopped answering, through the real window, the real helper and a
// real FUSE mount made here: nothing waits on it, neither a later probe nor the program's end.
#include "application.h"
#include "fixtures.h"
#include "harness.h"
#include "helpermediainfo.h"
#include "scriptedprompts.h"
#include "testmain.h"
#include "unit1.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// A FUSE view of a folder with one file that stops answering as mode says (deadfs.py), and
// which is gone again at the end of the scope.
class DeadMount
{
public:
    DeadMount(const QString &file, const QString &mode)
    {
        if (::geteuid() != 0 || !QFileInfo::exists("/dev/fuse"))
            return;
        QDir(m_dir.path()).mkdir("source");
        QDir(m_dir.path()).mkdir("mount");
        m_name = QFileInfo(file).fileName();
        if (!QFile::copy(file, m_dir.filePath("source/" + m_name)))
            return;
        m_fs.start("/usr/bin/python3",
                   {KELVANE_DEADFS, m_dir.filePath("source"), m_dir.filePath("mount"), mode});
        m_fs.waitForStarted();
    }
    ~DeadMount() { release(); }
    Q_DISABLE_COPY_MOVE(DeadMount)

    void release()
    {
        if (m_fs.state() == QProcess::NotRunning)
            return;
        // Killed, the file system's pending requests fail, and whoever waits on them ends.
        m_fs.kill();
        m_fs.waitForFinished();
        QProcess::execute("fusermount", {"-u", "-z", m_dir.filePath("mount")});
    }

    bool available() const { return m_fs.state() != QProcess::NotRunning; }
    QString path() const { return m_dir.filePath("mount/" + m_name); }
    // True once a caller waits on the file ("open" or "read").
    bool waiting()
    {
        m_said += m_fs.readAllStandardOutput();
        return m_said.contains(" /" + m_name.toUtf8());
    }

private:
    QTemporaryDir m_dir;
    QString m_name;
    QProcess m_fs;
    QByteArray m_said;
};

} // namespace

class TestDeadMount : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void laterProbeRunsAtOnce_data();
    void laterProbeRunsAtOnce();
    void programEndsAtOnce_data();
    void programEndsAtOnce();
    void sourceIsOpenedOnce();
    void helperHasNoTerminal();

private:
    QTemporaryDir m_dir;
    QString m_wav;
    QString m_ogg;
};

void TestDeadMount::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_wav = m_dir.filePath("tone.wav");
    fixtures::Made made = fixtures::ffmpeg(fixtures::sine(2), m_wav);
    QVERIFY2(made, made.why.constData());
    // Longer than the part of it the mount answers for.
    m_ogg = m_dir.filePath("tone.ogg");
    made = fixtures::ffmpeg(fixtures::sine(5) << "-c:a"
                                              << "libvorbis",
                            m_ogg);
    QVERIFY2(made, made.why.constData());
    QCOMPARE_GT(QFileInfo(m_ogg).size(), 8192);
}

namespace {

// The ways the mount stops answering, with the file each is tried on.
void deadModes()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("ogg");
    QTest::newRow("open never answers") << "open" << false;
    // The helper holds the file; its first pages are past what the mount answers for.
    QTest::newRow("Ogg whose reads stop") << "read" << true;
    // Whoever closes the file waits.
    QTest::newRow("close never answers") << "close" << false;
}

} // namespace

void TestDeadMount::laterProbeRunsAtOnce_data()
{
    deadModes();
}

// A file on the dead mount is chosen, then another: the other's summary appears, and the
// window closes at once.
void TestDeadMount::laterProbeRunsAtOnce()
{
    QFETCH(QString, mode);
    QFETCH(bool, ogg);
    DeadMount mount(ogg ? m_ogg : m_wav, mode);
    if (!mount.available())
        QSKIP("mounting needs root, FUSE and python3-fusepy");
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(mount.path()).size() > 0,
                              qPrintable("the mount shows no data at " + mount.path()), 20000);

    ScriptedPrompts prompts;
    prompts.open = mount.path();
    auto window = std::make_unique<Tmain>();
    // A failed check leaves no one waiting on the mount: it goes first.
    const auto release = qScopeGuard([&mount] { mount.release(); });
    window->setPrompts(prompts);
    QTest::mouseClick(window->Button2, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(
        mount.waiting(),
        qPrintable("nothing waits on the mount; the summary: " + window->audioinfo->text()),
        fixtures::scaled(20000));
    QVERIFY2(window->probing(),
             qPrintable("the probe ended while the mount held it: " + window->audioinfo->text()));

    prompts.open = m_wav;
    QTest::mouseClick(window->Button2, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(!window->probing(), "the later probe waits behind the dead mount",
                              fixtures::scaled(5000));
    QVERIFY2(window->audioinfo->text().startsWith("PCM 48000rate 2channels "),
             qPrintable(window->audioinfo->text()));
    QCOMPARE(prompts.errors, QStringList());

    // Chosen again, it is waited for again, and the window still closes at once.
    prompts.open = mount.path();
    QTest::mouseClick(window->Button2, Qt::LeftButton);
    QVERIFY2(window->probing(), qPrintable("the probe of the dead mount's file ended at once: " +
                                           window->audioinfo->text()));
    QElapsedTimer closing;
    closing.start();
    window.reset();
    QVERIFY2(closing.elapsed() < fixtures::scaled(2000),
             qPrintable(QString::number(closing.elapsed())));
}

void TestDeadMount::programEndsAtOnce_data()
{
    deadModes();
}

// The program started on a file of the dead mount ends as File > Exit does, within 2 s.
void TestDeadMount::programEndsAtOnce()
{
    QFETCH(QString, mode);
    QFETCH(bool, ogg);
    DeadMount mount(ogg ? m_ogg : m_wav, mode);
    if (!mount.available())
        QSKIP("mounting needs root, FUSE and python3-fusepy");
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(mount.path()).size() > 0,
                              qPrintable("the mount shows no data at " + mount.path()), 20000);

    QProcess kelvane;
    kelvane.setProcessChannelMode(QProcess::ForwardedChannels);
    kelvane.start(KELVANE_BINARY, {mount.path()});
    QVERIFY2(kelvane.waitForStarted(), qPrintable(KELVANE_BINARY ": " + kelvane.errorString()));
    const auto end = qScopeGuard([&kelvane, &mount] {
        mount.release();
        kelvane.kill();
        kelvane.waitForFinished();
    });
    QTRY_VERIFY2_WITH_TIMEOUT(mount.waiting(), "the program never reached the mount",
                              fixtures::scaled(20000));
    QElapsedTimer ending;
    ending.start();
    QCOMPARE(::kill(pid_t(kelvane.processId()), SIGTERM), 0);
    QVERIFY2(kelvane.waitForFinished(fixtures::scaled(2000)),
             qPrintable(QString("still running %1 ms after SIGTERM").arg(ending.elapsed())));
    qInfo("ended after %lld ms", ending.elapsed());
    QCOMPARE(kelvane.exitStatus(), QProcess::NormalExit);
}

// The program reads the source only through the helper, Ogg serial numbers included: a mount
// that answers one open of the file, and never another, gives the whole summary.
void TestDeadMount::sourceIsOpenedOnce()
{
    DeadMount mount(m_ogg, "once");
    if (!mount.available())
        QSKIP("mounting needs root, FUSE and python3-fusepy");
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(mount.path()).size() > 0,
                              qPrintable("the mount shows no data at " + mount.path()), 20000);
    ScriptedPrompts prompts;
    prompts.open = mount.path();
    Tmain window;
    const auto release = qScopeGuard([&mount] { mount.release(); });
    window.setPrompts(prompts);
    QTest::mouseClick(window.Button2, Qt::LeftButton);
    QVERIFY2(probed(window, fixtures::scaled(10000)),
             qPrintable(QString("still probing; the mount %1")
                            .arg(mount.waiting() ? "holds a second open" : "holds nothing")));
    QVERIFY2(window.audioinfo->text().startsWith("Vorbis 48000rate 2channels "),
             qPrintable(window.audioinfo->text()));
    QVERIFY2(!mount.waiting(), "something opened the source again and waits on the mount");
}

// The helper holds no terminal of the window's: its 0-2 are /dev/null.
void TestDeadMount::helperHasNoTerminal()
{
    HelperMediaInfo helper;
    OpenedMedia file(helper, m_wav);
    QVERIFY2(!file.get(MediaLibrary::Audio, "Format").isEmpty(),
             qPrintable("the helper gave no audio format for " + m_wav));
    QCOMPARE_GT(helper.processId(), 0);
    for (int fd = 0; fd <= 2; ++fd)
        QCOMPARE(QFile::symLinkTarget(QString("/proc/%1/fd/%2").arg(helper.processId()).arg(fd)),
                 QString("/dev/null"));
}

KELVANE_TEST_MAIN(Application, TestDeadMount)

#include "tst_deadmount.moc"
