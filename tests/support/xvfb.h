#pragma once

// The one way the tests start a virtual X server: their own, on a free display, ended with
// the object.

#include "fixtures.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

class Xvfb
{
public:
    explicit Xvfb(const QString &screen = QStringLiteral("1024x768x24"))
    {
        m_server.start("Xvfb", {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"});
        if (!m_server.waitForStarted()) {
            m_failure = "Xvfb: " + m_server.errorString();
            return;
        }
        // The display number is written once the server accepts connections.
        while (!m_server.canReadLine() && m_server.waitForReadyRead(fixtures::scaled(20000))) {
        }
        const QString number = QString::fromLatin1(m_server.readLine()).trimmed();
        if (!number.isEmpty())
            m_display = ":" + number;
        else
            m_failure =
                "Xvfb gave no display: " + QString::fromLocal8Bit(m_server.readAllStandardError());
    }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    // Whether these programs are on PATH (Xvfb itself and the X tools a test drives it with).
    static bool installed(const QStringList &programs = {"Xvfb"})
    {
        for (const QString &program : programs) {
            if (QStandardPaths::findExecutable(program).isEmpty())
                return false;
        }
        return true;
    }

    // Empty when the server did not start.
    QString display() const { return m_display; }
    // The system's environment, on this display, for a Qt program.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.remove("WAYLAND_DISPLAY");
        return env;
    }
    // Runs an X tool on this display; its output, or a null array when it failed.
    QByteArray tool(const QString &program, const QStringList &arguments,
                    int timeoutMs = 30000) const
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(program, arguments);
        const QString call = program + " " + arguments.join(' ');
        if (!p.waitForFinished(timeoutMs)) {
            m_failure = call + ": " + p.errorString();
            p.kill();
            p.waitForFinished();
            return {};
        }
        const QByteArray out = p.readAllStandardOutput();
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            m_failure = QString("%1 exited with %2: %3")
                            .arg(call)
                            .arg(p.exitCode())
                            .arg(QString::fromLocal8Bit(p.readAllStandardError() + out));
            return {};
        }
        return out.isNull() ? QByteArray("") : out;
    }
    // Why the server did not start, or why the last tool that failed did, for a failing check.
    QString failure() const { return m_failure; }
    // The server goes away, as a display does when its session ends.
    void stop()
    {
        m_server.kill();
        m_server.waitForFinished();
    }

private:
    QProcess m_server;
    QString m_display;
    mutable QString m_failure;
};
