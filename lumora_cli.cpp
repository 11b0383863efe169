// lumora-cli: the restoration and the enhancement without a window, for batch work
// and scripts. Reads and writes through the same file functions as the application,
// so outputs are written atomically and an existing output is never half-replaced.

#include "funciones/clahe.h"
#include "funciones/dehaze.h"
#include "funciones/imagen_utils.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>

namespace {

// Parses the command line into one Invocation and carries it out: check the output target, read,
// restore or enhance, fit the sample type to the format, write. Errors travel as exceptions to
// main, which prints one message on stderr and picks the exit status, so parse and run never exit
// themselves. The defaults quoted in this text are typed again in parse, and both places must
// change together.
const char *const usage_text = R"(Usage:
  lumora-cli restore IN OUT [--p P] [--q Q] [--k K]
  lumora-cli clahe IN OUT [--clip CLIP]
  lumora-cli --help

Commands:
  restore   Restore a blurred fundus photograph by a regularised inverse filter in
            the frequency domain, with shape p, width q and regularisation K.
  clahe     Enhance local contrast (CLAHE on the lightness channel, 8 x 8 tiles);
            the result is always 8-bit.

Options:
  --p P        shape exponent, greater than 0 (default 0.34)
  --q Q        width parameter, greater than 0 (default 0.6)
  --k K        regularisation constant, greater than 0 (default 0.07)
  --clip CLIP  contrast limit, greater than 0 (default 2.0)
  -h, --help   show this help and exit

IN is any image file OpenCV can decode (a grey image is restored as grey; an alpha
channel is dropped). OUT's extension chooses the format; without one, ".png" is
appended. The output keeps the input's sample type (8-bit, 16-bit or floating) where
the format can hold it and is scaled to 8 bits otherwise; floating TIFF is written
uncompressed, so it is lossless. OUT is written to OUT.tmp first and then renamed
over OUT in one step, so an existing OUT is either replaced whole or left untouched.

Exit status: 0 on success, 1 when the work fails, 2 for wrong usage.
)";

// Thrown while parsing and turned into exit status 2. It does not derive from std::exception, so
// main needs a handler of its own for it.
struct UsageError {
    QString message;
};

// Thrown by run once the arguments are known to be well formed; ends in exit status 1.
struct Failure {
    QString message;
};

void print_error(const QString &message)
{
    std::fprintf(stderr, "lumora-cli: %s\n", message.toLocal8Bit().constData());
}

// Converts an option's text to a finite number above 0, or throws a UsageError naming the option
// and the text.
double parse_positive(const QString &option, const QString &text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        throw UsageError { QStringLiteral("%1 needs a number, got '%2'").arg(option, text) };
    if (!(value > 0.0))
        throw UsageError { QStringLiteral("%1 must be greater than 0, got '%2'").arg(option, text) };
    return value;
}

// Sample depths each writable format holds; anything else is scaled to 8 bits
// first, since OpenCV would otherwise saturate 16-bit or 0 … 1 floating samples.
bool format_holds(const QString &ext, int depth)
{
    // The extension comes with its dot and in any letter case.
    const QString e = ext.toLower();
    if (depth == CV_8U)
        return true;
    if (e == QLatin1String(".tif") || e == QLatin1String(".tiff"))
        return depth == CV_16U || depth == CV_32F || depth == CV_64F;
    if (e == QLatin1String(".png") || e == QLatin1String(".jp2") || e == QLatin1String(".pgm")
        || e == QLatin1String(".ppm") || e == QLatin1String(".pnm"))
        return depth == CV_16U;
    if (e == QLatin1String(".exr") || e == QLatin1String(".hdr") || e == QLatin1String(".pic"))
        return depth == CV_32F;
    // Formats not named above count as 8-bit only: ".jpg" with CV_16U ends here, and run then
    // scales the result.
    return false;
}

// A checked command line. The keys of `values` are the option names with their dashes, and parse
// puts in every option of the command, so run can look them up with at().
struct Invocation {
    QString command;
    QString input;
    QString output;
    std::map<QString, double> values;
};

