#include "controlador_general.h"

#include "controladores/errores.h"
#include "funciones/archivos.h"
#include "funciones/base/memoria.h"
#include "funciones/base/parametros.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/imagen_utils.h"
#include "funciones/lectura/dicom_resumen.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/vista_clinica.h"
#include "vista/about_dialog.h"
#include "vista/modo_vista.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"
#include "vista/vista_imagenes.h"
#include "vista/vista_sliders.h"
#include "vista/widgets_personalizados.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <utility>

namespace {

const QString mode_original = view_mode_name(ViewMode::original);
const QString mode_procesada = view_mode_name(ViewMode::procesada);
const QString mode_clahe = view_mode_name(ViewMode::clahe);

constexpr int debounce_ms = 50;

// A view that holds more of the field of view than this at black or white is flagged.
constexpr double clip_warning_share = 0.01;

QString percent_text(double share)
{
    return QLocale(QLocale::Spanish).toString(share * 100.0, 'f', 1);
}

// "OD (derecho)" / "OI (izquierdo)", as eye-care reports write them.
QString eye_text(const QString &laterality, bool short_form)
{
    if (laterality == QLatin1String("R"))
        return short_form ? QStringLiteral("OD") : QStringLiteral("derecho (OD)");
    if (laterality == QLatin1String("L"))
        return short_form ? QStringLiteral("OI") : QStringLiteral("izquierdo (OI)");
    return {};
}

// YYYYMMDD as DD/MM/YYYY.
QString date_text(const QString &dicom_date)
{
    return dicom_date.size() == 8
        ? QStringLiteral("%1/%2/%3").arg(dicom_date.mid(6, 2), dicom_date.mid(4, 2), dicom_date.left(4))
        : QString();
}

} // namespace

ControladorGeneral::ControladorGeneral(VentanaPrincipal &main_window)
    : view(main_window)
    , ctrl_open(main_window)
    , ctrl_save(main_window)
    , current_mode(mode_original)
{
    debounce.setSingleShot(true);
    QObject::connect(&debounce, &QTimer::timeout, &_context, [this] { _run_dehaze_from_ui(false); });

    CajaBotones *toolbar = view.caja_botones;
    QObject::connect(toolbar, &CajaBotones::upload_clicked, &_context, [this] { _on_upload(); });
    QObject::connect(toolbar, &CajaBotones::prev_clicked, &_context, [this] { _on_prev_image(); });
    QObject::connect(toolbar, &CajaBotones::next_clicked, &_context, [this] { _on_next_image(); });
    QObject::connect(toolbar, &CajaBotones::save_clicked, &_context, [this] { _on_save(); });
    QObject::connect(toolbar, &CajaBotones::stop_clicked, &_context, [this] { _on_stop(); });
    QObject::connect(toolbar, &CajaBotones::about_clicked, &_context, [this] { _on_about(); });
    QObject::connect(toolbar, &CajaBotones::clahe_selected, &_context, [this](double v) { _on_clahe(v); });
    // Only the release notices start work: dragging a slider starts nothing.
    for (SliderFloat *slider :
        { view.caja_sliders->slider_p, view.caja_sliders->slider_q, view.caja_sliders->slider_k })
        QObject::connect(slider, &SliderFloat::releasedFloat, &_context, [this] { _on_any_slider(); });
    QObject::connect(view.caja_sliders, &CajaSliders::auto_clicked, &_context, [this] { _on_auto(); });
    // Switching the veil step restores again, as a slider release does.
    QObject::connect(view.caja_sliders, &CajaSliders::velo_toggled, &_context, [this](bool) {
        if (!orig_bgr.empty())
            _on_any_slider();
    });
    QObject::connect(view.caja_sliders, &CajaSliders::field_toggled, &_context, [this] { _on_field_toggled(); });
    QObject::connect(view.caja_imagenes->viewer, &ImageViewer::toggle_requested, &_context,
        [this](const QString &mode) { _on_toggle_view(mode); });
    QObject::connect(
        view.caja_imagenes, &CajaImagenes::red_free_toggled, &_context, [this](bool on) { _on_red_free(on); });
    QObject::connect(view.caja_imagenes, &CajaImagenes::split_toggled, &_context, [this](bool on) { _on_split(on); });
    QObject::connect(
        view.caja_imagenes->viewer, &ImageViewer::zoom_changed, view.caja_imagenes, &CajaImagenes::set_zoom);

    // Queued: the drop is over (and its source told) before a message box may show.
    QObject::connect(
        &view, &VentanaPrincipal::image_dropped, &_context, [this](const QString &path) { open_path(path); },
        Qt::QueuedConnection);
    QObject::connect(&view, &VentanaPrincipal::compare_pressed, &_context, [this] { _on_compare(true); });
    QObject::connect(&view, &VentanaPrincipal::compare_released, &_context, [this] { _on_compare(false); });

    view.caja_imagenes->viewer->set_available_modes(false, false, false);
    toolbar->set_nav_state(false, false, false);
    toolbar->set_clahe_enabled(false);
}

