#include "trabajo.h"

#include "funciones/archivos.h"
#include "funciones/base/formatos.h"
#include "funciones/base/memoria.h"
#include "funciones/base/muestras.h"
#include "funciones/escritura/guardado.h"
#include "funciones/imagen_utils.h"
#include "funciones/lectura/lectura.h"
#include "funciones/nombres.h"
#include "funciones/restauracion/clahe.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/restauracion/transferencia.h"

#include <QDir>
#include <QFileInfo>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace funciones {

QString sample_type_name(int depth)
{
    switch (depth) {
    case CV_8U:
        return QStringLiteral("8-bit");
    case CV_8S:
        return QStringLiteral("8-bit signed");
    case CV_16U:
        return QStringLiteral("16-bit");
    case CV_16S:
        return QStringLiteral("16-bit signed");
    case CV_32S:
        return QStringLiteral("32-bit signed");
    case CV_32F:
        return QStringLiteral("32-bit float");
    case CV_64F:
        return QStringLiteral("64-bit float");
    default:
        return QStringLiteral("unknown");
    }
}

bool have_writer(const QString &ext)
{
    return ext.size() > 1 && ext.startsWith(QLatin1Char('.'))
        && (funciones::is_dicom_extension(ext) || cv::haveImageWriter(("x" + ext).toStdString()));
}

void check_output_path(const QString &path)
{
    if (name_is_undecodable(path))
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("cannot write '%1': %2").arg(printable_name(path), undecodable_name_reason()) };
    const QString ext = output_extension(path);
    if (!have_writer(ext))
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("no image format for the extension '%1' of '%2'").arg(ext, path) };
    const QFileInfo info(path);
    if (!info.absoluteDir().exists())
        throw WorkFailure {
            WorkFailure::Kind::failed,
            QStringLiteral("the output folder '%1' does not exist").arg(QDir::toNativeSeparators(info.absolutePath()))
        };
    if (info.isDir())
        throw WorkFailure { WorkFailure::Kind::failed, QStringLiteral("'%1' is a folder").arg(path) };
    // A pipe, a device or a loop of links is refused before any work, as the writer
    // would refuse it after.
    if (const std::optional<funciones::WriteFailure> refused
        = funciones::target_refusal(funciones::output_target(path)))
        throw WorkFailure {
            WorkFailure::Kind::failed,
            QStringLiteral("cannot write '%1': %2").arg(printable_name(path), funciones::write_failure_reason(*refused))
        };
}

std::pair<int, int> result_layout(int channels, int depth, const Work &work)
{
    if (work.clahe_clip)
        return { 3, CV_8U }; // the enhancement always gives 8-bit colour
    return { channels, depth };
}

void check_format_holds(const QString &ext, int channels, int depth, const Work &work)
{
    auto [out_channels, out_depth] = result_layout(channels, depth, work);
    if (!format_keeps_depth(ext, out_depth))
        out_depth = CV_8U;
    if (funciones::is_dicom_extension(ext))
        return; // grey or colour, 8 or 16 bits: all it is ever given
    // Encoders state their own limits (PGM takes one channel, some take no 16-bit
    // colour), so a small image of the result's layout asks the encoder itself; 64
    // pixels a side, since JPEG 2000's encoder refuses pictures smaller than its
    // resolution levels need (32 pixels).
    const cv::Mat probe(64, 64, CV_MAKETYPE(out_depth, out_channels), cv::Scalar::all(0));
    bool ok = false;
    try {
        std::vector<uchar> bytes;
        ok = funciones::encode_image(ext, probe, bytes, format_encoder_params(ext, out_depth)) && !bytes.empty();
    } catch (const cv::Exception &) {
        ok = false;
    }
    if (!ok)
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("the format '%1' cannot hold a %2 image of %3 channel(s)")
                .arg(ext, sample_type_name(out_depth))
                .arg(out_channels) };
}

funciones::ImageRead read_input(const QString &path)
{
    if (name_is_undecodable(path))
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("cannot read '%1': %2; rename it to work on it")
                .arg(printable_name(path), undecodable_name_reason()) };
    // The window's checked reading and sample conversion; the reason goes in the line.
    funciones::ImageRead read = funciones::read_working_image(path);
    if (!read.ok())
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("cannot read '%1': %2").arg(path, funciones::read_failure_reason(read.failure)),
            read.failure.memory() };
    if (read.image.channels() == 4)
        cv::cvtColor(read.image, read.image, cv::COLOR_BGRA2BGR);
    else if (read.image.channels() == 2)
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("'%1' has 2 channels; grey, colour or colour with alpha are supported").arg(path) };
    return read;
}

