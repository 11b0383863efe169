#pragma once

#include "funciones/base/motivos.h"

#include <QMetaType>
#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace funciones {

// Reads the whole file into memory and decodes it, so any path the platform accepts
// works. Returns an empty Mat on any failure (missing file, folder, no permission,
// empty file, bytes no decoder accepts, a damaged file, a picture too large for the
// memory left); read_image_file (lectura.h) does the work and also says why.
[[nodiscard]] cv::Mat cv_imread_unicode(const QString &path, int flags = cv::IMREAD_UNCHANGED);

// Encodes `img` in the format of `ext` (".png", dot included) into `bytes`, as
// cv::imencode does, throwing and failing where it does. The encoders that cannot
// write to memory (JPEG 2000, Radiance HDR, Sun raster, PFM, OpenEXR) go through a
// temporary file of ours, removed whatever happens, instead of the one OpenCV would
// leave in /tmp when the encoder fails.
[[nodiscard]] bool encode_image(
    const QString &ext, const cv::Mat &img, std::vector<uchar> &bytes, const std::vector<int> &params = {});

// Encodes `img` in memory in the format of the path's extension (".png" is appended
// when the name has none) and replaces the target in one step: the bytes go to a new
// temporary file in the target's folder (unnamed where the system allows, otherwise
// "<target>.XXXXXX" with six random letters or digits, created exclusively, so it is
// never a link nor another writer's file, and never carries an image extension), are
// flushed to the disk, and the file is renamed over the target; the folder is then
// flushed too, so that the new name survives a power cut. The target is either
// untouched or completely replaced, whatever happens, concurrent writers included: the
// last rename wins with a whole file. A target that is a symbolic link stays one and
// its destination is replaced; an existing target keeps its permissions. Every failure
// removes the temporary file.
// `params` go to the encoder unchanged (none by default: the library's defaults).
// Returns false on any failure and, when `failure` is given, says why there (worded
// by write_failure_reason and write_failure_reason_es, motivos.h).
[[nodiscard]] bool cv_imwrite_unicode(
    const QString &path, const cv::Mat &img, const std::vector<int> &params = {}, WriteFailure *failure = nullptr);

// The format a write to `path` uses, as an extension with its dot: the name's own, or
// the default format's (".png", base/formatos.h) when the name has none. Every
// other place that names a result without an extension asks this.
[[nodiscard]] QString output_extension(const QString &path);

// The file a write to `path` makes: `path` itself, or with ".png" appended when its name
// has no extension.
[[nodiscard]] QString output_target(const QString &path);

// The two halves of cv_imwrite_unicode, for writers that add to the encoded bytes:
// OpenCV's encoding for `ext` (false with `why` set), and the atomic, durable write
// of finished bytes to `target` described above.
[[nodiscard]] bool encode_image(const QString &ext, const cv::Mat &img, const std::vector<int> &params,
    std::vector<uchar> &encoded, WriteFailure &why);
[[nodiscard]] bool write_file_atomically(
    const QString &target, const std::vector<uchar> &encoded, WriteFailure *failure = nullptr);

// Why a write to `target` is refused before anything is made: the target (followed
// through links) is a folder, something other than a regular file, or a loop of
// links. Nothing when it is a regular file or does not exist yet.
[[nodiscard]] std::optional<WriteFailure> target_refusal(const QString &target);

// The last component of a path (after its last separator) and everything before
// that separator (null when there is none).
[[nodiscard]] QString path_file_name(const QString &path);
[[nodiscard]] QString path_folder(const QString &path);

// The extension of the last path component, dot included: from its last dot on; a
// name whose only dots are leading dots (".png", "..png") has none; "foto." has ".".
[[nodiscard]] QString path_extension(const QString &path);

// The folder a file dialog starts in: `last_dir` while it exists, else the home
// folder's "Desktop", else the home folder.
[[nodiscard]] QString infer_initial_dir(const QString &last_dir);

} // namespace funciones

// Images travel between threads inside queued signals by value: a cv::Mat copy is a
// reference-counted header, so the pixels are shared, never copied. Queued
// connections also need qRegisterMetaType<cv::Mat>() at run time.
Q_DECLARE_METATYPE(cv::Mat)
