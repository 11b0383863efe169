#pragma once

// The one routine every front end runs on a picture: read -> convert -> check ->
// process -> write. The command-line tool's restore, clahe and each image of a batch,
// and the Python module, go through it, so a rule about decoding, memory or writing
// added here holds for all of them. Failures are thrown as WorkFailure (motivos.h),
// worded in English; each front end maps them to its own kind of error.

#include "funciones/archivos.h"
#include "funciones/auto/parametros_auto.h"
#include "funciones/base/motivos.h"
#include "funciones/base/parametros.h"
#include "funciones/escritura/dicom.h"
#include "funciones/escritura/guardado.h"
#include "funciones/lectura/lectura.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/restauracion/velo.h"

#include <QString>

#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace funciones {

// The enhancement's contrast limit when none is given.
inline constexpr double default_clip = 2.0;

struct RestoreParams {
    FilterParams filter;
    // Field-aware (dehaze.h), or, with automatic parameters, not restored at all: what
    // the output's name and provenance record.
    funciones::NamedRestoration kind = funciones::NamedRestoration::plain;
    // Why automatic parameters left the picture as it was (kind not_restored).
    QString not_restored;
};

// What is done to each image: the restoration, the enhancement, or the enhancement of
// the restoration (the window's order). At least one of the two is set.
struct Work {
    std::optional<RestoreParams> restore;
    std::optional<double> clahe_clip;
    // The restoration's parameters are suggested for each image from its spectrum
    // (suggest_parameters) instead of taken from `restore`, which must still be set.
    // They come with their mode: field-aware where a field of view is found, or none
    // (the input's pixels are written as they are) where no setting is expected to
    // improve the picture.
    bool automatic = false;
    // The run whose derived DICOM series the outputs join (a batch's); each output a
    // series of its own when null.
    std::shared_ptr<funciones::DerivedSeriesRun> dicom_run = nullptr;
    // The veil of scattered light is removed first where one is found (velo.h); Auto
    // removes it where it finds one whether or not this is set.
    bool veil = false;
    // run_one reads the input's haze, clarity and grade for the caller's record (a
    // batch's manifest).
    bool read_clarity = false;
    // The restoration is field-aware (restore --field); automatic parameters choose it themselves.
    bool field_aware = false;
};

// Size and sample type of a decoded input, as the manifest reports it.
struct ImageInfo {
    int width = 0;
    int height = 0;
    int channels = 0;
    int depth = -1; // CV_8U, CV_16U, …
    int frames = 1; // a multi-frame file's count; only its first frame is read
};

// "8-bit", "16-bit", "32-bit float", … for a CV_ depth.
[[nodiscard]] QString sample_type_name(int depth);

// Checks what can be checked of an output before any image is read: a name the
// system can be given, a writer for its extension, an existing folder, not a folder
// itself. Throws WorkFailure.
void check_output_path(const QString &path);

// Refuses an output that is the input itself under any spelling: the same path, the
// path the writer gives it (".png" appended to a name without extension), a link to
// the input or another name of it. Throws WorkFailure.
void check_not_the_input(const QString &input, const QString &output);

// True when OpenCV has an encoder for `ext` (".png", dot included).
[[nodiscard]] bool have_writer(const QString &ext);

// Checks that the format of `ext` can store the result `work` makes of an image with
// this channel count and sample type, before any work is spent on it. Throws
// WorkFailure with the reason.
void check_format_holds(const QString &ext, int channels, int depth, const Work &work);

// The channel count and sample type `work` gives an input of `channels` and `depth`.
[[nodiscard]] std::pair<int, int> result_layout(int channels, int depth, const Work &work);

// Reads `path` as the window does (read_image_file, to_working_samples) and brings it
// to what the image functions take: grey or BGR (an alpha channel is dropped). Throws WorkFailure when it cannot be
// read or has 2 channels. The colour profile and, for DICOM, the source's attributes and frame count come with the
// picture.
[[nodiscard]] funciones::ImageRead read_input(const QString &path);

// Refuses restoration parameters whose filter is not finite at every frequency of a
// rows × cols image (NaN samples would silently become a black picture), saying
// why. Without a size, only what fails for every size is checked, so that a command
// can refuse before reading anything. Throws WorkFailure of kind parameters.
void check_parameters(const Work &work, int rows = 1, int cols = 1);

// Bytes `work` on a rows × cols image of `channels` and sample `depth` has still to
// allocate at its peak (less what the restoration holds from an earlier run),
// saturated at SIZE_MAX: what check_memory, and the window before each of its runs,
// compare with the memory the process may still allocate.
[[nodiscard]] std::size_t work_memory_need(int rows, int cols, int channels, int depth, const Work &work);

// Refuses `work` on a rows × cols image of `channels` and sample `depth` when its peak
// memory need is more than the process may still allocate (funciones/memoria.h),
// saying both, instead of letting the system end the process part way. Throws WorkFailure.
void check_memory(const QString &input, int rows, int cols, int channels, int depth, const Work &work);