void check_parameters(const Work &work, int rows, int cols)
{
    if (!work.restore)
        return;
    const FilterParams &r = work.restore->filter;
    if (funciones::restoration_filter_finite(rows, cols, r.p, r.q, r.K))
        return;
    QString why;
    if (!std::isfinite(funciones::transfer_scale(r.p, r.q)))
        why = QStringLiteral("its scale √(((1 − q)/q)² · Γ(1/p)/Γ(3/p)) is not finite");
    else if (!std::isfinite(funciones::transfer_coefficient(r.p, r.q)))
        why = QStringLiteral("(A/2)^p overflows");
    else if (funciones::filter_regularisation(r.K) == 0.0)
        why = QStringLiteral("K/10 rounds to 0 where H does, at the high frequencies of a %1 × %2 image")
                  .arg(cols)
                  .arg(rows);
    else
        why = QStringLiteral("(u² + v²)^p overflows at the high frequencies of a %1 × %2 image").arg(cols).arg(rows);
    throw WorkFailure { WorkFailure::Kind::parameters,
        QStringLiteral("p = %1, q = %2, K = %3 make the transfer function not finite: %4")
            .arg(r.p)
            .arg(r.q)
            .arg(r.K)
            .arg(why) };
}

namespace {

// Peak bytes of the work itself, its input excluded (see funciones/dehaze.h and
// memoria.h); with `to_allocate`, less what the restoration already holds from an
// earlier run.
double work_memory_bytes(int rows, int cols, int channels, int depth, const Work &work, bool to_allocate)
{
    double need = 0;
    if (work.restore)
        need = static_cast<double>(to_allocate ? funciones::restoration_memory_to_allocate(rows, cols, channels, depth)
                                               : funciones::restoration_memory_bytes(rows, cols, channels, depth));
    // The lifted picture lives beside the input while the veil is removed.
    if (work.veil || work.automatic)
        need += static_cast<double>(rows) * cols * channels * static_cast<double>(CV_ELEM_SIZE1(CV_MAKETYPE(depth, 1)));
    // A field-aware restoration also holds its continuation.
    if (work.restore && work.field_aware)
        need += static_cast<double>(funciones::field_aware_restoration_memory_bytes(rows, cols, channels, depth)
            - funciones::restoration_memory_bytes(rows, cols, channels, depth));
    // The suggestion's spectra live through the restoration that reuses them.
    if (work.restore && work.automatic)
        need += static_cast<double>(funciones::ImageSpectra::bytes_for(rows, cols, channels));
    if (work.clahe_clip) {
        // The enhancement's input stays alive through it: the restoration's result, or
        // the colour copy a grey input is given first.
        const double sample = static_cast<double>(CV_ELEM_SIZE1(CV_MAKETYPE(depth, 1)));
        double held = 0.0;
        if (work.restore)
            held += static_cast<double>(rows) * cols * channels * sample;
        if (channels == 1)
            held += static_cast<double>(rows) * cols * 3 * sample;
        const double enhancement = static_cast<double>(funciones::enhancement_memory_bytes(rows, cols, 3, depth));
        need = std::max(need, enhancement + held);
    }
    return need;
}

} // namespace

std::size_t work_memory_need(int rows, int cols, int channels, int depth, const Work &work)
{
    const double total = work_memory_bytes(rows, cols, channels, depth, work, true);
    return total < static_cast<double>(SIZE_MAX) ? static_cast<std::size_t>(total) : std::size_t(SIZE_MAX);
}

void check_memory(const QString &input, int rows, int cols, int channels, int depth, const Work &work)
{
    const std::size_t need = work_memory_need(rows, cols, channels, depth, work);
    const std::size_t available = funciones::available_memory_bytes();
    if (need > available)
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("not enough memory for '%1': the work needs %2, %3 available")
                .arg(input, funciones::format_bytes(need), funciones::format_bytes(available)),
            true };
}

