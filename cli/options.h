#pragma once

// What every sub-command shares: the two kinds of error that reach main() and
// decide the exit status, and the parsing of the numeric options.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace cli {

// Wrong usage: exit status 2, nothing done.
struct UsageError {
    QString message;
};

// The work failed: exit status 1.
struct Failure {
    QString message;
    // For want of memory rather than for what the input holds (the Python module
    // raises MemoryError for these).
    bool out_of_memory = false;
};

// One line on standard error, prefixed with the program's name.
void print_error(const QString &message);

// A number greater than 0 and finite, or a UsageError naming the option.
[[nodiscard]] double parse_positive(const QString &option, const QString &text);

// Parses `args` (the sub-command's own arguments, its name excluded) with `parser`,
// whose options the sub-command has added. Unknown options, missing values and the
// like become a UsageError that names the offending argument as it was typed.
void parse_or_throw(QCommandLineParser &parser, const QString &command, const QStringList &args);

// The value of a numeric option (`name` without dashes), or `fallback` when absent.
[[nodiscard]] double positive_value(const QCommandLineParser &parser, const QString &name, double fallback);

} // namespace cli
