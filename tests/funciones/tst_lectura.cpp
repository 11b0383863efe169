#include "../common/test_files.h"
#include "../common/test_images.h"
#include "funciones/imagen_utils.h"
#include "funciones/lectura/lectura.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <png.h>
#include <turbojpeg.h>

using namespace funciones;

namespace {

QString fundus(const char *name)
{
    return test_photograph(QLatin1String(name));
}

// A crop of a real photograph, so that the encoded files look like real ones.
cv::Mat photo_crop(int type = CV_8UC3)
{
    // The matrix built around these bytes does not copy them, so the array must live until
    // imdecode returns. The const_cast is there because the constructor takes a non-const pointer,
    // and decoding only reads.
    const QByteArray bytes = file_bytes(fundus("hrf_01_h_1051x701.jpg"));
    const cv::Mat decoded
        = cv::imdecode(cv::Mat(1, bytes.size(), CV_8U, const_cast<char *>(bytes.data())), cv::IMREAD_COLOR);
    // clone() gives the crop its own 160 × 120 samples instead of a view into the whole
    // photograph.
    cv::Mat crop = decoded(cv::Rect(300, 200, 160, 120)).clone();
    cv::Mat out;
    // Channels are converted while the samples are still 8-bit, before the depth changes. Alpha is
    // therefore added as 255 and scaled with the rest.
    if (CV_MAT_CN(type) == 1)
        cv::cvtColor(crop, crop, cv::COLOR_BGR2GRAY);
    else if (CV_MAT_CN(type) == 4)
        cv::cvtColor(crop, crop, cv::COLOR_BGR2BGRA);
    const int depth = CV_MAT_DEPTH(type);
    // Each scale maps the full 8-bit range to the full range of the target: 255 × 257 = 65535 for
    // 16 bits and 255 / 255 = 1.0 for float.
    crop.convertTo(out, type, depth == CV_16U ? 257.0 : depth == CV_32F ? 1.0 / 255.0 : 1.0);
    return out;
}

// Gives an empty array when OpenCV reports that it could not encode, which decodes_as_opencv_does
// turns into a failed row.
QByteArray encode(const QString &ext, const cv::Mat &img, const std::vector<int> &params = {})
{
    std::vector<uchar> buf;
    if (!cv::imencode(ext.toStdString(), img, buf, params))
        return {};
    return QByteArray(reinterpret_cast<const char *>(buf.data()), static_cast<int>(buf.size()));
}

cv::Mat opencv_decode(const QByteArray &bytes)
{
    // IMREAD_UNCHANGED keeps depth, grey and alpha as decoded, so the reference is not reduced to
    // 8-bit BGR.
    return cv::imdecode(cv::Mat(1, bytes.size(), CV_8U, const_cast<char *>(bytes.data())), cv::IMREAD_UNCHANGED);
}

// A CMYK JPEG, which OpenCV cannot write.
QByteArray cmyk_jpeg()
{
    cv::Mat bgr = photo_crop();
    cv::Mat cmyk(bgr.size(), CV_8UC4);
    for (int r = 0; r < bgr.rows; ++r)
        for (int c = 0; c < bgr.cols; ++c) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(r, c);
            // Red, green and blue are put straight into the first three inks, as the test needs
            // varied samples and not true colours. The fourth runs from 200 to 249 and starts
            // again every 50 rows.
            cmyk.at<cv::Vec4b>(r, c) = cv::Vec4b(p[2], p[1], p[0], static_cast<uchar>(200 + r % 50));
        }
    tjhandle tj = tjInitCompress();
    // A null pointer with size 0 lets TurboJPEG allocate the output itself, so it must be released
    // with tjFree, after the bytes have been copied out.
    unsigned char *out = nullptr;
    unsigned long size = 0;
    QByteArray bytes;
    // On failure the array stays empty and both releases below still run.
    if (tjCompress2(
            tj, cmyk.data, cmyk.cols, static_cast<int>(cmyk.step), cmyk.rows, TJPF_CMYK, &out, &size, TJSAMP_444, 90, 0)
        == 0)
        bytes = QByteArray(reinterpret_cast<const char *>(out), static_cast<int>(size));
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

// A PNG of a layout OpenCV does not write: palette (with or without transparency)
// or grey with alpha.
QByteArray libpng_file(png_uint_32 format)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    image.width = 40;
    image.height = 30;
    image.format = format;
    // For a palette format this counts the samples of a palette entry, 3 or 4, and not those of a
    // pixel. The buffer is then larger than the 40 × 30 one-byte indexes that are used.
    const int channels = PNG_IMAGE_SAMPLE_CHANNELS(format);
    std::vector<png_byte> pixels(40 * 30 * static_cast<std::size_t>(channels));
    // Room for 256 entries of four samples, the largest palette possible, whatever the format.
    std::vector<png_byte> colour_map(256 * 4);
    for (std::size_t i = 0; i < colour_map.size(); ++i)
        colour_map[i] = static_cast<png_byte>(i * 7);
    if (format & PNG_FORMAT_FLAG_COLORMAP) {
        image.colormap_entries = 16;
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<png_byte>((i * 5) % 16);
    } else {
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<png_byte>(i * 3);
    }
    png_alloc_size_t size = 0;
    // The first pass only measures. It is a macro that takes the variables themselves, which is
    // why there is no address sign here, unlike in the call that writes.
    if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, colour_map.data()))
        return {};
    QByteArray bytes(static_cast<int>(size), '\0');
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, colour_map.data()))
        return {};
    // The write sets size to the bytes really used, and the buffer is trimmed to that.
    bytes.resize(static_cast<int>(size));
    return bytes;
}

