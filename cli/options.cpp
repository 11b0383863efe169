#include "options.h"

#include "funciones/base/motivos.h"
#include "funciones/base/salida_errores.h"

#include <cmath>
#include <cstdio>

namespace cli {

void print_error(const QString &message)
{
    const funciones::ErrorOutputTurn turn; // never lost to a library silenced meanwhile
    std::fprintf(stderr, "lumora-cli: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
}

QString error_message(const std::exception_ptr &error)
{
    if (funciones::is_out_of_memory(error))
        return QStringLiteral("not enough memory");
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const UsageError &e) {
        return e.message;
    } catch (const Failure &e) {
        return e.message;
    } catch (const funciones::WorkFailure &e) {
        return e.message;
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what()).simplified();
    } catch (...) {
    }
    return QStringLiteral("an unexpected error stopped the work");
}

double parse_positive(const QString &option, const QString &text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        throw UsageError { QStringLiteral("%1 needs a number, got '%2'").arg(option, text) };
    if (!(value > 0.0))
        throw UsageError { QStringLiteral("%1 must be greater than 0, got '%2'").arg(option, text) };
    return value;
}

void parse_or_throw(QCommandLineParser &parser, const QString &command, const QStringList &args)
{
    // Options are long (--p) but a single-letter name also answers to -p; grouped
    // short letters would only hide typing mistakes, so each dash word is one option.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // A value that begins with a dash (--q -0.5) is a value, not an option.
    if (parser.parse(QStringList { QStringLiteral("lumora-cli") } + args))
        return;
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        // Qt reports the name without its dashes; show it as typed.
        QString typed = unknown.first();
        for (const QString &arg : args) {
            const QString name = arg.section(QLatin1Char('='), 0, 0);
            if (name.startsWith(QLatin1Char('-')) && name.mid(name.startsWith(QLatin1String("--")) ? 2 : 1) == typed) {
                typed = name;
                break;
            }
        }
        throw UsageError { QStringLiteral("unknown option '%1' for '%2'").arg(typed, command) };
    }
    QString text = parser.errorText();
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    throw UsageError { text };
}

double positive_value(const QCommandLineParser &parser, const QString &name, double fallback)
{
    if (!parser.isSet(name))
        return fallback;
    return parse_positive(QStringLiteral("--") + name, parser.value(name));
}

void check_auto_alone(const QCommandLineParser &parser, bool automatic)
{
    if (!automatic)
        return;
    for (const char *name : { "p", "q", "k" })
        if (parser.isSet(QLatin1String(name)))
            throw UsageError { QStringLiteral("--auto chooses p, q and K itself; it cannot be given with --%1")
                                   .arg(QLatin1String(name)) };
}

bool field_option(const QCommandLineParser &parser, bool automatic)
{
    const bool field = parser.isSet(QStringLiteral("field"));
    if (field && automatic)
        throw UsageError { QStringLiteral(
            "--auto chooses the restoration's mode itself; it cannot be given with --field") };
    return field;
}

} // namespace cli
