// Times re-tuning in the real window (offscreen): from a slider's release notice to
// the new picture set in the viewer, for the first restoration of an image (no
// spectra kept yet) and for re-tunes (spectra kept), beside the restoration
// function alone and the floor (the three forward and three inverse transforms of
// the same size, same threads and plans). All four are interleaved, round by round,
// so that each sees the same state of the machine. A 10 ms timer on the
// user-interface thread records its longest gap during each window run: while the
// restoration computes, and the one that spans showing the result. A second line
// gives the computation alone (the function keeping the spectra, then re-tuning with
// them) beside the three inverse transforms, which a re-tune cannot do without.
//
//   bench_retune [--runs N] [--image FILE] [ROWSxCOLS ...]
//   bench_retune --memory [--image FILE] [ROWSxCOLS]
//
// The second form only opens the photograph at that size (default 2848x4288),
// re-tunes it five times and prints the process's peak resident memory.

#include "controladores/controlador_general.h"
#include "funciones/base/recursos.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"
#include "real_fft2d.h"
#include "timing.h"
#include "vista/busy_overlay.h"
#include "vista/ventana_principal.h"
#include "vista/vista_sliders.h"
#include "vista/widgets_personalizados.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using bench::median;

namespace {

long peak_rss_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Notes the moment the busy overlay hides: the controller hides it right after
// setting the new picture in the viewer.
class HideWatch : public QObject {
public:
    explicit HideWatch(const QElapsedTimer &clock)
        : _clock(clock)
    {
    }
    qint64 hidden_at = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide)
            hidden_at = _clock.nsecsElapsed();
        return QObject::eventFilter(watched, event);
    }

private:
    const QElapsedTimer &_clock;
};

struct WindowRun {
    double seconds = 0; // release notice to picture set
    double gap_computing_ms = 0; // longest timer gap ending before the picture was set
    double gap_showing_ms = 0; // the gap that spans setting the picture
};

class Bench {
public:
    Bench()
        : _ctrl(_window)
        , _watch(_clock)
    {
        _window.resize(1280, 800);
        _window.show();
        _window.findChild<BusyOverlay *>()->installEventFilter(&_watch);
        _clock.start();
        QObject::connect(&_ticker, &QTimer::timeout, [this] { _tick(); });
        _ticker.start(10);
    }

    // Opens the file as the open dialog would, and waits for its first restoration.
    bool open(const QString &path)
    {
        const QString loaded = _ctrl.ctrl_open.load_image_from_path(path, true);
        if (loaded.isEmpty())
            return false;
        _ctrl._after_image_loaded(loaded);
        _wait_idle();
        return !_ctrl.proc_bgr.empty();
    }

    // A release notice after moving q to the next value of its grid.
    WindowRun release(bool drop_spectra_first)
    {
        if (drop_spectra_first)
            _ctrl.ctrl_proc.drop_spectra(); // as on a change of image: the run starts from the pixels
        SliderFloat *q = _window.caja_sliders->slider_q;
        _q_step = (_q_step + 1) % 10;
        q->setValue(0.5 + 0.02 * _q_step);
        const cv::Mat before = _ctrl.proc_bgr;
        _watch.hidden_at = -1;
        _longest_gap = 0;
        _gap_spanning_set = 0;
        _measuring = true;
        const qint64 start = _clock.nsecsElapsed();
        _last_tick = start;
        emit q->releasedFloat();
        while (_watch.hidden_at < 0 || _ctrl.ctrl_proc.is_running() || _gap_spanning_set == 0)
            _wait_for_events();
        _measuring = false;
        WindowRun run;
        run.seconds = (_watch.hidden_at - start) / 1e9;
        run.gap_computing_ms = _longest_gap / 1e6;
        run.gap_showing_ms = _gap_spanning_set / 1e6;
        if (_ctrl.proc_bgr.data == before.data)
            std::fprintf(stderr, "warning: the release gave no new picture\n");
        return run;
    }

