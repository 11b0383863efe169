#include "../common/test_images.h"
#include "../common/waits.h"
#include "controladores/controlador_procesado.h"
#include "funciones/base/memoria.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/restauracion/clahe.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/restauracion/velo.h"

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace {

// A computation that blocks until the test lets it go, so the test decides when a
// job ends.
struct Gate {
    // Released by the worker once its computation has begun; the test waits for it with a time
    // limit.
    QSemaphore entered;
    // Released by the test, and awaited by the worker without a limit. It has to be released
    // before the runner is destroyed, because the destructor waits for the job.
    QSemaphore release;
};

// Four rows and six columns, so its display image measures 6 by 4. The same value fills all three
// channels.
cv::Mat small_image(int value = 7)
{
    return cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(value));
}

// What one job delivered, in order, and what the runner said about itself then.
struct Trace {
    // events, jobs, running and threads grow together, one entry per callback, so equal indices
    // describe the same call. The image, display and text fields hold only the latest delivery.
    QStringList events;
    QList<int> jobs;
    QList<bool> running;
    cv::Mat image;
    QImage display;
    QString text;
    QList<QThread *> threads;
};

struct Callbacks {
    ControladorProcesado::DoneCallback done;
    ControladorProcesado::ErrorCallback error;
    ControladorProcesado::FinishedCallback finished;
};

// Builds the three callbacks that write into one Trace. They hold references to the trace and the
// runner, so both must be alive whenever a callback is delivered.
Callbacks tracing(Trace &t, ControladorProcesado &runner)
{
    return {
        [&t, &runner](int job, const cv::Mat &image, const QImage &display) {
            t.events << "done";
            t.jobs << job;
            t.running << runner.is_running();
            t.image = image;
            t.display = display;
            t.threads << QThread::currentThread();
        },
        [&t, &runner](int job, const QString &text) {
            t.events << "error";
            t.jobs << job;
            t.running << runner.is_running();
            t.text = text;
            t.threads << QThread::currentThread();
        },
        [&t, &runner](int job) {
            t.events << "finished";
            t.jobs << job;
            t.running << runner.is_running();
            t.threads << QThread::currentThread();
        },
    };
}

// Shortens _start_job for tests that supply a computation. The result is the job number, or
// nullopt when the start was refused; an empty check leaves the question of cancelling to the
// runner.
std::optional<int> start(ControladorProcesado &runner, int job, ProcesadoWorker::Computation fn, const Callbacks &cb,
    ProcesadoWorker::CancelCheck check = {})
{
    return runner._start_job(job, std::move(fn), cb.done, cb.error, std::move(check), cb.finished);
}

// A picture with structure, large enough that its restoration is still running
// when the test acts on it.
cv::Mat textured(int rows, int cols, int seed)
{
    cv::Mat img(rows, cols, CV_8UC3);
    // The fixed seed gives the same noise in each run, while different seeds give different images
    // of equal size. The upper bound is exclusive, so samples lie between 0 and 255.
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

// Starts a restoration (stopping it at once when asked) and waits for its end;
// `result` stays empty unless one was delivered.
void restore_and_wait(ControladorProcesado &runner, const cv::Mat &img, double p, double q, double k, cv::Mat &result,
    QString *error = nullptr, bool stop = false)
{
    // The callbacks write to this local variable by reference, so the function has to stay until
    // finished arrives. Clearing the result first makes an empty image mean that done was not
    // called.
    bool finished = false;
    result = cv::Mat();
    const auto job = runner.start_dehaze(
        img, p, q, k, [&](int, const cv::Mat &image, const QImage &) { result = image; },
        [&](int, const QString &text) {
            if (error)
                *error = text;
        },
        [&](int) { finished = true; });
    // A refused start would never call finished, so the helper returns here instead of waiting for
    // it.
    QVERIFY(job.has_value());
    if (stop)
        runner.cancel_current_job();
    WAIT_VERIFY(finished);
}

} // namespace

