#include "batch_inputs.h"

#include "funciones/archivos.h"
#include "funciones/base/formatos.h"
#include "funciones/imagen_utils.h"
#include "funciones/lectura/lectura.h"
#include "options.h"
#include "paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace cli {

namespace {

struct Found {
    QString path;
    QString sub_folder; // relative to the output folder; empty for its top
    QString problem; // when not empty, the entry fails with this message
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

using IdKey = std::pair<dev_t, ino_t>;

IdKey key_of(const FileId &id)
{
    return { id.device, id.inode };
}

// Lists `folder` by its entries' bytes, so that a name that is not valid UTF-8 is
// seen and reported instead of being passed over. Entries that are not folders (after
// links) and have the window's extensions are inputs; with `recursive`, sub-folders
// (not links to folders) are descended into, except the output folder `out`.
void add_folder(const QString &folder, const QString &sub, bool recursive, const std::optional<FileId> &out,
    std::vector<Found> &found)
{
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno)).toLower();
        found.push_back({ folder, sub, QStringLiteral("cannot list the folder '%1': %2").arg(folder, why) });
        return;
    }
    const QDir base(folder);
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray bytes(entry->d_name);
        if (bytes == "." || bytes == "..")
            continue;
        const QString name = decode_native_name(bytes);
        const QString path = base.filePath(name);
        struct stat st { };
        const bool is_folder = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        if (!is_folder) {
            if (funciones::has_image_extension(name))
                found.push_back({ path, sub, QString() });
            continue;
        }
        struct stat link { };
        if (!recursive
            || (::fstatat(::dirfd(dir), entry->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)))
            continue;
        if (out && *out == FileId { st.st_dev, st.st_ino })
            continue; // the results of this and earlier runs are never inputs
        const QString child = sub.isEmpty() ? name : sub + QLatin1Char('/') + name;
        if (name_is_undecodable(name))
            found.push_back({ path, child,
                QStringLiteral("cannot list the folder '%1': %2; rename it to work on its files")
                    .arg(printable_name(path), undecodable_name_reason()) });
        else
            add_folder(path, child, recursive, out, found);
    }
    ::closedir(dir);
}

// Why `path` cannot be read at all, before its bytes are looked at; empty when it is
// a regular file this process may read.
QString unreadable_reason(const QString &path)
{
    if (name_is_undecodable(path))
        return undecodable_name_reason() + QStringLiteral("; rename it to work on it");
    const QByteArray native = QFile::encodeName(path);
    struct stat st { };
    if (::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(native.constData(), R_OK) == 0)
        return {};
    // The reading routine words the reason; for such a path it stops before reading.
    const funciones::FileRead read = funciones::read_whole_file(path);
    return read.ok() ? QStringLiteral("cannot open it") : funciones::read_failure_reason(read.failure);
}

} // namespace

QStringList read_list_file(const QString &path)
{
    QFile file;
    bool opened = false;
    if (path == QLatin1String("-"))
        opened = file.open(stdin, QIODevice::ReadOnly);
    else if (!name_is_undecodable(path)) {
        file.setFileName(path);
        opened = file.open(QIODevice::ReadOnly);
    }
    if (!opened)
        throw UsageError { QStringLiteral("cannot read the list '%1'").arg(printable_name(path)) };
    // Read to the end of the data, not to the size the file reports: a pipe, a FIFO
    // or a process substitution reports none.
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw UsageError { QStringLiteral("cannot read the list '%1': %2").arg(path, file.errorString()) };
    QStringList paths;
    for (QByteArray line : text.split('\n')) {
        while (line.endsWith('\r'))
            line.chop(1);
        if (!line.trimmed().isEmpty())
            paths << decode_native_name(line);
    }
    return paths;
}

