#include "batch_inputs.h"

#include "funciones/archivos.h"
#include "funciones/imagen_utils.h"
#include "options.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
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
        QString name = funciones::suggested_file_name(f.path, work.restore->p, work.restore->q, work.restore->k, clip);
        if (!format.isEmpty())
            name = name.left(name.size() - funciones::path_extension(name).size()) + format;
        const QString folder = f.sub_folder.isEmpty() ? out_dir : QDir(out_dir).filePath(f.sub_folder);
        BatchItem item { f.path, QDir(folder).filePath(name), QString() };
        const QString key = QDir::cleanPath(QFileInfo(item.output).absoluteFilePath());
        if (owner.contains(key))
            item.problem = QStringLiteral("'%1' would have the same output as '%2'").arg(f.path, owner.value(key));
        else
            owner.insert(key, f.path);
        items.push_back(item);
    }
    return items;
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