void ControladorGeneral::_set_busy(bool busy, const QString &message)
{
    // A result must not land on the compared picture under the wrong label.
    if (busy) {
        _end_compare();
        view.foco.work_starting();
    }
    view.set_overlay_busy(busy, message);
    view.caja_botones->set_busy(busy);
    view.caja_sliders->set_busy(busy);
    view.caja_imagenes->viewer->set_busy(busy);
    view.set_close_blocked(busy);
    if (busy)
        view.foco.work_started();
    else
        view.foco.work_over();
}

bool ControladorGeneral::_pause_debounce()
{
    const bool pending = debounce.isActive();
    debounce.stop();
    return pending;
}

void ControladorGeneral::_resume_debounce(bool was_pending)
{
    if (was_pending)
        _on_any_slider();
}

void ControladorGeneral::_on_upload()
{
    const bool pending = _pause_debounce();
    const QString path = ctrl_open.open_dialog();
    if (path.isEmpty()) {
        _resume_debounce(pending);
        return;
    }
    _after_image_loaded(path);
}

void ControladorGeneral::_after_image_loaded(const QString &path)
{
    if (path.isEmpty())
        return;
    // A release (or a suggestion) for the previous image must not restore the new one.
    debounce.stop();
    _restore_after_suggestion.reset();
    ++_image_generation;
    // The previous image's spectra go now, before this image's first restoration.
    ctrl_proc.drop_spectra();

    orig_bgr = ctrl_open.img_bgr;
    veil_estimate = {};
    veil_bgr = cv::Mat();
    _proc_veil.reset();
    proc_bgr = cv::Mat();
    clahe_bgr = cv::Mat();
    clahe_clip_selected.reset();

    _field_mask = funciones::field_of_view_mask(orig_bgr);
    _proc_clip.reset();
    _clahe_clip.reset();
    _auto_values.reset();

    CajaBotones *toolbar = view.caja_botones;
    toolbar->set_filename(path);
    QStringList tooltip { path };
    if (ctrl_open.frames > 1)
        tooltip << QStringLiteral("El archivo DICOM tiene %1 imágenes: se muestra y procesa la primera.")
                       .arg(ctrl_open.frames);
    QString dicom_line;
    if (ctrl_open.dicom_source) {
        // Shown only: never printed, logged nor written anywhere by the window.
        const funciones::DicomSummary summary = funciones::dicom_summary(*ctrl_open.dicom_source);
        QStringList parts;
        if (!summary.patient_id.isEmpty()) {
            tooltip << QStringLiteral("Paciente (ID): %1").arg(summary.patient_id);
            parts << QStringLiteral("Paciente %1").arg(summary.patient_id);
        }
        if (!summary.laterality.isEmpty()) {
            tooltip << QStringLiteral("Ojo: %1").arg(eye_text(summary.laterality, false));
            parts << eye_text(summary.laterality, true);
        }
        if (!summary.date.isEmpty()) {
            tooltip << QStringLiteral("Fecha de adquisición: %1").arg(date_text(summary.date));
            parts << date_text(summary.date);
        }
        dicom_line = parts.join(QStringLiteral(" · "));
    }
    if (tooltip.size() > 1)
        toolbar->lbl_file->setToolTip(tooltip.join(QLatin1Char('\n')));
    view.caja_sliders->set_dicom_text(dicom_line);
    toolbar->clear_clahe_selection();
    toolbar->set_clahe_enabled(false);

    view.caja_sliders->slider_p->setValue(funciones::default_p);
    view.caja_sliders->slider_q->setValue(funciones::default_q);
    view.caja_sliders->slider_k->setValue(funciones::default_k);
    view.caja_sliders->set_auto_available(true);
    view.caja_sliders->set_auto_text(QString());
    // Each picture starts plain, as with the sliders' defaults.
    view.caja_sliders->set_field_aware(false);
    _auto_suggestion.reset();

    ImageViewer *viewer = view.caja_imagenes->viewer;
    _comparing = false; // the new image is the opened picture already
    // The arrows and the space bar act on the picture from here on.
    viewer->setFocus(Qt::OtherFocusReason);
    viewer->set_available_modes(true, false, false);
    current_mode = mode_original;
    viewer->set_mode(mode_original);
    view.caja_imagenes->set_mode_label(mode_original);
    // The opening controller showed the new picture in colour.
    if (_red_free)
        _show_current();
    _update_clip_warning();
    _refresh_split();

    _refresh_nav_buttons();
    _run_dehaze_from_ui(true);
}

