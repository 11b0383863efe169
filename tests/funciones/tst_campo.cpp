#include "../common/test_images.h"
#include "funciones/base/recursos.h"
#include "funciones/restauracion/campo.h"
#include "funciones/restauracion/dehaze.h"

#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <thread>

using funciones::RestorationMode;

namespace {

// A small fundus photograph: a textured retina (vessel-like dark lines on a slowly
// varying background, noise) inside a round field whose rim falls off over a few
// pixels, and a dark surround.
cv::Mat fundus_fixture(int rows, int cols, int type, double scale, std::uint64_t seed = 11)
{
    cv::Mat base(rows, cols, CV_32FC3);
    cv::RNG rng(seed);
    const double radius = 0.45 * std::min(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double dr = r - rows / 2.0;
            const double dc = c - cols / 2.0;
            const double d = std::sqrt(dr * dr + dc * dc);
            const double field = std::clamp((radius - d) / 3.0, 0.0, 1.0);
            const bool vessel = std::abs(std::sin(c * 0.11 + r * 0.05)) < 0.08 || std::abs(dr - 0.3 * dc) < 1.5;
            for (int ch = 0; ch < 3; ++ch) {
                double v = 0.35 + 0.15 * c / cols + 0.1 * ch - (vessel ? 0.15 : 0.0) + rng.uniform(-0.03, 0.03);
                v = 0.02 + field * v;
                base.ptr<float>(r)[c * 3 + ch] = static_cast<float>(std::clamp(v, 0.0, 1.0) * scale);
            }
        }
    cv::Mat out;
    base.convertTo(out, type);
    return out;
}

} // namespace

class TestCampo : public QObject {
    Q_OBJECT

private slots:
    void types_and_bounds_data();
    void types_and_bounds();
    void surround_and_rim_come_back_as_they_went_in();
    void the_retina_is_restored();
    void field_found_data();
    void field_found();
    void borders_do_not_meet_without_a_surround();
    void kept_spectra_retune_bit_for_bit_data();
    void kept_spectra_retune_bit_for_bit();
    void the_modes_keep_their_own_spectra();
    void thread_count_does_not_change_result();
    void empty_input_gives_empty_result();
};

void TestCampo::types_and_bounds_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("scale");
    QTest::newRow("8-bit") << int(CV_8UC3) << 255.0;
    QTest::newRow("16-bit") << int(CV_16UC3) << 65535.0;
    QTest::newRow("float") << int(CV_32FC3) << 1.0;
    QTest::newRow("double") << int(CV_64FC3) << 1.0;
    QTest::newRow("grey 8-bit") << int(CV_8UC1) << 255.0;
    QTest::newRow("signed 16-bit") << int(CV_16SC3) << 32767.0;
}

void TestCampo::types_and_bounds()
{
    QFETCH(int, type);
    QFETCH(double, scale);
    cv::Mat image = fundus_fixture(96, 120, CV_MAKETYPE(CV_MAT_DEPTH(type), 3), scale);
    if (CV_MAT_CN(type) == 1)
        cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
    const cv::Mat restored = funciones::restore_image_field_aware(image, 0.3, 0.1, 0.01);
    QCOMPARE(restored.type(), image.type());
    QCOMPARE(restored.size(), image.size());
    double low = 0.0, high = 0.0, input_high = 0.0;
    cv::minMaxIdx(restored.reshape(1), &low, &high);
    cv::minMaxIdx(image.reshape(1), nullptr, &input_high);
    QVERIFY(low >= 0.0);
    // Floating samples are clipped to the input's largest, integer ones to the type's.
    if (CV_MAT_DEPTH(type) == CV_32F || CV_MAT_DEPTH(type) == CV_64F)
        QVERIFY(high <= input_high);
    // A strong setting rings against the dark lines: the bounds are reached.
    const cv::Mat plain = funciones::restore_image_frequency_domain(image, 0.3, 0.1, 0.01);
    double plain_low = 0.0;
    cv::minMaxIdx(plain.reshape(1), &plain_low);
    QCOMPARE(plain_low, 0.0);
}

