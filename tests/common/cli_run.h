#pragma once

// Runs lumora-cli, or a program in front of it (prlimit, setpriv), to its end and
// collects its exit status and both outputs.

#include "waits.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

struct CliResult {
    int code = -1; // -1: did not start, crashed, was killed or hung (still running at test_wait::hang_ms)
    QString out;
    QString err;
};

inline QString lumora_cli_path()
{
    return QStringLiteral(LUMORA_BINARY_DIR "/lumora-cli");
}

// Runs `program` in the environment `env`, with `input` on its standard input (then
// closed). The bound only catches a hang: a batch of dozens of images under the
// sanitizers takes minutes on a busy machine.
inline CliResult run_program(
    const QString &program, const QStringList &args, const QProcessEnvironment &env, const QByteArray &input = {})
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForStarted(test_wait::hang_ms))
        return {};
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(test_wait::hang_ms)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
        QString::fromLocal8Bit(p.readAllStandardOutput()), QString::fromLocal8Bit(p.readAllStandardError()) };
}

// `env` is added to this process's own environment.
inline CliResult run_program(const QString &program, const QStringList &args, const QMap<QString, QString> &env = {})
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        e.insert(it.key(), it.value());
    return run_program(program, args, e);
}

inline CliResult run_cli(const QStringList &args, const QMap<QString, QString> &env = {})
{
    return run_program(lumora_cli_path(), args, env);
}

inline CliResult run_cli(const QStringList &args, const QProcessEnvironment &env, const QByteArray &input = {})
{
    return run_program(lumora_cli_path(), args, env, input);
}