QByteArray cut(const QByteArray &bytes, int length)
{
    return bytes.left(length);
}

// A DICOM file whose file meta information names only the transfer syntax `uid`,
// followed by `rest`.
QByteArray dicom_file(const QByteArray &uid, const QByteArray &rest)
{
    QByteArray value = uid;
    if (value.size() % 2 != 0)
        value += '\0';
    QByteArray bytes(128, '\0');
    bytes += "DICM";
    bytes += QByteArray("\x02\x00\x10\x00UI", 6);
    bytes += char(value.size() & 0xff);
    bytes += char(value.size() >> 8);
    return bytes + value + rest;
}

// `count` bytes of the middle overwritten with a pattern.
QByteArray scribbled(QByteArray bytes, int count = 48)
{
    const int at = bytes.size() / 2;
    // The second condition stops at the end of the array when fewer than `count` bytes follow the
    // middle.
    for (int i = 0; i < count && at + i < bytes.size(); ++i)
        bytes[at + i] = static_cast<char>(i * 37 + 11);
    return bytes;
}

// A marker in the middle of a JPEG's compressed data: libjpeg stops the scan there
// and, unchecked, hands on rows it never decoded.
QByteArray marked(QByteArray bytes)
{
    // At least three bytes are needed for both writes to land inside the array.
    const int at = bytes.size() / 2;
    bytes[at] = static_cast<char>(0xFF);
    // FF D9 is the end-of-image marker of JPEG, so the decoder meets an end with rows still to
    // come.
    bytes[at + 1] = static_cast<char>(0xD9);
    return bytes;
}

} // namespace

class TestLectura : public QObject {
    Q_OBJECT

private slots:
    void decodes_as_opencv_does_data();
    void decodes_as_opencv_does();
    void damaged_files_are_unreadable_data();
    void damaged_files_are_unreadable();
    void file_errors_say_why_data();
    void file_errors_say_why();
    void unknown_format_is_unreadable();
    void header_size_checked_before_decoding();
    void header_sizes_match_decoded_sizes_data();
    void header_sizes_match_decoded_sizes();
    void sample_types_brought_to_working_types_data();
    void sample_types_brought_to_working_types();
    void non_finite_samples_refused_data();
    void non_finite_samples_refused();
    void opening_gives_bgr();
    void reasons_in_both_languages_data();
    void reasons_in_both_languages();
    void every_cause_is_worded();
};

