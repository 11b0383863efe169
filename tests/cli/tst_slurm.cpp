// The batch as a Slurm job array on a real one-node cluster. CTest starts this
// program through scripts/slurm-cluster.sh run, which starts the cluster, sets
// SLURM_CONF and always stops it afterwards.

#include "batch_fixture.h"

#include <QDirIterator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using namespace batch_test;

namespace {

const QString recipe = QStringLiteral(LUMORA_SOURCE_DIR "/contrib/slurm/lumora-batch.sbatch");

// Output files under `dir`, relative to it, manifests left out.
QStringList outputs_under(const QString &dir)
{
    QStringList found;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileName().startsWith("lumora-manifest"))
            found << QDir(dir).relativeFilePath(path);
    }
    found.sort();
    return found;
}

} // namespace

class TestSlurm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void job_array_equals_single_process();
    void stepped_job_array_covers_every_image();
};

void TestSlurm::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("SLURM_CONF"), "run me through scripts/slurm-cluster.sh run");
    QProcess ping;
    ping.start("scontrol", { "ping" });
    QVERIFY(ping.waitForFinished(30000));
    QVERIFY2(ping.readAllStandardOutput().contains("is UP"), "the cluster's controller does not answer");
}

void TestSlurm::job_array_equals_single_process()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir root(tmp.path());
    QVERIFY(root.mkpath("in/sub"));
    const QStringList photos { "hrf_01_h_1051x701.jpg", "hrf_03_g.jpg", "fives_37_A_hazy_700x605.tif",
        "retina_565x584_rgb16.tif", "chasedb1_08L.png" };
    int count = 0;
    for (const QString &name : photos) {
        const int depth = name.contains("rgb16") ? CV_16U : CV_8U;
        const cv::Mat photo = small_photo(name, 120, 90, depth);
        QVERIFY2(!photo.empty(), qPrintable(name));
        const QString ext = name.section('.', -1);
        QVERIFY(funciones::cv_imwrite_unicode(root.filePath(QStringLiteral("in/p%1.%2").arg(count++).arg(ext)), photo));
        QVERIFY(funciones::cv_imwrite_unicode(
            root.filePath(QStringLiteral("in/sub/q %1.%2").arg(count++).arg(ext)), photo));
    }
    QVERIFY(write_file_bytes(root.filePath("in/broken.jpg"), "not a picture"));

    const QStringList options { "--clahe", "2", "--p", "0.3" };
    const CliResult single = run_cli(
        QStringList { "batch", root.filePath("in"), "--out", root.filePath("single"), "--recursive", "--quiet" }
            + options,
        clean_environment());
    QCOMPARE(single.code, 1); // the broken file

    // The recipe as a user submits it, with the program named by LUMORA_CLI.
    QProcess sbatch;
    QProcessEnvironment env = clean_environment();
    env.insert("LUMORA_CLI", lumora_cli_path());
    sbatch.setProcessEnvironment(env);
    sbatch.start("sbatch",
        QStringList { "--wait", "--array=0-2", "--cpus-per-task=1", "--output=" + root.filePath("task-%a.log"), recipe,
            root.filePath("in"), root.filePath("sharded") }
            + options);
    QVERIFY(sbatch.waitForFinished(600000));
    const QString submitted = QString::fromLocal8Bit(sbatch.readAllStandardOutput() + sbatch.readAllStandardError());
    // One task meets the broken file and exits 1, which sbatch --wait reports.
    QVERIFY2(sbatch.exitStatus() == QProcess::NormalExit && sbatch.exitCode() == 1, qPrintable(submitted));

    for (int k = 0; k < 3; ++k) {
        const QString log = QString::fromLocal8Bit(file_bytes(root.filePath(QStringLiteral("task-%1.log").arg(k))));
        QVERIFY2(log.contains(QStringLiteral("shard %1/3 from the Slurm job array").arg(k)), qPrintable(log));
    }

    // The union of the shards equals the single run, file for file and byte for byte.
    const QStringList expected = outputs_under(root.filePath("single"));
    QCOMPARE(expected.size(), photos.size() * 2);
    QCOMPARE(outputs_under(root.filePath("sharded")), expected);
    for (const QString &rel : expected)
        QVERIFY2(
            file_bytes(root.filePath("sharded/" + rel)) == file_bytes(root.filePath("single/" + rel)), qPrintable(rel));

    // Each image done exactly once, by exactly one shard; every manifest complete.
    QMap<QString, int> done;
    QSet<QString> failed;
    int rows_total = 0;
    for (int k = 0; k < 3; ++k) {
        bool header_ok = false;
        const auto rows
            = read_manifest(root.filePath(QStringLiteral("sharded/lumora-manifest-%1-of-3.csv").arg(k)), &header_ok);
        QVERIFY(header_ok);
        QCOMPARE(int(rows.size()), (photos.size() * 2 + 1 - k + 2) / 3);
        rows_total += int(rows.size());
        for (const auto &row : rows) {
            QVERIFY(!row.count("__bad"));
            if (row.at("status") == "done")
                ++done[row.at("input")];
            else
                failed.insert(row.at("input"));
        }
    }
    QCOMPARE(rows_total, photos.size() * 2 + 1);
    QCOMPARE(done.size(), photos.size() * 2);
    for (auto it = done.cbegin(); it != done.cend(); ++it)
        QCOMPARE(it.value(), 1);
    QCOMPARE(failed, QSet<QString> { root.filePath("in/broken.jpg") });
}

// An array with a step (tasks 1, 3 and 5): each task takes the shard of its place in
// the array, so that no shard is left out and none is done twice.
void TestSlurm::stepped_job_array_covers_every_image()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir root(tmp.path());
    QVERIFY(root.mkpath("in"));
    const cv::Mat photo = small_photo("hrf_01_h_1051x701.jpg", 40, 30);
    const int count = 7;
    for (int i = 0; i < count; ++i)
        QVERIFY(funciones::cv_imwrite_unicode(
            root.filePath(QStringLiteral("in/s%1.png").arg(i)), photo + cv::Scalar::all(i)));

    QProcess sbatch;
    QProcessEnvironment env = clean_environment();
    env.insert("LUMORA_CLI", lumora_cli_path());
    sbatch.setProcessEnvironment(env);
    sbatch.start("sbatch",
        { "--wait", "--array=1-5:2", "--cpus-per-task=1", "--output=" + root.filePath("task-%a.log"), recipe,
            root.filePath("in"), root.filePath("out") });
    QVERIFY(sbatch.waitForFinished(600000));
    const QString submitted = QString::fromLocal8Bit(sbatch.readAllStandardOutput() + sbatch.readAllStandardError());
    QVERIFY2(sbatch.exitStatus() == QProcess::NormalExit && sbatch.exitCode() == 0, qPrintable(submitted));

    QMap<QString, int> done;
    for (int k = 0; k < 3; ++k) {
        const QString log
            = QString::fromLocal8Bit(file_bytes(root.filePath(QStringLiteral("task-%1.log").arg(1 + 2 * k))));
        QVERIFY2(log.contains(QStringLiteral("shard %1/3 from the Slurm job array").arg(k)), qPrintable(log));
        for (const auto &row : read_manifest(root.filePath(QStringLiteral("out/lumora-manifest-%1-of-3.csv").arg(k))))
            if (row.at("status") == "done")
                ++done[row.at("input")];
    }
    QCOMPARE(done.size(), count);
    for (auto it = done.cbegin(); it != done.cend(); ++it)
        QCOMPARE(it.value(), 1);
}

QTEST_GUILESS_MAIN(TestSlurm)
#include "tst_slurm.moc"
