#include "../common/waits.h"
#include "batch_fixture.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace batch_test;

// Qt Test runs the private slots in the order declared. It takes a slot ending in `_data` as the
// table for the slot of the same name and runs that test once per row. The helpers stand under
// plain `private:` so that they are not run as tests.
class TestBatch : public QObject {
    Q_OBJECT

private slots:
    void init();
    void mixed_folder_data();
    void mixed_folder();
    void killed_run_resumes();
    void shards_are_disjoint_and_cover_data();
    void shards_are_disjoint_and_cover();
    void awkward_names_and_list_input();
    void recursive_mirrors_sub_folders();
    void same_output_twice_fails_the_later();
    void progress_and_quiet();
    void refused_before_the_first_image_data();
    void refused_before_the_first_image();

private:
    // Qt Test calls a `_data` slot before `init` runs for its rows, so tables must not use this
    // folder or `path`, which dereferences the pointer.
    std::unique_ptr<QTemporaryDir> _tmp;
    QString path(const QString &name) const { return _tmp->filePath(name); }
    bool make_folder(const QString &name) const { return QDir(_tmp->path()).mkpath(name); }
    // Writes small photographs as `folder/NAME`; false on a failed write.
    bool write_photo(const QString &file, const cv::Mat &image) const
    {
        std::vector<int> params;
        // `small_photo` gives an empty matrix when the photograph cannot be read. Testing for that
        // first turns a missing photograph into a false result that the caller's QVERIFY reports.
        return !image.empty() && funciones::cv_imwrite_unicode(path(file), image, params);
    }
};

void TestBatch::init()
{
    // The new folder is made before the old object is destroyed, which deletes the previous test's
    // folder and its contents. No test can thus find an earlier test's outputs and see images
    // skipped because of them.
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestBatch::mixed_folder_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("clip");
    QTest::addColumn<QString>("suffix"); // what the name gets from the parameters
    QTest::newRow("restoration, defaults") << QStringList {} << QString() << "_p_0.34_q_0.6_k_0.07";
    // Passes option values in both spellings, as a separate argument and after an equals sign. The
    // suffix must show the parameters in the order p, q, k, then the clip.
    QTest::newRow("restoration and enhancement") << QStringList { "--p", "0.3", "--q=0.25", "--k", "0.05" } << "1.5"
                                                 << "_p_0.3_q_0.25_k_0.05_clahe_1.5";
}

