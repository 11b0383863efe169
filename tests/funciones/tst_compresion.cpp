#include "../common/test_images.h"
#include "bench/degradation.h"
#include "funciones/auto/compresion.h"
#include "funciones/imagen_utils.h"

#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

using funciones::JpegTraces;
using funciones::read_jpeg_traces;

namespace {

cv::Mat jpeg_round_trip(const cv::Mat &picture, int quality)
{
    std::vector<uchar> bytes;
    cv::imencode(".jpg", picture, bytes, { cv::IMWRITE_JPEG_QUALITY, quality });
    return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
}

// Two qualities that quantise the luma with the same 64 steps cannot be told apart
// from the picture, and either describes its compression.
bool same_luma_steps(int a, int b)
{
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v)
            if (funciones::jpeg_luma_step(a, u, v) != funciones::jpeg_luma_step(b, u, v))
                return false;
    return true;
}

// Mean of the power over the frequencies between `low` and `high` cycles per pixel.
double band_mean(const cv::Mat &power, double low, double high)
{
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < power.rows; ++i)
        for (int j = 0; j < power.cols; ++j) {
            const double fi = double(i <= power.rows / 2 ? i : i - power.rows) / power.rows;
            const double fj = double(j <= power.cols / 2 ? j : j - power.cols) / power.cols;
            const double f = std::hypot(fi, fj);
            if (f >= low && f < high) {
                sum += power.at<double>(i, j);
                ++count;
            }
        }
    return sum / count;
}

} // namespace

class TestCompresion : public QObject {
    Q_OBJECT

private slots:
    // The quality a picture was saved at is found, in colour and grey, and where a
    // crop moved its grid (by less than a block and by more than one).
    void saved_quality_is_found_data()
    {
        QTest::addColumn<int>("quality");
        QTest::addColumn<bool>("grey");
        QTest::addColumn<int>("row_offset");
        QTest::addColumn<int>("column_offset");
        QTest::newRow("60") << 60 << false << 0 << 0;
        QTest::newRow("75") << 75 << false << 0 << 0;
        QTest::newRow("90") << 90 << false << 0 << 0;
        QTest::newRow("95") << 95 << false << 0 << 0;
        QTest::newRow("90, grey") << 90 << true << 0 << 0;
        QTest::newRow("85, cropped by 3 and 5") << 85 << false << 3 << 5;
        QTest::newRow("85, cropped by 11 and 2") << 85 << false << 11 << 2;
    }
    void saved_quality_is_found()
    {
        QFETCH(int, quality);
        QFETCH(bool, grey);
        QFETCH(int, row_offset);
        QFETCH(int, column_offset);
        cv::Mat photo = downscaled_photograph("hrf_01_h_1051x701.jpg", 2);
        QVERIFY(!photo.empty());
        if (grey)
            cv::cvtColor(photo, photo, cv::COLOR_BGR2GRAY);
        const cv::Mat decoded = jpeg_round_trip(photo, quality);
        const cv::Mat cropped
            = decoded(cv::Rect(column_offset, row_offset, decoded.cols - column_offset, decoded.rows - row_offset))
                  .clone();
        const JpegTraces traces = read_jpeg_traces(cropped);
        QVERIFY(traces.grid_found);
        QCOMPARE(traces.row_phase % 8, (8 - row_offset % 8) % 8);
        QCOMPARE(traces.column_phase % 8, (8 - column_offset % 8) % 8);
        QVERIFY2(same_luma_steps(traces.quality, quality), qPrintable(QString::number(traces.quality)));
        QVERIFY(!traces.error_power.empty());
    }

