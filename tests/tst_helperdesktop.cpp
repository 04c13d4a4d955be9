// The real program with its probe helper on a virtual X server: a damaged file given on the
// command line ends in an error box and a working window, the window draws while the helper
// reads, and the helper never outlives the program.
#include "fixtures.h"
#include "helperprocess.h"
#include "testmain.h"
#include "xvfb.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <poll.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

using namespace helperprocess;

namespace {

// Times, from the X server's side, how long a program's window takes to draw again what a
// window of ours uncovers: the time from our unmap to the first DAMAGE on its window.
class RepaintWatch
{
public:
    RepaintWatch(const QString &display, xcb_window_t target)
        : m_c(xcb_connect(display.toLatin1().constData(), nullptr)), m_target(target)
    {
        if (xcb_connection_has_error(m_c))
            return;
        const xcb_query_extension_reply_t *damage = xcb_get_extension_data(m_c, &xcb_damage_id);
        if (!damage || !damage->present)
            return;
        m_damageNotify = damage->first_event + XCB_DAMAGE_NOTIFY;
        free(xcb_damage_query_version_reply(m_c, xcb_damage_query_version(m_c, 1, 1), nullptr));
        xcb_get_geometry_reply_t *g =
            xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, target), nullptr);
        if (!g)
            return;
        const xcb_window_t root = g->root;
        xcb_translate_coordinates_reply_t *at = xcb_translate_coordinates_reply(
            m_c, xcb_translate_coordinates(m_c, target, root, 0, 0), nullptr);
        if (!at) {
            free(g);
            return;
        }
        m_damage = xcb_generate_id(m_c);
        xcb_damage_create(m_c, m_damage, target, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        m_cover = xcb_generate_id(m_c);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        const uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_cover, root, at->dst_x, at->dst_y, g->width,
                          g->height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        free(at);
        free(g);
        m_ok = true;
    }
    ~RepaintWatch() { xcb_disconnect(m_c); }
    Q_DISABLE_COPY_MOVE(RepaintWatch)

    bool ok() const { return m_ok; }

    // Covers the window, then uncovers it; milliseconds until it drew, -1 if not within
    // timeoutMs.
    double uncover(int timeoutMs)
    {
        xcb_map_window(m_c, m_cover);
        sync();
        // What the window drew before is not what is measured.
        xcb_damage_subtract(m_c, m_damage, XCB_NONE, XCB_NONE);
        sync();
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_c))
            free(e);
        QElapsedTimer t;
        xcb_unmap_window(m_c, m_cover);
        xcb_flush(m_c);
        t.start();
        while (t.elapsed() < timeoutMs) {
            xcb_generic_event_t *e = xcb_poll_for_event(m_c);
            if (!e) {
                pollfd fd{xcb_get_file_descriptor(m_c), POLLIN, 0};
                ::poll(&fd, 1, 5);
                continue;
            }
            const bool drawn =
                (e->response_type & 0x7f) == m_damageNotify &&
                reinterpret_cast<xcb_damage_notify_event_t *>(e)->drawable == m_target;
            free(e);
            if (drawn)
                return double(t.nsecsElapsed()) / 1e6;
        }
        return -1;
    }

private:
    void sync() { free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    xcb_connection_t *m_c;
    xcb_window_t m_target;
    xcb_window_t m_cover = XCB_NONE;
    xcb_damage_damage_t m_damage = XCB_NONE;
    int m_damageNotify = -1;
    bool m_ok = false;
};

} // namespace

class TestHelperDesktop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void damagedOnTheCommandLine_data() { damagedRows(false); }
    void damagedOnTheCommandLine();
    void repaintWhileReading_data();
    void repaintWhileReading();
    void helperEndsWithKelvane_data();
    void helperEndsWithKelvane();

private:
    QTemporaryDir m_dir;
    QString m_wav5;
};

void TestHelperDesktop::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_wav5 = m_dir.filePath("five seconds.wav");
    const fixtures::Made made = fixtures::ffmpeg(fixtures::sine(5), m_wav5);
    QVERIFY2(made, made.why.constData());
}

