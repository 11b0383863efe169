#include "../common/test_images.h"
#include "funciones/restauracion/velo.h"

#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

using funciones::VeilEstimate;

namespace {

constexpr int side = 400;

// A small fundus: a round field on black, an orange-red retina that reflects little
// blue, smooth texture, dark vessels, and on request what looks bright without being
// veil (an optic disc, exudates) and a rim darkened by vignetting.
struct Retina {
    bool disc = false;
    bool exudates = false;
    bool vignetting = false;
};

cv::Mat field_mask()
{
    cv::Mat mask = cv::Mat::zeros(side, side, CV_8U);
    cv::circle(mask, { side / 2, side / 2 }, side * 9 / 20, cv::Scalar::all(255), cv::FILLED);
    return mask;
}

cv::Mat retina(const Retina &r = {})
{
    cv::Mat image(side, side, CV_32FC3, cv::Scalar(25, 70, 180));
    cv::Mat texture(side, side, CV_32FC3);
    cv::RNG rng(11);
    rng.fill(texture, cv::RNG::NORMAL, 0, 10);
    cv::GaussianBlur(texture, texture, { 0, 0 }, 3.0);
    image += texture;
    // Vessels: dark in every channel.
    for (int k = 0; k < 6; ++k) {
        const double a = k * CV_PI / 3.0 + 0.3;
        cv::Mat line = cv::Mat::zeros(side, side, CV_32F);
        cv::line(line, { side / 2, side / 2 },
            { int(side / 2 + side * 0.45 * std::cos(a)), int(side / 2 + side * 0.45 * std::sin(a)) },
            cv::Scalar::all(1.0), 4);
        cv::GaussianBlur(line, line, { 0, 0 }, 1.0);
        cv::Mat darker;
        cv::merge(std::vector<cv::Mat> { line, line, line }, darker);
        image = image.mul(cv::Scalar::all(1.0) - 0.45 * darker);
    }
    if (r.disc)
        cv::circle(image, { side * 2 / 3, side / 2 }, side / 18, cv::Scalar(150, 220, 250), cv::FILLED);
    if (r.exudates)
        for (int k = 0; k < 12; ++k)
            cv::circle(
                image, { side / 3 + 9 * k, side * 2 / 3 + (k % 3) * 7 }, 3, cv::Scalar(60, 200, 240), cv::FILLED);
    if (r.vignetting)
        for (int i = 0; i < side; ++i)
            for (int j = 0; j < side; ++j) {
                const double d = std::hypot(i - side / 2.0, j - side / 2.0) / (side * 0.45);
                image.at<cv::Vec3f>(i, j) *= float(1.0 - 0.5 * d * d);
            }
    image.setTo(cv::Scalar::all(0), ~field_mask());
    cv::Mat out;
    image.convertTo(out, CV_8UC3);
    return out;
}

// I = t·J + (1 − t)·L inside the field, L bluish-white; t from `centre` at the middle
// to `rim` at the field's edge.
cv::Mat veiled(const cv::Mat &sharp, double centre, double rim)
{
    cv::Mat x;
    sharp.convertTo(x, CV_32FC3);
    const cv::Vec3f light(245, 235, 220);
    const cv::Mat mask = field_mask();
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            if (!mask.at<uchar>(i, j))
                continue;
            const double d = std::min(1.0, std::hypot(i - side / 2.0, j - side / 2.0) / (side * 0.45));
            const float t = float(centre + (rim - centre) * d);
            x.at<cv::Vec3f>(i, j) = t * x.at<cv::Vec3f>(i, j) + (1.0f - t) * light;
        }
    cv::Mat out;
    x.convertTo(out, CV_8UC3);
    return out;
}

cv::Mat noisy_jpeg(const cv::Mat &image, double sigma)
{
    cv::Mat noise(image.size(), CV_32FC3);
    cv::RNG rng(5);
    rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
    cv::Mat x;
    image.convertTo(x, CV_32FC3);
    x += noise;
    cv::Mat out;
    x.convertTo(out, CV_8UC3);
    std::vector<uchar> bytes;
    cv::imencode(".jpg", out, bytes, { cv::IMWRITE_JPEG_QUALITY, 90 });
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// Mean absolute difference over the field, eroded a little from its rim.
double error_inside(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat mask;
    cv::erode(field_mask(), mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, { 9, 9 }));
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar m = cv::mean(d, mask);
    return (m[0] + m[1] + m[2]) / 3.0;
}

