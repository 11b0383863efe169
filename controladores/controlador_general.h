#pragma once

#include "controladores/controlador_openimage.h"
#include "controladores/controlador_procesado.h"
#include "controladores/controlador_saveimage.h"
#include "funciones/base/parametros.h"
#include "funciones/restauracion/velo.h"
#include "funciones/trabajo.h"
#include "funciones/vista_clinica.h"

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QTimer>

#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <optional>

class ImageViewer;
class VentanaPrincipal;

// The application's orchestrator: holds the working images and the view mode,
// connects every view signal to a handler, runs the restoration whenever an image is
// opened or a slider released (after a 50 ms debounce) and the enhancement when a
// level is chosen, decides which picture the viewer shows, and drives the busy state.
// Created once by main on the main window, which outlives it.
class ControladorGeneral {
public:
    explicit ControladorGeneral(VentanaPrincipal &view);
    ControladorGeneral(const ControladorGeneral &) = delete;
    ControladorGeneral &operator=(const ControladorGeneral &) = delete;

    VentanaPrincipal &view;
    ControladorOpenImage ctrl_open;
    ControladorSaveImage ctrl_save;
    ControladorProcesado ctrl_proc;

    // Images are shared, never modified once stored.
    cv::Mat orig_bgr; // as opened; the input of every restoration
    cv::Mat proc_bgr; // the latest accepted restoration; the input of every enhancement
    QString current_mode;
    cv::Mat clahe_bgr; // the latest accepted enhancement
    std::optional<double> clahe_clip_selected; // the level last chosen; goes into the saved name
    QTimer debounce;
    // The veil step (funciones/velo.h): the opened picture's estimate and the picture
    // with it removed (the opened one itself when no veil was found), made by the first
    // job that needs them (_veil_step); the restoration's input while the veil box is on.
    funciones::VeilEstimate veil_estimate;
    cv::Mat veil_bgr;

    void _set_busy(bool busy, const QString &message = QStringLiteral("Procesando…"));
    void _on_upload();
    void _after_image_loaded(const QString &path);
    void _on_prev_image();
    void _on_next_image();
    void _refresh_nav_buttons();
    void _on_any_slider();
    funciones::FilterParams _get_params_from_ui() const;
    void _run_dehaze_from_ui(bool first = false);
    // `display`: the result's display image made by the job, or null (then it is
    // converted here).
    void _on_dehaze_done(int job, const cv::Mat &image, bool first, const QImage &display = QImage());
    void _on_dehaze_error(int job, const QString &text);
    void _on_toggle_view(const QString &mode);
    static void _set_pixmap_preserve_view(ImageViewer *viewer, const QPixmap &pixmap);
    void _on_stop();
    void _on_job_finished(int job);

    // Auto: the suggestion for the opened picture (from its kept spectra when held),
    // put on the sliders and restored with exactly as a slider release would.
    void _on_auto();
    // The picture the restoration starts from: the opened one, or with the veil box on
    // the opened one with its veil removed (once lifted; see _veil_step).
    const cv::Mat &_restoration_input() const;
    // The veil step for a job on the opened picture while its veil is not yet read
    // (null once it is): the job lifts it on its own thread, _take_veil keeps it.
    std::shared_ptr<ControladorProcesado::VeilStep> _veil_step() const;
    // Keeps what a job's veil step read and lifted as veil_estimate and veil_bgr.
    void _take_veil(const std::shared_ptr<ControladorProcesado::VeilStep> &veil);
    void _on_suggestion_done(int job, const funciones::ParameterSuggestion &suggestion);

    void _on_clahe(double value);
    void _on_clahe_done(int job, const cv::Mat &image, const QImage &display = QImage());
    void _on_clahe_error(int job, const QString &text);

    void _on_save();
    // Told of each picture the Save dialog wrote (the archive offers a DICOM result to
    // the node the picture came from).
    std::function<void(const QString &)> after_save;
    // How the picture on display was made and what it keeps of its source.
    funciones::SaveContext _save_context() const;
    void _on_about();

