#include "../common/test_images.h"
#include "bench/degradation.h"
#include "funciones/auto/parametros_auto.h"
#include "funciones/base/parametros.h"
#include "funciones/base/recursos.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"

#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>

using funciones::FilterParams;
using funciones::ParameterSuggestion;
using funciones::suggest_parameters;

namespace {

bool on_grid(double value, double first, double last, double step)
{
    const double k = (value - first) / step;
    return value >= first - 1e-9 && value <= last + 1e-9 && std::abs(k - std::round(k)) < 1e-6;
}

bool same(const ParameterSuggestion &a, const ParameterSuggestion &b)
{
    return a.filter == b.filter && a.estimates.blur_found == b.estimates.blur_found
        && a.estimates.blur_p == b.estimates.blur_p && a.estimates.blur_c == b.estimates.blur_c
        && a.estimates.noise == b.estimates.noise && a.estimates.compressed == b.estimates.compressed;
}

// A bright disc with a sharp rim on black, textured inside: the field of view of a
// fundus photograph without its vessels, whose rim puts power at every frequency.
cv::Mat synthetic_field(int rows, int cols)
{
    cv::Mat image(rows, cols, CV_8UC3, cv::Scalar::all(0));
    cv::circle(
        image, { cols / 2, rows / 2 }, std::min(rows, cols) * 9 / 20, cv::Scalar(40, 90, 170), cv::FILLED, cv::LINE_8);
    cv::Mat texture(rows, cols, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(texture, cv::RNG::NORMAL, 0, 12);
    cv::GaussianBlur(texture, texture, { 0, 0 }, 3.0);
    cv::Mat mask;
    cv::cvtColor(image, mask, cv::COLOR_BGR2GRAY);
    cv::add(image, texture, image, mask > 0);
    return image;
}

} // namespace

class TestParametrosAuto : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { funciones::set_thread_count(0); }

    // Every suggestion is a setting the panel can show, whatever the picture.
    void suggestion_on_the_panel_grid_data()
    {
        QTest::addColumn<cv::Mat>("image");
        const cv::Mat sharp = downscaled_photograph("hrf_01_h_1051x701.jpg", 2);
        QVERIFY(!sharp.empty());
        QTest::newRow("sharp photograph") << sharp;
        QTest::newRow("blurred, noisy") << degradation::degrade(sharp, 0.37, 0.43, 1.0, 0, 3);
        QTest::newRow("blurred, JPEG") << degradation::degrade(sharp, 0.29, 0.55, 0.5, 90, 4);
        QTest::newRow("uniform grey") << cv::Mat(64, 80, CV_8UC3, cv::Scalar::all(128));
        QTest::newRow("black") << cv::Mat(64, 80, CV_8UC1, cv::Scalar::all(0));
        QTest::newRow("odd 5 x 4") << cv::Mat(4, 5, CV_8UC3, cv::Scalar(10, 200, 30));
        QTest::newRow("1 x 1") << cv::Mat(1, 1, CV_8UC1, cv::Scalar::all(99));
        cv::Mat wide;
        sharp.convertTo(wide, CV_16UC3, 257.0);
        QTest::newRow("16-bit") << wide;
        cv::Mat floating;
        sharp.convertTo(floating, CV_32FC3, 1.0 / 255.0);
        QTest::newRow("floating") << floating;
    }
    void suggestion_on_the_panel_grid()
    {
        QFETCH(cv::Mat, image);
        const ParameterSuggestion s = suggest_parameters(image);
        QVERIFY2(on_grid(s.filter.p, 0.24, 0.44, 0.02), qPrintable(QString::number(s.filter.p)));
        QVERIFY2(on_grid(s.filter.q, 0.02, 0.94, 0.02), qPrintable(QString::number(s.filter.q)));
        const std::array<double, 4> ks { 0.01, 0.04, 0.07, 0.09 };
        QVERIFY2(std::find(ks.begin(), ks.end(), s.filter.K) != ks.end(), qPrintable(QString::number(s.filter.K)));
        QVERIFY(std::isfinite(s.estimates.noise) && s.estimates.noise >= 0.0);
        QVERIFY(std::isfinite(s.estimates.predicted_error_ratio));
    }

