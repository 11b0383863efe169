#include "controlador_openimage.h"

#include "controladores/errores.h"
#include "funciones/archivos.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/imagen_utils.h"
#include "funciones/lectura/lectura.h"
#include "vista/modo_vista.h"
#include "vista/ventana_principal.h"
#include "vista/vista_imagenes.h"
#include "vista/widgets_personalizados.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QMessageBox>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

ControladorOpenImage::ControladorOpenImage(VentanaPrincipal &main_window)
    : view(main_window)
{
}

bool ControladorOpenImage::_is_supported_image(const QString &path)
{
    return funciones::has_image_extension(path);
}

QString ControladorOpenImage::_norm_path(const QString &path)
{
    // A relative path is resolved against the process's current directory, then "." and ".." are
    // folded: "/a/b/../c.png" becomes "/a/c.png".
    const QString normal = QDir::cleanPath(QDir::current().absoluteFilePath(path));
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(normal).toLower();
#else
    return normal;
#endif
}

QString ControladorOpenImage::open_dialog()
{
    // Successful loads alone update last_open_dir, so a cancelled dialog or an unreadable file
    // leaves the next starting folder unchanged.
    const QString start = funciones::infer_initial_dir(last_open_dir);
    // The patterns come from the list the folder listing uses, so the two never differ.
    const QString path = QFileDialog::getOpenFileName(&view, QStringLiteral("Selecciona imagen"), start,
        QStringLiteral("Imágenes (%1);;Todos (*.*)").arg(funciones::image_name_patterns()));
    if (path.isEmpty())
        return {};
    return load_image_from_path(path, true);
}

QString ControladorOpenImage::load_image_from_path(const QString &path, bool rebuild_folder_list)
{
    if (path.isEmpty())
        return {};
    // Reads like cv_imread_unicode, then brings the samples to a type the program
    // works with and the channels to BGR; anything that fails there is unreadable.
    const funciones::ImageRead read = funciones::open_image_bgr(path);
    const cv::Mat &bgr = read.image;
    if (bgr.empty()) {
        // The fixed sentence, and on a line of its own what the reading found.
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
            QStringLiteral("No es una imagen válida o no se pudo leer."), QMessageBox::Ok, &view);
        box.setInformativeText(QStringLiteral("Motivo: %1.").arg(funciones::read_failure_reason_es(read.failure)));
        box.exec();
        return {};
    }

    // Converted before anything changes, so a picture that cannot be shown (out of
    // memory, or beyond what a display image holds) leaves everything as it was.
    QPixmap pixmap;
    try {
        pixmap = funciones::cv_bgr_to_qpixmap(bgr);
    } catch (...) {
        QMessageBox::critical(&view, QStringLiteral("Error"), texto_de_error(std::current_exception()));
        return {};
    }
    if (pixmap.isNull()) {
        QMessageBox::critical(&view, QStringLiteral("Error"), texto_imagen_no_mostrable(bgr.cols, bgr.rows));
        return {};
    }

    img_bgr = bgr;
    icc_profile = read.icc_profile;
    dicom_source = read.dicom;
    frames = read.frames;
    file_path = path;
    last_open_dir = funciones::path_folder(path);
    if (rebuild_folder_list) {
        _build_folder_image_list(path);
    } else {
        const QString wanted = _norm_path(path);
        for (int i = 0; i < folder_images.size(); ++i) {
            if (_norm_path(folder_images.at(i)) == wanted) {
                current_index = i;
                break;
            }
        }
    }

    ImageViewer *viewer = view.caja_imagenes->viewer;
    viewer->set_available_modes(true, false, false);
    viewer->set_mode(view_mode_name(ViewMode::original));
    viewer->set_pixmap(pixmap, false);
    viewer->reset_view();

    // Larger than the viewport in either direction: fit, keeping the aspect ratio.
    const QSize port = viewer->viewport()->size();
    const qreal ratio = pixmap.devicePixelRatio();
    if (pixmap.width() / ratio > port.width() || pixmap.height() / ratio > port.height())
        viewer->fitInView(viewer->sceneRect(), Qt::KeepAspectRatio);
    return file_path;
}

void ControladorOpenImage::_build_folder_image_list(const QString &selected_file)
{
    const QString folder = funciones::path_folder(selected_file);
    const auto only_selected = [&] {
        folder_images = QStringList { selected_file };
        current_index = 0;
    };
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists()) {
        only_selected();
        return;
    }
    // Directories are listed too and dropped by the isFile test below; order is left to
    // sort_image_paths.
    const QStringList names
        = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    QStringList sorted;
    for (const QString &name : names) {
        const QString full = folder + QDir::separator() + name;
        if (QFileInfo(full).isFile() && _is_supported_image(full))
            sorted << full;
    }
    funciones::sort_image_paths(sorted);

    const QString wanted = _norm_path(selected_file);
    for (int i = 0; i < sorted.size(); ++i) {
        if (_norm_path(sorted.at(i)) == wanted) {
            folder_images = sorted;
            current_index = i;
            return;
        }
    }
    only_selected();
}

bool ControladorOpenImage::has_prev() const
{
    return current_index > 0 && !folder_images.isEmpty();
}

bool ControladorOpenImage::has_next() const
{
    // The index is -1 until a first load, hence the lower bound. With three images, index 2 gives
    // 2 < 2, so the last one has no next.
    return current_index >= 0 && current_index < folder_images.size() - 1;
}

QString ControladorOpenImage::navigate_prev()
{
    if (!has_prev())
        return {};
    // Passing false matters: `path` refers to an element of folder_images, which a rebuild would
    // replace while it is still in use.
    return load_image_from_path(folder_images.at(current_index - 1), false);
}

QString ControladorOpenImage::navigate_next()
{
    if (!has_next())
        return {};
    return load_image_from_path(folder_images.at(current_index + 1), false);
}
