#pragma once

#include "funciones/auto/parametros_auto.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/trabajo.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

// Runs one heavy computation on a thread of its own and reports back through
// queued signals. Lives on the worker thread from the start of the job; deleted there
// once it has sent `finished`.
class ProcesadoWorker : public QObject {
    Q_OBJECT
public:
    using Computation = std::function<cv::Mat()>;
    using CancelCheck = std::function<bool(int)>;
    // Makes the picture of a result for the viewer; runs on the worker thread, so it
    // must make no pixmap.
    using Display = std::function<QImage(const cv::Mat &)>;

    ProcesadoWorker(int job_id, Computation fn, CancelCheck cancel_check, Display display = {});

    const int job_id;

    // Runs the computation and, when given, the display step on its result, then sends
    // done or error (unless the job was marked cancelled by then) and always finished,
    // last. Exceptions never leave it; a display step that fails only leaves the
    // display image null.
    void run();

signals:
    void done(int job, cv::Mat image, QImage display);
    void error(int job, QString text);
    void finished(int job);

private:
    Computation fn;
    CancelCheck cancel_check;
    Display display;
};

// Background job runner: the restoration and the enhancement off the user-interface
// thread, one job at a time, each on a new thread. Every callback runs on the thread
// that created the runner (the user-interface thread), in this order for one job:
// on_done or on_error (neither once the job is marked cancelled), then the runner
// becomes idle, then on_finished. A start while a job runs is refused (null) but still
// uses up a job number of its kind.
//
// A start may ask for the result's display image (cv_bgr_to_display_image), made on
// the worker thread after the computation, so that showing a multi-megapixel result
// costs the user-interface thread no conversion. It travels with the result in the
// same notice, so it belongs to that job: a stopped job's is dropped with its result.
// on_done receives it null when it was not asked for or could not be made there.
class ControladorProcesado {
public:
    using DoneCallback = std::function<void(int job, const cv::Mat &image, const QImage &display)>;
    using ErrorCallback = std::function<void(int job, const QString &text)>;
    using FinishedCallback = std::function<void(int job)>;

    ControladorProcesado();
    // Waits for a job still running, so that no thread outlives its runner.
    ~ControladorProcesado();
    ControladorProcesado(const ControladorProcesado &) = delete;
    ControladorProcesado &operator=(const ControladorProcesado &) = delete;

    bool is_running() const { return _running; }
    int latest_job_id() const { return _dehaze_job_id; }
    int latest_clahe_job_id() const { return _clahe_job_id; }

    // The veil step (trabajo.h's lift_veil) a restoration or suggestion job takes first,
    // on its own thread, when given one: the job works on the lifted picture. Written
    // on the worker thread before the job's notice, read here after it.
    struct VeilStep {
        funciones::VeilDone done;
        cv::Mat lifted;
    };

    // The input image is shared, not copied: it must not be modified while the job runs.
    // A restoration of the image whose spectra are kept skips its forward transforms;
    // one of any other image drops them first and keeps its own when they fit in the
    // memory available at that moment (see below). The result is the same either way.
    // `mode` field_aware restores field-aware (dehaze.h), keeping that mode's spectra.
    // With `veil`, the veil of `img_bgr` is lifted first and the lifted picture restored
    // (and its spectra kept).
    std::optional<int> start_dehaze(const cv::Mat &img_bgr, double p, double q, double k, DoneCallback on_done = {},
        ErrorCallback on_error = {}, FinishedCallback on_finished = {}, bool with_display = false,
        funciones::RestorationMode mode = funciones::RestorationMode::plain, std::shared_ptr<VeilStep> veil = nullptr);
    // The parameters suggested for `img_bgr` (shared, not copied), read from its kept
    // spectra when they are held; otherwise its forward transforms are made and kept
    // for the restoration that follows when they fit in the memory available, as a
    // restoration keeps them. Counts as a restoration job (its number, latest_job_id
    // and cancelling). With `veil`, as start_dehaze: the suggestion is for the lifted picture.
    using SuggestionCallback = std::function<void(int job, const funciones::ParameterSuggestion &suggestion)>;
    std::optional<int> start_suggestion(const cv::Mat &img_bgr, SuggestionCallback on_done = {},
        ErrorCallback on_error = {}, FinishedCallback on_finished = {}, std::shared_ptr<VeilStep> veil = nullptr);
    std::optional<int> start_clahe(const cv::Mat &proc_bgr, double clip_limit, DoneCallback on_done = {},
        ErrorCallback on_error = {}, FinishedCallback on_finished = {}, bool with_display = false);

    // Marks the latest job number of both kinds cancelled while a job runs. The
    // computation is not interrupted; its result, if not yet sent, is dropped.
    void cancel_current_job();

    // The forward spectra of the image restored last, kept for its next restorations.
    // Only the running restoration job reads or fills them; dropping them here while a
    // job runs just lets go of them, and that job's set dies with it. A run that fails
    // or is stopped keeps none of its own. Call on every change of image, before its
    // first restoration, so that two sets never live at once.
    void drop_spectra();
    // While idle: whether the kept spectra are those of `image`, and their size
    // (false and 0 while a job runs, since the job owns them then).
    bool holds_spectra_of(const cv::Mat &image) const;
    std::size_t kept_spectra_bytes() const;
    // The current set, to watch its lifetime (null when dropped).
    std::weak_ptr<const funciones::ImageSpectra> spectra_set() const { return _spectra; }

    // Bytes the process may still allocate, asked on the worker thread as a
    // restoration starts; its spectra are kept only when they fit beside the
    // restoration's own need. Replaceable, for tests.
    std::function<std::size_t()> available_memory;

    // The generic start behind both kinds of job (also used by tests with
    // computations of their own).
    std::optional<int> _start_job(int job_id, ProcesadoWorker::Computation fn, DoneCallback on_done,
        ErrorCallback on_error, ProcesadoWorker::CancelCheck cancel_check, FinishedCallback on_finished,
        ProcesadoWorker::Display display = {});

private:
    static ProcesadoWorker::Display _display_step(bool with_display);
    void _clear_running();
    bool _is_cancelled(const std::set<int> &jobs, int job) const;

    // Receiver of the queued notices; lives on the creating thread, so the callbacks
    // run there whatever thread sends the signal.
    QObject _context;

    bool _running = false;
    QPointer<QThread> _thread;
    QPointer<ProcesadoWorker> _worker;
    // Written here on the user-interface thread, read by the worker thread's cancel
    // check; every access holds the lock.
    mutable std::mutex _cancel_mutex;
    std::set<int> _cancelled_dehaze_jobs;
    std::set<int> _cancelled_clahe_jobs;
    int _dehaze_job_id = 0;
    int _clahe_job_id = 0;
    std::shared_ptr<funciones::ImageSpectra> _spectra;
};