void TestLectura::decodes_as_opencv_does_data()
{
    QTest::addColumn<QByteArray>("bytes");
    for (const char *name : { "hrf_01_h_1051x701.jpg", "wikimedia_retina_1411.jpg", "chasedb1_08L_green_grey.png",
             "hrf_microaneurysms_102_grey.png", "fives_37_A_hazy_700x605.tif", "retina_565x584_rgb16.tif" })
        QTest::newRow(name) << file_bytes(fundus(name));
    QTest::newRow("grey jpeg") << encode(".jpg", photo_crop(CV_8UC1));
    QTest::newRow("progressive jpeg") << encode(".jpg", photo_crop(), { cv::IMWRITE_JPEG_PROGRESSIVE, 1 });
    QTest::newRow("cmyk jpeg") << cmyk_jpeg();
    QTest::newRow("png bgr 8") << encode(".png", photo_crop());
    QTest::newRow("png bgra 8") << encode(".png", photo_crop(CV_8UC4));
    QTest::newRow("png grey 16") << encode(".png", photo_crop(CV_16UC1));
    QTest::newRow("png bgr 16") << encode(".png", photo_crop(CV_16UC3));
    QTest::newRow("png bgra 16") << encode(".png", photo_crop(CV_16UC4));
    QTest::newRow("png grey+alpha") << libpng_file(PNG_FORMAT_GA);
    QTest::newRow("png palette") << libpng_file(PNG_FORMAT_RGB_COLORMAP);
    QTest::newRow("png palette with transparency") << libpng_file(PNG_FORMAT_RGBA_COLORMAP);
    QTest::newRow("tiff float") << encode(".tiff", photo_crop(CV_32FC3));
    QTest::newRow("webp") << encode(".webp", photo_crop());
    QTest::newRow("bmp") << encode(".bmp", photo_crop());
    QTest::newRow("ppm") << encode(".ppm", photo_crop());
    QTest::newRow("pgm 16") << encode(".pgm", photo_crop(CV_16UC1));
    QTest::newRow("pbm") << encode(".pbm", photo_crop(CV_8UC1));
    QTest::newRow("pfm") << encode(".pfm", photo_crop(CV_32FC3));
    QTest::newRow("sun raster") << encode(".ras", photo_crop());
    QTest::newRow("hdr") << encode(".hdr", photo_crop(CV_32FC3));
    QTest::newRow("exr") << encode(".exr", photo_crop(CV_32FC3));
    QTest::newRow("jpeg 2000") << encode(".jp2", photo_crop());
}

// The checked decoders hand on what OpenCV's would, sample for sample.
void TestLectura::decodes_as_opencv_does()
{
    QFETCH(QByteArray, bytes);
    // An input that could not be built or loaded fails here, instead of two empty results being
    // compared.
    QVERIFY(!bytes.isEmpty());
    // The reference is decoded from the same bytes and not taken from the source crop, so lossy
    // formats can be held to exact equality too.
    const cv::Mat expected = opencv_decode(bytes);
    QVERIFY(!expected.empty());
    const ImageRead read = decode_image(bytes);
    // A successful read has an empty reason. Comparing the text rather than a flag prints the
    // cause when a row fails.
    QCOMPARE(read_failure_reason(read.failure), QString());
    QVERIFY(identical(read.image, expected));
}

