// lumora-cli batch [INPUT...] --out DIR [--list FILE] [--recursive] [--p P] [--q Q]
//     [--k K | --auto] [--clahe CLIP] [--format EXT] [--jobs N] [--shard K/N] [--overwrite]
//     [--progress|--quiet] [--to-pacs NODE [--calling-aet AET] [--tls] [--tls-ca FILE]]

#include "batch_inputs.h"
#include "batch_pacs.h"
#include "batch_runner.h"
#include "commands.h"
#include "job_text.h"
#include "options.h"
#include "pacs/association.h"
#include "pacs_node.h"
#include "paths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>

namespace cli {

namespace {

QString checked_format(const QString &text, const Work &work)
{
    if (text.isEmpty())
        return {};
    const QString ext = text.startsWith(QLatin1Char('.')) ? text : QLatin1Char('.') + text;
    // Letters and digits only: the extension ends every output's name, and a blank
    // or a separator there would make other names, or folders, than the ones asked.
    static const QRegularExpression plain(QStringLiteral("^\\.[A-Za-z0-9]+$"));
    if (!plain.match(ext).hasMatch())
        throw UsageError { QStringLiteral("--format: '%1' is not an extension of letters and digits").arg(text) };
    if (!have_writer(ext))
        throw UsageError { QStringLiteral("--format: no image format for the extension '%1'").arg(ext) };
    // Before the first image: the format must hold what the work can give. The
    // enhancement always gives 8-bit colour; a restoration keeps the input's
    // channels, so grey or colour must fit (each image is checked again once read).
    try {
        if (work.clahe_clip) {
            check_format_holds(ext, 3, CV_8U, work);
        } else {
            try {
                check_format_holds(ext, 3, CV_8U, work);
            } catch (const funciones::WorkFailure &) {
                check_format_holds(ext, 1, CV_8U, work);
            }
        }
    } catch (const funciones::WorkFailure &e) {
        throw UsageError { QStringLiteral("--format: %1").arg(e.message) };
    }
    return ext;
}

} // namespace

int run_batch(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOptions({
        { QStringLiteral("out"), QString(), QStringLiteral("DIR") },
        { QStringLiteral("list"), QString(), QStringLiteral("FILE") },
        { QStringLiteral("recursive"), QString() },
        { QStringLiteral("p"), QString(), QStringLiteral("P") },
        { QStringLiteral("q"), QString(), QStringLiteral("Q") },
        { QStringLiteral("k"), QString(), QStringLiteral("K") },
        { QStringLiteral("auto"), QString() },
        { QStringLiteral("veil"), QString() },
        { QStringLiteral("field"), QString() },
        { QStringLiteral("clahe"), QString(), QStringLiteral("CLIP") },
        { QStringLiteral("format"), QString(), QStringLiteral("EXT") },
        { QStringLiteral("jobs"), QString(), QStringLiteral("N") },
        { QStringLiteral("shard"), QString(), QStringLiteral("K/N") },
        { QStringLiteral("overwrite"), QString() },
        { QStringLiteral("progress"), QString() },
        { QStringLiteral("quiet"), QString() },
        { QStringLiteral("to-pacs"), QString(), QStringLiteral("NODE") },
    });
    add_node_options(parser);
    parse_or_throw(parser, QStringLiteral("batch"), args);

    Work work;
    work.automatic = parser.isSet(QStringLiteral("auto"));
    // One run, one derived series for each source series.
    work.dicom_run = std::make_shared<funciones::DerivedSeriesRun>();
    work.veil = parser.isSet(QStringLiteral("veil"));
    work.read_clarity = true; // the manifest records it
    check_auto_alone(parser, work.automatic);
    work.field_aware = field_option(parser, work.automatic);
    RestoreParams params;
    if (work.field_aware)
        params.kind = funciones::NamedRestoration::field_aware;
    params.filter.p = positive_value(parser, QStringLiteral("p"), params.filter.p);
    params.filter.q = positive_value(parser, QStringLiteral("q"), params.filter.q);
    params.filter.K = positive_value(parser, QStringLiteral("k"), params.filter.K);
    work.restore = params;
    if (parser.isSet(QStringLiteral("clahe")))
        work.clahe_clip = parse_positive(QStringLiteral("--clahe"), parser.value(QStringLiteral("clahe")));

    if (!parser.isSet(QStringLiteral("out")))
        throw UsageError { QStringLiteral("'batch' needs --out DIR; try 'lumora-cli --help'") };
    const QString out_dir = parser.value(QStringLiteral("out"));
    BatchSources sources;
    sources.inputs = parser.positionalArguments();
    if (parser.isSet(QStringLiteral("list")))
        sources.list_file = parser.value(QStringLiteral("list"));
    sources.recursive = parser.isSet(QStringLiteral("recursive"));
    if (sources.inputs.isEmpty() && !sources.list_file)
        throw UsageError { QStringLiteral("'batch' needs input files, folders or --list FILE") };

    BatchSettings settings;
    settings.work = work;
    settings.overwrite = parser.isSet(QStringLiteral("overwrite"));
    if (parser.isSet(QStringLiteral("progress")) && parser.isSet(QStringLiteral("quiet")))
        throw UsageError { QStringLiteral("--progress and --quiet exclude each other") };
    settings.progress = parser.isSet(QStringLiteral("quiet")) ? ProgressMode::quiet
        : parser.isSet(QStringLiteral("progress"))            ? ProgressMode::forced
                                                              : ProgressMode::automatic;
    if (parser.isSet(QStringLiteral("jobs"))) {
        bool ok = false;
        settings.jobs = parser.value(QStringLiteral("jobs")).toInt(&ok);
        if (!ok || settings.jobs < 1)
            throw UsageError {
                QStringLiteral("--jobs needs a whole number of at least 1, got '%1'").arg(parser.value("jobs"))
            };
    }

    std::optional<Shard> shard;
    if (parser.isSet(QStringLiteral("shard"))) {
        shard = parse_shard(parser.value(QStringLiteral("shard")));
    } else {
        shard = shard_from_slurm();
        if (shard && settings.progress != ProgressMode::quiet)
            std::fprintf(stderr, "lumora-cli: shard %d/%d from the Slurm job array\n", shard->index, shard->count);
    }

    // Everything that makes the whole run pointless is refused before the first image.
    check_parameters(work);
    const QString format = checked_format(parser.value(QStringLiteral("format")), work);
    if (name_is_undecodable(out_dir))
        throw UsageError { QStringLiteral("--out: '%1': %2").arg(printable_name(out_dir), undecodable_name_reason()) };
    if (QFileInfo(out_dir).exists() && !QFileInfo(out_dir).isDir())
        throw UsageError { QStringLiteral("--out: '%1' is not a folder").arg(out_dir) };
    std::vector<BatchItem> items = collect_batch(sources, out_dir, work, format);
    if (!QDir().mkpath(out_dir))
        throw Failure { QStringLiteral("cannot create the output folder '%1'").arg(out_dir) };
    settings.out_dir = out_dir;
    settings.format = format;
    settings.manifest_path = QDir(out_dir).filePath(shard
            ? QStringLiteral("lumora-manifest-%1-of-%2.csv").arg(shard->index).arg(shard->count)
            : QStringLiteral("lumora-manifest.csv"));
    if (shard)
        items = take_shard(items, *shard);

    std::unique_ptr<PacsSender> sender;
    if (parser.isSet(QStringLiteral("to-pacs"))) {
        const pacs::Node node = node_from(parser, parser.value(QStringLiteral("to-pacs")));
        // A node that does not answer makes the whole run pointless.
        pacs::echo(node);
        sender = std::make_unique<PacsSender>(node, out_dir);
        settings.after_image = [&sender](ManifestRow &row) { sender->after_image(row); };
    } else {
        for (const char *option : { "calling-aet", "tls", "tls-ca", "timeout" })
            if (parser.isSet(QLatin1String(option)))
                throw UsageError { QStringLiteral("--%1 goes with --to-pacs").arg(QLatin1String(option)) };
    }

    const BatchCounts counts = process_batch(items, settings);
    return counts.failed > 0 ? 1 : 0;
}

} // namespace cli