void check_suggestion_memory(const QString &input, int rows, int cols, int channels)
{
    const std::size_t need
        = funciones::padded_estimate(static_cast<double>(funciones::ImageSpectra::bytes_for(rows, cols, channels)));
    const std::size_t available = funciones::available_memory_bytes();
    if (need > available)
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("not enough memory for '%1': suggesting parameters needs %2, %3 available")
                .arg(input, funciones::format_bytes(need), funciones::format_bytes(available)),
            true };
}

cv::Mat lift_veil(const cv::Mat &image, VeilDone &done)
{
    if (done.estimate.field.empty())
        done.estimate = funciones::estimate_veil(image);
    done.removed = false;
    if (!done.estimate.found)
        return image;
    done.removed = true;
    return funciones::remove_veil(image, done.estimate);
}

cv::Mat restore(
    const cv::Mat &image, const FilterParams &filter, RestorationMode mode, ImageSpectra *spectra, bool keep)
{
    if (spectra)
        return funciones::restore_image_keeping_spectra(image, filter.p, filter.q, filter.K, *spectra, keep, mode);
    return mode == RestorationMode::field_aware
        ? funciones::restore_image_field_aware(image, filter.p, filter.q, filter.K)
        : funciones::restore_image_frequency_domain(image, filter.p, filter.q, filter.K);
}

cv::Mat enhance(cv::Mat image, double clip)
{
    if (image.channels() == 1)
        cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
    return funciones::apply_clahe_bgr(image, clip);
}

RestoreParams restoration_of(const ParameterSuggestion &suggestion)
{
    RestoreParams params;
    params.filter = suggestion.filter;
    if (suggestion.mode == funciones::AutoMode::field)
        params.kind = funciones::NamedRestoration::field_aware;
    if (suggestion.mode == funciones::AutoMode::none) {
        params.kind = funciones::NamedRestoration::not_restored;
        params.not_restored = QString::fromStdString(funciones::no_restoration_reason(suggestion));
    }
    return params;
}

cv::Mat process(cv::Mat image, const Work &work, funciones::ParameterSuggestion *suggestion, VeilDone *veil)
{
    if (work.veil || work.automatic) {
        VeilDone done;
        // An estimate the caller already made of this very image is used as it is.
        if (veil)
            done.estimate = veil->estimate;
        image = lift_veil(image, done);
        if (veil)
            *veil = std::move(done);
    }
    if (work.restore && work.automatic) {
        // The suggestion reads the forward transforms the restoration needs anyway, so
        // they are made once.
        funciones::ImageSpectra spectra;
        funciones::compute_image_spectra(image, spectra);
        const funciones::ParameterSuggestion s = funciones::suggest_parameters(image, spectra);
        if (suggestion)
            *suggestion = s;
        if (s.mode == funciones::AutoMode::plain) {
            image = restore(image, s.filter, RestorationMode::plain, &spectra);
        } else if (s.mode == funciones::AutoMode::field) {
            // The continued picture's spectra are other ones; the plain ones go first.
            spectra.clear();
            image = restore(image, s.filter, RestorationMode::field_aware);
        }
        // AutoMode::none: the input's pixels, as they came.
    } else if (work.restore) {
        image = restore(
            image, work.restore->filter, work.field_aware ? RestorationMode::field_aware : RestorationMode::plain);
    }
    if (work.clahe_clip)
        image = enhance(std::move(image), *work.clahe_clip);
    return image;
}

funciones::Processing processing_of(
    const std::optional<RestoreParams> &restore, std::optional<double> clahe_clip, std::optional<double> veil_haze)
{
    funciones::Processing done;
    done.veil_haze = veil_haze;
    if (restore && restore->kind == funciones::NamedRestoration::not_restored) {
        done.not_restored = restore->not_restored;
    } else if (restore) {
        done.filter = restore->filter;
        done.field_aware = restore->kind == funciones::NamedRestoration::field_aware;
    }
    done.clahe_clip = clahe_clip;
    return done;
}

funciones::Processing processing_of(const Work &work, std::optional<double> veil_haze)
{
    return processing_of(work.restore, work.clahe_clip, veil_haze);
}

bool write_picture(const QString &path, cv::Mat result, const funciones::SaveContext &context, WriteFailure *why)
{
    const QString ext = funciones::output_extension(path);
    if (!format_keeps_depth(ext, result.depth()))
        result = funciones::to_8bit_samples(result);
    return funciones::save_picture(path, result, context, format_encoder_params(ext, result.depth()), why);
}

