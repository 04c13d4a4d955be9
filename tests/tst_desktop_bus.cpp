// The job's notification and launcher-entry progress, watched on a private session bus with a
// real notification server: dunst on a virtual X screen of its own.

#include "application.h"
#include "harness.h"
#include "scriptedprompts.h"
#include "xvfb.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVirtualObject>
#include <QMessageBox>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// The notification service's well-known name, also its interface: tests check that the name is
// owned, and the monitor's match rules and the recorder's signal hooks select on it.
const QString Notifications = "org.freedesktop.Notifications";
const QString Launcher = "com.canonical.Unity.LauncherEntry";
// The test's own signal interface: settle sends a Marker on it, and its arrival at the monitor
// shows that whatever this process sent earlier has been recorded.
const QString MarkerInterface = "io.github.kelvane.Test";

// A private session bus with a virtual X server and dunst on it. Made before the application
// object, so every connection this process opens goes to that bus.
class Desktop
{
public:
    // Writes the bus configuration, starts dbus-daemon and reads its address, takes the display
    // from Xvfb and writes dunst's configuration; dunst itself starts only with startDunst.
    // Failures here are not reported: they leave address or display empty, which ready() turns
    // into a failed initTestCase.
    Desktop()
    {
        // The open result is not checked: a file that cannot be written gives a daemon without a
        // configuration, and so an empty address.
        QFile config(m_dir.filePath("bus.conf"));
        config.open(QIODevice::WriteOnly);
        // No service directories: nothing is started on demand, so a stopped dunst stays away.
        config.write(QString("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                         .arg(m_dir.path())
                         .toUtf8());
        config.close();
        // --nofork keeps the daemon a child of this process, so the destructor's kill ends it;
        // --print-address=1 writes the address to standard output, where firstLine reads it.
        m_bus.start("dbus-daemon",
                    {"--nofork", "--print-address=1", "--config-file=" + config.fileName()});
        // Empty when the daemon did not start, or when no whole line came within one of
        // firstLine's 10-second waits.
        address = firstLine(m_bus);
        display = m_xvfb.display();
        QFile dunstrc(m_dir.filePath("dunstrc"));
        dunstrc.open(QIODevice::WriteOnly);
        // A normal-urgency timeout of 0 keeps each notification on screen until it is closed, so
        // "count displayed" still finds it when the test asks; a left click runs the action and
        // closes the notification.
        dunstrc.write("[global]\n    font = DejaVu Sans 10\n    width = 360\n"
                      "    origin = top-right\n    offset = 12x12\n    max_icon_size = 48\n"
                      "    mouse_left_click = do_action, close_current\n"
                      "[urgency_normal]\n    timeout = 0\n");
    }
    // Dunst goes first, while its bus still runs; the bus is then killed. The members are
    // destroyed after this body in reverse order, so Xvfb stops before the temporary directory,
    // which holds the bus socket and both configurations, is removed.
    ~Desktop()
    {
        stopDunst();
        m_bus.kill();
        m_bus.waitForFinished();
    }
    Q_DISABLE_COPY_MOVE(Desktop)

    bool ready() const { return !address.isEmpty() && !display.isEmpty(); }

    // Every process started for the tests gets this environment, so it joins the private bus and
    // the virtual X screen. Removing WAYLAND_DISPLAY leaves no Wayland compositor for a child to
    // pick instead of that screen.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        env.insert("DISPLAY", display);
        env.remove("WAYLAND_DISPLAY");
        return env;
    }

    // Does nothing if dunst is already running. It waits only for the process to start, not for
    // its bus name, so callers poll isServiceRegistered afterwards.
    void startDunst()
    {
        if (m_dunst.state() != QProcess::NotRunning)
            return;
        m_dunst.setProcessEnvironment(environment());
        m_dunst.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_dunst.start("dunst", {"-config", m_dir.filePath("dunstrc")});
        m_dunst.waitForStarted();
    }
    // A polite terminate with five seconds' grace, then a kill; the last wait reaps the process
    // after a kill.
    void stopDunst()
    {
        if (m_dunst.state() == QProcess::NotRunning)
            return;
        m_dunst.terminate();
        if (!m_dunst.waitForFinished(5000))
            m_dunst.kill();
        m_dunst.waitForFinished();
    }

