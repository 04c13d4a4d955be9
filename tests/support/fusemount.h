#pragma once

// A FUSE view made by one of the scripts beside this file, for as long as the object lives.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

class FuseMount
{
public:
    // script: a file name in tests/support; it serves folder at mountPoint, with arguments.
    FuseMount(const QString &script, const QString &folder, const QString &mountPoint,
              const QStringList &arguments = {})
        : m_mountPoint(mountPoint)
    {
        if (::geteuid() != 0) {
            m_why = "mounting a FUSE file system needs root";
            m_unavailable = true;
            return;
        }
        QProcess check;
        check.start("/usr/bin/python3", {"-c", "import fusepy"});
        if (!check.waitForFinished() || check.exitCode() != 0) {
            m_why = "python3-fusepy is not installed (scripts/deps.sh installs it)";
            m_unavailable = true;
            return;
        }
        struct stat below = {};
        ::stat(QFile::encodeName(mountPoint).constData(), &below);
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.start("/usr/bin/python3",
                       QStringList{QStringLiteral(KELVANE_SOURCE_DIR "/tests/support/") + script,
                                   folder, mountPoint} +
                           arguments);
        // Mounted once the mount point is another file system's root.
        m_mounted = m_daemon.waitForStarted() &&
                    QTest::qWaitFor(
                        [&] {
                            struct stat now = {};
                            return ::stat(QFile::encodeName(mountPoint).constData(), &now) == 0 &&
                                   now.st_dev != below.st_dev;
                        },
                        10000);
        if (!m_mounted)
            m_why = "the FUSE daemon did not mount " + mountPoint;
    }
    ~FuseMount()
    {
        if (m_daemon.state() == QProcess::NotRunning)
            return;
        ::umount2(QFile::encodeName(m_mountPoint).constData(), MNT_DETACH);
        if (!m_daemon.waitForFinished(5000)) {
            m_daemon.kill();
            m_daemon.waitForFinished();
        }
    }
    Q_DISABLE_COPY_MOVE(FuseMount)

    bool mounted() const { return m_mounted; }
    // The daemon killed: the kernel ends every call still waiting on the mount with an error.
    void abort()
    {
        m_daemon.kill();
        m_daemon.waitForFinished();
        ::umount2(QFile::encodeName(m_mountPoint).constData(), MNT_DETACH);
    }
    // What the daemon has printed so far.
    QByteArray said()
    {
        m_said += m_daemon.readAllStandardOutput();
        return m_said;
    }
    // Why it is not mounted.
    QString why() const { return m_why; }
    // True where the machine cannot mount one (not root, no fusepy): a test then skips.
    bool unavailable() const { return m_unavailable; }

private:
    QString m_mountPoint;
    QProcess m_daemon;
    QByteArray m_said;
    bool m_mounted = false;
    bool m_unavailable = false;
    QString m_why;
};

// Skips where the machine cannot mount, fails where the mount did not come up.
#define KELVANE_REQUIRE_MOUNT(m)                                                                   \
    do {                                                                                           \
        if ((m).unavailable())                                                                     \
            QSKIP(qPrintable((m).why()));                                                          \
        QVERIFY2((m).mounted(), qPrintable((m).why()));                                            \
    } while (false)