// Fills in the command's defaults first, then overwrites them as options appear. The keys of those
// defaults also serve as the list of accepted options, so "--clip" is refused for "restore".
// Options and file names may be mixed in any order, and a repeated option keeps its last value.
Invocation parse(const QStringList &args)
{
    Invocation inv;
    if (args.isEmpty())
        throw UsageError { QStringLiteral("missing command; try 'lumora-cli --help'") };
    inv.command = args.first();
    std::set<QString> allowed;
    if (inv.command == QLatin1String("restore")) {
        inv.values = { { "--p", 0.34 }, { "--q", 0.6 }, { "--k", 0.07 } };
    } else if (inv.command == QLatin1String("clahe")) {
        inv.values = { { "--clip", 2.0 } };
    } else {
        throw UsageError { QStringLiteral("unknown command '%1'; try 'lumora-cli --help'").arg(inv.command) };
    }

    QStringList positional;
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg.startsWith(QLatin1String("--")) && arg.size() > 2) {
            QString name = arg;
            QString value;
            // Both spellings work: "--p=0.5" splits into "--p" and "0.5", while "--p 0.5" takes
            // its value from the next argument below.
            const int eq = arg.indexOf(QLatin1Char('='));
            if (eq >= 0) {
                name = arg.left(eq);
                value = arg.mid(eq + 1);
            }
            if (inv.values.find(name) == inv.values.end())
                throw UsageError { QStringLiteral("unknown option '%1' for '%2'").arg(name, inv.command) };
            if (eq < 0) {
                if (i + 1 >= args.size())
                    throw UsageError { QStringLiteral("%1 needs a value").arg(name) };
                // Takes the next argument whatever it looks like, so "--p --q" fails as a bad
                // number for "--p", and "--p -1" gets the message about values not above 0.
                value = args.at(++i);
            }
            inv.values[name] = parse_positive(name, value);
        } else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1 && !arg.at(1).isDigit()) {
            throw UsageError { QStringLiteral("unknown option '%1' for '%2'").arg(arg, inv.command) };
        } else {
            // A lone "-" and names with a digit after the dash, such as "-1.png", also arrive here
            // as file names.
            positional << arg;
        }
    }
    if (positional.size() != 2)
        throw UsageError {
            QStringLiteral("'%1' needs an input and an output file; try 'lumora-cli --help'").arg(inv.command)
        };
    inv.input = positional.at(0);
    inv.output = positional.at(1);
    return inv;
}

// Returns 0 or throws; there is no other failure value.
int run(const Invocation &inv)
{
    // Check the output before any work, so a bad target costs nothing.
    QString ext = funciones::path_extension(inv.output);
    if (ext.isEmpty())
        ext = QStringLiteral(".png");
    // haveImageWriter expects a file name, so "x" is put in front of the extension.
    if (ext == QLatin1String(".") || !cv::haveImageWriter(("x" + ext).toStdString()))
        throw Failure { QStringLiteral("no image format for the extension '%1' of '%2'").arg(ext, inv.output) };
    const QFileInfo out_info(inv.output);
    if (!out_info.absoluteDir().exists())
        throw Failure { QStringLiteral("the output folder '%1' does not exist")
                            .arg(QDir::toNativeSeparators(out_info.absolutePath())) };
    if (out_info.isDir())
        throw Failure { QStringLiteral("'%1' is a folder").arg(inv.output) };

    // Unchanged mode is requested so that 16-bit and floating samples and grey pictures are not
    // turned into 8-bit colour. It can also deliver an alpha channel, which is removed below.
    cv::Mat image = funciones::cv_imread_unicode(inv.input, cv::IMREAD_UNCHANGED);
    if (image.empty())
        throw Failure { QStringLiteral("cannot read '%1' as an image").arg(inv.input) };
    if (image.channels() == 4)
        cv::cvtColor(image, image, cv::COLOR_BGRA2BGR);
    else if (image.channels() == 2)
        throw Failure {
            QStringLiteral("'%1' has 2 channels; grey, colour or colour with alpha are supported").arg(inv.input)
        };

    cv::Mat result;
    if (inv.command == QLatin1String("restore")) {
        result = funciones::restore_image_frequency_domain(
            image, inv.values.at("--p"), inv.values.at("--q"), inv.values.at("--k"));
    } else {
        // The enhancement is given three channels, so grey is first repeated into blue, green and
        // red.
        if (image.channels() == 1)
            cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
        result = funciones::apply_clahe_bgr(image, inv.values.at("--clip"));
    }
    image.release(); // keep the peak memory down while encoding

    // Asks about the result's depth, not the input's, because the work may have changed it. A
    // 16-bit result stays as it is for ".png" and is scaled for ".jpg".
    if (!format_holds(ext, result.depth()))
        result = funciones::_to_uint8_bgr(result);
    std::vector<int> params;
    // Tested after the scaling above, so the setting is added only when floating samples really
    // reach the TIFF writer.
    const QString lower = ext.toLower();
    if ((lower == QLatin1String(".tif") || lower == QLatin1String(".tiff"))
        && (result.depth() == CV_32F || result.depth() == CV_64F)) {
        // OpenCV's default for 3-channel float TIFF is the lossy SGILOG encoding.
        params = { cv::IMWRITE_TIFF_COMPRESSION, 1 };
    }
    if (!funciones::cv_imwrite_unicode(inv.output, result, params))
        throw Failure { QStringLiteral("cannot write '%1'").arg(inv.output) };
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // Looked for before parsing and in any position, so help is shown even when the rest of the
    // line is wrong.
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    // std::bad_alloc derives from std::exception, so its handler must stay ahead of the general
    // one to keep its own message.
    try {
        return run(parse(args));
    } catch (const UsageError &e) {
        print_error(e.message);
        return 2;
    } catch (const Failure &e) {
        print_error(e.message);
        return 1;
    } catch (const std::bad_alloc &) {
        print_error(QStringLiteral("not enough memory"));
        return 1;
    } catch (const std::exception &e) {
        // OpenCV messages can span several lines; simplified() folds line breaks and runs of
        // spaces so the error stays on one line.
        print_error(QString::fromLocal8Bit(e.what()).simplified());
        return 1;
    }
}
