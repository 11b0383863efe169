#include "../common/test_files.h"
#include "../common/test_images.h"
#include "funciones/base/muestras.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/clahe.h"

#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

using funciones::apply_clahe_bgr;
using funciones::to_8bit_samples;

namespace {

cv::Mat photograph()
{
    return funciones::cv_imread_unicode(test_photograph("hrf_01_h_1051x701.jpg"));
}

} // namespace

class TestClahe : public QObject {
    Q_OBJECT

private slots:
    void eight_bit_passes_through_uncopied();
    void floating_samples_data();
    void floating_samples();
    void sixteen_bit_scales_full_range_data();
    void sixteen_bit_scales_full_range();
    void empty_input_fails_with_imagen_none();
    void enhances_lightness_only_data();
    void enhances_lightness_only();
    void sixteen_bit_enhances_like_its_8_bit_counterpart();
    void repeated_calls_are_identical();
};

// Equal data pointers show that the result shares the input's pixels, so writing into it would
// change the input too.
void TestClahe::eight_bit_passes_through_uncopied()
{
    const cv::Mat img(4, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat out = to_8bit_samples(img);
    QCOMPARE(out.data, img.data);
}

void TestClahe::floating_samples_data()
{
    QTest::addColumn<float>("largest");
    QTest::addColumn<float>("sample");
    QTest::addColumn<int>("expected");
    // Images whose largest sample is at most 1.5 are taken to hold 0 … 1.
    QTest::newRow("1.0 -> 255") << 1.0f << 1.0f << 255;
    // 0.999 · 255 = 254.7, which rounding would turn into 255.
    QTest::newRow("0.999 -> 254") << 1.0f << 0.999f << 254;
    QTest::newRow("0.5 -> 127, truncated") << 1.0f << 0.5f << 127;
    // 1.5 · 255 = 382.5, so the ceiling of 255 applies after scaling.
    QTest::newRow("max 1.5 still scaled, clipped") << 1.5f << 1.5f << 255;
    // Just past the limit the sample is only truncated; scaled, it would have been clipped to 255.
    QTest::newRow("max 1.6 not scaled: 1.6 -> 1") << 1.6f << 1.6f << 1;
    QTest::newRow("max 1.6 not scaled: 0.9 -> 0") << 1.6f << 0.9f << 0;
    QTest::newRow("0..255 image kept: 127.9 -> 127") << 200.0f << 127.9f << 127;
    // Clipping has to come before the narrowing to a byte, where 300 could wrap to 44.
    QTest::newRow("above 255 clipped") << 300.0f << 300.0f << 255;
    QTest::newRow("negative -> 0") << 1.0f << -0.3f << 0;
    QTest::newRow("NaN -> 0") << 1.0f << std::numeric_limits<float>::quiet_NaN() << 0;
}

void TestClahe::floating_samples()
{
    QFETCH(float, largest);
    QFETCH(float, sample);
    QFETCH(int, expected);
    for (int type : { CV_32FC3, CV_64FC3 }) {
        cv::Mat img(2, 2, CV_32FC3, cv::Scalar::all(0.0));
        // This pixel sets the image's maximum, and with it whether samples are scaled,
        // independently of the sample under test.
        img.at<cv::Vec3f>(0, 0) = cv::Vec3f(largest, largest, largest);
        // The sample goes into the first and last channels with 0 between them, so a result that
        // mixed up neighbouring channels would show.
        img.at<cv::Vec3f>(1, 1) = cv::Vec3f(sample, 0.0f, sample);
        cv::Mat typed;
        img.convertTo(typed, type);
        const cv::Mat out = to_8bit_samples(typed);
        QCOMPARE(out.type(), CV_8UC3);
        QCOMPARE(int(out.at<cv::Vec3b>(1, 1)[0]), expected);
        QCOMPARE(int(out.at<cv::Vec3b>(1, 1)[2]), expected);
    }
}

// The full range 65535 / 255 makes one 8-bit step 257 wide, and the quotient is truncated. Thus
// 65534 / 257 = 254.996 gives 254, 256 / 257 gives 0, and 32768 / 257 = 127.502 gives 127.
// Dividing by 256, as a shift by 8 does, would fail on 65534, 256 and 32768.
void TestClahe::sixteen_bit_scales_full_range_data()
{
    QTest::addColumn<int>("sample");
    QTest::addColumn<int>("expected");
    QTest::newRow("65535 -> 255") << 65535 << 255;
    QTest::newRow("65534 -> 254") << 65534 << 254;
    QTest::newRow("257 -> 1") << 257 << 1;
    QTest::newRow("256 -> 0") << 256 << 0;
    QTest::newRow("32768 -> 127") << 32768 << 127;
    QTest::newRow("0 -> 0") << 0 << 0;
}

void TestClahe::sixteen_bit_scales_full_range()
{
    QFETCH(int, sample);
    QFETCH(int, expected);
    const cv::Mat img(3, 3, CV_16UC3, cv::Scalar::all(sample));
    const cv::Mat out = to_8bit_samples(img);
    QCOMPARE(out.type(), CV_8UC3);
    QCOMPARE(out.at<cv::Vec3b>(2, 1), cv::Vec3b(expected, expected, expected));
}

void TestClahe::empty_input_fails_with_imagen_none()
{
    try {
        (void)apply_clahe_bgr(cv::Mat(), 2.0);
        // Reached only when the call returns normally; QFAIL records the failure and leaves the
        // test.
        QFAIL("no exception");
    } catch (const std::invalid_argument &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Imagen None"));
    }
    // The 8-bit rule itself has nothing to refuse: the display and the writers skip
    // empty images before they get there.
    QVERIFY(to_8bit_samples(cv::Mat()).empty());
}

void TestClahe::enhances_lightness_only_data()
{
    QTest::addColumn<double>("clip");
    QTest::newRow("0.5") << 0.5;
    QTest::newRow("3.0") << 3.0;
}

void TestClahe::enhances_lightness_only()
{
    QFETCH(double, clip);
    const cv::Mat in = photograph();
    QVERIFY(!in.empty());
    const cv::Mat out = apply_clahe_bgr(in, clip);
    QCOMPARE(out.type(), CV_8UC3);
    QCOMPARE(out.size(), in.size());

    cv::Mat lab_in, lab_out;
    cv::cvtColor(in, lab_in, cv::COLOR_BGR2Lab);
    cv::cvtColor(out, lab_out, cv::COLOR_BGR2Lab);
    std::vector<cv::Mat> pin, pout;
    cv::split(lab_in, pin);
    cv::split(lab_out, pout);
    // Lightness really changes and follows CLAHE of the input's L plane; the colour
    // planes move only by the rounding and gamut clipping of one Lab -> BGR -> Lab
    // round trip, far less than if B, G and R had been equalised one by one.
    const auto mean_abs
        = [&](const cv::Mat &a, const cv::Mat &b) { return cv::norm(a, b, cv::NORM_L1) / double(a.total()); };
    // Without this lower bound, an output equal to its input would pass the colour checks below.
    QVERIFY(mean_abs(pin[0], pout[0]) > 1.0);
    cv::Mat expected_l;
    // The 8 × 8 tile grid is part of the expectation, since another grid gives other local
    // histograms. The comparison allows a mean difference below one level because the output's
    // lightness has been through BGR and back.
    cv::createCLAHE(clip, cv::Size(8, 8))->apply(pin[0], expected_l);
    QVERIFY(mean_abs(pout[0], expected_l) < 1.0);

    std::vector<cv::Mat> bgr;
    cv::split(in, bgr);
    // cv::split made separate planes, so equalising them in place leaves the input photograph
    // untouched.
    for (auto &plane : bgr)
        cv::createCLAHE(clip, cv::Size(8, 8))->apply(plane, plane);
    cv::Mat per_channel, lab_wrong;
    cv::merge(bgr, per_channel);
    cv::cvtColor(per_channel, lab_wrong, cv::COLOR_BGR2Lab);
    std::vector<cv::Mat> pwrong;
    cv::split(lab_wrong, pwrong);
    for (int i : { 1, 2 }) {
        QVERIFY(mean_abs(pin[i], pout[i]) < 1.0);
        // The factor of 3 ties the limit to this photograph: a mean colour shift of 0.5 passes
        // only if per-channel equalisation shifts the same plane by more than 1.5.
        QVERIFY(mean_abs(pin[i], pout[i]) * 3 < mean_abs(pin[i], pwrong[i]));
    }
}

// Matching results mean the 16-bit image is reduced to 8 bits before its histograms are taken. The
// factor 257 maps 255 to 65535, so nothing saturates on the way up.
void TestClahe::sixteen_bit_enhances_like_its_8_bit_counterpart()
{
    const cv::Mat in8 = photograph();
    cv::Mat in16;
    in8.convertTo(in16, CV_16UC3, 257.0); // v * 257 scales back to exactly v
    QVERIFY(identical(apply_clahe_bgr(in16, 2.0), apply_clahe_bgr(in8, 2.0)));
}

void TestClahe::repeated_calls_are_identical()
{
    const cv::Mat in = photograph();
    QVERIFY(identical(apply_clahe_bgr(in, 1.5), apply_clahe_bgr(in, 1.5)));
    // A different clip limit must change the picture; otherwise the check above would also pass
    // for a function that ignored it.
    QVERIFY(!identical(apply_clahe_bgr(in, 1.5), apply_clahe_bgr(in, 3.0)));
}

// No application object is created, so tests added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestClahe)
#include "tst_clahe.moc"