void TestBatch::mixed_folder()
{
    QFETCH(QStringList, options);
    QFETCH(QString, clip);
    QFETCH(QString, suffix);
    QVERIFY(make_folder("in"));
    QVERIFY(make_folder("scratch"));
    QVERIFY(write_photo("in/retina_07.JPG", small_photo("hrf_01_h_1051x701.jpg", 96, 64)));
    QVERIFY(write_photo("in/deep.tif", small_photo("hrf_03_g.jpg", 81, 60, CV_16U)));
    QVERIFY(write_photo("in/grey.png", small_photo("chasedb1_08L.png", 70, 67, CV_8U, 1)));
    QVERIFY(write_file_bytes(path("in/corrupt.png"), file_bytes(path("in/grey.png")).left(60)));
    QVERIFY(write_file_bytes(path("in/text.jpg"), "not a picture\n"));
    QVERIFY(write_file_bytes(path("in/readme.txt"), "not in the window's extensions\n"));

    QStringList args { "batch", path("in"), "--out", path("out") };
    args += options;
    if (!clip.isEmpty())
        args << "--clahe" << clip;
    const CliResult first = run_cli(args, clean_environment());
    QCOMPARE(first.code, 1);
    QVERIFY2(first.err.contains("corrupt.png") && first.err.contains("text.jpg"), qPrintable(first.err));

    const QStringList good { "deep.tif", "grey.png", "retina_07.JPG" };
    for (const QString &name : good) {
        const QString in = path("in/" + name);
        const QString stem = name.section('.', 0, 0);
        const QString out = path("out/" + stem + suffix + "." + name.section('.', 1));
        QVERIFY2(QFile::exists(out), qPrintable(out));
        const QByteArray expected = reference_output(in, out, options, clip, path("scratch"));
        QVERIFY(!expected.isEmpty());
        // Restored only: the very file restore writes. Restored and enhanced: the
        // pixels of restore then clahe, while the file records both steps where the
        // two-step reference records only its last one.
        if (clip.isEmpty())
            QVERIFY2(file_bytes(out) == expected, qPrintable(name));
        else
            QVERIFY2(same_pixels(file_bytes(out), expected), qPrintable(name));
    }

    bool header_ok = false;
    auto rows = read_manifest(path("out/lumora-manifest.csv"), &header_ok);
    QVERIFY(header_ok);
    QCOMPARE(int(rows.size()), 5); // the .txt is not a picture by its extension
    std::map<QString, std::map<QString, QString>> by_name;
    for (const auto &row : rows) {
        QVERIFY(!row.count("__bad"));
        by_name[funciones::path_file_name(row.at("input"))] = row;
    }
    QCOMPARE(by_name["retina_07.JPG"]["status"], QString("done"));
    QCOMPARE(by_name["retina_07.JPG"]["width"], QString("96"));
    QCOMPARE(by_name["retina_07.JPG"]["height"], QString("64"));
    QCOMPARE(by_name["retina_07.JPG"]["sample_type"], QString("8-bit"));
    QCOMPARE(by_name["deep.tif"]["sample_type"], QString("16-bit"));
    QCOMPARE(by_name["grey.png"]["status"], QString("done"));
    QCOMPARE(by_name["retina_07.JPG"]["clip"], clip);
    for (const char *bad : { "corrupt.png", "text.jpg" }) {
        QCOMPARE(by_name[bad]["status"], QString("failed"));
        QVERIFY(!by_name[bad]["message"].isEmpty());
        QVERIFY(by_name[bad]["width"].isEmpty());
        QVERIFY(!QFile::exists(by_name[bad]["output"]));
    }

    // Started again: every output exists, so nothing is redone; the bad files fail
    // again, and the manifest gains one row per image under the same header.
    QMap<QString, QByteArray> before;
    for (const auto &row : rows)
        before[row.at("output")] = file_bytes(row.at("output"));
    const CliResult second = run_cli(args, clean_environment());
    QCOMPARE(second.code, 1);
    rows = read_manifest(path("out/lumora-manifest.csv"), &header_ok);
    QVERIFY(header_ok);
    QCOMPARE(int(rows.size()), 10);
    int skipped = 0;
    for (std::size_t i = 5; i < rows.size(); ++i) {
        QVERIFY(rows[i].at("status") != "done");
        skipped += rows[i].at("status") == "skipped";
    }
    QCOMPARE(skipped, 3);
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QCOMPARE(file_bytes(it.key()), it.value());
}

void TestBatch::killed_run_resumes()
{
    // One job goes through the pictures in name order: small ones, then a large one
    // last, so that however late this test sees the first rows, the run is still busy
    // (with the large one at the latest) when it is killed.
    QVERIFY(make_folder("in"));
    const int count = 10;
    const cv::Mat small = small_photo("hrf_06_dr.jpg", 200, 133);
    const cv::Mat large = small_photo("hrf_06_dr.jpg", 1600, 1066);
    for (int i = 0; i < count; ++i) {
        cv::Mat shifted;
        // Adding the index to the samples gives the small pictures different contents. Only index
        // 9 fails `i + 1 < count` and takes the large picture. The two-digit, zero-padded number
        // keeps name order equal to number order.
        cv::add(i + 1 < count ? small : large, cv::Scalar::all(i), shifted);
        QVERIFY(write_photo(QStringLiteral("in/photo_%1.png").arg(i, 2, 10, QLatin1Char('0')), shifted));
    }
    const QStringList args { "batch", path("in"), "--out", path("out"), "--jobs", "1", "--quiet" };
    QProcess victim;
    victim.setProcessEnvironment(clean_environment());
    victim.start(lumora_cli_path(), args);
    QVERIFY(victim.waitForStarted(test_wait::hang_ms));
    // `parse_csv` also returns a last line that has no line end yet, so a row still being written
    // may count. Waiting for two rows ensures that at least the first is whole.
    WAIT_VERIFY(read_manifest(path("out/lumora-manifest.csv")).size() >= 2);
    ::kill(static_cast<pid_t>(victim.processId()), SIGKILL);
    // The process must be gone before the manifest is counted, since it can add rows between the
    // wait above and the kill.
    QVERIFY(victim.waitForFinished(test_wait::hang_ms));
    const int done_before = int(read_manifest(path("out/lumora-manifest.csv")).size());
    QVERIFY2(done_before < count, "the run ended before it could be killed");

    // Whatever the kill left is either a complete picture or absent.
    const QStringList names = QDir(path("out")).entryList({ "*.png" }, QDir::Files);
    // The filter takes names ending in `.png` only, so a `.tmp` file left by the kill is not read
    // as a picture here.
    for (const QString &name : names)
        QVERIFY2(!funciones::cv_imread_unicode(path("out/" + name)).empty(), qPrintable(name));

    const CliResult again = run_cli(args, clean_environment());
    QCOMPARE(again.code, 0);
    const auto rows = read_manifest(path("out/lumora-manifest.csv"));
    // Counts the `done` rows per input over both runs. An image finished before the kill has its
    // row from the first run, and the second must not add another.
    QMap<QString, int> done;
    for (const auto &row : rows)
        if (row.at("status") == "done")
            ++done[row.at("input")];
    QCOMPARE(done.size(), count);
    for (auto it = done.cbegin(); it != done.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key())); // nothing restored twice
    // PNG is lossless: each output holds exactly the restoration of its input.
    for (int i = 0; i < count; ++i) {
        const QString stem = QStringLiteral("photo_%1").arg(i, 2, 10, QLatin1Char('0'));
        const cv::Mat out = funciones::cv_imread_unicode(path("out/" + stem + "_p_0.34_q_0.6_k_0.07.png"));
        // The run was given no parameters, so these numbers must equal the tool's defaults, which
        // also appear in the output name.
        const cv::Mat expected = funciones::restore_image_frequency_domain(
            funciones::cv_imread_unicode(path("in/" + stem + ".png")), 0.34, 0.6, 0.07);
        // The sizes are compared first because `cv::norm` throws on matrices of different size. An
        // infinity norm of 0 means that no sample differs.
        QVERIFY2(out.size() == expected.size() && cv::norm(out, expected, cv::NORM_INF) == 0, qPrintable(stem));
    }
    // Looked for after the second run, so temporary files left by the killed one must be gone too.
    // The iterator does not enter sub-folders.
    QDirIterator leftovers(path("out"), { "*.tmp" }, QDir::Files);
    QVERIFY(!leftovers.hasNext());
}