class TestControladorProcesado : public QObject {
    Q_OBJECT

private slots:
    void done_then_idle_then_finished();
    void errors_carry_the_message_data();
    void errors_carry_the_message();
    void cancelled_job_delivers_only_finished_data();
    void cancelled_job_delivers_only_finished();
    void worker_drops_result_and_error_of_cancelled_job();
    void cancel_after_the_check_still_delivers();
    void cancel_while_idle_changes_nothing();
    void job_numbers_are_counted_per_kind();
    void refused_start_uses_up_a_number();
    void start_from_finished_succeeds_from_done_is_refused();
    void real_filters_run_on_the_worker();
    void destroying_the_runner_waits_for_its_job();
    void restorations_keep_the_spectra_of_their_image();
    void a_stale_job_never_fills_the_spectra();
    void stopped_restoration_keeps_no_spectra();
    void failed_restoration_keeps_no_spectra();
    void spectra_kept_only_when_they_fit_data();
    void spectra_kept_only_when_they_fit();
    void display_image_comes_with_the_result_data();
    void display_image_comes_with_the_result();
    void display_step_runs_on_the_worker();
    void veil_step_lifts_in_the_job_data();
    void veil_step_lifts_in_the_job();
};

// Holds the computation at the gate to look at the runner while the job is certainly in progress,
// then lets it go and checks the order of delivery: done while still running, finished once idle.
void TestControladorProcesado::done_then_idle_then_finished()
{
    ControladorProcesado runner;
    Trace t;
    Gate gate;
    // The test keeps its own reference to this image, so equal data pointers later show that the
    // delivered one shares the same pixels.
    const cv::Mat result = small_image(42);
    QThread *computed_on = nullptr;
    const auto job = start(
        runner, 5,
        [&] {
            computed_on = QThread::currentThread();
            gate.entered.release();
            gate.release.acquire();
            return result;
        },
        tracing(t, runner));
    QCOMPARE(job, std::optional<int>(5));
    QVERIFY(runner.is_running());
    QVERIFY(gate.entered.tryAcquire(1, test_wait::hang_ms));
    QVERIFY(runner.is_running());
    gate.release.release();

    WAIT_COMPARE(t.events, (QStringList { "done", "finished" }));
    QCOMPARE(t.jobs, (QList<int> { 5, 5 }));
    // Still running inside done; idle by the time finished arrives.
    QCOMPARE(t.running, (QList<bool> { true, false }));
    QVERIFY(!runner.is_running());
    // The result arrives without a copy, on the user-interface thread; the work ran
    // elsewhere.
    QCOMPARE(t.image.data, result.data);
    QCOMPARE(t.threads, (QList<QThread *> { QThread::currentThread(), QThread::currentThread() }));
    // The worker wrote this variable before its result was delivered, and it is read only after
    // finished, so it needs no lock.
    QVERIFY(computed_on != nullptr && computed_on != QThread::currentThread());
}

void TestControladorProcesado::errors_carry_the_message_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("runtime_error") << 0 << "sin memoria";
    QTest::newRow("exception without message") << 1 << "";
    QTest::newRow("not an std::exception") << 2 << "";
    // The expected text is the bare message, without the version, file and line that OpenCV puts
    // around it in what().
    QTest::newRow("OpenCV error") << 3 << "Imagen None";
}

void TestControladorProcesado::errors_carry_the_message()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    // Overrides what() because the standard base class returns a text of its own, which would not
    // test the empty message.
    struct Silent : std::exception {
        const char *what() const noexcept override { return ""; }
    };
    ControladorProcesado runner;
    Trace t;
    start(
        runner, 1,
        [kind]() -> cv::Mat {
            switch (kind) {
            case 0:
                throw std::runtime_error("sin memoria");
            case 1:
                throw Silent();
            // An int is not derived from std::exception, so only a catch-all handler can turn it
            // into an error callback. Left uncaught on the worker thread, it would end the
            // program.
            case 2:
                throw 17;
            default:
                return funciones::apply_clahe_bgr(cv::Mat(), 2.0);
            }
        },
        tracing(t, runner));
    WAIT_COMPARE(t.events, (QStringList { "error", "finished" }));
    QCOMPARE(t.text, text);
    // An error is delivered just like a result: the runner is still busy during the callback and
    // idle at finished.
    QCOMPARE(t.running, (QList<bool> { true, false }));
}

void TestControladorProcesado::cancelled_job_delivers_only_finished_data()
{
    QTest::addColumn<bool>("enhancement");
    QTest::newRow("restoration") << false;
    QTest::newRow("enhancement") << true;
}