    // dunstctl's answer, for what the server itself holds.
    QByteArray dunstctl(const QStringList &arguments) const
    {
        // A short-lived dunstctl on the private bus, given at most 10 s; the output is trimmed so
        // that a count compares equal to "1" or "0" exactly.
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start("dunstctl", arguments);
        p.waitForFinished(10000);
        return p.readAllStandardOutput().trimmed();
    }

    QString address;
    QString display;

private:
    // Waits in steps of up to 10 s until a whole line is buffered; if the wait times out or the
    // process fails, readLine returns nothing and the result is empty.
    static QString firstLine(QProcess &p)
    {
        if (!p.waitForStarted())
            return {};
        while (!p.canReadLine() && p.waitForReadyRead(10000)) {
        }
        return QString::fromUtf8(p.readLine()).trimmed();
    }

    QTemporaryDir m_dir;
    QProcess m_bus;
    Xvfb m_xvfb;
    QProcess m_dunst;
};

// Set in main before the application object and the tests exist; every test method dereferences
// it.
Desktop *desktop = nullptr;

// A monitor on the bus: every notification call and every launcher or notification signal,
// in the order the bus passed them on. A monitor may not send, so the calls it sees are
// taken by a catch-all object that never answers.
class Recorder final : public QDBusVirtualObject
{
    Q_OBJECT
public:
    bool attach(const QString &address)
    {
        // A connection of its own, so the monitor does not disturb the session connection the
        // window under test uses.
        QDBusConnection bus = QDBusConnection::connectToBus(address, "monitor");
        // The object and the signal hooks are set up before BecomeMonitor: each connect asks the
        // bus for a match rule, a message this connection can no longer send once it has become a
        // monitor.
        bus.registerVirtualObject("/org/freedesktop/Notifications", this);
        const QList<QStringList> signalNames{{Launcher, "Update"},
                                             {Notifications, "ActionInvoked"},
                                             {Notifications, "NotificationClosed"},
                                             {MarkerInterface, "Marker"}};
        for (const QStringList &s : signalNames)
            bus.connect({}, {}, s[0], s[1], this, SLOT(record(QDBusMessage)));
        QDBusMessage become =
            QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
        // The first match rule takes the calls made to the notification service, and the other
        // three take the signals recorders want; the trailing 0u is the flags argument, which must
        // be zero.
        become << QStringList{"type='method_call',interface='" + Notifications + "'",
                              "type='signal',interface='" + Notifications + "'",
                              "type='signal',interface='" + Launcher + "'",
                              "type='signal',interface='" + MarkerInterface + "'"}
               << 0u;
        // False on an error reply, for example when the bus refuses the request; initTestCase then
        // fails with the address.
        return bus.call(become).type() == QDBusMessage::ReplyMessage;
    }

    // Monitored calls go into the same list as signals, so the order in which the bus passed them
    // on is kept. Returning true marks the call as handled, and so no error reply is attempted.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        messages.append(message);
        return true;
    }
    QString introspect(const QString &) const override { return {}; }

    // What the given sender sent with that member name; any sender when it is empty.
    QList<QDBusMessage> sent(const QString &member, const QString &sender = {}) const
    {
        QList<QDBusMessage> found;
        for (const QDBusMessage &m : messages) {
            if (m.member() == member && (sender.isEmpty() || m.service() == sender))
                found.append(m);
        }
        return found;
    }

    // Cleared by init before each test, so every test sees only its own traffic.
    QList<QDBusMessage> messages;

public slots:
    void record(const QDBusMessage &message) { messages.append(message); }
};

struct Progress
{
    bool visible;
    double progress;
};

// Reads the properties map, the second argument of a launcher Update. A missing key gives false or
// 0.0: a map that holds only progress-visible=false gives {false, 0}.
Progress progressOf(const QDBusMessage &update)
{
    const QVariantMap properties = qdbus_cast<QVariantMap>(update.arguments().value(1));
    return {properties.value("progress-visible").toBool(), properties.value("progress").toDouble()};
}

QString describe(const QList<QDBusMessage> &updates)
{
    QStringList shown;
    for (const QDBusMessage &u : updates) {
        const Progress p = progressOf(u);
        shown.append(p.visible ? QString::number(p.progress) : QString("hidden"));
    }
    return shown.join(' ');
}

// The unique name of this process's session connection, which is also the window's connection,
// since both share one default bus.
QString kelvaneOnBus()
{
    return QDBusConnection::sessionBus().baseService();
}

} // namespace

