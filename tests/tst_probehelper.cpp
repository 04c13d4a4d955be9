// The probe's library calls in the helper process: files that crash, hang or exhaust
// libmediainfo fail the probe with a clear message and leave the window working; the helper
// stays warm, is replaced after a failure or a cancel and never outlives the window; it reads
// the chosen file and nothing else, offline, and valid large files fit its limits.
#include "application.h"
#include "fixtures.h"
#include "harness.h"
#include "helpermediainfo.h"
#include "kelvaneerror.h"
#include "probeprotocol.h"
#include "scriptedprompts.h"
#include "testmain.h"
#include "unit1.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#endif

using namespace std::chrono_literals;

namespace {

const QString damaged = QStringLiteral(KELVANE_SOURCE_DIR "/tests/damaged/");
const QString references = damaged + QStringLiteral("references/");
// The processor time the window's helper is given here, so that a loop costs less than the
// default (which the real program shows below); ample for any file the library reads to its end.
constexpr int cpuLimitSeconds = 1;
// How long the real program may take to show its error box, on a busy machine too.
constexpr int boxWithinMs = 90000;
const QString playlistRefusal = "'%1' is a playlist or reference file (%2): it names other "
                                "files instead of holding audio. Choose the media file itself.";

// The running child of parent whose program name is name; 0 if there is none.
qint64 childNamed(qint64 parent, const QByteArray &name)
{
    return fixtures::processWhose("stat", [&](const QByteArray &stat) {
        // pid (comm) state ppid ...
        const qsizetype open = stat.indexOf('(');
        const qsizetype close = stat.lastIndexOf(')');
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        return stat.mid(open + 1, close - open - 1) == name && rest.size() > 1 && rest[0] != "Z" &&
               rest[1].toLongLong() == parent;
    });
}

// Gone, or dead and only waiting for whoever adopted it to reap it.
bool processGone(qint64 pid)
{
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return true;
    const QByteArray stat = f.readAll();
    return stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
}

// Gone, or killed and only waiting for a read it is in to return (from a slow mount).
bool processKilled(qint64 pid)
{
    if (processGone(pid))
        return true;
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return true;
    const QList<QByteArray> lines = f.readAll().split('\n');
    return std::any_of(lines.begin(), lines.end(), [](const QByteArray &line) {
        constexpr quint64 sigkill = quint64(1) << (SIGKILL - 1);
        return (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:")) &&
               (line.mid(7).trimmed().toULongLong(nullptr, 16) & sigkill);
    });
}

// The processor time pid has used so far, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // After "(comm) ", user and system time are the 12th and 13th fields.
    const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (rest.size() < 13)
        return 0;
    return double(rest[11].toLongLong() + rest[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// Whether a helper is at work on a file in the library: it holds the file (the window passes
// it the open file) and has spent `seconds` of processor time since it was first seen holding
// it. What it spent before, on its own start, does not count: a sanitizer build makes that long.
class InTheLibrary
{
public:
    InTheLibrary(const QString &file, double seconds)
        : m_file(QFileInfo(file).canonicalFilePath()), m_seconds(seconds)
    {}
    bool operator()(qint64 pid)
    {
        if (pid <= 0)
            return false;
        if (m_from < 0) {
            const QDir fds(QString("/proc/%1/fd").arg(pid));
            const QStringList open = fds.entryList(QDir::AllEntries | QDir::System);
            if (std::none_of(open.begin(), open.end(), [&](const QString &fd) {
                    return QFile::symLinkTarget(fds.filePath(fd)) == m_file;
                }))
                return false;
            m_from = cpuSeconds(pid);
        }
        return cpuSeconds(pid) >= m_from + m_seconds;
    }

private:
    QString m_file;
    double m_seconds;
    double m_from = -1;
};

// A window with the real helper, whose source dialog answers with the path browsed.
struct Window
{
    Window()
    {
        auto library = std::make_unique<HelperMediaInfo>();
        library->setCpuLimitSeconds(cpuLimitSeconds);
        helper = library.get();
        window = std::make_unique<Tmain>(std::move(library));
        window->setPrompts(prompts);
    }
    Q_DISABLE_COPY_MOVE(Window)

    void browse(const QString &path)
    {
        startBrowse(path);
        QVERIFY(probed(*window));
    }
    // Returns while the file is being read.
    void startBrowse(const QString &path)
    {
        prompts.open = path;
        QTest::mouseClick(window->Button2, Qt::LeftButton);
    }

    ScriptedPrompts prompts;
    QStringList &errors = prompts.errors;
    HelperMediaInfo *helper;
    std::unique_ptr<Tmain> window;
};

// The message each damaged file ends in, and the processor time the helper is given for it;
// the slow parses only with all.
void damagedRows(bool all)
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("cpuSeconds");
    // No full stop after a closing quote: it counts as punctuation.
    const QString crash = "The MediaInfo library crashed while reading '%1'";
    const QString loop = "The MediaInfo library did not finish reading '%1' within " +
                         QString::number(cpuLimitSeconds) + " s of processor time.";
    const QString memory = "The MediaInfo library ran out of memory while reading '%1'";
    const int cpu = cpuLimitSeconds;
    // Filling the address space takes processor time too: the program's own limit.
    const int memoryCpu = int(probeprotocol::CpuSecondsPerFile);
    QTest::newRow("divides by zero") << "divide-by-zero.mxf" << crash << cpu;
    QTest::newRow("loops forever") << "endless-loop.mp3" << loop << cpu;
    QTest::newRow("allocates without end") << "runaway-memory.mp4" << memory << memoryCpu;
    if (!all)
        return;
    QTest::newRow("slow RF64 parse") << "slow-parse-rf64.wav" << loop << cpu;
    QTest::newRow("slow QuickTime parse") << "slow-parse-quicktime.m4a" << loop << cpu;
    QTest::newRow("counts samples for minutes") << "slow-parse-sample-times.mp4" << loop << cpu;
    QTest::newRow("sizes a fragment's samples")
        << "runaway-memory-fragment.mp4" << memory << memoryCpu;
}

// A virtual X server of the test's own, on a free display.
class Xvfb
{
public:
    Xvfb()
    {
        m_server.start("Xvfb",
                       {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        if (m_server.waitForReadyRead(10000))
            m_display = ":" + QString::fromLatin1(m_server.readLine()).trimmed();
    }
    ~Xvfb()
    {
        m_server.kill();
        m_server.waitForFinished();
    }
    Q_DISABLE_COPY_MOVE(Xvfb)

    QString display() const { return m_display; }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        return env;
    }
    // Runs an X tool on this display; its output, or a null array when it failed.
    QByteArray tool(const QString &program, const QStringList &arguments,
                    int timeoutMs = 30000) const
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(program, arguments);
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return {};
        }
        const QByteArray out = p.readAllStandardOutput();
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
                   ? (out.isNull() ? QByteArray("") : out)
                   : QByteArray();
    }

private:
    QProcess m_server;
    QString m_display;
};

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

bool haveXTools()
{
    for (const char *tool : {"Xvfb", "xdotool"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return false;
    }
    return true;
}

QString kelvaneProgram()
{
    return QCoreApplication::applicationDirPath() + "/../kelvane";
}

} // namespace

class TestProbeHelper : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void frames();
    void requestsAgainstTheRealLibrary();
    void missingHelper();
    void warmReusedAndReplaced();
    void damagedThroughBrowse_data() { damagedRows(true); }
    void damagedThroughBrowse();
    void damagedOnTheCommandLine_data() { damagedRows(false); }
    void damagedOnTheCommandLine();
    void loopOnlyWhenOpenedByName();
    void unansweredRequest();
    void cancelWhileReading_data();
    void cancelWhileReading();
    void referencesStayOffline_data();
    void referencesStayOffline();
    void playlistsReadNothingElse_data();
    void playlistsReadNothingElse();
    void confinement();
    void largeValidFiles_data();
    void largeValidFiles();
    void repaintWhileReading_data();
    void repaintWhileReading();
    void helperEndsWithKelvane_data();
    void helperEndsWithKelvane();

private:
    QTemporaryDir m_dir;
    QString m_wav5;
    QString m_wav3;
};

void TestProbeHelper::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_wav5 = m_dir.filePath("five seconds.wav");
    m_wav3 = m_dir.filePath("three.wav");
    QVERIFY(fixtures::ffmpeg(fixtures::sine(5), m_wav5));
    QVERIFY(fixtures::ffmpeg(fixtures::sine(3), m_wav3));
}