void TestBatch::shards_are_disjoint_and_cover_data()
{
    QTest::addColumn<bool>("from_slurm");
    QTest::newRow("--shard K/N") << false;
    QTest::newRow("Slurm array variables") << true;
}

void TestBatch::shards_are_disjoint_and_cover()
{
    QFETCH(bool, from_slurm);
    QVERIFY(make_folder("in"));
    const cv::Mat photo = small_photo("fives_37_A_hazy_700x605.tif", 40, 36);
    const int count = 8;
    for (int i = 0; i < count; ++i)
        QVERIFY(write_photo(QStringLiteral("in/f%1.png").arg(i), photo + cv::Scalar::all(i)));

    // Shared by the three runs: an input already in it was taken by two shards, and a final size
    // of 8 shows that none was left out.
    QSet<QString> seen;
    for (int k = 0; k < 3; ++k) {
        QStringList args { "batch", path("in"), "--out", path("out") };
        QProcessEnvironment env = clean_environment();
        if (from_slurm) {
            // An array of 5-7: the shard is the position from its first task.
            env.insert("SLURM_ARRAY_TASK_ID", QString::number(5 + k));
            env.insert("SLURM_ARRAY_TASK_MIN", "5");
            env.insert("SLURM_ARRAY_TASK_COUNT", "3");
        } else {
            args << "--shard" << QStringLiteral("%1/3").arg(k);
        }
        const CliResult r = run_cli(args, env);
        QCOMPARE(r.code, 0);
        // The shard is announced on the error output only when it was taken from the Slurm
        // variables, so this must be false for `--shard`.
        QCOMPARE(r.err.contains(QStringLiteral("shard %1/3").arg(k)), from_slurm);
        const auto rows = read_manifest(path(QStringLiteral("out/lumora-manifest-%1-of-3.csv").arg(k)));
        // Rounds (count - k) / 3 up. For 8 images, k = 0 gives 10 / 3 = 3, k = 1 gives 9 / 3 = 3
        // and k = 2 gives 8 / 3 = 2, together 8.
        QCOMPARE(int(rows.size()), (count - k + 2) / 3); // positions k, k + 3, …
        for (const auto &row : rows) {
            QCOMPARE(row.at("status"), QString("done"));
            QVERIFY2(!seen.contains(row.at("input")), qPrintable(row.at("input")));
            seen.insert(row.at("input"));
        }
    }
    QCOMPARE(seen.size(), count);
    QVERIFY(!QFile::exists(path("out/lumora-manifest.csv")));
}