void TestControladorProcesado::cancelled_job_delivers_only_finished()
{
    QFETCH(bool, enhancement);
    // Large enough that the cancel, made right after the start, comes long before
    // the computation ends.
    cv::Mat big(enhancement ? 4000 : 1500, enhancement ? 4000 : 1500, CV_8UC3);
    cv::randu(big, 0, 256);
    ControladorProcesado runner;
    Trace t;
    auto cb = tracing(t, runner);
    // The enhancement gets 4000 x 4000 = 16 million pixels and the restoration 1500 x 1500 = 2.25
    // million. Both go through the same cancel call and must end with finished as the only event.
    const auto job = enhancement ? runner.start_clahe(big, 2.0, cb.done, cb.error, cb.finished)
                                 : runner.start_dehaze(big, 0.34, 0.6, 0.07, cb.done, cb.error, cb.finished);
    runner.cancel_current_job();
    // Cancelling marks the job but does not end it on the spot: the runner stays busy, and would
    // refuse another start, until finished arrives.
    QVERIFY(runner.is_running());
    WAIT_COMPARE(t.events, QStringList { "finished" });
    QCOMPARE(t.jobs, QList<int> { *job });
    QVERIFY(!runner.is_running());
}

// The check answers true for job 1 from the beginning, so the job counts as cancelled although
// cancel_current_job is not called. The loop covers both outcomes, a returned image and a thrown
// exception; neither may reach its callback.
void TestControladorProcesado::worker_drops_result_and_error_of_cancelled_job()
{
    for (bool fails : { false, true }) {
        ControladorProcesado runner;
        Trace t;
        auto cb = tracing(t, runner);
        runner._start_job(
            1,
            [fails]() -> cv::Mat {
                if (fails)
                    throw std::runtime_error("fallo");
                return small_image();
            },
            cb.done, cb.error, [](int id) { return id == 1; }, cb.finished);
        WAIT_COMPARE(t.events, QStringList { "finished" });
    }
}

void TestControladorProcesado::cancel_after_the_check_still_delivers()
{
    // Once the worker has made its check and sent the result, marking the job
    // cancelled no longer holds the result back.
    ControladorProcesado runner;
    Trace t;
    QSemaphore checked;
    auto cb = tracing(t, runner);
    // The check signals that it has been asked and answers "not cancelled", which fixes the moment
    // after which the cancel below is made.
    runner._start_job(
        1, [] { return small_image(); }, cb.done, cb.error,
        [&checked](int) {
            checked.release();
            return false;
        },
        cb.finished);
    // Waiting on a semaphore does not run the event loop, so done cannot have been delivered to
    // this thread before the cancel is made.
    QVERIFY(checked.tryAcquire(1, test_wait::hang_ms));
    runner.cancel_current_job();
    WAIT_COMPARE(t.events, (QStringList { "done", "finished" }));
}

void TestControladorProcesado::cancel_while_idle_changes_nothing()
{
    ControladorProcesado runner;
    runner.cancel_current_job(); // would mark restoration 0 and enhancement 0 if it acted
    QVERIFY(!runner.is_running());

    Trace t;
    auto cb = tracing(t, runner);
    QCOMPARE(
        runner.start_dehaze(small_image(), 0.34, 0.6, 0.07, cb.done, cb.error, cb.finished), std::optional<int>(1));
    WAIT_COMPARE(t.events, (QStringList { "done", "finished" }));
    // Idle again, now with 1 as the latest number. The call must neither touch the finished job
    // nor affect number 2, which has to deliver as usual.
    runner.cancel_current_job();
    Trace t2;
    auto cb2 = tracing(t2, runner);
    QCOMPARE(
        runner.start_dehaze(small_image(), 0.34, 0.6, 0.07, cb2.done, cb2.error, cb2.finished), std::optional<int>(2));
    WAIT_COMPARE(t2.events, (QStringList { "done", "finished" }));
}

