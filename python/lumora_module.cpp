// The Python module `lumora`: numpy arrays in and out of the image library.
//
// This file only checks arguments, wraps arrays and turns errors into Python
// exceptions. Reading, the checks on parameters and memory, the work and writing are
// the library's per-picture routine (funciones/trabajo.h), the one
// `lumora-cli` runs, so a picture read, refused, restored or written here is read, refused, restored or
// written exactly as `lumora-cli` does it, with the same reasons.
//
// Every call that touches pixels or files lets go of the interpreter lock while it
// runs, so Python threads working on different images run side by side.

#include "funciones/auto/parametros_auto.h"
#include "funciones/base/motivos.h"
#include "funciones/base/parametros.h"
#include "funciones/base/recursos.h"
#include "funciones/escritura/guardado.h"
#include "funciones/imagen_utils.h"
#include "funciones/lectura/lectura.h"
#include "funciones/nombres.h"
#include "funciones/restauracion/velo.h"
#include "funciones/trabajo.h"

#include <QFile>
#include <QString>

#include <opencv2/core.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Errors raised as Python's MemoryError and OSError with a reason: thrown anywhere
// (also while the interpreter lock is released) and set as Python exceptions by the
// translator registered below, once the lock is held again.
struct MemoryRefusal {
    std::string message;
};
struct FileFailure {
    std::string message;
};

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// CV_8U, CV_16U or CV_32F for the sample types the library works with; -1 otherwise.
int cv_depth_of(const py::dtype &dtype)
{
    if (dtype.equal(py::dtype::of<std::uint8_t>()))
        return CV_8U;
    if (dtype.equal(py::dtype::of<std::uint16_t>()))
        return CV_16U;
    if (dtype.equal(py::dtype::of<float>()))
        return CV_32F;
    return -1;
}

py::dtype dtype_of(int depth)
{
    switch (depth) {
    case CV_8U:
        return py::dtype::of<std::uint8_t>();
    case CV_16U:
        return py::dtype::of<std::uint16_t>();
    case CV_32F:
        return py::dtype::of<float>();
    default:
        throw std::logic_error("the image library gave an image of an unexpected sample type");
    }
}

std::string shape_text(const py::array &array)
{
    return py::str(array.attr("shape"));
}

// An image argument as the library takes it: a header over the caller's pixels when
// they are C-contiguous and aligned, otherwise over one C-contiguous copy.
struct InputImage {
    py::array array; // owns or borrows the pixels `mat` points at
    cv::Mat mat;
};

InputImage input_image(const py::handle &object)
{
    if (!py::isinstance<py::array>(object))
        throw py::type_error("image must be a numpy array (height × width or height × width × channels), got "
            + std::string(py::str(py::type::handle_of(object).attr("__name__"))));
    py::array array = py::reinterpret_borrow<py::array>(object);
    const int depth = cv_depth_of(array.dtype());
    if (depth < 0)
        throw py::type_error("image dtype " + std::string(py::str(array.dtype()))
            + " is not supported; use uint8, uint16 or float32 (in the machine's byte order)");
    const py::ssize_t ndim = array.ndim();
    const bool grey_or_colour = ndim == 2 || (ndim == 3 && (array.shape(2) == 1 || array.shape(2) == 3));
    if (!grey_or_colour) {
        std::string hint;
        if (ndim == 3 && array.shape(2) == 4)
            hint = "; drop the alpha channel first (image[..., :3])";
        throw py::value_error("image must be height × width (grey) or height × width × 3 (BGR colour), got shape "
            + shape_text(array) + hint);
    }
    if (array.size() == 0)
        throw py::value_error("image is empty (shape " + shape_text(array) + ")");
    if (array.shape(0) > INT_MAX || array.shape(1) > INT_MAX)
        throw py::value_error("image is too large (shape " + shape_text(array) + ")");

    // Read in place when the samples lie row after row; otherwise one copy that does.
    constexpr int wanted = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if ((array.flags() & wanted) != wanted)
        array = py::module_::import("numpy").attr("require")(array, py::none(), "CA");

    const int rows = static_cast<int>(array.shape(0));
    const int cols = static_cast<int>(array.shape(1));
    const int channels = ndim == 3 ? static_cast<int>(array.shape(2)) : 1;
    cv::Mat mat(rows, cols, CV_MAKETYPE(depth, channels), const_cast<void *>(array.data()));
    return { std::move(array), mat };
}

