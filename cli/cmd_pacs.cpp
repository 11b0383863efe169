// lumora-cli pacs echo|find|get|store: the archive's services from the command line.

#include "commands.h"
#include "manifest.h"
#include "options.h"
#include "pacs/association.h"
#include "pacs_node.h"

#include <QDir>

#include <cstdio>

namespace cli {

namespace {

void print_line(const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void dates_or_throw(const QString &text, pacs::Query &query)
{
    if (!pacs::parse_dates(text, query))
        throw UsageError {
            QStringLiteral("--date takes YYYYMMDD or FROM-TO (either may be left out), got '%1'").arg(text)
        };
}

QString node_argument(const QCommandLineParser &parser, const QString &command, int at_least)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.size() < at_least)
        throw UsageError { QStringLiteral("'pacs %1' needs a node (AET@HOST:PORT or a configured name)%2; try "
                                          "'lumora-cli --help'")
                               .arg(command, at_least > 1 ? QStringLiteral(" and files") : QString()) };
    return positional.first();
}

int run_echo(const QStringList &args)
{
    QCommandLineParser parser;
    add_node_options(parser);
    parse_or_throw(parser, QStringLiteral("pacs echo"), args);
    if (parser.positionalArguments().size() > 1)
        throw UsageError { QStringLiteral("'pacs echo' takes one node") };
    const pacs::Node node = node_from(parser, node_argument(parser, QStringLiteral("echo"), 1));
    pacs::echo(node);
    print_line(QStringLiteral("%1 answered").arg(node.address()));
    return 0;
}

int run_find(const QStringList &args)
{
    QCommandLineParser parser;
    add_node_options(parser);
    parser.addOptions({ { QStringLiteral("patient"), QString(), QStringLiteral("ID") },
        { QStringLiteral("name"), QString(), QStringLiteral("PATTERN") },
        { QStringLiteral("date"), QString(), QStringLiteral("FROM-TO") },
        { QStringLiteral("modality"), QString(), QStringLiteral("MODALITY") },
        { QStringLiteral("study"), QString(), QStringLiteral("UID") }, { QStringLiteral("show-names"), QString() } });
    parse_or_throw(parser, QStringLiteral("pacs find"), args);
    if (parser.positionalArguments().size() > 1)
        throw UsageError { QStringLiteral("'pacs find' takes one node") };
    pacs::Query query;
    query.patient_id = parser.value(QStringLiteral("patient"));
    query.patient_name = parser.value(QStringLiteral("name"));
    query.modality = parser.value(QStringLiteral("modality"));
    if (parser.isSet(QStringLiteral("date")))
        dates_or_throw(parser.value(QStringLiteral("date")), query);
    const bool names = parser.isSet(QStringLiteral("show-names"));
    const pacs::Node node = node_from(parser, node_argument(parser, QStringLiteral("find"), 1));
    const std::vector<pacs::Instance> found = pacs::find_instances(node, query, parser.value(QStringLiteral("study")));
    QString header = QStringLiteral("patient_id,study_date,study_uid,series_uid,sop_instance_uid,modality,laterality,"
                                    "rows,columns,frames");
    if (names)
        header += QStringLiteral(",patient_name");
    print_line(header);
    for (const pacs::Instance &i : found) {
        QStringList fields { csv_field(i.patient_id), csv_field(i.study_date), csv_field(i.study_uid),
            csv_field(i.series_uid), csv_field(i.sop_instance_uid), csv_field(i.modality), csv_field(i.laterality),
            QString::number(i.rows), QString::number(i.columns), QString::number(i.frames) };
        if (names)
            fields << csv_field(i.patient_name);
        print_line(fields.join(QLatin1Char(',')));
    }
    return 0;
}

int run_get(const QStringList &args)
{
    QCommandLineParser parser;
    add_node_options(parser);
    parser.addOptions({ { QStringLiteral("study"), QString(), QStringLiteral("UID") },
        { QStringLiteral("series"), QString(), QStringLiteral("UID") },
        { QStringLiteral("instance"), QString(), QStringLiteral("UID") },
        { QStringLiteral("out"), QString(), QStringLiteral("DIR") } });
    parse_or_throw(parser, QStringLiteral("pacs get"), args);
    if (parser.positionalArguments().size() > 1)
        throw UsageError { QStringLiteral("'pacs get' takes one node") };
    pacs::Retrieval what { parser.value(QStringLiteral("study")), parser.value(QStringLiteral("series")),
        parser.value(QStringLiteral("instance")) };
    if (what.study_uid.isEmpty())
        throw UsageError { QStringLiteral("'pacs get' needs --study UID") };
    if (!what.instance_uid.isEmpty() && what.series_uid.isEmpty())
        throw UsageError { QStringLiteral("'pacs get --instance' needs --series too") };
    const QString out = parser.value(QStringLiteral("out"));
    if (out.isEmpty())
        throw UsageError { QStringLiteral("'pacs get' needs --out DIR") };
    const pacs::Node node = node_from(parser, node_argument(parser, QStringLiteral("get"), 1));
    const pacs::Retrieved got = pacs::get(node, what, out);
    for (const QString &file : got.files)
        print_line(QDir::toNativeSeparators(file));
    for (const QString &why : got.refused)
        print_error(QStringLiteral("not kept: %1").arg(why));
    return got.refused.isEmpty() ? 0 : 1;
}

int run_store(const QStringList &args)
{
    QCommandLineParser parser;
    add_node_options(parser);
    parse_or_throw(parser, QStringLiteral("pacs store"), args);
    const QString node_text = node_argument(parser, QStringLiteral("store"), 2);
    const pacs::Node node = node_from(parser, node_text);
    const std::vector<pacs::Stored> rows = pacs::store(node, parser.positionalArguments().mid(1));
    int failed = 0;
    for (const pacs::Stored &row : rows) {
        if (!row.ok) {
            print_error(QStringLiteral("%1: %2").arg(row.file, row.message));
            ++failed;
        } else {
            print_line(QStringLiteral("stored %1").arg(row.file));
        }
    }
    return failed > 0 ? 1 : 0;
}

} // namespace

