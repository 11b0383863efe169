#include "imagen_utils.h"

#include "funciones/base/formatos.h"
#include "funciones/lectura/lectura.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#endif

namespace funciones {

namespace {

// Flushes a folder's entries to the disk, so that a rename done in it survives a power
// cut. File systems that cannot flush a folder (EINVAL and the like) are no failure:
// there is nothing more to do on them.
int sync_folder(const QString &folder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    return 0; // MoveFileEx's write-through already covers it
#else
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int error = 0;
    if (::fsync(fd) != 0 && (errno == EIO || errno == ENOSPC || errno == EDQUOT))
        error = errno;
    ::close(fd);
    return error;
#endif
}

#ifndef Q_OS_WIN
// Marks our temporary files, so that the clean-up below never touches a file of the
// same shape that someone else made.
constexpr char temporary_mark[] = "user.lumora.temporal";

// Whether `name` is `target_name` + "." + six letters or digits: the shape of the
// temporary names the writer uses.
bool temporary_name_of(const QString &name, const QString &target_name)
{
    if (name.size() != target_name.size() + 7 || !name.startsWith(target_name)
        || name.at(target_name.size()) != QLatin1Char('.'))
        return false;
    for (int i = target_name.size() + 1; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    }
    return true;
}

// Removes what a writer killed at the wrong moment left next to `target`: on systems
// with unnamed temporary files only the instant between giving the file a temporary
// name and renaming it leaves one, elsewhere the whole write. A leftover is a regular
// file of the temporary shape that carries our mark and that no live writer holds
// (each writer keeps a lock on its file until it is renamed). Without extended
// attributes on the file system nothing is ever marked, so nothing is removed.
void remove_stale_temporaries(const QString &target)
{
    const QFileInfo info(target);
    const QString target_name = info.fileName();
    const QDir folder = info.absoluteDir();
    // Listed whole: a name filter would read brackets in the name as a pattern.
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString &name : names) {
        if (!temporary_name_of(name, target_name))
            continue;
        const QByteArray path = QFile::encodeName(folder.filePath(name));
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat before { };
        struct stat now { };
        char mark = 0;
        if (::fstat(fd, &before) == 0 && S_ISREG(before.st_mode) && ::fgetxattr(fd, temporary_mark, &mark, 1) == 1
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.constData(), &now) == 0
            && now.st_ino == before.st_ino && now.st_dev == before.st_dev)
            ::unlink(path.constData());
        ::close(fd);
    }
}
#endif

// The errno of a failed step, never 0: a failure whose cause the system did not
// record reads as an input/output error.
int last_error()
{
    return errno != 0 ? errno : EIO;
}

} // namespace

namespace {

// Formats whose OpenCV encoder writes only to a named file: cv::imencode gives them a
// file in the temporary folder and leaves it there when the encoder fails.
bool encoder_needs_a_file(const QString &ext)
{
    const ImageFormat *format = format_of_extension(ext);
    return format && format->encoder == FormatEncoder::through_file;
}

} // namespace

bool encode_image(const QString &ext, const cv::Mat &img, std::vector<uchar> &bytes, const std::vector<int> &params)
{
    if (!encoder_needs_a_file(ext))
        return cv::imencode(ext.toStdString(), img, bytes, params);
    // The file is ours, made exclusively, and removed when `file` goes, on every path.
    QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("lumora-encode-XXXXXX") + ext.toLower()));
    if (!file.open())
        return false;
    file.close();
    if (!cv::imwrite(QFile::encodeName(file.fileName()).toStdString(), img, params))
        return false;
    if (!file.open())
        return false;
    const QByteArray written = file.readAll();
    bytes.assign(written.cbegin(), written.cend());
    return !written.isEmpty();
}

namespace {
int last_separator(const QString &path)
{
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QDir::separator()));
}
} // namespace

QString path_file_name(const QString &path)
{
    return path.mid(last_separator(path) + 1);
}

QString path_folder(const QString &path)
{
    const int sep = last_separator(path);
    return sep < 0 ? QString() : path.left(sep);
}

QString path_extension(const QString &path)
{
    const QString name = path_file_name(path);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    for (int i = 0; i < dot; ++i) {
        if (name.at(i) != QLatin1Char('.'))
            return name.mid(dot);
    }
    return {}; // only leading dots: ".png" is a name, not an extension
}

cv::Mat cv_imread_unicode(const QString &path, int flags)
{
    const FileRead file = read_whole_file(path);
    if (!file.ok())
        return {};
    const ImageRead read = decode_image(file.bytes);
    if (!read.ok() || flags == cv::IMREAD_UNCHANGED)
        return read.image;
    // Other layouts: the checked decoding above has vouched for these very bytes (the
    // file is read once, so they cannot have changed in between); OpenCV converts them.
    try {
        const cv::Mat buffer(1, file.bytes.size(), CV_8U, const_cast<char *>(file.bytes.constData()));
        return cv::imdecode(buffer, flags);
    } catch (...) {
        return {};
    }
}

bool cv_imwrite_unicode(const QString &path, const cv::Mat &img, const std::vector<int> &params, WriteFailure *failure)
{
    WriteFailure ignored;
    WriteFailure &why = failure ? *failure : ignored;
    why = {};
    const QString target = output_target(path);
    const QString ext = output_extension(path);

    std::vector<uchar> encoded;
    return encode_image(ext, img, params, encoded, why) && write_file_atomically(target, encoded, &why);
}