void TestLectura::damaged_files_are_unreadable_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");
    const QString damaged = QStringLiteral("damaged or incomplete");
    const QByteArray jpeg = file_bytes(fundus("hrf_01_h_1051x701.jpg"));
    // A progressive JPEG stores the picture in several scans, so a cut takes away later detail and
    // not simply the lower rows.
    const QByteArray progressive = encode(".jpg", photo_crop(), { cv::IMWRITE_JPEG_PROGRESSIVE, 1 });
    const QByteArray png = file_bytes(fundus("chasedb1_08L_green_grey.png"));
    const QByteArray tiff_raw = file_bytes(fundus("retina_565x584_rgb16.tif"));
    const QByteArray tiff_deflate = encode(".tif", photo_crop(), { cv::IMWRITE_TIFF_COMPRESSION, 8 });
    const QByteArray tiff_lzw = encode(".tif", photo_crop(CV_16UC3));
    QTest::newRow("jpeg, first 600 bytes") << cut(jpeg, 600) << damaged;
    QTest::newRow("jpeg cut at half") << cut(jpeg, jpeg.size() / 2) << damaged;
    // A JPEG ends with a two-byte end marker and a PNG with a 12-byte IEND chunk (length, name and
    // checksum, 4 bytes each). The picture data comes before them, yet a file that lacks them
    // still has to be refused.
    QTest::newRow("jpeg without its last bytes") << cut(jpeg, jpeg.size() - 2) << damaged;
    QTest::newRow("jpeg with a stray marker") << marked(jpeg) << damaged;
    QTest::newRow("progressive jpeg cut at half") << cut(progressive, progressive.size() / 2) << damaged;
    QTest::newRow("png cut at half") << cut(png, png.size() / 2) << damaged;
    QTest::newRow("png without its end") << cut(png, png.size() - 12) << damaged;
    QTest::newRow("png scribbled") << scribbled(png) << damaged;
    QTest::newRow("tiff cut at half") << cut(tiff_raw, tiff_raw.size() / 2) << damaged;
    QTest::newRow("deflate tiff cut") << cut(tiff_deflate, tiff_deflate.size() * 2 / 3) << damaged;
    QTest::newRow("deflate tiff scribbled") << scribbled(tiff_deflate) << damaged;
    QTest::newRow("lzw tiff cut") << cut(tiff_lzw, tiff_lzw.size() * 2 / 3) << damaged;
    for (const char *ext : { ".webp", ".bmp", ".ppm", ".ras", ".exr", ".hdr", ".jp2", ".pfm" }) {
        // The crop is float for .exr, .hdr and .pfm and 8-bit for the other formats.
        const QByteArray whole = encode(ext,
            photo_crop(QByteArray(ext) == ".exr" || QByteArray(ext) == ".hdr" || QByteArray(ext) == ".pfm" ? CV_32FC3
                                                                                                           : CV_8UC3));
        // The expected text is empty here. Every string contains the empty one, so for these
        // formats the test requires some reason but not a particular wording.
        QTest::newRow(qPrintable(QStringLiteral("%1 cut at half").arg(ext)))
            << cut(whole, whole.size() / 2) << QString();
    }
}

// A file whose decoder reports missing or damaged data is unreadable, with a reason;
// cv_imread_unicode gives nothing for it either.
void TestLectura::damaged_files_are_unreadable()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);
    const ImageRead read = decode_image(bytes);
    // A refused file must not hand on a partly decoded picture beside its reason.
    QVERIFY(read.image.empty());
    const QString error = read_failure_reason(read.failure);
    QVERIFY(!error.isEmpty());
    QVERIFY2(error.contains(why), qPrintable(error));
    // The reason may quote the decoder's own message, and has to stay on one line all the same.
    QVERIFY(!error.contains(QLatin1Char('\n')));
    QVERIFY(!read.failure.memory()); // damage, not memory

    QTemporaryDir tmp;
    // The name has no extension, so nothing but the contents can tell the format.
    QFile f(tmp.filePath("damaged"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // Closing flushes the buffered bytes, which must be on disk before the file is read by name.
    f.close();
    QVERIFY(cv_imread_unicode(f.fileName()).empty());
}

void TestLectura::file_errors_say_why_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("why");
    QTest::newRow("missing") << "none.png" << QByteArray() << "no such file";
    QTest::newRow("folder") << "folder.png" << QByteArray() << "folder";
    // QByteArray("") is empty but not null, unlike the QByteArray() of the first two rows. The
    // test creates a file for the former and none for the latter.
    QTest::newRow("empty") << "empty.png" << QByteArray("") << "empty";
    QTest::newRow("text") << "notes.jpg" << QByteArray("not a picture at all") << "not an image";
}

