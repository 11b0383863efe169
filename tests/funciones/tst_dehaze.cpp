#include "../common/test_files.h"
#include "../common/test_images.h"
#include "funciones/base/motivos.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"
#include "restoration_oracle.h"

#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <future>
#include <thread>

using funciones::restore_image_frequency_domain;

namespace {

// A picture-like fixture: a smooth gradient, a bright disc with hard edges (which
// rings, so both clipping bounds are exercised) and noise.
cv::Mat fixture(int rows, int cols, int type, double scale, std::uint64_t seed = 7)
{
    cv::Mat base(rows, cols, CV_32FC3);
    cv::RNG rng(seed);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double dr = r - rows / 2.0;
            const double dc = c - cols / 2.0;
            const bool disc = dr * dr + dc * dc < (rows * rows + cols * cols) / 16.0;
            for (int ch = 0; ch < 3; ++ch) {
                double v = 0.2 + 0.3 * c / std::max(1, cols) + (disc ? 0.45 : 0.0) + rng.uniform(-0.05, 0.05);
                v += ch * 0.02;
                base.ptr<float>(r)[c * 3 + ch] = static_cast<float>(std::clamp(v, 0.0, 1.0) * scale);
            }
        }
    cv::Mat out;
    base.convertTo(out, type);
    return out;
}

QString fundus(const char *name)
{
    return test_photograph(QLatin1String(name));
}

} // namespace

class TestDehaze : public QObject {
    Q_OBJECT

private slots:
    void transfer_function_figures();
    void uniform_images_data();
    void uniform_images();
    void single_pixel();
    void unit_q_divides_by_regularised_gain();
    void matches_direct_dft_data();
    void matches_direct_dft();
    void matches_complex_fft_on_photographs_data();
    void matches_complex_fft_on_photographs();
    void clipping_bounds_data();
    void clipping_bounds();
    void floating_all_zero_and_negative();
    void grey_and_four_channel_inputs();
    void repeated_calls_are_bit_identical();
    void concurrent_calls_from_threads();
    void empty_input_gives_empty_result();
    void filter_finiteness_data();
    void filter_finiteness();
    void non_finite_filter_never_reaches_samples_data();
    void non_finite_filter_never_reaches_samples();
    void thread_count_does_not_change_result();
    void kept_workspace_is_not_counted_again();
    void kept_spectra_give_the_same_results_data();
    void kept_spectra_give_the_same_results();
    void kept_spectra_belong_to_their_image();
    void failed_restoration_keeps_no_spectra();
    void sizes_in_turn_give_the_same_results();
    void each_parameter_change_gives_its_own_filter();
};

void TestDehaze::transfer_function_figures()
{
    const double A = funciones::transfer_scale(0.34, 0.6);
    QVERIFY(std::abs(A - 0.0055164) < 5e-8);
    QVERIFY(std::abs(funciones::transfer_coefficient(0.34, 0.6) - 0.0674191) < 5e-8);
    QCOMPARE(funciones::transfer_function(0.0, 0.34, 0.6), 1.0);
    QVERIFY(std::abs(funciones::transfer_function(1.0, 0.34, 0.6) - 0.934803) < 5e-7);
    QVERIFY(std::abs(funciones::transfer_function(100.0 * 100.0, 0.34, 0.6) - 0.213423) < 5e-7);
    // q = 1 means no blur: A = 0 and H = 1 everywhere.
    QCOMPARE(funciones::transfer_scale(0.34, 1.0), 0.0);
    QCOMPARE(funciones::transfer_function(12345.0, 0.34, 1.0), 1.0);
}

void TestDehaze::uniform_images_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<double>("p");
    QTest::addColumn<double>("q");
    QTest::addColumn<double>("K");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    // 200 / 1.007 = 198.61 and 200 / 1.001 = 199.80, truncated; the shape of H is
    // irrelevant for a uniform image.
    QTest::newRow("200, K 0.07, defaults") << 200 << 0.34 << 0.6 << 0.07 << 198 << 16 << 24;
    QTest::newRow("200, K 0.07, p 0.24 q 0.02") << 200 << 0.24 << 0.02 << 0.07 << 198 << 15 << 9;
    QTest::newRow("200, K 0.01, p 0.44 q 0.94") << 200 << 0.44 << 0.94 << 0.01 << 199 << 7 << 13;
    QTest::newRow("200, K 0.01, defaults, odd") << 200 << 0.34 << 0.6 << 0.01 << 199 << 33 << 31;
    QTest::newRow("0 stays 0") << 0 << 0.34 << 0.6 << 0.07 << 0 << 10 << 10;
    QTest::newRow("255, K 0.09") << 255 << 0.34 << 0.6 << 0.09 << 252 << 12 << 8;
}