void TestBatch::awkward_names_and_list_input()
{
    // The folder's own name holds a comma and quotes, so each input path in the manifest needs CSV
    // quoting, even for the plainer file names.
    QVERIFY(make_folder("in, \"quoted\""));
    const QStringList names { "with space.png", "comma, here.png", "quote \"q\".png", "ñandú ojo.png", "网膜.png" };
    const cv::Mat photo = small_photo("hrf_01_h_1051x701.jpg", 48, 32);
    // The five files hold the same photograph and PNG is lossless, so one restoration made in
    // memory serves as the expected result for them all.
    const cv::Mat restored = funciones::restore_image_frequency_domain(photo, 0.34, 0.6, 0.07);
    QByteArray list;
    for (const QString &name : names) {
        QVERIFY(write_photo("in, \"quoted\"/" + name, photo));
        // These lines end in CR LF and the later ones in LF alone, so the list reader has to
        // accept both without keeping the CR in the name.
        list += path("in, \"quoted\"/" + name).toUtf8() + "\r\n";
    }
    // The same file again, under another spelling, and a blank line: done once.
    list += path("in, \"quoted\"/./with space.png").toUtf8() + "\n\n";
    // `with space.png` now arrives three times: twice in the list on standard input and once as an
    // argument. Five rows are still expected.
    const CliResult r = run_cli(
        { "batch", "--list", "-", path("in, \"quoted\"/with space.png"), "--out", path("out ñ"), "--format", "tif" },
        clean_environment(), list);
    QCOMPARE(r.code, 0);
    bool header_ok = false;
    const auto rows = read_manifest(path("out ñ/lumora-manifest.csv"), &header_ok);
    QVERIFY(header_ok);
    QCOMPARE(int(rows.size()), names.size());
    QSet<QString> inputs;
    for (const auto &row : rows) {
        QVERIFY(!row.count("__bad"));
        QCOMPARE(row.at("status"), QString("done"));
        inputs.insert(QFileInfo(row.at("input")).fileName());
        const QString out = row.at("output");
        QVERIFY2(out.endsWith("_p_0.34_q_0.6_k_0.07.tif"), qPrintable(out));
        const cv::Mat written = funciones::cv_imread_unicode(out);
        QVERIFY2(written.size() == photo.size() && cv::norm(written, restored, cv::NORM_INF) == 0, qPrintable(out));
    }
    // With the row count already checked to be five, equal sets mean that each name appears
    // exactly once.
    QCOMPARE(inputs, QSet<QString>(names.begin(), names.end()));
}

void TestBatch::recursive_mirrors_sub_folders()
{
    QVERIFY(make_folder("in/a/b"));
    const cv::Mat photo = small_photo("hrf_01_h_1051x701.jpg", 40, 30);
    QVERIFY(write_photo("in/top.png", photo));
    QVERIFY(write_photo("in/a/mid.jpg", photo));
    QVERIFY(write_photo("in/a/b/deep.bmp", photo));

    QCOMPARE(run_cli({ "batch", path("in"), "--out", path("flat"), "--quiet" }, clean_environment()).code, 0);
    // Without `--recursive` only `top.png` is taken, although the sub-folders hold pictures too.
    QCOMPARE(int(read_manifest(path("flat/lumora-manifest.csv")).size()), 1);

    QCOMPARE(
        run_cli({ "batch", path("in"), "--out", path("tree"), "--recursive", "--quiet" }, clean_environment()).code, 0);
    QVERIFY(QFile::exists(path("tree/top_p_0.34_q_0.6_k_0.07.png")));
    QVERIFY(QFile::exists(path("tree/a/mid_p_0.34_q_0.6_k_0.07.jpg")));
    QVERIFY(QFile::exists(path("tree/a/b/deep_p_0.34_q_0.6_k_0.07.bmp")));
}

void TestBatch::same_output_twice_fails_the_later()
{
    QVERIFY(make_folder("in"));
    const cv::Mat photo = small_photo("hrf_01_h_1051x701.jpg", 40, 30);
    QVERIFY(write_photo("in/eye.jpg", photo));
    // With `--format png` both inputs map to the same output name. The added 9 makes their
    // contents differ, so they are not simply copies of one picture.
    QVERIFY(write_photo("in/eye.png", photo + cv::Scalar::all(9)));
    const CliResult r
        = run_cli({ "batch", path("in"), "--out", path("out"), "--format", "png", "--quiet" }, clean_environment());
    QCOMPARE(r.code, 1);
    const auto rows = read_manifest(path("out/lumora-manifest.csv"));
    QCOMPARE(int(rows.size()), 2);
    // The window's order puts eye.jpg first; it keeps the name.
    std::map<QString, QString> status;
    for (const auto &row : rows)
        status[QFileInfo(row.at("input")).fileName()] = row.at("status");
    QCOMPARE(status["eye.jpg"], QString("done"));
    QCOMPARE(status["eye.png"], QString("failed"));
    QVERIFY(r.err.contains("same output"));
}