void TestLectura::file_errors_say_why()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, why);
    QTemporaryDir tmp;
    if (name == "folder.png") {
        QVERIFY(QDir(tmp.path()).mkdir(name));
    } else if (!content.isNull()) {
        // The QFile closes at the end of this block, so its contents are written out before
        // read_image_file opens the path.
        QFile f(tmp.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const ImageRead read = read_image_file(tmp.filePath(name));
    QVERIFY(!read.ok());
    QVERIFY2(read_failure_reason(read.failure).contains(why), qPrintable(read_failure_reason(read.failure)));
    QVERIFY(!read.failure.memory());
}

// Bytes of a format this reader does not size beforehand are refused: a GIF is not
// among the sized formats.
void TestLectura::unknown_format_is_unreadable()
{
    QByteArray bytes("GIF89a");
    bytes += QByteArray(64, '\1');
    const ImageRead read = decode_image(bytes);
    QVERIFY(!read.ok());
    QCOMPARE(read.failure.cause, ReadFailure::Cause::unknown_format);
}

// A small JPEG whose header claims 16384 x 16384 pixels (768 MB decoded) is refused
// from its header when the memory the process may use is smaller; a picture that
// fits still opens under the same limit.
void TestLectura::header_size_checked_before_decoding()
{
    const QByteArray small = encode(".jpg", photo_crop(), { cv::IMWRITE_JPEG_QUALITY, 50 });
    // The compressed data still belongs to the 160 × 120 crop, and only the size claimed in the
    // header differs.
    const QByteArray huge = with_jpeg_size(small, 16384, 16384);
    QVERIFY(!huge.isEmpty());
    const QByteArray saved = qgetenv("LUMORA_MEMORY_LIMIT");
    // The limit is 209,715,200 bytes. The claimed picture takes 16384 × 16384 × 3 = 805,306,368
    // and the crop 160 × 120 × 3 = 57,600.
    qputenv("LUMORA_MEMORY_LIMIT", QByteArray::number(200 * 1024 * 1024));
    // Both reads run before the variable is restored, and the checks come after that, since a
    // failing check returns and would leave the limit set for later tests.
    const ImageRead refused = decode_image(huge);
    const ImageRead fine = decode_image(small);
    // A null result means that the variable was not set, so it is removed again instead of being
    // left as an empty value.
    if (saved.isNull())
        qunsetenv("LUMORA_MEMORY_LIMIT");
    else
        qputenv("LUMORA_MEMORY_LIMIT", saved);
    QVERIFY(!refused.ok());
    QCOMPARE(refused.failure.cause, ReadFailure::Cause::too_large_for_memory);
    QVERIFY(refused.failure.memory());
    QCOMPARE(refused.failure.width, std::uint64_t(16384));
    QCOMPARE(refused.failure.height, std::uint64_t(16384));
    // A lower bound: the pixels alone need this much, and the estimate may count more.
    QVERIFY(refused.failure.needed >= std::size_t(16384) * 16384 * 3);
    QCOMPARE(refused.failure.available, std::size_t(200 * 1024 * 1024));
    QVERIFY(fine.ok());
}

void TestLectura::header_sizes_match_decoded_sizes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The fuzzing seeds hold every format the reader sizes, in the layouts the
    // program meets; a few layouts no seed has are made here.
    const QDir seeds(QStringLiteral(LUMORA_SOURCE_DIR "/tests/fuzz/corpus/seeds"));
    const QStringList names = seeds.entryList(QDir::Files, QDir::Name);
    // Guards against a moved or emptied folder, which would otherwise just leave the test with
    // fewer rows.
    QVERIFY(names.size() >= 20);
    for (const QString &name : names)
        QTest::newRow(qPrintable(name)) << file_bytes(seeds.filePath(name));
    QTest::newRow("cmyk jpeg") << cmyk_jpeg();
    QTest::newRow("png palette with transparency") << libpng_file(PNG_FORMAT_RGBA_COLORMAP);
    QTest::newRow("png grey+alpha") << libpng_file(PNG_FORMAT_GA);
    QTest::newRow("tiff 16-bit grey") << encode(".tif", photo_crop(CV_16UC1));
    QTest::newRow("a real photograph") << file_bytes(fundus("hrf_01_h_1051x701.jpg"));
}

