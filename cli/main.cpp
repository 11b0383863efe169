// lumora-cli: the restoration and the enhancement without a window, for scripts and
// datasets. A thin front over the image library: this file picks the sub-command and
// turns its errors into the documented exit status.

#include "commands.h"
#include "funciones/archivos.h"
#include "funciones/base/formatos.h"
#include "funciones/base/memoria.h"
#include "funciones/base/parametros.h"
#include "job_text.h"
#include "options.h"
#include "paths.h"

#include <QString>
#include <QStringList>

#include <opencv2/core/utils/logger.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

namespace {

// The defaults, the extensions and the output name come from where the tool takes
// them, so the help cannot drift from what it does.
const char *const usage_template = R"(Usage:
  lumora-cli restore IN OUT [--p P] [--q Q] [--k K | --auto] [--field] [--veil]
  lumora-cli suggest IN...
  lumora-cli clahe IN OUT [--clip CLIP]
  lumora-cli batch [INPUT...] --out DIR [--list FILE] [--recursive] [--p P] [--q Q]
             [--k K | --auto] [--field] [--veil] [--clahe CLIP] [--format EXT]
             [--jobs N] [--shard K/N] [--overwrite] [--progress|--quiet]
             [--to-pacs NODE]
  lumora-cli pacs echo NODE
  lumora-cli pacs find NODE [--patient ID] [--name PATTERN] [--date FROM-TO]
             [--modality OP] [--study UID] [--show-names]
  lumora-cli pacs get NODE --study UID [--series UID [--instance UID]] --out DIR
  lumora-cli pacs store NODE FILE...
  lumora-cli --help
  lumora-cli --version

Commands:
  restore   Restore a blurred fundus photograph by a regularised inverse filter in
            the frequency domain, with shape p, width q and regularisation K.
  clahe     Enhance local contrast (CLAHE on the lightness channel, 8 x 8 tiles);
            the result is always 8-bit.
  suggest   Print, without restoring, the p, q and K suggested for each input from
            its spectrum, one CSV row each on standard output after a header:
            input, p, q, k, blur_found, blur_p, blur_c (the blur exp(-c s^p) found),
            noise (grey levels), compressed (JPEG blocks found),
            predicted_error_ratio (below 1: the restoration is expected to help)
            jpeg_quality (the quality it was saved at; 0 when not found),
            field_found (a field of view with a dark surround), mode (how
            --auto restores: plain, field, or none when no setting is expected
            to improve the picture), haze (the mean share of scattered light
            over the retina, 0 ... 1), clarity (how clearly the retina shows,
            0 ... 1, from the veil, the vessels' detail and the noise) and grade
            (good at clarity 0.5 or above, usable at 0.25 or above, reject below).
  batch     Restore many photographs in one process (and, with --clahe, enhance
            each restoration), several at once, resumable, with a manifest.
  pacs      Query, retrieve and store with a DICOM archive (see pacs: below).

Options:
  --p P        shape exponent, greater than 0 (default %1)
  --q Q        width parameter, greater than 0 (default %2)
  --k K        regularisation constant, greater than 0 (default %3)
  --auto       restore with the parameters suggest gives for the input (not with
               --p, --q or --k), in the mode it gives; restore says them and the
               mode in one line on standard error. Mode none writes the input's
               pixels, recorded as "not restored: ..." inside the file
  --field      field-aware restoration: the retina is continued smoothly past the
               rim of the field of view and across the borders before filtering,
               and the surround and rim are kept as they came (not with --auto,
               which chooses the mode itself)
  --veil       remove the veil of scattered light (cataract, media opacity) inside
               the field of view first, where one is found; --auto does so on its
               own; the output name gains _velo and its provenance says so
  --clip CLIP  contrast limit, greater than 0 (default %4)
  -h, --help   show this help and exit
  --version    show the version and exit

IN is any image file OpenCV can decode, or a DICOM file (its first frame; a note says
when it holds more) (a grey image is restored as grey; an alpha channel is dropped). A file cut short or with damaged data, one whose header claims
more pixels than fit in memory, and a floating image with a NaN or infinite sample
are refused, saying why; signed samples are shifted to unsigned ones (8 and 16 bits)
or mapped to 0 ... 1 floating (32 bits), 64-bit floating ones become 32-bit.

OUT's extension chooses the format; without one, "%7" is appended. ".dcm" writes a
DICOM instance derived from a DICOM input (patient and study kept, new series);
other inputs are refused. Every output records the program, its version and the
parameters inside the file where the format has a place for text (PNG, JPEG, TIFF,
DICOM), and keeps the input's ICC colour profile in PNG, JPEG and TIFF. The output
keeps the input's sample type (8-bit, 16-bit or floating) where the format can hold
it and is scaled to 8 bits otherwise; floating TIFF is written uncompressed, so it
is lossless. A format that cannot hold the result at all (PGM and a colour image)
is refused before any work. OUT is written to a new temporary file next to it first
and then renamed over OUT in one step, so an existing OUT is either replaced whole
or left untouched.

Before the work, its memory need is compared with what the process may still use
(the system's available memory, the cgroup's limit, ulimit -v, and the variable
LUMORA_MEMORY_LIMIT when set: bytes, or a number with K, M, G or T, multiples of
1024; any other value is wrong usage); work that does not fit fails with both
figures and nothing is written. OUT is never IN itself, by any path or link.

batch:
  INPUT...       files and folders; a folder gives its files with the window's
                 extensions (%5). Each file is done once.
  --out DIR      output folder (created when missing); never an input folder, and
                 never searched for inputs (--recursive passes it by)
  --list FILE    one input path per line; "-" reads standard input
  --recursive    descend into sub-folders and mirror them under DIR
  --auto         restore each image with its own suggested p, q and K (see
                 suggest); its output name and manifest row record them, and a
                 resumed run skips an image whose output exists with any values;
                 an image Auto leaves as it was (mode none) is written as read,
                 and its row's message says "not restored: ..." and why
  --field        field-aware restoration (see restore); names get _campo after
                 the parameters
  --clahe CLIP   enhance each restoration with this contrast limit
  --format EXT   write this format (png, tif, ...) instead of the input's
  --jobs N       images at once (default: one per core, each with one transform
                 thread); fewer start when the memory available would not hold them
  --shard K/N    only the images whose position in the sorted list is K modulo N;
                 inside a Slurm job array the shard comes from SLURM_ARRAY_TASK_ID,
                 SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_COUNT and, for a stepped
                 array, SLURM_ARRAY_TASK_STEP
  --overwrite    redo images whose output exists (by default they are skipped, so
                 a stopped run started again finishes the rest)
  --progress     show progress even when standard error is not a terminal
                 (one line per image there)
  --quiet        nothing but the errors
  --to-pacs NODE store each DICOM output to NODE once written (see pacs:); the
                 row's message says how it went, DIR/lumora-pacs.csv keeps each
                 store, and a resumed run stores what is not yet stored, none twice
  Outputs are named as the window's Save suggests (%6,
  with _clahe_CLIP when enhanced) and equal what restore (then clahe) writes. Each
  image gets a row in DIR/lumora-manifest.csv (DIR/lumora-manifest-K-of-N.csv for a
  shard) as soon as it completes: input, output, status (done, skipped, failed),
  message, width, height, sample type, p, q, K, clip, seconds, haze, clarity, grade
  (as suggest reads them from the input). A failing image gets
  one line on standard error and the others go on; a name that is not valid UTF-8
  is such a failure, shown with \xNN for each byte that is not. An output found
  without its row (a run stopped between the two) is recorded as done. Runs on one
  output folder at once share the work: each image is done by one of them, the
  others record it as skipped. A manifest that cannot be written, or an output
  folder or manifest removed during the run, stops the run with exit status 1.

pacs:
  NODE is AET@HOST:PORT or the name of a section of
  $XDG_CONFIG_HOME/lumora/pacs.ini (host, port, aet; optional calling_aet, tls,
  tls_ca, tls_certificate, tls_key, timeout), which is only read.
  --calling-aet AET   our AE title (default LUMORA)
  --tls               DICOM over TLS; --tls-ca FILE the CA that signs the node's
  --timeout SECONDS   for each step (default 30)
  echo    verification
  find    one CSV row per instance: patient_id, study_date, study_uid, series_uid,
          sop_instance_uid, modality, laterality, rows, columns, frames, and the
          patient_name only with --show-names; --date YYYYMMDD, FROM-TO, FROM- or -TO
  get     C-GET into DIR as SOP_INSTANCE_UID.dcm, each checked by the reader before
          it is renamed into place; one that cannot be read is left out (exit 1)
  store   C-STORE over one association; each rejected file is a line (exit 1)
  Failures (refused association, unreachable node, wrong AE title, rejected store)
  are one line on standard error; patient data is never printed there.

Exit status: 0 on success (batch: every image written or skipped), 1 when the work
fails (batch: any image failed), 2 for wrong usage.
)";