void TestDehaze::uniform_images()
{
    QFETCH(int, value);
    QFETCH(double, p);
    QFETCH(double, q);
    QFETCH(double, K);
    QFETCH(int, expected);
    QFETCH(int, rows);
    QFETCH(int, cols);
    const cv::Mat in(rows, cols, CV_8UC3, cv::Scalar::all(value));
    const cv::Mat out = restore_image_frequency_domain(in, p, q, K);
    QCOMPARE(out.type(), CV_8UC3);
    QCOMPARE(out.rows, rows);
    QCOMPARE(out.cols, cols);
    double lo = 0, hi = 0;
    cv::minMaxIdx(out.reshape(1), &lo, &hi);
    QCOMPARE(lo, double(expected));
    QCOMPARE(hi, double(expected));
}

void TestDehaze::single_pixel()
{
    const cv::Mat in(1, 1, CV_8UC3, cv::Scalar::all(100));
    const cv::Mat out = restore_image_frequency_domain(in, 0.34, 0.6, 0.07);
    QCOMPARE(out.at<cv::Vec3b>(0, 0), cv::Vec3b(99, 99, 99));

    const cv::Mat f(1, 1, CV_32FC3, cv::Scalar::all(100.0));
    const cv::Mat fo = restore_image_frequency_domain(f, 0.34, 0.6, 0.07);
    // Clipped at the input's own largest sample, which the output never exceeds.
    QCOMPARE(fo.at<cv::Vec3f>(0, 0)[0], static_cast<float>(100.0 / 1.007));
}

void TestDehaze::unit_q_divides_by_regularised_gain()
{
    const cv::Mat in = fixture(20, 30, CV_32FC3, 100.0);
    const cv::Mat out = restore_image_frequency_domain(in, 0.34, 1.0, 0.07);
    for (int r = 0; r < in.rows; ++r)
        for (int c = 0; c < in.cols * 3; ++c) {
            const double expected = in.ptr<float>(r)[c] / 1.007;
            QVERIFY2(std::abs(out.ptr<float>(r)[c] - expected) < 1e-4, qPrintable(QString::number(c)));
        }
}

void TestDehaze::matches_direct_dft_data()
{
    QTest::addColumn<cv::Mat>("image");
    QTest::addColumn<double>("p");
    QTest::addColumn<double>("q");
    QTest::addColumn<double>("K");
    QTest::newRow("5x4 8-bit") << fixture(5, 4, CV_8UC3, 255) << 0.34 << 0.6 << 0.07;
    QTest::newRow("4x5 8-bit") << fixture(4, 5, CV_8UC3, 255) << 0.34 << 0.6 << 0.07;
    QTest::newRow("9x12 8-bit strong") << fixture(9, 12, CV_8UC3, 255) << 0.24 << 0.02 << 0.01;
    QTest::newRow("16x11 16-bit") << fixture(16, 11, CV_16UC3, 65535) << 0.44 << 0.1 << 0.04;
    QTest::newRow("1x17 row") << fixture(1, 17, CV_8UC3, 255) << 0.3 << 0.2 << 0.01;
    QTest::newRow("18x1 column") << fixture(18, 1, CV_8UC3, 255) << 0.3 << 0.2 << 0.01;
    QTest::newRow("2x2") << fixture(2, 2, CV_8UC3, 255) << 0.34 << 0.3 << 0.01;
    QTest::newRow("13x7 float") << fixture(13, 7, CV_32FC3, 1.0) << 0.26 << 0.04 << 0.01;
    QTest::newRow("8x8 float 0..255") << fixture(8, 8, CV_32FC3, 255.0) << 0.34 << 0.6 << 0.09;
    // The transforms work on bands of 16 rows and 8 columns of the half spectrum:
    // exactly one band each way, and two whole bands with a short one after them.
    QTest::newRow("16x14 one band") << fixture(16, 14, CV_8UC3, 255) << 0.34 << 0.6 << 0.07;
    QTest::newRow("33x34 short bands") << fixture(33, 34, CV_16UC3, 65535) << 0.28 << 0.1 << 0.02;
}