void TestProbeHelper::frames()
{
    using namespace probeprotocol;
    const Request sent{Op::Get, 2, 7, 1, "StreamOrder"};
    QByteArray wire = encode(sent) + encode(Request{Op::Close, 0, 7, 0, {}});
    // Arriving a byte at a time, a frame is taken only once it is whole.
    QByteArray buffer;
    QList<Request> got;
    for (char c : std::as_const(wire)) {
        buffer.append(c);
        while (const auto r = takeRequest(buffer))
            got.append(*r);
    }
    QCOMPARE(got.size(), 2);
    QCOMPARE(got[0].op, Op::Get);
    QCOMPARE(got[0].kind, quint8(2));
    QCOMPARE(got[0].handle, 7u);
    QCOMPARE(got[0].stream, 1u);
    QCOMPARE(got[0].text, QByteArray("StreamOrder"));
    QCOMPARE(got[1].op, Op::Close);
    QVERIFY(buffer.isEmpty());

    QByteArray reply = encode(Reply{Status::Error, 0, "no"});
    QCOMPARE(takeReply(reply)->text, QByteArray("no"));

    // Garbage is refused, never waited for or allocated.
    QByteArray unknown = encode(sent);
    unknown[0] = 9;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, takeRequest(unknown));
    QByteArray huge = encode(Request{Op::Open, 0, 0, 0, {}});
    const quint32 tooLong = MaxRequestText + 1;
    std::memcpy(huge.data() + 12, &tooLong, 4);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, takeRequest(huge));
}