// A numpy array over the image's own pixels (no copy); it keeps the image alive.
// `grey_as_2d`: a one-channel image becomes height × width, else height × width × 1.
py::array to_array(cv::Mat image, bool grey_as_2d)
{
    const py::dtype dtype = dtype_of(image.depth());
    const auto sample = static_cast<py::ssize_t>(image.elemSize1());
    const auto channels = static_cast<py::ssize_t>(image.channels());
    std::vector<py::ssize_t> shape { image.rows, image.cols };
    std::vector<py::ssize_t> strides { static_cast<py::ssize_t>(image.step[0]), sample * channels };
    if (channels > 1 || !grey_as_2d) {
        shape.push_back(channels);
        strides.push_back(sample);
    }
    void *data = image.data;
    auto owner = std::make_unique<cv::Mat>(std::move(image));
    py::capsule base(owner.get(), [](void *mat) { delete static_cast<cv::Mat *>(mat); });
    owner.release();
    return py::array(dtype, std::move(shape), std::move(strides), data, base);
}

// Parameters the library's functions expect: finite and greater than 0.
void check_positive(const char *name, double value)
{
    if (!std::isfinite(value) || !(value > 0.0))
        throw py::value_error(std::string(name) + " must be a finite number greater than 0, got "
            + std::string(py::str(py::float_(value))));
}

// The samples the work refuses, as reading a file refuses them (NaN, infinity).
void check_samples(const cv::Mat &image, const char *what)
{
    const funciones::ImageRead checked = funciones::to_working_samples(image);
    if (!checked.ok())
        throw py::value_error(
            std::string("cannot ") + what + " the image: " + utf8(funciones::read_failure_reason(checked.failure)));
}

std::string describe(const InputImage &input)
{
    return "array of shape " + shape_text(input.array) + " and dtype " + std::string(py::str(input.array.dtype()));
}

// Checks `work` on `input` and runs it with the interpreter lock released.
cv::Mat run_work(const InputImage &input, const funciones::Work &work, const char *what)
{
    const QString label = QString::fromStdString(describe(input));
    const cv::Mat &mat = input.mat;
    py::gil_scoped_release unlocked;
    check_samples(mat, what);
    try {
        funciones::check_parameters(work, mat.rows, mat.cols);
    } catch (const funciones::WorkFailure &e) {
        throw py::value_error(utf8(e.message));
    }
    try {
        funciones::check_memory(label, mat.rows, mat.cols, mat.channels(), mat.depth(), work);
    } catch (const funciones::WorkFailure &e) {
        throw MemoryRefusal { utf8(e.message) };
    }
    return funciones::process(mat, work);
}

// A path as str, bytes or os.PathLike, in the file system's own encoding, named as
// the tool names an argument: bytes that are not valid UTF-8 stay recognisable (and
// are refused by reading and writing with the tool's reason) instead of becoming
// replacement characters that two different names share. A NUL byte, which would
// cut the name short, is refused as Python's own functions refuse it.
QString path_argument(const py::handle &path)
{
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    const std::string bytes(encoded);
    if (bytes.find('\0') != std::string::npos)
        throw py::value_error("path contains an embedded null byte");
    return funciones::decode_native_name(QByteArray::fromStdString(bytes));
}

py::array restore(const py::handle &image, double p, double q, double k, bool field, bool veil)
{
    check_positive("p", p);
    check_positive("q", q);
    check_positive("k", k);
    const InputImage input = input_image(image);
    funciones::Work work;
    work.restore = funciones::RestoreParams {};
    work.restore->filter = { p, q, k };
    work.field_aware = field;
    work.veil = veil;
    cv::Mat result = run_work(input, work, "restore");
    return to_array(std::move(result), input.array.ndim() == 2);
}

// The veil step alone (funciones/velo.h): the picture itself where no veil is found.
py::array remove_veil(const py::handle &image)
{
    const InputImage input = input_image(image);
    cv::Mat result;
    {
        py::gil_scoped_release unlocked;
        check_samples(input.mat, "remove the veil of");
        result = funciones::remove_veil(input.mat).clone();
    }
    return to_array(std::move(result), input.array.ndim() == 2);
}

