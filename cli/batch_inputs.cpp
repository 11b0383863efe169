#include "batch_inputs.h"

#include "funciones/archivos.h"
#include "funciones/dicom.h"
#include "funciones/imagen_utils.h"
#include "options.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

namespace cli {

namespace {

struct Found {
    QString path;
    QString sub_folder; // relative to the output folder; empty for its top
};

// A key that is the same for every way of naming one file: the resolved path when
// the file exists, the cleaned absolute path when it does not.
QString identity(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// A file named without an extension is taken for DICOM when it carries the DICOM
// preamble: its result stays DICOM, as a .dcm file's does.
bool is_dicom_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(132);
    return funciones::is_dicom(
        reinterpret_cast<const uchar *>(head.constData()), static_cast<std::size_t>(head.size()));
}

void add_folder(const QString &folder, bool recursive, std::vector<Found> &found)
{
    const QDir root(QFileInfo(folder).absoluteFilePath());
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
        recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!funciones::has_image_extension(path))
            continue;
        const QString rel_dir = root.relativeFilePath(it.fileInfo().absolutePath());
        found.push_back({ path, rel_dir == QLatin1String(".") ? QString() : rel_dir });
    }
}

} // namespace

QStringList read_list_file(const QString &path)
{
    QFile file;
    bool opened = false;
    if (path == QLatin1String("-"))
        opened = file.open(stdin, QIODevice::ReadOnly);
    else {
        file.setFileName(path);
        opened = file.open(QIODevice::ReadOnly);
    }
    if (!opened)
        throw UsageError { QStringLiteral("cannot read the list '%1'").arg(path) };
    QStringList paths;
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!line.trimmed().isEmpty())
            paths << line;
    }
    return paths;
}

std::vector<BatchItem> collect_batch(
    const BatchSources &sources, const QString &out_dir, const Work &work, const QString &format)
{
    QStringList named = sources.inputs;
    if (sources.list_file)
        named += read_list_file(*sources.list_file);

    std::vector<Found> found;
    for (const QString &path : named) {
        if (QFileInfo(path).isDir())
            add_folder(path, sources.recursive, found);
        else
            found.push_back({ path, QString() });
    }

    // Each file once, then the window's order on the whole path, which within one
    // folder is the window's order of its names; the full path breaks ties between
    // names equal in lower case, so every process sorts alike.
    QSet<QString> seen;
    std::vector<Found> unique;
    for (const Found &f : found) {
        const QString id = identity(f.path);
        if (seen.contains(id))
            continue;
        seen.insert(id);
        unique.push_back(f);
    }
    struct Keyed {
        QVector<uint> lower;
        QString exact;
        std::size_t index;
    };
    std::vector<Keyed> keyed;
    for (std::size_t i = 0; i < unique.size(); ++i) {
        const QString full = QDir::cleanPath(QFileInfo(unique[i].path).absoluteFilePath());
        keyed.push_back({ funciones::image_order_key(full), full, i });
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.lower != b.lower)
            return std::lexicographical_compare(a.lower.begin(), a.lower.end(), b.lower.begin(), b.lower.end());
        return a.exact < b.exact;
    });

    const std::optional<double> clip = work.clahe_clip;
    std::vector<BatchItem> items;
    QHash<QString, QString> owner; // output -> the input that claimed it first
    for (const Keyed &k : keyed) {
        const Found &f = unique[k.index];
        const QString folder = f.sub_folder.isEmpty() ? out_dir : QDir(out_dir).filePath(f.sub_folder);
        BatchItem item { f.path, QString(), QString(), folder };
        // Automatic parameters differ from image to image: two inputs of the same name
        // may still meet, so they are told apart by the name without them.
        item.output = output_for(item, work.automatic ? std::nullopt : work.restore, clip, format);
        const QString key = QDir::cleanPath(QFileInfo(item.output).absoluteFilePath());
        if (owner.contains(key))
            item.problem = QStringLiteral("'%1' would have the same output as '%2'").arg(f.path, owner.value(key));
        else
            owner.insert(key, f.path);
        items.push_back(item);
    }
    return items;
}