    const cv::Mat &image() const { return _ctrl.orig_bgr; }

private:
    void _tick()
    {
        const qint64 now = _clock.nsecsElapsed();
        if (_measuring) {
            const qint64 gap = now - _last_tick;
            if (_watch.hidden_at >= 0 && _gap_spanning_set == 0)
                _gap_spanning_set = gap;
            else if (_watch.hidden_at < 0)
                _longest_gap = std::max(_longest_gap, gap);
        }
        _last_tick = now;
    }

    // Sleeps until there are events, as the application's own loop does (the 10 ms
    // timer wakes it at least that often). The overload with a time limit drops the
    // wait and would spin, taking a core from the restoration.
    static void _wait_for_events() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

    void _wait_idle()
    {
        while (_ctrl.ctrl_proc.is_running())
            _wait_for_events();
    }

    VentanaPrincipal _window;
    ControladorGeneral _ctrl;
    QElapsedTimer _clock;
    HideWatch _watch;
    QTimer _ticker;
    bool _measuring = false;
    qint64 _last_tick = 0;
    qint64 _longest_gap = 0;
    qint64 _gap_spanning_set = 0;
    int _q_step = 0;
};

double floor_seconds(bench::RealFft2d &fft)
{
    QElapsedTimer t;
    t.start();
    for (int channel = 0; channel < 3; ++channel) {
        fft.forward();
        fft.inverse();
    }
    return t.nsecsElapsed() / 1e9;
}

// The three inverse transforms alone: all a re-tune cannot do without.
double inverse_floor_seconds(bench::RealFft2d &fft)
{
    QElapsedTimer t;
    t.start();
    for (int channel = 0; channel < 3; ++channel)
        fft.inverse();
    return t.nsecsElapsed() / 1e9;
}

// The restoration function keeping the spectra of an image it holds none of, then
// re-tuning it with them: the computation of a first run and of a re-tune, without
// the window's debounce, busy state and display.
std::pair<double, double> keeping_seconds(const cv::Mat &img, double q)
{
    funciones::ImageSpectra spectra;
    QElapsedTimer t;
    t.start();
    cv::Mat out = funciones::restore_image_keeping_spectra(img, 0.34, q, 0.07, spectra, true);
    const double first = t.nsecsElapsed() / 1e9;
    out.release();
    t.start();
    out = funciones::restore_image_keeping_spectra(img, 0.34, q + 0.02, 0.07, spectra, true);
    return { first, t.nsecsElapsed() / 1e9 };
}

double function_seconds(const cv::Mat &img)
{
    QElapsedTimer t;
    t.start();
    const cv::Mat out = funciones::restore_image_frequency_domain(img, 0.34, 0.6, 0.07);
    return t.nsecsElapsed() / 1e9;
}

