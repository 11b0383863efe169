// The field-of-view rule every finder shares: the levels it is told between, and the
// mask of the pixels whose brightest channel rises above the threshold, on pictures
// whose answers are counted by hand.

#include "funciones/base/campo_vision.h"

#include <QtTest>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

using namespace funciones;

class TestCampoVision : public QObject {
    Q_OBJECT

private slots:
    // The levels are the (n / 50)-th and (3n / 4)-th smallest samples in whatever
    // order the samples come (the second is read after the first has reordered them).
    void levels_are_order_statistics_data()
    {
        QTest::addColumn<int>("order");
        QTest::newRow("ascending") << 0;
        QTest::newRow("descending") << 1;
        QTest::newRow("shuffled") << 2;
    }
    void levels_are_order_statistics()
    {
        QFETCH(int, order);
        std::vector<double> values(200);
        std::iota(values.begin(), values.end(), 0.0); // 0, 1, …, 199
        if (order == 1)
            std::reverse(values.begin(), values.end());
        if (order == 2)
            std::shuffle(values.begin(), values.end(), std::mt19937(5));
        const FieldLevels levels = field_levels(values);
        QCOMPARE(levels.dark, 4.0);
        QCOMPARE(levels.typical, 150.0);
        QVERIFY(levels.contrast());
        QCOMPARE(levels.threshold(), 4.0 + 0.1 * 146.0);

        std::vector<double> flat(60, 7.0);
        QVERIFY(!field_levels(flat).contrast());
    }

    // A pixel is in the field when its brightest channel, whichever it is, is above
    // the threshold; one at it is not. The same in every sample type.
    void mask_of_the_brightest_channel_data()
    {
        QTest::addColumn<int>("depth");
        QTest::newRow("8-bit") << CV_8U;
        QTest::newRow("16-bit") << CV_16U;
        QTest::newRow("float") << CV_32F;
        QTest::newRow("double") << CV_64F;
    }
    void mask_of_the_brightest_channel()
    {
        QFETCH(int, depth);
        // Brightest channel 19 (blue, green, red in turn), 18, 0 and 200.
        const cv::Mat_<cv::Vec3d> pixels = (cv::Mat_<cv::Vec3d>(1, 6) << cv::Vec3d(19, 0, 0), cv::Vec3d(0, 19, 0),
            cv::Vec3d(0, 0, 19), cv::Vec3d(18, 18, 18), cv::Vec3d(0, 0, 0), cv::Vec3d(200, 3, 50));
        cv::Mat picture;
        pixels.convertTo(picture, CV_MAKETYPE(depth, 3));
        std::vector<cv::Mat> planes;
        cv::split(picture, planes);
        const cv::Mat brightest = brightest_channel(planes);
        QCOMPARE(brightest.type(), depth);
        const cv::Mat mask = field_mask(brightest, 18.5);
        const cv::Mat expected = (cv::Mat_<uchar>(1, 6) << 255, 255, 255, 0, 0, 255);
        QCOMPARE(mask.type(), CV_8U);
        QCOMPARE(cv::countNonZero(mask != expected), 0);
        // At the threshold itself: outside.
        QCOMPARE(cv::countNonZero(field_mask(brightest, 19.0)), 1);
    }
};

QTEST_GUILESS_MAIN(TestCampoVision)
#include "tst_campo_vision.moc"
