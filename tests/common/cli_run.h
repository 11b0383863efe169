#pragma once

// Runs lumora-cli, or a program in front of it (prlimit, setpriv), to its end and
// collects its exit status and both outputs.

#include "waits.h"

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

struct CliResult {
    int code = -1; // -1: crashed, killed or hung (still running at test_wait::hang_ms)
    QString out;
    QString err;
};

inline QString lumora_cli_path()
{
    return QStringLiteral(LUMORA_BINARY_DIR "/lumora-cli");
}

// `env` is added to this process's own environment.
inline CliResult run_program(const QString &program, const QStringList &args, const QMap<QString, QString> &env = {})
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        e.insert(it.key(), it.value());
    QProcess p;
    p.setProcessEnvironment(e);
    p.start(program, args);
    if (!p.waitForFinished(test_wait::hang_ms)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
        QString::fromLocal8Bit(p.readAllStandardOutput()), QString::fromLocal8Bit(p.readAllStandardError()) };
}

inline CliResult run_cli(const QStringList &args, const QMap<QString, QString> &env = {})
{
    return run_program(lumora_cli_path(), args, env);
}
