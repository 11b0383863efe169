// Times the restoration of 8-bit colour images against its floor: the same three
// forward and three inverse transforms alone, with the same FFTW threads and plan.
//
//   bench_dehaze [--runs N] [--image FILE] [ROWSxCOLS ...]
//
// Prints, per size, the median of N runs (default 7) of each and their ratio.

#include "funciones/base/recursos.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"
#include "real_fft2d.h"
#include "timing.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using bench::Clock;
using bench::median;
using bench::seconds_since;

namespace {

// Scales the photograph to the exact size without keeping its proportions. If it could not be
// read, noise takes its place; the fixed seed gives the same pixels each time, and the upper limit
// 256 is exclusive.
cv::Mat test_image(const cv::Mat &photo, int rows, int cols)
{
    cv::Mat img;
    if (!photo.empty()) {
        cv::resize(photo, img, cv::Size(cols, rows), 0, 0, cv::INTER_AREA);
    } else {
        img.create(rows, cols, CV_8UC3);
        cv::RNG rng(1);
        rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    }
    return img;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 7;
    std::string image_path = LUMORA_FUNDUS_DIR "/hrf_06_dr.jpg";
    std::vector<std::pair<int, int>> sizes;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--image") && i + 1 < argc) {
            image_path = argv[++i];
        } else {
            // Anything that is not a known option with its value must be a size such as 2003x2999,
            // so a misspelt option or a missing value also ends in the usage text.
            int r = 0, c = 0;
            if (std::sscanf(argv[i], "%dx%d", &r, &c) != 2 || r <= 0 || c <= 0) {
                std::fprintf(stderr, "usage: bench_dehaze [--runs N] [--image FILE] [ROWSxCOLS ...]\n");
                return 2;
            }
            sizes.emplace_back(r, c);
        }
    }
    if (sizes.empty())
        sizes = { { 1944, 2592 }, { 2848, 4288 }, { 2003, 2999 } };

    const cv::Mat photo = funciones::cv_imread_unicode(QString::fromStdString(image_path), cv::IMREAD_COLOR);
    std::printf("source: %s; %d threads; median of %d runs\n", photo.empty() ? "random noise" : image_path.c_str(),
        funciones::thread_count(), runs);
    std::printf("%-12s %12s %12s %8s\n", "size", "restore (s)", "floor (s)", "ratio");

    for (const auto &[rows, cols] : sizes) {
        const cv::Mat img = test_image(photo, rows, cols);
        std::vector<double> restore_times, floor_times;

        // Made once per size and outside the timed parts, so its construction does not count
        // towards the floor.
        bench::RealFft2d fft(rows, cols);
        // Fills each row over its full stride, so every floor run starts from the same contents
        // whatever the last inverse left behind.
        const auto fill = [&fft, rows] {
            for (int r = 0; r < rows; ++r)
                std::fill(fft.real_row(r), fft.real_row(r) + fft.real_stride(), 100.0);
        };
        (void)funciones::restore_image_frequency_domain(img, 0.34, 0.6, 0.07); // warm-up
        fill();
        fft.forward();
        fft.inverse();

        // Interleaved, so that both see the same state of the machine.
        for (int r = 0; r < runs; ++r) {
            auto start = Clock::now();
            const cv::Mat out = funciones::restore_image_frequency_domain(img, 0.34, 0.6, 0.07);
            restore_times.push_back(seconds_since(start));

            // Done before the clock is restarted, because the floor is meant to hold nothing but
            // transforms.
            fill();
            start = Clock::now();
            // One pair for each colour channel, all on the same buffer with no reloading between
            // them.
            for (int channel = 0; channel < 3; ++channel) {
                fft.forward();
                fft.inverse();
            }
            floor_times.push_back(seconds_since(start));
        }

        const double restore = median(restore_times);
        const double floor = median(floor_times);
        // A ratio of 1 would mean that restoring costs no more than its transforms; 1.2 s against
        // 0.8 s gives 1.50.
        std::printf("%5dx%-6d %12.3f %12.3f %8.2f\n", rows, cols, restore, floor, restore / floor);
        // Shows each size as soon as it is finished, even when the output goes to a pipe.
        std::fflush(stdout);
    }
    return 0;
}
