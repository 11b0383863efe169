#include "batch_runner.h"

#include "funciones/base/memoria.h"
#include "funciones/base/recursos.h"
#include "funciones/base/salida_errores.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/clahe.h"
#include "funciones/restauracion/dehaze.h"
#include "manifest.h"
#include "options.h"
#include "output_folder.h"
#include "paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// Memory given to the images in flight. An image waits until its estimate fits
// beside the others; one image alone always starts, so a large one is never stuck
// (whether it fits at all is the per-image routine's concern).
class MemoryBudget {
public:
    explicit MemoryBudget(double total)
        : _total(total)
    {
    }

    void acquire(double bytes)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _freed.wait(lock, [&] { return _running == 0 || _used + bytes <= _total; });
        _used += bytes;
        ++_running;
    }

    void release(double bytes)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _used -= bytes;
            --_running;
        }
        _freed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _freed;
    double _total;
    double _used = 0;
    int _running = 0;
};

QString duration_text(double seconds)
{
    const long s = std::lround(std::max(0.0, seconds));
    if (s >= 3600)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60);
    if (s >= 60)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 s").arg(s);
}

// The live line and the error lines share standard error: an error first clears
// the line, then it is drawn again below the error.
class Progress {
public:
    Progress(int total, ProgressMode mode)
        : _total(total)
        , _start(Clock::now())
    {
        const bool tty = ::isatty(STDERR_FILENO) == 1;
        _live = mode != ProgressMode::quiet && (tty || mode == ProgressMode::forced);
        _redraw = _live && tty;
        _quiet = mode == ProgressMode::quiet;
    }

    void record(const ManifestRow &row)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const funciones::ErrorOutputTurn turn; // never lost to a library silenced meanwhile
        switch (row.status) {
        case ImageStatus::done:
            ++_counts.done;
            break;
        case ImageStatus::skipped:
            ++_counts.skipped;
            break;
        case ImageStatus::failed:
            ++_counts.failed;
            break;
        }
        if (row.status == ImageStatus::failed) {
            clear_line();
            std::fprintf(stderr, "lumora-cli: %s: %s\n", row.input.toLocal8Bit().constData(),
                row.message.toLocal8Bit().constData());
        } else if (row.status == ImageStatus::done && !row.message.isEmpty() && !_quiet) {
            clear_line();
            std::fprintf(stderr, "lumora-cli: note: %s\n", row.message.toLocal8Bit().constData());
        }
        draw();
    }

    // A line of its own for something the user should know, the live line drawn
    // again below it.
    void note(const QString &text)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const funciones::ErrorOutputTurn turn; // never lost to a library silenced meanwhile
        clear_line();
        std::fprintf(stderr, "lumora-cli: %s\n", text.toLocal8Bit().constData());
        draw();
    }

    BatchCounts finish()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const funciones::ErrorOutputTurn turn; // never lost to a library silenced meanwhile
        clear_line();
        if (!_quiet) {
            const double elapsed = seconds_since_start();
            std::fprintf(stderr, "lumora-cli: %d done, %d skipped, %d failed of %d in %s\n", _counts.done,
                _counts.skipped, _counts.failed, _total, duration_text(elapsed).toLocal8Bit().constData());
        }
        std::fflush(stderr);
        return _counts;
    }

private:
    double seconds_since_start() const { return std::chrono::duration<double>(Clock::now() - _start).count(); }

    void clear_line()
    {
        if (_redraw && _drawn)
            std::fputs("\r\033[K", stderr);
        _drawn = false;
    }

    void draw()
    {
        if (!_live)
            return;
        const int finished = _counts.done + _counts.skipped + _counts.failed;
        const int worked = _counts.done + _counts.failed; // skipping costs nothing
        const double elapsed = seconds_since_start();
        const double rate = elapsed > 0 ? worked / elapsed : 0.0;
        QString line = QStringLiteral("%1/%2 images, %3 failed, %4 images/s")
                           .arg(finished)
                           .arg(_total)
                           .arg(_counts.failed)
                           .arg(rate, 0, 'f', 2);
        if (rate > 0 && finished < _total)
            line += QStringLiteral(", %1 left").arg(duration_text((_total - finished) / rate));
        if (_redraw) {
            std::fprintf(stderr, "\r\033[K%s", line.toLocal8Bit().constData());
            _drawn = true;
        } else {
            std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        }
        std::fflush(stderr);
    }

    std::mutex _mutex;
    int _total;
    Clock::time_point _start;
    BatchCounts _counts;
    bool _live = false;
    bool _redraw = false;
    bool _quiet = false;
    bool _drawn = false;
};