class TestDesktopBus : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void notifiesWhenNotActive_data();
    void notifiesWhenNotActive();
    void silentWhenActive();
    void hiddenWhenWindowIsDestroyed();
    void hiddenWhenProgramQuits();
    void noNotificationService();
    void actionRestoresMinimisedWindow();

private:
    // Waits until the window's calls have been answered, then until a marker sent after them
    // has passed the monitor: whatever the window sent is then recorded.
    void settle(Harness &h);
    // The window shown, and another window the active one.
    void showBehind(Harness &h, QWidget &other);

    // Attached once in initTestCase, and kept for the whole run.
    Recorder m_recorder;
    QTemporaryDir m_dir;
    QString m_tone;
};

// The monitor is attached before dunst starts, so the first traffic between dunst and the bus is
// already under watch. A separate "probe" connection then polls until dunst owns the notification
// name.
void TestDesktopBus::initTestCase()
{
    QVERIFY2(desktop->ready(), "dbus-daemon and Xvfb must start (scripts/deps.sh installs them)");
    QVERIFY2(m_recorder.attach(desktop->address),
             qPrintable("could not monitor the bus at " + desktop->address));
    desktop->startDunst();
    QDBusConnection probe = QDBusConnection::connectToBus(desktop->address, "probe");
    QTRY_VERIFY2_WITH_TIMEOUT(probe.interface()->isServiceRegistered(Notifications),
                              "dunst never took the notification service's name", 10000);
    m_tone = m_dir.filePath("tone.wav");
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    const fixtures::Made made = fixtures::ffmpeg(fixtures::sine(3), m_tone);
    QVERIFY2(made, made.why.constData());
}

void TestDesktopBus::init()
{
    // Notifications left on screen by an earlier test are closed, so "count displayed" starts at
    // zero.
    desktop->dunstctl({"close-all"});
    m_recorder.messages.clear();
}

void TestDesktopBus::showBehind(Harness &h, QWidget &other)
{
    // The window is shown first and the other one second, so the other one can take activation
    // away from it.
    h.window.show();
    other.show();
    other.activateWindow();
    QTRY_VERIFY2(other.isActiveWindow(), "the other window never became the active one");
    QVERIFY2(!h.window.isActiveWindow(), "Kelvane's window is still the active one");
}

void TestDesktopBus::settle(Harness &h)
{
    // Each unanswered asynchronous call of the window has a watcher among its children, so an
    // empty list means every call has been answered.
    QTRY_VERIFY2_WITH_TIMEOUT(
        h.window.findChildren<QDBusPendingCallWatcher *>().isEmpty(),
        qPrintable(QString("%1 of the window's calls unanswered")
                       .arg(h.window.findChildren<QDBusPendingCallWatcher *>().size())),
        30000);
    const qsizetype before = m_recorder.sent("Marker").size();
    // Sent on the same connection as the window's messages; the bus keeps one connection's
    // messages in order, so once the marker is recorded, everything sent before it has been
    // recorded too.
    QDBusConnection::sessionBus().send(
        QDBusMessage::createSignal("/io/github/kelvane/Test", MarkerInterface, "Marker"));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.sent("Marker").size(), before + 1, 10000);
}

// Finished, failed and stopped: one notification in the notice's words, with the output's
// name; the launcher entry shows the progress from 0, rising, and hides it at the end.
void TestDesktopBus::notifiesWhenNotActive_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("notice");
    // The "finished" output name holds &, < and >, so the body check further down can see whether
    // markup characters are escaped.
    QTest::newRow("finished") << "finished"
                              << "Tom & Jerry <live>.ac3"
                              << "Finished";
    QTest::newRow("failed") << "failed"
                            << "broken.ac3"
                            << "Conversion failed: ffmpeg exited with code 1. The log shows the "
                               "details.";
    QTest::newRow("stopped") << "stopped"
                             << "live.ac3"
                             << "The conversion was stopped. The log shows the details.";
}