void ControladorGeneral::_on_prev_image()
{
    if (ctrl_proc.is_running())
        return;
    const QString path = ctrl_open.navigate_prev();
    if (!path.isEmpty())
        _after_image_loaded(path);
}

void ControladorGeneral::_on_next_image()
{
    if (ctrl_proc.is_running())
        return;
    const QString path = ctrl_open.navigate_next();
    if (!path.isEmpty())
        _after_image_loaded(path);
}

void ControladorGeneral::_refresh_nav_buttons()
{
    view.caja_botones->set_nav_state(!ctrl_open.file_path.isNull(), ctrl_open.has_prev(), ctrl_open.has_next());
}

void ControladorGeneral::_on_any_slider()
{
    // Auto's line says what it chose; once the sliders leave those values it no
    // longer describes the restoration asked for.
    if (_auto_values)
        view.caja_sliders->set_auto_stale(_get_params_from_ui() != *_auto_values);
    if (orig_bgr.empty() || ctrl_proc.is_running())
        return;
    debounce.start(debounce_ms);
}

funciones::FilterParams ControladorGeneral::_get_params_from_ui() const
{
    return { view.caja_sliders->slider_p->value(), view.caja_sliders->slider_q->value(),
        view.caja_sliders->slider_k->value() };
}

void ControladorGeneral::_run_dehaze_from_ui(bool first)
{
    if (orig_bgr.empty() || ctrl_proc.is_running())
        return;
    funciones::Work work;
    work.restore = funciones::RestoreParams {};
    work.restore->filter = _get_params_from_ui();
    work.field_aware = view.caja_sliders->chk_campo->isChecked();
    if (work.field_aware)
        work.restore->kind = funciones::NamedRestoration::field_aware;
    // A veil not yet lifted is lifted in the job, which then needs room for both pictures.
    const auto veil = view.caja_sliders->chk_velo->isChecked() ? _veil_step() : nullptr;
    work.veil = veil != nullptr;
    if (!_memory_allows(QStringLiteral("la restauración"),
            funciones::work_memory_need(orig_bgr.rows, orig_bgr.cols, orig_bgr.channels(), orig_bgr.depth(), work)))
        return;
    _started_restoration = *work.restore;
    const funciones::FilterParams params = work.restore->filter;
    const cv::Mat &input = veil ? orig_bgr : _restoration_input();
    _started_veil.reset();
    if (view.caja_sliders->chk_velo->isChecked() && veil_estimate.found)
        _started_veil = veil_estimate.haze;
    view.caja_botones->set_progress_color(QStringLiteral("#0275d8"));
    _set_busy(true, QStringLiteral("Procesando (Dehaze)…"));

    const int generation = _image_generation;
    // No view can be chosen while busy, so whether the result will be shown is known
    // now; only then is its picture made, on the worker thread.
    const bool shown = _restoration_shown(first);
    const auto job = ctrl_proc.start_dehaze(
        input, params.p, params.q, params.K,
        [this, generation, first, veil](int id, const cv::Mat &image, const QImage &display) {
            _take_when_over(generation, _image_generation, [this, id, image, first, display, veil] {
                _take_veil(veil);
                _on_dehaze_done(id, image, first, display);
            });
        },
        [this, generation](int id, const QString &text) {
            if (!_drop_if_stale(generation, _image_generation))
                _on_dehaze_error(id, text);
        },
        [this](int id) { _on_job_finished(id); }, shown,
        work.field_aware ? funciones::RestorationMode::field_aware : funciones::RestorationMode::plain, veil);
    if (!job)
        _set_busy(false);
}

bool ControladorGeneral::_restoration_shown(bool first) const
{
    return first || current_mode == mode_clahe || current_mode == mode_procesada;
}

