// The tool never touches its inputs: an output that is an input under any spelling
// is refused, a batch's output folder is never searched for inputs, and runs on one
// output folder at once do each image once between them.

#include "../common/waits.h"
#include "batch_fixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace batch_test;

namespace {

const QString restored_suffix = QStringLiteral("_p_0.34_q_0.6_k_0.07");

// Every file below `root` (hidden ones left out), relative to it, sorted.
QStringList files_below(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(root).relativeFilePath(it.next());
    found.sort();
    return found;
}

} // namespace

class TestCliDatos : public QObject {
    Q_OBJECT

private slots:
    void init();
    void output_never_replaces_an_input_data();
    void output_never_replaces_an_input();
    void output_folder_is_never_an_input_data();
    void output_folder_is_never_an_input();
    void runs_at_once_share_the_work_data();
    void runs_at_once_share_the_work();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString path(const QString &name) const { return _tmp->filePath(name); }
    bool write_photo(const QString &name, const cv::Mat &image) const
    {
        return !image.empty() && QDir(_tmp->path()).mkpath(QFileInfo(path(name)).path())
            && funciones::cv_imwrite_unicode(path(name), image);
    }
};

void TestCliDatos::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestCliDatos::output_never_replaces_an_input_data()
{
    // Arguments with @ for the scratch folder; the files there: x.png and y.png
    // (photographs), link.png (a link to x.png), hard.png (another name of x.png), and
    // in/ with a.png and a photograph named as a.png's restoration.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("refused"); // the input whose output is refused
    QTest::newRow("the same path") << QStringList { "restore", "@/x.png", "@/x.png" } << "@/x.png";
    QTest::newRow("another spelling") << QStringList { "clahe", "@/x.png", "@/./in/../x.png" } << "@/x.png";
    QTest::newRow("the name the writer completes with .png")
        << QStringList { "restore", "@/y.png", "@/y" } << "@/y.png";
    QTest::newRow("a link to the input as output") << QStringList { "restore", "@/x.png", "@/link.png" } << "@/x.png";
    QTest::newRow("the input through a link") << QStringList { "clahe", "@/link.png", "@/x.png" } << "@/link.png";
    QTest::newRow("another name of the input") << QStringList { "restore", "@/hard.png", "@/x.png" } << "@/hard.png";
    QTest::newRow("batch: an input named as another's output")
        << QStringList { "batch", "@/in/a.png", "@/in/a" + restored_suffix + ".png", "--out", "@/in", "--overwrite" }
        << "@/in/a.png";
}

void TestCliDatos::output_never_replaces_an_input()
{
    QFETCH(QStringList, args);
    QFETCH(QString, refused);
    QVERIFY(write_photo("x.png", small_photo("hrf_01_h_1051x701.jpg", 64, 48)));
    QVERIFY(write_photo("y.png", small_photo("hrf_03_g.jpg", 64, 48)));
    QVERIFY(write_photo("in/a.png", small_photo("chasedb1_08L.png", 64, 48)));
    QVERIFY(write_photo("in/a" + restored_suffix + ".png", small_photo("hrf_06_dr.jpg", 64, 48)));
    QVERIFY(QFile::link(path("x.png"), path("link.png")));
    QVERIFY(::link(QFile::encodeName(path("x.png")).constData(), QFile::encodeName(path("hard.png")).constData()) == 0);
    const QStringList guarded { "x.png", "y.png", "in/a.png", "in/a" + restored_suffix + ".png" };
    QMap<QString, QByteArray> before;
    for (const QString &name : guarded)
        before[name] = file_bytes(path(name));

    args.replaceInStrings("@", _tmp->path());
    refused.replace("@", _tmp->path());
    const CliResult r = run_cli(args, clean_environment());
    QCOMPARE(r.code, 1);
    for (const QString &name : guarded)
        QVERIFY2(file_bytes(path(name)) == before[name], qPrintable(name + " was changed"));
    if (args.first() == "batch") {
        // The other input is restored as usual; the refused one has a failed row.
        std::map<QString, QString> status;
        for (const auto &row : read_manifest(path("in/lumora-manifest.csv")))
            status[row.at("input")] = row.at("status");
        QCOMPARE(status[refused], QString("failed"));
        QCOMPARE(status[path("in/a" + restored_suffix + ".png")], QString("done"));
        QVERIFY2(r.err.contains(refused + ": its output"), qPrintable(r.err));
    } else {
        QVERIFY2(r.err.startsWith("lumora-cli: the output '") && r.err.contains("'" + refused + "' itself"),
            qPrintable(r.err));
        QCOMPARE(r.err.count('\n'), 1);
    }
}

void TestCliDatos::output_folder_is_never_an_input_data()
{
    // --out with @ for the input folder "in", which holds one photograph.
    QTest::addColumn<QString>("out");
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<int>("code");
    QTest::newRow("the input folder") << "@" << false << 2;
    QTest::newRow("the input folder, spelt otherwise") << "@/sub/.." << true << 2;
    QTest::newRow("the input folder through a link") << "LINK" << false << 2;
    QTest::newRow("inside the input folder, recursive") << "@/out" << true << 0;
    QTest::newRow("deeper inside it, recursive") << "@/sub/out" << true << 0;
}

