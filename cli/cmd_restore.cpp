// lumora-cli restore IN OUT [--p P] [--q Q] [--k K | --auto] [--field] [--veil]

#include "commands.h"
#include "funciones/base/salida_errores.h"
#include "job_text.h"
#include "options.h"

#include <cstdio>

namespace cli {

int run_restore(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOptions({ { QStringLiteral("p"), QString(), QStringLiteral("P") },
        { QStringLiteral("q"), QString(), QStringLiteral("Q") },
        { QStringLiteral("k"), QString(), QStringLiteral("K") }, { QStringLiteral("auto"), QString() },
        { QStringLiteral("field"), QString() }, { QStringLiteral("veil"), QString() } });
    parse_or_throw(parser, QStringLiteral("restore"), args);

    Work work { RestoreParams {}, std::nullopt };
    work.automatic = parser.isSet(QStringLiteral("auto"));
    work.veil = parser.isSet(QStringLiteral("veil"));
    check_auto_alone(parser, work.automatic);
    work.field_aware = field_option(parser, work.automatic);
    RestoreParams &params = *work.restore;
    if (work.field_aware)
        params.kind = funciones::NamedRestoration::field_aware;
    params.filter.p = positive_value(parser, QStringLiteral("p"), params.filter.p);
    params.filter.q = positive_value(parser, QStringLiteral("q"), params.filter.q);
    params.filter.K = positive_value(parser, QStringLiteral("k"), params.filter.K);
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2)
        throw UsageError { QStringLiteral("'restore' needs an input and an output file; try 'lumora-cli --help'") };

    check_parameters(work);
    check_output_path(files.at(1));
    const JobResult done = run_one(
        files.at(0), [&files](const std::optional<RestoreParams> &, bool) { return files.at(1); }, work);
    const funciones::ErrorOutputTurn turn; // never lost to a library silenced meanwhile
    if (done.suggestion)
        std::fprintf(stderr, "lumora-cli: %s: %s\n", files.at(0).toLocal8Bit().constData(),
            suggestion_text(*done.suggestion).toLocal8Bit().constData());
    if (done.info.frames > 1)
        std::fprintf(
            stderr, "lumora-cli: note: %s\n", frames_note(files.at(0), done.info.frames).toLocal8Bit().constData());
    return 0;
}

} // namespace cli
