#pragma once

// One function per sub-command: each takes the arguments after the command's name,
// returns the exit status, and throws UsageError or Failure (see options.h).

#include <QStringList>

namespace cli {

int run_restore(const QStringList &args);
int run_clahe(const QStringList &args);
int run_batch(const QStringList &args);
int run_suggest(const QStringList &args);
int run_pacs(const QStringList &args);

} // namespace cli
