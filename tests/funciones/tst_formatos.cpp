// The format table against the encoders and decoders it speaks for: every sample type
// a format is said to keep is written as it is and read back so, and every name the
// save dialog offers is written and read back as the picture shown.

#include "funciones/archivos.h"
#include "funciones/base/formatos.h"
#include "funciones/lectura/lectura.h"
#include "funciones/trabajo.h"

#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/core.hpp>

using namespace funciones;

namespace {

double largest_sample(int depth)
{
    switch (depth) {
    case CV_8U:
        return 255.0;
    case CV_16U:
        return 65535.0;
    default:
        return 1.0; // floating pictures hold 0 … 1
    }
}

// Smooth ramps from 5 % to 95 % of the type's range, a different one in each channel,
// so that a channel swapped, a sample clipped or a range scaled shows.
cv::Mat ramps(int channels, int depth)
{
    const int size = 64;
    cv::Mat picture(size, size, CV_MAKETYPE(CV_64F, channels));
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            for (int c = 0; c < channels; ++c) {
                const double along = c == 0 ? x : c == 1 ? y : (x + y) / 2.0;
                picture.ptr<double>(y)[x * channels + c] = 0.05 + 0.9 * along / (size - 1);
            }
    cv::Mat typed;
    picture.convertTo(typed, CV_MAKETYPE(depth, channels), largest_sample(depth));
    return typed;
}

// The samples as fractions of the type's range.
cv::Mat fractions(const cv::Mat &picture)
{
    cv::Mat out;
    picture.convertTo(out, CV_MAKETYPE(CV_64F, picture.channels()), 1.0 / largest_sample(picture.depth()));
    return out;
}

} // namespace

class TestFormatos : public QObject {
    Q_OBJECT

private slots:
    void written_and_read_back_as_the_table_says_data();
    void written_and_read_back_as_the_table_says();
};

void TestFormatos::written_and_read_back_as_the_table_says_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<double>("tolerance"); // the largest error, as a fraction of the range

    // Each sample type beyond 8 bits that a format keeps, under each of its names.
    // Radiance's shared exponent, the one lossy encoder among them, is within 0.4 %; a
    // lossy encoding where a lossless one was meant (floating TIFF compressed with
    // SGILOG is off by 2 %) is not. DICOM is left to its own tests: it is only
    // written from a DICOM source.
    for (const ImageFormat &format : image_formats()) {
        if (format.is_dicom())
            continue;
        for (const QString &ext : format.extensions)
            for (int depth : format.depths_kept)
                QTest::addRow("%s %s", qPrintable(ext), qPrintable(sample_type_name(depth)))
                    << ext << depth << false << 0.01;
    }
    // What the save dialog offers is the display picture, 8-bit colour; JPEG is off by
    // up to four levels of 255.
    for (const QString &pattern : save_name_patterns().split(QLatin1Char(' ')))
        QTest::addRow("save dialog %s", qPrintable(pattern)) << pattern.mid(1) << int(CV_8U) << true << 0.03;
}

void TestFormatos::written_and_read_back_as_the_table_says()
{
    QFETCH(QString, ext);
    QFETCH(int, depth);
    QFETCH(bool, offered);
    QFETCH(double, tolerance);

    if (!offered && !have_writer(ext))
        QSKIP("this OpenCV has no encoder for the extension");
    // Colour where the encoder takes it, else grey (PGM), as a batch decides.
    int channels = offered ? 3 : 1;
    if (!offered) {
        try {
            check_format_holds(ext, 3, depth, Work {});
            channels = 3;
        } catch (const WorkFailure &) {
        }
    }
    const cv::Mat picture = ramps(channels, depth);
    const QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("ramps") + ext);
    try {
        write_output(path, picture, SaveContext {});
    } catch (const WorkFailure &e) {
        QFAIL(qPrintable(e.message));
    }

    const ImageRead read = read_image_file(path);
    QVERIFY2(read.ok(), qPrintable(path));
    QCOMPARE(read.image.depth(), depth);
    QCOMPARE(read.image.channels(), channels);
    QCOMPARE(read.image.size(), picture.size());
    // A sample scaled, clipped or swapped is off by far more than any encoder's loss.
    const double off = cv::norm(fractions(read.image), fractions(picture), cv::NORM_INF);
    QVERIFY2(off < tolerance, qPrintable(QStringLiteral("off by %1 of the range").arg(off)));
}

QTEST_GUILESS_MAIN(TestFormatos)
#include "tst_formatos.moc"
