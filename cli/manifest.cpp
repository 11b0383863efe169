#include "manifest.h"

#include "funciones/imagen_utils.h"
#include "options.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

const char *const header
    = "input,output,status,message,width,height,sample_type,p,q,k,clip,seconds,haze,clarity,grade\n";

QString number(double v)
{
    return QString::number(v, 'g', 10);
}

} // namespace

QString status_name(ImageStatus status)
{
    switch (status) {
    case ImageStatus::done:
        return QStringLiteral("done");
    case ImageStatus::skipped:
        return QStringLiteral("skipped");
    case ImageStatus::failed:
        break;
    }
    return QStringLiteral("failed");
}

QString csv_field(const QString &text)
{
    const bool needs_quotes = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"'))
        || text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) || text != text.trimmed();
    if (!needs_quotes)
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

namespace {

QString system_reason(int error)
{
    funciones::WriteFailure why;
    why.system_error = error != 0 ? error : EIO;
    return funciones::write_failure_reason(why);
}

} // namespace

ManifestWriter::ManifestWriter(const QString &path, const QString &folder)
    : _path(path)
    , _opened(path)
{
    const int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    _fd = ::open(QFile::encodeName(path).constData(), flags, 0666);
    if (_fd < 0 && errno == ELOOP) {
        // A link: rows appended through it land wherever it points, so it is followed
        // only to a file of the output folder.
        const QFileInfo link(path);
        const QString destination = link.canonicalFilePath();
        const QString inside = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
        if (destination.isEmpty() || !destination.startsWith(inside))
            throw Failure { QStringLiteral("the manifest '%1' is a link to '%2', outside the output folder; remove "
                                           "the link or choose another output folder")
                                .arg(path, link.symLinkTarget()) };
        _opened = destination;
        _fd = ::open(QFile::encodeName(destination).constData(), flags, 0666);
    }
    if (_fd < 0)
        throw Failure { QStringLiteral("cannot write the manifest '%1': %2").arg(path, system_reason(errno)) };
    struct stat st { };
    if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(_fd);
        _fd = -1;
        throw Failure { QStringLiteral("the manifest '%1' is not a regular file").arg(path) };
    }
    ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) & ~O_NONBLOCK);
    // Runs started together on one folder may all find the manifest empty: the size is
    // read again under a lock, so that only the first of them writes the header.
    // Where the file system has no locks the runs go on unlocked.
    const bool locked = ::flock(_fd, LOCK_EX) == 0;
    try {
        if (locked && ::fstat(_fd, &st) != 0)
            throw Failure { QStringLiteral("cannot read the manifest '%1': %2").arg(path, system_reason(errno)) };
        if (st.st_size == 0) {
            append(header);
        } else {
            // A run killed in the middle of a row leaves it without its line end; the
            // next row must not be glued to it.
            char last = '\n';
            if (::pread(_fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
                append("\n");
        }
        if (locked)
            ::flock(_fd, LOCK_UN);
    } catch (...) {
        ::close(_fd);
        _fd = -1;
        throw;
    }
}

ManifestWriter::~ManifestWriter()
{
    if (_fd >= 0)
        ::close(_fd);
}

void ManifestWriter::append(const QByteArray &bytes)
{
    // Appended whole in one write (the file is opened for appending, so a row lands
    // at the end even beside another process's rows), then flushed to the disk: a
    // write the disk refuses, at once or at the flush, is reported, not lost.
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(_fd, data, static_cast<std::size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Failure {
                QStringLiteral("cannot write the manifest '%1': %2").arg(_path, system_reason(n < 0 ? errno : ENOSPC))
            };
        data += n;
        left -= n;
    }
    if (::fsync(_fd) != 0 && errno != EINVAL && errno != EROFS)
        throw Failure { QStringLiteral("cannot write the manifest '%1': %2").arg(_path, system_reason(errno)) };
}

void ManifestWriter::check_in_place() const
{
    struct stat opened { };
    struct stat now { };
    if (::fstat(_fd, &opened) == 0 && opened.st_nlink > 0 && ::stat(QFile::encodeName(_opened).constData(), &now) == 0
        && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino)
        return;
    throw Failure {
        QStringLiteral("the manifest '%1' was removed or replaced during the run; the run stops").arg(_path)
    };
}

void ManifestWriter::write(const ManifestRow &row)
{
    const QStringList fields { csv_field(row.input), csv_field(row.output), status_name(row.status),
        csv_field(row.message), row.width > 0 ? QString::number(row.width) : QString(),
        row.height > 0 ? QString::number(row.height) : QString(), csv_field(row.sample_type), number(row.filter.p),
        number(row.filter.q), number(row.filter.K), row.clip > 0 ? number(row.clip) : QString(),
        QString::number(row.seconds, 'f', 3), row.clarity ? number(row.clarity->haze) : QString(),
        row.clarity ? number(row.clarity->clarity) : QString(),
        row.clarity ? QString::fromStdString(funciones::grade_name(row.clarity->grade)) : QString() };
    const QByteArray line = fields.join(QLatin1Char(',')).toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(_mutex);
    check_in_place();
    append(line);
}

namespace {

// The fields of the complete records in `text` (RFC 4180: quoted fields may hold
// commas, line ends and doubled quotes); returns the bytes they take, so that a
// record still being written is read whole next time.
qint64 parse_records(const QByteArray &text, std::vector<QStringList> &records)
{
    QStringList fields;
    QByteArray field;
    bool quoted = false;
    qint64 consumed = 0;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text.at(i + 1) == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields << QString::fromUtf8(field);
            field.clear();
        } else if (c == '\n') {
            fields << QString::fromUtf8(field);
            records.push_back(fields);
            fields.clear();
            field.clear();
            consumed = i + 1;
        } else if (c != '\r') {
            field += c;
        }
    }
    return consumed;
}

} // namespace