// What the run shares with each image's work.
struct Shared {
    const BatchSettings &settings;
    MemoryBudget &budget;
    const OutputFolder &folder;
    ManifestIndex &index;
};

QString relative_output(const BatchItem &item)
{
    const QString name = funciones::path_file_name(item.output);
    return item.sub_folder.isEmpty() ? name : item.sub_folder + QLatin1Char('/') + name;
}

// `waited`: another run held the image's claim, so an output it finds was just made.
ManifestRow work_on(const BatchItem &item, Shared &shared, bool waited)
{
    const BatchSettings &settings = shared.settings;
    ManifestRow row;
    row.input = printable_name(item.input);
    row.output = item.output;
    row.filter = settings.work.restore->filter;
    row.clip = settings.work.clahe_clip.value_or(0.0);
    const auto start = Clock::now();
    if (!item.problem.isEmpty()) {
        row.status = ImageStatus::failed;
        row.message = item.problem;
        return row;
    }
    const bool automatic = settings.work.automatic;
    // Outputs are renamed into place whole, so one that exists is complete. With
    // automatic parameters its name says the ones it was made with.
    if (!settings.overwrite || waited) {
        std::optional<std::pair<QString, RestoreParams>> existing;
        if (automatic)
            existing = existing_automatic_output(item, settings.work.clahe_clip, settings.format);
        else if (QFileInfo::exists(item.output))
            existing = std::make_pair(item.output, *settings.work.restore);
        if (existing) {
            row.output = existing->first;
            row.filter = existing->second.filter;
            if (automatic || shared.index.recorded_done(relative_output(item), waited)) {
                row.status = ImageStatus::skipped;
                row.message = QStringLiteral("output exists");
                return row;
            }
            // Made by a run that stopped before its row: done, and now recorded.
            row.status = ImageStatus::done;
            row.message = QStringLiteral("output found without its row (an earlier run stopped before writing it)");
            try {
                const cv::Mat input = read_input(item.input).image;
                row.width = input.cols;
                row.height = input.rows;
                row.sample_type = sample_type_name(input.depth());
            } catch (...) {
            }
            return row;
        }
    }
    double reserved = 0;
    try {
        shared.folder.make_sub_folder(item.sub_folder);
        check_output_path(item.output);
        const auto name = [&](const std::optional<RestoreParams> &params, bool veil) {
            return automatic ? output_for(item, params, settings.work.clahe_clip, settings.format, veil) : item.output;
        };
        const JobResult done = run_one(item.input, name, settings.work, [&](const ImageInfo &read) {
            row.width = read.width;
            row.height = read.height;
            row.sample_type = sample_type_name(read.depth);
            const double need = estimated_peak_bytes(read, settings.work);
            shared.budget.acquire(need);
            reserved = need;
        });
        row.output = done.output;
        row.clarity = done.clarity;
        if (done.restored_with) {
            row.filter = done.restored_with->filter;
        }
        row.status = ImageStatus::done;
        if (done.restored_with && done.restored_with->kind == funciones::NamedRestoration::not_restored)
            row.message = QStringLiteral("not restored: %1").arg(done.restored_with->not_restored);
        if (done.info.frames > 1)
            row.message = (row.message.isEmpty() ? QString() : row.message + QStringLiteral("; "))
                + frames_note(item.input, done.info.frames);
    } catch (...) {
        row.status = ImageStatus::failed;
        row.message = error_message(std::current_exception());
    }
    if (reserved > 0)
        shared.budget.release(reserved);
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return row;
}