void add_node_options(QCommandLineParser &parser)
{
    parser.addOptions({ { QStringLiteral("calling-aet"), QString(), QStringLiteral("AET") },
        { QStringLiteral("tls"), QString() }, { QStringLiteral("tls-ca"), QString(), QStringLiteral("FILE") },
        { QStringLiteral("timeout"), QString(), QStringLiteral("SECONDS") } });
}

pacs::Node node_from(const QCommandLineParser &parser, const QString &text)
{
    pacs::Node node;
    try {
        node = pacs::resolve_node(text);
    } catch (const pacs::Error &e) {
        // A malformed address is wrong usage; a configuration that cannot be read or
        // lacks the name is a failure of the run.
        if (text.contains(QLatin1Char('@')))
            throw UsageError { QString::fromStdString(e.what()) };
        throw Failure { QString::fromStdString(e.what()) };
    }
    if (parser.isSet(QStringLiteral("calling-aet"))) {
        const QString aet = parser.value(QStringLiteral("calling-aet"));
        if (!pacs::valid_ae_title(aet))
            throw UsageError {
                QStringLiteral("--calling-aet must be 1 to 16 printable characters, got '%1'").arg(aet)
            };
        node.calling_aet = aet;
    }
    if (parser.isSet(QStringLiteral("tls")))
        node.tls = true;
    if (parser.isSet(QStringLiteral("tls-ca"))) {
        node.tls_ca = parser.value(QStringLiteral("tls-ca"));
        node.tls = true;
    }
    if (parser.isSet(QStringLiteral("timeout"))) {
        bool ok = false;
        const int seconds = parser.value(QStringLiteral("timeout")).toInt(&ok);
        if (!ok || seconds <= 0 || seconds > 3600)
            throw UsageError { QStringLiteral("--timeout takes seconds from 1 to 3600, got '%1'")
                                   .arg(parser.value(QStringLiteral("timeout"))) };
        node.timeout_seconds = seconds;
    }
    return node;
}

int run_pacs(const QStringList &args)
{
    const QString sub = args.value(0);
    const QStringList rest = args.mid(1);
    if (sub == QLatin1String("echo"))
        return run_echo(rest);
    if (sub == QLatin1String("find"))
        return run_find(rest);
    if (sub == QLatin1String("get"))
        return run_get(rest);
    if (sub == QLatin1String("store"))
        return run_store(rest);
    throw UsageError { QStringLiteral("'pacs' takes echo, find, get or store; try 'lumora-cli --help'") };
}

} // namespace cli
