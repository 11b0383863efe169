// Times `lumora-cli batch` on a dataset against the two figures it should be
// judged by, and compares its peak memory with a single image's:
//   (a) the same files through separate `lumora-cli restore` processes, one after
//       another (what a user without the batch would script);
//   (b) the floor: only the forward and inverse transforms of all the images, in
//       this process, at the faster of two arrangements on this machine's cores
//       (images side by side with one transform thread each, or one image at a time
//       with every thread).
//
// and, first, whether images are decoded side by side: the dataset read through the
// library (as each of the batch's workers reads its image) one file at a time, then
// by as many threads as the batch runs images at once.
//
//   bench_batch [--count N] [--jobs N] [--format jpg|png|tif] [--decode-only] [--keep DIR]
//
// The dataset is N (default 16) colour photographs of 2336 × 3504 made from the test
// photographs (flipped and shifted, so no two are alike), written as JPEG unless
// --format names another, in a temporary folder unless --keep names one. --jobs is
// passed to the batch (default: its own). --decode-only stops after the decoding.

#include "funciones/base/recursos.h"
#include "funciones/imagen_utils.h"
#include "funciones/lectura/lectura.h"
#include "funciones/restauracion/dehaze.h"
#include "real_fft2d.h"
#include "timing.h"

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char **environ;

using bench::Clock;
using bench::seconds_since;

namespace {

struct ChildRun {
    int status = -1;
    double seconds = 0;
    double peak_mb = 0; // largest resident set, from the kernel's accounting
};

// Runs a program to its end, output discarded, and reports its wall time and peak
// resident memory.
ChildRun run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ChildRun result;
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    result.seconds = seconds_since(start);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peak_mb = usage.ru_maxrss / 1024.0;
    return result;
}

double load_average()
{
    double load = -1;
    if (std::FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    return load;
}

// The transforms a colour restoration of `image` needs: per channel, one forward
// and one inverse, over one plan pair.
void bare_transforms(const cv::Mat &image)
{
    bench::RealFft2d fft(image.rows, image.cols);
    for (int ch = 0; ch < image.channels(); ++ch) {
        for (int r = 0; r < image.rows; ++r) {
            const std::uint8_t *in = image.ptr<std::uint8_t>(r) + ch;
            double *out = fft.real_row(r);
            for (int c = 0; c < image.cols; ++c)
                out[c] = in[static_cast<std::size_t>(c) * image.channels()];
        }
        fft.forward();
        fft.inverse();
    }
}

double floor_seconds(const std::vector<cv::Mat> &images, int side_by_side)
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    funciones::set_thread_count(std::max(1, cores / side_by_side));
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < side_by_side; ++t)
        pool.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < images.size(); i += side_by_side)
                bare_transforms(images[i]);
        });
    for (auto &th : pool)
        th.join();
    funciones::set_thread_count(0);
    return seconds_since(start);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Reads `paths` through the library with `side_by_side` threads, each taking every
// side_by_side-th file; the wall time, or a negative one when a file is unreadable.
double decode_seconds(const std::vector<QString> &paths, int side_by_side)
{
    std::atomic<bool> ok { true };
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < side_by_side; ++t)
        pool.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < paths.size(); i += side_by_side)
                if (!funciones::read_image_file(paths[i]).ok())
                    ok = false;
        });
    for (auto &th : pool)
        th.join();
    return ok ? seconds_since(start) : -1.0;
}

} // namespace

