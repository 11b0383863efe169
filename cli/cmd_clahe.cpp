// lumora-cli clahe IN OUT [--clip CLIP]

#include "commands.h"
#include "image_job.h"
#include "options.h"

namespace cli {

// Enhances one file: the output path is checked before the input is read, and errors leave as
// exceptions, so the only status returned is 0.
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
    // The empty first member leaves the restoration out, so the input goes straight to the
    // enhancement.
    run_one(files.at(0), files.at(1), Work { std::nullopt, clip });
    return 0;
}

} // namespace cli