// The veil and clarity estimates, as the last columns of `lumora-cli suggest`.
py::dict clarity(const py::handle &image)
{
    const InputImage input = input_image(image);
    funciones::VeilEstimate veil;
    funciones::ClarityEstimate clear;
    {
        py::gil_scoped_release unlocked;
        check_samples(input.mat, "read the clarity of");
        const funciones::ParameterSuggestion s = funciones::suggest_parameters(input.mat);
        veil = funciones::estimate_veil(input.mat);
        clear = funciones::estimate_clarity(input.mat, veil, s.estimates.noise);
    }
    py::dict out;
    out["haze"] = clear.haze;
    out["clarity"] = clear.clarity;
    out["grade"] = funciones::grade_name(clear.grade);
    out["veil_found"] = veil.found;
    return out;
}

py::array clahe(const py::handle &image, double clip)
{
    check_positive("clip", clip);
    const InputImage input = input_image(image);
    cv::Mat result = run_work(input, funciones::Work { std::nullopt, clip }, "enhance");
    return to_array(std::move(result), false);
}

py::array read_picture(const py::handle &path)
{
    const QString file = path_argument(path);
    cv::Mat image;
    {
        py::gil_scoped_release unlocked;
        try {
            image = funciones::read_input(file).image;
        } catch (const funciones::WorkFailure &e) {
            if (e.out_of_memory)
                throw MemoryRefusal { utf8(e.message) };
            throw FileFailure { utf8(e.message) };
        }
    }
    return to_array(std::move(image), true);
}

void write_picture(const py::handle &path, const py::handle &image)
{
    const QString file = path_argument(path);
    const InputImage input = input_image(image);
    py::gil_scoped_release unlocked;
    try {
        funciones::check_output_path(file);
    } catch (const funciones::WorkFailure &e) {
        throw FileFailure { utf8(e.message) };
    }
    try {
        // As it is: no work changes the layout of what is written.
        funciones::check_format_holds(
            funciones::output_extension(file), input.mat.channels(), input.mat.depth(), funciones::Work {});
    } catch (const funciones::WorkFailure &e) {
        throw py::value_error(utf8(e.message));
    }
    try {
        // An array of the caller's: no source to keep, and its making unknown here.
        funciones::SaveContext context;
        context.processing_known = false;
        funciones::write_output(file, input.mat, context);
    } catch (const funciones::WorkFailure &e) {
        throw FileFailure { utf8(e.message) };
    }
}

void set_num_threads(int count)
{
    if (count < 0)
        throw py::value_error("the thread count must be 0 (one per core) or more, got " + std::to_string(count));
    funciones::set_thread_count(count);
}

void translate_errors(std::exception_ptr error)
{
    // Memory running out is worded as the tool words it, whichever library ran out.
    if (funciones::is_out_of_memory(error)) {
        PyErr_SetString(PyExc_MemoryError, "not enough memory");
        return;
    }
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const MemoryRefusal &e) {
        PyErr_SetString(PyExc_MemoryError, e.message.c_str());
    } catch (const FileFailure &e) {
        PyErr_SetString(PyExc_OSError, e.message.c_str());
    } catch (const cv::Exception &e) {
        PyErr_SetString(PyExc_RuntimeError, utf8(QString::fromLocal8Bit(e.what()).simplified()).c_str());
    }
}

// The automatic parameters and what they rest on, as the columns of `lumora-cli suggest`.
py::dict suggest(const py::handle &image)
{
    const InputImage input = input_image(image);
    funciones::ParameterSuggestion s;
    const QString label = QString::fromStdString(describe(input));
    {
        py::gil_scoped_release unlocked;
        check_samples(input.mat, "suggest parameters for");
        try {
            funciones::check_suggestion_memory(label, input.mat.rows, input.mat.cols, input.mat.channels());
        } catch (const funciones::WorkFailure &e) {
            throw MemoryRefusal { utf8(e.message) };
        }
        s = funciones::suggest_parameters(input.mat);
    }
    const funciones::ParameterEstimates &e = s.estimates;
    py::dict out;
    out["p"] = s.filter.p;
    out["q"] = s.filter.q;
    out["k"] = s.filter.K;
    out["blur_found"] = e.blur_found;
    out["blur_p"] = e.blur_p;
    out["blur_c"] = e.blur_c;
    out["noise"] = e.noise;
    out["compressed"] = e.compressed;
    out["predicted_error_ratio"] = e.predicted_error_ratio;
    out["jpeg_quality"] = e.jpeg_quality;
    out["field_found"] = e.field_found;
    out["mode"] = funciones::auto_mode_name(s.mode);
    return out;
}

} // namespace

