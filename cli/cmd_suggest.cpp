// lumora-cli suggest IN...

#include "commands.h"
#include "funciones/restauracion/velo.h"
#include "job_text.h"
#include "manifest.h"
#include "options.h"
#include "paths.h"

#include <cstdio>
#include <exception>

namespace cli {

namespace {

// Six significant digits, with a point as decimal mark in any locale, so a number cannot split a
// CSV field: 0.07123456 gives "0.0712346".
QString number(double value)
{
    return QString::number(value, 'g', 6);
}

} // namespace

int run_suggest(const QStringList &args)
{
    QCommandLineParser parser;
    parse_or_throw(parser, QStringLiteral("suggest"), args);
    const QStringList inputs = parser.positionalArguments();
    if (inputs.isEmpty())
        throw UsageError { QStringLiteral("'suggest' needs at least one input file; try 'lumora-cli --help'") };

    std::fputs(
        "input,p,q,k,blur_found,blur_p,blur_c,noise,compressed,predicted_error_ratio,jpeg_quality,field_found,mode,"
        "haze,clarity,grade\n",
        stdout);
    std::fflush(stdout);
    int failed = 0;
    for (const QString &input : inputs) {
        try {
            const cv::Mat image = read_input(input).image;
            check_suggestion_memory(printable_name(input), image.rows, image.cols, image.channels());
            const funciones::ParameterSuggestion s = funciones::suggest_parameters(image);
            const funciones::ParameterEstimates &e = s.estimates;
            const funciones::ClarityEstimate clear
                = funciones::estimate_clarity(image, funciones::estimate_veil(image), e.noise);
            const QStringList fields { csv_field(input), number(s.filter.p), number(s.filter.q), number(s.filter.K),
                e.blur_found ? QStringLiteral("yes") : QStringLiteral("no"), number(e.blur_p), number(e.blur_c),
                number(e.noise), e.compressed ? QStringLiteral("yes") : QStringLiteral("no"),
                number(e.predicted_error_ratio), QString::number(e.jpeg_quality),
                e.field_found ? QStringLiteral("yes") : QStringLiteral("no"),
                QString::fromLatin1(funciones::auto_mode_name(s.mode)), number(clear.haze), number(clear.clarity),
                QString::fromStdString(funciones::grade_name(clear.grade)) };
            std::fputs((fields.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8().constData(), stdout);
            std::fflush(stdout);
        } catch (...) {
            // The others are still suggested; the exit status says one failed.
            print_error(error_message(std::current_exception()));
            ++failed;
        }
    }
    return failed > 0 ? 1 : 0;
}

} // namespace cli