QString output_extension(const QString &path)
{
    const QString ext = path_extension(path);
    return ext.isEmpty() ? default_format().extensions.first() : ext;
}

QString output_target(const QString &path)
{
    return path_extension(path).isEmpty() ? path + output_extension(path) : path;
}

bool encode_image(const QString &ext, const cv::Mat &img, const std::vector<int> &params, std::vector<uchar> &encoded,
    WriteFailure &why)
{
    try {
        if (!encode_image(ext, img, encoded, params)) {
            why.encoder = true;
            return false;
        }
    } catch (...) {
        if (is_out_of_memory(std::current_exception()))
            why.system_error = ENOMEM;
        else
            why.encoder = true; // no encoder for the extension, or an image it refuses
        return false;
    }
    return true;
}

std::optional<WriteFailure> target_refusal(const QString &target)
{
#ifndef Q_OS_WIN
    struct stat st { };
    if (::stat(QFile::encodeName(target).constData(), &st) != 0) {
        if (errno == ELOOP)
            return WriteFailure { false, ELOOP };
        return std::nullopt; // nothing there yet (or a link to nothing): made anew
    }
    if (S_ISDIR(st.st_mode))
        return WriteFailure { false, EISDIR };
    if (!S_ISREG(st.st_mode)) {
        WriteFailure why;
        why.not_regular = true;
        return why;
    }
#else
    if (QFileInfo(target).isDir())
        return WriteFailure { false, EISDIR };
#endif
    return std::nullopt;
}

bool write_file_atomically(const QString &target, const std::vector<uchar> &encoded, WriteFailure *failure)
{
    WriteFailure ignored;
    WriteFailure &why = failure ? *failure : ignored;
    if (const std::optional<WriteFailure> refused = target_refusal(target)) {
        why = *refused;
        return false;
    }
#ifndef Q_OS_WIN
    // The mode bits an existing target has, all of them (set-user-ID, set-group-ID and
    // sticky included, which QSaveFile does not carry over), for the new file.
    struct stat existing { };
    const bool replacing = ::stat(QFile::encodeName(target).constData(), &existing) == 0;
#endif
    // QSaveFile makes the temporary file exclusively next to the final one, unnamed
    // (O_TMPFILE) where the file system allows it, follows a link to its destination,
    // gives an existing target's permissions to the new file, renames in one step on
    // commit, and removes the temporary file on every path that does not commit: here
    // its destructor does that on the early returns.
    QSaveFile file(target);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly)) {
        why.system_error = last_error();
        return false;
    }
#ifndef Q_OS_WIN
    // Locked first, marked second: a marked file is always held while its writer lives.
    // The lock is taken through a duplicate descriptor kept until the end, because
    // QSaveFile closes its own one just before the final rename.
    const int lock_fd = ::dup(file.handle());
    const auto release = qScopeGuard([lock_fd] {
        if (lock_fd >= 0)
            ::close(lock_fd);
    });
    if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX) == 0)
        (void)::fsetxattr(lock_fd, temporary_mark, "1", 1, 0);
    if (replacing) {
        // Kept exactly, or the write is refused: the system may drop set-group-ID for
        // a group the writer is not in, and a read-only target must not come back
        // writable.
        const mode_t wanted = existing.st_mode & 07777;
        struct stat made { };
        errno = 0;
        if (::fchmod(file.handle(), wanted) != 0 || ::fstat(file.handle(), &made) != 0
            || (made.st_mode & 07777) != wanted) {
            why.system_error = errno != 0 ? last_error() : EPERM;
            return false;
        }
    }
#endif
    const auto size = static_cast<qint64>(encoded.size());
    errno = 0;
    if (file.write(reinterpret_cast<const char *>(encoded.data()), size) != size || !file.flush()) {
        why.system_error = last_error();
        return false;
    }
#ifndef Q_OS_WIN
    // The content must be on the disk before the rename publishes it.
    errno = 0;
    if (::fsync(file.handle()) != 0) {
        why.system_error = last_error();
        return false;
    }
#endif
    errno = 0;
    if (!file.commit()) {
        why.system_error = last_error();
        return false;
    }
    // When the target is a link, the rename happened at its destination.
    const QFileInfo written(target);
    const QString final_path = written.isSymLink() ? written.canonicalFilePath() : written.absoluteFilePath();
    const QString folder = QFileInfo(final_path).absolutePath();
#ifndef Q_OS_WIN
    // The new file is the target now; the mark belonged to its temporary life.
    (void)::removexattr(QFile::encodeName(final_path).constData(), temporary_mark);
    remove_stale_temporaries(final_path);
#endif
    if (const int error = sync_folder(folder)) {
        why.system_error = error;
        return false;
    }
    return true;
}

QString infer_initial_dir(const QString &last_dir)
{
    if (!last_dir.isEmpty() && QFileInfo(last_dir).isDir())
        return last_dir;
    const QString home = QDir::homePath();
    const QString desktop = QDir(home).filePath(QStringLiteral("Desktop"));
    return QFileInfo(desktop).isDir() ? desktop : home;
}

} // namespace funciones
