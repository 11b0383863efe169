// The README's picture of the automatic parameters: a photograph as opened, restored
// with the default parameters, what Auto makes of it (in the mode it chooses: left as
// it was where no setting is expected to improve it), and a field-aware restoration
// with a strong setting, side by side, each captioned with its parameters.
// scripts/auto_picture.sh builds and runs it.
//
//   readme_auto PHOTO OUT.png [PANEL_WIDTH]

#include "funciones/archivos.h"
#include "funciones/auto/parametros_auto.h"
#include "funciones/base/parametros.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"
#include "panel.h"

#include <QString>

#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

cv::Mat panel(const cv::Mat &picture, int width, const std::string &caption)
{
    return readme::panel(picture, width, caption, 0.55);
}

std::string parameters(double p, double q, double K)
{
    return (
        "p " + funciones::short_number(p) + "  q " + funciones::short_number(q) + "  K " + funciones::short_number(K))
        .toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: readme_auto PHOTO OUT.png [PANEL_WIDTH]\n");
        return 2;
    }
    const int width = argc > 3 ? std::atoi(argv[3]) : 420;
    const cv::Mat photo = funciones::cv_imread_unicode(QString::fromLocal8Bit(argv[1]));
    if (photo.empty() || photo.channels() != 3 || width < 64) {
        std::fprintf(stderr, "readme_auto: cannot read '%s' as a colour picture\n", argv[1]);
        return 1;
    }
    const funciones::ParameterSuggestion s = funciones::suggest_parameters(photo);
    const cv::Mat defaults = funciones::restore_image_frequency_domain(
        photo, funciones::default_p, funciones::default_q, funciones::default_k);
    cv::Mat automatic = photo;
    std::string auto_caption = "Auto: not restored (" + funciones::no_restoration_reason(s) + ")";
    if (s.mode == funciones::AutoMode::plain)
        automatic = funciones::restore_image_frequency_domain(photo, s.p, s.q, s.K);
    if (s.mode == funciones::AutoMode::field)
        automatic = funciones::restore_image_field_aware(photo, s.p, s.q, s.K);
    if (s.mode != funciones::AutoMode::none)
        auto_caption = "Auto: " + parameters(s.p, s.q, s.K) + " " + funciones::auto_mode_name(s.mode);
    // A strong setting, field-aware: the retina restored without the rim's ring.
    const double strong[] = { 0.44, 0.7, 0.09 };
    const cv::Mat field = funciones::restore_image_field_aware(photo, strong[0], strong[1], strong[2]);
    std::vector<cv::Mat> panels { panel(photo, width, "opened"),
        panel(defaults, width,
            "defaults: " + parameters(funciones::default_p, funciones::default_q, funciones::default_k)),
        panel(automatic, width, auto_caption),
        panel(field, width, "Campo: " + parameters(strong[0], strong[1], strong[2])) };
    cv::Mat row;
    cv::hconcat(panels, row);
    if (!funciones::cv_imwrite_unicode(QString::fromLocal8Bit(argv[2]), row)) {
        std::fprintf(stderr, "readme_auto: cannot write '%s'\n", argv[2]);
        return 1;
    }
    std::printf("%s: %s, mode %s, blur %s p %.2f c %.4f, noise %.2f\n", argv[1], parameters(s.p, s.q, s.K).c_str(),
        funciones::auto_mode_name(s.mode), s.estimates.blur_found ? "found" : "none", s.estimates.blur_p,
        s.estimates.blur_c, s.estimates.noise);
    return 0;
}
