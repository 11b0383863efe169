#include "controlador_procesado.h"

#include "controladores/errores.h"
#include "funciones/base/memoria.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/trabajo.h"

#include <exception>
#include <limits>
#include <utility>

namespace {

// The library's rule on keeping an image's spectra, against the memory this runner
// is told of (no reader told: no limit).
bool spectra_fit(const cv::Mat &image, const std::function<std::size_t()> &memory)
{
    return funciones::spectra_fit(image.rows, image.cols, image.channels(), image.depth(),
        memory ? memory() : std::numeric_limits<std::size_t>::max());
}

// The job's veil step: `image` lifted into `veil`, which the job then works on.
const cv::Mat &lifted(const cv::Mat &image, ControladorProcesado::VeilStep &veil)
{
    veil.lifted = funciones::lift_veil(image, veil.done);
    return veil.lifted;
}

} // namespace

ProcesadoWorker::ProcesadoWorker(int job, Computation computation, CancelCheck check, Display display_step)
    : job_id(job)
    , fn(std::move(computation))
    , cancel_check(std::move(check))
    , display(std::move(display_step))
{
}

void ProcesadoWorker::run()
{
    // The cancel check is made once, after the computation: nothing interrupts it.
    const auto cancelled = [this] { return cancel_check && cancel_check(job_id); };
    try {
        cv::Mat result = fn();
        QImage shown;
        if (display) {
            // Whoever shows the result converts it again and reports what failed.
            try {
                shown = display(result);
            } catch (...) {
                shown = QImage();
            }
        }
        if (!cancelled())
            emit done(job_id, result, shown);
    } catch (...) {
        // Said in Spanish: running out of memory in words, never "std::bad_alloc".
        if (!cancelled())
            emit error(job_id, texto_de_excepcion(std::current_exception()));
    }
    emit finished(job_id);
}

ControladorProcesado::ControladorProcesado()
    : available_memory(funciones::available_memory_bytes)
{
    qRegisterMetaType<cv::Mat>();
}

ControladorProcesado::~ControladorProcesado()
{
    if (_thread) {
        // The worker's own quit request is queued to this thread and would never be
        // seen while we wait; quitting first makes the thread end as soon as the
        // computation returns. Once finished, the thread object can go at once.
        _thread->quit();
        _thread->wait();
        delete _thread.data();
    }
}

std::optional<int> ControladorProcesado::start_dehaze(const cv::Mat &img_bgr, double p, double q, double k,
    DoneCallback on_done, ErrorCallback on_error, FinishedCallback on_finished, bool with_display,
    funciones::RestorationMode mode, std::shared_ptr<VeilStep> veil)
{
    const int job = ++_dehaze_job_id;
    if (!_spectra)
        _spectra = std::make_shared<funciones::ImageSpectra>();
    // The job holds its own reference to the set: a drop while it runs cannot pull
    // the set from under it, and what it fills dies with it.
    auto restore = [this, source = img_bgr, p, q, k, job, mode, spectra = _spectra, memory = available_memory, veil] {
        const cv::Mat picture = veil ? lifted(source, *veil) : source;
        const funciones::FilterParams filter { p, q, k };
        if (spectra->holds(picture, mode))
            return funciones::restore(picture, filter, mode, spectra.get());
        spectra->clear(); // another image's, freed before this restoration allocates
        cv::Mat result = funciones::restore(picture, filter, mode, spectra.get(), spectra_fit(picture, memory));
        // Stopped: its result is dropped, and so is what it kept.
        if (_is_cancelled(_cancelled_dehaze_jobs, job))
            spectra->clear();
        return result;
    };
    return _start_job(
        job, std::move(restore), std::move(on_done), std::move(on_error),
        [this](int id) { return _is_cancelled(_cancelled_dehaze_jobs, id); }, std::move(on_finished),
        _display_step(with_display));
}