// `words` joined by blanks and broken before column 88, where the help's paragraphs
// end, the lines after the first indented by `indent` blanks; the first word starts
// at `column`.
QString wrapped(const QStringList &words, int column, int indent)
{
    // While text is empty the loop is at its first word, which gets neither a blank nor a line
    // break before it, because the caller's own text already stands to its left. An empty list
    // gives an empty string.
    QString text;
    for (const QString &word : words) {
        // The 1 counts the blank that would go before the word. With column at 80, a word of 7
        // characters ends at 80 + 1 + 7 = 88 and stays on the line; one of 8 would reach 89 and
        // starts a new line. Words are never split, so one longer than a whole line runs past the
        // limit.
        if (!text.isEmpty() && column + 1 + word.size() > 88) {
            text += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            // The new line so far holds just its indent; the word's own length is added below, as
            // it is for a word that stays on the line.
            column = indent;
        } else if (!text.isEmpty()) {
            text += QLatin1Char(' ');
            ++column;
        }
        text += word;
        column += word.size();
    }
    return text;
}

QString usage_text()
{
    const QString output_name = funciones::suggested_file_name(
        QStringLiteral("NAME.EXT"), funciones::default_p, funciones::default_q, funciones::default_k, std::nullopt);
    return QString::fromUtf8(usage_template)
        .arg(funciones::short_number(funciones::default_p), funciones::short_number(funciones::default_q),
            funciones::short_number(funciones::default_k), QString::number(cli::default_clip, 'f', 1),
            wrapped(funciones::image_file_extensions(), 29, 17), output_name,
            funciones::default_format().extensions.first());
}