QString output_for(const BatchItem &item, const std::optional<RestoreParams> &params, std::optional<double> clip,
    const QString &format)
{
    QString name = params ? funciones::suggested_file_name(item.input, params->p, params->q, params->k, clip)
                          : funciones::suggested_file_name(item.input, std::nullopt, std::nullopt, std::nullopt, clip);
    if (!format.isEmpty())
        name = name.left(name.size() - funciones::path_extension(name).size()) + format;
    else if (funciones::path_extension(item.input).isEmpty() && is_dicom_file(item.input))
        name = name.left(name.size() - funciones::path_extension(name).size()) + QStringLiteral(".dcm");
    return QDir(item.folder).filePath(name);
}

std::optional<std::pair<QString, RestoreParams>> existing_automatic_output(
    const BatchItem &item, std::optional<double> clip, const QString &format)
{
    // The name for some parameters, cut around them: what comes before and after
    // holds for every suggestion.
    const RestoreParams marker_params { 0.24, 0.02, 0.01 };
    const QString marker = QStringLiteral("_p_0.24_q_0.02_k_0.01");
    const QString name = QFileInfo(output_for(item, marker_params, clip, format)).fileName();
    const int at = name.lastIndexOf(marker);
    if (at < 0)
        return std::nullopt;
    const QRegularExpression pattern(
        QStringLiteral("^%1_p_([0-9.]+)_q_([0-9.]+)_k_([0-9.]+)%2$")
            .arg(QRegularExpression::escape(name.left(at)), QRegularExpression::escape(name.mid(at + marker.size()))));
    const QDir folder(item.folder);
    // Outputs are renamed into place whole, so one that exists is complete; the
    // temporary files of a stopped run have other names.
    const QStringList files = folder.entryList(QDir::Files, QDir::Name);
    for (const QString &file : files) {
        const QRegularExpressionMatch m = pattern.match(file);
        if (m.hasMatch())
            return std::make_pair(folder.filePath(file),
                RestoreParams { m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble() });
    }
    return std::nullopt;
}

std::vector<BatchItem> take_shard(const std::vector<BatchItem> &items, const Shard &shard)
{
    std::vector<BatchItem> mine;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (static_cast<int>(i % static_cast<std::size_t>(shard.count)) == shard.index)
            mine.push_back(items[i]);
    return mine;
}

Shard parse_shard(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('/'));
    bool ok_k = false, ok_n = false;
    const int k = parts.size() == 2 ? parts[0].toInt(&ok_k) : -1;
    const int n = parts.size() == 2 ? parts[1].toInt(&ok_n) : 0;
    if (!ok_k || !ok_n || n < 1 || k < 0 || k >= n)
        throw UsageError { QStringLiteral("--shard needs K/N with 0 <= K < N, got '%1'").arg(text) };
    return { k, n };
}

std::optional<Shard> shard_from_slurm()
{
    const QByteArray id = qgetenv("SLURM_ARRAY_TASK_ID");
    const QByteArray min = qgetenv("SLURM_ARRAY_TASK_MIN");
    const QByteArray count = qgetenv("SLURM_ARRAY_TASK_COUNT");
    if (id.isEmpty() || min.isEmpty() || count.isEmpty())
        return std::nullopt;
    bool ok_id = false, ok_min = false, ok_count = false;
    const int k = id.toInt(&ok_id) - min.toInt(&ok_min);
    const int n = count.toInt(&ok_count);
    if (!ok_id || !ok_min || !ok_count || n < 1 || k < 0 || k >= n)
        throw UsageError { QStringLiteral("the Slurm array task %1 (first %2, count %3) makes no shard")
                               .arg(QString::fromLatin1(id), QString::fromLatin1(min), QString::fromLatin1(count)) };
    return Shard { k, n };
}

} // namespace cli
