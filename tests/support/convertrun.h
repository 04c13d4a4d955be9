#pragma once

#include "fixtures.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// kelvane-convert run to its end as a script runs it: its exit status and both of its outputs.
// A run that does not end in time, or ends by a signal, has the status -1.
struct Ran
{
    int status = -1;
    QString out;
    QString err;
};

inline Ran convert(const QStringList &args, const QString &workDir = {},
                   const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KELVANE_CONVERT), args);
    Ran ran;
    if (!p.waitForFinished(fixtures::scaled(60000)) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        p.waitForFinished();
        return ran;
    }
    ran.status = p.exitCode();
    ran.out = QString::fromUtf8(p.readAllStandardOutput());
    ran.err = QString::fromUtf8(p.readAllStandardError());
    return ran;
}