// Restorations and enhancements count separately, each from 1. Restoration, enhancement,
// restoration gives 1, 1, 2, so the latest numbers are 2 and 1. Waiting for idle in between is
// needed because a start during a job is refused.
void TestControladorProcesado::job_numbers_are_counted_per_kind()
{
    ControladorProcesado runner;
    QCOMPARE(runner.latest_job_id(), 0);
    QCOMPARE(runner.latest_clahe_job_id(), 0);
    QCOMPARE(runner.start_dehaze(small_image(), 0.34, 0.6, 0.07), std::optional<int>(1));
    WAIT_VERIFY(!runner.is_running());
    QCOMPARE(runner.start_clahe(small_image(), 2.0), std::optional<int>(1));
    WAIT_VERIFY(!runner.is_running());
    QCOMPARE(runner.start_dehaze(small_image(), 0.34, 0.6, 0.07), std::optional<int>(2));
    WAIT_VERIFY(!runner.is_running());
    QCOMPARE(runner.latest_job_id(), 2);
    QCOMPARE(runner.latest_clahe_job_id(), 1);
}

// The count of restorations goes 1 and 2 in the loop, 3 for the placeholder and 4 for the refused
// start. The refused enhancement is the first of its kind and takes number 1.
void TestControladorProcesado::refused_start_uses_up_a_number()
{
    ControladorProcesado runner;
    for (int i = 0; i < 2; ++i) {
        runner.start_dehaze(small_image(), 0.34, 0.6, 0.07);
        WAIT_VERIFY(!runner.is_running());
    }
    // Restoration 3 runs (held by the gate) when a start is refused.
    Trace t;
    Gate gate;
    auto cb = tracing(t, runner);
    const int third = runner.latest_job_id() + 1;
    runner.start_dehaze(small_image(), 0.34, 0.6, 0.07); // placeholder to take number 3
    WAIT_VERIFY(!runner.is_running());
    QCOMPARE(third, 3);
    // _start_job uses the number it is given and leaves the counters alone, so job 3 can be run
    // again under the gate while the count stays at 3.
    runner._start_job(
        3,
        [&gate] {
            gate.entered.release();
            gate.release.acquire();
            return small_image();
        },
        cb.done, cb.error, {}, cb.finished);
    QVERIFY(gate.entered.tryAcquire(1, test_wait::hang_ms));

    Trace refused;
    auto rcb = tracing(refused, runner);
    // A refused start returns nullopt and calls none of its callbacks, not even finished, so a
    // caller must not wait for one. The trace is checked to be empty at the end.
    QCOMPARE(runner.start_dehaze(small_image(), 0.34, 0.6, 0.07, rcb.done, rcb.error, rcb.finished), std::nullopt);
    QCOMPARE(runner.latest_job_id(), 4);
    QCOMPARE(runner.start_clahe(small_image(), 1.0, rcb.done, rcb.error, rcb.finished), std::nullopt);
    QCOMPARE(runner.latest_clahe_job_id(), 1);

    // The job that was running is not disturbed by the refusals and delivers under its own number.
    gate.release.release();
    WAIT_COMPARE(t.events, (QStringList { "done", "finished" }));
    QCOMPARE(t.jobs, (QList<int> { 3, 3 }));
    QVERIFY(refused.events.isEmpty());
}

void TestControladorProcesado::start_from_finished_succeeds_from_done_is_refused()
{
    ControladorProcesado runner;
    // Preset to -1 so that nullopt afterwards proves the start was attempted and refused. Starting
    // out empty, it would look the same if done had never run.
    std::optional<int> from_done = -1;
    std::optional<int> from_finished;
    Trace second;
    auto cb2 = tracing(second, runner);
    // Inside done the runner still counts as busy, so the nested start is refused; inside finished
    // it is idle, so a follow-up job can be started from there. The error callback may be null.
    runner.start_dehaze(
        small_image(), 0.34, 0.6, 0.07,
        [&](int, const cv::Mat &, const QImage &) { from_done = runner.start_clahe(small_image(), 2.0); }, nullptr,
        [&](int) { from_finished = runner.start_clahe(small_image(), 2.0, cb2.done, cb2.error, cb2.finished); });
    WAIT_VERIFY(from_finished.has_value());
    QCOMPARE(from_done, std::nullopt);
    QCOMPARE(from_finished, std::optional<int>(2)); // the refused start used up 1
    WAIT_COMPARE(second.events, (QStringList { "done", "finished" }));
    QCOMPARE(second.image.type(), CV_8UC3);
}

