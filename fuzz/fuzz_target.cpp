// Fuzz entry: bytes go through what the program does with a file (DICOM included), in its order:
// decode and convert as the opening step does, restore (on a picture cropped so that
// one input stays fast), enhance, encode; a DICOM source also gets its derived
// instance written and read back. Any crash, hang, sanitizer report or NaN in a
// result is a finding; a file the reader refuses is a normal outcome.

#include "funciones/base/parametros.h"
#include "funciones/escritura/dicom.h"
#include "funciones/lectura/lectura.h"
#include "funciones/restauracion/clahe.h"
#include "funciones/restauracion/dehaze.h"

#include <opencv2/imgcodecs.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int largest_side = 96;
bool stop_after_reading = false;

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
    // LUMORA_FUZZ_READ_ONLY=1 stops after the opening step: a hundred times as many
    // inputs a second for the decoders, whose bugs are the likely ones.
    const char *read_only = std::getenv("LUMORA_FUZZ_READ_ONLY");
    stop_after_reading = read_only && read_only[0] == '1';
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
    if (stop_after_reading)
        return 0;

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

    if (read.dicom) {
        // Whatever the source's attributes, the derived instance is refused with a
        // reason or written so that the reader takes it back, pixels unchanged.
        QString why;
        const std::vector<uchar> derived = funciones::encode_derived_dicom(
            *read.dicom, restored, QStringLiteral("fuzz"), QStringLiteral("fuzz"), true, &why);
        if (derived.empty()) {
            require(!why.isEmpty(), "a derived DICOM instance refused without a reason");
            return 0;
        }
        const funciones::ImageRead again = funciones::decode_image(derived.data(), derived.size());
        require(again.ok(), "a derived DICOM instance could not be read back");
        require(again.image.size() == restored.size() && cv::norm(again.image, restored, cv::NORM_INF) == 0,
            "a derived DICOM instance read back with other pixels");
    }
    return 0;
}