// The memory check trusts the header: its width and height must be the decoded
// picture's, and its layout must not claim fewer bytes a pixel than the decoder gives.
void TestLectura::header_sizes_match_decoded_sizes()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!bytes.isEmpty());
    // OpenCV's DICOM path refuses camera colour; DICOM is decoded by the reader alone.
    const bool dicom = is_dicom(reinterpret_cast<const uchar *>(bytes.constData()), std::size_t(bytes.size()));
    const cv::Mat decoded = dicom ? decode_image(bytes).image : opencv_decode(bytes);
    QVERIFY(!decoded.empty());
    const std::optional<PictureSize> header
        = read_header_size(reinterpret_cast<const uchar *>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
    QVERIFY(header.has_value());
    QCOMPARE(header->width, std::uint64_t(decoded.cols));
    QCOMPARE(header->height, std::uint64_t(decoded.rows));
    QVERIFY2(std::size_t(header->channels * header->bytes_per_sample) >= decoded.elemSize(),
        qPrintable(QStringLiteral("%1 x %2 bytes, decoded %3")
                       .arg(header->channels)
                       .arg(header->bytes_per_sample)
                       .arg(decoded.elemSize())));
}

void TestLectura::sample_types_brought_to_working_types_data()
{
    QTest::addColumn<cv::Mat>("input");
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("expected"); // first sample, second sample below
    QTest::addColumn<double>("expected2");
    // Builds a 1 × 2 matrix of any depth from two doubles, so that the rows can state their
    // samples in one notation.
    const auto two = [](int type, double a, double b) {
        cv::Mat m;
        cv::Mat d(1, 2, CV_64F);
        d.at<double>(0, 0) = a;
        d.at<double>(0, 1) = b;
        d.convertTo(m, type);
        return m;
    };
    QTest::newRow("8-bit unsigned kept") << two(CV_8U, 0, 255) << int(CV_8U) << 0.0 << 255.0;
    QTest::newRow("16-bit unsigned kept") << two(CV_16U, 1, 65535) << int(CV_16U) << 1.0 << 65535.0;
    QTest::newRow("32-bit float kept") << two(CV_32F, -0.5, 2.5) << int(CV_32F) << -0.5 << 2.5;
    // Signed samples are shifted by half their range and not clipped at 0: -128 + 128 = 0 and 127
    // + 128 = 255. In the 16-bit row, 5 + 32768 = 32773.
    QTest::newRow("8-bit signed shifted") << two(CV_8S, -128, 127) << int(CV_8U) << 0.0 << 255.0;
    QTest::newRow("16-bit signed shifted") << two(CV_16S, -32768, 5) << int(CV_16U) << 0.0 << 32773.0;
    QTest::newRow("32-bit signed to 0 … 1")
        << two(CV_32S, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()) << int(CV_32F) << 0.0 << 1.0;
    // Doubles keep their values: 1e6 is neither scaled nor clipped to 0 … 1, unlike the integers
    // above. Both samples are exact in single precision.
    QTest::newRow("64-bit float narrowed") << two(CV_64F, 0.25, 1e6) << int(CV_32F) << 0.25 << 1e6;
    QTest::newRow("16-bit float widened") << two(CV_16F, 0.5, -2.0) << int(CV_32F) << 0.5 << -2.0;
}