// Compares each delivered image with a direct call of the same filter on the test's thread. The
// difference has to be exactly 0, so running on the worker may not change a single sample.
void TestControladorProcesado::real_filters_run_on_the_worker()
{
    cv::Mat img(31, 40, CV_8UC3);
    cv::randu(img, 0, 256);
    ControladorProcesado runner;
    Trace t;
    auto cb = tracing(t, runner);
    runner.start_dehaze(img, 0.3, 0.2, 0.04, cb.done, cb.error, cb.finished);
    // Two events mean that finished has arrived as well, so the runner is idle and the enhancement
    // below is accepted.
    WAIT_COMPARE(t.events.size(), 2);
    QCOMPARE(cv::norm(t.image, funciones::restore_image_frequency_domain(img, 0.3, 0.2, 0.04), cv::NORM_INF), 0.0);

    Trace c;
    auto ccb = tracing(c, runner);
    runner.start_clahe(img, 2.5, ccb.done, ccb.error, ccb.finished);
    WAIT_COMPARE(c.events.size(), 2);
    QCOMPARE(cv::norm(c.image, funciones::apply_clahe_bgr(img, 2.5), cv::NORM_INF), 0.0);
}

void TestControladorProcesado::destroying_the_runner_waits_for_its_job()
{
    // Declared outside the inner block so that it outlives the runner and can be read afterwards;
    // atomic because the worker thread writes it.
    std::atomic<bool> computation_ended { false };
    Gate gate;
    {
        ControladorProcesado runner;
        Trace t;
        start(
            runner, 1,
            [&] {
                // Signals first and sleeps afterwards, so the block is left while the computation
                // is still in progress. The flag is set only after 200 ms, hence finding it true
                // means that the destructor waited.
                gate.entered.release();
                QThread::msleep(200);
                computation_ended = true;
                return small_image();
            },
            tracing(t, runner));
        QVERIFY(gate.entered.tryAcquire(1, test_wait::hang_ms));
    }
    // Running the event loop after this check would expose a late callback, which would write into
    // a Trace that no longer exists.
    QVERIFY(computation_ended);
    // Nothing is left to deliver to the runner that is gone.
    QCoreApplication::processEvents();
}

void TestControladorProcesado::restorations_keep_the_spectra_of_their_image()
{
    const cv::Mat a = textured(90, 121, 1);
    const cv::Mat b = textured(90, 121, 2);
    ControladorProcesado runner;
    QCOMPARE(runner.kept_spectra_bytes(), std::size_t(0));
    cv::Mat out;
    restore_and_wait(runner, a, 0.34, 0.6, 0.07, out);
    QVERIFY(identical(out, funciones::restore_image_frequency_domain(a, 0.34, 0.6, 0.07)));
    QVERIFY(runner.holds_spectra_of(a));
    QCOMPARE(runner.kept_spectra_bytes(), funciones::ImageSpectra::bytes_for(90, 121, 3));
    const auto set = runner.spectra_set().lock();

    // Re-tunes read the same set; an enhancement leaves it alone.
    restore_and_wait(runner, a, 0.24, 0.02, 0.01, out);
    QVERIFY(identical(out, funciones::restore_image_frequency_domain(a, 0.24, 0.02, 0.01)));
    bool enhanced = false;
    runner.start_clahe(out, 2.0, {}, {}, [&](int) { enhanced = true; });
    WAIT_VERIFY(enhanced);
    QCOMPARE(runner.spectra_set().lock(), set);
    QVERIFY(runner.holds_spectra_of(a));

    // Another image replaces them.
    restore_and_wait(runner, b, 0.3, 0.2, 0.04, out);
    QVERIFY(identical(out, funciones::restore_image_frequency_domain(b, 0.3, 0.2, 0.04)));
    QVERIFY(runner.holds_spectra_of(b));
    QVERIFY(!runner.holds_spectra_of(a));
    runner.drop_spectra();
    QVERIFY(!runner.holds_spectra_of(b));
    QCOMPARE(runner.kept_spectra_bytes(), std::size_t(0));
}

