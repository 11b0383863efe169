#pragma once

// Runs a command-line tool (xdotool, xwininfo, …) to its end and returns its exit
// code and standard output; a tool that outlives `timeout_ms` (by default the bound
// that catches a hang) is killed and reported with exit code -1.

#include "waits.h"

#include <QProcess>
#include <QString>
#include <QStringList>

struct ToolOutput {
    int exit_code = -1;
    QString text;
};

inline ToolOutput run_tool(const QString &program, const QStringList &args, int timeout_ms = test_wait::hang_ms)
{
    QProcess process;
    process.start(program, args);
    ToolOutput out;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        return out;
    }
    out.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    out.text = QString::fromLocal8Bit(process.readAllStandardOutput());
    return out;
}