void TestDehaze::matches_direct_dft()
{
    QFETCH(cv::Mat, image);
    QFETCH(double, p);
    QFETCH(double, q);
    QFETCH(double, K);
    const cv::Mat expected = oracle::restore(image, p, q, K, oracle::Transform::direct);
    const cv::Mat viaFft = oracle::restore(image, p, q, K, oracle::Transform::fft);
    const cv::Mat actual = restore_image_frequency_domain(image, p, q, K);
    QCOMPARE(actual.type(), image.type());
    if (image.depth() == CV_32F) {
        double largest = 0;
        cv::minMaxIdx(image.reshape(1), nullptr, &largest);
        QVERIFY(cv::norm(actual, expected, cv::NORM_INF) <= 1e-6 * largest);
        QVERIFY(cv::norm(viaFft, expected, cv::NORM_INF) <= 1e-6 * largest);
    } else {
        QVERIFY(bit_identical(actual, expected));
        QVERIFY(bit_identical(viaFft, expected));
    }
    // The fixture is not trivial: the filter really changed it.
    QVERIFY(cv::norm(actual, image, cv::NORM_INF) > 0);
}

void TestDehaze::matches_complex_fft_on_photographs_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("shrink"); // each side divided by this
    QTest::addColumn<double>("p");
    QTest::addColumn<double>("q");
    QTest::addColumn<double>("K");
    QTest::newRow("1051x701 jpeg, defaults") << fundus("hrf_01_h_1051x701.jpg") << 1 << 0.34 << 0.6 << 0.07;
    QTest::newRow("700x605 tiff, strongest") << fundus("fives_37_A_hazy_700x605.tif") << 1 << 0.24 << 0.02 << 0.01;
    QTest::newRow("565x584 16-bit tiff") << fundus("retina_565x584_rgb16.tif") << 1 << 0.44 << 0.3 << 0.04;
    // The 3504 x 2336 photograph at a quarter of each side: both sides keep their
    // prime factor 73 and the buffers stay above a huge page, at a sixteenth of the
    // work (the full size took minutes under the sanitizers).
    QTest::newRow("3504x2336 jpeg as 876x584") << fundus("hrf_06_dr.jpg") << 4 << 0.34 << 0.6 << 0.07;
}

void TestDehaze::matches_complex_fft_on_photographs()
{
    QFETCH(QString, file);
    QFETCH(int, shrink);
    QFETCH(double, p);
    QFETCH(double, q);
    QFETCH(double, K);
    cv::Mat image = funciones::cv_imread_unicode(file);
    QVERIFY2(!image.empty(), qPrintable(file));
    QCOMPARE(image.channels(), 3);
    if (shrink > 1)
        cv::resize(image, image, cv::Size(image.cols / shrink, image.rows / shrink), 0, 0, cv::INTER_AREA);
    const cv::Mat expected = oracle::restore(image, p, q, K, oracle::Transform::fft);
    const cv::Mat actual = restore_image_frequency_domain(image, p, q, K);
    QVERIFY(bit_identical(actual, expected));
}

void TestDehaze::clipping_bounds_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("ceiling");
    QTest::newRow("8-bit") << int(CV_8UC3) << 255.0 << 255.0;
    QTest::newRow("16-bit") << int(CV_16UC3) << 65535.0 << 65535.0;
    // Floating images are clipped at their own brightest sample.
    QTest::newRow("float 0..0.8") << int(CV_32FC3) << 0.8 << -1.0;
}

void TestDehaze::clipping_bounds()
{
    QFETCH(int, type);
    QFETCH(double, scale);
    QFETCH(double, ceiling);
    const cv::Mat in = fixture(40, 50, type, scale);
    const cv::Mat out = restore_image_frequency_domain(in, 0.24, 0.02, 0.01); // rings hard
    double in_max = 0, lo = 0, hi = 0;
    cv::minMaxIdx(in.reshape(1), nullptr, &in_max);
    cv::minMaxIdx(out.reshape(1), &lo, &hi);
    if (ceiling < 0)
        ceiling = static_cast<float>(in_max);
    QCOMPARE(lo, 0.0);
    QCOMPARE(hi, ceiling);
    QVERIFY(bit_identical(out, oracle::restore(in, 0.24, 0.02, 0.01, oracle::Transform::fft)));
}