// PSNR between two 8-bit colour pictures inside the field of the sharp one (its green
// above 20, eroded by 9 × 9), as the veil benchmark scores.
double psnr_inside(const cv::Mat &a, const cv::Mat &sharp)
{
    std::vector<cv::Mat> channels;
    cv::split(sharp, channels);
    cv::Mat mask = channels[1] > 20;
    cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_RECT, { 9, 9 }));
    cv::Mat d;
    cv::absdiff(a, sharp, d);
    d.convertTo(d, CV_64FC3);
    const cv::Scalar s = cv::mean(d.mul(d), mask);
    return 10.0 * std::log10(255.0 * 255.0 / ((s[0] + s[1] + s[2]) / 3.0));
}

// A light-transmission disturbance with no veil in it: brightness times `brightness`,
// contrast cut about the field's grey mean by `contrast`, a bright ring near the rim
// and a dark hole, then a near-box blur, inside the field only. A contrast cut about
// the mean lays a grey, veil-like layer over the retina; the lift must not take the
// camera's brightness change for a dimmed retina and over-correct it.
cv::Mat disturbed(const cv::Mat &sharp, double brightness, double contrast)
{
    std::vector<cv::Mat> channels;
    cv::split(sharp, channels);
    const cv::Mat field = channels[1] > 20;
    cv::Mat x;
    sharp.convertTo(x, CV_32FC3);
    const cv::Scalar m = cv::mean(x, field);
    const double grey = (m[0] + m[1] + m[2]) / 3.0;
    x = ((x - cv::Scalar::all(grey)) * contrast + cv::Scalar::all(grey)) * brightness;
    const double radius = std::sqrt(cv::countNonZero(field) / CV_PI);
    const cv::Point2d centre(sharp.cols / 2.0, sharp.rows / 2.0);
    for (int i = 0; i < x.rows; ++i)
        for (int j = 0; j < x.cols; ++j) {
            const double r = std::hypot(j - centre.x, i - centre.y) / radius;
            const double ring = 25.0 * std::exp(-std::pow(r - 0.9, 2) / 0.01);
            const double hole = 1.0 - 0.3 * std::exp(-r * r / (0.6 * 0.6) * 2.0);
            x.at<cv::Vec3f>(i, j) = (x.at<cv::Vec3f>(i, j) + cv::Vec3f::all(float(ring))) * float(hole);
        }
    cv::GaussianBlur(x, x, { 5, 5 }, 8.0);
    cv::Mat out;
    x.convertTo(out, CV_8UC3);
    out.setTo(cv::Scalar::all(0), ~field);
    return out;
}

} // namespace

class TestVelo : public QObject {
    Q_OBJECT

private slots:
    // What is bright, dark or uneven in a clear fundus is not veil: the retina's own
    // blue (no dark channel near 0 away from the vessels), the disc and exudates,
    // vignetting, noise and JPEG. The picture is then left exactly as it is.
    void clear_retina_reads_no_veil_data()
    {
        QTest::addColumn<cv::Mat>("image");
        QTest::newRow("retina and vessels") << retina();
        QTest::newRow("optic disc and exudates") << retina({ true, true, false });
        QTest::newRow("vignetting") << retina({ false, false, true });
        QTest::newRow("everything, noise and JPEG 90") << noisy_jpeg(retina({ true, true, true }), 2.0);
        const cv::Mat photo = downscaled_photograph("hrf_01_h_1051x701.jpg", 2);
        QVERIFY(!photo.empty());
        QTest::newRow("sharp photograph") << photo;
    }
    void clear_retina_reads_no_veil()
    {
        QFETCH(cv::Mat, image);
        const VeilEstimate e = funciones::estimate_veil(image);
        QVERIFY2(e.haze < funciones::veil_found_haze, qPrintable(QString::number(e.haze)));
        QVERIFY(!e.found);
        const cv::Mat out = funciones::remove_veil(image, e);
        QCOMPARE(out.data, image.data);
    }