PYBIND11_MODULE(lumora, m)
{
    m.doc() = "Restoration and enhancement of fundus photographs on numpy arrays.\n\n"
              "Images are numpy arrays of height × width (grey) or height × width × 3 (colour, BGR order as\n"
              "OpenCV's Python module gives them) with uint8, uint16 or float32 samples. Results equal what\n"
              "lumora-cli writes for the same pixels. Every function releases the interpreter lock while it\n"
              "works, so threads working on different images run in parallel.";
    m.attr("__version__") = LUMORA_VERSION;
    py::register_exception_translator(translate_errors);

    m.def("restore", &restore, py::arg("image"), py::arg("p") = funciones::default_p,
        py::arg("q") = funciones::default_q, py::arg("k") = funciones::default_k, py::arg("field") = false,
        py::arg("veil") = false,
        "Restores a blurred fundus photograph by a regularised inverse filter in the frequency domain\n"
        "(shape p, width q, regularisation K, each greater than 0); with field=True field-aware (the\n"
        "retina continued past the rim of the field of view and across the borders, surround and rim\n"
        "kept as they came). Returns a new array of the image's\n"
        "shape and dtype, equal to what `lumora-cli restore` (with --field) gives. Raises TypeError for another\n"
        "dtype, ValueError for a wrong shape, an empty image, a NaN or infinite sample or parameters\n"
        "whose filter is not finite, MemoryError when the work does not fit in the memory available.\n"
        "With veil=True the veil of scattered light is removed first where one is found, as\n"
        "`lumora-cli restore --veil` does.");
    m.def("remove_veil", &remove_veil, py::arg("image"),
        "Removes the veil of scattered light (cataract, media opacity) inside the field of view, as the\n"
        "veil step of `lumora-cli restore --veil` does, and evens the illumination under it; the surround\n"
        "is left as it is. Returns a new array of the image's shape and dtype, a copy of the image where\n"
        "no veil is found (a grey image never shows one). Errors as restore().");
    m.def("clarity", &clarity, py::arg("image"),
        "How clearly the image shows the retina, as the last columns of `lumora-cli suggest`: a dict\n"
        "with haze (the mean share of scattered light inside the field, 0 … 1), clarity (0 … 1, from the\n"
        "veil, the small vessels' detail and the noise), grade ('good', 'usable' or 'reject') and\n"
        "veil_found (the veil step would remove one). Errors as restore().");
    m.def("clahe", &clahe, py::arg("image"), py::arg("clip") = funciones::default_clip,
        "Contrast-limited adaptive histogram equalisation of the lightness (8 × 8 tiles, contrast\n"
        "limit `clip` > 0). Returns a new uint8 BGR array (height × width × 3), equal to what\n"
        "`lumora-cli clahe` gives; a grey image is enhanced as colour. Errors as restore().");
    m.def("suggest", &suggest, py::arg("image"),
        "Suggests p, q and k for restoring the image, read from its spectrum, as `lumora-cli suggest`\n"
        "does: a dict with p, q, k (on the window's slider grid) and the estimates they rest on\n"
        "(blur_found, blur_p, blur_c, noise, compressed, predicted_error_ratio, jpeg_quality, field_found,\n"
        "mode: plain, field or none, how --auto restores). Where no blur is\n"
        "found the suggestion is the setting that changes the picture least. Errors as restore().");
    m.def("read", &read_picture, py::arg("path"),
        "Reads a picture as lumora-cli does: grey as height × width, colour as height × width × 3 BGR\n"
        "(an alpha channel is dropped), uint8, uint16 or float32 samples. A missing, damaged or\n"
        "unreadable file raises OSError with the reason lumora-cli gives.");
    m.def("write", &write_picture, py::arg("path"), py::arg("image"),
        "Writes an image in the format of the path's extension (.png when it has none), keeping its\n"
        "sample type where the format holds it and scaling to 8 bits otherwise, as lumora-cli does.\n"
        "The file is written to a temporary file, flushed and renamed over the path, so an existing\n"
        "file is replaced whole or left untouched. Raises ValueError when the format cannot hold the\n"
        "image and OSError when the file cannot be written.");
    m.def("set_num_threads", &set_num_threads, py::arg("count"),
        "Threads each restoration uses (0: one per core, the default). With several Python threads\n"
        "restoring at once, 1 each lets them share the cores instead of contending for them.");
    m.def("get_num_threads", &funciones::thread_count, "Threads each restoration uses.");
}
