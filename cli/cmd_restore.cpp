// lumora-cli restore IN OUT [--p P] [--q Q] [--k K]

#include "commands.h"
#include "image_job.h"
#include "options.h"

#include <cstdio>

namespace cli {

int run_restore(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOptions({ { QStringLiteral("p"), QString(), QStringLiteral("P") },
        { QStringLiteral("q"), QString(), QStringLiteral("Q") },
        { QStringLiteral("k"), QString(), QStringLiteral("K") } });
    parse_or_throw(parser, QStringLiteral("restore"), args);

    RestoreParams params;
    params.p = positive_value(parser, QStringLiteral("p"), params.p);
    params.q = positive_value(parser, QStringLiteral("q"), params.q);
    params.k = positive_value(parser, QStringLiteral("k"), params.k);
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2)
        throw UsageError { QStringLiteral("'restore' needs an input and an output file; try 'lumora-cli --help'") };

    const Work work { params, std::nullopt };
    check_parameters(work);
    check_output_path(files.at(1));
    const ImageInfo read = run_one(files.at(0), files.at(1), work);
    if (read.frames > 1)
        std::fprintf(stderr, "lumora-cli: note: %s\n", frames_note(files.at(0), read.frames).toLocal8Bit().constData());
    return 0;
}

} // namespace cli