void TestDehaze::floating_all_zero_and_negative()
{
    const cv::Mat zero(6, 7, CV_32FC3, cv::Scalar::all(0.0));
    QCOMPARE(cv::countNonZero(restore_image_frequency_domain(zero, 0.34, 0.6, 0.07).reshape(1)), 0);

    // Every sample negative: the lower bound 0 comes first, then the ceiling (the
    // largest, still negative, sample) wins, so every output sample equals it.
    cv::Mat negative = fixture(6, 7, CV_32FC3, 1.0);
    negative = negative * -1.0 - 0.25;
    double in_max = 0;
    cv::minMaxIdx(negative.reshape(1), nullptr, &in_max);
    QVERIFY(in_max < 0);
    const cv::Mat out = restore_image_frequency_domain(negative, 0.34, 0.6, 0.07);
    double lo = 0, hi = 0;
    cv::minMaxIdx(out.reshape(1), &lo, &hi);
    QCOMPARE(lo, in_max);
    QCOMPARE(hi, in_max);
}

void TestDehaze::grey_and_four_channel_inputs()
{
    // Grey and four-channel images are restored channel by channel.
    const cv::Mat colour = fixture(21, 18, CV_8UC3, 255);
    std::vector<cv::Mat> planes;
    cv::split(colour, planes);
    const cv::Mat colour_out = restore_image_frequency_domain(colour, 0.3, 0.3, 0.04);
    std::vector<cv::Mat> out_planes;
    cv::split(colour_out, out_planes);

    const cv::Mat grey_out = restore_image_frequency_domain(planes[1], 0.3, 0.3, 0.04);
    QCOMPARE(grey_out.type(), CV_8UC1);
    QVERIFY(bit_identical(grey_out, out_planes[1]));

    cv::Mat bgra;
    cv::merge(std::vector<cv::Mat> { planes[0], planes[1], planes[2], planes[1] }, bgra);
    const cv::Mat bgra_out = restore_image_frequency_domain(bgra, 0.3, 0.3, 0.04);
    QCOMPARE(bgra_out.type(), CV_8UC4);
    std::vector<cv::Mat> bgra_planes;
    cv::split(bgra_out, bgra_planes);
    QVERIFY(bit_identical(bgra_planes[2], out_planes[2]));
    QVERIFY(bit_identical(bgra_planes[3], out_planes[1]));
}

void TestDehaze::repeated_calls_are_bit_identical()
{
    const cv::Mat f = fixture(301, 257, CV_32FC3, 1.0, 11);
    const cv::Mat a = restore_image_frequency_domain(f, 0.34, 0.6, 0.07);
    const cv::Mat b = restore_image_frequency_domain(f, 0.34, 0.6, 0.07);
    QVERIFY(bit_identical(a, b));
    // The input is left as it was.
    QVERIFY(bit_identical(f, fixture(301, 257, CV_32FC3, 1.0, 11)));
}

void TestDehaze::concurrent_calls_from_threads()
{
    // Plans are made and destroyed under a lock; running restorations of different
    // sizes on several threads at once must give the same results as one at a time.
    std::vector<cv::Mat> inputs;
    for (int i = 0; i < 4; ++i)
        inputs.push_back(fixture(90 + 7 * i, 120 + 5 * i, CV_32FC3, 1.0, 100 + i));
    std::vector<cv::Mat> serial;
    for (const auto &in : inputs)
        serial.push_back(restore_image_frequency_domain(in, 0.3, 0.2, 0.04));
    for (int round = 0; round < 5; ++round) {
        std::vector<std::future<cv::Mat>> jobs;
        for (const auto &in : inputs)
            jobs.push_back(
                std::async(std::launch::async, [&in] { return restore_image_frequency_domain(in, 0.3, 0.2, 0.04); }));
        for (std::size_t i = 0; i < jobs.size(); ++i)
            QVERIFY(bit_identical(jobs[i].get(), serial[i]));
    }
}