// The helper's request handling on the real library: answers as the library gives them, and
// requests it cannot answer refused with a reason.
void TestProbeHelper::requestsAgainstTheRealLibrary()
{
    using namespace probeprotocol;
    LibMediaInfo library;
    Server server(library);
    const Reply opened = server.handle({Op::Open, 0, 0, 0, QFile::encodeName(m_wav5)});
    QCOMPARE(opened.status, Status::Ok);
    const auto ask = [&](quint8 kind, quint32 stream, const QByteArray &parameter,
                         quint32 handle = 0) {
        return server.handle({Op::Get, kind, handle ? handle : opened.handle, stream, parameter});
    };
    QCOMPARE(ask(2, 0, "Codec").text, QByteArray("PCM"));
    QCOMPARE(ask(2, 0, "SamplingRate").text, QByteArray("48000"));
    QCOMPARE(ask(0, 0, "PlayTime").text, QByteArray("5000"));
    QCOMPARE(ask(2, 0, "NoSuchParameter").text, QByteArray(""));
    QCOMPARE(ask(2, 1, "Codec").status, Status::Error);
    QCOMPARE(ask(7, 0, "Codec").status, Status::Error);
    QCOMPARE(ask(2, 0, "Codec", opened.handle + 1).status, Status::Error);
    QCOMPARE(server.handle({Op::Close, 0, opened.handle, 0, {}}).status, Status::Ok);
    QCOMPARE(ask(2, 0, "Codec").status, Status::Error); // closed
}

void TestProbeHelper::missingHelper()
{
    HelperMediaInfo library(m_dir.filePath("no-such-helper"));
    try {
        library.open(QFile::encodeName(m_wav5));
        QFAIL("opened");
    } catch (const KelvaneError &e) {
        QCOMPARE(e.message(), QString("The probe helper '%1' could not be started")
                                  .arg(m_dir.filePath("no-such-helper")));
    }
    QCOMPARE(library.processId(), 0);
}

void TestProbeHelper::warmReusedAndReplaced()
{
    Window w;
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    // Nothing starts with the window.
    QCOMPARE(w.helper->processId(), 0);
    QCOMPARE(childNamed(QCoreApplication::applicationPid(), "kelvane-probe"), 0);

    w.browse(m_wav5);
    const qint64 first = w.helper->processId();
    QVERIFY(first > 0);
    QCOMPARE(childNamed(QCoreApplication::applicationPid(), "kelvane-probe"), first);
    w.browse(m_wav3);
    QCOMPARE(w.helper->processId(), first);
    QCOMPARE(w.window->durationsec, 3);

    // Killed from outside while idle: the next probe quietly gets a new helper.
    QCOMPARE(::kill(pid_t(first), SIGKILL), 0);
    QTRY_VERIFY(processGone(first) ||
                childNamed(QCoreApplication::applicationPid(), "kelvane-probe") == 0);
    w.browse(m_wav5);
    QCOMPARE(w.errors, QStringList());
    QCOMPARE(w.window->durationsec, 5);
    QVERIFY(w.helper->processId() != first);
}

