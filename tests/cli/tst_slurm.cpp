// The batch as a Slurm job array on a real one-node cluster. CTest starts this
// program through scripts/slurm-cluster.sh run, which starts the cluster, sets
// SLURM_CONF and always stops it afterwards (showing the daemons' logs when this
// program fails).

#include "../common/waits.h"
#include "batch_fixture.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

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

// A Slurm command's output, both streams.
QString slurm_output(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(test_wait::hang_ms)) {
        p.kill();
        p.waitForFinished();
    }
    return QString::fromLocal8Bit(p.readAll());
}

// The same, headed by the command, for the report of a failed test.
QString slurm_says(const QString &program, const QStringList &args)
{
    return QStringLiteral("$ %1 %2\n%3").arg(program, args.join(' '), slurm_output(program, args));
}

// Each task of array job `job` (by its index in the array) and the exit code the
// controller recorded for it ("status:signal").
QMap<int, QString> exit_codes(const QString &job)
{
    QMap<int, QString> codes;
    const QRegularExpression task(QStringLiteral("\\bArrayTaskId=(\\d+)\\b"));
    const QRegularExpression code(QStringLiteral("\\bExitCode=(\\d+:\\d+)\\b"));
    // One record per task, separated by blank lines.
    const QString shown = slurm_output("scontrol", { "show", "job", job });
    for (const QString &record : shown.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch t = task.match(record);
        const QRegularExpressionMatch c = code.match(record);
        if (t.hasMatch() && c.hasMatch())
            codes.insert(t.captured(1).toInt(), c.captured(1));
    }
    return codes;
}

} // namespace

class TestSlurm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void job_array_equals_single_process();
    void stepped_job_array_covers_every_image();

private:
    // Submits the recipe as a user does (the program named by LUMORA_CLI) with
    // `options` for sbatch and `args` for the recipe, and waits for every task to end;
    // the job's id goes to _job.
    void submit_and_wait(const QStringList &options, const QStringList &args);

    std::unique_ptr<QTemporaryDir> _tmp;
    QString _job; // the array's job id, once submitted
};

void TestSlurm::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("SLURM_CONF"), "run me through scripts/slurm-cluster.sh run");
    QProcess ping;
    ping.start("scontrol", { "ping" });
    QVERIFY(ping.waitForFinished(test_wait::hang_ms));
    QVERIFY2(ping.readAllStandardOutput().contains("is UP"), "the cluster's controller does not answer");
}

// A failure shows what the cluster made of the job: each task's log, the job as the
// controller and the completion records hold it, and the queue; the daemons' own
// logs follow from the cluster script. A job still running is cancelled.
void TestSlurm::cleanup()
{
    if (QTest::currentTestFailed() && _tmp) {
        QDirIterator logs(_tmp->path(), { "task-*.log" }, QDir::Files);
        while (logs.hasNext()) {
            const QString log = logs.next();
            qInfo("----- %s\n%s", qPrintable(log), file_bytes(log).constData());
        }
        if (!_job.isEmpty()) {
            qInfo("%s", qPrintable(slurm_says("scontrol", { "show", "job", _job })));
            qInfo("%s",
                qPrintable(slurm_says("sacct",
                    { "--completion", "--jobs", _job, "--format",
                        "JobID,JobName,State,ExitCode,Start,End,NodeList" })));
        }
        qInfo("%s", qPrintable(slurm_says("squeue", { "--all", "--states", "all" })));
        const QString jobcomp = QFileInfo(qEnvironmentVariable("SLURM_CONF")).dir().filePath("jobcomp.log");
        qInfo("----- %s\n%s", qPrintable(jobcomp), file_bytes(jobcomp).constData());
    }
    if (QTest::currentTestFailed() && !_job.isEmpty())
        slurm_says("scancel", { _job });
    _job.clear();
    _tmp.reset();
}

void TestSlurm::submit_and_wait(const QStringList &options, const QStringList &args)
{
    QProcess sbatch;
    QProcessEnvironment env = clean_environment();
    env.insert("LUMORA_CLI", lumora_cli_path());
    sbatch.setProcessEnvironment(env);
    sbatch.start("sbatch",
        QStringList { "--parsable", "--cpus-per-task=1", "--output=" + QDir(_tmp->path()).filePath("task-%a.log") }
            + options + QStringList { recipe } + args);
    QVERIFY(sbatch.waitForFinished(test_wait::hang_ms));
    const QString submitted = QString::fromLocal8Bit(sbatch.readAllStandardOutput() + sbatch.readAllStandardError());
    QVERIFY2(sbatch.exitStatus() == QProcess::NormalExit && sbatch.exitCode() == 0, qPrintable(submitted));
    _job = submitted.trimmed().section(QLatin1Char(';'), 0, 0);
    // Every task has ended once the queue holds none of them; the cluster keeps their
    // records however long the slowest takes (the cluster script's MinJobAge).
    QVERIFY2(test_wait::until(
                 [this] {
                     return slurm_output("squeue", { "--noheader", "--jobs", _job }).trimmed().isEmpty();
                 },
                 test_wait::hang_ms, 500),
        "the job array is still queued or running");
}

void TestSlurm::job_array_equals_single_process()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
    const QDir root(_tmp->path());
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

    submit_and_wait({ "--array=0-2" }, QStringList { root.filePath("in"), root.filePath("sharded") } + options);
    if (QTest::currentTestFailed())
        return;

    // The task that meets the broken file exits 1, and only that one.
    const QMap<int, QString> codes = exit_codes(_job);
    QCOMPARE(codes.keys(), (QList<int> { 0, 1, 2 }));
    for (int k = 0; k < 3; ++k) {
        const QString log = QString::fromLocal8Bit(file_bytes(root.filePath(QStringLiteral("task-%1.log").arg(k))));
        QVERIFY2(log.contains(QStringLiteral("shard %1/3 from the Slurm job array").arg(k)), qPrintable(log));
        QCOMPARE(codes.value(k), log.contains("broken.jpg") ? QStringLiteral("1:0") : QStringLiteral("0:0"));
    }
    QCOMPARE(codes.values().count(QStringLiteral("1:0")), 1);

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
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
    const QDir root(_tmp->path());
    QVERIFY(root.mkpath("in"));
    const cv::Mat photo = small_photo("hrf_01_h_1051x701.jpg", 40, 30);
    const int count = 7;
    for (int i = 0; i < count; ++i)
        QVERIFY(funciones::cv_imwrite_unicode(
            root.filePath(QStringLiteral("in/s%1.png").arg(i)), photo + cv::Scalar::all(i)));

    submit_and_wait({ "--array=1-5:2" }, { root.filePath("in"), root.filePath("out") });
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(exit_codes(_job), (QMap<int, QString> { { 1, "0:0" }, { 3, "0:0" }, { 5, "0:0" } }));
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
