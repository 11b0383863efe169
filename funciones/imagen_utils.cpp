#include "imagen_utils.h"

#include "clahe.h"
#include "lectura.h"
#include "recursos.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/mman.h>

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

// Extensions whose OpenCV encoder writes only to a named file: cv::imencode gives them
// a file in the temporary folder and leaves it there when the encoder fails.
bool encoder_needs_a_file(const QString &ext)
{
    static const QStringList file_only { QStringLiteral(".jp2"), QStringLiteral(".hdr"), QStringLiteral(".pic"),
        QStringLiteral(".ras"), QStringLiteral(".sr"), QStringLiteral(".pfm"), QStringLiteral(".exr") };
    return file_only.contains(ext.toLower());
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
    ImageRead read = read_image_file(path);
    if (!read.ok() || flags == cv::IMREAD_UNCHANGED)
        return read.image;
    // Other layouts: the checked decoding above has vouched for the bytes, OpenCV
    // converts them.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    try {
        const cv::Mat buffer(1, bytes.size(), CV_8U, bytes.data());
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
    QString target = path;
    QString ext = path_extension(path);
    if (ext.isEmpty()) {
        ext = QStringLiteral(".png");
        target += ext;
    }

    std::vector<uchar> encoded;
    try {
        if (!encode_image(ext, img, encoded, params)) {
            why.encoder = true;
            return false;
        }
    } catch (const std::bad_alloc &) {
        why.system_error = ENOMEM;
        return false;
    } catch (const cv::Exception &e) {
        if (e.code == cv::Error::StsNoMem)
            why.system_error = ENOMEM;
        else
            why.encoder = true; // no encoder for the extension, or an image it refuses
        return false;
    } catch (...) {
        why.encoder = true;
        return false;
    }

    if (QFileInfo(target).isDir()) {
        why.system_error = EISDIR;
        return false;
    }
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

namespace {

struct Reason {
    int error;
    const char *english;
    const char *spanish;
};

// Causes a user can act on get a phrase of ours; the rest the system's own text.
const Reason reasons[] = {
    { EACCES, "permission denied", "permiso denegado" },
    { EPERM, "permission denied", "permiso denegado" },
    { ENOSPC, "no space left on the device", "el disco está lleno" },
    { EDQUOT, "disk quota exceeded", "se superó la cuota de disco" },
    { EROFS, "read-only file system", "el sistema de archivos es de solo lectura" },
    { ENOTDIR, "a part of the path is not a folder", "una parte de la ruta no es una carpeta" },
    { EISDIR, "the target is a folder", "el destino es una carpeta" },
    { ENOENT, "the folder does not exist", "la carpeta no existe" },
    { ENAMETOOLONG, "the name is too long", "el nombre es demasiado largo" },
    { ENOMEM, "not enough memory", "memoria insuficiente" },
    { EFBIG, "the file is larger than the system allows", "el archivo supera el tamaño que permite el sistema" },
    { EIO, "input/output error", "error de entrada/salida del disco" },
    { EMLINK, "too many links", "demasiados enlaces" },
    { ELOOP, "too many levels of symbolic links", "demasiados niveles de enlaces simbólicos" },
};

} // namespace

QString write_failure_reason(const WriteFailure &failure)
{
    if (failure.encoder)
        return QStringLiteral("the image format cannot hold this picture");
    for (const Reason &r : reasons)
        if (r.error == failure.system_error)
            return QString::fromUtf8(r.english);
    return QString::fromLocal8Bit(std::strerror(failure.system_error)).toLower();
}

QString write_failure_reason_es(const WriteFailure &failure)
{
    if (failure.encoder)
        return QStringLiteral("el formato no admite esta imagen");
    for (const Reason &r : reasons)
        if (r.error == failure.system_error)
            return QString::fromUtf8(r.spanish);
    return QStringLiteral("error del sistema %1 (%2)")
        .arg(failure.system_error)
        .arg(QString::fromLocal8Bit(std::strerror(failure.system_error)));
}

QImage cv_bgr_to_display_image(const cv::Mat &img_bgr)
{
    if (img_bgr.empty())
        return {};
    const cv::Mat bgr8 = _to_uint8_bgr(img_bgr);
    // Built directly in the pixmap's own 32-bit format (0xffRRGGBB, which is B, G, R,
    // 255 in memory on little-endian machines), so the pixmap takes the image over
    // instead of converting it again; the memory is advised for huge pages. On a
    // multi-megapixel picture, faulting in fresh 4 KiB pages for a 24-bit copy and
    // then for the pixmap's conversion cost the user-interface thread up to a second.
    const std::size_t line = static_cast<std::size_t>(bgr8.cols) * 4;
    if (line > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    void *memory = allocate_large(line * static_cast<std::size_t>(bgr8.rows));
    if (!memory)
        return {};
    QImage image(
        static_cast<uchar *>(memory), bgr8.cols, bgr8.rows, static_cast<int>(line), QImage::Format_RGB32,
        [](void *p) { std::free(p); }, memory);
    if (image.isNull()) {
        std::free(memory);
        return {};
    }
    cv::Mat bgra(bgr8.rows, bgr8.cols, CV_8UC4, memory, line);
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the 32-bit pixel layout below is little-endian");
    if (bgr8.channels() == 1) {
        cv::cvtColor(bgr8, bgra, cv::COLOR_GRAY2BGRA);
    } else if (bgr8.channels() == 4) {
        cv::Mat bgr;
        cv::cvtColor(bgr8, bgr, cv::COLOR_BGRA2BGR); // alpha dropped, not blended
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    } else {
        cv::cvtColor(bgr8, bgra, cv::COLOR_BGR2BGRA);
    }
    return image;
}

QPixmap cv_bgr_to_qpixmap(const cv::Mat &img_bgr)
{
    return display_image_to_qpixmap(cv_bgr_to_display_image(img_bgr));
}

QPixmap display_image_to_qpixmap(QImage display)
{
    // The pixmap adopts an image already in its own format: no copy, no conversion.
    return QPixmap::fromImage(std::move(display));
}

cv::Mat qpixmap_to_cv_bgr(const QPixmap &pixmap)
{
    if (pixmap.isNull())
        return {};
    const QImage rgb = pixmap.toImage().convertToFormat(QImage::Format_RGB888);
    // QImage pads lines to 4 bytes; the step skips the filler.
    const cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar *>(rgb.constBits()),
        static_cast<std::size_t>(rgb.bytesPerLine()));
    cv::Mat bgr;
    cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
    return bgr;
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