void TestProbeHelper::damagedThroughBrowse()
{
    QFETCH(QString, file);
    QFETCH(QString, message);
    QFETCH(int, cpuSeconds);
#ifdef SANITIZED
    if (file.startsWith("runaway"))
        QSKIP("sanitizer builds run the helper without its address-space limit");
#endif
    Window w;
    w.helper->setCpuLimitSeconds(cpuSeconds);
    w.window->show();
    w.browse(m_wav5);
    QCOMPARE(w.errors, QStringList());
    const QString info = w.window->audioinfo->text();
    const qint64 helper = w.helper->processId();

    const QString path = damaged + file;
    // Ended by the helper's own limits, never by the window's last resort.
    w.browse(path);
    QCOMPARE(w.errors, QStringList{message.arg(path)});
    // As after any failed probe: the new name shown, everything else as it was.
    QCOMPARE(w.window->audiosource->text(), path);
    QCOMPARE(w.window->audioinfo->text(), info);
    QCOMPARE(w.window->outputsize->text(), QString("Output filesize: 120 KB"));
    QCOMPARE(w.window->durationsec, 5);
    QCOMPARE(w.window->estimatedkb, 120);
    // The broken helper is gone and nothing runs in its place until the next probe.
    QVERIFY(processGone(helper));
    QCOMPARE(w.helper->processId(), 0);

    // The window goes on: the estimate follows the bitrate, and a good file probes right.
    w.window->audiobitrate->setCurrentText("448");
    QCOMPARE(w.window->outputsize->text(), QString("Output filesize: 280 KB"));
    w.browse(m_wav3);
    QCOMPARE(w.errors.size(), 1);
    QCOMPARE(w.window->audiosource->text(), m_wav3);
    QVERIFY2(w.window->audioinfo->text().startsWith("PCM 48000rate 2channels "),
             qPrintable(w.window->audioinfo->text()));
    QVERIFY(w.window->audioinfo->text().endsWith("bitrate 3sec"));
    QCOMPARE(w.window->durationsec, 3);
    QCOMPARE(w.window->estimatedkb, 168);
    QVERIFY(w.helper->processId() > 0);
}

// The real program, given the file by the desktop ("Open with"), on a real X server: the error
// box within the limit, the program alive, and usable afterwards.
// Its text is not to be read from outside (Qt copies a message box's text on Windows only); the
// Browse case above reads it through the same window class.
// The library loops over this file's damaged encoder options only when it opens the file by
// name; fed from the descriptor it reads the file at once and describes its audio.
void TestProbeHelper::loopOnlyWhenOpenedByName()
{
    Window w;
    w.helper->setCpuLimitSeconds(cpuLimitSeconds);
    const QString path = damaged + "endless-loop-x264-options.mp4";
    w.browse(path);
    QCOMPARE(w.errors, QStringList());
    QCOMPARE(w.window->audioinfo->text(), QString("AAC 44100rate channels bitrate 1sec"));
    QCOMPARE(w.window->audiosource->text(), path);
}

void TestProbeHelper::damagedOnTheCommandLine()
{
    QFETCH(QString, file);
    if (!haveXTools())
        QSKIP("needs Xvfb and xdotool (scripts/deps.sh installs them)");
#ifdef SANITIZED
    if (file.startsWith("runaway"))
        QSKIP("sanitizer builds run the helper without its address-space limit");
#endif
    Xvfb x;
    QVERIFY(!x.display().isEmpty());
    const QString path = damaged + file;
    QProcess kelvane;
    kelvane.setProcessEnvironment(x.environment());
    QElapsedTimer t;
    t.start();
    kelvane.start(kelvaneProgram(), {path});
    QVERIFY(kelvane.waitForStarted());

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
    QVERIFY(!x.tool("xdotool", {"key", "Return"}).isNull());
    QTRY_VERIFY(x.tool("xdotool", {"search", "--onlyvisible", "--name", "^Kelvane$"}).isNull());
    const QByteArray main =
        x.tool("xdotool", {"search", "--sync", "--name", "Kelvane Beta Build 3"}).trimmed();
    QVERIFY(!main.isEmpty());
    QVERIFY(!x.tool("xdotool", {"windowfocus", "--sync", main.split('\n').first()}).isNull());
    QVERIFY(!x.tool("xdotool", {"key", "--clearmodifiers", "ctrl+q"}).isNull());
    QVERIFY(kelvane.waitForFinished(fixtures::scaled(20000)));
    QCOMPARE(kelvane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kelvane.exitCode(), 0);
}

