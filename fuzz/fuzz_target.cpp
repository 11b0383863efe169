// Fuzz entry: bytes go through what the program does with a file, in its order:
// decode and convert as the opening step does, restore (on a picture cropped so that
// one input stays fast), enhance, encode. Any crash, hang, sanitizer report or NaN
// in a result is a finding; a file the reader refuses is a normal outcome.

#include "funciones/clahe.h"
#include "funciones/dehaze.h"
#include "funciones/lectura.h"
#include "funciones/parametros.h"

#include <opencv2/imgcodecs.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int largest_side = 96;

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz target: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Headers claiming large pictures (above 64 MB decoded) are refused from the
    // header, as on a small machine, so that each input stays quick instead of
    // decoding hundreds of megabytes.
    setenv("LUMORA_MEMORY_LIMIT", "67108864", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const funciones::ImageRead read = funciones::open_image_bgr(data, size);
    if (!read.ok()) {
        require(!funciones::read_failure_reason(read.failure).isEmpty(), "a refused file without a reason");
        return 0;
    }
    const cv::Mat &image = read.image;
    require(image.channels() == 3, "the opening step gave a picture that is not BGR");
    require(image.depth() == CV_8U || image.depth() == CV_16U || image.depth() == CV_32F,
        "the opening step gave a sample type the program does not carry");
    if (image.depth() == CV_32F)
        require(cv::checkRange(image, true), "the opening step let a non-finite sample through");

    const cv::Mat small
        = image(cv::Rect(0, 0, std::min(image.cols, largest_side), std::min(image.rows, largest_side))).clone();
    const cv::Mat restored = funciones::restore_image_frequency_domain(
        small, funciones::default_p, funciones::default_q, funciones::default_k);
    require(restored.size() == small.size() && restored.type() == small.type(), "restoration changed the layout");
    if (restored.depth() == CV_32F)
        require(cv::checkRange(restored, true), "the restoration returned a non-finite sample");
    const cv::Mat enhanced = funciones::apply_clahe_bgr(restored, 2.0);
    require(enhanced.type() == CV_8UC3, "the enhancement is not 8-bit colour");

    std::vector<uchar> bytes;
    require(cv::imencode(".png", enhanced, bytes) && !bytes.empty(), "the enhanced picture could not be encoded");
    require(cv::imencode(".tif", restored, bytes) && !bytes.empty(), "the restored picture could not be encoded");
    return 0;
}
