// The window's reading aids as pure functions: the red-free picture, the field of view
// of a fundus photograph and the share of it a picture clips, on small pictures whose
// answers are counted by hand.

#include "funciones/vista_clinica.h"

#include <QtTest>

#include <opencv2/imgproc.hpp>

class TestVistaClinica : public QObject {
    Q_OBJECT

private slots:
    void green_as_grey_data();
    void green_as_grey();
    void field_of_a_disc_on_a_dark_surround();
    void clipped_share_data();
    void clipped_share();
};

void TestVistaClinica::green_as_grey_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("8-bit") << CV_8UC3;
    QTest::newRow("16-bit") << CV_16UC3;
    QTest::newRow("float") << CV_32FC3;
}

void TestVistaClinica::green_as_grey()
{
    QFETCH(int, type);
    cv::Mat img(3, 4, type);
    cv::RNG rng(1);
    rng.fill(img, cv::RNG::UNIFORM, 0, 200);
    const cv::Mat grey = funciones::green_as_grey(img);
    QCOMPARE(grey.type(), img.type());
    QCOMPARE(grey.size(), img.size());
    std::vector<cv::Mat> in;
    std::vector<cv::Mat> out;
    cv::split(img, in);
    cv::split(grey, out);
    for (const cv::Mat &plane : out)
        QCOMPARE(cv::norm(plane, in[1], cv::NORM_INF), 0.0);
    // The source is left alone.
    QVERIFY(cv::norm(in[0], in[1], cv::NORM_INF) > 0.0);
    QVERIFY(funciones::green_as_grey(cv::Mat()).empty());
}

void TestVistaClinica::field_of_a_disc_on_a_dark_surround()
{
    // A disc (bright red, dim blue) with a vignetted rim on a dark, slightly noisy
    // surround: the field is the disc, rim included.
    cv::Mat img(300, 400, CV_8UC3, cv::Scalar(3, 4, 6));
    cv::circle(img, { 200, 150 }, 120, cv::Scalar(10, 60, 120), cv::FILLED);
    cv::circle(img, { 200, 150 }, 100, cv::Scalar(30, 100, 200), cv::FILLED);
    const cv::Mat mask = funciones::field_of_view_mask(img);
    QCOMPARE(mask.type(), CV_8U);
    QCOMPARE(mask.size(), img.size());
    cv::Mat disc(img.size(), CV_8U, cv::Scalar(0));
    cv::circle(disc, { 200, 150 }, 120, cv::Scalar(255), cv::FILLED);
    QCOMPARE(cv::countNonZero(mask != disc), 0);

    // No surround at all: everything is field.
    const cv::Mat flat(20, 30, CV_8UC3, cv::Scalar(50, 90, 160));
    QCOMPARE(cv::countNonZero(funciones::field_of_view_mask(flat)), 20 * 30);
    QVERIFY(funciones::field_of_view_mask(cv::Mat()).empty());
}

void TestVistaClinica::clipped_share_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("top");
    QTest::newRow("8-bit") << CV_8UC3 << 255.0;
    QTest::newRow("16-bit") << CV_16UC3 << 65535.0;
    QTest::newRow("float") << CV_32FC3 << 1.0;
}

void TestVistaClinica::clipped_share()
{
    QFETCH(int, type);
    QFETCH(double, top);
    // 10 × 10 pixels at mid-grey; of the 50 in the field (left half): 5 with red at the
    // top, 3 with blue at the bottom, 2 with both; outside the field, clipped pixels
    // that must not count.
    cv::Mat img(10, 10, type, cv::Scalar::all(top / 2));
    cv::Mat field(10, 10, CV_8U, cv::Scalar(0));
    field.colRange(0, 5).setTo(255);
    const auto set = [&](int row, int col, int channel, double value) {
        cv::Mat pixel = img(cv::Rect(col, row, 1, 1));
        std::vector<cv::Mat> planes;
        cv::split(pixel, planes);
        planes[static_cast<std::size_t>(channel)].setTo(value);
        cv::merge(planes, pixel);
    };
    for (int i = 0; i < 5; ++i)
        set(i, 0, 2, top);
    for (int i = 0; i < 3; ++i)
        set(i, 1, 0, 0.0);
    for (int i = 5; i < 7; ++i) {
        set(i, 2, 2, top);
        set(i, 2, 0, 0.0);
    }
    for (int i = 0; i < 10; ++i)
        set(i, 9, 1, top);

    const funciones::ClipShare in_field = funciones::clipped_share(img, field);
    QCOMPARE(in_field.white, 7.0 / 50);
    QCOMPARE(in_field.black, 5.0 / 50);
    QCOMPARE(in_field.any, 10.0 / 50);
    // Without a field, the whole picture counts.
    const funciones::ClipShare whole = funciones::clipped_share(img);
    QCOMPARE(whole.white, 17.0 / 100);
    QCOMPARE(whole.any, 20.0 / 100);
    // Just inside the range is not clipped.
    const cv::Mat near_top(4, 4, type, cv::Scalar::all(type == CV_32FC3 ? 0.999 : top - 1));
    QCOMPARE(funciones::clipped_share(near_top).any, 0.0);
}

QTEST_APPLESS_MAIN(TestVistaClinica)
#include "tst_vista_clinica.moc"