void TestDesktopBus::notifiesWhenNotActive()
{
    QFETCH(QString, how);
    QFETCH(QString, output);
    QFETCH(QString, notice);
    Harness h;
    QWidget other;
    showBehind(h, other);
    const QString out = m_dir.filePath(output);
    std::unique_ptr<LiveSource> live;
    // A stopped job needs a source that keeps running: LiveSource supplies it, and it stays alive
    // until the end of the test.
    if (how == "stopped") {
        live = std::make_unique<LiveSource>(m_dir.filePath("live.wav"));
        QVERIFY2(startLiveJob(h, m_dir.filePath("live.wav"), out),
                 qPrintable("the live job did not get going: " + h.seen()));
        // A few percent more, for the steps in between.
        const int at = h.window.bar->value();
        // Waits for a rise of more than a fiftieth of the maximum: with a maximum of 1000 and the
        // bar at 100, the bar must pass 120. h.convert() is then called while the job is running,
        // which for this row leads to the "stopped" notice.
        QTRY_VERIFY2_WITH_TIMEOUT(h.window.bar->value() > at + h.window.bar->maximum() / 50,
                                  qPrintable(QString("the bar stays at %1 of %2, from %3")
                                                 .arg(h.window.bar->value())
                                                 .arg(h.window.bar->maximum())
                                                 .arg(at)),
                                  20000);
        h.convert();
    } else {
        QString source = m_tone;
        // A text file with a .wav name, which the conversion cannot read; the row expects ffmpeg
        // to exit with code 1.
        if (how == "failed") {
            source = m_dir.filePath("not media.wav");
            QFile f(source);
            QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(source + ": " + f.errorString()));
            f.write("not a sound\n");
        }
        h.chooseSource(source);
        h.chooseOutput(out);
        h.convert();
    }
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{notice});
    // Exactly one Notify from this process, waited for before settle so that the updates that
    // follow are recorded too.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.sent("Notify", kelvaneOnBus()).size(), 1, 10000);
    settle(h);

    const QDBusMessage notify = m_recorder.sent("Notify", kelvaneOnBus()).constFirst();
    const QVariantList args = notify.arguments();
    // Notify takes, in order, app name, replaces id, icon, summary, body, actions, hints and
    // expiry timeout; the replaces id and the timeout are not checked.
    QCOMPARE(args.size(), 8);
    QCOMPARE(args[0].toString(), QString("Kelvane"));
    QCOMPARE(args[2].toString(), QString("kelvane"));
    QCOMPARE(args[3].toString(), QString("Kelvane"));
    // dunst reads markup, so the name's own brackets and ampersand arrive escaped.
    QCOMPARE(args[4].toString(), (notice + "\n" + output).toHtmlEscaped());
    // Actions come in pairs of key and label: the single action is keyed "default".
    QCOMPARE(args[5].toStringList(), QStringList({"default", "Show Kelvane"}));
    const QVariantMap hints = qdbus_cast<QVariantMap>(args[6]);
    QCOMPARE(hints.value("desktop-entry").toString(), QString("io.github.kelvane.Kelvane"));
    QVERIFY2(hints.contains("image-data"), qPrintable("hints: " + hints.keys().join(", ")));
    qInfo("%s: Notify(app \"%s\", icon \"%s\", summary \"%s\", body \"%s\", actions [%s], "
          "hints [%s])",
          qPrintable(how), qPrintable(args[0].toString()), qPrintable(args[2].toString()),
          qPrintable(args[3].toString()), qPrintable(args[4].toString().replace('\n', "\\n")),
          qPrintable(args[5].toStringList().join(", ")), qPrintable(hints.keys().join(", ")));

    const QList<QDBusMessage> updates = m_recorder.sent("Update", kelvaneOnBus());
    qInfo("%s: %lld Update signals: %s", qPrintable(how), qlonglong(updates.size()),
          qPrintable(describe(updates)));
    // At least two updates: the first must show 0 and the last must hide the progress.
    QVERIFY2(updates.size() >= 2, qPrintable(describe(updates)));
    for (const QDBusMessage &u : updates) {
        QCOMPARE(u.path(), QString("/io/github/kelvane/Kelvane/LauncherEntry"));
        QCOMPARE(u.arguments().value(0).toString(),
                 QString("application://io.github.kelvane.Kelvane.desktop"));
    }
    QVERIFY2(progressOf(updates.first()).visible, qPrintable(describe(updates)));
    QCOMPARE(progressOf(updates.first()).progress, 0.0);
    QVERIFY2(!progressOf(updates.last()).visible, qPrintable(describe(updates)));
    // Each signal a visible step of at least a percent, never back, never a repeat.
    for (qsizetype i = 1; i + 1 < updates.size(); ++i) {
        QVERIFY2(progressOf(updates[i]).visible,
                 qPrintable(QString("update %1 hides: ").arg(i) + describe(updates)));
        QVERIFY2(progressOf(updates[i]).progress >= progressOf(updates[i - 1]).progress + 0.0099,
                 qPrintable(QString("update %1 is no step up: ").arg(i) + describe(updates)));
        QCOMPARE_LE(progressOf(updates[i]).progress, 1.0);
    }
    // The hidden progress comes before the notification.
    qsizetype lastUpdate = -1;
    qsizetype firstNotify = -1;
    // Indices into the full recording, so the order of Updates relative to Notify can be seen;
    // both counters start at -1 when nothing from this process matches.
    for (qsizetype i = 0; i < m_recorder.messages.size(); ++i) {
        const QDBusMessage &m = m_recorder.messages[i];
        if (m.service() != kelvaneOnBus())
            continue;
        if (m.member() == "Update")
            lastUpdate = i;
        if (m.member() == "Notify" && firstNotify < 0)
            firstNotify = i;
    }
    QCOMPARE_LT(lastUpdate, firstNotify);
    // More than three updates, so there is at least one step between the first and the last
    // visible ones.
    if (how == "stopped") {
        QVERIFY2(updates.size() > 3, qPrintable(describe(updates)));
        // The last step shown is the bar's fraction as it stood at the end.
        const double bar = double(h.barAtNotice) / h.window.bar->maximum();
        // The second-to-last update is the last visible one, and the value is cut to hundredths: a
        // bar at 437 of 1000 gives 0.437, so 0.43 is expected.
        QCOMPARE(progressOf(updates[updates.size() - 2]).progress, std::floor(bar * 100) / 100);
    }

    // The server shows it; its action brings the window forward.
    QTRY_COMPARE_WITH_TIMEOUT(desktop->dunstctl({"count", "displayed"}), QByteArray("1"), 10000);
    // Runs the actions of the notification at position 0, the only one displayed.
    desktop->dunstctl({"action", "0"});
    QTRY_VERIFY2_WITH_TIMEOUT(h.window.isActiveWindow(),
                              "the notification's action did not make the window active", 10000);
    // The bus recorder hears the signal on its own connection, maybe after the window woke.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.sent("ActionInvoked").size(), 1, 10000);
    const QList<QDBusMessage> invoked = m_recorder.sent("ActionInvoked");
    // ActionInvoked carries the notification id and the action key; only the key is compared.
    QCOMPARE(invoked.first().arguments().value(1).toString(), QString("default"));
    qInfo("%s: dunst sent ActionInvoked(%u, \"%s\"); the window is active again", qPrintable(how),
          invoked.first().arguments().value(0).toUInt(),
          qPrintable(invoked.first().arguments().value(1).toString()));
}