// How many images at once the address-space limit (ulimit -v) leaves room for; no
// limit without one. Each worker thread reserves address space before it does
// anything: its stack, and the C library's memory arena for the thread (64 MiB on
// 64-bit systems). At most half of what is left goes to such reservations, so that
// the images keep room for their work instead of all failing for want of it.
int workers_address_space_holds()
{
    struct rlimit space { };
    if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<int>::max();
    unsigned long long pages = 0;
    if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const double used = double(pages) * double(::sysconf(_SC_PAGESIZE));
    const double left = std::max(0.0, double(space.rlim_cur) - used);
    struct rlimit stack { };
    const double stack_bytes = ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
        ? double(stack.rlim_cur)
        : 8.0 * 1024 * 1024;
    const double per_worker = stack_bytes + 64.0 * 1024 * 1024;
    return 1 + static_cast<int>(std::min(left / (2 * per_worker), 1e6));
}

// Which image a worker takes next, and whether the run is stopping and why. Images
// another run holds are put off, to be taken again once the rest is done.
class BatchQueue {
public:
    explicit BatchQueue(std::size_t size)
        : _size(size)
    {
    }

    // The next image, with `later` set when it is one that was put off; none when
    // every image is taken.
    std::optional<std::size_t> take(bool *later)
    {
        const std::size_t i = _next++;
        *later = false;
        if (i < _size)
            return i;
        std::lock_guard<std::mutex> lock(_put_off_mutex);
        if (_put_off.empty())
            return std::nullopt;
        const std::size_t first = _put_off.front();
        _put_off.pop_front();
        *later = true;
        return first;
    }

    void put_off(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(_put_off_mutex);
        _put_off.push_back(i);
    }

    // The first reason given is the run's.
    void stop(const QString &why)
    {
        std::lock_guard<std::mutex> lock(_stop_mutex);
        if (_stop_reason.isEmpty())
            _stop_reason = why;
        _stopping = true;
    }

    bool stopping() const { return _stopping; }

    QString stop_reason()
    {
        std::lock_guard<std::mutex> lock(_stop_mutex);
        return _stop_reason;
    }

private:
    const std::size_t _size;
    std::atomic<std::size_t> _next { 0 };
    std::mutex _put_off_mutex;
    std::deque<std::size_t> _put_off;
    std::atomic<bool> _stopping { false };
    std::mutex _stop_mutex;
    QString _stop_reason;
};

// Says why the run does fewer images at once than asked, and that it cannot keep
// another run on the same folder off its images.
void note_run_limits(
    Progress &progress, const BatchSettings &settings, const OutputFolder &folder, int jobs, int wanted)
{
    if (settings.progress == ProgressMode::quiet)
        return;
    if (jobs < wanted)
        progress.note(QStringLiteral("%1 images at once instead of %2: the address-space limit (ulimit -v) leaves "
                                     "room for no more threads")
                          .arg(jobs)
                          .arg(wanted));
    if (!folder.claims_problem().isEmpty())
        progress.note(QStringLiteral("cannot claim images in '%1' (%2); another run on this folder at the same time "
                                     "could do them again")
                          .arg(settings.out_dir, folder.claims_problem()));
}

// Builds OpenCV's lazily made tables before the workers start.
void prepare_opencv(const BatchSettings &settings, int jobs)
{
    // OpenCV builds its list of image formats on first use, loading every format
    // library there is; built here, before the workers' stacks take their share of
    // the address space, instead of by the first worker, where a library that runs
    // out of memory while loading would end the process.
    (void)have_writer(QStringLiteral(".png"));
    if (settings.work.clahe_clip && jobs > 1) {
        // OpenCV builds its Lab conversion tables on first use without a lock; two
        // first enhancements at once would both build them and leak one set. One
        // small enhancement here builds them before the workers start.
        (void)funciones::apply_clahe_bgr(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(128)), 2.0);
    }
}