bool ControladorGeneral::_drop_if_stale(int computed_from, int current)
{
    if (computed_from == current)
        return false;
    // Its job was the only one running, so the busy state is still left.
    _set_busy(false);
    _refresh_nav_buttons();
    return true;
}

void ControladorGeneral::_on_dehaze_done(int job, const cv::Mat &image, bool first, const QImage &display)
{
    if (job != ctrl_proc.latest_job_id())
        return;
    // The picture to show is made before anything is accepted: a result that cannot
    // be shown is reported and dropped, and everything stays as it was.
    const bool shows_result = _restoration_shown(first);
    QPixmap pixmap;
    if (shows_result && !_to_pixmap(image, pixmap, QStringLiteral("Error de procesamiento"), display))
        return;
    proc_bgr = image;
    // Only the latest restoration is ever accepted, and it was started with these.
    _proc_restoration = _started_restoration;
    _proc_veil = _started_veil;
    ++_proc_generation;
    clahe_bgr = cv::Mat();
    clahe_clip_selected.reset();
    _proc_clip = funciones::clipped_share(proc_bgr, _field_mask);
    _clahe_clip.reset();

    view.caja_botones->clear_clahe_selection();
    view.caja_botones->set_clahe_enabled(true);
    ImageViewer *viewer = view.caja_imagenes->viewer;
    viewer->set_available_modes(true, true, false);

    // A later restoration leaves the "original" view alone (the result is reachable
    // by cycling); a shown enhancement was just dropped, so that view falls back.
    if (first || current_mode == mode_clahe) {
        current_mode = mode_procesada;
        viewer->set_mode(mode_procesada);
        view.caja_imagenes->set_mode_label(mode_procesada);
        _set_pixmap_preserve_view(viewer, pixmap);
    } else if (current_mode == mode_procesada) {
        _set_pixmap_preserve_view(viewer, pixmap);
    }
    _update_clip_warning();
}

void ControladorGeneral::_on_dehaze_error(int job, const QString &text)
{
    if (job != ctrl_proc.latest_job_id())
        return;
    _set_busy(false);
    _refresh_nav_buttons();
    QMessageBox::critical(&view, QStringLiteral("Error de procesamiento"), text);
}

void ControladorGeneral::_on_toggle_view(const QString &mode)
{
    const cv::Mat *image = nullptr;
    if (const std::optional<ViewMode> known = view_mode_from_name(mode)) {
        switch (*known) {
        case ViewMode::original:
            image = &orig_bgr;
            break;
        case ViewMode::procesada:
            image = &proc_bgr;
            break;
        case ViewMode::clahe:
            image = &clahe_bgr;
            break;
        }
    }
    QPixmap pixmap;
    // A view that cannot be shown is reported; the viewer stays on the current one.
    if (image && !image->empty() && !_to_pixmap(*image, pixmap, QStringLiteral("Error")))
        return;
    current_mode = mode;
    ImageViewer *viewer = view.caja_imagenes->viewer;
    viewer->set_mode(mode);
    if (image) {
        if (image->empty())
            return; // picture and label stay as they were
        _set_pixmap_preserve_view(viewer, pixmap);
    }
    view.caja_imagenes->set_mode_label(mode);
    _update_clip_warning();
}

void ControladorGeneral::_set_pixmap_preserve_view(ImageViewer *viewer, const QPixmap &pixmap)
{
    const QTransform zoom = viewer->transform();
    // The exact centre of the viewport: QRect::center() rounds down, and with
    // centerOn's own rounding that would move the view by a pixel on every change
    // of picture.
    const QPointF centre = viewer->viewportTransform().inverted().map(QRectF(viewer->viewport()->rect()).center());
    viewer->set_pixmap(pixmap, false);
    viewer->setTransform(zoom);
    viewer->centerOn(centre);
}

void ControladorGeneral::_on_stop()
{
    if (!ctrl_proc.is_running())
        return;
    _set_busy(true, QStringLiteral("Cancelando…"));
    ctrl_proc.cancel_current_job();
}

void ControladorGeneral::_take_when_over(int computed_from, const int &current, std::function<void()> take)
{
    _result_to_take = [this, computed_from, &current, take = std::move(take)] {
        if (!_drop_if_stale(computed_from, current))
            take();
    };
}