// The window in front needs no notification: the notice is enough. The progress comes and
// goes as ever.
void TestDesktopBus::silentWhenActive()
{
    // The window is made active before the job starts, so that it is active when the job ends.
    Harness h;
    h.window.show();
    h.window.activateWindow();
    QTRY_VERIFY2(h.window.isActiveWindow(), "the window never became the active one");
    h.chooseSource(m_tone);
    h.chooseOutput(m_dir.filePath("active.ac3"));
    h.convert();
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"Finished"});
    settle(h);
    // Not even the server's capabilities are asked for when no notification will be sent.
    QCOMPARE(m_recorder.sent("GetCapabilities").size(), 0);
    QCOMPARE(m_recorder.sent("Notify").size(), 0);
    const QList<QDBusMessage> updates = m_recorder.sent("Update", kelvaneOnBus());
    qInfo("active window: no Notify; %lld Update signals: %s", qlonglong(updates.size()),
          qPrintable(describe(updates)));
    QVERIFY2(updates.size() >= 2, qPrintable(describe(updates)));
    QVERIFY2(!progressOf(updates.last()).visible, qPrintable(describe(updates)));
    // Only dunst's own count shows that nothing was put on screen.
    QCOMPARE(desktop->dunstctl({"count", "displayed"}), QByteArray("0"));
}

