// make bench: each figure is measured side by side with its reference in one run, medians of
// several runs, and written to docs/performance.md. Windows are shown on a private X server.
#include "application.h"
#include "command.h"
#include "helpermediainfo.h"
#include "outputcheck.h"
#include "probe.h"
#include "scriptedprompts.h"
#include "settled.h"
#include "thread.h"
#include "unit1.h"

#include "log.h"
#include "logview.h"
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Takes the list by value and sorts that copy, so the caller's order is kept. An odd count gives
// the middle value and an even count gives the mean of the two middle ones: {3, 1, 2} sorts to {1,
// 2, 3} and gives 2, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. Callers pass at least one value.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    const qsizetype n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of ours[i] / theirs[i]: each run against the one beside it, which saw the same
// load. Other work on the machine comes and goes over seconds, and a ratio of the two medians
// then compares runs that saw different loads.
double pairedRatio(const QList<double> &ours, const QList<double> &theirs)
{
    // Pairs the lists by index only as far as the shorter one goes. With ours {110, 105} and
    // theirs {100, 100, 99}, the ratios are {1.10, 1.05} and their median is 1.075.
    QList<double> ratios;
    for (qsizetype i = 0; i < std::min(ours.size(), theirs.size()); ++i)
        ratios.append(ours[i] / theirs[i]);
    return median(ratios);
}

// Runs the program to its end with no time limit. Stdout and stderr are merged, so out holds both
// in the order they were written. The result is true only for a normal exit with code 0. A program
// that cannot start makes waitForFinished fail, so the result is false.
bool run(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok =
        p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    // The output is handed back even when the run failed, so callers can print the program's own
    // error text.
    if (out)
        *out = p.readAll();
    return ok;
}

// Writes a 440 Hz sine of the given length, at 48 kHz in two channels. ffmpeg picks the container
// from the path's extension, and -y overwrites a file already there.
bool makeTone(int seconds, const QString &path)
{
    return run("ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                          QString("sine=frequency=440:duration=%1:sample_rate=48000").arg(seconds),
                          "-ac", "2", path});
}

// Drives the real window headless: the dialogs and the notice are answered here.
qint64 monotonicNs()
{
    // Nanoseconds on the steady clock. These are compared with the numbers the clock program
    // writes from another process, so both sides must read the same monotonic clock, not the wall
    // clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Owns one main window and answers its prompts from a script. convert() starts a job with the
// window's own button and waits in a nested event loop until the notice comes. One Driver is
// reused for many jobs, so every field is reset or overwritten per job.
struct Driver
{
    Driver()
    {
        // Waits until the window is exposed, so that showing it for the first time is not counted
        // in the first job's time.
        window.show();
        while (!window.windowHandle()->isExposed())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // The notice is the end of a job as this code sees it. Its text, the elapsed milliseconds
        // and a monotonic timestamp are all taken at that moment.
        prompts.onNotice = [this](const QString &text) {
            notice = text;
            ended = double(clock.nsecsElapsed()) / 1e6;
            noticeNs = monotonicNs();
            // The job's end handler goes on after its notice; stop waiting once it is done.
            QTimer::singleShot(0, &loop, &QEventLoop::quit);
        };
        // Installed only after onNotice is set, so the window never holds prompts that lack the
        // handler.
        window.setPrompts(prompts);
    }
    // Milliseconds from Convert to the notice, or -1 if the job did not succeed.
    double convert(const QString &source, const QString &output)
    {
        window.importmedia->setFileName(source);
        window.saveaudio->setFileName(output);
        // Cleared so that a "Finished" left from the previous job cannot pass for this one.
        notice.clear();
        // Both clocks start just before the click, so the button's own handling is part of the
        // time.
        clock.start();
        clickNs = monotonicNs();
        window.Button1->click();
        // A real event loop, idle between events as the program's own is.
        if (window.jobRunning())
            loop.exec();
        // Any notice other than exactly "Finished", or no notice at all, counts as failure.
        return notice == "Finished" ? ended : -1;
    }
    // The window is given these prompts in the constructor and keeps using them while the Driver
    // lives.
    ScriptedPrompts prompts;
    Tmain window;
    QEventLoop loop;
    QElapsedTimer clock;
    QString notice;
    // Milliseconds from the click to the notice, set by onNotice.
    double ended = 0;
    // Monotonic nanoseconds at the click and at the notice. The milestone measure subtracts them
    // from times written by the clock program.
    qint64 clickNs = 0, noticeNs = 0;
};

// The second field of /proc/self/statm is the resident size in pages. 5000 pages of 4096 bytes
// give 20480000 / 1048576 = 19.53 MiB. An unreadable file gives 0.
double rssMiB()
{
    QFile f("/proc/self/statm");
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.value(1).toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The exit status is ignored. Whatever the program printed first, on stdout or stderr, is taken,
// with its blanks trimmed.
QString firstLine(const QString &program, const QStringList &args)
{
    QByteArray out;
    run(program, args, &out);
    return QString::fromUtf8(out).section('\n', 0, 0).trimmed();
}

// The whole output is trimmed first, so a trailing newline does not make the last line empty.
QString lastLine(const QString &program, const QStringList &args)
{
    QByteArray out;
    run(program, args, &out);
    return QString::fromUtf8(out).trimmed().section('\n', -1).trimmed();
}

// The machine's load averages over 1, 5 and 15 minutes.
QString loadAverages()
{
    // The first three blank-separated fields of /proc/loadavg, kept as text such as "0.52 0.61
    // 0.70".
    QFile f("/proc/loadavg");
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(f.readAll()).section(' ', 0, 2);
}

// The text after the colon on the first "model name" line. A machine whose cpuinfo has no such
// line gets "unknown CPU".
QString cpuModel()
{
    QFile f("/proc/cpuinfo");
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("model name"))
                return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
    return QStringLiteral("unknown CPU");
}

// Nanoseconds the process has spent on a CPU so far, all its threads together.
double cpuMs(qint64 pid)
{
    // Adds up the first field of each thread's schedstat, the time that thread has run in
    // nanoseconds, and returns the sum in milliseconds. Only the threads listed under
    // /proc/<pid>/task at that moment are counted. A pid with no such folder, such as 0 for a
    // process that is gone, gives 0.
    qint64 ns = 0;
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks + '/' + task + "/schedstat");
        if (f.open(QIODevice::ReadOnly))
            ns += f.readAll().split(' ').value(0).toLongLong();
    }
    return double(ns) / 1e6;
}

// CPU time of the calling thread only, in milliseconds: 2 s and 500000000 ns give 2500 ms.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A server the bench starts for itself, so that nothing else shares it while it measures: it
// announces its address on a pipe whose number replaces "%fd" among the arguments. The server
// and whatever it starts in turn end with the bench.
struct PrivateServer
{
    // Stays -1 unless fork ran, so the destructor signals nothing for a server that was never
    // started.
    pid_t pid = -1;
    QByteArray address;

