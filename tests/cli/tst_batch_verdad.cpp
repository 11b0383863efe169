// A batch's exit status and manifest tell what was done: a manifest that cannot be
// written fails the run with the reason, a manifest link out of the output folder is
// refused, names that are not valid UTF-8 are reported, an output found without its
// row is recorded as done, an unreadable list entry takes no output from a good
// input, and a folder or manifest removed during the run stops it.

#include "../common/waits.h"
#include "batch_fixture.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace batch_test;

namespace {

const QString restored = QStringLiteral("eye_p_0.34_q_0.6_k_0.07.png");

// Writes `bytes` under a name given as bytes (which may not be valid UTF-8).
bool write_raw_name(const QByteArray &name, const QByteArray &bytes)
{
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && ok;
}

} // namespace

class TestBatchVerdad : public QObject {
    Q_OBJECT

private slots:
    void init();
    void the_record_tells_the_truth_data();
    void the_record_tells_the_truth();
    void removal_during_the_run_stops_it_data();
    void removal_during_the_run_stops_it();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString path(const QString &name) const { return _tmp->filePath(name); }
    bool write_photo(const QString &name, const cv::Mat &image) const
    {
        return !image.empty() && QDir(_tmp->path()).mkpath(QFileInfo(path(name)).path())
            && funciones::cv_imwrite_unicode(path(name), image);
    }
};

void TestBatchVerdad::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestBatchVerdad::the_record_tells_the_truth_data()
{
    // Each situation is set up in the test; in/eye.png is a photograph in all of them.
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says"); // on standard error
    QTest::addColumn<QStringList>("statuses"); // input (relative) = status, one per row
    QTest::newRow("manifest refused by a file-size limit")
        << "fsize" << 1
        << "cannot write the manifest 'OUT/lumora-manifest.csv': the file is larger than the system allows"
        << QStringList();
    QTest::newRow("manifest a link to /dev/full")
        << "dev full" << 1 << "is a link to '/dev/full', outside the output" << QStringList();
    QTest::newRow("manifest a link to a file outside the output folder")
        << "link outside" << 1 << "outside the output folder" << QStringList();
    QTest::newRow("manifest a link to a file in the output folder")
        << "link inside" << 0 << "1 done" << QStringList { "in/eye.png=done" };
    QTest::newRow("name not valid UTF-8 in a folder")
        << "bad name in folder" << 1
        << "in/bad\\xFFname.png: cannot read 'TMP/in/bad\\xFFname.png': its name is not valid UTF-8"
        << QStringList { "in/bad\\xFFname.png=failed", "in/eye.png=done" };
    QTest::newRow("name not valid UTF-8 on the command line")
        << "bad name named" << 1 << "its name is not valid UTF-8" << QStringList { "in/bad\\xFFname.png=failed" };
    QTest::newRow("folder name not valid UTF-8, recursive")
        << "bad folder" << 1 << "cannot list the folder 'TMP/in/sub\\xFE'"
        << QStringList { "in/eye.png=done", "in/sub\\xFE=failed" };
    QTest::newRow("output found without its row")
        << "output without row" << 0 << "1 done, 0 skipped" << QStringList { "in/eye.png=done" };
    QTest::newRow("unreadable list entry named like a good one")
        << "gone in list" << 1 << "gone/eye.png: cannot read 'TMP/gone/eye.png': no such file"
        << QStringList { "gone/eye.png=failed", "in/eye.png=done" };
}