// A helper that never answers (as on a mount that stopped answering) meets the window's last
// resort, with the window's message; the helper is killed.
void TestProbeHelper::unansweredRequest()
{
    const QString silent = m_dir.filePath("silent-helper");
    {
        QFile script(silent);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexec sleep 600\n");
    }
    QVERIFY(QFile::setPermissions(silent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    HelperMediaInfo library(silent);
    library.setTimeLimitSeconds(1);
    try {
        library.open(QFile::encodeName(m_wav5));
        QFAIL("answered");
    } catch (const KelvaneError &e) {
        QCOMPARE(
            e.message(),
            QString("The MediaInfo library did not finish reading '%1' within 1 s").arg(m_wav5));
    }
    QCOMPARE(library.processId(), 0);
    QTRY_COMPARE(childNamed(QCoreApplication::applicationPid(), "sleep"), 0);
}

void TestProbeHelper::cancelWhileReading_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Escape") << "escape";
    QTest::newRow("another source") << "another";
    QTest::newRow("window closed") << "close";
}

// A probe in progress ends at once, its helper killed, and the window is as after a failed
// probe (without a box): the earlier summary, the new name.
void TestProbeHelper::cancelWhileReading()
{
    QFETCH(QString, how);
    Window w;
    w.helper->setCpuLimitSeconds(60);
    w.window->show();
    w.browse(m_wav5);
    const QString info = w.window->audioinfo->text();
    const QString loop = damaged + "endless-loop.mp3";
    w.startBrowse(loop);
    QVERIFY(w.window->probing());
    QCOMPARE(w.window->audioinfo->text(), QString("Reading the file\u2026"));
    // In the loop, well past the library's set-up.
    InTheLibrary inTheLoop(loop, 0.3);
    QTRY_VERIFY_WITH_TIMEOUT(inTheLoop(w.helper->processId()), fixtures::scaled(30000));
    const qint64 helper = w.helper->processId();
    if (how == "escape") {
        QTest::keyClick(w.window.get(), Qt::Key_Escape);
        QVERIFY(!w.window->probing());
        QCOMPARE(w.window->audioinfo->text(), info);
        QCOMPARE(w.window->audiosource->text(), loop);
    } else if (how == "another") {
        w.browse(m_wav3);
        QCOMPARE(w.window->durationsec, 3);
        QVERIFY(w.window->audioinfo->text().endsWith("bitrate 3sec"));
    } else {
        QVERIFY(w.window->close());
        QVERIFY(!w.window->probing());
    }
    QTRY_VERIFY_WITH_TIMEOUT(processGone(helper), 5000);
    QCOMPARE(w.errors, QStringList());
    if (how == "another")
        QVERIFY(w.helper->processId() != helper);
}

void TestProbeHelper::referencesStayOffline_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QString>("message");
    QTest::newRow("playlist") << "playlist-fetches-a-url.mp3" << quint16(18082)
                              << playlistRefusal.arg("%1", "HLS");
    QTest::newRow("reference movie")
        << "reference-movie-fetches-a-url.mov" << quint16(18081)
        << "The audio of '%1' is in another file that it refers to. Choose the media file itself.";
    QTest::newRow("asset map") << "dcp-fetches-a-url/ASSETMAP.xml" << quint16(18081)
                               << playlistRefusal.arg("%1", "DCP AM");
}

// The library would fetch a URL named in these files: with a listener on its port, no
// connection arrives and the window says what the file is.
void TestProbeHelper::referencesStayOffline()
{
    QFETCH(QString, file);
    QFETCH(quint16, port);
    QFETCH(QString, message);
    const QString path = references + file;
    QTcpServer listener;
    // Another run of this suite may hold the port for a moment.
    QTRY_VERIFY2_WITH_TIMEOUT(listener.isListening() ||
                                  listener.listen(QHostAddress::LocalHost, port),
                              qPrintable(listener.errorString()), 60000);
    Window w;
    w.browse(m_wav5);
    const QString info = w.window->audioinfo->text();
    w.browse(path);
    QCOMPARE(w.errors, QStringList{message.arg(path)});
    QCOMPARE(w.window->audioinfo->text(), info);
    QVERIFY(!listener.hasPendingConnections());
    QVERIFY(!listener.waitForNewConnection(300));
}

void TestProbeHelper::playlistsReadNothingElse_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("absolute path") << "absolute";
    QTest::newRow("../ path") << "relative";
}

