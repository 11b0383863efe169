// The display conversions: an image to the toolkit's pictures and back.

#include "../common/test_images.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/imagen_utils.h" // cv::Mat in data tables

#include <QImage>
#include <QPixmap>
#include <QtTest>

#include <opencv2/core.hpp>

#include <thread>

using namespace funciones;

// Qt Test runs a slot whose name ends in _data first, then calls the slot of the same name once
// for each row it added. The two names must stay in step, or QFETCH finds no data.
class TestImagenPixmap : public QObject {
    Q_OBJECT

private slots:
    void pixmap_round_trip_data();
    void pixmap_round_trip();
    void grey_and_alpha_pixmaps();
    void deep_samples_are_scaled_for_display();
    void null_conversions();
    void display_image_is_the_pixmap_data();
    void display_image_is_the_pixmap();
};

void TestImagenPixmap::pixmap_round_trip_data()
{
    QTest::addColumn<int>("cols");
    // 3 × 3 = 9 bytes a line, padded to 12 in the toolkit image.
    QTest::newRow("width 3") << 3;
    // 3 bytes padded to 4. Width 4 gives 12 bytes with no padding, and width 101 gives 303 padded
    // to 304.
    QTest::newRow("width 1") << 1;
    QTest::newRow("width 4") << 4;
    QTest::newRow("width 101") << 101;
}

void TestImagenPixmap::pixmap_round_trip()
{
    QFETCH(int, cols);
    const cv::Mat img = noise_bgr(5, cols);
    const QPixmap pm = cv_bgr_to_qpixmap(img);
    QCOMPARE(pm.width(), cols);
    QCOMPARE(pm.height(), 5);
    const QImage qi = pm.toImage();
    // The last pixel of the last row moves furthest if a line length is wrong. Vec3b holds blue,
    // green, red, hence the indexes 2, 1, 0 for QColor.
    const cv::Vec3b bgr = img.at<cv::Vec3b>(4, cols - 1);
    QCOMPARE(qi.pixelColor(cols - 1, 4), QColor(bgr[2], bgr[1], bgr[0]));
    const cv::Mat back = qpixmap_to_cv_bgr(pm);
    QVERIFY(identical(back, img));
    // Equal samples at another address: the result is not a view of the source.
    QVERIFY(back.data != img.data);
}

void TestImagenPixmap::grey_and_alpha_pixmaps()
{
    cv::Mat grey(3, 5, CV_8UC1);
    cv::randu(grey, 0, 256);
    const QImage g = cv_bgr_to_qpixmap(grey).toImage();
    QCOMPARE(g.size(), QSize(5, 3));
    // OpenCV takes (row, column) and Qt takes (x, y), so (2, 4) here is (4, 2) below.
    const int v = grey.at<uchar>(2, 4);
    QCOMPARE(g.pixelColor(4, 2), QColor(v, v, v));

    cv::Mat bgra(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 255));
    bgra.at<cv::Vec4b>(1, 2) = cv::Vec4b(10, 20, 30, 0); // fully transparent
    const QImage a = cv_bgr_to_qpixmap(bgra).toImage();
    QCOMPARE(a.size(), QSize(3, 2));
    // The transparent pixel must show its stored colour, opaque. QColor equality includes alpha,
    // and three arguments mean alpha 255.
    QCOMPARE(a.pixelColor(2, 1), QColor(30, 20, 10));
    QCOMPARE(a.pixelColor(0, 0), QColor(30, 20, 10));
}

void TestImagenPixmap::deep_samples_are_scaled_for_display()
{
    cv::Mat deep(3, 4, CV_16UC3, cv::Scalar(65535, 32768, 0));
    const QImage d = cv_bgr_to_qpixmap(deep).toImage();
    QCOMPARE(d.size(), QSize(4, 3));
    // Blue 65535 becomes 255. Green is 32768 × 255 / 65535 = 127.5 and is expected as 127, so the
    // fraction is dropped. The float case below gives the same from 0.5 × 255.
    QCOMPARE(d.pixelColor(3, 2), QColor(0, 127, 255));

    cv::Mat f(3, 4, CV_32FC3, cv::Scalar(1.0, 0.5, 0.0));
    const QImage fi = cv_bgr_to_qpixmap(f).toImage();
    QCOMPARE(fi.size(), QSize(4, 3));
    QCOMPARE(fi.pixelColor(0, 0), QColor(0, 127, 255));
}