// The real program, given the file by the desktop ("Open with"), on a real X server: the error
// box within the limit, the program alive, and usable afterwards.
// Its text is not to be read from outside (Qt copies a message box's text on Windows only); the
// Browse case above reads it through the same window class.
void TestHelperDesktop::damagedOnTheCommandLine()
{
    QFETCH(QString, file);
    if (!Xvfb::installed({"Xvfb", "xdotool"}))
        QSKIP("needs Xvfb and xdotool (scripts/deps.sh installs them)");
#ifdef SANITIZED
    if (file.startsWith("runaway"))
        QSKIP("sanitizer builds run the helper without its address-space limit");
#endif
    Xvfb x;
    QVERIFY2(!x.display().isEmpty(), qPrintable(x.failure()));
    const QString path = damaged + file;
    QProcess kelvane;
    kelvane.setProcessEnvironment(x.environment());
    QElapsedTimer t;
    t.start();
    kelvane.start(kelvaneProgram(), {path});
    QVERIFY2(kelvane.waitForStarted(), qPrintable(kelvaneProgram() + ": " + kelvane.errorString()));

    // The error box carries the application's title; the main window a longer one.
    const QByteArray box =
        x.tool("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Kelvane$"}, boxWithinMs)
            .trimmed();
    const qint64 took = t.elapsed();
    QVERIFY2(!box.isEmpty(), "no error box");
    QVERIFY2(took < boxWithinMs, qPrintable(QString::number(took)));
    QCOMPARE(kelvane.state(), QProcess::Running);
    QCOMPARE(childNamed(kelvane.processId(), "kelvane-probe"), 0);

    // Dismissed, the window answers the keyboard: Ctrl+Q ends the program normally.
    QVERIFY2(!x.tool("xdotool", {"key", "Return"}).isNull(), qPrintable(x.failure()));
    QTRY_VERIFY2(x.tool("xdotool", {"search", "--onlyvisible", "--name", "^Kelvane$"}).isNull(),
                 "the error box is still up after Return");
    const QByteArray main =
        x.tool("xdotool", {"search", "--sync", "--name", "Kelvane Beta Build 3"}).trimmed();
    QVERIFY2(!main.isEmpty(), qPrintable("no main window: " + x.failure()));
    QVERIFY2(!x.tool("xdotool", {"windowfocus", "--sync", main.split('\n').first()}).isNull(),
             qPrintable(x.failure()));
    QVERIFY2(!x.tool("xdotool", {"key", "--clearmodifiers", "ctrl+q"}).isNull(),
             qPrintable(x.failure()));
    QVERIFY2(
        kelvane.waitForFinished(fixtures::scaled(20000)),
        qPrintable("still running after Ctrl+Q; its messages:\n" + kelvane.readAllStandardError()));
    QCOMPARE(kelvane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kelvane.exitCode(), 0);
}

void TestHelperDesktop::repaintWhileReading_data()
{
    QTest::addColumn<bool>("slowMount");
    // The library spins: the helper's processor limit is far off.
    QTest::newRow("endless loop") << false;
    // The helper waits in a read that takes seconds.
    QTest::newRow("throttled mount") << true;
}