// One worker's loop: takes images until none is left or the run stops, each worked on
// under its claim and its row written before the claim is let go.
void work_through(const std::vector<BatchItem> &items, BatchQueue &queue, Shared &shared, ManifestWriter &manifest,
    Progress &progress)
{
    const OutputFolder &folder = shared.folder;
    bool later = false;
    while (!queue.stopping()) {
        const std::optional<std::size_t> i = queue.take(&later);
        if (!i)
            break;
        const BatchItem &item = items[*i];
        try {
            folder.check_in_place();
            manifest.check_in_place();
        } catch (const Failure &e) {
            queue.stop(e.message);
            break;
        }
        // Held until the image's row is written.
        OutputFolder::Claim claim;
        if (item.problem.isEmpty() && !item.output.isEmpty()) {
            if (later) {
                claim = folder.wait_claim(relative_output(item));
            } else {
                bool got = false;
                claim = folder.try_claim(relative_output(item), &got);
                if (!got) {
                    queue.put_off(*i);
                    continue;
                }
            }
        }
        ManifestRow row = work_on(item, shared, later);
        try {
            if (shared.settings.after_image)
                shared.settings.after_image(row);
            folder.check_in_place();
            manifest.write(row);
        } catch (const Failure &e) {
            queue.stop(e.message);
        }
        progress.record(row);
    }
}

// Runs `worker` on `jobs` threads, this one among them; on fewer when the system
// refuses another thread (ulimit -v, a task limit), as the ones running do the work.
template <typename Worker>
void run_on_threads(int jobs, const Worker &worker, Progress &progress, const BatchSettings &settings)
{
    std::vector<std::thread> pool;
    for (int t = 1; t < jobs; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (...) {
            if (settings.progress != ProgressMode::quiet)
                progress.note(QStringLiteral("%1 of %2 images at once: the system refused another thread (%3)")
                                  .arg(t)
                                  .arg(jobs)
                                  .arg(error_message(std::current_exception())));
            break;
        }
    }
    worker();
    for (auto &th : pool)
        th.join();
}

} // namespace

int default_jobs()
{
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

BatchCounts process_batch(const std::vector<BatchItem> &items, const BatchSettings &settings)
{
    const OutputFolder folder(settings.out_dir);
    ManifestWriter manifest(settings.manifest_path, settings.out_dir);
    ManifestIndex index(settings.out_dir);
    const int wanted = std::max(1,
        std::min<int>(
            settings.jobs > 0 ? settings.jobs : default_jobs(), std::max<int>(1, static_cast<int>(items.size()))));
    const int jobs = std::min(wanted, workers_address_space_holds());
    // The cores are shared out among the images in flight; the thread count does not
    // change a single bit of the result.
    funciones::set_thread_count(std::max(1, default_jobs() / jobs));
    // What the process may use now (system, cgroup — a Slurm allocation's limit —,
    // ulimit -v); SIZE_MAX when unknown, which leaves --jobs alone to decide.
    const double budget_bytes = static_cast<double>(funciones::available_memory_bytes());
    MemoryBudget budget(budget_bytes);
    Progress progress(static_cast<int>(items.size()), settings.progress);
    note_run_limits(progress, settings, folder, jobs, wanted);
    prepare_opencv(settings, jobs);

    Shared shared { settings, budget, folder, index };
    BatchQueue queue(items.size());
    // A failure outside an image's own work (memory gone even for the bookkeeping)
    // stops the run with its reason instead of ending the process.
    const auto worker = [&] {
        try {
            work_through(items, queue, shared, manifest, progress);
        } catch (...) {
            queue.stop(error_message(std::current_exception()));
        }
    };
    run_on_threads(jobs, worker, progress, settings);
    const BatchCounts counts = progress.finish();
    const QString stop_reason = queue.stop_reason();
    if (!stop_reason.isEmpty())
        throw Failure { stop_reason };
    return counts;
}

} // namespace cli