void TestImagenPixmap::null_conversions()
{
    QVERIFY(cv_bgr_to_qpixmap(cv::Mat()).isNull());
    QVERIFY(qpixmap_to_cv_bgr(QPixmap()).empty());
}

void TestImagenPixmap::display_image_is_the_pixmap_data()
{
    QTest::addColumn<cv::Mat>("img");
    cv::Mat bgr(5, 3, CV_8UC3);
    cv::randu(bgr, 0, 256);
    cv::Mat grey(4, 7, CV_8UC1);
    cv::randu(grey, 0, 256);
    cv::Mat bgra(3, 5, CV_8UC4);
    cv::randu(bgra, 0, 256); // alphas of every value, none of which may show
    cv::Mat deep(6, 5, CV_16UC3);
    // The upper bound of randu is exclusive for integers, so 65536 lets 65535 occur.
    cv::randu(deep, 0, 65536);
    cv::Mat unit(5, 6, CV_32FC3);
    cv::randu(unit, 0.0f, 1.0f);
    cv::Mat wide(4, 5, CV_32FC3);
    cv::randu(wide, -20.0f, 300.0f); // beyond 0 … 1: shown unscaled, clipped
    // More than 2 MiB of pixels: the memory is laid out for huge pages.
    cv::Mat large(700, 801, CV_8UC3);
    // As BGR this is 700 × 801 × 3 = 1,682,100 bytes. Only at the four bytes a pixel of the
    // display format does it pass 2 MiB, with 2,242,800.
    cv::randu(large, 0, 256);
    // A row copies the matrix header and shares the samples by reference count, so they outlive
    // these locals.
    QTest::newRow("8-bit BGR, 3 wide") << bgr;
    QTest::newRow("grey") << grey;
    QTest::newRow("BGRA") << bgra;
    QTest::newRow("16-bit") << deep;
    QTest::newRow("float 0 … 1") << unit;
    QTest::newRow("float beyond 1") << wide;
    QTest::newRow("8-bit, 700 x 801") << large;
}

// The picture a worker thread builds is, pixel for pixel, the display pixmap.
void TestImagenPixmap::display_image_is_the_pixmap()
{
    QFETCH(cv::Mat, img);
    QImage display;
    // The worker builds a QImage, which may be made off the GUI thread, while pixmaps are made on
    // the test's own thread. join() has to come before the first read of display.
    std::thread worker([&] { display = cv_bgr_to_display_image(img); });
    worker.join();
    QCOMPARE(display.format(), QImage::Format_RGB32);
    QCOMPARE(display.size(), QSize(img.cols, img.rows));
    // Images of different formats do not compare equal, and toImage() may return another one, so
    // both sides are brought to RGB32.
    const QImage pixmap = cv_bgr_to_qpixmap(img).toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(display, pixmap);
    const QPixmap wrapped = display_image_to_qpixmap(display);
    QCOMPARE(wrapped.toImage().convertToFormat(QImage::Format_RGB32), pixmap);
    // What is saved from the screen is the 8-bit picture of the image.
    QVERIFY(identical(qpixmap_to_cv_bgr(wrapped), qpixmap_to_cv_bgr(cv_bgr_to_qpixmap(img))));

    QVERIFY(cv_bgr_to_display_image(cv::Mat()).isNull());
    QVERIFY(display_image_to_qpixmap(QImage()).isNull());
}

// QPixmap needs a GUI application object, which this macro creates before the tests run.
QTEST_MAIN(TestImagenPixmap)
#include "tst_imagen_pixmap.moc"
