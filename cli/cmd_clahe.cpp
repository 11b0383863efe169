// lumora-cli clahe IN OUT [--clip CLIP]

#include "commands.h"
#include "funciones/base/salida_errores.h"
#include "job_text.h"
#include "options.h"

#include <cstdio>

namespace cli {

int run_clahe(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({ QStringLiteral("clip"), QString(), QStringLiteral("CLIP") });
    parse_or_throw(parser, QStringLiteral("clahe"), args);

    const double clip = positive_value(parser, QStringLiteral("clip"), default_clip);
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2)
        throw UsageError { QStringLiteral("'clahe' needs an input and an output file; try 'lumora-cli --help'") };

    check_output_path(files.at(1));
    const ImageInfo read = run_one(files.at(0), files.at(1), Work { std::nullopt, clip });
    if (read.frames > 1) {
        const funciones::ErrorOutputTurn turn; // never lost to a library silenced meanwhile
        std::fprintf(stderr, "lumora-cli: note: %s\n", frames_note(files.at(0), read.frames).toLocal8Bit().constData());
    }
    return 0;
}

} // namespace cli