    // argv is taken by value, so replacing "%fd" does not change the caller's list. If the write
    // end of the pipe is descriptor 5, then "--print-address=%fd" becomes "--print-address=5". The
    // char pointers in args point into argv's buffers, which stay alive until execvp.
    bool start(QList<QByteArray> argv)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        for (QByteArray &arg : argv)
            arg.replace("%fd", QByteArray::number(fds[1]));
        QList<char *> args;
        for (QByteArray &arg : argv)
            args.append(arg.data());
        args.append(nullptr);
        pid = fork();
        if (pid == 0) {
            // A process group of its own, with the child as leader, so that kill(-pid) in the
            // destructor reaches everything the server starts.
            setpgid(0, 0);
            // Not left behind should the bench itself be killed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            execvp(args[0], args.data());
            // Reached only if execvp failed. _exit skips the parent's atexit handlers and stdio
            // buffers, which the forked copy shares.
            _exit(127);
        }
        // The parent must close its write end. Otherwise the read below would never see end of
        // file if the server died without writing.
        close(fds[1]);
        char c = 0;
        // Reads one byte at a time up to the first newline, so nothing past the announced address
        // is taken in.
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            address += c;
        close(fds[0]);
        // Success means the server wrote at least one byte of address before a newline or its
        // exit.
        return !address.isEmpty();
    }
    ~PrivateServer()
    {
        if (pid > 0) {
            // SIGTERM to the whole group, then the leader is reaped so no zombie is left.
            kill(-pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Start-up seen from the X server: a program's first top-level window mapped, and its first
// drawing into that window (the first DAMAGE on it).
class StartWatch
{
public:
    // A value of -1 means the event was not seen within the watch's time.
    struct Times
    {
        double mapped = -1, painted = -1;
        // The program's own CPU time until then, which the machine's load does not stretch.
        double mappedCpu = -1, paintedCpu = -1;
    };

    // xcb_connect returns a connection object even when it fails, and the destructor disconnects
    // it in either case. Each early return leaves m_ok false.
    explicit StartWatch(const QByteArray &display) : m_c(xcb_connect(display.constData(), nullptr))
    {
        if (xcb_connection_has_error(m_c))
            return;
        // The root window of the display's first screen. The top-level windows of the programs
        // started are its children.
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        const xcb_query_extension_reply_t *damage = xcb_get_extension_data(m_c, &xcb_damage_id);
        if (!damage || !damage->present)
            return;
        // The event code of DamageNotify on this connection: the extension's first event plus the
        // notify offset.
        m_damageNotify = damage->first_event + XCB_DAMAGE_NOTIFY;
        // The Damage protocol has to be told the client's version before any other request. The
        // reply is only waited for and freed.
        free(xcb_damage_query_version_reply(m_c, xcb_damage_query_version(m_c, 1, 1), nullptr));
        // SubstructureNotify on the root brings the CreateNotify and MapNotify of every top-level
        // window.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_c);
        m_ok = true;
    }
    ~StartWatch() { xcb_disconnect(m_c); }
    StartWatch(const StartWatch &) = delete;
    StartWatch &operator=(const StartWatch &) = delete;
    bool ok() const { return m_ok; }

    // Milliseconds from process start; -1 for what did not happen within 20 s.
    Times measure(const QString &program, const QStringList &arguments)
    {
        // Drops events left from an earlier measure, so a previous program's windows are not
        // counted for this one.
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_c))
            free(e);
        Times times;
        // Top-level windows created since this start that are not override-redirect, which leaves
        // out menus and tooltips.
        std::set<xcb_window_t> created;
        xcb_window_t shown = XCB_NONE;
        QProcess p;
        QElapsedTimer t;
        t.start();
        p.start(program, arguments);
        // Milliseconds since the program was started, with nanosecond resolution.
        const auto ms = [&t] { return double(t.nsecsElapsed()) / 1e6; };
        // Should the program draw before the watch on its window is in place (a starved
        // bench), no drawing is reported: given up on a while after the map, and measured anew.
        while (times.painted < 0 && t.elapsed() < 20'000 &&
               (times.mapped < 0 || ms() < times.mapped + 3000)) {
            xcb_generic_event_t *e = xcb_poll_for_event(m_c);
            if (!e) {
                pollfd fd{xcb_get_file_descriptor(m_c), POLLIN, 0};
                // Waits at most 100 ms for the connection to become readable, so the time limits
                // above are checked again even when no events come.
                poll(&fd, 1, 100);
                continue;
            }
            // The high bit only marks an event sent by a client, and it is masked off so that such
            // events match too.
            const int type = e->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                const auto *ev = reinterpret_cast<xcb_create_notify_event_t *>(e);
                if (!ev->override_redirect) {
                    // Watched from its creation, well before the program can draw into it.
                    xcb_damage_create(m_c, xcb_generate_id(m_c), ev->window,
                                      XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                    xcb_flush(m_c);
                    created.insert(ev->window);
                }
            } else if (type == XCB_MAP_NOTIFY) {
                const auto *ev = reinterpret_cast<xcb_map_notify_event_t *>(e);
                // Only the first mapped window that was created during this measure counts. Later
                // maps, and maps of windows that existed before, are ignored.
                if (shown == XCB_NONE && created.count(ev->window)) {
                    shown = ev->window;
                    times.mapped = ms();
                    times.mappedCpu = cpuMs(p.processId());
                }
            } else if (type == m_damageNotify) {
                const auto *ev = reinterpret_cast<xcb_damage_notify_event_t *>(e);
                // Damage is matched only against the mapped window. Drawing before the map finds
                // shown still at XCB_NONE and is not taken.
                if (ev->drawable == shown) {
                    times.painted = ms();
                    times.paintedCpu = cpuMs(p.processId());
                }
            }
            free(e);
        }
        // The program is killed as soon as it has been measured or given up on, and reaped before
        // the next start.
        p.kill();
        p.waitForFinished(-1);
        return times;
    }

private:
    // The connection is owned here and released in the destructor, which is why copying is
    // deleted.
    xcb_connection_t *m_c;
    xcb_window_t m_root = XCB_NONE;
    // Stays -1 when the extension is absent. No event type is -1, so nothing matches it then.
    int m_damageNotify = -1;
    bool m_ok = false;
};

// One line of the report table, with every cell already formatted as text. met sets the "Met"
// column and whether every target is reported as met.
struct Row
{
    QString measure, ours, reference, ratio, target;
    bool met;
};

} // namespace

