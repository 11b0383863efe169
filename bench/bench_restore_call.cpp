// Times the restoration as lumora-cli makes it for one file: after reading, the
// per-picture routine's parameter and memory checks and its process(), the same calls
// the Python module makes for lumora.restore. Prints one line per run: its seconds.
// bench_python.py compares these with lumora.restore on the same pixels, which
// shows the cost of the binding itself.
//
// Usage: bench_restore_call IMAGE [RUNS]

#include "funciones/trabajo.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s IMAGE [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    try {
        const cv::Mat image = funciones::read_input(QString::fromLocal8Bit(argv[1])).image;
        const funciones::Work work { funciones::RestoreParams {}, std::nullopt };
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            funciones::check_parameters(work, image.rows, image.cols);
            funciones::check_memory(
                QStringLiteral("image"), image.rows, image.cols, image.channels(), image.depth(), work);
            const cv::Mat result = funciones::process(image, work);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            std::printf("%.6f\n", took.count());
            std::fflush(stdout);
        }
    } catch (const funciones::WorkFailure &e) {
        std::fprintf(stderr, "%s\n", e.message.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