void TestBatch::progress_and_quiet()
{
    QVERIFY(make_folder("in"));
    const cv::Mat photo = small_photo("hrf_01_h_1051x701.jpg", 40, 30);
    QVERIFY(write_photo("in/one.png", photo));
    QVERIFY(write_photo("in/two.png", photo));
    QVERIFY(write_file_bytes(path("in/broken.png"), "xx"));

    // On a pipe: no live line, one error line and the summary.
    CliResult r = run_cli({ "batch", path("in"), "--out", path("o1") }, clean_environment());
    // Each of the three runs has its own output folder. In a shared one, the later runs would find
    // the good images done and skip them.
    QCOMPARE(r.code, 1);
    QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith("lumora-cli: ") && lines[0].contains("broken.png"));
    QVERIFY2(lines[1].contains("2 done, 0 skipped, 1 failed of 3"), qPrintable(lines[1]));
    QVERIFY(r.out.isEmpty());

    // Forced on a pipe: one progress line per image, no carriage returns.
    r = run_cli({ "batch", path("in"), "--out", path("o2"), "--progress" }, clean_environment());
    lines = r.err.split('\n', Qt::SkipEmptyParts);
    // `filter` tests each line by itself, so `^` means the start of a line. One digit is enough
    // for three images, and with no end anchor more text may follow the rate.
    QCOMPARE(lines.filter(QRegularExpression("^\\d/3 images, \\d failed, [0-9.]+ images/s")).size(), 3);
    QVERIFY(!r.err.contains('\r'));

    // Quiet: the error only.
    r = run_cli({ "batch", path("in"), "--out", path("o3"), "--quiet" }, clean_environment());
    lines = r.err.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines[0].contains("broken.png"));
}

void TestBatch::refused_before_the_first_image_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("mentions");
    // `--out` alone and `NOINPUT` are markers that make the test build a different command line.
    // The other rows are appended to a complete one.
    QTest::newRow("no --out") << QStringList { "--out" } << "--out";
    QTest::newRow("no inputs") << QStringList { "NOINPUT" } << "input";
    // K counts from 0, so with N = 3 the valid shards are 0, 1 and 2.
    QTest::newRow("shard out of range") << QStringList { "--shard", "3/3" } << "--shard";
    QTest::newRow("shard not K/N") << QStringList { "--shard", "1" } << "--shard";
    QTest::newRow("jobs zero") << QStringList { "--jobs", "0" } << "--jobs";
    QTest::newRow("format without writer") << QStringList { "--format", "txt" } << ".txt";
    QTest::newRow("enhancement into grey-only format") << QStringList { "--format", "pgm", "--clahe", "2" } << ".pgm";
    // 1e-200 is a valid positive double, so the refusal has to come from the function computed
    // with it, not from reading the number.
    QTest::newRow("transfer function not finite") << QStringList { "--q", "1e-200" } << "not finite";
    QTest::newRow("progress and quiet") << QStringList { "--progress", "--quiet" } << "--quiet";
    QTest::newRow("unknown option") << QStringList { "--fast" } << "--fast";
    QTest::newRow("list missing") << QStringList { "--list", "MISSING" } << "list";
}

void TestBatch::refused_before_the_first_image()
{
    QFETCH(QStringList, extra);
    QFETCH(QString, mentions);
    QVERIFY(make_folder("in"));
    QVERIFY(write_photo("in/eye.png", small_photo("hrf_01_h_1051x701.jpg", 40, 30)));
    QStringList args { "batch", path("in"), "--out", path("out") };
    if (extra == QStringList { "--out" })
        args = QStringList { "batch", path("in") };
    else if (extra == QStringList { "NOINPUT" })
        args = QStringList { "batch", "--out", path("out") };
    else
        args += extra;
    // The path can be filled in only here, because the temporary folder does not exist yet when
    // the table is built. Rows without the word stay as they are.
    args.replaceInStrings("MISSING", path("no_list.txt"));
    const CliResult r = run_cli(args, clean_environment());
    QCOMPARE(r.code, 2);
    // `trimmed` drops the final line end, so a count of 0 means that the message is exactly one
    // line.
    QVERIFY2(r.err.startsWith("lumora-cli: ") && r.err.trimmed().count('\n') == 0, qPrintable(r.err));
    QVERIFY2(r.err.contains(mentions), qPrintable(r.err));
    QVERIFY(!QFile::exists(path("out/lumora-manifest.csv")));
}

// Makes a `main` with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestBatch)
#include "tst_batch.moc"