void ControladorGeneral::_on_job_finished(int job)
{
    // Only now does the runner take new work, so the result is shown and the controls
    // come back together here: shown on its own notice, a result would invite a key
    // or a click that the runner, its thread not yet ended, still refused. (A failure
    // frees the controls earlier, before its message box; doing it again is harmless.)
    if (const auto take = std::exchange(_result_to_take, {}))
        take();
    _set_busy(false);
    _refresh_nav_buttons();
    if (_restore_after_suggestion == job) {
        _restore_after_suggestion.reset();
        if (_auto_suggestion && _auto_suggestion->mode == funciones::AutoMode::none) {
            _show_unrestored(job);
            return;
        }
        // As a release of a slider at these values: the debounce, then one restoration.
        _on_any_slider();
    }
}

void ControladorGeneral::_show_unrestored(int job)
{
    if (orig_bgr.empty() || !_auto_suggestion)
        return;
    // Not restored, and why, as the suggestion says.
    _started_restoration = funciones::restoration_of(*_auto_suggestion);
    // A veil Auto found is still lifted: only the restoration is left out.
    const cv::Mat shown = _restoration_input();
    _started_veil.reset();
    if (view.caja_sliders->chk_velo->isChecked() && veil_estimate.found)
        _started_veil = veil_estimate.haze;
    _on_dehaze_done(job, shown, false, QImage());
}

void ControladorGeneral::_on_field_toggled()
{
    if (orig_bgr.empty())
        return;
    // As a release: the debounce, then one restoration in the mode now shown.
    _on_any_slider();
}

void ControladorGeneral::_on_auto()
{
    if (orig_bgr.empty() || ctrl_proc.is_running())
        return;
    // A release waiting in the debounce would restore with the values Auto replaces.
    debounce.stop();
    // Auto removes a veil wherever it finds one: the box goes on, and the suggestion
    // is made for the lifted picture that the restoration will start from. A veil not
    // yet read is read and lifted in the job, and the box goes on with its result.
    const auto veil = _veil_step();
    if (!veil && veil_estimate.found)
        view.caja_sliders->chk_velo->setChecked(true);
    view.caja_botones->set_progress_color(QStringLiteral("#5cb85c"));
    _set_busy(true, QStringLiteral("Procesando (Auto)…"));
    const int generation = _image_generation;
    const auto job = ctrl_proc.start_suggestion(
        veil ? orig_bgr : _restoration_input(),
        [this, generation, veil](int id, const funciones::ParameterSuggestion &suggestion) {
            _take_when_over(generation, _image_generation, [this, id, suggestion, veil] {
                _take_veil(veil);
                if (veil_estimate.found)
                    view.caja_sliders->chk_velo->setChecked(true);
                _on_suggestion_done(id, suggestion);
            });
        },
        [this, generation](int id, const QString &text) {
            if (!_drop_if_stale(generation, _image_generation))
                _on_dehaze_error(id, text);
        },
        [this](int id) { _on_job_finished(id); }, veil);
    if (!job)
        _set_busy(false);
}

std::shared_ptr<ControladorProcesado::VeilStep> ControladorGeneral::_veil_step() const
{
    if (!veil_bgr.empty() || orig_bgr.empty())
        return nullptr;
    return std::make_shared<ControladorProcesado::VeilStep>();
}

void ControladorGeneral::_take_veil(const std::shared_ptr<ControladorProcesado::VeilStep> &veil)
{
    if (!veil || !veil_bgr.empty())
        return;
    veil_bgr = veil->lifted;
    veil_estimate = veil->done.estimate;
    // The restoration it started from had the veil lifted, if one was found.
    if (view.caja_sliders->chk_velo->isChecked() && veil_estimate.found)
        _started_veil = veil_estimate.haze;
}

const cv::Mat &ControladorGeneral::_restoration_input() const
{
    if (!view.caja_sliders->chk_velo->isChecked() || veil_bgr.empty())
        return orig_bgr;
    return veil_bgr;
}