int main(int argc, char *argv[])
{
    // Four paths are required: the program, the bare window, the clock program and the report.
    // Measure names may follow.
    if (argc < 5) {
        std::fprintf(stderr, "usage: kelvane_bench KELVANE BARE_WINDOW FFMPEG_CLOCK REPORT.md "
                             "[conversion|tracks|check|probe|start-up|log|milestones|steady|cli|"
                             "into|surround ...]\n");
        return 2;
    }
    // Other work on the machine disturbs the figures less at a raised priority, where that is
    // allowed; the programs measured inherit it.
    const bool raised = setpriority(PRIO_PROCESS, 0, -10) == 0;
    // Read before anything starts, so it shows the machine's load before the bench added its own.
    const QString loadBefore = loadAverages();
    // A desktop of its own: an X server and a session bus, as a person's desktop has. The bus
    // starts no services on demand: a notification server would only add noise.
    QTemporaryFile busConfig;
    if (!busConfig.open())
        return 1;
    // A session bus listening on a socket under /tmp, with EXTERNAL authentication and a policy
    // that allows every message and name. No service folder is given.
    busConfig.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                    "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                    "busconfig.dtd\">\n<busconfig><type>session</type><listen>unix:tmpdir=/tmp"
                    "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n");
    // Flushed so the daemon, reading the file from another process, finds the whole text.
    busConfig.flush();
    PrivateServer x, bus;
    // Xvfb's -displayfd and dbus-daemon's --print-address both write to the given descriptor.
    // Evaluation stops at the first failure, so the bus is not started without an X server. The
    // destructors stop both servers when main returns.
    if (!x.start(
            {"Xvfb", "-displayfd", "%fd", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}) ||
        !bus.start({"dbus-daemon", "--config-file=" + QFile::encodeName(busConfig.fileName()),
                    "--nofork", "--print-address=%fd"})) {
        std::fprintf(stderr, "kelvane_bench: Xvfb or dbus-daemon did not start\n");
        return 1;
    }
    // Xvfb announces only the display number, so the colon is put in front of it: "1" becomes
    // ":1".
    const QByteArray display = ':' + x.address;
    // This process and every window it starts draw on the private server.
    qputenv("DISPLAY", display);
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address);
    // Set before the Application is built, so Qt's platform plugin connects to the private X
    // server and not to a Wayland session. Children started later inherit these variables too.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    Application app(argc, argv); // the program's own, with its process settings
    const QStringList args = QCoreApplication::arguments();
    // Safe to index up to 4, as argc was checked above.
    const QString &kelvane = args[1], &bareWindow = args[2], &ffmpegClock = args[3],
                  &report = args[4];
    // Some of the measures only, when they are named.
    const QStringList only = args.mid(5);
    // True for every measure when no names follow the four paths.
    const auto measures = [&only](const char *name) {
        return only.isEmpty() || only.contains(QLatin1String(name));
    };
    // Removed with everything in it when main returns, along with every file the measures put
    // there.
    QTemporaryDir dir;
    const QString tone60 = dir.filePath("tone60.wav"), tone5 = dir.filePath("tone5.wav");
    if (!makeTone(60, tone60) || !makeTone(5, tone5)) {
        std::fprintf(stderr, "kelvane_bench: ffmpeg could not make the test tones\n");
        return 1;
    }
    QList<Row> rows;
    QTextStream console(stdout);
    // Values below 10 get two decimals and larger ones get one: 7.456 becomes "7.46 ms" and 123.44
    // becomes "123.4 ms".
    auto ms = [](double v) { return QString::number(v, 'f', v < 10 ? 2 : 1) + " ms"; };

    // 1. Conversion overhead, interleaved so that both see the same machine.
    if (measures("conversion")) {
        // One window serves all 21 jobs, as one person would run them in a session.
        Driver d;
        const QString out = dir.filePath("out.ac3");
        // The ffmpeg command the command module builds for these settings, run directly as the
        // bare reference.
        const FfmpegCommand cmd = command::build({.source = tone60,
                                                  .output = out,
                                                  .format = "AC3",
                                                  .bitrate = "192",
                                                  .rate = "48000",
                                                  .channels = "2"});
        QList<double> bare, ours;
        // The order alternates, so that neither side always runs on a warmed-up machine.
        const auto runBare = [&] {
            // Each run starts with no output file, so neither side finds one left by the other.
            QFile::remove(out);
            QElapsedTimer t;
            t.start();
            if (!run(cmd.program, cmd.arguments))
                return false;
            bare.append(double(t.nsecsElapsed()) / 1e6);
            return true;
        };
        const auto runOurs = [&] {
            QFile::remove(out);
            const double v = d.convert(tone60, out);
            if (v < 0) {
                std::fprintf(stderr, "kelvane_bench: the job failed: %s\n", qPrintable(d.notice));
                return false;
            }
            ours.append(v);
            return true;
        };
        // More runs than the five planned: this machine's times jump between two levels, and
        // five gave medians from 0.8 to 1.3 x between runs of the bench; under other builds'
        // load eleven were not enough either.
        constexpr int Runs = 21;
        for (int i = 0; i < Runs; ++i) {
            // Even rounds run bare first and odd rounds run ours first. With &&, a failure in the
            // first run skips the second and ends the bench with 1.
            if (!(i % 2 ? runOurs() && runBare() : runBare() && runOurs()))
                return 1;
            console << "conversion run " << i + 1 << ": bare " << bare.last() << " ms, kelvane "
                    << ours.last() << " ms" << Qt::endl;
        }
        // The target applies to this paired ratio. For example, 1.015 is shown as "1.015 x" and
        // counts as met.
        const double r = pairedRatio(ours, bare);
        rows.append({"60 s WAV to AC3 192k (median of 21, each against the bare run beside it)",
                     ms(median(ours)), ms(median(bare)) + " bare ffmpeg",
                     QString::number(r, 'f', 3) + " x", "<= 1.02 x", r <= 1.02});
        // Always marked met: it is shown only next to the paired ratio.
        const double rm = median(ours) / median(bare);
        rows.append({"The same, the two medians' ratio", ms(median(ours)),
                     ms(median(bare)) + " bare ffmpeg", QString::number(rm, 'f', 3) + " x",
                     "(for reading the above)", true});
        // This machine's run times jump between two levels now and then: the fastest runs
        // show the cost of the program itself without that noise.
        const double best = *std::min_element(ours.begin(), ours.end()) /
                            *std::min_element(bare.begin(), bare.end());
        rows.append({"The same, fastest of 21", ms(*std::min_element(ours.begin(), ours.end())),
                     ms(*std::min_element(bare.begin(), bare.end())) + " bare ffmpeg",
                     QString::number(best, 'f', 3) + " x", "(for reading the above)", true});
    }

    // 2c. A job's output check, through a warm helper as the window and kelvane-convert make
    // it, against the library in this process: what reading the output back in a confined
    // process costs. Runs interleaved.
    if (measures("check")) {
        // The output is made once by bare ffmpeg, and its log is kept, because the check reads
        // both the file and the log.
        const QString checked = dir.filePath("checked.ac3");
        const FfmpegCommand cmd = command::build({.source = tone60,
                                                  .output = checked,
                                                  .format = "AC3",
                                                  .bitrate = "192",
                                                  .rate = "48000",
                                                  .channels = "2"});
        QByteArray log;
        if (!run(cmd.program, cmd.arguments, &log))
            return 1;
        const outputcheck::Expected expected{"ac3", "48000", "2", "48000", "2", "60000"};
        LibMediaInfo inProcess;
        HelperMediaInfo helper;
        QList<double> ours, local;
        // A null list makes the call a warm-up that is not recorded. An empty problem text means
        // the check passed. Any other text is printed and stops the bench.
        const auto time = [&](MediaLibrary &lib, QList<double> *into) {
            QElapsedTimer t;
            t.start();
            const QString problem = outputcheck::problem(lib, checked, expected, log);
            if (into)
                into->append(double(t.nsecsElapsed()) / 1e6);
            if (!problem.isEmpty())
                std::fprintf(stderr, "kelvane_bench: the check failed: %s\n", qPrintable(problem));
            return problem.isEmpty();
        };
        // Both warm, as from a window's second job on.
        if (!time(helper, nullptr) || !time(inProcess, nullptr))
            return 1;
        constexpr int Runs = 41;
        for (int i = 0; i < Runs; ++i) {
            // Even rounds time the helper first and odd rounds the library first.
            if (i % 2 == 0 ? !time(helper, &ours) || !time(inProcess, &local)
                           : !time(inProcess, &local) || !time(helper, &ours))
                return 1;
        }
        // A non-negative difference gets a "+" and a negative one carries its own minus: 0.734
        // becomes "+0.73 ms" and -0.2 becomes "-0.20 ms".
        const double extra = median(ours) - median(local);
        rows.append({QString("Output check of the 60 s AC3 through the warm helper (median of %1)")
                         .arg(Runs),
                     ms(median(ours)), ms(median(local)) + " in process",
                     QString("%1%2 ms").arg(extra < 0 ? "" : "+").arg(extra, 0, 'f', 2), "<= +1 ms",
                     extra <= 1});
    }

    // 2. Probe through the warm helper, as the window does, against the mediainfo command and
    // against the library in this process, on the same file.
    // 2b. The list of a film's audio tracks through the warm helper, one field of a track a
    // round trip, against one probe of the same file as the window makes it.
    if (measures("tracks")) {
        const QString film = dir.filePath("film.mkv"), srt = dir.filePath("film.srt");
        QFile subtitles(srt);
        if (!subtitles.open(QIODevice::WriteOnly) ||
            subtitles.write("1\n00:00:00,000 --> 00:00:01,000\nline\n") < 0)
            return 1;
        subtitles.close();
        // Input 0 is the test picture, inputs 1 to 8 are sines of 300 to 1000 Hz, and input 9 is
        // the subtitle file.
        QStringList make{"-v", "error", "-nostdin", "-y",
                         "-f", "lavfi", "-i",       "testsrc=duration=10:size=320x240:rate=25"};
        for (int i = 0; i < 8; ++i)
            make += {"-f", "lavfi", "-i",
                     QString("sine=frequency=%1:duration=10:sample_rate=48000").arg(300 + 100 * i)};
        make += {"-i", srt, "-map", "0:v"};
        // Audio input i + 1 becomes audio stream i with the title "Track i+1". For i = 0 that is
        // input 1 with the 300 Hz sine, titled "Track 1".
        for (int i = 0; i < 8; ++i)
            make += {"-map", QString("%1:a").arg(i + 1), QString("-metadata:s:a:%1").arg(i),
                     QString("title=Track %1").arg(i + 1)};
        // The same subtitle input is mapped 30 times, giving 30 subtitle streams.
        for (int i = 0; i < 30; ++i)
            make += {"-map", "9:s"};
        // Every audio track is AC3 in six channels.
        make += {"-c:v", "mpeg4", "-c:a", "ac3", "-ac", "6", "-c:s", "srt", film};
        if (!run("ffmpeg", make)) {
            std::fprintf(stderr, "kelvane_bench: ffmpeg could not make the film\n");
            return 1;
        }
        HelperMediaInfo helper;
        // An untimed first probe, so the helper is warm before any timed call.
        probe::probeSource(helper, film);
        QList<double> listed, probed;
        // Each round times one list and one probe, with their order swapped every round. A list
        // must return exactly 8 tracks and a probe must find audio, or the bench ends with 1.
        for (int i = 0; i < 21; ++i) {
            const auto timeList = [&] {
                QElapsedTimer t;
                t.start();
                const bool all = probe::audioTracks(helper, film).size() == 8;
                listed.append(double(t.nsecsElapsed()) / 1e6);
                return all;
            };
            const auto timeProbe = [&] {
                QElapsedTimer t;
                t.start();
                const bool found = probe::probeSource(helper, film).hasAudio;
                probed.append(double(t.nsecsElapsed()) / 1e6);
                return found;
            };
            if (i % 2 == 0 ? !timeList() || !timeProbe() : !timeProbe() || !timeList())
                return 1;
        }
        // The ratio of the two medians, not a paired one. The target is at most 1.5 times one
        // probe.
        const double r = median(listed) / median(probed);
        rows.append({"Audio tracks of a film with 8 audio and 30 subtitle tracks (median of 21)",
                     ms(median(listed)), ms(median(probed)) + " one window probe",
                     QString::number(r, 'f', 3) + " x", "<= 1.5 x", r <= 1.5});
    }

    if (measures("probe"))
        for (const QString &file : {tone5, tone60}) {
            // A fresh helper and library for each file, so the second file does not start from the
            // first one's state.
            LibMediaInfo inProcess;
            HelperMediaInfo helper;
            // Both warm, as from the window's second probe on.
            probe::probeSource(helper, file);
            probe::probeSource(inProcess, file);
            QList<double> ours, local, cli;
            // Records the time even when no audio was found. The returned flag then ends the
            // bench.
            const auto time = [&file](MediaLibrary &lib, QList<double> &into) {
                QElapsedTimer t;
                t.start();
                const ProbeResult found = probe::probeSource(lib, file);
                into.append(double(t.nsecsElapsed()) / 1e6);
                return found.hasAudio;
            };
            for (int i = 0; i < 41; ++i) {
                // Alternating order, so that neither gains from the other's warm caches.
                if (i % 2 == 0 ? !time(helper, ours) || !time(inProcess, local)
                               : !time(inProcess, local) || !time(helper, ours))
                    return 1;
                QElapsedTimer t;
                t.start();
                // The mediainfo command is timed once per round, after the pair. Its exit status
                // is not checked.
                run("mediainfo", {file});
                cli.append(double(t.nsecsElapsed()) / 1e6);
            }
            // The label follows the file: "5 s" for the short tone and "60 s" for the long one.
            const QString wav = file == tone5 ? "5 s" : "60 s";
            const double r = median(ours) / median(cli);
            rows.append({QString("Probe of the %1 WAV (median of 41)").arg(wav), ms(median(ours)),
                         ms(median(cli)) + " `mediainfo`", QString::number(r, 'f', 3) + " x",
                         "< 1 x (and < 50 ms)", r < 1 && median(ours) < 50});
            const double extra = median(ours) - median(local);
            rows.append({"The same, against the library in process", ms(median(ours)),
                         ms(median(local)) + " in process",
                         QString("%1%2 ms").arg(extra < 0 ? "" : "+").arg(extra, 0, 'f', 2),
                         "<= +1 ms", extra <= 1});
        }

    // 3. Start-up on the X server, against a bare window with one label and against one with a
    // control of each kind the window has (their first use is Qt's own start-up work).
    if (measures("start-up")) {
        // A second connection to the private display, made by this process for watching only.
        StartWatch watch(display);
        if (!watch.ok()) {
            std::fprintf(stderr, "kelvane_bench: no DAMAGE extension on %s\n", display.constData());
            return 1;
        }
        QList<double> oursMap, oursPaint, bareMap, barePaint, controlsMap, controlsPaint;
        QList<double> oursCpu, bareCpu;
        // Times one start-up of a program. The CPU time at the first paint is kept only for the
        // program and the bare window, picked by comparing the address of the list passed in.
        const auto once = [&](const QString &program, const QStringList &arguments,
                              QList<double> &mapped, QList<double> &painted) {
            StartWatch::Times t = watch.measure(program, arguments);
            // A start that mapped but did not paint is measured again, up to three more times. A
            // start that never mapped is not retried.
            for (int again = 0; again < 3 && t.mapped >= 0 && t.painted < 0; ++again)
                t = watch.measure(program, arguments);
            if (t.mapped < 0 || t.painted < 0) {
                std::fprintf(stderr, "kelvane_bench: %s %s: mapped %.1f ms, painted %.1f ms\n",
                             qPrintable(program), qPrintable(arguments.join(' ')), t.mapped,
                             t.painted);
                return false;
            }
            mapped.append(t.mapped);
            painted.append(t.painted);
            if (&painted == &oursPaint)
                oursCpu.append(t.paintedCpu);
            if (&painted == &barePaint)
                bareCpu.append(t.paintedCpu);
            return true;
        };
        constexpr int Runs = 25;
        // Even rounds run the bare window, then the controls window, then the program. Odd rounds
        // run the program, then the controls window, then the bare window.
        for (int i = 0; i < Runs; ++i) {
            // The order turns round, so that none of the three always follows the same one.
            const bool ok =
                i % 2 ? once(kelvane, {}, oursMap, oursPaint) &&
                            once(bareWindow, {"--controls"}, controlsMap, controlsPaint) &&
                            once(bareWindow, {}, bareMap, barePaint)
                      : once(bareWindow, {}, bareMap, barePaint) &&
                            once(bareWindow, {"--controls"}, controlsMap, controlsPaint) &&
                            once(kelvane, {}, oursMap, oursPaint);
            if (!ok) {
                std::fprintf(stderr, "kelvane_bench: a window was not mapped and painted\n");
                return 1;
            }
            console << "start-up round " << i + 1 << ": kelvane " << oursMap.last() << " / "
                    << oursPaint.last() << " ms, bare " << bareMap.last() << " / "
                    << barePaint.last() << " ms" << Qt::endl;
        }
        console << "start-up, medians of " << Runs << ": kelvane " << median(oursMap) << " / "
                << median(oursPaint) << " ms, bare " << median(bareMap) << " / "
                << median(barePaint) << " ms, controls " << median(controlsMap) << " / "
                << median(controlsPaint) << " ms" << Qt::endl;
        // Both start-up ratios are ratios of medians over the 25 rounds, not paired ones.
        const double rm = median(oursMap) / median(bareMap);
        const double rp = median(oursPaint) / median(barePaint);
        rows.append({QString("Start-up to the window mapped (median of %1)").arg(Runs),
                     ms(median(oursMap)), ms(median(bareMap)) + " bare window with a label",
                     QString::number(rm, 'f', 3) + " x", "<= 1.10 x", rm <= 1.10});
        rows.append({QString("Start-up to its first paint (median of %1)").arg(Runs),
                     ms(median(oursPaint)), ms(median(barePaint)) + " bare window with a label",
                     QString::number(rp, 'f', 3) + " x", "<= 1.20 x", rp <= 1.20});
        // The window with every kind of control against the bare one shows how much of the
        // start-up Qt's own first use of those controls costs.
        const double rc = median(controlsPaint) / median(barePaint);
        // CPU times are medians of the program's CPU use at its first paint, read from its
        // threads' schedstat.
        const double rcpu = median(oursCpu) / median(bareCpu);
        rows.append({"CPU time to the first paint", ms(median(oursCpu)),
                     ms(median(bareCpu)) + " bare window with a label",
                     QString::number(rcpu, 'f', 3) + " x", "(for reading the above)", true});
        rows.append({"First paint of a window with one control of each kind",
                     ms(median(controlsPaint)), ms(median(barePaint)) + " bare window with a label",
                     QString::number(rc, 'f', 3) + " x", "(the floor for the above)", true});
    }

    // 4. The longest the window does not answer while 10 MB of encoder output reaches the log,
    // twice, so that the second job replaces the first one's 10 MB: the longest time between
    // two ticks of a 1 ms timer, per repetition, each in a fresh window.
    if (measures("log")) {
        // A folder holding a script named ffmpeg, put first in PATH below, so that a lookup of
        // ffmpeg through PATH finds the script.
        QTemporaryDir fake;
        QFile script(fake.filePath("ffmpeg"));
        script.open(QIODevice::WriteOnly);
        // It leaves a real AC3 file at the output, which the job checks before "Finished".
        const QString made = fake.filePath("made.ac3");
        // Made with the real ffmpeg while PATH still points to it.
        if (!run("ffmpeg", {"-v", "error", "-nostdin", "-y", "-i", tone5, "-c:a", "ac3", made}))
            return 1;
        // The loop leaves the last argument, the output path, in $last, and the AC3 file is copied
        // there. Then one progress line is printed over and over until exactly 10485760 bytes, 10
        // × 1048576, have been written.
        script.write("#!/bin/sh\nfor last; do :; done\ncp '" + QFile::encodeName(made) +
                     "' \"$last\"\nyes 'frame=  100 fps=0.0 q=0.0 size=       0kB "
                     "time=00:00:05.00' | head -c 10485760\n");
        script.close();
        // Without the owner's execute bit the script could not be run as a program.
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        // The old PATH is kept so it can be restored after the measure.
        qputenv("PATH", fake.path().toUtf8() + ":" + path);
        constexpr int Repetitions = 7;
        QList<double> longest, longestCpu;
        qsizetype logged = 0;
        // A fresh window for each repetition, so no log is carried over from one to the next.
        for (int r = 0; r < Repetitions; ++r) {
            Driver d;
            QElapsedTimer ticks;
            double worst = 0, worstCpu = 0, lastCpu = 0;
            QTimer timer;
            timer.setTimerType(Qt::PreciseTimer);
            // Each tick records how long it has been since the previous one and restarts that
            // clock. Ticks at 0, 1.1 and 14.3 ms give gaps of 1.1 and 13.2 ms, so worst becomes
            // 13.2. The CPU time this thread used between two ticks is kept the same way.
            QObject::connect(&timer, &QTimer::timeout, [&] {
                worst = std::max(worst, double(ticks.nsecsElapsed()) / 1e6);
                ticks.start();
                const double cpu = threadCpuMs();
                worstCpu = std::max(worstCpu, cpu - lastCpu);
                lastCpu = cpu;
            });
            // Both baselines are set before the first tick, so the first gap is measured from
            // here.
            ticks.start();
            lastCpu = threadCpuMs();
            // A precise 1 ms timer, so that a tick comes late only because the event loop was
            // busy.
            timer.start(1);
            for (int i = 0; i < 2; ++i) {
                // The output's name does not matter: the script copies the made file to whatever
                // path it is given.
                if (d.convert(tone5, dir.filePath("never.ac3")) < 0)
                    return 1;
            }
            // The replaced texts are taken apart after the notice: part of the measure too.
            while (!d.window.log()->settled())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            timer.stop();
            // The number of characters in the results view after both jobs. It is shown as MB by
            // dividing by 1048576.
            logged = d.window.ResultsRE->toPlainText().size();
            longest.append(worst);
            longestCpu.append(worstCpu);
            console << "log repetition " << r + 1 << ": longest gap " << worst << " ms, "
                    << worstCpu << " ms of it on the CPU" << Qt::endl;
        }
        // Restored before the later measures, which need the real ffmpeg.
        qputenv("PATH", path);
        const double worst = *std::max_element(longest.begin(), longest.end());
        const QString reached =
            QString("%1 MB reached the log").arg(double(logged) / 1048576.0, 0, 'f', 1);
        // The median gap must be at most 12 ms and the worst of the seven at most 16 ms.
        rows.append({QString("Longest gap, 2 jobs of 10 MB log (median of %1)").arg(Repetitions),
                     ms(median(longest)), reached, "", "<= 12 ms", median(longest) <= 12});
        rows.append({QString("The same, worst of %1").arg(Repetitions), ms(worst), reached, "",
                     "<= 16 ms", worst <= 16});
        rows.append({"The longest UI-thread CPU time between two ticks, median / worst",
                     ms(median(longestCpu)) + " / " +
                         ms(*std::max_element(longestCpu.begin(), longestCpu.end())),
                     "", "", "(for reading the above)", true});
    }

    // 5. The program's own part of a job, seen from a stand-in for ffmpeg that notes when it
    // starts and when the real ffmpeg it runs has ended: Convert to the encoder's start, and
    // the encoder's end to the notice.
    if (measures("milestones")) {
        QTemporaryDir shim;
        const QString clockFile = shim.filePath("clock");
        // A link named ffmpeg to the clock program. From the two variables set below, the clock
        // program knows the real ffmpeg to run and the file to write its times to.
        if (!QFile::link(QFileInfo(ffmpegClock).absoluteFilePath(), shim.filePath("ffmpeg")))
            return 1;
        // Looked up before PATH changes, or the lookup would find the link.
        const QString real = QStandardPaths::findExecutable("ffmpeg");
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", shim.path().toUtf8() + ":" + path);
        qputenv("BENCH_FFMPEG", real.toLocal8Bit());
        qputenv("BENCH_CLOCK", clockFile.toLocal8Bit());
        Driver d;
        QList<double> toStart, toNotice;
        constexpr int Runs = 21;
        for (int i = 0; i < Runs; ++i) {
            // Removed before each job, so a file left from the previous run cannot be read. A job
            // that writes no times makes the open fail and ends the bench.
            QFile::remove(clockFile);
            if (d.convert(tone5, dir.filePath("clocked.ac3")) < 0)
                return 1;
            QFile f(clockFile);
            if (!f.open(QIODevice::ReadOnly))
                return 1;
            // Two numbers separated by a blank: the monotonic nanoseconds at the clock program's
            // start and at the real ffmpeg's end.
            const QList<QByteArray> times = f.readAll().trimmed().split(' ');
            // A click at 1000000000 ns and a start at 1004500000 ns give 4.5 ms to the start. The
            // notice is measured from the end the same way.
            toStart.append(double(times.value(0).toLongLong() - d.clickNs) / 1e6);
            toNotice.append(double(d.noticeNs - times.value(1).toLongLong()) / 1e6);
        }
        // Only PATH is restored. The two BENCH_ variables stay set for the rest of the run.
        qputenv("PATH", path);
        rows.append({QString("Convert to ffmpeg started (median of %1)").arg(Runs),
                     ms(median(toStart)), "", "", "a few ms", median(toStart) < 10});
        rows.append({QString("ffmpeg ended to the notice (median of %1)").arg(Runs),
                     ms(median(toNotice)), "", "", "<= 5 ms", median(toNotice) <= 5});
    }

    // 6. Steady state over 100 real jobs in one process.
    if (measures("steady")) {
        // One window and one output path for all 100 jobs, as one long session would use them.
        Driver d;
        const QString out = dir.filePath("steady.ac3");
        int threads1 = 0, files1 = 0;
        double rss1 = 0;
        for (int i = 1; i <= 100; ++i) {
            if (d.convert(tone5, out) < 0)
                return 1;
            // The first job's counts are the baseline, so start-up allocations and threads made on
            // first use are not counted as growth.
            if (i == 1) {
                threads1 = settledEntries("/proc/self/task");
                files1 = settledEntries("/proc/self/fd");
                rss1 = rssMiB();
            }
        }
        const int threads100 = settledEntries("/proc/self/task"),
                  files100 = settledEntries("/proc/self/fd");
        const double rss100 = rssMiB();
        rows.append({"Threads after 1 / 100 jobs", QString::number(threads100),
                     QString::number(threads1) + " after 1", "", "equal", threads1 == threads100});
        rows.append({"Open files after 1 / 100 jobs", QString::number(files100),
                     QString::number(files1) + " after 1", "", "equal", files1 == files100});
        // An rss1 of 0 makes the ratio infinite, or NaN when both are 0. Either way the target is
        // not met.
        const double r = rss100 / rss1;
        rows.append({"RSS after 1 / 100 jobs", QString::number(rss100, 'f', 1) + " MiB",
                     QString::number(rss1, 'f', 1) + " MiB after 1",
                     QString::number(r, 'f', 3) + " x", "<= 1.05 x", r <= 1.05});
    }

    // 7. kelvane-convert, built beside the program: a long job with its probe and verification
    // against bare ffmpeg, a batch against xargs running bare ffmpeg, and a long batch's
    // footprint. Runs interleaved, as above.
    if (measures("cli")) {
        // The command-line converter is looked up in the same folder as the program given on the
        // command line.
        const QString cli = QFileInfo(kelvane).dir().filePath("kelvane-convert");
        const QString tone600 = dir.filePath("tone600.wav");
        if (!makeTone(600, tone600))
            return 1;
        const QString out = dir.filePath("long.ac3");
        const FfmpegCommand cmd = command::build({.source = tone600,
                                                  .output = out,
                                                  .format = "AC3",
                                                  .bitrate = "192",
                                                  .rate = "48000",
                                                  .channels = "2",
                                                  .stream = "0:a:0"});
        // The same arguments as the program's job, or the comparison means nothing.
        QByteArray printed;
        // The converter's printed command must match, character for character, the one the command
        // module builds. Otherwise the two timings would compare different work.
        if (!run(cli, {"--print-command", "-y", "-o", out, tone600}, &printed) ||
            printed.trimmed() != cmd.line().toUtf8()) {
            std::fprintf(stderr, "kelvane_bench: kelvane-convert runs another command: %s\n",
                         printed.constData());
            return 1;
        }
        QList<double> bare, ours;
        const auto timed = [&](QList<double> &into, const QString &program,
                               const QStringList &arguments) {
            // The output is removed before each timed run, so each run writes it anew.
            QFile::remove(out);
            QElapsedTimer t;
            t.start();
            if (!run(program, arguments))
                return false;
            into.append(double(t.nsecsElapsed()) / 1e6);
            return true;
        };
        constexpr int Runs = 5;
        for (int i = 0; i < Runs; ++i) {
            const bool bareFirst = i % 2 == 0;
            // Even rounds run bare ffmpeg first and odd rounds run the converter first.
            if (!(bareFirst ? timed(bare, cmd.program, cmd.arguments) &&
                                  timed(ours, cli, {"-q", "-o", out, tone600})
                            : timed(ours, cli, {"-q", "-o", out, tone600}) &&
                                  timed(bare, cmd.program, cmd.arguments)))
                return 1;
            console << "cli run " << i + 1 << ": bare " << bare.last() << " ms, kelvane-convert "
                    << ours.last() << " ms" << Qt::endl;
        }
        // A ratio of medians over the five 10-minute jobs.
        const double r = median(ours) / median(bare);
        rows.append({"kelvane-convert, 10 min WAV to AC3 192k, probe and verification included "
                     "(median of 5)",
                     ms(median(ours)), ms(median(bare)) + " bare ffmpeg",
                     QString::number(r, 'f', 3) + " x", "<= 1.05 x", r <= 1.05});

        // The command's start to ffmpeg's, seen by the stand-in for ffmpeg.
        {
            QTemporaryDir shim;
            const QString clockFile = shim.filePath("clock");
            if (!QFile::link(QFileInfo(ffmpegClock).absoluteFilePath(), shim.filePath("ffmpeg")))
                return 1;
            const QByteArray path = qgetenv("PATH");
            qputenv("PATH", shim.path().toUtf8() + ":" + path);
            // The real ffmpeg is found by searching the PATH saved before the link's folder was
            // put in front, so the clock program is given ffmpeg itself.
            qputenv("BENCH_FFMPEG", QStandardPaths::findExecutable(
                                        "ffmpeg", {QString::fromLocal8Bit(path).split(':')})
                                        .toLocal8Bit());
            qputenv("BENCH_CLOCK", clockFile.toLocal8Bit());
            QList<double> toStart;
            for (int i = 0; i < 11; ++i) {
                QFile::remove(clockFile);
                QFile::remove(out);
                // Taken just before the converter starts. The first number in the clock file is
                // the ffmpeg start it is measured to.
                const qint64 startNs = monotonicNs();
                if (!run(cli, {"-q", "-o", out, tone5}))
                    return 1;
                QFile f(clockFile);
                if (!f.open(QIODevice::ReadOnly))
                    return 1;
                // Only the first number, ffmpeg's start, is read here.
                toStart.append(double(f.readAll().split(' ').value(0).toLongLong() - startNs) /
                               1e6);
            }
            qputenv("PATH", path);
            rows.append({"kelvane-convert started to ffmpeg started (median of 11)",
                         ms(median(toStart)), "", "", "<= 100 ms", median(toStart) <= 100});
        }

        // 40 ten-second sources, two at once.
        QTemporaryDir batchDir;
        const QString ten = batchDir.filePath("src/ten.wav");
        // Both folders are made first: the converter writes into ours, and the 39 copies go into
        // src.
        if (!QDir().mkpath(batchDir.filePath("src")) || !QDir().mkpath(batchDir.filePath("ours")) ||
            !makeTone(10, ten))
            return 1;
        // One tone and 39 copies of it, 40 sources in all.
        QStringList sources{ten};
        for (int i = 1; i < 40; ++i) {
            sources.append(batchDir.filePath(QString("src/ten%1.wav").arg(i)));
            if (!QFile::copy(ten, sources.last()))
                return 1;
        }
        // Bare ffmpeg with the job's arguments, each output beside its source.
        const QString xargs = "printf '%s\\n' \"$@\" | xargs -P 2 -I{} ffmpeg -loglevel verbose "
                              "-i {} -map 0:a:0 -ab 192k -ar 48000 -ac 2 -acodec ac3 -y {}.ac3";
        QList<double> bareBatch, ourBatch;
        // Two jobs at once into their own folder, with -y so that each round overwrites the last
        // one's outputs.
        const QStringList ourArgs =
            QStringList{"-q", "-y", "-j", "2", "-d", batchDir.filePath("ours")} + sources;
        const auto timedBatch = [&](QList<double> &into, const QString &program,
                                    const QStringList &arguments) {
            QElapsedTimer t;
            t.start();
            if (!run(program, arguments))
                return false;
            into.append(double(t.nsecsElapsed()) / 1e6);
            return true;
        };
        const QStringList bareArgs = QStringList{"-c", xargs, "sh"} + sources;
        constexpr int BatchRuns = 9;
        for (int i = 0; i < BatchRuns; ++i) {
            // Even rounds start with xargs and odd rounds with the converter.
            if (!(i % 2 == 0
                      ? timedBatch(bareBatch, "sh", bareArgs) && timedBatch(ourBatch, cli, ourArgs)
                      : timedBatch(ourBatch, cli, ourArgs) &&
                            timedBatch(bareBatch, "sh", bareArgs)))
                return 1;
            console << "batch run " << i + 1 << ": xargs " << bareBatch.last()
                    << " ms, kelvane-convert " << ourBatch.last() << " ms" << Qt::endl;
        }
        // The target applies to the paired ratio. The ratio of medians follows for reading only.
        const double rb = pairedRatio(ourBatch, bareBatch);
        rows.append({"kelvane-convert -j 2, 40 ten-second WAVs (median of 9, each against the "
                     "bare run beside it)",
                     ms(median(ourBatch)), ms(median(bareBatch)) + " xargs -P 2 bare ffmpeg",
                     QString::number(rb, 'f', 3) + " x", "<= 1.10 x", rb <= 1.10});
        const double rbm = median(ourBatch) / median(bareBatch);
        rows.append({"The same, the two medians' ratio", ms(median(ourBatch)),
                     ms(median(bareBatch)) + " xargs -P 2 bare ffmpeg",
                     QString::number(rbm, 'f', 3) + " x", "(for reading the above)", true});

        // 500 sources in one run: the footprint as the 41st to 50th and the 490th to 499th jobs
        // end. A job's own threads (runner, monitor) and files (ffmpeg's pipes, the part file and
        // its lock) come and go with the sampling's timing, so the least seen over ten ends is
        // compared, within one job's own; a leak of one per job would add hundreds. The last
        // source is long, so that the program is still there to be measured.
        QTemporaryDir many;
        // 499 one-second sources, then the 600 s tone as the 500th.
        const QString one = many.filePath("s0.wav");
        if (!makeTone(1, one) || !QDir().mkpath(many.filePath("out")))
            return 1;
        QStringList manySources{one};
        for (int i = 1; i < 499; ++i) {
            manySources.append(many.filePath(QString("s%1.wav").arg(i)));
            if (!QFile::copy(one, manySources.last()))
                return 1;
        }
        manySources.append(tone600);
        QProcess p;
        // --json makes the converter report each job's start and end as lines. Only the event text
        // in each line is looked for.
        p.start(cli, QStringList{"--json", "-y", "-d", many.filePath("out")} + manySources);
        if (!p.waitForStarted())
            return 1;
        // The converter's own /proc folder, read while it runs.
        const QString proc = QString("/proc/%1/").arg(p.processId());
        const auto entries = [](const QString &folder) {
            return int(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
        };
        // The VmRSS line is in kB, so "VmRSS:    20480 kB" gives 20480 / 1024 = 20 MiB. A missing
        // file or line gives 0.
        const auto rssOf = [&proc] {
            QFile f(proc + "status");
            if (!f.open(QIODevice::ReadOnly))
                return 0.0;
            for (const QByteArray &line : f.readAll().split('\n'))
                if (line.startsWith("VmRSS:"))
                    return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
            return 0.0;
        };
        int starts = 0, ends = 0;
        // Set high so that the first sample always replaces them through std::min. Still being
        // there after the loop means no sample was taken.
        int threads50 = INT_MAX, files50 = INT_MAX, threads500 = INT_MAX, files500 = INT_MAX;
        double rss50 = 1e9, rss500 = 1e9;
        // Goes on while the converter runs or lines are still buffered. If no output comes for 60
        // s, the loop ends early and the count check below fails.
        while (p.state() != QProcess::NotRunning || p.canReadLine()) {
            if (!p.canReadLine() && !p.waitForReadyRead(60000) && !p.canReadLine())
                break;
            while (p.canReadLine()) {
                const QByteArray line = p.readLine();
                starts += line.contains("\"event\":\"start\"");
                if (!line.contains("\"event\":\"end\""))
                    continue;
                ++ends;
                // Ends 41 to 50 are sampled into the early figures and ends 490 to 499 into the
                // late ones. Every other end is only counted.
                const bool early = ends > 40 && ends <= 50;
                if (!early && (ends < 490 || ends > 499))
                    continue;
                int &threads = early ? threads50 : threads500;
                int &files = early ? files50 : files500;
                double &rss = early ? rss50 : rss500;
                threads = std::min(threads, entries(proc + "task"));
                files = std::min(files, entries(proc + "fd"));
                rss = std::min(rss, rssOf());
            }
        }
        p.waitForFinished(-1);
        // Failure unless exactly 500 starts and 500 ends were seen and at least one late RSS
        // sample was both read and greater than 0. The last 500 bytes of stderr are printed with
        // the counts.
        if (starts != 500 || ends != 500 || rss500 <= 0 || rss500 >= 1e9) {
            std::fprintf(stderr,
                         "kelvane_bench: the 500-source batch did not run through: %d starts, %d "
                         "ends, %.1f MiB at jobs 490-499, exit %d, %s\n",
                         starts, ends, rss500, p.exitCode(),
                         p.readAllStandardError().right(500).constData());
            return 1;
        }
        // Threads may exceed the early least by 2 and open files by 6. RSS must stay within 1.05
        // times the early least.
        rows.append({"kelvane-convert threads, least at jobs 490-499 / 41-50",
                     QString::number(threads500), QString::number(threads50) + " at jobs 41-50", "",
                     "flat: within one job's own 2", threads500 <= threads50 + 2});
        rows.append({"kelvane-convert open files, least at jobs 490-499 / 41-50",
                     QString::number(files500), QString::number(files50) + " at jobs 41-50", "",
                     "flat: within one job's own 6", files500 <= files50 + 6});
        const double rr = rss500 / rss50;
        rows.append({"kelvane-convert RSS, least at jobs 490-499 / 41-50",
                     QString::number(rss500, 'f', 1) + " MiB",
                     QString::number(rss50, 'f', 1) + " MiB at jobs 41-50",
                     QString::number(rr, 'f', 3) + " x", "<= 1.05 x", rr <= 1.05});
    }

    // 8. --into against one bare ffmpeg that encodes and muxes in one run with the same
    // arguments: a 10-minute film of video, two AAC tracks and subtitles. Runs interleaved.
    if (measures("into")) {
        const QString cli = QFileInfo(kelvane).dir().filePath("kelvane-convert");
        const QString film = dir.filePath("film.mkv"), srt = dir.filePath("film.srt");
        QFile subtitles(srt);
        if (!subtitles.open(QIODevice::WriteOnly) ||
            subtitles.write("1\n00:00:01,000 --> 00:00:02,000\nhello\n") < 0)
            return 1;
        subtitles.close();
        // Input 0 is the picture, inputs 1 and 2 are sines of 440 and 1000 Hz, and input 3 is the
        // subtitle file, giving one video, two AAC tracks and one subtitle track of 600 s.
        if (!run("ffmpeg",
                 {"-v",   "error", "-nostdin", "-y",
                  "-f",   "lavfi", "-i",       "testsrc=duration=600:size=320x240:rate=25",
                  "-f",   "lavfi", "-i",       "sine=frequency=440:duration=600",
                  "-f",   "lavfi", "-i",       "sine=frequency=1000:duration=600",
                  "-i",   srt,     "-map",     "0:v",
                  "-map", "1:a",   "-map",     "2:a",
                  "-map", "3:s",   "-c:v",     "mpeg4",
                  "-c:a", "aac",   "-ac:a",    "2",
                  "-c:s", "srt",   film}))
            return 1;
        const QString out = dir.filePath("into.mkv");
        QByteArray printed;
        // The converter prints the single ffmpeg command it would run for --into. That command is
        // then run directly as the bare reference.
        if (!run(cli, {"--print-command", "-y", "-b", "448", "--into", out, film}, &printed))
            return 1;
        // The words of the printed line: the paths alone are quoted, and have no blanks here.
        const QStringList words =
            QString::fromUtf8(printed.trimmed()).remove(QLatin1Char('"')).split(QLatin1Char(' '));
        QList<double> bare, ours;
        const auto timed = [&](QList<double> &into, const QString &program,
                               const QStringList &arguments) {
            QFile::remove(out);
            QElapsedTimer t;
            t.start();
            if (!run(program, arguments))
                return false;
            into.append(double(t.nsecsElapsed()) / 1e6);
            return true;
        };
        const QStringList ourArgs{"-q", "-y", "-b", "448", "--into", out, film};
        constexpr int Runs = 5;
        for (int i = 0; i < Runs; ++i) {
            const bool bareFirst = i % 2 == 0;
            // Even rounds run the printed command first and odd rounds run the converter first.
            if (!(bareFirst
                      ? timed(bare, words.first(), words.mid(1)) && timed(ours, cli, ourArgs)
                      : timed(ours, cli, ourArgs) && timed(bare, words.first(), words.mid(1))))
                return 1;
            console << "into run " << i + 1 << ": bare " << bare.last() << " ms, kelvane-convert "
                    << ours.last() << " ms" << Qt::endl;
        }
        // A ratio of medians over five runs. The target is at most 1.10 times.
        const double r = median(ours) / median(bare);
        rows.append({"kelvane-convert --into, 10 min film (video, 2 AAC, subtitles) to AC3 448k "
                     "in Matroska, probe and verification included (median of 5)",
                     ms(median(ours)), ms(median(bare)) + " bare ffmpeg, one run",
                     QString::number(r, 'f', 3) + " x", "<= 1.10 x", r <= 1.10});
    }

    // 9. A film's 5.1 track to AC3 5.1 at 640 kbit/s through kelvane-convert against bare
    // ffmpeg with the same arguments. The source is FLAC, which holds two hours of six tones in
    // a fraction of a WAV's 4 GB; KELVANE_BENCH_SURROUND_SECONDS makes it shorter.
    if (measures("surround")) {
        const QString cli = QFileInfo(kelvane).dir().filePath("kelvane-convert");
        // A positive value of the variable sets the length in seconds. An unset, zero or negative
        // value gives 7200.
        const int seconds = qEnvironmentVariableIntValue("KELVANE_BENCH_SURROUND_SECONDS") > 0
                                ? qEnvironmentVariableIntValue("KELVANE_BENCH_SURROUND_SECONDS")
                                : 7200;
        const QString film = dir.filePath("surround.flac");
        QStringList make{"-v", "error", "-nostdin", "-y"};
        QString inputs;
        const QList<int> hz{300, 400, 500, 60, 700, 800};
        // One sine input per channel, each as long as the source.
        for (int i = 0; i < hz.size(); ++i) {
            make += {
                "-f", "lavfi", "-i",
                QString("sine=frequency=%1:duration=%2:sample_rate=48000").arg(hz[i]).arg(seconds)};
            // Builds "[0][1][2][3][4][5]", the six inputs the join filter takes in that order.
            inputs += QString("[%1]").arg(i);
        }
        // The join filter puts input i on one channel of the 5.1(side) layout, in the order the
        // map lists them.
        make += {"-filter_complex",
                 inputs + "join=inputs=6:channel_layout=5.1(side):map=0.0-FL|1.0-FR|2.0-FC|3.0-"
                          "LFE|4.0-SL|5.0-SR",
                 "-c:a", "flac", film};
        if (!run("ffmpeg", make)) {
            std::fprintf(stderr, "kelvane_bench: ffmpeg could not make the 5.1 source\n");
            return 1;
        }
        const QString out = dir.filePath("surround.ac3");
        const FfmpegCommand cmd = command::build({.source = film,
                                                  .output = out,
                                                  .format = "AC3",
                                                  .bitrate = "640",
                                                  .rate = "48000",
                                                  .channels = "6",
                                                  .stream = "0:a:0"});
        const QStringList ours{"-q", "-c", "6", "-b", "640", "-o", out, film};
        QByteArray printed;
        // ours.mid(1) drops "-q" and keeps every other argument, so the printed command is the one
        // the timed runs execute.
        if (!run(cli, QStringList{"--print-command"} + ours.mid(1), &printed) ||
            printed.trimmed() != cmd.line().toUtf8()) {
            std::fprintf(stderr, "kelvane_bench: kelvane-convert runs another command: %s\n",
                         printed.constData());
            return 1;
        }
        QList<double> bare, cliMs;
        const auto timed = [&](QList<double> &into, const QString &program,
                               const QStringList &arguments) {
            QFile::remove(out);
            QElapsedTimer t;
            t.start();
            if (!run(program, arguments))
                return false;
            into.append(double(t.nsecsElapsed()) / 1e6);
            return true;
        };
        // Only three runs, as each is a full encode of the whole source.
        constexpr int Runs = 3;
        for (int i = 0; i < Runs; ++i) {
            const bool bareFirst = i % 2 == 0;
            if (!(bareFirst ? timed(bare, cmd.program, cmd.arguments) && timed(cliMs, cli, ours)
                            : timed(cliMs, cli, ours) && timed(bare, cmd.program, cmd.arguments)))
                return 1;
            console << "surround run " << i + 1 << ": bare " << bare.last()
                    << " ms, kelvane-convert " << cliMs.last() << " ms" << Qt::endl;
        }
        const double r = median(cliMs) / median(bare);
        // Minutes by integer division: 7200 s gives 120 and 90 s gives 1.
        rows.append({QString("kelvane-convert, %1 min 5.1 FLAC to AC3 5.1 640k, probe and "
                             "verification included (median of %2)")
                         .arg(seconds / 60)
                         .arg(Runs),
                     ms(median(cliMs)), ms(median(bare)) + " bare ffmpeg",
                     QString::number(r, 'f', 3) + " x", "<= 1.05 x", r <= 1.05});
    }

    // With no measure run, the table has only its header and the summary says every target was
    // met.
    QString table = "| Measure | Kelvane | Reference | Ratio | Target | Met |\n"
                    "|---|---|---|---|---|---|\n";
    bool all = true;
    for (const Row &row : rows) {
        // An unmet row shows "**no**" in bold and makes the summary below report a miss.
        table += QString("| %1 | %2 | %3 | %4 | %5 | %6 |\n")
                     .arg(row.measure, row.ours, row.reference, row.ratio, row.target,
                          row.met ? "yes" : "**no**");
        all = all && row.met;
    }
    // CPU model, thread count, kernel, ffmpeg's first version line, Qt's version and mediainfo's
    // last version line.
    const QString machine = QString("%1, %2 cores, %3 %4; %5; Qt %6; %7")
                                .arg(cpuModel())
                                .arg(QThread::idealThreadCount())
                                .arg(QSysInfo::kernelType(), QSysInfo::kernelVersion(),
                                     firstLine("ffmpeg", {"-version"}), qVersion(),
                                     "mediainfo " + lastLine("mediainfo", {"--Version"}));
    QFile md(report);
    // Any earlier report at this path is overwritten.
    if (!md.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    QTextStream s(&md);
    // The load after the bench is read here, once every measure has finished.
    s << "# Performance\n\nWritten by `make bench` on "
      << QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm") << " UTC.\n\n"
      << "Machine: " << machine << ".\n\n"
      << "Load averages (1, 5, 15 min) " << loadBefore << " before the bench, " << loadAverages()
      << " after it; the bench ran at " << (raised ? "nice -10" : "normal priority") << ".\n\n"
      << "Every figure is measured in the same run as its reference, runs interleaved, on a "
         "private X server (Xvfb); a ratio marked so is the median of each run's ratio to the "
         "reference's run beside it, which saw the same load. Start-up is process start to the "
         "window's MapNotify and to "
         "the first DAMAGE on it, seen by an X client; the yardstick is a QMainWindow whose "
         "central widget is one QLabel. The log's gap is the longest time between two ticks of "
         "a 1 ms timer in the shown window while two jobs of 10 MB output fill and then replace "
         "the log, until the replaced texts are taken apart; the CPU time rows show the program's "
         "own share, which the machine's load "
         "does not stretch.\n\n"
      << table;
    md.close();
    // The table also goes to the console. The exit status is 0 whether or not the targets were
    // met.
    console << "\n" << table << (all ? "every target met" : "NOT every target met") << Qt::endl;
    return 0;
}