// The same for suggesting parameters alone (suggest): its transforms of the image's
// rows take no more than the spectra a restoration keeps. Throws WorkFailure.
void check_suggestion_memory(const QString &input, int rows, int cols, int channels);
// What the veil step read from an image and did to it.
struct VeilDone {
    funciones::VeilEstimate estimate;
    bool removed = false;
};

// The veil step (velo.h) on `image`, as every front end takes it: the veil estimated
// (unless `done` already holds this very image's estimate) and removed where one is
// found. Returns the lifted picture, the image itself when none was found; `done`
// says what was read and whether it was removed.
[[nodiscard]] cv::Mat lift_veil(const cv::Mat &image, VeilDone &done);

// The restoration of `image` with `filter` in `mode`, as every front end makes it. With
// `spectra`, the forward transforms held there are reused when they are `image`'s
// and, with `keep`, the image's own are left there for its next restoration
// (restore_image_keeping_spectra); without, a fresh restoration. The same pixels
// either way.
[[nodiscard]] cv::Mat restore(const cv::Mat &image, const FilterParams &filter,
    RestorationMode mode = RestorationMode::plain, ImageSpectra *spectra = nullptr, bool keep = false);

// The contrast enhancement (clahe.h) with `clip`, a grey picture made three equal
// channels first: always 8-bit colour.
[[nodiscard]] cv::Mat enhance(cv::Mat image, double clip);

// What a picture is restored with on a suggestion: its parameters, field-aware in
// mode field, and in mode none not restored at all, with why.
[[nodiscard]] RestoreParams restoration_of(const ParameterSuggestion &suggestion);

// Runs `work` on `image` (consumed, so its memory goes before the result is encoded).
// With Work::automatic the suggestion is made from the forward transforms the
// restoration then reuses, and stored in `suggestion` when given. With Work::veil or
// Work::automatic the veil is estimated first and removed where found (stored in
// `veil` when given); Auto then suggests for the lifted picture.
[[nodiscard]] cv::Mat process(
    cv::Mat image, const Work &work, funciones::ParameterSuggestion *suggestion = nullptr, VeilDone *veil = nullptr);

// Writes `result` to `path` in the format of its extension, keeping the sample type
// where the format holds it and scaling to 8 bits otherwise; atomic (a temporary
// file renamed over the target). False, with why in `why` when given, on failure.
// The provenance and the source's profile (and DICOM attributes, for ".dcm") are
// recorded from `context` (funciones/guardado.h).
[[nodiscard]] bool write_picture(
    const QString &path, cv::Mat result, const funciones::SaveContext &context, WriteFailure *why = nullptr);

// The same, throwing WorkFailure with the reason.
void write_output(const QString &path, cv::Mat result, const funciones::SaveContext &context);

// What was done to the picture, for the text recorded inside the saved file: the
// restoration (none when it was not restored), the enhancement's clip, the haze of a
// veil that was removed.
[[nodiscard]] funciones::Processing processing_of(const std::optional<RestoreParams> &restore,
    std::optional<double> clahe_clip, std::optional<double> veil_haze = std::nullopt);
// The same for `work`.
[[nodiscard]] funciones::Processing processing_of(const Work &work, std::optional<double> veil_haze = std::nullopt);

// Bytes the work on an image of this size and type needs at its peak, the decoded
// input and the result included: what a scheduler compares with the memory it may
// give the image.
[[nodiscard]] double estimated_peak_bytes(const ImageInfo &info, const Work &work);

// Called once the image is read and checked, right before the work: where a caller
// waits for the memory the image needs.
using BeforeWork = std::function<void(const ImageInfo &)>;

// What the routine did to one file.
struct JobResult {
    ImageInfo info; // what was read
    QString output; // where the result went
    std::optional<RestoreParams> restored_with; // the restoration's parameters, when it ran
    std::optional<funciones::ParameterSuggestion> suggestion; // with Work::automatic
    bool veil_removed = false;
    // How clearly the input showed the retina, read before the work (with
    // Work::read_clarity).
    std::optional<funciones::ClarityEstimate> clarity;
};

// The output path for the parameters an image is restored with (with Work::automatic
// they are known only once the image is read) and whether the veil was removed.
using OutputName = std::function<QString(const std::optional<RestoreParams> &, bool veil_removed)>;

// The whole routine for one file (check_not_the_input first, and again on the
// output named after the parameters used); returns what was read. Throws WorkFailure
// (of kind parameters for ones not finite at its size) without writing anything on any error; a DICOM output of a
// picture that is not DICOM is refused before any work.
ImageInfo run_one(const QString &input, const QString &output, const Work &work, const BeforeWork &before_work = {});
// The same, writing to the path `output_for` gives for the parameters used.
JobResult run_one(
    const QString &input, const OutputName &output_for, const Work &work, const BeforeWork &before_work = {});

} // namespace funciones