// A window that goes away mid-job takes its progress off the task bar.
void TestDesktopBus::hiddenWhenWindowIsDestroyed()
{
    // The source outlives the inner scope, so the job is still running when the Harness, and the
    // window with it, is destroyed at the closing brace.
    LiveSource live(m_dir.filePath("gone.wav"));
    {
        Harness h;
        QVERIFY2(startLiveJob(h, m_dir.filePath("gone.wav"), m_dir.filePath("gone.ac3")),
                 qPrintable("the live job did not get going: " + h.seen()));
        QTRY_VERIFY2(!m_recorder.sent("Update", kelvaneOnBus()).isEmpty(),
                     "no Update signal while the job runs");
    }
    // Polls until the last recorded Update hides the progress; constLast assumes the list is not
    // empty, which the check inside the scope has already shown.
    QTRY_VERIFY2_WITH_TIMEOUT(
        !progressOf(m_recorder.sent("Update", kelvaneOnBus()).constLast()).visible,
        qPrintable(describe(m_recorder.sent("Update", kelvaneOnBus()))), 10000);
    const QList<QDBusMessage> updates = m_recorder.sent("Update", kelvaneOnBus());
    qInfo("window destroyed mid-job: %s", qPrintable(describe(updates)));
    QVERIFY2(progressOf(updates.first()).visible, qPrintable(describe(updates)));
    QCOMPARE(m_recorder.sent("Notify").size(), 0);
}

// The program itself, quit by File > Exit during a job: the last word on the bus is "hidden".
void TestDesktopBus::hiddenWhenProgramQuits()
{
    // Runs this same test binary in its --quit-during-job mode. The child inherits the private bus
    // address set in main, but it has a connection of its own, so its Updates are matched without
    // a sender.
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--quit-during-job", m_dir.filePath("quit.wav"), m_dir.filePath("quit.ac3")});
    QVERIFY2(child.waitForFinished(60000),
             qPrintable("--quit-during-job did not end: " + child.errorString()));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QList<QDBusMessage> updates;
    // updates is reassigned inside the condition, so the checks after the wait use the list from
    // the last poll.
    QTRY_VERIFY2_WITH_TIMEOUT(!(updates = m_recorder.sent("Update")).isEmpty() &&
                                  !progressOf(updates.last()).visible,
                              qPrintable(describe(updates)), 10000);
    qInfo("program quit mid-job: %s", qPrintable(describe(updates)));
    QVERIFY2(progressOf(updates.first()).visible, qPrintable(describe(updates)));
    QVERIFY2(updates.size() >= 3, qPrintable(describe(updates)));
    QCOMPARE(m_recorder.sent("Notify").size(), 0);
}

// No notification service on the bus: the call finds nobody, and the job and its notice are
// exactly as before, without delay.
void TestDesktopBus::noNotificationService()
{
    // Dunst is stopped, and the test waits until its name is free. With no service directory in
    // the bus configuration, nothing starts dunst again on demand.
    desktop->stopDunst();
    QDBusConnection probe = QDBusConnection::connectToBus(desktop->address, "probe");
    QTRY_VERIFY2(!probe.interface()->isServiceRegistered(Notifications),
                 "the notification service's name is still taken");
    Harness h;
    QWidget other;
    showBehind(h, other);
    h.chooseSource(m_tone);
    h.chooseOutput(m_dir.filePath("unheard.ac3"));
    // timedJob records, besides the outcome, the time to the notice and the longest gap between
    // event-loop turns.
    const TimedJob timed = timedJob(h);
    QVERIFY2(timed.finished, qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"Finished"});
    QCOMPARE_GT(h.barAtNotice, 0);
    // The bar is back at 0 and the button says Convert again, as it would after any finished job.
    QCOMPARE(h.window.bar->value(), 0);
    QCOMPARE(h.window.Button1->text(), QString("Convert"));
    QCOMPARE_GT(QFileInfo(m_dir.filePath("unheard.ac3")).size(), 0);
    settle(h);
    // The one GetCapabilities call finds no owner; no Notify follows it.
    QCOMPARE(m_recorder.sent("GetCapabilities", kelvaneOnBus()).size(), 1);
    QCOMPARE(m_recorder.sent("Notify").size(), 0);
    qInfo("no service: GetCapabilities found no owner on the bus, no Notify; job to notice "
          "%lld ms, longest event-loop gap %lld ms; Updates: %s",
          timed.tookMs, timed.longestGap,
          qPrintable(describe(m_recorder.sent("Update", kelvaneOnBus()))));
    // A gap of one second or more would mean the event loop stopped to wait on the bus.
    QCOMPARE_LT(timed.longestGap, 1000);
}