QString write_resized(const cv::Mat &photo, int rows, int cols, const QTemporaryDir &dir)
{
    cv::Mat img;
    cv::resize(photo, img, cv::Size(cols, rows), 0, 0, cv::INTER_AREA);
    const QString path = dir.filePath(QStringLiteral("fondo_%1x%2.bmp").arg(rows).arg(cols));
    return funciones::cv_imwrite_unicode(path, img) ? path : QString();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    int runs = 7;
    bool memory = false;
    std::string image_path = LUMORA_FUNDUS_DIR "/hrf_06_dr.jpg";
    std::vector<std::pair<int, int>> sizes;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--image") && i + 1 < argc) {
            image_path = argv[++i];
        } else if (!std::strcmp(argv[i], "--memory")) {
            memory = true;
        } else {
            int r = 0, c = 0;
            if (std::sscanf(argv[i], "%dx%d", &r, &c) != 2 || r <= 0 || c <= 0) {
                std::fprintf(stderr,
                    "usage: bench_retune [--runs N] [--image FILE] [ROWSxCOLS ...]\n"
                    "       bench_retune --memory [--image FILE] [ROWSxCOLS]\n");
                return 2;
            }
            sizes.emplace_back(r, c);
        }
    }
    if (sizes.empty()) {
        if (memory)
            sizes = { { 2848, 4288 } };
        else
            sizes = { { 1944, 2592 }, { 2848, 4288 }, { 2003, 2999 } };
    }
    cv::Mat photo = funciones::cv_imread_unicode(QString::fromStdString(image_path), cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "bench_retune: cannot read %s\n", image_path.c_str());
        return 1;
    }
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    if (memory) {
        const auto [rows, cols] = sizes.front();
        const QString path = write_resized(photo, rows, cols, dir);
        photo.release(); // only the window's own memory is measured
        Bench bench;
        if (path.isEmpty() || !bench.open(path))
            return 1;
        for (int i = 0; i < 5; ++i)
            (void)bench.release(false);
        std::printf("%dx%d from %s: opened, restored and re-tuned 5 times; peak resident memory %.0f MB\n", rows, cols,
            image_path.c_str(), peak_rss_kib() / 1024.0);
        return 0;
    }

    std::printf("source: %s; %d threads; median of %d interleaved rounds\n", image_path.c_str(),
        funciones::thread_count(), runs);
    std::printf("window times run from the release notice to the picture set (the 50 ms debounce included);\n"
                "\"computation alone\" times the restoration function keeping the spectra, then re-tuning with them;\n"
                "gaps are the longest between ticks of a 10 ms timer on the user-interface thread\n");
    std::printf("%-11s %7s %8s %6s | %8s %8s %6s | %10s %10s\n", "size", "floor", "function", "/floor", "first",
        "re-tune", "/first", "gap comp.", "gap show");

    for (const auto &[rows, cols] : sizes) {
        const QString path = write_resized(photo, rows, cols, dir);
        Bench bench;
        if (path.isEmpty() || !bench.open(path))
            return 1;
        const cv::Mat img = bench.image();
        bench::RealFft2d fft(rows, cols);
        for (int r = 0; r < rows; ++r)
            std::fill(fft.real_row(r), fft.real_row(r) + fft.real_stride(), 100.0);
        // Warm-up of every path.
        (void)floor_seconds(fft);
        (void)function_seconds(img);
        (void)bench.release(false);

        std::vector<double> floors, functions, firsts, retunes, inverses, kept_firsts, kept_retunes;
        double gap_computing = 0, gap_showing = 0;
        for (int r = 0; r < runs; ++r) {
            functions.push_back(function_seconds(img));
            floors.push_back(floor_seconds(fft));
            inverses.push_back(inverse_floor_seconds(fft));
            const auto [kept_first, kept_retune] = keeping_seconds(img, 0.3 + 0.04 * r);
            kept_firsts.push_back(kept_first);
            kept_retunes.push_back(kept_retune);
            const WindowRun first = bench.release(true);
            const WindowRun retune = bench.release(false);
            firsts.push_back(first.seconds);
            retunes.push_back(retune.seconds);
            gap_computing = std::max({ gap_computing, first.gap_computing_ms, retune.gap_computing_ms });
            gap_showing = std::max({ gap_showing, first.gap_showing_ms, retune.gap_showing_ms });
        }
        const double floor = median(floors), function = median(functions);
        const double first = median(firsts), retune = median(retunes);
        std::printf("%5dx%-5d %7.3f %8.3f %6.2f | %8.3f %8.3f %6.2f | %7.0f ms %7.0f ms\n", rows, cols, floor, function,
            function / floor, first, retune, retune / first, gap_computing, gap_showing);
        const double inverse = median(inverses), kept_first = median(kept_firsts), kept_retune = median(kept_retunes);
        std::printf("%11s computation alone: first %.3f, re-tune %.3f (%.2f of first); inverse transforms %.3f, "
                    "re-tune %.2f of them\n",
            "", kept_first, kept_retune, kept_retune / kept_first, inverse, kept_retune / inverse);
        std::fflush(stdout);
    }
    std::printf("peak resident memory of the whole run: %.0f MB\n", peak_rss_kib() / 1024.0);
    return 0;
}