// Three runs in a row: the photograph is restored once, and the results are never
// taken for photographs to restore (today's results nest one level deeper each run).
void TestCliDatos::output_folder_is_never_an_input()
{
    QFETCH(QString, out);
    QFETCH(bool, recursive);
    QFETCH(int, code);
    QVERIFY(write_photo("in/eye.png", small_photo("hrf_01_h_1051x701.jpg", 48, 32)));
    QVERIFY(QDir(path("in")).mkpath("sub"));
    QVERIFY(QFile::link(path("in"), path("LINK")));
    out = out == "LINK" ? path("LINK") : out.replace("@", path("in"));
    QStringList args { "batch", path("in"), "--out", out, "--quiet" };
    if (recursive)
        args << "--recursive";
    for (int run = 0; run < 3; ++run) {
        const CliResult r = run_cli(args, clean_environment());
        QCOMPARE(r.code, code);
        if (code == 2) {
            QVERIFY2(r.err.contains("--out: ") && r.err.contains("is the input folder"), qPrintable(r.err));
            QCOMPARE(files_below(path("in")), QStringList { "eye.png" });
        }
    }
    if (code == 0) {
        const QString rel = QDir(path("in")).relativeFilePath(QDir::cleanPath(out));
        QCOMPARE(files_below(path("in")),
            QStringList({ "eye.png", rel + "/eye" + restored_suffix + ".png", rel + "/lumora-manifest.csv" }));
        int done = 0;
        for (const auto &row : read_manifest(QDir(out).filePath("lumora-manifest.csv")))
            done += row.at("status") == "done";
        QCOMPARE(done, 1);
    }
}

void TestCliDatos::runs_at_once_share_the_work_data()
{
    QTest::addColumn<int>("runs");
    QTest::addColumn<int>("jobs");
    QTest::addColumn<bool>("after_a_kill"); // a run killed in the middle went first
    QTest::newRow("two runs, one image at a time each") << 2 << 1 << false;
    QTest::newRow("three runs, two images at a time each") << 3 << 2 << false;
    QTest::newRow("two runs after a run killed in the middle") << 2 << 1 << true;
}

// Runs started together on one output folder (each reads its list from its standard
// input, which is closed for all of them at once) do each image exactly once between
// them; the others record it as skipped, and a killed run's claims hold nobody up.
void TestCliDatos::runs_at_once_share_the_work()
{
    QFETCH(int, runs);
    QFETCH(int, jobs);
    QFETCH(bool, after_a_kill);
    const int count = 24;
    const cv::Mat photo = small_photo("hrf_06_dr.jpg", 320, 240);
    QByteArray list;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("in/p%1.png").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY(write_photo(name, photo + cv::Scalar::all(i)));
        list += path(name).toUtf8() + '\n';
    }
    const QStringList args { "batch", "--list", "-", "--out", path("out"), "--jobs", QString::number(jobs), "--quiet" };

    if (after_a_kill) {
        QProcess victim;
        victim.setProcessEnvironment(clean_environment());
        victim.start(lumora_cli_path(), args);
        QVERIFY(victim.waitForStarted(test_wait::hang_ms));
        victim.write(list);
        QVERIFY(victim.waitForBytesWritten(test_wait::hang_ms));
        victim.closeWriteChannel();
        WAIT_VERIFY(read_manifest(path("out/lumora-manifest.csv")).size() >= 2);
        ::kill(static_cast<pid_t>(victim.processId()), SIGKILL);
        QVERIFY(victim.waitForFinished(test_wait::hang_ms));
    }

    std::vector<std::unique_ptr<QProcess>> started;
    for (int r = 0; r < runs; ++r) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(clean_environment());
        p->start(lumora_cli_path(), args);
        QVERIFY(p->waitForStarted(test_wait::hang_ms));
        p->write(list);
        // A process's pipes move only while it is waited for: the list goes now, the
        // end of it below, to every run at once.
        QVERIFY(p->waitForBytesWritten(test_wait::hang_ms));
        started.push_back(std::move(p));
    }
    for (auto &p : started)
        p->closeWriteChannel();
    for (auto &p : started) {
        QVERIFY2(p->waitForFinished(test_wait::hang_ms), "a run did not end");
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QVERIFY2(p->exitCode() == 0, p->readAllStandardError().constData());
    }

    bool header_ok = false;
    const auto rows = read_manifest(path("out/lumora-manifest.csv"), &header_ok);
    QVERIFY(header_ok);
    QMap<QString, int> done;
    QMap<QString, int> rows_of;
    for (const auto &row : rows) {
        QVERIFY(!row.count("__bad"));
        QVERIFY2(row.at("status") != "failed", qPrintable(row.at("message")));
        done[row.at("input")] += row.at("status") == "done";
        ++rows_of[row.at("input")];
    }
    QCOMPARE(done.size(), count);
    for (auto it = done.cbegin(); it != done.cend(); ++it) {
        QVERIFY2(it.value() == 1, qPrintable(QStringLiteral("%1 done %2 times").arg(it.key()).arg(it.value())));
        // Each run that finished wrote a row for every image.
        QVERIFY(rows_of[it.key()] >= runs);
    }
    QCOMPARE(files_below(path("out")).size(), count + 1);
}

QTEST_GUILESS_MAIN(TestCliDatos)
#include "tst_cli_datos.moc"