// The real program, reading a file that takes seconds, on a real X server: it draws what
// another window uncovers at once, every time, and Escape ends the reading.
void TestHelperDesktop::repaintWhileReading()
{
    QFETCH(bool, slowMount);
    if (!Xvfb::installed({"Xvfb", "xdotool"}))
        QSKIP("needs Xvfb and xdotool (scripts/deps.sh installs them)");
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QString path = damaged + "endless-loop.mp3";
    QProcess slowfs;
    const QString mount = dir.filePath("mount");
    const auto unmount = qScopeGuard([&] {
        if (slowfs.state() == QProcess::NotRunning)
            return;
        QProcess::execute("fusermount", {"-u", "-z", mount});
        slowfs.waitForFinished(5000);
        slowfs.kill();
        slowfs.waitForFinished();
    });
    if (slowMount) {
        if (::geteuid() != 0 || !QFileInfo::exists("/dev/fuse"))
            QSKIP("mounting needs root and FUSE (CI runs it)");
        QVERIFY2(QDir(dir.path()).mkdir("source") && QDir(dir.path()).mkdir("mount"),
                 qPrintable("could not make source/ and mount/ in " + dir.path()));
        QVERIFY2(QFile::copy(m_wav5, dir.filePath("source/tone.wav")),
                 qPrintable("could not copy " + m_wav5 + " into " + dir.path() + "/source"));
        // The first read of the file waits long past the measurements below.
        slowfs.start("/usr/bin/python3", {KELVANE_SLOWFS, dir.filePath("source"), mount, "30"});
        QVERIFY2(slowfs.waitForStarted(), qPrintable(KELVANE_SLOWFS ": " + slowfs.errorString()));
        path = mount + "/tone.wav";
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(path).size() > 0,
                                  qPrintable("the mount shows no data at " + path +
                                             "; slowfs: " + slowfs.readAllStandardError()),
                                  20000);
    }
    Xvfb x;
    QVERIFY2(!x.display().isEmpty(), qPrintable(x.failure()));
    QProcess kelvane;
    kelvane.setProcessEnvironment(x.environment());
    kelvane.start(kelvaneProgram(), {path});
    QVERIFY2(kelvane.waitForStarted(), qPrintable(kelvaneProgram() + ": " + kelvane.errorString()));
    const auto end = qScopeGuard([&] {
        kelvane.kill();
        kelvane.waitForFinished();
    });
    const QByteArray main =
        x.tool("xdotool", {"search", "--sync", "--onlyvisible", "--name", "Kelvane Beta Build 3"})
            .trimmed();
    QVERIFY2(!main.isEmpty(), qPrintable("no main window: " + x.failure()));
    QTRY_VERIFY2_WITH_TIMEOUT(
        childNamed(kelvane.processId(), "kelvane-probe") != 0,
        qPrintable("no kelvane-probe under " + processState(kelvane.processId())),
        fixtures::scaled(20000));
    const qint64 helper = childNamed(kelvane.processId(), "kelvane-probe");
    QByteArray reads;
    InTheLibrary inTheLoop(path, 0.3);
    if (slowMount)
        QTRY_VERIFY2_WITH_TIMEOUT(
            (reads += slowfs.readAllStandardOutput()).contains("read /tone.wav"),
            qPrintable("the mount saw no read of the file, only:\n" + reads), 20000);
    else
        QTRY_VERIFY2_WITH_TIMEOUT(inTheLoop(helper),
                                  qPrintable(QString("not in the library's loop: %1, %2 s used")
                                                 .arg(processState(helper))
                                                 .arg(cpuSeconds(helper))),
                                  fixtures::scaled(20000));

    RepaintWatch watch(x.display(), xcb_window_t(main.split('\n').first().toULong()));
    QVERIFY2(watch.ok(), qPrintable("no DAMAGE watch on window " + main + " of " + x.display()));
    // The measure sees the program's own drawing: stopped, it draws nothing.
    QCOMPARE(::kill(pid_t(kelvane.processId()), SIGSTOP), 0);
    const double stopped = watch.uncover(500);
    QCOMPARE(::kill(pid_t(kelvane.processId()), SIGCONT), 0);
    QCOMPARE(stopped, -1.0);
    QCOMPARE_GE(watch.uncover(5000), 0);

    QList<double> times;
    for (int i = 0; i < 10; ++i)
        times.append(watch.uncover(5000));
    // Still reading all along: the helper is the same and no box has come.
    QCOMPARE(childNamed(kelvane.processId(), "kelvane-probe"), helper);
    const QByteArray boxes = x.tool("xdotool", {"search", "--onlyvisible", "--name", "^Kelvane$"});
    QVERIFY2(boxes.isNull(), qPrintable("a box came while reading: window " + boxes.trimmed()));
    std::sort(times.begin(), times.end());
    qInfo("repaint while reading: median %.1f ms, longest %.1f ms", times[times.size() / 2],
          times.last());
    // 50 ms and less on a quiet machine; the bound leaves room for a busy one, while a window
    // that waits for the reading takes seconds or never draws.
    QVERIFY2(times.first() >= 0, qPrintable("an uncovered window was not drawn within 5 s: " +
                                            QString::number(times.count(-1)) + " of 10 times"));
    QVERIFY2(times.last() < fixtures::scaled(250), qPrintable(QString::number(times.last())));

    // Escape ends the reading: the helper is killed (in a read from the mount, it ends once
    // the read returns), and the window quits at once.
    QVERIFY2(!x.tool("xdotool", {"windowfocus", "--sync", main.split('\n').first()}).isNull(),
             qPrintable(x.failure()));
    QVERIFY2(!x.tool("xdotool", {"key", "Escape"}).isNull(), qPrintable(x.failure()));
    QTRY_VERIFY2_WITH_TIMEOUT(processKilled(helper), qPrintable(processState(helper)), 5000);
    const QByteArray after = x.tool("xdotool", {"search", "--onlyvisible", "--name", "^Kelvane$"});
    QVERIFY2(after.isNull(), qPrintable("a box came after Escape: window " + after.trimmed()));
    QVERIFY2(!x.tool("xdotool", {"key", "--clearmodifiers", "ctrl+q"}).isNull(),
             qPrintable(x.failure()));
    QVERIFY2(
        kelvane.waitForFinished(fixtures::scaled(10000)),
        qPrintable("still running after Ctrl+Q; its messages:\n" + kelvane.readAllStandardError()));
    QCOMPARE(kelvane.exitStatus(), QProcess::NormalExit);
}

