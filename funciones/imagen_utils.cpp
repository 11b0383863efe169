#include "imagen_utils.h"

#include "clahe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace funciones {

namespace {

// Replaces `target` by `source` in one step, overwriting an existing target.
bool replace_file(const QString &source, const QString &target)
{
#ifdef Q_OS_WIN
    return MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(source).utf16()),
               reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(target).utf16()),
               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
        != 0;
#else
    return std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0;
#endif
}

// Writes all bytes and makes sure they reached the disk, so that the rename that
// follows can never expose a file whose content is still only in memory.
bool write_fully(const QString &path, const std::vector<uchar> &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const auto size = static_cast<qint64>(bytes.size());
    if (file.write(reinterpret_cast<const char *>(bytes.data()), size) != size)
        return false;
    if (!file.flush())
        return false;
#ifndef Q_OS_WIN
    if (::fsync(file.handle()) != 0)
        return false;
#endif
    file.close();
    return file.error() == QFileDevice::NoError;
}

} // namespace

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
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError || bytes.isEmpty())
        return {};
    try {
        const cv::Mat buffer(1, bytes.size(), CV_8U, bytes.data());
        return cv::imdecode(buffer, flags); // owns its pixels; empty when undecodable
    } catch (...) {
        return {};
    }
}

bool cv_imwrite_unicode(const QString &path, const cv::Mat &img, const std::vector<int> &params)
{
    QString target = path;
    QString ext = path_extension(path);
    if (ext.isEmpty()) {
        ext = QStringLiteral(".png");
        target += ext;
    }

    std::vector<uchar> encoded;
    try {
        if (!cv::imencode(ext.toStdString(), img, encoded, params))
            return false;
    } catch (...) {
        return false; // no encoder for the extension, or an image it refuses
    }

    const QString temporary = target + QStringLiteral(".tmp");
    if (!write_fully(temporary, encoded) || !replace_file(temporary, target)) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

QPixmap cv_bgr_to_qpixmap(const cv::Mat &img_bgr)
{
    if (img_bgr.empty())
        return {};
    const cv::Mat bgr8 = _to_uint8_bgr(img_bgr);
    cv::Mat rgb;
    if (bgr8.channels() == 1)
        cv::cvtColor(bgr8, rgb, cv::COLOR_GRAY2RGB);
    else if (bgr8.channels() == 4)
        cv::cvtColor(bgr8, rgb, cv::COLOR_BGRA2RGB); // alpha dropped, not blended
    else
        cv::cvtColor(bgr8, rgb, cv::COLOR_BGR2RGB);
    const QImage wrapped(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step), QImage::Format_RGB888);
    return QPixmap::fromImage(wrapped.copy());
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