void TestDehaze::empty_input_gives_empty_result()
{
    QVERIFY(restore_image_frequency_domain(cv::Mat(), 0.34, 0.6, 0.07).empty());
}

void TestDehaze::filter_finiteness_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    QTest::addColumn<double>("p");
    QTest::addColumn<double>("q");
    QTest::addColumn<double>("K");
    QTest::addColumn<bool>("finite");
    QTest::newRow("defaults") << 41 << 60 << 0.34 << 0.6 << 0.07 << true;
    QTest::newRow("tiny q: ((1 - q)/q)² overflows") << 41 << 60 << 0.34 << 1e-200 << 0.07 << false;
    QTest::newRow("tiny p: Γ(1/p) overflows") << 41 << 60 << 0.005 << 0.6 << 0.07 << false;
    QTest::newRow("large p: (A/2)^p overflows") << 41 << 60 << 300.0 << 0.01 << 0.07 << false;
    // q = 1 makes the coefficient 0; only d^p overflowing at high frequencies hurts.
    QTest::newRow("q one, p large, 2 x 2") << 2 << 2 << 300.0 << 1.0 << 0.07 << true;
    QTest::newRow("q one, p large, 9 x 9") << 9 << 9 << 300.0 << 1.0 << 0.07 << false;
    // K/10 rounds to 0: fine while H > 0, NaN where H underflows to 0.
    QTest::newRow("K/10 zero, H never 0") << 3 << 3 << 0.34 << 0.6 << 4e-324 << true;
    QTest::newRow("K/10 zero, H reaches 0") << 100 << 100 << 2.0 << 0.6 << 4e-324 << false;
    QTest::newRow("K tiny but representable") << 100 << 100 << 2.0 << 0.6 << 1e-300 << true;
}

void TestDehaze::filter_finiteness()
{
    QFETCH(int, rows);
    QFETCH(int, cols);
    QFETCH(double, p);
    QFETCH(double, q);
    QFETCH(double, K);
    QFETCH(bool, finite);
    // Oracle: the filter evaluated at every frequency of the image.
    const double coef = std::pow(funciones::transfer_scale(p, q) / 2.0, p) / 2.0;
    bool all_finite = true;
    for (int i = 0; i <= rows / 2; ++i)
        for (int j = 0; j <= cols / 2; ++j) {
            const double h = std::exp(-(std::pow(double(i * i + j * j), p) * coef));
            all_finite = all_finite && std::isfinite(h / (h * h + K / 10.0));
        }
    QCOMPARE(all_finite, finite);
    QCOMPARE(funciones::restoration_filter_finite(rows, cols, p, q, K), finite);
}

void TestDehaze::non_finite_filter_never_reaches_samples_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("scale");
    // A NaN cast to a 32-bit integer gives INT_MIN on x86; a float keeps it as NaN.
    QTest::newRow("32-bit signed") << int(CV_32SC3) << 1e6;
    QTest::newRow("32-bit float") << int(CV_32FC3) << 1.0;
    QTest::newRow("8-bit") << int(CV_8UC3) << 255.0;
}

void TestDehaze::non_finite_filter_never_reaches_samples()
{
    QFETCH(int, type);
    QFETCH(double, scale);
    const cv::Mat f = fixture(20, 24, type, scale);
    QVERIFY(!funciones::restoration_filter_finite(20, 24, 0.34, 1e-200, 0.07));
    const cv::Mat out = restore_image_frequency_domain(f, 0.34, 1e-200, 0.07);
    cv::Mat as_double;
    out.convertTo(as_double, CV_64F);
    QVERIFY(cv::checkRange(as_double, true, nullptr, 0.0, scale + 1.0));
    QCOMPARE(cv::countNonZero(as_double.reshape(1)), 0);
}