void TestBatchVerdad::the_record_tells_the_truth()
{
    QFETCH(QString, situation);
    QFETCH(int, code);
    QFETCH(QString, says);
    QFETCH(QStringList, statuses);
    const cv::Mat photo = small_photo("hrf_01_h_1051x701.jpg", 48, 32);
    QVERIFY(write_photo("in/eye.png", photo));
    QVERIFY(QDir(_tmp->path()).mkpath("out"));
    const QString out = path("out");
    const QString manifest = path("out/lumora-manifest.csv");
    const QByteArray bad_name = QFile::encodeName(path("in/bad")) + "\xFF" + "name.png";
    QString program = lumora_cli_path();
    QStringList args { "batch", path("in"), "--out", out };
    const QByteArray outside_text = "not a manifest\n";

    if (situation == "fsize") {
        program = QStandardPaths::findExecutable("prlimit");
        if (program.isEmpty())
            QSKIP("prlimit (util-linux) is not installed");
        // An earlier run's record, and room for a few bytes more: the image fits, its
        // row does not.
        QByteArray earlier = "input,output,status,message,width,height,sample_type,p,q,k,clip,seconds\n";
        for (int i = 0; i < 500; ++i)
            earlier += "old" + QByteArray::number(i) + ".png,old.png,done,,1,1,8-bit,0.34,0.6,0.07,,0.1\n";
        QVERIFY(write_file_bytes(manifest, earlier));
        args.prepend(lumora_cli_path());
        args.prepend(QStringLiteral("--fsize=%1").arg(earlier.size() + 20));
    } else if (situation == "dev full") {
        QVERIFY(QFile::link("/dev/full", manifest));
    } else if (situation == "link outside") {
        QVERIFY(write_file_bytes(path("elsewhere.txt"), outside_text));
        QVERIFY(QFile::link(path("elsewhere.txt"), manifest));
    } else if (situation == "link inside") {
        QVERIFY(QDir(out).mkdir("kept"));
        QVERIFY(write_file_bytes(path("out/kept/record.csv"), QByteArray()));
        QVERIFY(QFile::link("kept/record.csv", manifest));
    } else if (situation == "bad name in folder") {
        QVERIFY(write_raw_name(bad_name, file_bytes(path("in/eye.png"))));
    } else if (situation == "bad name named") {
        // The argument's bytes are made by the shell: the test's own process has no
        // way to pass them.
        QVERIFY(write_raw_name(bad_name, file_bytes(path("in/eye.png"))));
        program = "bash";
        args = QStringList { "-c", R"sh("$0" batch "$(printf '%b' "$1")" --out "$2")sh", lumora_cli_path(),
            path("in/bad") + "\\xff" + "name.png", out };
    } else if (situation == "bad folder") {
        const QByteArray folder = QFile::encodeName(path("in/sub")) + "\xFE";
        QVERIFY(::mkdir(folder.constData(), 0755) == 0);
        QVERIFY(write_raw_name(folder + "/inner.png", file_bytes(path("in/eye.png"))));
        args << "--recursive";
    } else if (situation == "output without row") {
        // What a run killed between the output's rename and its row leaves.
        QCOMPARE(run_cli({ "restore", path("in/eye.png"), path("out/" + restored) }, clean_environment()).code, 0);
    } else if (situation == "gone in list") {
        QVERIFY(write_file_bytes(path("list.txt"), (path("gone/eye.png") + "\n" + path("in/eye.png") + "\n").toUtf8()));
        args = QStringList { "batch", "--list", path("list.txt"), "--out", out };
    }

    const CliResult r = run_program(program, args, clean_environment());
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    says.replace("TMP", _tmp->path()).replace("OUT", out);
    QVERIFY2(r.err.contains(says), qPrintable(r.err));
    QVERIFY2(!r.err.contains("no such file") || situation == "gone in list", qPrintable(r.err));

    if (situation == "fsize") {
        // The image was written; the run says its row was not.
        QVERIFY(QFile::exists(path("out/" + restored)));
    }
    if (situation == "link outside")
        QCOMPARE(file_bytes(path("elsewhere.txt")), outside_text);
    if (situation == "dev full" || situation == "link outside")
        QVERIFY(!QFile::exists(path("out/" + restored))); // refused before the first image
    const QString record = situation == "link inside" ? path("out/kept/record.csv") : manifest;
    if (!statuses.isEmpty()) {
        bool header_ok = false;
        QStringList found;
        for (const auto &row : read_manifest(record, &header_ok)) {
            QVERIFY(!row.count("__bad"));
            found << QDir(_tmp->path()).relativeFilePath(row.at("input")) + "=" + row.at("status");
            if (situation == "output without row")
                QVERIFY2(row.at("message").contains("without its row") && row.at("width") == "48",
                    qPrintable(row.at("message")));
        }
        QVERIFY(header_ok);
        found.sort();
        QCOMPARE(found, statuses);
        // Every failed row has its line on standard error.
        for (const QString &status : statuses)
            if (status.endsWith("=failed"))
                QVERIFY2(r.err.contains(status.section('=', 0, 0).section('/', -1)), qPrintable(r.err));
    }
}

void TestBatchVerdad::removal_during_the_run_stops_it_data()
{
    QTest::addColumn<QString>("removed"); // below the scratch folder
    QTest::newRow("the output folder") << "out";
    QTest::newRow("the manifest") << "out/lumora-manifest.csv";
}

// Removed while the run is under way (stopped for the moment of the removal, so the
// removal falls between two images): the run fails and says so, and neither the
// folder nor the manifest is made again.
void TestBatchVerdad::removal_during_the_run_stops_it()
{
    QFETCH(QString, removed);
    const int count = 12;
    const cv::Mat photo = small_photo("hrf_06_dr.jpg", 800, 533);
    for (int i = 0; i < count; ++i)
        QVERIFY(
            write_photo(QStringLiteral("in/photo_%1.png").arg(i, 2, 10, QLatin1Char('0')), photo + cv::Scalar::all(i)));
    QProcess run;
    run.setProcessEnvironment(clean_environment());
    run.start(lumora_cli_path(), { "batch", path("in"), "--out", path("out"), "--jobs", "1" });
    QVERIFY(run.waitForStarted(test_wait::hang_ms));
    WAIT_VERIFY(!read_manifest(path("out/lumora-manifest.csv")).empty());
    ::kill(static_cast<pid_t>(run.processId()), SIGSTOP);
    QVERIFY2(run.state() == QProcess::Running, "the run ended before anything could be removed");
    if (removed == "out")
        QVERIFY(QDir(path(removed)).removeRecursively());
    else
        QVERIFY(QFile::remove(path(removed)));
    ::kill(static_cast<pid_t>(run.processId()), SIGCONT);
    QVERIFY2(run.waitForFinished(test_wait::hang_ms), "the run did not end");
    const QString err = QString::fromLocal8Bit(run.readAllStandardError());
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 1);
    const QString what = removed == "out" ? "the output folder" : "the manifest";
    QVERIFY2(err.contains(QStringLiteral("%1 '%2' was removed or replaced during the run").arg(what, path(removed))),
        qPrintable(err));
    QVERIFY2(!QFileInfo::exists(path(removed)), "made again after its removal");
    // It stopped: at most the image in flight was finished after the removal.
    if (removed != "out")
        QVERIFY(QDir(path("out")).entryList({ "*.png" }, QDir::Files).size() < count);
}

QTEST_GUILESS_MAIN(TestBatchVerdad)
#include "tst_batch_verdad.moc"