void TestLectura::sample_types_brought_to_working_types()
{
    QFETCH(cv::Mat, input);
    QFETCH(int, type);
    QFETCH(double, expected);
    QFETCH(double, expected2);
    for (int channels : { 1, 3, 4 }) {
        // The same plane is repeated, so every channel of a pixel holds the same value and must be
        // converted alike.
        std::vector<cv::Mat> planes(static_cast<std::size_t>(channels), input);
        cv::Mat multi;
        cv::merge(planes, multi);
        const ImageRead read = to_working_samples(multi);
        QVERIFY2(read.ok(), qPrintable(read_failure_reason(read.failure)));
        QCOMPARE(read.image.type(), CV_MAKETYPE(type, channels));
        cv::Mat back;
        // reshape(1) lays the channels side by side in one row. With 3 channels the first pixel
        // takes indexes 0 to 2 and the second 3 to 5, hence the offset `channels + c` below.
        read.image.reshape(1).convertTo(back, CV_64F);
        for (int c = 0; c < channels; ++c) {
            QCOMPARE(back.at<double>(0, c), expected);
            QCOMPARE(back.at<double>(0, channels + c), expected2);
        }
    }
}

void TestLectura::non_finite_samples_refused_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("value");
    QTest::newRow("float NaN") << int(CV_32FC3) << std::nan("");
    QTest::newRow("float infinity") << int(CV_32FC1) << std::numeric_limits<double>::infinity();
    QTest::newRow("float minus infinity") << int(CV_32FC4) << -std::numeric_limits<double>::infinity();
    QTest::newRow("double NaN") << int(CV_64FC1) << std::nan("");
    // Finite as a double, but far above the largest float, about 3.4e38, so narrowing could not
    // keep it.
    QTest::newRow("double beyond float") << int(CV_64FC1) << 1e300;
}

// One non-finite sample would make the whole restored channel NaN.
void TestLectura::non_finite_samples_refused()
{
    QFETCH(int, type);
    QFETCH(double, value);
    cv::Mat img(16, 16, type, cv::Scalar::all(0.5));
    // reshape shares the samples, so writing to flat changes img. Column 9 falls in pixel 3,
    // channel 0 with three channels, and in pixel 2, channel 1 with four, so a check of the first
    // channel alone would miss the latter.
    cv::Mat flat = img.reshape(1);
    // at<> does not convert, so its type has to match the depth of the matrix.
    if (CV_MAT_DEPTH(type) == CV_32F)
        flat.at<float>(7, 9) = static_cast<float>(value);
    else
        flat.at<double>(7, 9) = value;
    const ImageRead read = to_working_samples(img);
    QVERIFY(!read.ok());
    // 64-bit input reports beyond_float for NaN as well as for 1e300. The cause not_finite is
    // expected for 32-bit input.
    QCOMPARE(read.failure.cause,
        CV_MAT_DEPTH(type) == CV_64F ? ReadFailure::Cause::beyond_float : ReadFailure::Cause::not_finite);

    // The same through a file, as the window and the command-line tool open it.
    QTemporaryDir tmp;
    const QString path = tmp.filePath("nan.tif");
    if (CV_MAT_DEPTH(type) == CV_32F) {
        QVERIFY(cv_imwrite_unicode(path, img, { cv::IMWRITE_TIFF_COMPRESSION, 1 }));
        QVERIFY(!open_image_bgr(path).ok());
    }
}