void ControladorGeneral::_on_suggestion_done(int job, const funciones::ParameterSuggestion &suggestion)
{
    if (job != ctrl_proc.latest_job_id())
        return;
    CajaSliders *panel = view.caja_sliders;
    panel->slider_p->setValue(suggestion.filter.p);
    panel->slider_q->setValue(suggestion.filter.q);
    panel->slider_k->setValue(suggestion.filter.K);
    using funciones::short_number;
    const funciones::ParameterEstimates &e = suggestion.estimates;
    _auto_suggestion = suggestion;
    // What Auto read: the blur (or none), the noise, JPEG; the why in the tooltip.
    QStringList read { e.blur_found ? QStringLiteral("desenfoque") : QStringLiteral("sin desenfoque"),
        QStringLiteral("ruido %1").arg(e.noise, 0, 'f', 2) };
    if (e.compressed)
        read << QStringLiteral("JPEG");
    read << (veil_estimate.found ? QStringLiteral("velo %1").arg(short_number(veil_estimate.haze))
                                 : QStringLiteral("sin velo"));
    QString why = e.blur_found ? QStringLiteral("Desenfoque leído en el borde del campo de visión (p %1, c %2).")
                                     .arg(e.blur_p, 0, 'f', 2)
                                     .arg(e.blur_c, 0, 'g', 3)
                               : QStringLiteral("No se encontró desenfoque.");
    why += QStringLiteral(" Ruido %1 niveles de gris.").arg(e.noise, 0, 'f', 2);
    if (e.jpeg_quality > 0)
        why += QStringLiteral(" JPEG de calidad %1.").arg(e.jpeg_quality);
    else if (e.compressed)
        why += QStringLiteral(" JPEG.");
    if (veil_estimate.found)
        why += QStringLiteral(" Velo de luz dispersa %1, quitado antes de restaurar.")
                   .arg(short_number(veil_estimate.haze));
    QString text;
    if (suggestion.mode == funciones::AutoMode::none) {
        text = QStringLiteral("sin restaurar (%1)").arg(read.join(QStringLiteral(", ")));
        why += e.blur_found ? QStringLiteral(" Ningún ajuste reduciría el error esperado (razón prevista %1): se "
                                             "muestra la imagen tal como se abrió.")
                                  .arg(e.predicted_error_ratio, 0, 'f', 2)
                            : QStringLiteral(" Ningún ajuste mejoraría la imagen: se muestra tal como se abrió.");
    } else {
        const bool field = suggestion.mode == funciones::AutoMode::field;
        panel->set_field_aware(field);
        text = QStringLiteral("p %1 · q %2 · K %3")
                   .arg(short_number(panel->slider_p->value()), short_number(panel->slider_q->value()),
                       short_number(panel->slider_k->value()));
        if (field)
            text += QStringLiteral(" · campo");
        text += QStringLiteral(" (%1)").arg(read.join(QStringLiteral(", ")));
        why += field ? QStringLiteral(" Restaurada en modo campo.") : QStringLiteral(" Restaurada en modo plano.");
        why += QStringLiteral(" Error previsto %1 del de la imagen abierta.").arg(e.predicted_error_ratio, 0, 'f', 2);
    }
    panel->set_auto_text(text, why);
    _auto_values = _get_params_from_ui();
    // The restoration follows in _on_job_finished, once the runner is free.
    _restore_after_suggestion = job;
}

void ControladorGeneral::_on_clahe(double value)
{
    if (proc_bgr.empty() || ctrl_proc.is_running())
        return;
    funciones::Work work;
    work.clahe_clip = value;
    if (!_memory_allows(QStringLiteral("la mejora de contraste"),
            funciones::work_memory_need(proc_bgr.rows, proc_bgr.cols, proc_bgr.channels(), proc_bgr.depth(), work)))
        return;
    view.caja_botones->set_progress_color(QStringLiteral("#6f42c1"));
    _set_busy(true, QStringLiteral("Procesando (CLAHE)…"));
    // Recorded before the run, whatever becomes of it: the saved name carries it.
    clahe_clip_selected = value;

    const int generation = _proc_generation;
    const auto job = ctrl_proc.start_clahe(
        proc_bgr, value,
        [this, generation](int id, const cv::Mat &image, const QImage &display) {
            _take_when_over(
                generation, _proc_generation, [this, id, image, display] { _on_clahe_done(id, image, display); });
        },
        [this, generation](int id, const QString &text) {
            if (!_drop_if_stale(generation, _proc_generation))
                _on_clahe_error(id, text);
        },
        [this](int id) { _on_job_finished(id); }, true);
    if (!job)
        _set_busy(false);
}

