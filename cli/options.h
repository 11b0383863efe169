#pragma once

// What every sub-command shares: the two kinds of error that reach main() and
// decide the exit status, the one line any failure is reported with, and the
// parsing of the numeric options.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <exception>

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

// What a failure that ends a command (or one image of a batch) says, on one line: a
// UsageError's or Failure's own message; "not enough memory" when memory ran out
// (std::bad_alloc, or OpenCV's own failed allocation); otherwise the exception's text.
[[nodiscard]] QString error_message(const std::exception_ptr &error);

// A number greater than 0 and finite, or a UsageError naming the option.
[[nodiscard]] double parse_positive(const QString &option, const QString &text);

// Parses `args` (the sub-command's own arguments, its name excluded) with `parser`,
// whose options the sub-command has added. Unknown options, missing values and the
// like become a UsageError that names the offending argument as it was typed.
void parse_or_throw(QCommandLineParser &parser, const QString &command, const QStringList &args);

// The value of a numeric option (`name` without dashes), or `fallback` when absent.
[[nodiscard]] double positive_value(const QCommandLineParser &parser, const QString &name, double fallback);

// --auto chooses the three parameters itself: a UsageError when `automatic` and any
// of --p, --q and --k is given too.
void check_auto_alone(const QCommandLineParser &parser, bool automatic);

// --field asks for the field-aware restoration; a UsageError with --auto, which
// chooses the mode itself.
[[nodiscard]] bool field_option(const QCommandLineParser &parser, bool automatic);

} // namespace cli