void TestLectura::opening_gives_bgr()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("grey.png");
    QVERIFY(cv_imwrite_unicode(path, photo_crop(CV_16UC1)));
    const ImageRead read = open_image_bgr(path);
    QVERIFY(read.ok());
    // Grey becomes three channels, but the 16-bit depth is kept.
    QCOMPARE(read.image.type(), CV_16UC3);
    const QByteArray bytes = file_bytes(path);
    // The overload for bytes in memory must give the same picture as the one for a path.
    const ImageRead from_bytes
        = open_image_bgr(reinterpret_cast<const uchar *>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
    QVERIFY(identical(from_bytes.image, read.image));
}

void TestLectura::reasons_in_both_languages_data()
{
    QTest::addColumn<QByteArray>("bytes"); // decoded as they are; empty: a file of that name is read
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("spanish");
    const QByteArray jpeg = file_bytes(fundus("hrf_01_h_1051x701.jpg"));
    QTest::newRow("missing file") << QByteArray() << "no such file"
                                  << "el archivo no existe";
    QTest::newRow("empty") << QByteArray("", 0) << "the file is empty"
                           << "el archivo está vacío";
    QTest::newRow("unknown format") << QByteArray("not a picture at all") << "not an image in a format that can be read"
                                    << "no es una imagen en un formato que se pueda leer";
    // The decoder's own message is quoted as it gave it, without its final point.
    QTest::newRow("damaged jpeg") << cut(jpeg, 600)
                                  << "the file is damaged or incomplete (JPEG: Premature end of JPEG file)"
                                  << "el archivo está dañado o incompleto (JPEG: Premature end of JPEG file)";
    QTest::newRow("dicom without pixel data")
        << dicom_file("1.2.840.10008.1.2.1", {}) << "it holds no picture (a file without pixel data)"
        << "no contiene ninguna imagen (un archivo sin datos de píxeles)";
    QTest::newRow("dicom in a transfer syntax not read") << dicom_file("1.2.840.10008.1.2.1.99", QByteArray(16, '\x01'))
                                                         << "the picture is stored in a way this program does not "
                                                            "read (DICOM: the deflated transfer syntax)"
                                                         << "la imagen está guardada de una forma que este programa "
                                                            "no lee (DICOM: the deflated transfer syntax)";
}

// The command-line tool prints the English line and the window's box the Spanish one:
// each names the same cause in its own words.
void TestLectura::reasons_in_both_languages()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, english);
    QFETCH(QString, spanish);
    QTemporaryDir tmp;
    // The same .jpg name serves every row, including the plain text one, whose reason must come
    // from its contents.
    const QString path = tmp.filePath("foto.jpg");
    if (!bytes.isNull())
        QVERIFY(write_file_bytes(path, bytes));
    const ImageRead read = read_image_file(path);
    QVERIFY(!read.ok());
    // Whole sentences are compared here, not fragments as in file_errors_say_why, so any change of
    // wording has to be made in these rows too.
    QCOMPARE(read_failure_reason(read.failure), english);
    QCOMPARE(read_failure_reason_es(read.failure), spanish);
}

// The reasons are worded by cause in groups; a cause sent to a group that does not
// word it would reach the user as an empty reason.
void TestLectura::every_cause_is_worded()
{
    using Cause = ReadFailure::Cause;
    for (int c = static_cast<int>(Cause::no_path); c <= static_cast<int>(Cause::no_picture); ++c) {
        ReadFailure failure;
        failure.cause = static_cast<Cause>(c);
        failure.decoder = QStringLiteral("PNG");
        failure.detail = QStringLiteral("detail");
        const QString english = read_failure_reason(failure);
        const QString spanish = read_failure_reason_es(failure);
        QVERIFY2(!english.isEmpty(), qPrintable(QString::number(c)));
        QVERIFY2(!spanish.isEmpty(), qPrintable(QString::number(c)));
        QVERIFY2(english != spanish, qPrintable(english));
    }
    QCOMPARE(read_failure_reason(ReadFailure {}), QString());
}

QTEST_GUILESS_MAIN(TestLectura)
#include "tst_lectura.moc"