    // Pictures that were never compressed, or cannot show it, carry no traces.
    void no_traces_without_compression_data()
    {
        QTest::addColumn<cv::Mat>("image");
        const cv::Mat photo = degradation::degrade(downscaled_photograph("chasedb1_08L.png", 2), 0.33, 0.73, 1.0, 0, 3);
        QVERIFY(!photo.empty());
        QTest::newRow("lossless photograph") << photo;
        cv::Mat wide;
        jpeg_round_trip(photo, 90).convertTo(wide, CV_16UC3, 257.0);
        QTest::newRow("16-bit") << wide;
        QTest::newRow("smaller than the crops") << jpeg_round_trip(photo(cv::Rect(0, 0, 40, 40)).clone(), 90);
        QTest::newRow("uniform") << cv::Mat(200, 300, CV_8UC3, cv::Scalar(20, 90, 160));
    }
    void no_traces_without_compression()
    {
        QFETCH(cv::Mat, image);
        const JpegTraces traces = read_jpeg_traces(image);
        QCOMPARE(traces.quality, 0);
        QVERIFY(traces.error_power.empty());
        QCOMPARE(traces.noise_bound, 0.0);
    }

    // What compression added is read back. Where the picture's detail dominates,
    // the error the traces give has the power, band by band, of the error that
    // compressing this picture made (measured here against the picture before
    // compression), within a factor of two. Where its noise dominates, compression
    // took that noise away, which re-compressing cannot show; there the noise bound
    // makes up for it, and it is not below the noise.
    void error_and_noise_are_read_back_data()
    {
        QTest::addColumn<double>("sigma");
        QTest::newRow("detail dominates (0.5 grey levels)") << 0.5;
        QTest::newRow("noise dominates (2 grey levels)") << 2.0;
    }
    void error_and_noise_are_read_back()
    {
        QFETCH(double, sigma);
        const cv::Mat sharp = downscaled_photograph("hrf_03_g.jpg", 4);
        QVERIFY(!sharp.empty());
        const cv::Mat before = degradation::degrade(sharp, 0.35, 0.09, sigma, 0, 21);
        const cv::Mat after = jpeg_round_trip(before, 90);
        const JpegTraces traces = read_jpeg_traces(after);
        QCOMPARE(traces.quality, 90);

        // The true error, on a crop of the same size about the centre.
        const int length = traces.error_power.rows;
        const cv::Rect middle((after.cols - length) / 2, (after.rows - length) / 2, length, length);
        cv::Mat error;
        cv::subtract(after(middle), before(middle), error, cv::noArray(), CV_64F);
        std::vector<cv::Mat> channels;
        cv::split(error, channels);
        cv::Mat truth = cv::Mat::zeros(length, length, CV_64F);
        for (const cv::Mat &c : channels) {
            cv::Mat spectrum, parts[2], magnitude;
            cv::dft(c, spectrum, cv::DFT_COMPLEX_OUTPUT);
            cv::split(spectrum, parts);
            cv::magnitude(parts[0], parts[1], magnitude);
            truth += magnitude.mul(magnitude) / (double(length) * length * 3.0);
        }
        const double white = traces.noise_bound * traces.noise_bound;
        const bool noise_dominates = sigma > 1.0;
        for (const auto &[low, high] : { std::pair { 0.05, 0.15 }, std::pair { 0.15, 0.3 }, std::pair { 0.3, 0.5 } }) {
            const double read = band_mean(traces.error_power, low, high);
            const double made = band_mean(truth, low, high);
            const QString band = QStringLiteral("%1 … %2 cycles per pixel: read %3 and noise %4, made %5")
                                     .arg(low)
                                     .arg(high)
                                     .arg(read)
                                     .arg(white)
                                     .arg(made);
            if (noise_dominates)
                QVERIFY2(read + white >= 0.8 * made && read <= 2.0 * made, qPrintable(band));
            else if (high <= 0.3)
                QVERIFY2(read > 0.5 * made && read < 2.0 * made, qPrintable(band));
        }
        if (noise_dominates)
            QVERIFY2(traces.noise_bound >= 0.9 * sigma, qPrintable(QString::number(traces.noise_bound)));
        QVERIFY2(traces.noise_bound <= 2.0 * sigma + 0.5, qPrintable(QString::number(traces.noise_bound)));
    }
};

QTEST_GUILESS_MAIN(TestCompresion)
#include "tst_compresion.moc"