ManifestIndex::ManifestIndex(const QString &folder)
    : _folder(folder)
{
    read_new_rows(true);
}

bool ManifestIndex::lookup(const QString &relative) const
{
    const QString name = relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1);
    const QString tail = QLatin1Char('/') + relative;
    // A row names its output as that run's --out spelled it; below the folder, the
    // path is the same.
    for (const QString &output : _done.value(name))
        if (output == relative || output.endsWith(tail))
            return true;
    return false;
}

bool ManifestIndex::recorded_done(const QString &relative, bool list_again)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (lookup(relative))
        return true;
    read_new_rows(list_again);
    return lookup(relative);
}

void ManifestIndex::read_new_rows(bool list_again)
{
    struct stat folder { };
    const qint64 modified = ::stat(QFile::encodeName(_folder).constData(), &folder) == 0
        ? qint64(folder.st_mtim.tv_sec) * 1000000000 + folder.st_mtim.tv_nsec
        : -1;
    if (list_again || modified != _listed_at) {
        _listed_at = modified;
        const QStringList names = QDir(_folder).entryList(
            { QStringLiteral("lumora-manifest*.csv") }, QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : names)
            _parsed.emplace(name, 0);
    }
    for (auto &[name, parsed] : _parsed) {
        QFile file(QDir(_folder).filePath(name));
        if (!file.open(QIODevice::ReadOnly) || file.size() == parsed)
            continue;
        if (file.size() < parsed)
            parsed = 0; // cut or replaced: read anew
        if (!file.seek(parsed))
            continue;
        std::vector<QStringList> records;
        parsed += parse_records(file.readAll(), records);
        for (const QStringList &record : records) {
            if (record.size() < 3 || record.at(2) != QLatin1String("done"))
                continue;
            const QString &output = record.at(1);
            _done[output.mid(output.lastIndexOf(QLatin1Char('/')) + 1)] << output;
        }
    }
}

} // namespace cli
