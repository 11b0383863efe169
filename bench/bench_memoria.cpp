// Peak memory of a restoration and of an enhancement against the estimates that guard them.
//
//   bench_memoria [restore|field|clahe] [IMAGE | ROWSxCOLS] [8u|16u|32f|64f]
//
// field measures the field-aware restoration against the plain one's estimate.
//
// Without arguments, every fundus test photograph is measured both ways. Each measurement
// loads (or makes) the image, resets the kernel's peak-resident counter (/proc/self/clear_refs),
// runs the call once, and reports the growth of the peak over the resident size before the
// call next to the estimate. Run one measurement a process for clean figures, as the loop
// over the photographs does by starting itself again.
#include "funciones/base/memoria.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/clahe.h"
#include "funciones/restauracion/dehaze.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <opencv2/core.hpp>

#include <cstdio>

namespace {

qint64 status_kib(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).replace("kB", "").trimmed().toLongLong();
    return -1;
}

int depth_from(const QString &name)
{
    if (name == QLatin1String("16u"))
        return CV_16U;
    if (name == QLatin1String("32f"))
        return CV_32F;
    if (name == QLatin1String("64f"))
        return CV_64F;
    return CV_8U;
}

int measure(const QString &mode, const QString &source, const QString &depth_name)
{
    cv::Mat image;
    const QStringList size = source.split(QLatin1Char('x'));
    if (size.size() == 2 && size[0].toInt() > 0 && size[1].toInt() > 0) {
        image.create(size[0].toInt(), size[1].toInt(), CV_MAKETYPE(depth_from(depth_name), 3));
        cv::randu(image, 0, depth_from(depth_name) >= CV_32F ? 1 : 200);
    } else {
        image = funciones::cv_imread_unicode(source, cv::IMREAD_COLOR);
        if (image.empty()) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(source));
            return 1;
        }
        if (depth_from(depth_name) != CV_8U)
            image.convertTo(
                image, CV_MAKETYPE(depth_from(depth_name), 3), depth_from(depth_name) >= CV_32F ? 1 / 255.0 : 257);
    }

    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) {
        std::fprintf(stderr, "cannot reset the peak counter\n");
        return 1;
    }
    clear.close();
    const qint64 before = status_kib("VmRSS:");
    std::size_t estimate = 0;
    if (mode == QLatin1String("restore")) {
        estimate = funciones::restoration_memory_bytes(image.rows, image.cols, image.channels(), image.depth());
        const cv::Mat out = funciones::restore_image_frequency_domain(image, 1.1, 0.85, 0.01);
    } else if (mode == QLatin1String("field")) {
        estimate = funciones::restoration_memory_bytes(image.rows, image.cols, image.channels(), image.depth());
        const cv::Mat out = funciones::restore_image_field_aware(image, 1.1, 0.85, 0.01);
    } else {
        estimate = funciones::enhancement_memory_bytes(image.rows, image.cols, image.channels(), image.depth());
        const cv::Mat out = funciones::apply_clahe_bgr(image, 2.0);
    }
    const qint64 peak = status_kib("VmHWM:");
    const double measured = double(peak - before) * 1024;
    std::printf("%-8s %-34s %5dx%-5d %-3s  measured %8.1f MB  estimate %8.1f MB  (%+.1f%%)\n", qPrintable(mode),
        qPrintable(QDir(source).dirName()), image.cols, image.rows, qPrintable(depth_name), measured / 1048576.0,
        double(estimate) / 1048576.0, (double(estimate) / measured - 1) * 100);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() >= 2)
        return measure(args[0], args[1], args.value(2, QStringLiteral("8u")));

    const QDir photos(QStringLiteral(LUMORA_FUNDUS_DIR));
    int status = 0;
    for (const QString &name : photos.entryList({ "*.png", "*.jpg", "*.tif" }, QDir::Files, QDir::Name))
        for (const char *mode : { "restore", "clahe" })
            for (const char *depth : { "8u", "32f" })
                status |= QProcess::execute(app.applicationFilePath(),
                    { QString::fromLatin1(mode), photos.filePath(name), QString::fromLatin1(depth) });
    return status;
}