namespace {

QString x11(const QString &program, const QStringList &arguments)
{
    // Runs an X tool on the private display for at most 10 s and returns its trimmed output, or an
    // empty string if it printed nothing.
    QProcess p;
    p.setProcessEnvironment(desktop->environment());
    p.start(program, arguments);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The child's next line on its standard output, "word number".
qulonglong childSays(QProcess &child, const QString &word)
{
    // Waits in steps of up to 30 s for a whole line. A line that is not two words, or whose first
    // word differs, gives 0: "window 12345" asked for as "window" gives 12345, and asked for as
    // "notice" gives 0.
    while (!child.canReadLine() && child.waitForReadyRead(30000)) {
    }
    const QStringList said = QString::fromUtf8(child.readLine()).trimmed().split(' ');
    return said.size() == 2 && said[0] == word ? said[1].toULongLong() : 0;
}

bool hidden(qulonglong window)
{
    // True when the window's _NET_WM_STATE lists the hidden atom, which an EWMH window manager
    // sets on a minimised window.
    return x11("xprop", {"-id", QString::number(window), "_NET_WM_STATE"})
        .contains("_NET_WM_STATE_HIDDEN");
}

} // namespace

// The real program minimised under a window manager when its job ends: the notice waits with
// it, and the notification's action brings back the window and, in front and active, the box.
void TestDesktopBus::actionRestoresMinimisedWindow()
{
    desktop->startDunst(); // an earlier case may have stopped it
    QDBusConnection probe = QDBusConnection::connectToBus(desktop->address, "probe");
    QTRY_VERIFY2_WITH_TIMEOUT(probe.interface()->isServiceRegistered(Notifications),
                              "dunst never took the notification service's name", 10000);
    QProcess wm;
    wm.setProcessEnvironment(desktop->environment());
    // Minimising and restoring need a window manager; --sm-disable keeps openbox from looking for
    // a session manager.
    wm.start("openbox", {"--sm-disable"});
    QVERIFY2(wm.waitForStarted(), "openbox (scripts/deps.sh installs it)");
    const auto stopWm = qScopeGuard([&] {
        wm.terminate();
        wm.waitForFinished();
    });
    // Waits for _NET_SUPPORTING_WM_CHECK on the root window, the EWMH sign that a window manager
    // has taken the screen.
    QTRY_VERIFY2_WITH_TIMEOUT(
        x11("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id"),
        qPrintable("openbox never took the screen: " +
                   x11("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"})),
        10000);

    QProcess child;
    QProcessEnvironment env = desktop->environment();
    // Keeps the child on X, so the winId values it prints are X window ids that xprop and xdotool
    // understand.
    env.insert("QT_QPA_PLATFORM", "xcb");
    child.setProcessEnvironment(env);
    // Standard output stays in a pipe for childSays; the child's errors go straight to this test's
    // error output.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {"--notice-while-minimised", m_tone, m_dir.filePath("minimised.ac3")});
    // On a failed check the child is killed; after a normal end the kill has nothing left to do.
    const auto stopChild = qScopeGuard([&] {
        child.kill();
        child.waitForFinished();
    });
    // The child prints its window before starting the job and its notice box later, so the two are
    // read in that order.
    const qulonglong window = childSays(child, "window");
    QVERIFY2(window, "the child did not name its window");
    const qulonglong box = childSays(child, "notice");
    QVERIFY2(box, "the child did not name its notice box");
    QTRY_COMPARE_WITH_TIMEOUT(desktop->dunstctl({"count", "displayed"}), QByteArray("1"), 10000);
    QVERIFY2(hidden(window),
             qPrintable(x11("xprop", {"-id", QString::number(window), "_NET_WM_STATE"})));
    // Before the action, the notice box is not the active window.
    QCOMPARE_NE(x11("xdotool", {"getactivewindow"}), QString::number(box));

    desktop->dunstctl({"action", "0"});
    QTRY_COMPARE_WITH_TIMEOUT(x11("xdotool", {"getactivewindow"}), QString::number(box), 10000);
    QVERIFY2(!hidden(window),
             qPrintable(x11("xprop", {"-id", QString::number(window), "_NET_WM_STATE"})));
    QVERIFY2(!hidden(box),
             qPrintable(x11("xprop", {"-id", QString::number(box), "_NET_WM_STATE"})));
    // IsViewable in xwininfo shows that the window is mapped again, not only that its state has
    // changed.
    const QString info = x11("xwininfo", {"-id", QString::number(window)});
    QVERIFY2(info.contains("IsViewable"), qPrintable(info));
    qInfo("the action restored window 0x%llx and activated its notice 0x%llx", window, box);
    // The box answers the keyboard: Return is its OK, and the child then ends.
    x11("xdotool", {"key", "Return"});
    QVERIFY2(child.waitForFinished(20000), "the child did not end once its notice was answered");
    QCOMPARE(child.exitCode(), 0);
}