int dispatch(const QStringList &args)
{
    if (args.isEmpty())
        throw cli::UsageError { QStringLiteral("missing command; try 'lumora-cli --help'") };
    const QString command = args.first();
    const QStringList rest = args.mid(1);
    if (command == QLatin1String("restore"))
        return cli::run_restore(rest);
    if (command == QLatin1String("clahe"))
        return cli::run_clahe(rest);
    if (command == QLatin1String("batch"))
        return cli::run_batch(rest);
    if (command == QLatin1String("suggest"))
        return cli::run_suggest(rest);
    if (command == QLatin1String("pacs"))
        return cli::run_pacs(rest);
    throw cli::UsageError { QStringLiteral("unknown command '%1'; try 'lumora-cli --help'").arg(command) };
}

} // namespace

int main(int argc, char **argv)
{
    // Past a file-size limit (ulimit -f) a write fails with EFBIG and is reported like
    // any other write failure, instead of the signal ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Failures are reported as one line of ours; OpenCV's own log lines would only
    // repeat them in its words.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << cli::decode_native_name(QByteArray(argv[i]));
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        std::fputs(usage_text().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (args.contains(QLatin1String("--version"))) {
        std::printf("lumora-cli %s\n", LUMORA_VERSION);
        return 0;
    }
    try {
        const QByteArray limit = qgetenv("LUMORA_MEMORY_LIMIT");
        // Set but empty reads as unset, as the shell's VAR= does elsewhere.
        if (!limit.isEmpty() && !funciones::parse_memory_limit(limit))
            throw cli::UsageError { QStringLiteral("LUMORA_MEMORY_LIMIT must be a number of bytes greater than 0, "
                                                   "optionally with K, M, G or T (multiples of 1024); got '%1'")
                                        .arg(QString::fromLocal8Bit(limit)) };
        return dispatch(args);
    } catch (const cli::UsageError &e) {
        cli::print_error(e.message);
        return 2;
    } catch (const funciones::WorkFailure &e) {
        // Parameters that cannot work are the caller's mistake, as a wrong option is.
        cli::print_error(e.message);
        return e.kind == funciones::WorkFailure::Kind::parameters ? 2 : 1;
    } catch (...) {
        cli::print_error(cli::error_message(std::current_exception()));
        return 1;
    }
}