void ControladorGeneral::_on_clahe_done(int job, const cv::Mat &image, const QImage &display)
{
    if (job != ctrl_proc.latest_clahe_job_id())
        return;
    QPixmap pixmap;
    if (!_to_pixmap(image, pixmap, QStringLiteral("Error CLAHE"), display))
        return;
    clahe_bgr = image;
    _clahe_clip_shown = clahe_clip_selected;
    _clahe_clip = funciones::clipped_share(clahe_bgr, _field_mask);
    ImageViewer *viewer = view.caja_imagenes->viewer;
    viewer->set_available_modes(true, true, true);
    current_mode = mode_clahe;
    viewer->set_mode(mode_clahe);
    view.caja_imagenes->set_mode_label(mode_clahe);
    _set_pixmap_preserve_view(viewer, pixmap);
    _update_clip_warning();
}

void ControladorGeneral::_on_clahe_error(int job, const QString &text)
{
    if (job != ctrl_proc.latest_clahe_job_id())
        return;
    _set_busy(false);
    _refresh_nav_buttons();
    QMessageBox::critical(&view, QStringLiteral("Error CLAHE"), text);
}

void ControladorGeneral::_on_save()
{
    // Save is disabled while busy; in the instant between a result and the end of its
    // job the busy state is already left, and the save must not release it again.
    if (ctrl_proc.is_running())
        return;
    // The picture on screen is what gets written.
    _end_compare();
    const bool pending = _pause_debounce();
    const funciones::FilterParams params = _get_params_from_ui();
    const QString saved = ctrl_save.save_dialog(
        ctrl_open.file_path, params.p, params.q, params.K, clahe_clip_selected, _save_context());
    _resume_debounce(pending);
    if (!saved.isEmpty() && after_save)
        after_save(saved);
}

funciones::SaveContext ControladorGeneral::_save_context() const
{
    // What the picture on display is: the opened one, the restoration with the
    // parameters it was computed with, or the enhancement of that restoration.
    const bool restored_view = current_mode == mode_procesada || current_mode == mode_clahe;
    std::optional<funciones::RestoreParams> restoration;
    std::optional<double> veil_haze;
    if (restored_view) {
        restoration = _proc_restoration;
        // A picture Auto left unrestored still had its veil lifted: the record says
        // both, as the tool's does.
        veil_haze = _proc_veil;
    }
    funciones::SaveContext context;
    context.processing = funciones::processing_of(
        restoration, current_mode == mode_clahe ? _clahe_clip_shown : std::nullopt, veil_haze);
    context.icc_profile = ctrl_open.icc_profile;
    context.dicom = ctrl_open.dicom_source;
    return context;
}

void ControladorGeneral::_on_about()
{
    const bool pending = _pause_debounce();
    AboutDialog dialog(&view);
    dialog.exec();
    _resume_debounce(pending);
}

bool ControladorGeneral::_memory_allows(const QString &work, std::size_t need)
{
    const std::size_t available = funciones::available_memory_bytes();
    if (need <= available)
        return true;
    QMessageBox::critical(
        &view, QStringLiteral("Error de procesamiento"), texto_memoria_insuficiente(work, need, available));
    return false;
}

bool ControladorGeneral::_to_pixmap(const cv::Mat &image, QPixmap &pixmap, const QString &title, const QImage &display)
{
    QString failure;
    try {
        // The job made the picture with the result; anything else is converted here.
        // The red-free view shows the green channel as grey instead.
        const bool made
            = !_red_free && !display.isNull() && display.width() == image.cols && display.height() == image.rows;
        pixmap = made ? funciones::display_image_to_qpixmap(display) : _display_pixmap(image);
        if (pixmap.isNull())
            failure = texto_imagen_no_mostrable(image.cols, image.rows);
    } catch (...) {
        failure = texto_de_error(std::current_exception());
    }
    if (failure.isEmpty())
        return true;
    // As for any failure, the controls are free again before the box shows.
    _set_busy(false);
    _refresh_nav_buttons();
    QMessageBox::critical(&view, title, failure);
    return false;
}

bool ControladorGeneral::open_path(const QString &path)
{
    if (path.isEmpty() || ctrl_proc.is_running())
        return false;
    // The dialog hands over absolute paths; the folder list is built from this one.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // The error box of an unreadable file runs a modal loop.
    const bool pending = _pause_debounce();
    const QString loaded = ctrl_open.load_image_from_path(absolute, true);
    if (loaded.isEmpty()) {
        _resume_debounce(pending);
        return false;
    }
    _after_image_loaded(loaded);
    return true;
}