namespace {

// The child of hiddenWhenProgramQuits: the program's own exit path with a job running.
int quitDuringJob(int argc, char **argv)
{
    Application app(argc, argv);
    // argv[2] is the path LiveSource feeds, and the job reads it as its source.
    const QString fifo = QString::fromLocal8Bit(argv[2]);
    LiveSource live(fifo);
    int status = 1;
    {
        ScriptedPrompts prompts;
        // Any question is answered yes, so Exit1Click can go ahead with the job running; a notice
        // here would be unexpected and is only printed.
        prompts.answer = [](const QString &) { return true; };
        prompts.onNotice = [](const QString &text) {
            std::fprintf(stderr, "unexpected notice: %s\n", qPrintable(text));
        };
        Tmain window;
        window.setPrompts(prompts);
        window.importmedia->setFileName(fifo);
        window.saveaudio->setFileName(QString::fromLocal8Bit(argv[3]));
        window.estimatedkb = 600 * 192 / 8;
        window.show();
        // The click waits for the first turn of the event loop, started by exec below.
        QTimer::singleShot(0, &window, [&window] { window.Button1->click(); });
        QTimer poll;
        // Every 20 ms: once the bar has moved the job has shown progress, and the program's own
        // Exit is called mid-job.
        QObject::connect(&poll, &QTimer::timeout, &window, [&] {
            if (window.bar->value() > 0) {
                poll.stop();
                window.Exit1Click();
            }
        });
        poll.start(20);
        // status starts at 1 and is replaced by exec's result; the inner scope ends before the
        // return, so the window and prompts are destroyed while the application object still
        // exists.
        status = Application::exec();
    }
    return status;
}

// The child of actionRestoresMinimisedWindow: the window with its real boxes, minimised while
// its job runs; it says which X windows are its own, and ends after the notice.
int noticeWhileMinimised(int argc, char **argv)
{
    Application app(argc, argv);
    Tmain window;
    window.importmedia->setFileName(QString::fromLocal8Bit(argv[2]));
    window.saveaudio->setFileName(QString::fromLocal8Bit(argv[3]));
    window.estimatedkb = 48;
    window.show();
    // Exit codes 2 and 3 tell which step failed, and 1 a run past 60 s; 0 means the notice was
    // shown and answered.
    if (!QTest::qWaitForWindowExposed(&window, 30000)) {
        std::fprintf(stderr, "the window was never shown\n");
        return 2;
    }
    window.showMinimized();
    // The window must be minimised and inactive before the job starts, so the notice arrives while
    // it is minimised.
    if (!QTest::qWaitFor([&] { return window.isMinimized() && !window.isActiveWindow(); }, 30000)) {
        std::fprintf(stderr, "the window was never minimised\n");
        return 3;
    }
    std::printf("window %llu\n", qulonglong(window.winId()));
    // Standard output to a pipe is fully buffered, so each line is flushed for the parent's
    // childSays to see.
    std::fflush(stdout);
    window.Button1->click();
    bool told = false;
    QTimer poll;
    // Looks for a visible message box among the top-level widgets and prints its id once; the
    // program exits with 0 only after the box has gone and the job has stopped.
    QObject::connect(&poll, &QTimer::timeout, &window, [&] {
        QMessageBox *box = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *b = qobject_cast<QMessageBox *>(w); b && b->isVisible())
                box = b;
        if (box && !told) {
            told = true;
            std::printf("notice %llu\n", qulonglong(box->winId()));
            std::fflush(stdout);
        }
        if (told && !box && !window.jobRunning())
            QCoreApplication::exit(0);
    });
    poll.start(20);
    QTimer::singleShot(60000, &window, [] { QCoreApplication::exit(1); });
    return Application::exec();
}

} // namespace

int main(int argc, char **argv)
{
    // The child modes are checked first, so a child neither makes a bus of its own nor runs the
    // tests; it uses the address it inherits.
    if (argc == 4 && QByteArray(argv[1]) == "--quit-during-job")
        return quitDuringJob(argc, argv);
    if (argc == 4 && QByteArray(argv[1]) == "--notice-while-minimised")
        return noticeWhileMinimised(argc, argv);
    Desktop bus;
    desktop = &bus;
    // Set before Application exists, so this process's session bus, and the window's connection
    // with it, is the private bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    Application app(argc, argv);
    TestDesktopBus test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop_bus.moc"