std::optional<int> ControladorProcesado::start_suggestion(const cv::Mat &img_bgr, SuggestionCallback on_done,
    ErrorCallback on_error, FinishedCallback on_finished, std::shared_ptr<VeilStep> veil)
{
    const int job = ++_dehaze_job_id;
    if (!_spectra)
        _spectra = std::make_shared<funciones::ImageSpectra>();
    // Written on the worker thread before its queued notice, read here after it.
    auto suggestion = std::make_shared<funciones::ParameterSuggestion>();
    auto suggest = [this, source = img_bgr, job, suggestion, spectra = _spectra, memory = available_memory, veil] {
        const cv::Mat picture = veil ? lifted(source, *veil) : source;
        if (!spectra->holds(picture)) {
            spectra->clear(); // another image's
            // Kept only when the restoration that follows still fits beside them.
            if (spectra_fit(picture, memory))
                funciones::compute_image_spectra(picture, *spectra);
        }
        *suggestion = spectra->holds(picture) ? funciones::suggest_parameters(picture, *spectra)
                                              : funciones::suggest_parameters(picture);
        if (_is_cancelled(_cancelled_dehaze_jobs, job))
            spectra->clear();
        return cv::Mat();
    };
    DoneCallback done;
    if (on_done)
        done = [on_done = std::move(on_done), suggestion](
                   int id, const cv::Mat &, const QImage &) { on_done(id, *suggestion); };
    return _start_job(
        job, std::move(suggest), std::move(done), std::move(on_error),
        [this](int id) { return _is_cancelled(_cancelled_dehaze_jobs, id); }, std::move(on_finished));
}

std::optional<int> ControladorProcesado::start_clahe(const cv::Mat &proc_bgr, double clip_limit, DoneCallback on_done,
    ErrorCallback on_error, FinishedCallback on_finished, bool with_display)
{
    const int job = ++_clahe_job_id;
    return _start_job(
        job, [proc_bgr, clip_limit] { return funciones::enhance(proc_bgr, clip_limit); }, std::move(on_done),
        std::move(on_error), [this](int id) { return _is_cancelled(_cancelled_clahe_jobs, id); },
        std::move(on_finished), _display_step(with_display));
}

ProcesadoWorker::Display ControladorProcesado::_display_step(bool with_display)
{
    if (!with_display)
        return {};
    return [](const cv::Mat &result) { return funciones::cv_bgr_to_display_image(result); };
}

void ControladorProcesado::drop_spectra()
{
    _spectra.reset();
}

bool ControladorProcesado::holds_spectra_of(const cv::Mat &image) const
{
    return !_running && _spectra && _spectra->holds(image);
}

std::size_t ControladorProcesado::kept_spectra_bytes() const
{
    return !_running && _spectra ? _spectra->bytes() : 0;
}

void ControladorProcesado::cancel_current_job()
{
    if (!_running)
        return;
    std::lock_guard<std::mutex> lock(_cancel_mutex);
    _cancelled_dehaze_jobs.insert(_dehaze_job_id);
    _cancelled_clahe_jobs.insert(_clahe_job_id);
}

bool ControladorProcesado::_is_cancelled(const std::set<int> &jobs, int job) const
{
    std::lock_guard<std::mutex> lock(_cancel_mutex);
    return jobs.count(job) > 0;
}

std::optional<int> ControladorProcesado::_start_job(int job_id, ProcesadoWorker::Computation fn, DoneCallback on_done,
    ErrorCallback on_error, ProcesadoWorker::CancelCheck cancel_check, FinishedCallback on_finished,
    ProcesadoWorker::Display display)
{
    if (_running)
        return std::nullopt;
    _running = true;

    // Neither object has a parent: each deletes itself once its part is over, the
    // worker on its own thread and the thread object here after the thread ended.
    auto *thread = new QThread;
    auto *worker = new ProcesadoWorker(job_id, std::move(fn), std::move(cancel_check), std::move(display));
    worker->moveToThread(thread);

    if (on_done)
        QObject::connect(worker, &ProcesadoWorker::done, &_context,
            [cb = std::move(on_done)](int job, const cv::Mat &image, const QImage &shown) { cb(job, image, shown); });
    if (on_error)
        QObject::connect(worker, &ProcesadoWorker::error, &_context,
            [cb = std::move(on_error)](int job, const QString &text) { cb(job, text); });
    QObject::connect(worker, &ProcesadoWorker::finished, thread, &QThread::quit);
    QObject::connect(worker, &ProcesadoWorker::finished, worker, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The runner is free and its owner told in one step: two queued slots could have
    // another thread's events, or a test's poll, fall between them and see the runner
    // free before the result was taken.
    QObject::connect(thread, &QThread::finished, &_context, [this, cb = std::move(on_finished), job_id] {
        _clear_running();
        if (cb)
            cb(job_id);
    });
    QObject::connect(thread, &QThread::started, worker, &ProcesadoWorker::run);

    _thread = thread;
    _worker = worker;
    thread->start();
    return job_id;
}

void ControladorProcesado::_clear_running()
{
    _running = false;
    _thread = nullptr;
    _worker = nullptr;
}