void TestCampo::surround_and_rim_come_back_as_they_went_in()
{
    const cv::Mat image = fundus_fixture(160, 200, CV_8UC3, 255.0);
    const cv::Mat restored = funciones::restore_image_field_aware(image, 0.3, 0.2, 0.01);
    const double radius = 0.45 * 160;
    int checked = 0;
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c) {
            const double d = std::hypot(r - image.rows / 2.0, c - image.cols / 2.0);
            if (d < radius + 1.0)
                continue;
            ++checked;
            QCOMPARE(restored.at<cv::Vec3b>(r, c), image.at<cv::Vec3b>(r, c));
        }
    QVERIFY(checked > 1000);
}

void TestCampo::the_retina_is_restored()
{
    // Deep inside the field the result is a restoration, not the photograph, and it
    // is close to the plain one (the same filter on the same retina).
    const cv::Mat image = fundus_fixture(160, 200, CV_32FC3, 1.0);
    const cv::Mat field = funciones::restore_image_field_aware(image, 0.34, 0.6, 0.07);
    const cv::Mat plain = funciones::restore_image_frequency_domain(image, 0.34, 0.6, 0.07);
    const cv::Rect centre(70, 50, 60, 60);
    const double from_input = cv::norm(field(centre), image(centre), cv::NORM_L2) / std::sqrt(60.0 * 60 * 3);
    const double from_plain = cv::norm(field(centre), plain(centre), cv::NORM_L2) / std::sqrt(60.0 * 60 * 3);
    QVERIFY2(from_input > 0.01, qPrintable(QString::number(from_input)));
    QVERIFY2(from_plain < 0.2 * from_input, qPrintable(QString("%1 %2").arg(from_plain).arg(from_input)));
}

void TestCampo::field_found_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("found");
    QTest::newRow("round field, dark surround") << 0 << true;
    QTest::newRow("crop inside the retina") << 1 << false;
    QTest::newRow("uniform") << 2 << false;
}

void TestCampo::field_found()
{
    QFETCH(int, kind);
    QFETCH(bool, found);
    cv::Mat image = fundus_fixture(160, 200, CV_8UC3, 255.0);
    if (kind == 1)
        image = image(cv::Rect(60, 40, 80, 80)).clone();
    if (kind == 2)
        image = cv::Mat(50, 60, CV_8UC3, cv::Scalar(120, 130, 140));
    QCOMPARE(funciones::field_of_view_found(image), found);
    QCOMPARE(funciones::RetinaContinuation(image).field_found(), found);
}

void TestCampo::borders_do_not_meet_without_a_surround()
{
    // A crop whose left and right borders differ: the circular filter meets them and
    // rings along both; field-aware mode keeps the border columns as they came.
    cv::Mat image(64, 80, CV_8UC3);
    for (int c = 0; c < image.cols; ++c)
        image.col(c).setTo(cv::Scalar::all(60 + 2 * c));
    const cv::Mat field = funciones::restore_image_field_aware(image, 0.3, 0.1, 0.01);
    const cv::Mat plain = funciones::restore_image_frequency_domain(image, 0.3, 0.1, 0.01);
    const auto column_error
        = [&](const cv::Mat &out, int c) { return cv::norm(out.col(c), image.col(c), cv::NORM_INF); };
    QVERIFY(column_error(plain, 0) > 20.0);
    QCOMPARE(column_error(field, 0), 0.0);
    QCOMPARE(column_error(field, image.cols - 1), 0.0);
    // Inside, a ramp is restored as a ramp: far less change than plain's ringing.
    QVERIFY(column_error(field, 40) < 5.0);
}

