// The suggested parameters on the command line: restore --auto, suggest and
// batch --auto, each checked against the library's own suggestion and restoration.

#include "../common/test_images.h"
#include "batch_fixture.h"
#include "bench/degradation.h"
#include "funciones/archivos.h"
#include "funciones/auto/parametros_auto.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace batch_test;

namespace {

// A photograph blurred by the restoration's own transfer function, with a little
// noise: a picture whose suggestion is not the setting that changes it least.
cv::Mat blurred_photo()
{
    const cv::Mat sharp = downscaled_photograph("hrf_01_h_1051x701.jpg", 2);
    return sharp.empty() ? cv::Mat() : degradation::degrade(sharp, 0.41, 0.25, 0.5, 0, 9);
}

cv::Mat sharp_photo()
{
    return downscaled_photograph("hrf_06_dr.jpg", 6);
}

QString values_text(const funciones::ParameterSuggestion &s)
{
    return QStringLiteral("p %1, q %2, K %3")
        .arg(funciones::short_number(s.filter.p), funciones::short_number(s.filter.q),
            funciones::short_number(s.filter.K));
}

} // namespace

class TestCliAuto : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        _tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(_tmp->isValid());
    }

    // The output is the library's restoration with the library's suggestion, and the
    // one line on standard error names those values.
    void restore_auto_uses_the_suggestion()
    {
        const cv::Mat image = blurred_photo();
        QVERIFY(!image.empty());
        const QString in = path("blurred.png");
        QVERIFY(funciones::cv_imwrite_unicode(in, image, {}));
        const funciones::ParameterSuggestion s = funciones::suggest_parameters(image);
        QVERIFY(s.estimates.blur_found);

        const CliResult r = run_cli({ "restore", in, path("out.png"), "--auto" }, clean_environment());
        QCOMPARE(r.code, 0);
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
        QVERIFY2(r.err.startsWith("lumora-cli: " + in + ": " + values_text(s) + " ("), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        const cv::Mat written = cv::imread(path("out.png").toStdString(), cv::IMREAD_UNCHANGED);
        QVERIFY(
            identical(written, funciones::restore_image_frequency_domain(image, s.filter.p, s.filter.q, s.filter.K)));
    }

    // --auto chooses all three: naming one of them too is wrong usage, and nothing is
    // written.
    void auto_with_a_parameter_is_usage_error_data()
    {
        // --auto stands before the parameter in some rows and after it in another, and both option
        // spellings occur, so the conflict has to be found whatever the order.
        QTest::addColumn<QStringList>("args");
        QTest::newRow("restore --p") << QStringList { "restore", "IN", "OUT", "--auto", "--p", "0.3" };
        QTest::newRow("restore --q") << QStringList { "restore", "IN", "OUT", "--q=0.3", "--auto" };
        QTest::newRow("restore --k") << QStringList { "restore", "IN", "OUT", "--auto", "--k", "0.04" };
        QTest::newRow("batch --k") << QStringList { "batch", "IN", "--out", "OUT", "--auto", "--k", "0.04" };
    }
    void auto_with_a_parameter_is_usage_error()
    {
        QFETCH(QStringList, args);
        QVERIFY(funciones::cv_imwrite_unicode(path("in.png"), sharp_photo(), {}));
        // The anchors limit the replacement to whole arguments. The second pass also sees the path
        // put in by the first, whose random folder name might contain the letters OUT.
        args.replaceInStrings(QRegularExpression("^IN$"), path("in.png"));
        args.replaceInStrings(QRegularExpression("^OUT$"), path("out"));
        const CliResult r = run_cli(args, clean_environment());
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains("--auto"), qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(path("out")));
    }

    // One row per input under a header, in the order given, with the library's values;
    // an unreadable input is reported as restore reports it, the others still get their
    // row, and the status says that one failed.
    void suggest_prints_one_row_per_input()
    {
        const cv::Mat blurred = blurred_photo();
        const cv::Mat sharp = sharp_photo();
        QVERIFY(!blurred.empty() && !sharp.empty());
        const QString a = path("a, blurred.png");
        const QString b = path("b.png");
        QVERIFY(funciones::cv_imwrite_unicode(a, blurred, {}));
        QVERIFY(funciones::cv_imwrite_unicode(b, sharp, {}));
        const QString missing = path("missing.png");

        const CliResult r = run_cli({ "suggest", a, missing, b }, clean_environment());
        QCOMPARE(r.code, 1);
        const CliResult restore = run_cli({ "restore", missing, path("x.png") }, clean_environment());
        QCOMPARE(r.err, restore.err);

        const std::vector<QStringList> rows = parse_csv(r.out);
        QCOMPARE(int(rows.size()), 3);
        QCOMPARE(rows[0],
            QStringList({ "input", "p", "q", "k", "blur_found", "blur_p", "blur_c", "noise", "compressed",
                "predicted_error_ratio", "jpeg_quality", "field_found", "mode", "haze", "clarity", "grade" }));
        const std::pair<QString, cv::Mat> expected[] = { { a, blurred }, { b, sharp } };
        for (int i = 0; i < 2; ++i) {
            const QStringList &row = rows[std::size_t(i) + 1];
            const funciones::ParameterSuggestion s = funciones::suggest_parameters(expected[i].second);
            QCOMPARE(row.size(), 16);
            QCOMPARE(row[0], expected[i].first);
            QCOMPARE(row[1].toDouble(), s.filter.p);
            QCOMPARE(row[2].toDouble(), s.filter.q);
            QCOMPARE(row[3].toDouble(), s.filter.K);
            QCOMPARE(row[4], QString(s.estimates.blur_found ? "yes" : "no"));
            QCOMPARE(row[11], QString(s.estimates.field_found ? "yes" : "no"));
            QCOMPARE(row[12], QString(funciones::auto_mode_name(s.mode)));
        }
        // The sharp photograph: nothing to restore, and Auto says so.
        QCOMPARE(rows[2][12], QString("none"));
        QCOMPARE(rows[1][4], QString("yes"));
        QCOMPARE(rows[2][4], QString("no"));

        QCOMPARE(run_cli({ "suggest" }, clean_environment()).code, 2);
    }

    // Each image gets its own suggestion, which its output name and manifest row
    // record and its output equals restore --auto's; started again, the run redoes
    // nothing, finding the outputs whatever values their names hold.
    void batch_auto_each_image_its_own()
    {
        QVERIFY(QDir(_tmp->path()).mkpath("in"));
        const cv::Mat images[] = { blurred_photo(), sharp_photo() };
        const QString names[] = { "blurred", "sharp" };
        for (int i = 0; i < 2; ++i)
            QVERIFY(funciones::cv_imwrite_unicode(path("in/" + names[i] + ".png"), images[i], {}));

        const QStringList args { "batch", path("in"), "--out", path("out"), "--auto", "--quiet" };
        const CliResult first = run_cli(args, clean_environment());
        QCOMPARE(first.code, 0);
        auto rows = read_manifest(path("out/lumora-manifest.csv"));
        QCOMPARE(int(rows.size()), 2);
        QStringList outputs;
        for (int i = 0; i < 2; ++i) {
            const funciones::ParameterSuggestion s = funciones::suggest_parameters(images[i]);
            const QString in = path("in/" + names[i] + ".png");
            const QString out = path("out/"
                + funciones::suggested_file_name(names[i] + ".png", s.filter.p, s.filter.q, s.filter.K, std::nullopt));
            QVERIFY2(QFileInfo::exists(out), qPrintable(out));
            outputs << out;
            const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto &m) { return m.at("input") == in; });
            QVERIFY(row != rows.end());
            QCOMPARE(row->at("status"), QString("done"));
            QCOMPARE(row->at("output"), out);
            QCOMPARE(row->at("p").toDouble(), s.filter.p);
            QCOMPARE(row->at("q").toDouble(), s.filter.q);
            QCOMPARE(row->at("k").toDouble(), s.filter.K);
            QVERIFY(run_cli({ "restore", in, path("ref.png"), "--auto" }, clean_environment()).code == 0);
            QVERIFY2(file_bytes(out) == file_bytes(path("ref.png")), qPrintable(names[i]));
        }
        QVERIFY(outputs[0] != outputs[1]);

        QList<QDateTime> written;
        for (const QString &out : outputs)
            written << QFileInfo(out).lastModified();
        const CliResult again = run_cli(args, clean_environment());
        QCOMPARE(again.code, 0);
        rows = read_manifest(path("out/lumora-manifest.csv"));
        QCOMPARE(int(rows.size()), 4);
        std::map<QString, std::map<QString, QString>> done;
        for (std::size_t r = 0; r < 2; ++r)
            done[rows[r].at("input")] = rows[r];
        for (std::size_t r = 2; r < 4; ++r) {
            const auto &first_row = done[rows[r].at("input")];
            QCOMPARE(rows[r].at("status"), QString("skipped"));
            for (const char *field : { "output", "p", "q", "k" })
                QCOMPARE(rows[r].at(field), first_row.at(field));
        }
        for (int i = 0; i < 2; ++i)
            QCOMPARE(QFileInfo(outputs[i]).lastModified(), written[i]);
        QCOMPARE(QDir(path("out")).entryList(QDir::Files).size(), 3); // two pictures and the manifest
    }

    // Where no setting is expected to improve the picture (a sharp photograph), --auto
    // writes the input's pixels as they are, says so on its one line, and the file
    // records that it was not restored, and why; batch --auto says it in the row.
    void auto_leaves_a_sharp_photograph_as_it_is()
    {
        const cv::Mat image = sharp_photo();
        QVERIFY(!image.empty());
        const QString in = path("sharp.png");
        QVERIFY(funciones::cv_imwrite_unicode(in, image, {}));
        const funciones::ParameterSuggestion s = funciones::suggest_parameters(image);
        QCOMPARE(s.mode, funciones::AutoMode::none);

        const CliResult r = run_cli({ "restore", in, path("out.png"), "--auto" }, clean_environment());
        QCOMPARE(r.code, 0);
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
        QVERIFY2(r.err.contains("not restored (mode none: no blur found"), qPrintable(r.err));
        const cv::Mat written = cv::imread(path("out.png").toStdString(), cv::IMREAD_UNCHANGED);
        QVERIFY(identical(written, image));
        QVERIFY(file_bytes(path("out.png")).contains("not restored: no blur found"));

        const CliResult batch
            = run_cli({ "batch", in, "--out", path("out"), "--auto", "--quiet" }, clean_environment());
        QCOMPARE(batch.code, 0);
        const auto rows = read_manifest(path("out/lumora-manifest.csv"));
        QCOMPARE(int(rows.size()), 1);
        QCOMPARE(rows[0].at("status"), QString("done"));
        QCOMPARE(rows[0].at("message"), QString("not restored: no blur found"));
        QVERIFY(identical(cv::imread(rows[0].at("output").toStdString(), cv::IMREAD_UNCHANGED), image));
    }

    // --field restores field-aware, as the library does, and records it in the file
    // and, for batch, in the output's name; with --auto it is wrong usage.
    void field_option_restores_field_aware()
    {
        const cv::Mat image = blurred_photo();
        QVERIFY(!image.empty());
        const QString in = path("blurred.png");
        QVERIFY(funciones::cv_imwrite_unicode(in, image, {}));
        const CliResult r
            = run_cli({ "restore", in, path("out.png"), "--field", "--p", "0.4", "--q", "0.3" }, clean_environment());
        QCOMPARE(r.code, 0);
        const cv::Mat written = cv::imread(path("out.png").toStdString(), cv::IMREAD_UNCHANGED);
        QVERIFY(identical(written, funciones::restore_image_field_aware(image, 0.4, 0.3, 0.07)));
        QVERIFY(!identical(written, funciones::restore_image_frequency_domain(image, 0.4, 0.3, 0.07)));
        QVERIFY(file_bytes(path("out.png")).contains("restored field-aware with p 0.4, q 0.3, K 0.07"));

        const CliResult batch
            = run_cli({ "batch", in, "--out", path("out"), "--field", "--quiet" }, clean_environment());
        QCOMPARE(batch.code, 0);
        const QString named = path("out/blurred_p_0.34_q_0.6_k_0.07_campo.png");
        QVERIFY2(QFileInfo::exists(named), qPrintable(QDir(path("out")).entryList().join(' ')));
        QVERIFY(identical(cv::imread(named.toStdString(), cv::IMREAD_UNCHANGED),
            funciones::restore_image_field_aware(image, 0.34, 0.6, 0.07)));

        const CliResult both = run_cli({ "restore", in, path("x.png"), "--auto", "--field" }, clean_environment());
        QCOMPARE(both.code, 2);
        QVERIFY2(both.err.contains("--field"), qPrintable(both.err));
        QVERIFY(!QFileInfo::exists(path("x.png")));
    }

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString path(const QString &name) const { return _tmp->filePath(name); }
};

QTEST_GUILESS_MAIN(TestCliAuto)
#include "tst_cli_auto.moc"