void TestHelperDesktop::helperEndsWithKelvane_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("killed");
    QTest::newRow("quit") << m_wav5 << false;
    QTest::newRow("killed while idle") << m_wav5 << true;
    // Busy, the helper never sees its end of the pipe close: only the parent-death signal ends
    // it, and the window that would enforce the time limit is gone.
    QTest::newRow("killed while reading") << damaged + "endless-loop.mp3" << true;
}

// The real program: its helper ends with it, however it ends.
void TestHelperDesktop::helperEndsWithKelvane()
{
    QFETCH(QString, file);
    QFETCH(bool, killed);
    if (!Xvfb::installed({"Xvfb", "xdotool"}))
        QSKIP("needs Xvfb and xdotool (scripts/deps.sh installs them)");
    Xvfb x;
    QVERIFY2(!x.display().isEmpty(), qPrintable(x.failure()));
    QProcess kelvane;
    kelvane.setProcessEnvironment(x.environment());
    kelvane.start(kelvaneProgram(), {file});
    QVERIFY2(kelvane.waitForStarted(), qPrintable(kelvaneProgram() + ": " + kelvane.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(
        childNamed(kelvane.processId(), "kelvane-probe") != 0,
        qPrintable("no kelvane-probe under " + processState(kelvane.processId())),
        fixtures::scaled(20000));
    const qint64 helper = childNamed(kelvane.processId(), "kelvane-probe");
    if (file.endsWith("endless-loop.mp3")) {
        // Far past the library's set-up and any real reading: it is in the loop.
        InTheLibrary inTheLoop(file, 0.5);
        QTRY_VERIFY2_WITH_TIMEOUT(inTheLoop(helper),
                                  qPrintable(QString("not in the library's loop: %1, %2 s used")
                                                 .arg(processState(helper))
                                                 .arg(cpuSeconds(helper))),
                                  boxWithinMs);
    }

    if (killed) {
        QCOMPARE(::kill(pid_t(kelvane.processId()), SIGKILL), 0);
    } else {
        const QByteArray main =
            x.tool("xdotool", {"search", "--sync", "--name", "Kelvane Beta Build 3"}).trimmed();
        QVERIFY2(!x.tool("xdotool", {"windowfocus", "--sync", main.split('\n').first()}).isNull(),
                 qPrintable(x.failure()));
        QVERIFY2(!x.tool("xdotool", {"key", "--clearmodifiers", "ctrl+q"}).isNull(),
                 qPrintable(x.failure()));
    }
    QVERIFY2(kelvane.waitForFinished(fixtures::scaled(20000)),
             qPrintable("still running; its messages:\n" + kelvane.readAllStandardError()));
    QCOMPARE(kelvane.exitStatus(), killed ? QProcess::CrashExit : QProcess::NormalExit);
    QTRY_VERIFY2(processGone(helper),
                 qPrintable("the helper outlived kelvane: " + processState(helper)));
}

KELVANE_TEST_MAIN(QCoreApplication, TestHelperDesktop)

#include "tst_helperdesktop.moc"