    // Opens `path` exactly as if it had been chosen in the open dialog: for the
    // command line and for files dropped on the window. Nothing happens while a job
    // runs. False when nothing was loaded (an unreadable file has been reported).
    bool open_path(const QString &path);
    // Hold to compare: while held, the opened picture shows with its label; on
    // release the view that was shown comes back. The view mode is left alone.
    void _on_compare(bool held);
    // Red-free: every picture shown (any of the three views, the compared and the
    // split one) is its green channel as grey until switched off.
    void _on_red_free(bool on);
    // Before/after split: the opened picture left of the line, the view right.
    void _on_split(bool on);

private:
    // False, after the "Error de procesamiento" box says how much is needed and how much
    // is available, when `need` bytes are more than the process may still use.
    bool _memory_allows(const QString &work, std::size_t need);
    // The display pixmap of `image` (wrapping `display`, its display image, when one
    // was made on the worker thread); false, after an error box titled `title` says
    // why (out of memory, too large to display), when it cannot be made. Never throws.
    bool _to_pixmap(const cv::Mat &image, QPixmap &pixmap, const QString &title, const QImage &display = QImage());
    // Whether a restoration's result replaces the picture on screen: on a first run, or
    // while the restored or the enhanced view is shown.
    bool _restoration_shown(bool first) const;

    // A slider release waiting in the debounce must neither fire under a modal dialog
    // (its run would belong to whatever image is loaded by then) nor be lost when the
    // dialog closes without loading anything: the dialogs pause it and resume it.
    bool _pause_debounce();
    void _resume_debounce(bool was_pending);

    // Each result is tied to the image it was computed from: loading an image and
    // accepting a restoration bump these, and a result computed from an earlier one
    // is dropped.
    int _image_generation = 0;
    int _proc_generation = 0;
    // A job's result, taken when the runner reports the job over (its result comes
    // first, while the runner is still busy); `take` is dropped then if the result was
    // computed from a generation (`computed_from`, against `current`) no longer current.
    std::function<void()> _result_to_take;
    void _take_when_over(int computed_from, const int &current, std::function<void()> take);
    // The suggestion job whose values are on the sliders: its restoration starts then too.
    std::optional<int> _restore_after_suggestion;
    // True (and the busy state left) when a result was computed from an image that
    // is no longer the current one.
    bool _drop_if_stale(int computed_from, int current);

    // The restoration started last, and the one accepted (what the restored and
    // enhanced views show): its parameters and mode, or for a picture Auto left as it
    // was, why.
    funciones::RestoreParams _started_restoration;
    funciones::RestoreParams _proc_restoration;
    // The haze of the veil removed before the restoration started and the accepted
    // one (none: not removed), for the saved name and provenance.
    std::optional<double> _started_veil;
    std::optional<double> _proc_veil;
    // The suggestion whose values are on the sliders, until its restoration starts
    // (or, in mode none, its picture is shown as it was opened).
    std::optional<funciones::ParameterSuggestion> _auto_suggestion;
    // The field-aware check box changed: a re-run in the mode shown, as a release.
    void _on_field_toggled();
    // Mode none: the opened picture as the restored one.
    void _show_unrestored(int job);
    std::optional<double> _clahe_clip_shown;

    // The opened picture is on screen for a held compare key.
    bool _comparing = false;
    void _end_compare();

    bool _red_free = false;
    // The display pixmap of an image as the views show it (red-free or not).
    [[nodiscard]] QPixmap _display_pixmap(const cv::Mat &image) const;
    // Shows again the picture of the view on screen (after red-free changed).
    void _show_current();
    void _refresh_split();

    // The opened picture's field of view, and the share of it that the restored and
    // the enhanced picture clip; the view label warns above one per cent.
    cv::Mat _field_mask;
    std::optional<funciones::ClipShare> _proc_clip;
    std::optional<funciones::ClipShare> _clahe_clip;
    void _update_clip_warning();

    // The values Auto put on the sliders, while its line says them.
    std::optional<funciones::FilterParams> _auto_values;

    // Receiver of the view connections; they die with the controller.
    QObject _context;
};