void TestDehaze::thread_count_does_not_change_result()
{
    // Batches run one transform thread per image side by side; their outputs must
    // equal a single restoration with every thread, bit for bit.
    const cv::Mat f = fixture(301, 257, CV_16UC3, 65535.0, 3);
    funciones::set_thread_count(1);
    QCOMPARE(funciones::thread_count(), 1);
    const cv::Mat one = restore_image_frequency_domain(f, 0.3, 0.2, 0.04);
    funciones::set_thread_count(3);
    const cv::Mat three = restore_image_frequency_domain(f, 0.3, 0.2, 0.04);
    funciones::set_thread_count(0);
    QCOMPARE(funciones::thread_count(), int(std::max(1u, std::thread::hardware_concurrency())));
    const cv::Mat every = restore_image_frequency_domain(f, 0.3, 0.2, 0.04);
    QVERIFY(bit_identical(one, three));
    QVERIFY(bit_identical(one, every));
}

void TestDehaze::kept_spectra_give_the_same_results_data()
{
    QTest::addColumn<cv::Mat>("image");
    // The middle of each photograph, about half of each side with the parity of the
    // whole (odd or even rows and columns): the same paths at a quarter of the work.
    const auto photo = [](const char *name, int cols, int rows) {
        const cv::Mat whole = funciones::cv_imread_unicode(fundus(name));
        if (whole.empty())
            return whole;
        return whole(cv::Rect((whole.cols - cols) / 2, (whole.rows - rows) / 2, cols, rows)).clone();
    };
    cv::Mat photo_float;
    photo("hrf_01_h_1051x701.jpg", 525, 351).convertTo(photo_float, CV_32FC3, 1.0 / 255.0);
    QTest::newRow("525x351 of a jpeg, 8-bit") << photo("hrf_01_h_1051x701.jpg", 525, 351);
    QTest::newRow("283x292 of a tiff, 16-bit") << photo("retina_565x584_rgb16.tif", 283, 292);
    QTest::newRow("350x303 of a tiff") << photo("fives_37_A_hazy_700x605.tif", 350, 303);
    QTest::newRow("525x351 of a photograph as float") << photo_float;
    QTest::newRow("5x4 8-bit") << fixture(5, 4, CV_8UC3, 255);
    QTest::newRow("13x7 float") << fixture(13, 7, CV_32FC3, 1.0);
    QTest::newRow("1x17 row, 16-bit") << fixture(1, 17, CV_16UC3, 65535);
    QTest::newRow("1x1") << fixture(1, 1, CV_8UC3, 255);
    QTest::newRow("201x303 double") << fixture(201, 303, CV_64FC3, 3.0);
    QTest::newRow("37x41 grey 8-bit") << fixture(37, 41, CV_8UC3, 255).reshape(1, 37).colRange(0, 41).clone();
}

void TestDehaze::kept_spectra_give_the_same_results()
{
    QFETCH(cv::Mat, image);
    QVERIFY(!image.empty());
    const cv::Mat untouched = image.clone();
    funciones::ImageSpectra spectra;
    QVERIFY(spectra.empty());
    QCOMPARE(spectra.bytes(), std::size_t(0));

    // The run that keeps them, then re-runs across the panel's range: each result
    // bit for bit that of a fresh restoration.
    const double params[][3]
        = { { 0.34, 0.6, 0.07 }, { 0.24, 0.02, 0.01 }, { 0.44, 0.94, 0.09 }, { 0.3, 0.3, 0.04 }, { 0.34, 0.6, 0.07 } };
    for (const auto &pqk : params) {
        const cv::Mat kept = funciones::restore_image_keeping_spectra(image, pqk[0], pqk[1], pqk[2], spectra, true);
        const cv::Mat fresh = restore_image_frequency_domain(image, pqk[0], pqk[1], pqk[2]);
        QVERIFY2(bit_identical(kept, fresh),
            qPrintable(QStringLiteral("p %1 q %2 K %3").arg(pqk[0]).arg(pqk[1]).arg(pqk[2])));
        QVERIFY(spectra.holds(image));
    }
    QCOMPARE(spectra.bytes(), std::size_t(16) * image.rows * (image.cols / 2 + 1) * image.channels());
    QCOMPARE(spectra.bytes(), funciones::ImageSpectra::bytes_for(image.rows, image.cols, image.channels()));

    // Some bands of columns alone (the first, the last, which may be narrower, one
    // between, given out of order, twice and beyond the last): bit for bit the kept
    // spectrum there, and nothing elsewhere.
    const int hcols = image.cols / 2 + 1;
    const int last = (hcols - 1) / funciones::spectrum_column_band;
    const std::vector<int> wanted { last, 0, last / 2, last, last + 3 };
    funciones::SpectrumColumns columns;
    funciones::compute_spectrum_columns(image, wanted, columns);
    QCOMPARE(columns.channels(), image.channels());
    for (int c = 0; c < image.channels(); ++c)
        for (int j = 0; j < hcols; ++j) {
            const int band = j / funciones::spectrum_column_band;
            const std::complex<double> *column = columns.column(c, j);
            if (band != 0 && band != last && band != last / 2) {
                QVERIFY(!column);
                continue;
            }
            QVERIFY(column);
            const std::complex<double> *whole = spectra.spectrum(c) + static_cast<std::size_t>(j) * image.rows;
            QVERIFY2(std::memcmp(column, whole, sizeof(std::complex<double>) * image.rows) == 0,
                qPrintable(QStringLiteral("channel %1 column %2").arg(c).arg(j)));
        }
    QVERIFY(bit_identical(image, untouched));
}