int main(int argc, char **argv)
{
    int count = 16;
    std::string jobs;
    std::string format = "jpg";
    bool decode_only = false;
    QString keep;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--count") && i + 1 < argc)
            count = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--jobs") && i + 1 < argc)
            jobs = argv[++i];
        else if (!std::strcmp(argv[i], "--format") && i + 1 < argc)
            format = argv[++i];
        else if (!std::strcmp(argv[i], "--decode-only"))
            decode_only = true;
        else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc)
            keep = QString::fromLocal8Bit(argv[++i]);
        else {
            std::fprintf(stderr,
                "usage: bench_batch [--count N] [--jobs N] [--format jpg|png|tif] [--decode-only] [--keep DIR]\n");
            return 2;
        }
    }
    const std::string cli = LUMORA_CLI_PATH;
    QTemporaryDir tmp;
    const QString root = keep.isEmpty() ? tmp.path() : keep;
    QDir().mkpath(root + "/in");

    // The dataset: two photographs of the right size, flipped and shifted in level.
    std::vector<cv::Mat> images;
    const char *sources[] = { LUMORA_FUNDUS_DIR "/hrf_06_dr.jpg", LUMORA_FUNDUS_DIR "/hrf_03_g.jpg" };
    for (int i = 0; i < count; ++i) {
        cv::Mat photo = funciones::cv_imread_unicode(QString::fromUtf8(sources[i % 2]), cv::IMREAD_COLOR);
        if (photo.empty()) {
            std::fprintf(stderr, "bench_batch: cannot read %s\n", sources[i % 2]);
            return 1;
        }
        cv::resize(photo, photo, cv::Size(3504, 2336), 0, 0, cv::INTER_AREA);
        const int flip = (i / 2) % 4 - 1; // -1, 0, 1: both, vertical, horizontal; 2: none
        if (flip < 2)
            cv::flip(photo, photo, flip);
        photo += cv::Scalar::all(i / 8);
        if (!funciones::cv_imwrite_unicode(root + QString::asprintf("/in/photo_%02d.%s", i, format.c_str()), photo)) {
            std::fprintf(stderr, "bench_batch: cannot write the dataset in %s\n", qPrintable(root));
            return 1;
        }
        images.push_back(photo);
    }
    const std::string in = (root + "/in").toStdString();

    std::printf("%d photographs of 2336 x 3504 (%s), %u cores, load average %.2f at the start\n", count, format.c_str(),
        std::thread::hardware_concurrency(), load_average());

    // Decoding alone, as the batch's workers do it: one at a time, then side by side.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int batch_jobs = jobs.empty() ? cores : std::max(1, std::atoi(jobs.c_str()));
    std::vector<QString> inputs;
    for (int i = 0; i < count; ++i)
        inputs.push_back(root + QString::asprintf("/in/photo_%02d.%s", i, format.c_str()));
    // Five rounds, the two arrangements taking turns, so that a drift of the machine's
    // speed touches both; the medians are printed.
    std::vector<double> one_at_a_time, side_by_side;
    for (int round = 0; round < 5; ++round) {
        one_at_a_time.push_back(decode_seconds(inputs, 1));
        side_by_side.push_back(decode_seconds(inputs, batch_jobs));
        if (one_at_a_time.back() < 0 || side_by_side.back() < 0) {
            std::fprintf(stderr, "bench_batch: the library cannot read the dataset\n");
            return 1;
        }
    }
    const double decode_one = median(one_at_a_time);
    const double decode_side = median(side_by_side);
    std::printf("decoding, median of 5: one at a time %.2f s, %d side by side %.2f s (%.2fx; %d would be fully "
                "side by side)\n",
        decode_one, batch_jobs, decode_side, decode_one / decode_side, batch_jobs);
    if (decode_only)
        return 0;

    // (a) one restore process per file.
    QDir().mkpath(root + "/separate");
    double separate = 0, single_peak = 0;
    for (int i = 0; i < count; ++i) {
        const std::string name = QString::asprintf("/photo_%02d.%s", i, format.c_str()).toStdString();
        const ChildRun r = run({ cli, "restore", in + name, (root + "/separate").toStdString() + name });
        if (r.status != 0) {
            std::fprintf(stderr, "bench_batch: restore failed on %s\n", name.c_str());
            return 1;
        }
        separate += r.seconds;
        single_peak = std::max(single_peak, r.peak_mb);
    }

    // The batch.
    std::vector<std::string> batch_args { cli, "batch", in, "--out", (root + "/batch").toStdString(), "--quiet" };
    if (!jobs.empty()) {
        batch_args.push_back("--jobs");
        batch_args.push_back(jobs);
    }
    const ChildRun batch = run(batch_args);
    if (batch.status != 0) {
        std::fprintf(stderr, "bench_batch: the batch failed\n");
        return 1;
    }

    // (b) the floor, in both arrangements.
    const double floor_one = floor_seconds(images, 1);
    const double floor_side = floor_seconds(images, cores);
    const double floor = std::min(floor_one, floor_side);
    images.clear();

    const double memory_bound = std::min(batch_jobs, count) * single_peak + 50;
    const std::string batch_label = "batch (--jobs " + (jobs.empty() ? std::string("default") : jobs) + ")";
    const std::string floor_one_label = "floor, 1 image x " + std::to_string(cores) + " threads";
    const std::string floor_side_label = "floor, " + std::to_string(cores) + " images x 1 thread";
    std::printf("%-30s %8.2f s\n", "separate restore processes", separate);
    std::printf("%-30s %8.2f s   %.2fx faster than separate (target >= 1.35)\n", batch_label.c_str(), batch.seconds,
        separate / batch.seconds);
    std::printf("%-30s %8.2f s\n", floor_one_label.c_str(), floor_one);
    std::printf("%-30s %8.2f s\n", floor_side_label.c_str(), floor_side);
    std::printf("%-30s %8.2f     (target <= 1.2)\n", "batch / best floor", batch.seconds / floor);
    std::printf("peak memory: batch %.0f MB, one restore %.0f MB, bound jobs x one + 50 = %.0f MB (%s)\n",
        batch.peak_mb, single_peak, memory_bound, batch.peak_mb <= memory_bound ? "within" : "ABOVE");
    std::printf("load average %.2f at the end\n", load_average());
    return 0;
}
