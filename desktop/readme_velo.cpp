// The README's picture of the veil step: a hazy photograph as opened, with the veil
// lifted, and with Auto (the veil lifted where found, then the suggested restoration
// of the lifted picture), side by side, each captioned. With --lay-veil the photograph
// is first veiled by the general form of the published models,
// I = t·J + (1 − t)·L inside the field (t 0.5 at the centre to 0.75 at the rim, L
// bluish-white), for a sharp photograph that shows no veil of its own.
// scripts/velo_picture.sh builds and runs it.
//
//   readme_velo PHOTO OUT.png [PANEL_WIDTH] [--lay-veil]

#include "funciones/archivos.h"
#include "funciones/auto/parametros_auto.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/restauracion/velo.h"
#include "panel.h"

#include <QString>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

cv::Mat panel(const cv::Mat &picture, int width, const std::string &caption)
{
    return readme::panel(picture, width, caption, 0.5);
}

std::string number(double v)
{
    return funciones::short_number(v).toStdString();
}

cv::Mat lay_veil(const cv::Mat &sharp)
{
    cv::Mat x;
    sharp.convertTo(x, CV_32FC3);
    std::vector<cv::Mat> ch;
    cv::split(sharp, ch);
    const cv::Mat inside = cv::max(cv::max(ch[0], ch[1]), ch[2]) > 20;
    const cv::Moments m = cv::moments(inside, true);
    const double cx = m.m10 / m.m00;
    const double cy = m.m01 / m.m00;
    const double radius = std::sqrt(m.m00 / CV_PI);
    const cv::Vec3f light(245, 235, 220); // B G R
    for (int i = 0; i < x.rows; ++i)
        for (int j = 0; j < x.cols; ++j) {
            if (!inside.at<uchar>(i, j))
                continue;
            const double d = std::min(1.0, std::hypot(j - cx, i - cy) / radius);
            const float t = float(0.5 + 0.25 * d);
            x.at<cv::Vec3f>(i, j) = t * x.at<cv::Vec3f>(i, j) + (1.0f - t) * light;
        }
    cv::Mat out;
    x.convertTo(out, CV_8UC3);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: readme_velo PHOTO OUT.png [PANEL_WIDTH] [--lay-veil]\n");
        return 2;
    }
    int width = 420;
    bool lay = false;
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--lay-veil"))
            lay = true;
        else
            width = std::atoi(argv[i]);
    }
    cv::Mat photo = funciones::cv_imread_unicode(QString::fromLocal8Bit(argv[1]));
    if (photo.empty() || photo.channels() != 3 || width < 64) {
        std::fprintf(stderr, "readme_velo: cannot read '%s' as a colour picture\n", argv[1]);
        return 1;
    }
    if (lay)
        photo = lay_veil(photo);
    const funciones::VeilEstimate veil = funciones::estimate_veil(photo);
    const cv::Mat lifted = funciones::remove_veil(photo, veil);
    const funciones::ParameterSuggestion s = funciones::suggest_parameters(lifted);
    // Auto restores the lifted picture in the mode it chose, or leaves it as lifted.
    const cv::Mat automatic = s.mode == funciones::AutoMode::none ? lifted
        : s.mode == funciones::AutoMode::field ? funciones::restore_image_field_aware(lifted, s.p, s.q, s.K)
                                               : funciones::restore_image_frequency_domain(lifted, s.p, s.q, s.K);
    const std::string found = veil.found ? "" : " (no veil found)";
    const std::string auto_caption = s.mode == funciones::AutoMode::none
        ? std::string("Auto: veil lifted, not restored (") + (s.estimates.blur_found ? "no gain expected" : "no blur")
            + ")"
        : "Auto: p " + number(s.p) + " q " + number(s.q) + " K " + number(s.K) + " ("
            + funciones::auto_mode_name(s.mode) + ")";
    std::vector<cv::Mat> panels { panel(photo, width, lay ? "opened (veil laid on)" : "opened"),
        panel(lifted, width, "veil lifted: haze " + number(veil.haze) + found), panel(automatic, width, auto_caption) };
    cv::Mat row;
    cv::hconcat(panels, row);
    if (!funciones::cv_imwrite_unicode(QString::fromLocal8Bit(argv[2]), row)) {
        std::fprintf(stderr, "readme_velo: cannot write '%s'\n", argv[2]);
        return 1;
    }
    std::printf("%s: haze %.3f (%s), Auto p %.2f q %.2f K %.2f, mode %s\n", argv[1], veil.haze,
        veil.found ? "lifted" : "no veil", s.p, s.q, s.K, funciones::auto_mode_name(s.mode));
    return 0;
}