// A playlist naming a local file is reported as a playlist, never as the file it names, and
// that file is not opened: a FIFO it names keeps no reader.
void TestProbeHelper::playlistsReadNothingElse()
{
    QFETCH(QString, entry);
#ifdef SANITIZED
    // Without the filter the library opens the named FIFO and waits for a writer.
    if (entry == "fifo")
        QSKIP("sanitizer builds run the helper without its system-call filter");
#endif
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("lists"));
    const QString fifo = dir.filePath("named.fifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString wav = dir.filePath("named.wav");
    QVERIFY(QFile::copy(m_wav3, wav));
    const QString named = entry == "fifo"       ? fifo
                          : entry == "absolute" ? wav
                                                : QString("../named.wav");
    // Recognised by its content, whatever its extension.
    const QString list = dir.filePath("lists/list.mp3");
    {
        QFile f(list);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#EXTM3U\n" + QFile::encodeName(named) + "\n");
    }
    Window w;
    w.browse(m_wav5);
    w.browse(list);
    QCOMPARE(w.errors, QStringList{playlistRefusal.arg(list, "HLS")});
    QCOMPARE(w.window->durationsec, 5);
    // Nobody has the FIFO open for reading.
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
    QCOMPARE(writer, -1);
    QCOMPARE(errno, ENXIO);

    // Chosen itself, a FIFO reads as a file without audio, at once.
    w.browse(fifo);
    QCOMPARE(w.window->audioinfo->text(), QString("No audio"));
    QCOMPARE(w.errors.size(), 1);
}

namespace {
QByteArray procFile(qint64 pid, const char *name)
{
    QFile f(QString("/proc/%1/%2").arg(pid).arg(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// What the helper may reach, read from outside: a bare environment, no new privileges, the
// system-call filter, and a network namespace of its own where the kernel allows one.
void TestProbeHelper::confinement()
{
    const QList<QByteArray> secrets = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK",
                                       "http_proxy", "HOME"};
    for (const QByteArray &name : secrets)
        qputenv(name.constData(), "/kept/nowhere");
    qputenv("LC_MESSAGES", "C.UTF-8");
    const auto restore = qScopeGuard([&] {
        for (const QByteArray &name : secrets)
            qunsetenv(name.constData());
        qunsetenv("LC_MESSAGES");
    });
    Window w;
    w.browse(m_wav5);
    const qint64 helper = w.helper->processId();
    QVERIFY(helper > 0);
    const QList<QByteArray> environment = procFile(helper, "environ").split('\0');
    for (const QByteArray &name : secrets) {
        QVERIFY2(!std::any_of(environment.begin(), environment.end(),
                              [&](const QByteArray &v) { return v.startsWith(name + "="); }),
                 name.constData());
    }
    QVERIFY(environment.contains("LC_MESSAGES=C.UTF-8"));
    const QByteArray status = procFile(helper, "status");
    QVERIFY(status.contains("\nNoNewPrivs:\t1\n"));
#ifndef SANITIZED
    QVERIFY2(status.contains("\nSeccomp:\t2\n"), status.constData());
#endif
    const QString ours = QFile::symLinkTarget("/proc/self/ns/net");
    const QString its = QFile::symLinkTarget(QString("/proc/%1/ns/net").arg(helper));
    // Root may always make one; others where user namespaces are allowed.
    QFile maxUser("/proc/sys/user/max_user_namespaces");
    const bool allowed = ::geteuid() == 0 || (maxUser.open(QIODevice::ReadOnly) &&
                                              maxUser.readAll().trimmed().toInt() > 0);
    if (allowed)
        QVERIFY2(!its.isEmpty() && its != ours, qPrintable(its + " " + ours));
}

void TestProbeHelper::largeValidFiles_data()
{
    QTest::addColumn<QStringList>("make");
    QTest::addColumn<QString>("coverSize");
    QTest::addColumn<QString>("summary");
    // 16 tracks of 2 hours at 48 kHz: 5.4 million samples in the tables, made from 10 s of
    // encoded silence copied over and over.
    QStringList tracks;
    for (int i = 0; i < 16; ++i)
        tracks << "-map"
               << "0:a";
    QTest::newRow("2-hour MP4, 16 AAC tracks")
        << (QStringList{"-stream_loop", "-1", "-i", "%silence%"} + tracks +
            QStringList{"-c", "copy", "-t", "7200", "-f", "mp4"})
        << QString() << "^AAC LC 48000rate 1channels .*bitrate 7201sec$";
    const QStringList withCover = {
        "-f", "lavfi", "-i",   "sine=duration=5", "-i",          "%cover%", "-map", "0", "-map",
        "1",  "-c:v",  "copy", "-disposition:v",  "attached_pic"};
    QTest::newRow("M4A with a 100 MB cover")
        << withCover + QStringList{"-c:a", "aac", "-f", "mp4"} << "5800x5800"
        << "^AAC LC 44100rate 1channels .*bitrate 5sec$";
    // The library's buffer is too small for such a tag, so it finds no audio: what matters
    // here is that the helper's limit lets it get that far.
    QTest::newRow("MP3 with a 30 MB cover")
        << withCover + QStringList{"-c:a", "mp3", "-id3v2_version", "3", "-f", "mp3"} << "3200x3200"
        << "^(No audio|MPEG-1 Audio layer 3 .*bitrate 5sec)$";
}

void TestProbeHelper::largeValidFiles()
{
    QFETCH(QStringList, make);
    QFETCH(QString, coverSize);
    QFETCH(QString, summary);
#ifdef SANITIZED
    QSKIP("sanitizer builds run the helper without its address-space limit");
#endif
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (make.contains("%silence%")) {
        const QString silence = dir.filePath("silence.m4a");
        QVERIFY(fixtures::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "10",
                                  "-c:a", "aac", "-b:a", "16k"},
                                 silence));
        make.replaceInStrings("%silence%", silence);
    }
    if (!coverSize.isEmpty()) {
        // An uncompressed picture: 3 bytes a pixel.
        const QString cover = dir.filePath("cover.bmp");
        QVERIFY(fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=" + coverSize, "-frames:v",
                                  "1", "-pix_fmt", "bgr24"},
                                 cover));
        make.replaceInStrings("%cover%", cover);
    }
    const QString path = dir.filePath("large");
    // Copying millions of packets takes ffmpeg a minute and more on a busy machine.
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start("ffmpeg", QStringList{"-v", "error", "-nostdin", "-y"} + make + QStringList{path});
    QVERIFY(ffmpeg.waitForFinished(300000));
    QVERIFY2(ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0,
             ffmpeg.readAll().constData());
    Window w;
    w.browse(path);
    QCOMPARE(w.errors, QStringList());
    QVERIFY2(QRegularExpression(summary).match(w.window->audioinfo->text()).hasMatch(),
             qPrintable(w.window->audioinfo->text()));
}

