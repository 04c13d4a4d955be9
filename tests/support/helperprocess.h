#pragma once

// What the suites of the probe helper share: the damaged files and the limits they run under,
// and the helper's process read from /proc.

#include "fixtures.h"
#include "probeprotocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#endif

namespace helperprocess {

inline const QString damaged = QStringLiteral(KELVANE_SOURCE_DIR "/tests/damaged/");
inline const QString references = damaged + QStringLiteral("references/");
// The processor time the window's helper is given here, so that a loop costs less than the
// default (which the real program shows below); ample for any file the library reads to its end.
inline constexpr int cpuLimitSeconds = 1;
// How long the real program may take to show its error box, on a busy machine too.
inline constexpr int boxWithinMs = 90000;
// The running child of parent whose program name is name; 0 if there is none.
inline qint64 childNamed(qint64 parent, const QByteArray &name)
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
inline bool processGone(qint64 pid)
{
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return true;
    const QByteArray stat = f.readAll();
    return stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
}

// Gone, or killed and only waiting for a read it is in to return (from a slow mount).
inline bool processKilled(qint64 pid)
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

// What /proc says of pid (its state, parent, signals pending), for a failing check to print.
inline QString processState(qint64 pid)
{
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return QString("process %1 is gone").arg(pid);
    QStringList said;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("Name:") || line.startsWith("State:") || line.startsWith("PPid:") ||
            line.startsWith("SigPnd:") || line.startsWith("ShdPnd:"))
            said += QString::fromLatin1(line.simplified());
    }
    return QString("process %1: %2").arg(pid).arg(said.join(", "));
}

// The processor time pid has used so far, in seconds.
inline double cpuSeconds(qint64 pid)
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

// The message each damaged file ends in, and the processor time the helper is given for it;
// the slow parses only with all.
inline void damagedRows(bool all)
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

inline QString kelvaneProgram()
{
    return QCoreApplication::applicationDirPath() + "/../kelvane";
}

} // namespace helperprocess