    // A veil is found, its share read near the model's, and removing it brings the
    // retina back much closer than the veiled picture was; the surround is untouched.
    void veil_found_and_removed_data()
    {
        QTest::addColumn<cv::Mat>("sharp");
        QTest::addColumn<cv::Mat>("image");
        QTest::addColumn<double>("haze");
        QTest::addColumn<double>("improvement"); // at least this ratio of the errors
        const cv::Mat sharp = retina({ true, true, false });
        // The light's mean level is 233 of 255; over the disc the mean distance from
        // the centre is 2/3 of the radius.
        const double level = 233.0 / 255.0;
        QTest::newRow("uniform, t 0.6") << sharp << veiled(sharp, 0.6, 0.6) << 0.4 * level << 2.5;
        // The veil is read over blocks a sixteenth of the picture wide and smoothed, which
        // flattens a steep gradient somewhat.
        QTest::newRow("denser at the centre")
            << sharp << veiled(sharp, 0.45, 0.8) << (1.0 - (0.45 + 0.35 * 2.0 / 3.0)) * level << 1.8;
        QTest::newRow("with noise and JPEG") << sharp << noisy_jpeg(veiled(sharp, 0.6, 0.6), 2.0) << 0.4 * level << 2.5;
        // The lift also evens the illumination, which brightens the rim the sharp
        // picture kept dark: a smaller gain, still a real one.
        const cv::Mat vignetted = retina({ false, false, true });
        QTest::newRow("over vignetting") << vignetted << veiled(vignetted, 0.7, 0.7) << 0.3 * level << 1.25;
    }
    void veil_found_and_removed()
    {
        QFETCH(cv::Mat, sharp);
        QFETCH(cv::Mat, image);
        QFETCH(double, haze);
        QFETCH(double, improvement);
        const VeilEstimate e = funciones::estimate_veil(image);
        QVERIFY(e.found);
        QVERIFY(e.field_found);
        QVERIFY2(std::abs(e.haze - haze) < 0.12, qPrintable(QString("haze %1, made %2").arg(e.haze).arg(haze)));
        const cv::Mat out = funciones::remove_veil(image, e);
        QCOMPARE(out.size(), image.size());
        QCOMPARE(out.type(), image.type());
        const double before = error_inside(image, sharp);
        const double after = error_inside(out, sharp);
        QVERIFY2(after < before / improvement, qPrintable(QString("error %1 -> %2").arg(before).arg(after)));
        cv::Mat outside;
        cv::dilate(field_mask(), outside, cv::getStructuringElement(cv::MORPH_ELLIPSE, { 15, 15 }));
        outside = ~outside;
        cv::Mat d;
        cv::absdiff(out, image, d);
        cv::Mat grey;
        cv::cvtColor(d, grey, cv::COLOR_BGR2GRAY);
        QCOMPARE(cv::countNonZero(grey & outside), 0);
    }