void ControladorGeneral::_on_compare(bool held)
{
    if (!held) {
        _end_compare();
        return;
    }
    if (_comparing || orig_bgr.empty() || ctrl_proc.is_running())
        return;
    _comparing = true;
    if (current_mode != mode_original)
        _set_pixmap_preserve_view(view.caja_imagenes->viewer, _display_pixmap(orig_bgr));
    view.caja_imagenes->set_mode_label(mode_original);
    _update_clip_warning();
}

void ControladorGeneral::_end_compare()
{
    if (!_comparing)
        return;
    _comparing = false;
    // Back to the picture of the recorded mode, at the zoom and centre of the moment.
    const cv::Mat *shown = nullptr;
    if (current_mode == mode_procesada)
        shown = &proc_bgr;
    else if (current_mode == mode_clahe)
        shown = &clahe_bgr;
    if (shown && !shown->empty())
        _set_pixmap_preserve_view(view.caja_imagenes->viewer, _display_pixmap(*shown));
    view.caja_imagenes->set_mode_label(current_mode);
    _update_clip_warning();
}

QPixmap ControladorGeneral::_display_pixmap(const cv::Mat &image) const
{
    return funciones::cv_bgr_to_qpixmap(_red_free ? funciones::green_as_grey(image) : image);
}

void ControladorGeneral::_show_current()
{
    const cv::Mat *shown = &orig_bgr;
    if (!_comparing && current_mode == mode_procesada && !proc_bgr.empty())
        shown = &proc_bgr;
    else if (!_comparing && current_mode == mode_clahe && !clahe_bgr.empty())
        shown = &clahe_bgr;
    if (shown->empty())
        return;
    // The toggle works while a job runs, so a failure here must not leave the busy
    // state as _to_pixmap's does: it is reported, and the picture stays.
    QPixmap pixmap;
    QString failure;
    try {
        pixmap = _display_pixmap(*shown);
        if (pixmap.isNull())
            failure = texto_imagen_no_mostrable(shown->cols, shown->rows);
    } catch (...) {
        failure = texto_de_error(std::current_exception());
    }
    if (!failure.isEmpty()) {
        QMessageBox::critical(&view, QStringLiteral("Error"), failure);
        return;
    }
    _set_pixmap_preserve_view(view.caja_imagenes->viewer, pixmap);
}

void ControladorGeneral::_on_red_free(bool on)
{
    if (on == _red_free)
        return;
    _red_free = on;
    view.caja_imagenes->set_red_free(on);
    // The picture on screen, whichever view it is, turns grey (or back), at the same
    // zoom and centre; Save then writes it as shown.
    _show_current();
    _refresh_split();
}

void ControladorGeneral::_on_split(bool on)
{
    ImageViewer *viewer = view.caja_imagenes->viewer;
    if (!on) {
        viewer->clear_split();
        return;
    }
    if (orig_bgr.empty()) {
        // Nothing to compare yet: the toggle does not stay on.
        const QSignalBlocker blocker(view.caja_imagenes->btn_split);
        view.caja_imagenes->btn_split->setChecked(false);
        return;
    }
    viewer->set_split(_display_pixmap(orig_bgr));
}

void ControladorGeneral::_refresh_split()
{
    ImageViewer *viewer = view.caja_imagenes->viewer;
    if (viewer->split_active() && !orig_bgr.empty())
        viewer->set_split(_display_pixmap(orig_bgr));
}

void ControladorGeneral::_update_clip_warning()
{
    // Only the restored and the enhanced views are judged: the opened picture is
    // what the camera gave.
    std::optional<funciones::ClipShare> share;
    if (!_comparing && current_mode == mode_procesada && !proc_bgr.empty())
        share = _proc_clip;
    else if (!_comparing && current_mode == mode_clahe && !clahe_bgr.empty())
        share = _clahe_clip;
    CajaImagenes *panel = view.caja_imagenes;
    if (!share || share->any <= clip_warning_share) {
        panel->set_clip_warning(QString());
        return;
    }
    panel->set_clip_warning(QStringLiteral("⚠ %1 % recortado").arg(percent_text(share->any)),
        QStringLiteral("Esta vista lleva al negro o al blanco el %1 % de los píxeles del campo de visión"
                       " (algún canal a blanco: %2 %; a negro: %3 %), y ahí se pierde el detalle."
                       " Una q o una K mayores restauran con más suavidad.")
            .arg(percent_text(share->any), percent_text(share->white), percent_text(share->black)));
}