void TestProbeHelper::repaintWhileReading_data()
{
    QTest::addColumn<bool>("slowMount");
    // The library spins: the helper's processor limit is far off.
    QTest::newRow("endless loop") << false;
    // The helper waits in a read that takes seconds.
    QTest::newRow("throttled mount") << true;
}

// The real program, reading a file that takes seconds, on a real X server: it draws what
// another window uncovers at once, every time, and Escape ends the reading.
void TestProbeHelper::repaintWhileReading()
{
    QFETCH(bool, slowMount);
    if (!haveXTools())
        QSKIP("needs Xvfb and xdotool (scripts/deps.sh installs them)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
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
        QVERIFY(QDir(dir.path()).mkdir("source") && QDir(dir.path()).mkdir("mount"));
        QVERIFY(QFile::copy(m_wav5, dir.filePath("source/tone.wav")));
        // The first read of the file waits long past the measurements below.
        slowfs.start("/usr/bin/python3", {KELVANE_SLOWFS, dir.filePath("source"), mount, "30"});
        QVERIFY(slowfs.waitForStarted());
        path = mount + "/tone.wav";
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 0, 20000);
    }
    Xvfb x;
    QVERIFY(!x.display().isEmpty());
    QProcess kelvane;
    kelvane.setProcessEnvironment(x.environment());
    kelvane.start(kelvaneProgram(), {path});
    QVERIFY(kelvane.waitForStarted());
    const auto end = qScopeGuard([&] {
        kelvane.kill();
        kelvane.waitForFinished();
    });
    const QByteArray main =
        x.tool("xdotool", {"search", "--sync", "--onlyvisible", "--name", "Kelvane Beta Build 3"})
            .trimmed();
    QVERIFY(!main.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(childNamed(kelvane.processId(), "kelvane-probe") != 0,
                             fixtures::scaled(20000));
    const qint64 helper = childNamed(kelvane.processId(), "kelvane-probe");
    QByteArray reads;
    InTheLibrary inTheLoop(path, 0.3);
    if (slowMount)
        QTRY_VERIFY_WITH_TIMEOUT(
            (reads += slowfs.readAllStandardOutput()).contains("read /tone.wav"), 20000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(inTheLoop(helper), fixtures::scaled(20000));

    RepaintWatch watch(x.display(), xcb_window_t(main.split('\n').first().toULong()));
    QVERIFY(watch.ok());
    // The measure sees the program's own drawing: stopped, it draws nothing.
    QCOMPARE(::kill(pid_t(kelvane.processId()), SIGSTOP), 0);
    const double stopped = watch.uncover(500);
    QCOMPARE(::kill(pid_t(kelvane.processId()), SIGCONT), 0);
    QCOMPARE(stopped, -1.0);
    QVERIFY(watch.uncover(5000) >= 0);

    QList<double> times;
    for (int i = 0; i < 10; ++i)
        times.append(watch.uncover(5000));
    // Still reading all along: the helper is the same and no box has come.
    QCOMPARE(childNamed(kelvane.processId(), "kelvane-probe"), helper);
    QVERIFY(x.tool("xdotool", {"search", "--onlyvisible", "--name", "^Kelvane$"}).isNull());
    std::sort(times.begin(), times.end());
    qInfo("repaint while reading: median %.1f ms, longest %.1f ms", times[times.size() / 2],
          times.last());
    // 50 ms and less on a quiet machine; the bound leaves room for a busy one, while a window
    // that waits for the reading takes seconds or never draws.
    QVERIFY(times.first() >= 0);
    QVERIFY2(times.last() < fixtures::scaled(250), qPrintable(QString::number(times.last())));

    // Escape ends the reading: the helper is killed (in a read from the mount, it ends once
    // the read returns), and the window quits at once.
    QVERIFY(!x.tool("xdotool", {"windowfocus", "--sync", main.split('\n').first()}).isNull());
    QVERIFY(!x.tool("xdotool", {"key", "Escape"}).isNull());
    QTRY_VERIFY_WITH_TIMEOUT(processKilled(helper), 5000);
    QVERIFY(x.tool("xdotool", {"search", "--onlyvisible", "--name", "^Kelvane$"}).isNull());
    QVERIFY(!x.tool("xdotool", {"key", "--clearmodifiers", "ctrl+q"}).isNull());
    QVERIFY(kelvane.waitForFinished(fixtures::scaled(10000)));
    QCOMPARE(kelvane.exitStatus(), QProcess::NormalExit);
}

void TestProbeHelper::helperEndsWithKelvane_data()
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
void TestProbeHelper::helperEndsWithKelvane()
{
    QFETCH(QString, file);
    QFETCH(bool, killed);
    if (!haveXTools())
        QSKIP("needs Xvfb and xdotool (scripts/deps.sh installs them)");
    Xvfb x;
    QVERIFY(!x.display().isEmpty());
    QProcess kelvane;
    kelvane.setProcessEnvironment(x.environment());
    kelvane.start(kelvaneProgram(), {file});
    QVERIFY(kelvane.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(childNamed(kelvane.processId(), "kelvane-probe") != 0,
                             fixtures::scaled(20000));
    const qint64 helper = childNamed(kelvane.processId(), "kelvane-probe");
    if (file.endsWith("endless-loop.mp3")) {
        // Far past the library's set-up and any real reading: it is in the loop.
        InTheLibrary inTheLoop(file, 0.5);
        QTRY_VERIFY_WITH_TIMEOUT(inTheLoop(helper), boxWithinMs);
    }

    if (killed) {
        QCOMPARE(::kill(pid_t(kelvane.processId()), SIGKILL), 0);
    } else {
        const QByteArray main =
            x.tool("xdotool", {"search", "--sync", "--name", "Kelvane Beta Build 3"}).trimmed();
        QVERIFY(!x.tool("xdotool", {"windowfocus", "--sync", main.split('\n').first()}).isNull());
        QVERIFY(!x.tool("xdotool", {"key", "--clearmodifiers", "ctrl+q"}).isNull());
    }
    QVERIFY(kelvane.waitForFinished(fixtures::scaled(20000)));
    QCOMPARE(kelvane.exitStatus(), killed ? QProcess::CrashExit : QProcess::NormalExit);
    QTRY_VERIFY(processGone(helper));
}

KELVANE_TEST_MAIN(Application, TestProbeHelper)

#include "tst_probehelper.moc"