void TestControladorProcesado::a_stale_job_never_fills_the_spectra()
{
    // The image changes while a restoration of the previous one runs: the set that
    // job fills is let go at once and dies with the job.
    const cv::Mat old_image = textured(1200, 1600, 3);
    ControladorProcesado runner;
    bool finished = false;
    runner.start_dehaze(old_image, 0.34, 0.6, 0.07, {}, {}, [&](int) { finished = true; });
    // A weak pointer watches the set without keeping it alive. It is valid as soon as the start
    // returns, while the job is still working on it.
    const std::weak_ptr<const funciones::ImageSpectra> in_flight = runner.spectra_set();
    QVERIFY(!in_flight.expired());
    QVERIFY(runner.is_running());
    // The runner lets go of its share at once, so its own handle expires here, while in_flight can
    // stay valid for as long as the job holds the set.
    runner.drop_spectra();
    QVERIFY(runner.spectra_set().expired());
    WAIT_VERIFY(finished);
    // Once the job has ended nobody owns the set any more, and the finished restoration has not
    // put it back into the runner.
    QVERIFY(in_flight.expired());
    QVERIFY(!runner.holds_spectra_of(old_image));
    QCOMPARE(runner.kept_spectra_bytes(), std::size_t(0));

    // The next image's restoration keeps its own.
    const cv::Mat next_image = textured(40, 50, 4);
    cv::Mat out;
    restore_and_wait(runner, next_image, 0.34, 0.6, 0.07, out);
    QVERIFY(runner.holds_spectra_of(next_image));
    QVERIFY(!runner.holds_spectra_of(old_image));
}

void TestControladorProcesado::stopped_restoration_keeps_no_spectra()
{
    const cv::Mat img = textured(1200, 1600, 5);
    ControladorProcesado runner;
    cv::Mat out;
    // The last argument cancels right after the start, so the run ends without a result and its
    // incomplete spectra must not be kept.
    restore_and_wait(runner, img, 0.34, 0.6, 0.07, out, nullptr, true);
    QVERIFY(out.empty());
    QVERIFY(!runner.holds_spectra_of(img));
    QCOMPARE(runner.kept_spectra_bytes(), std::size_t(0));

    // Kept by a run that ended normally, they survive a stopped re-tune, which only
    // read them.
    restore_and_wait(runner, img, 0.34, 0.6, 0.07, out);
    QVERIFY(runner.holds_spectra_of(img));
    // Same image with other parameters: the set was already complete before this run, so stopping
    // it gives no reason to discard anything.
    restore_and_wait(runner, img, 0.24, 0.02, 0.01, out, nullptr, true);
    QVERIFY(out.empty());
    QVERIFY(runner.holds_spectra_of(img));
}

// A start with another image gives up the spectra of the previous one, even if the new restoration
// then fails. Afterwards the runner holds none for either image.
void TestControladorProcesado::failed_restoration_keeps_no_spectra()
{
    const cv::Mat img = textured(40, 50, 6);
    ControladorProcesado runner;
    cv::Mat out;
    restore_and_wait(runner, img, 0.34, 0.6, 0.07, out);
    QVERIFY(runner.holds_spectra_of(img));
    cv::Mat half; // a sample type the restoration refuses
    img.convertTo(half, CV_16F);
    QString error;
    // The helper empties out before starting, so the empty image checked next cannot be left over
    // from the first run.
    restore_and_wait(runner, half, 0.34, 0.6, 0.07, out, &error);
    QVERIFY(out.empty());
    QVERIFY(!error.isEmpty());
    QVERIFY(!runner.holds_spectra_of(img));
    QVERIFY(!runner.holds_spectra_of(half));
    QCOMPARE(runner.kept_spectra_bytes(), std::size_t(0));
}

void TestControladorProcesado::spectra_kept_only_when_they_fit_data()
{
    // Bytes available, against what the restoration needs with the spectra.
    QTest::addColumn<int>("case_");
    QTest::newRow("nothing available") << 0;
    QTest::newRow("one byte short") << 1;
    QTest::newRow("exactly enough") << 2;
    QTest::newRow("plenty") << 3;
}