std::vector<BatchItem> collect_batch(
    const BatchSources &sources, const QString &out_dir, const Work &work, const QString &format)
{
    QStringList named = sources.inputs;
    if (sources.list_file)
        named += read_list_file(*sources.list_file);

    const std::optional<FileId> out = file_id(out_dir);
    std::vector<Found> found;
    for (const QString &path : named) {
        if (!name_is_undecodable(path) && QFileInfo(path).isDir()) {
            if (out && file_id(path) == out)
                throw UsageError { QStringLiteral("--out: '%1' is the input folder '%2'; its results would be taken "
                                                  "as inputs by the next run, so choose another output folder")
                                       .arg(out_dir, path) };
            add_folder(path, QString(), sources.recursive, out, found);
        } else {
            found.push_back({ path, QString(), QString() });
        }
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
    std::map<IdKey, QString> inputs; // every input that exists, by what it is
    for (std::size_t i = 0; i < unique.size(); ++i) {
        const QString full = QDir::cleanPath(QFileInfo(unique[i].path).absoluteFilePath());
        keyed.push_back({ funciones::image_order_key(full), full, i });
        if (const auto id = file_id(unique[i].path))
            inputs.emplace(key_of(*id), unique[i].path);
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
        if (!f.problem.isEmpty()) {
            items.push_back({ f.path, QString(), f.problem, f.sub_folder, QString() });
            continue;
        }
        // What cannot be read fails now, and takes no output name from a good input.
        const QString unreadable = unreadable_reason(f.path);
        if (!unreadable.isEmpty()) {
            items.push_back(
                { f.path, QString(), QStringLiteral("cannot read '%1': %2").arg(printable_name(f.path), unreadable),
                    f.sub_folder, QString() });
            continue;
        }
        const QString folder = f.sub_folder.isEmpty() ? out_dir : QDir(out_dir).filePath(f.sub_folder);
        BatchItem item { f.path, QString(), QString(), f.sub_folder, folder };
        // Automatic parameters differ from image to image: two inputs of the same name
        // may still meet, so they are told apart by the name without them.
        item.output = output_for(item, work.automatic ? std::nullopt : work.restore, clip, format, work.veil);
        const QString key = QDir::cleanPath(QFileInfo(item.output).absoluteFilePath());
        const auto output_id = file_id(item.output);
        const auto input = output_id ? inputs.find(key_of(*output_id)) : inputs.end();
        if (input != inputs.end())
            item.problem = QStringLiteral("its output '%1' is the input '%2' of this batch, which is never overwritten")
                               .arg(item.output, input->second);
        else if (owner.contains(key))
            item.problem = QStringLiteral("'%1' would have the same output as '%2'").arg(f.path, owner.value(key));
        else
            owner.insert(key, f.path);
        items.push_back(item);
    }
    return items;
}

QString output_for(const BatchItem &item, const std::optional<RestoreParams> &params, std::optional<double> clip,
    const QString &format, bool veil)
{
    QString name = params
        ? funciones::suggested_file_name(
            item.input, params->filter.p, params->filter.q, params->filter.K, clip, params->kind, veil)
        : funciones::suggested_file_name(item.input, std::nullopt, std::nullopt, std::nullopt, clip, veil);
    if (!format.isEmpty())
        name = name.left(name.size() - funciones::path_extension(name).size()) + format;
    else if (funciones::path_extension(item.input).isEmpty() && is_dicom_file(item.input))
        name = name.left(name.size() - funciones::path_extension(name).size())
            + funciones::dicom_format().extensions.first();
    return QDir(item.folder).filePath(name);
}

std::optional<std::pair<QString, RestoreParams>> existing_automatic_output(
    const BatchItem &item, std::optional<double> clip, const QString &format)
{
    // The name for some parameters: the others' names differ from it in their
    // parameters alone.
    RestoreParams marker_params;
    marker_params.filter = { 0.24, 0.02, 0.01 };
    const QString made = QFileInfo(output_for(item, marker_params, clip, format)).fileName();
    const QDir folder(item.folder);
    // Outputs are renamed into place whole, so one that exists is complete; the
    // temporary files of a stopped run have other names.
    const QStringList files = folder.entryList(QDir::Files, QDir::Name);
    for (const QString &file : files) {
        const auto named = funciones::parameters_in_name(file, made, marker_params.filter);
        if (!named)
            continue;
        RestoreParams found;
        found.filter = named->filter;
        found.kind = named->kind;
        return std::make_pair(folder.filePath(file), found);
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
    const char *const required[] = { "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_COUNT" };
    const char *const optional[] = { "SLURM_ARRAY_TASK_MAX", "SLURM_ARRAY_TASK_STEP" };
    QStringList set;
    QStringList missing;
    for (const char *name : required)
        (qEnvironmentVariableIsEmpty(name) ? missing : set) << QString::fromLatin1(name);
    for (const char *name : optional)
        if (!qEnvironmentVariableIsEmpty(name))
            set << QString::fromLatin1(name);
    if (set.isEmpty())
        return std::nullopt;
    // Some of a job array's variables without the others: taking the whole dataset in
    // every task would do each image once per task.
    if (!missing.isEmpty())
        throw UsageError { QStringLiteral("%1 set without %2; set all of a Slurm job array's variables or none, or "
                                          "give --shard K/N")
                               .arg(set.join(QStringLiteral(", ")), missing.join(QStringLiteral(", "))) };
    const auto value = [](const char *name, bool *ok) { return qEnvironmentVariableIntValue(name, ok); };
    bool ok_id = false, ok_min = false, ok_count = false, ok_max = true, ok_step = true;
    const int id = value("SLURM_ARRAY_TASK_ID", &ok_id);
    const int min = value("SLURM_ARRAY_TASK_MIN", &ok_min);
    const int count = value("SLURM_ARRAY_TASK_COUNT", &ok_count);
    const bool has_step = !qEnvironmentVariableIsEmpty("SLURM_ARRAY_TASK_STEP");
    const bool has_max = !qEnvironmentVariableIsEmpty("SLURM_ARRAY_TASK_MAX");
    const int step = has_step ? value("SLURM_ARRAY_TASK_STEP", &ok_step) : 1;
    const int max = has_max ? value("SLURM_ARRAY_TASK_MAX", &ok_max) : 0;
    const QString described
        = QStringLiteral("the Slurm array task %1 (first %2, count %3%4%5)")
              .arg(qEnvironmentVariable("SLURM_ARRAY_TASK_ID"), qEnvironmentVariable("SLURM_ARRAY_TASK_MIN"),
                  qEnvironmentVariable("SLURM_ARRAY_TASK_COUNT"),
                  has_max ? QStringLiteral(", last ") + qEnvironmentVariable("SLURM_ARRAY_TASK_MAX") : QString(),
                  has_step ? QStringLiteral(", step ") + qEnvironmentVariable("SLURM_ARRAY_TASK_STEP") : QString());
    if (!ok_id || !ok_min || !ok_count || !ok_max || !ok_step || count < 1 || step < 1)
        throw UsageError { described + QStringLiteral(" makes no shard") };
    // An array given as a list (--array=1,2,7) has no step that leads from one task to
    // the next; its tasks cannot tell their positions, so no task guesses.
    if (has_max && static_cast<long long>(max) - min != static_cast<long long>(count - 1) * step)
        throw UsageError { described
            + QStringLiteral(" is not an evenly stepped range; submit --array=A-B or A-B:S, or give --shard K/N") };
    const long long offset = static_cast<long long>(id) - min;
    if (offset < 0 || offset % step != 0 || offset / step >= count)
        throw UsageError { described + QStringLiteral(" makes no shard") };
    return Shard { static_cast<int>(offset / step), count };
}

} // namespace cli