    // Brightness and contrast changed, a halo and a hole, a blur: no veil was laid, and
    // whatever the step reads in it, the lifted picture is no further from the sharp
    // photograph than the disturbed one was.
    void light_disturbance_not_made_worse_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("brightness");
        QTest::addColumn<double>("contrast");
        QTest::newRow("brighter, contrast cut") << "hrf_01_h_1051x701.jpg" << 1.3 << 0.6;
        QTest::newRow("much brighter, contrast halved") << "hrf_01_h_1051x701.jpg" << 1.4 << 0.5;
        QTest::newRow("dark photograph, contrast cut") << "chasedb1_08L.png" << 1.0 << 0.6;
        QTest::newRow("dark photograph, darker") << "chasedb1_08L.png" << 0.8 << 0.6;
    }
    void light_disturbance_not_made_worse()
    {
        QFETCH(QString, file);
        QFETCH(double, brightness);
        QFETCH(double, contrast);
        const cv::Mat sharp = downscaled_photograph(file.toUtf8().constData(), 2);
        QVERIFY(!sharp.empty());
        const cv::Mat image = disturbed(sharp, brightness, contrast);
        const VeilEstimate e = funciones::estimate_veil(image);
        const double before = psnr_inside(image, sharp);
        const double after = psnr_inside(funciones::remove_veil(image, e), sharp);
        QVERIFY2(
            after > before - 0.1, qPrintable(QString("haze %1: %2 dB -> %3 dB").arg(e.haze).arg(before).arg(after)));
    }

    // Where almost no light comes through, the division is held: the noise grows by
    // a bounded factor, and no sample leaves the type's range.
    void thin_transmission_is_guarded()
    {
        const cv::Mat sharp = retina();
        const cv::Mat image = noisy_jpeg(veiled(sharp, 0.06, 0.06), 2.0);
        const VeilEstimate e = funciones::estimate_veil(image);
        QVERIFY(e.found);
        const cv::Mat out = funciones::remove_veil(image, e);
        const cv::Rect flat(side / 2 - 60, side / 2 + 40, 30, 30); // between vessels
        cv::Scalar m_in, s_in, m_out, s_out;
        cv::meanStdDev(image(flat), m_in, s_in);
        cv::meanStdDev(out(flat), m_out, s_out);
        QVERIFY2(s_out[1] < 12.0 * std::max(1.0, s_in[1]), qPrintable(QString("%1 -> %2").arg(s_in[1]).arg(s_out[1])));
    }

    // The same veil read and lifted whatever the sample type; a grey picture has no
    // colour to tell a veil by and is left alone; nothing for an empty one.
    void sample_types()
    {
        const cv::Mat sharp = retina();
        const cv::Mat image = veiled(sharp, 0.6, 0.6);
        const VeilEstimate e8 = funciones::estimate_veil(image);
        const cv::Mat out8 = funciones::remove_veil(image, e8);
        cv::Mat wide;
        image.convertTo(wide, CV_16UC3, 257.0);
        const VeilEstimate e16 = funciones::estimate_veil(wide);
        QVERIFY(std::abs(e16.haze - e8.haze) < 0.01);
        cv::Mat out16 = funciones::remove_veil(wide, e16);
        QCOMPARE(out16.type(), CV_16UC3);
        out16.convertTo(out16, CV_8UC3, 1.0 / 257.0);
        QVERIFY(error_inside(out16, out8) < 1.5);
        cv::Mat floating;
        image.convertTo(floating, CV_32FC3, 1.0 / 255.0);
        const VeilEstimate ef = funciones::estimate_veil(floating);
        QVERIFY(ef.found);
        QVERIFY(std::abs(ef.haze - e8.haze) < 0.02);

        cv::Mat grey;
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        const VeilEstimate eg = funciones::estimate_veil(grey);
        QVERIFY(!eg.found);
        QCOMPARE(funciones::remove_veil(grey).data, grey.data);

        const VeilEstimate empty = funciones::estimate_veil(cv::Mat());
        QVERIFY(!empty.found);
        QVERIFY(funciones::remove_veil(cv::Mat()).empty());
    }

    // Clarity falls with the veil, the blur and the noise; the grade follows it.
    void clarity_ranks_what_hides_the_retina()
    {
        const cv::Mat sharp = downscaled_photograph("hrf_01_h_1051x701.jpg", 2);
        QVERIFY(!sharp.empty());
        const auto clarity = [](const cv::Mat &image) {
            return funciones::estimate_clarity(image, funciones::estimate_veil(image), -1.0).clarity;
        };
        const double clear = clarity(sharp);
        cv::Mat blurred;
        cv::GaussianBlur(sharp, blurred, { 0, 0 }, 2.0);
        cv::Mat more_blurred;
        cv::GaussianBlur(sharp, more_blurred, { 0, 0 }, 4.0);
        cv::Mat hazy;
        cv::addWeighted(sharp, 0.6, cv::Mat(sharp.size(), CV_8UC3, cv::Scalar(245, 235, 220)), 0.4, 0.0, hazy);
        QVERIFY(clarity(blurred) < clear);
        QVERIFY(clarity(more_blurred) < clarity(blurred));
        QVERIFY(clarity(hazy) < clear);
        const funciones::VeilEstimate e = funciones::estimate_veil(sharp);
        QVERIFY(
            funciones::estimate_clarity(sharp, e, 8.0).clarity < funciones::estimate_clarity(sharp, e, 0.0).clarity);
        QVERIFY(clear > 0.0 && clear <= 1.0);
    }

    void grade_bounds_data()
    {
        QTest::addColumn<double>("clarity");
        QTest::addColumn<QString>("grade");
        QTest::newRow("1") << 1.0 << "good";
        QTest::newRow("good's bound") << funciones::clarity_good << "good";
        QTest::newRow("just below good") << std::nextafter(funciones::clarity_good, 0.0) << "usable";
        QTest::newRow("usable's bound") << funciones::clarity_usable << "usable";
        QTest::newRow("just below usable") << std::nextafter(funciones::clarity_usable, 0.0) << "reject";
        QTest::newRow("0") << 0.0 << "reject";
    }
    void grade_bounds()
    {
        QFETCH(double, clarity);
        QFETCH(QString, grade);
        QCOMPARE(QString::fromStdString(funciones::grade_name(funciones::grade_for_clarity(clarity))), grade);
    }
};

QTEST_GUILESS_MAIN(TestVelo)
#include "tst_velo.moc"