void TestControladorProcesado::spectra_kept_only_when_they_fit()
{
    QFETCH(int, case_);
    const cv::Mat a = textured(64, 81, 7);
    const cv::Mat b = textured(64, 81, 8);
    const bool kept = case_ >= 2;
    ControladorProcesado runner;
    cv::Mat out;
    restore_and_wait(runner, a, 0.34, 0.6, 0.07, out);
    QVERIFY(runner.holds_spectra_of(a));
    // The first restoration's workspace is kept for the next one, so that one needs
    // only its result on top; then the spectra.
    const std::size_t need
        = funciones::restoration_memory_to_allocate(64, 81, 3, CV_8U) + funciones::ImageSpectra::bytes_for(64, 81, 3);
    const std::size_t available[] = { 0, need - 1, need, 4 * need };

    runner.available_memory = [bytes = available[case_]] { return bytes; };
    restore_and_wait(runner, b, 0.3, 0.2, 0.04, out);
    // Restored either way, exactly as without keeping; the previous image's go anyway.
    QVERIFY(identical(out, funciones::restore_image_frequency_domain(b, 0.3, 0.2, 0.04)));
    QCOMPARE(runner.holds_spectra_of(b), kept);
    QVERIFY(!runner.holds_spectra_of(a));
    QCOMPARE(runner.kept_spectra_bytes(), kept ? funciones::ImageSpectra::bytes_for(64, 81, 3) : std::size_t(0));
    // Once the image's spectra are kept, a re-tune needs no room for them.
    if (kept) {
        runner.available_memory = [] { return std::size_t(0); };
        restore_and_wait(runner, b, 0.26, 0.1, 0.09, out);
        QVERIFY(identical(out, funciones::restore_image_frequency_domain(b, 0.26, 0.1, 0.09)));
        QVERIFY(runner.holds_spectra_of(b));
    }
}

void TestControladorProcesado::display_image_comes_with_the_result_data()
{
    QTest::addColumn<bool>("enhancement");
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("asked");
    QTest::newRow("restoration, 8-bit") << false << CV_8U << true;
    QTest::newRow("restoration, 16-bit") << false << CV_16U << true;
    QTest::newRow("restoration, float") << false << CV_32F << true;
    QTest::newRow("enhancement of a 16-bit image") << true << CV_16U << true;
    QTest::newRow("restoration, not asked") << false << CV_8U << false;
    QTest::newRow("enhancement, not asked") << true << CV_8U << false;
}

// Asked for, the display image arrives with its own result, made from exactly that
// result; not asked for, it is null.
void TestControladorProcesado::display_image_comes_with_the_result()
{
    QFETCH(bool, enhancement);
    QFETCH(int, depth);
    QFETCH(bool, asked);
    cv::Mat img = textured(37, 53, 4);
    // The factors map the full 8-bit range onto the new type: 255 * 257 = 65535 for 16 bits and
    // 255 / 255 = 1.0 for float.
    if (depth == CV_16U)
        img.convertTo(img, CV_16UC3, 257.0);
    else if (depth == CV_32F)
        img.convertTo(img, CV_32FC3, 1.0 / 255.0);
    ControladorProcesado runner;
    Trace t;
    auto cb = tracing(t, runner);
    const auto job = enhancement ? runner.start_clahe(img, 2.0, cb.done, cb.error, cb.finished, asked)
                                 : runner.start_dehaze(img, 0.3, 0.4, 0.04, cb.done, cb.error, cb.finished, asked);
    QVERIFY(job.has_value());
    WAIT_COMPARE(t.events, (QStringList { "done", "finished" }));
    // A restoration keeps the sample type of its input, whereas an enhancement delivers 8 bits
    // even from a 16-bit image.
    QCOMPARE(t.image.depth(), enhancement ? CV_8U : depth);
    if (!asked) {
        QVERIFY(t.display.isNull());
        return;
    }
    QCOMPARE(t.display.size(), QSize(53, 37));
    // Builds the display image again from the delivered result and compares the two, so one made
    // from the input or from another job would not pass.
    QCOMPARE(t.display, funciones::cv_bgr_to_display_image(t.image));
}