void TestCampo::kept_spectra_retune_bit_for_bit_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("scale");
    QTest::newRow("8-bit") << int(CV_8UC3) << 255.0;
    QTest::newRow("16-bit") << int(CV_16UC3) << 65535.0;
    QTest::newRow("float") << int(CV_32FC3) << 1.0;
}

void TestCampo::kept_spectra_retune_bit_for_bit()
{
    QFETCH(int, type);
    QFETCH(double, scale);
    const cv::Mat image = fundus_fixture(121, 150, type, scale);
    funciones::ImageSpectra spectra;
    const double settings[][3] = { { 0.34, 0.6, 0.07 }, { 0.44, 0.7, 0.09 }, { 0.24, 0.1, 0.01 }, { 0.34, 0.6, 0.07 } };
    for (const auto &s : settings) {
        const cv::Mat kept = funciones::restore_image_keeping_spectra(
            image, s[0], s[1], s[2], spectra, true, RestorationMode::field_aware);
        QVERIFY(spectra.holds(image, RestorationMode::field_aware));
        QVERIFY(bit_identical(kept, funciones::restore_image_field_aware(image, s[0], s[1], s[2])));
    }
    // compute_image_spectra keeps the same spectra.
    funciones::ImageSpectra alone;
    funciones::compute_image_spectra(image, alone, RestorationMode::field_aware);
    QVERIFY(alone.holds(image, RestorationMode::field_aware));
    QVERIFY(bit_identical(
        funciones::restore_image_keeping_spectra(image, 0.3, 0.3, 0.04, alone, true, RestorationMode::field_aware),
        funciones::restore_image_field_aware(image, 0.3, 0.3, 0.04)));
}

void TestCampo::the_modes_keep_their_own_spectra()
{
    const cv::Mat image = fundus_fixture(100, 128, CV_8UC3, 255.0);
    funciones::ImageSpectra spectra;
    (void)funciones::restore_image_keeping_spectra(image, 0.34, 0.6, 0.07, spectra, true);
    QVERIFY(spectra.holds(image));
    QVERIFY(!spectra.holds(image, RestorationMode::field_aware));
    // A field-aware run on plain spectra restores afresh and keeps its own.
    const cv::Mat field
        = funciones::restore_image_keeping_spectra(image, 0.3, 0.2, 0.04, spectra, true, RestorationMode::field_aware);
    QVERIFY(bit_identical(field, funciones::restore_image_field_aware(image, 0.3, 0.2, 0.04)));
    QVERIFY(!spectra.holds(image));
    QVERIFY(spectra.holds(image, RestorationMode::field_aware));
    const cv::Mat plain
        = funciones::restore_image_keeping_spectra(image, 0.3, 0.2, 0.04, spectra, true, RestorationMode::plain);
    QVERIFY(bit_identical(plain, funciones::restore_image_frequency_domain(image, 0.3, 0.2, 0.04)));
    QVERIFY(!bit_identical(plain, field));
    QVERIFY(spectra.holds(image));
}

void TestCampo::thread_count_does_not_change_result()
{
    const cv::Mat image = fundus_fixture(203, 170, CV_16UC3, 65535.0, 5);
    funciones::set_thread_count(1);
    const cv::Mat one = funciones::restore_image_field_aware(image, 0.3, 0.2, 0.04);
    funciones::set_thread_count(3);
    const cv::Mat three = funciones::restore_image_field_aware(image, 0.3, 0.2, 0.04);
    funciones::set_thread_count(0);
    const cv::Mat every = funciones::restore_image_field_aware(image, 0.3, 0.2, 0.04);
    QVERIFY(bit_identical(one, three));
    QVERIFY(bit_identical(one, every));
}

void TestCampo::empty_input_gives_empty_result()
{
    QVERIFY(funciones::restore_image_field_aware(cv::Mat(), 0.34, 0.6, 0.07).empty());
    QVERIFY(!funciones::field_of_view_found(cv::Mat()));
}

QTEST_APPLESS_MAIN(TestCampo)
#include "tst_campo.moc"