void TestDehaze::kept_spectra_belong_to_their_image()
{
    const cv::Mat a = fixture(30, 41, CV_8UC3, 255, 1);
    const cv::Mat b = fixture(30, 41, CV_8UC3, 255, 2);
    funciones::ImageSpectra spectra;
    (void)funciones::restore_image_keeping_spectra(a, 0.34, 0.6, 0.07, spectra, true);
    QVERIFY(spectra.holds(a));
    QVERIFY(spectra.holds(cv::Mat(a))); // another header on the same pixels
    QVERIFY(!spectra.holds(a.clone())); // equal pixels elsewhere: another image
    QVERIFY(!spectra.holds(b));
    QVERIFY(!spectra.holds(a.rowRange(0, 29)));
    QVERIFY(!spectra.holds(a.reshape(1)));

    // Another image: the kept ones go whether or not the new ones are kept, and the
    // result is that image's own.
    const cv::Mat b_out = funciones::restore_image_keeping_spectra(b, 0.3, 0.2, 0.04, spectra, false);
    QVERIFY(spectra.empty());
    QVERIFY(bit_identical(b_out, restore_image_frequency_domain(b, 0.3, 0.2, 0.04)));
    (void)funciones::restore_image_keeping_spectra(a, 0.34, 0.6, 0.07, spectra, true);
    (void)funciones::restore_image_keeping_spectra(b, 0.34, 0.6, 0.07, spectra, true);
    QVERIFY(spectra.holds(b));
    QVERIFY(!spectra.holds(a));
    const cv::Mat a_again = funciones::restore_image_keeping_spectra(a, 0.26, 0.1, 0.01, spectra, true);
    QVERIFY(bit_identical(a_again, restore_image_frequency_domain(a, 0.26, 0.1, 0.01)));

    // Pixels the image does not own could be freed and their address reused by
    // another image: such an image's spectra are never kept.
    spectra.clear();
    cv::Mat borrowed(a.rows, a.cols, a.type(), const_cast<uchar *>(a.data), a.step);
    const cv::Mat borrowed_out = funciones::restore_image_keeping_spectra(borrowed, 0.34, 0.6, 0.07, spectra, true);
    QVERIFY(spectra.empty());
    QVERIFY(bit_identical(borrowed_out, restore_image_frequency_domain(a, 0.34, 0.6, 0.07)));
    QVERIFY(funciones::restore_image_keeping_spectra(cv::Mat(), 0.34, 0.6, 0.07, spectra, true).empty());
    QVERIFY(spectra.empty());
}

void TestDehaze::failed_restoration_keeps_no_spectra()
{
    const cv::Mat a = fixture(30, 41, CV_8UC3, 255, 1);
    funciones::ImageSpectra spectra;
    (void)funciones::restore_image_keeping_spectra(a, 0.34, 0.6, 0.07, spectra, true);
    QVERIFY(spectra.holds(a));
    // Half-precision samples are not restored: the failure reaches the caller, and
    // neither the earlier image's spectra nor any of this one's are left.
    cv::Mat half;
    a.convertTo(half, CV_16F);
    try {
        (void)funciones::restore_image_keeping_spectra(half, 0.34, 0.6, 0.07, spectra, true);
        QFAIL("no exception");
    } catch (const funciones::ProcessingError &e) {
        QCOMPARE(e.kind(), funciones::ProcessingError::Kind::sample_type);
    }
    QVERIFY(spectra.empty());
    QCOMPARE(spectra.bytes(), std::size_t(0));
}