void write_output(const QString &path, cv::Mat result, const funciones::SaveContext &context)
{
    funciones::WriteFailure why;
    if (!write_picture(path, std::move(result), context, &why))
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("cannot write '%1': %2").arg(path, funciones::write_failure_reason(why)) };
}

double estimated_peak_bytes(const ImageInfo &info, const Work &work)
{
    const double pixels = double(info.width) * info.height;
    const double sample = double(CV_ELEM_SIZE1(CV_MAKETYPE(info.depth, 1)));
    const double input = pixels * info.channels * sample;
    const double result = work.clahe_clip ? pixels * 3 : input;
    // The decoded input lives through the work; then the result, an 8-bit copy when
    // the format needs one, and the encoded bytes while writing.
    const double working = input + work_memory_bytes(info.height, info.width, info.channels, info.depth, work, false);
    const double writing = 2 * result + pixels * info.channels;
    return std::max(working, writing);
}

void check_not_the_input(const QString &input, const QString &output)
{
    if (same_file(input, output_target(output)))
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("the output '%1' is the input '%2' itself; write the result to another file")
                .arg(output_target(output), input) };
}

ImageInfo run_one(const QString &input, const QString &output, const Work &work, const BeforeWork &before_work)
{
    return run_one(
        input, [&output](const std::optional<RestoreParams> &, bool) { return output; }, work, before_work)
        .info;
}

JobResult run_one(const QString &input, const OutputName &output_for, const Work &work, const BeforeWork &before_work)
{
    JobResult done;
    check_not_the_input(input, output_for(work.restore, work.veil));
    funciones::ImageRead read = read_input(input);
    cv::Mat image = std::move(read.image);
    done.info = { image.cols, image.rows, image.channels(), image.depth(), read.frames };
    const ImageInfo &info = done.info;
    // The extension does not depend on the parameters.
    const QString ext = funciones::output_extension(output_for(work.restore, work.veil));
    if (funciones::is_dicom_extension(ext) && !read.dicom) {
        funciones::WriteFailure no_source;
        no_source.needs_dicom_source = true;
        throw WorkFailure { WorkFailure::Kind::failed,
            QStringLiteral("cannot write '%1': %2")
                .arg(output_for(work.restore, work.veil), funciones::write_failure_reason(no_source)) };
    }
    check_format_holds(ext, info.channels, info.depth, work);
    // Suggested parameters are on the panel's grid, finite for every size.
    if (!work.automatic)
        check_parameters(work, info.height, info.width);
    // A batch waits here until the image fits beside the others in flight; the check
    // then sees what they have taken.
    if (before_work)
        before_work(info);
    check_memory(input, info.height, info.width, info.channels, info.depth, work);
    funciones::ParameterSuggestion suggestion;
    VeilDone veil;
    // The clarity of the input as read, for the batch's record; the veil estimate is
    // the one the veil step then uses.
    if (work.read_clarity) {
        veil.estimate = funciones::estimate_veil(image);
        done.clarity = funciones::estimate_clarity(image, veil.estimate, -1.0);
    }
    cv::Mat result = process(std::move(image), work, &suggestion, &veil);
    done.restored_with = work.restore;
    done.veil_removed = veil.removed;
    if (done.restored_with && work.field_aware)
        done.restored_with->kind = funciones::NamedRestoration::field_aware;
    if (work.restore && work.automatic) {
        done.suggestion = suggestion;
        done.restored_with = restoration_of(suggestion);
    }
    done.output = output_for(done.restored_with, work.veil || veil.removed);
    // What the file records of its making (the parameters used, suggested ones
    // included), and what it keeps of its source: the colour profile, and for DICOM
    // the patient, study and series it joins.
    Work used = work;
    used.restore = done.restored_with;
    funciones::SaveContext context;
    context.processing = processing_of(used, veil.removed ? std::optional<double>(veil.estimate.haze) : std::nullopt);
    context.icc_profile = read.icc_profile;
    context.dicom = read.dicom;
    context.dicom_run = work.dicom_run;
    if (work.automatic)
        check_not_the_input(input, done.output);
    write_output(done.output, std::move(result), context);
    return done;
}

} // namespace funciones