// The display step runs on the worker thread after the computation; when it fails,
// the result still arrives, without a display image and without an error; a stopped
// job delivers neither.
void TestControladorProcesado::display_step_runs_on_the_worker()
{
    ControladorProcesado runner;
    QThread *made_on = nullptr;
    Trace t;
    auto cb = tracing(t, runner);
    runner._start_job(
        1, [] { return small_image(); }, cb.done, cb.error, {}, cb.finished,
        [&made_on](const cv::Mat &image) {
            made_on = QThread::currentThread();
            return QImage(image.cols, image.rows, QImage::Format_RGB32);
        });
    WAIT_COMPARE(t.events, (QStringList { "done", "finished" }));
    QVERIFY(made_on != nullptr && made_on != QThread::currentThread());
    QCOMPARE(t.display.size(), QSize(6, 4));

    Trace failing;
    auto fcb = tracing(failing, runner);
    runner._start_job(
        2, [] { return small_image(5); }, fcb.done, fcb.error, {}, fcb.finished,
        [](const cv::Mat &) -> QImage { throw std::bad_alloc(); });
    WAIT_COMPARE(failing.events, (QStringList { "done", "finished" }));
    QVERIFY(failing.display.isNull());
    QVERIFY(identical(failing.image, small_image(5)));

    Trace stopped;
    auto scb = tracing(stopped, runner);
    runner._start_job(
        3, [] { return small_image(); }, scb.done, scb.error, [](int) { return true; }, scb.finished,
        [](const cv::Mat &image) { return QImage(image.cols, image.rows, QImage::Format_RGB32); });
    WAIT_COMPARE(stopped.events, QStringList { "finished" });
    QVERIFY(stopped.display.isNull());
}

void TestControladorProcesado::veil_step_lifts_in_the_job_data()
{
    QTest::addColumn<bool>("veiled");
    QTest::newRow("veiled") << true;
    QTest::newRow("clear") << false;
}

// A job given a veil step lifts the veil of its input itself and works on the lifted
// picture: the step holds what it read and the picture, the restoration is that of
// the lifted picture and the spectra kept are the lifted picture's; a suggestion
// given one is for the lifted picture.
void TestControladorProcesado::veil_step_lifts_in_the_job()
{
    QFETCH(bool, veiled);
    const cv::Mat photo = downscaled_photograph("hrf_01_h_1051x701.jpg", 3);
    QVERIFY(!photo.empty());
    const cv::Mat img = veiled ? with_veil(photo) : photo;
    const funciones::VeilEstimate estimate = funciones::estimate_veil(img);
    QCOMPARE(estimate.found, veiled);
    const cv::Mat lifted = veiled ? funciones::remove_veil(img, estimate) : img;

    ControladorProcesado runner;
    auto veil = std::make_shared<ControladorProcesado::VeilStep>();
    cv::Mat out;
    bool finished = false;
    QVERIFY(runner.start_dehaze(
        img, 0.3, 0.2, 0.04, [&](int, const cv::Mat &image, const QImage &) { out = image; }, {},
        [&](int) { finished = true; }, false, funciones::RestorationMode::plain, veil));
    WAIT_VERIFY(finished);
    QCOMPARE(veil->done.estimate.found, veiled);
    QCOMPARE(veil->done.removed, veiled);
    QVERIFY(identical(veil->lifted, lifted));
    QVERIFY(identical(out, funciones::restore_image_frequency_domain(lifted, 0.3, 0.2, 0.04)));
    QVERIFY(runner.holds_spectra_of(veil->lifted));
    QCOMPARE(runner.holds_spectra_of(img), !veiled);

    runner.drop_spectra();
    auto veil_for_suggestion = std::make_shared<ControladorProcesado::VeilStep>();
    std::optional<funciones::ParameterSuggestion> suggestion;
    finished = false;
    QVERIFY(runner.start_suggestion(
        img, [&](int, const funciones::ParameterSuggestion &s) { suggestion = s; }, {}, [&](int) { finished = true; },
        veil_for_suggestion));
    WAIT_VERIFY(finished);
    QVERIFY(suggestion.has_value());
    QVERIFY(identical(veil_for_suggestion->lifted, lifted));
    QCOMPARE(suggestion->filter, funciones::suggest_parameters(lifted).filter);
}

// Runs with a QCoreApplication only, so no screen is needed. QImage works without a GUI
// application, unlike QPixmap, so tests added here must stay clear of pixmaps and widgets.
QTEST_GUILESS_MAIN(TestControladorProcesado)
#include "tst_controlador_procesado.moc"