    // The same picture gives the same suggestion on any thread count, and from its
    // kept spectra the same as from its pixels (of which only some columns of the
    // spectra are made: at this size every other band of them).
    void deterministic_and_the_same_from_kept_spectra()
    {
        const cv::Mat sharp = downscaled_photograph("hrf_06_dr.jpg", 2);
        QVERIFY(!sharp.empty());
        const cv::Mat blurred = degradation::degrade(sharp, 0.33, 0.73, 1.0, 0, 11);
        funciones::set_thread_count(1);
        const ParameterSuggestion one = suggest_parameters(blurred);
        funciones::set_thread_count(3);
        const ParameterSuggestion three = suggest_parameters(blurred);
        QVERIFY(same(one, three));

        funciones::ImageSpectra spectra;
        (void)funciones::restore_image_keeping_spectra(
            blurred, funciones::default_p, funciones::default_q, funciones::default_k, spectra, true);
        QVERIFY(spectra.holds(blurred));
        QVERIFY(same(one, suggest_parameters(blurred, spectra)));
        // Spectra of another picture are not read as this one's.
        QVERIFY(same(suggest_parameters(sharp), suggest_parameters(sharp, spectra)));
    }

    // A blur of the restoration's own family is found, with its exponent and
    // coefficient near the true ones, and the suggestion restores better than the
    // default setting; the picture's sharp rim and its borders are not read as blur.
    void known_blur_is_found_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("factor");
        QTest::addColumn<double>("p0");
        QTest::addColumn<double>("q0");
        QTest::addColumn<double>("sigma");
        QTest::addColumn<int>("jpeg");
        QTest::newRow("weak blur, low p") << "hrf_06_dr.jpg" << 3 << 0.27 << 0.15 << 1.0 << 0;
        QTest::newRow("strong blur, high p") << "hrf_01_h_1051x701.jpg" << 2 << 0.41 << 0.25 << 0.5 << 0;
        QTest::newRow("JPEG quality 90") << "hrf_06_dr.jpg" << 3 << 0.31 << 0.33 << 0.5 << 90;
        // A rim darkened far below the field's typical level, on a surround of zeros.
        QTest::newRow("vignetted rim") << "chasedb1_08L.png" << 2 << 0.25 << 0.87 << 1.0 << 0;
    }
    void known_blur_is_found()
    {
        QFETCH(QString, file);
        QFETCH(int, factor);
        QFETCH(double, p0);
        QFETCH(double, q0);
        QFETCH(double, sigma);
        QFETCH(int, jpeg);
        const cv::Mat sharp = downscaled_photograph(file.toUtf8().constData(), factor);
        QVERIFY(!sharp.empty());
        const cv::Mat blurred = degradation::degrade(sharp, p0, q0, sigma, jpeg, 5);
        const ParameterSuggestion s = suggest_parameters(blurred);
        QVERIFY(s.estimates.blur_found);
        QVERIFY(s.estimates.field_edge_found);
        QCOMPARE(s.estimates.compressed, jpeg > 0);
        QVERIFY2(std::abs(s.estimates.blur_p - p0) <= 0.04, qPrintable(QString::number(s.estimates.blur_p)));
        const double c0 = funciones::transfer_coefficient(p0, q0);
        QVERIFY2(std::abs(s.estimates.blur_c - c0) <= 0.2 * c0, qPrintable(QString::number(s.estimates.blur_c)));
        if (jpeg == 0)
            QVERIFY2(std::abs(s.estimates.noise - sigma) <= 0.25 * sigma + 0.1,
                qPrintable(QString::number(s.estimates.noise)));

        const cv::Mat mask = degradation::field_of_view(sharp);
        const double suggested = degradation::psnr_inside(
            funciones::restore_image_frequency_domain(blurred, s.filter.p, s.filter.q, s.filter.K), sharp, mask);
        const double defaults
            = degradation::psnr_inside(funciones::restore_image_frequency_domain(
                                           blurred, funciones::default_p, funciones::default_q, funciones::default_k),
                sharp, mask);
        QVERIFY2(suggested > defaults, qPrintable(QStringLiteral("%1 dB against %2 dB").arg(suggested).arg(defaults)));
        QVERIFY(s.estimates.predicted_error_ratio < 1.0);
    }

    // A JPEG picture's floor reads far less noise than it holds, since compression
    // took the faint detail and the noise on it away and left its own errors: a
    // suggestion that took the floor for the noise would restore those errors and
    // leave the picture worse than it was. On weak blurs under JPEG noise the
    // suggestion leaves the picture at least as good as it came, and its quality is
    // found.
    void compressed_picture_not_made_worse_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("factor");
        QTest::addColumn<double>("p0");
        QTest::addColumn<double>("q0");
        QTest::addColumn<double>("sigma");
        QTest::newRow("weakest blur, 2 grey levels") << "hrf_03_g.jpg" << 4 << 0.39 << 0.91 << 2.0;
        QTest::newRow("weak blur, low p, 0.5 grey levels") << "hrf_06_dr.jpg" << 3 << 0.25 << 0.87 << 0.5;
        QTest::newRow("weak blur, vignetted rim") << "chasedb1_08L.png" << 2 << 0.39 << 0.91 << 2.0;
    }
    void compressed_picture_not_made_worse()
    {
        QFETCH(QString, file);
        QFETCH(int, factor);
        QFETCH(double, p0);
        QFETCH(double, q0);
        QFETCH(double, sigma);
        const cv::Mat sharp = downscaled_photograph(file.toUtf8().constData(), factor);
        QVERIFY(!sharp.empty());
        const cv::Mat degraded = degradation::degrade(sharp, p0, q0, sigma, 90, 9);
        const ParameterSuggestion s = suggest_parameters(degraded);
        QCOMPARE(s.estimates.jpeg_quality, 90);
        const cv::Mat mask = degradation::field_of_view(sharp);
        const double before = degradation::psnr_inside(degraded, sharp, mask);
        const FilterParams &f = s.filter;
        const double after
            = degradation::psnr_inside(funciones::restore_image_frequency_domain(degraded, f.p, f.q, f.K), sharp, mask);
        QVERIFY2(after >= before,
            qPrintable(
                QStringLiteral("p %1 q %2 K %3: %4 dB from %5 dB").arg(f.p).arg(f.q).arg(f.K).arg(after).arg(before)));
    }

    // On a picture no blur touched, no blur is found and the suggestion is the panel's
    // setting that changes it least (measured against every setting of the grid on a
    // small picture): a sharp rim, a photograph, a 16-bit one.
    void unblurred_picture_changed_least_data()
    {
        QTest::addColumn<cv::Mat>("image");
        QTest::newRow("sharp disc") << synthetic_field(120, 160);
        const cv::Mat sharp = downscaled_photograph("hrf_01_h_1051x701.jpg", 6);
        QVERIFY(!sharp.empty());
        QTest::newRow("sharp photograph") << sharp;
        cv::Mat wide;
        sharp.convertTo(wide, CV_16UC3, 257.0);
        QTest::newRow("16-bit photograph") << wide;
    }
    void unblurred_picture_changed_least()
    {
        QFETCH(cv::Mat, image);
        const ParameterSuggestion s = suggest_parameters(image);
        QVERIFY(!s.estimates.blur_found);
        QCOMPARE(s.estimates.blur_p, 0.0);
        QCOMPARE(s.estimates.blur_c, 0.0);

        funciones::ImageSpectra spectra;
        const auto change = [&](double p, double q, double K) {
            const cv::Mat out = funciones::restore_image_keeping_spectra(image, p, q, K, spectra, true);
            return cv::norm(out, image, cv::NORM_L2SQR);
        };
        double least = INFINITY;
        for (int p = 12; p <= 22; ++p)
            for (int q = 1; q <= 47; ++q)
                for (double K : { 0.01, 0.04, 0.07, 0.09 })
                    least = std::min(least, change(p / 50.0, q / 50.0, K));
        const FilterParams &f = s.filter;
        const double suggested = change(f.p, f.q, f.K);
        // Within 0.3 dB of the least change.
        QVERIFY2(suggested <= least * std::pow(10.0, 0.03),
            qPrintable(QStringLiteral("p %1 q %2 K %3 changes it by %4, the least is %5")
                           .arg(f.p)
                           .arg(f.q)
                           .arg(f.K)
                           .arg(suggested)
                           .arg(least)));
    }
};

QTEST_GUILESS_MAIN(TestParametrosAuto)
#include "tst_parametros_auto.moc"
