#include "controlador_saveimage.h"

#include "funciones/archivos.h"
#include "funciones/escritura/guardado.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/imagen_utils.h"
#include "funciones/trabajo.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"
#include "vista/vista_imagenes.h"
#include "vista/vista_sliders.h"
#include "vista/widgets_personalizados.h"

#include <QDir>
#include <QFileDialog>
#include <QGraphicsPixmapItem>
#include <QMessageBox>
#include <QStringList>

namespace {

// Saving enters the busy state in an order of its own: the overlay first, so it is
// painted before the write blocks the event loop, and leaves it in the reverse
// spirit, unblocking closing first and hiding the overlay last. Leaving happens on
// every path out, exceptions included, so no path leaves the window blocked.
class SavingBusy {
public:
    explicit SavingBusy(VentanaPrincipal &view)
        : _view(view)
    {
        _view.foco.work_starting();
        _view.set_overlay_busy(true, QStringLiteral("Guardando…"));
        _view.set_close_blocked(true);
        _view.caja_botones->set_busy(true);
        _view.caja_sliders->set_busy(true);
        _view.caja_imagenes->viewer->set_busy(true);
        _view.foco.work_started();
    }
    ~SavingBusy()
    {
        _view.set_close_blocked(false);
        _view.caja_botones->set_busy(false);
        _view.caja_sliders->set_busy(false);
        _view.caja_imagenes->viewer->set_busy(false);
        _view.set_overlay_busy(false);
        _view.foco.work_over();
    }
    SavingBusy(const SavingBusy &) = delete;
    SavingBusy &operator=(const SavingBusy &) = delete;

private:
    VentanaPrincipal &_view;
};

void show_error(VentanaPrincipal &view, const QString &text)
{
    QMessageBox::critical(&view, QStringLiteral("Error"), text);
}

} // namespace

ControladorSaveImage::ControladorSaveImage(VentanaPrincipal &main_window)
    : view(main_window)
{
}

QString ControladorSaveImage::save_dialog(const QString &suggested_path, std::optional<double> p,
    std::optional<double> q, std::optional<double> k, std::optional<double> clahe_clip,
    const funciones::SaveContext &context)
{
    const QPixmap pixmap = view.caja_imagenes->viewer->_pixmap_item->pixmap();
    if (pixmap.isNull()) {
        show_error(view, QStringLiteral("No hay imagen para guardar."));
        return {};
    }

    const QString start_dir = funciones::infer_initial_dir(last_save_dir);
    const QString name = suggested_path.isEmpty()
        ? QString()
        : funciones::suggested_file_name(suggested_path, p, q, k, clahe_clip,
            context.processing.field_aware ? funciones::NamedRestoration::field_aware
                                           : funciones::NamedRestoration::plain,
            context.processing.veil_haze.has_value());
    const QString start = name.isEmpty() ? start_dir : QDir(start_dir).filePath(name);
    // The patterns come from the format table the writer reads, so every one offered is written.
    const QString path = QFileDialog::getSaveFileName(&view, QStringLiteral("Guardar como..."), start,
        QStringLiteral("Imágenes (%1);;Todos (*.*)").arg(funciones::save_name_patterns()));
    if (path.isEmpty())
        return {};

    const cv::Mat bgr = funciones::qpixmap_to_cv_bgr(pixmap);
    if (bgr.empty()) {
        show_error(view, QStringLiteral("No se pudo convertir la imagen para guardar."));
        return {};
    }

    const SavingBusy busy(view);
    funciones::WriteFailure why;
    if (!funciones::write_picture(path, bgr, context, &why)) {
        // Shown while the overlay still says "Guardando…" and closing is blocked; the
        // cause goes on a line of its own under the fixed sentence.
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("No se pudo guardar la imagen."),
            QMessageBox::Ok, &view);
        box.setInformativeText(QStringLiteral("Motivo: %1.").arg(funciones::write_failure_reason_es(why)));
        box.exec();
        return {};
    }
    last_save_dir = funciones::path_folder(path);
    return path;
}