void TestDehaze::sizes_in_turn_give_the_same_results()
{
    // Working buffers and plans are taken over by the next restoration of the same
    // size: nothing of an earlier image or size may leak into a result.
    const cv::Mat odd = fixture(61, 47, CV_32FC3, 1.0, 21);
    const cv::Mat even = fixture(60, 48, CV_32FC3, 1.0, 22);
    const cv::Mat odd_other = fixture(61, 47, CV_16UC3, 65535, 23);
    const cv::Mat odd_first = restore_image_frequency_domain(odd, 0.3, 0.2, 0.04);
    const cv::Mat even_first = restore_image_frequency_domain(even, 0.3, 0.2, 0.04);
    const cv::Mat other_first = restore_image_frequency_domain(odd_other, 0.3, 0.2, 0.04);
    for (int round = 0; round < 2; ++round) {
        QVERIFY(bit_identical(restore_image_frequency_domain(odd, 0.3, 0.2, 0.04), odd_first));
        QVERIFY(bit_identical(restore_image_frequency_domain(odd_other, 0.3, 0.2, 0.04), other_first));
        QVERIFY(bit_identical(restore_image_frequency_domain(even, 0.3, 0.2, 0.04), even_first));
    }
    // Against the independent transform, so that a first result spoilt the same way
    // as the later ones would not pass.
    QVERIFY(bit_identical(other_first, oracle::restore(odd_other, 0.3, 0.2, 0.04, oracle::Transform::fft)));
}

void TestDehaze::each_parameter_change_gives_its_own_filter()
{
    // One slider at a time, as a user re-tunes: the filter of the last parameters and
    // the powers of the frequencies for the last p are reused only while they apply.
    const cv::Mat image = fixture(37, 45, CV_16UC3, 65535, 31);
    const double steps[][3] = { { 0.34, 0.6, 0.07 }, { 0.34, 0.3, 0.07 }, { 0.34, 0.3, 0.02 }, { 0.24, 0.3, 0.02 },
        { 0.24, 0.3, 0.02 }, { 0.34, 0.6, 0.07 } };
    for (const auto &[p, q, K] : steps) {
        const cv::Mat expected = oracle::restore(image, p, q, K, oracle::Transform::fft);
        QVERIFY2(bit_identical(restore_image_frequency_domain(image, p, q, K), expected),
            qPrintable(QStringLiteral("p %1 q %2 K %3").arg(p).arg(q).arg(K)));
    }
}

// The restorations keep their workspace for the next one, which reuses it (same size)
// or frees it first (another size): what a restoration started now still has to
// allocate is the whole estimate less that workspace, counted by hand here from its
// buffers (64-byte aligned below 2 MiB) with the estimates' 5 % margin.
void TestDehaze::kept_workspace_is_not_counted_again()
{
    (void)restore_image_frequency_domain(fixture(120, 160, CV_8UC3, 255.0), 0.34, 0.6, 0.07);
    const auto aligned = [](double bytes) { return std::ceil(bytes / 64) * 64; };
    // Transform buffer 120 × 2 · 81 doubles, filter and powers 61 × 81 doubles each,
    // and a band of 8 columns of 120 complex values for each thread.
    const double workspace
        = aligned(120.0 * 162 * 8) + 2 * aligned(61.0 * 81 * 8) + funciones::thread_count() * aligned(120.0 * 16 * 8);
    for (const auto &[rows, cols] : { std::pair(120, 160), std::pair(300, 201) }) {
        const double whole = double(funciones::restoration_memory_bytes(rows, cols, 3, CV_16U));
        const double still = double(funciones::restoration_memory_to_allocate(rows, cols, 3, CV_16U));
        QVERIFY2(std::abs(whole - still - workspace * 1.05) <= 1.0,
            qPrintable(QStringLiteral("%1 x %2: %3 - %4").arg(rows).arg(cols).arg(whole).arg(still)));
    }
}

QTEST_APPLESS_MAIN(TestDehaze)
#include "tst_dehaze.moc"
