// Storing and retrieving a study of 50 fundus photographs of 2848 x 4288 over the
// loopback, with lumora-cli pacs store / pacs get against DCMTK's own storescu and
// getscu, on the same private Orthanc in the same run (scripts/orthanc_peer.sh).
// The photographs are a real fundus photograph brought to that size, wrapped by
// DCMTK's img2dcm as an Ophthalmic Photography study: as the camera sends them
// (JPEG baseline), and decompressed (DCMTK's dcmdjpeg) as the heaviest case.
//
//   bench_pacs [--count N] [--rounds R]
//
// Each tool runs R times, alternating; the best round of each is quoted, in
// photographs a second (ratio: ours over DCMTK's).

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

bool run(const QString &program, const QStringList &args, QString *out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "bench_pacs: %s failed: %s\n", qPrintable(program),
            qPrintable(QString::fromLocal8Bit(p.readAllStandardError()).left(400)));
        return false;
    }
    if (out)
        *out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return true;
}

qint64 folder_bytes(const QString &dir)
{
    qint64 total = 0;
    QDirIterator it(dir, QDir::Files);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

double seconds(const std::function<bool()> &work)
{
    QElapsedTimer timer;
    timer.start();
    if (!work())
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int count = 50;
    int rounds = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--count"))
            count = args[i + 1].toInt();
        if (args[i] == QLatin1String("--rounds"))
            rounds = args[i + 1].toInt();
    }
    count = std::max(count, 1);
    rounds = std::max(rounds, 1);
    const QString cli = QStringLiteral(LUMORA_CLI_PATH);
    const QString peer_script = QStringLiteral(LUMORA_SOURCE_DIR "/scripts/orthanc_peer.sh");

    QTemporaryDir tmp;
    const cv::Mat photo = cv::imread(LUMORA_FUNDUS_DIR "/hrf_06_dr.jpg", cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "bench_pacs: the fundus photograph is missing\n");
        return 1;
    }
    cv::Mat big;
    cv::resize(photo, big, cv::Size(4288, 2848), 0, 0, cv::INTER_CUBIC);
    const QString jpeg = tmp.filePath(QStringLiteral("photo.jpg"));
    cv::imwrite(jpeg.toStdString(), big, { cv::IMWRITE_JPEG_QUALITY, 95 });

    QString peer_ports;
    const QString peer_dir = tmp.filePath(QStringLiteral("peer"));
    if (!run(peer_script,
            { QStringLiteral("start"), peer_dir, QStringLiteral("--owner"),
                QString::number(QCoreApplication::applicationPid()) },
            &peer_ports))
        return 1;
    const QString port = peer_ports.section(QLatin1Char(' '), 0, 0).trimmed();
    const QString node = QStringLiteral("ORTHANC@127.0.0.1:") + port;
    std::printf("Orthanc on 127.0.0.1:%s; %d photographs of 2848 x 4288 per study, best of %d rounds\n",
        qPrintable(port), count, rounds);
    int status = 0;

    for (const bool raw : { false, true }) {
        const QString kind = raw ? QStringLiteral("raw") : QStringLiteral("jpeg");
        const QString study_dir = tmp.filePath(kind);
        QDir().mkpath(study_dir);
        const QString study_uid = QStringLiteral("1.2.826.0.1.3680043.2.1143.9%1.%2")
                                      .arg(raw ? 2 : 1)
                                      .arg(QCoreApplication::applicationPid());
        QStringList files;
        for (int i = 1; i <= count; ++i) {
            const QString file = QDir(study_dir).filePath(QStringLiteral("IM%1.dcm").arg(i, 4, 10, QLatin1Char('0')));
            if (!run(QStringLiteral("img2dcm"),
                    { QStringLiteral("-q"), QStringLiteral("-oph"), QStringLiteral("-k"),
                        QStringLiteral("StudyInstanceUID=") + study_uid, QStringLiteral("-k"),
                        QStringLiteral("SeriesInstanceUID=") + study_uid + QStringLiteral(".1"), QStringLiteral("-k"),
                        QStringLiteral("PatientID=BENCH-%1").arg(kind), QStringLiteral("-k"),
                        QStringLiteral("InstanceNumber=%1").arg(i), QStringLiteral("-k"),
                        QStringLiteral("ImageLaterality=R"), QStringLiteral("-k"),
                        QStringLiteral("AcquisitionDeviceTypeCodeSequence[0].CodeValue=409898007"),
                        QStringLiteral("-k"),
                        QStringLiteral("AcquisitionDeviceTypeCodeSequence[0].CodingSchemeDesignator=SCT"),
                        QStringLiteral("-k"),
                        QStringLiteral("AcquisitionDeviceTypeCodeSequence[0].CodeMeaning=Fundus camera"),
                        QStringLiteral("-k"), QStringLiteral("AnatomicRegionSequence[0].CodeValue=81745001"),
                        QStringLiteral("-k"), QStringLiteral("AnatomicRegionSequence[0].CodingSchemeDesignator=SCT"),
                        QStringLiteral("-k"), QStringLiteral("AnatomicRegionSequence[0].CodeMeaning=Eye"), jpeg,
                        file }))
                return 1;
            if (raw && !run(QStringLiteral("dcmdjpeg"), { file, file }))
                return 1;
            files << file;
        }
        const double megabytes = folder_bytes(study_dir) / 1e6;

        double best_store[2] = { 1e30, 1e30 }, best_get[2] = { 1e30, 1e30 };
        qint64 got_bytes[2] = { 0, 0 };
        for (int round = 0; round < rounds; ++round) {
            for (int tool = 0; tool < 2; ++tool) {
                const bool ours = tool == 0;
                const double store = seconds([&] {
                    return ours
                        ? run(cli, QStringList { QStringLiteral("pacs"), QStringLiteral("store"), node } + files)
                        : run(QStringLiteral("storescu"),
                            QStringList { raw ? QStringLiteral("-xe") : QStringLiteral("-xy"), QStringLiteral("-aet"),
                                QStringLiteral("STORESCU"), QStringLiteral("-aec"), QStringLiteral("ORTHANC"),
                                QStringLiteral("127.0.0.1"), port }
                                + files);
                });
                const QString out = tmp.filePath(QStringLiteral("got_%1_%2_%3").arg(kind).arg(tool).arg(round));
                QDir().mkpath(out);
                const double get = seconds([&] {
                    return ours ? run(cli,
                               { QStringLiteral("pacs"), QStringLiteral("get"), node, QStringLiteral("--study"),
                                   study_uid, QStringLiteral("--out"), out })
                                : run(QStringLiteral("getscu"),
                                    { QStringLiteral("-aet"), QStringLiteral("GETSCU"), QStringLiteral("-aec"),
                                        QStringLiteral("ORTHANC"), QStringLiteral("-S"), QStringLiteral("-k"),
                                        QStringLiteral("QueryRetrieveLevel=STUDY"), QStringLiteral("-k"),
                                        QStringLiteral("StudyInstanceUID=") + study_uid, QStringLiteral("-od"), out,
                                        QStringLiteral("127.0.0.1"), port });
                });
                if (store < 0 || get < 0) {
                    status = 1;
                    continue;
                }
                const qint64 bytes = folder_bytes(out);
                if (QDir(out).entryList(QDir::Files).size() != count) {
                    std::fprintf(stderr, "bench_pacs: %s retrieved %d of %d\n", ours ? "lumora-cli" : "getscu",
                        int(QDir(out).entryList(QDir::Files).size()), count);
                    status = 1;
                }
                got_bytes[tool] = bytes;
                best_store[tool] = std::min(best_store[tool], store);
                best_get[tool] = std::min(best_get[tool], get);
                QDir(out).removeRecursively();
            }
        }
        std::printf("\n%s study: %d files, %.1f MB\n", raw ? "uncompressed" : "JPEG baseline", count, megabytes);
        // Throughput of the study: photographs a second (the bytes on the wire differ
        // when the archive has to re-encode for a tool that takes uncompressed only).
        std::printf("  store  lumora-cli %6.2f s %6.1f photos/s | storescu %6.2f s %6.1f photos/s | ratio %.2f\n",
            best_store[0], count / best_store[0], best_store[1], count / best_store[1], best_store[1] / best_store[0]);
        std::printf("  get    lumora-cli %6.2f s %6.1f photos/s %7.1f MB | getscu %6.2f s %6.1f photos/s %7.1f MB"
                    " | ratio %.2f\n",
            best_get[0], count / best_get[0], got_bytes[0] / 1e6, best_get[1], count / best_get[1], got_bytes[1] / 1e6,
            best_get[1] / best_get[0]);
        QDir(study_dir).removeRecursively();
    }
    run(peer_script, { QStringLiteral("stop"), peer_dir });
    return status;
}
