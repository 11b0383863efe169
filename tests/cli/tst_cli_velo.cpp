// The veil step on the command line: restore --veil, batch --veil with and without
// --auto, the names and provenance that record it, and the haze, clarity and grade
// that suggest prints and the manifest records, each against the library's own.
#include "../common/test_images.h"
#include "batch_fixture.h"
#include "funciones/archivos.h"
#include "funciones/auto/parametros_auto.h"
#include "funciones/base/parametros.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/restauracion/velo.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgproc.hpp>

using namespace batch_test;

namespace {

cv::Mat sharp_photo()
{
    return downscaled_photograph("hrf_06_dr.jpg", 6);
}

QString description(const QString &file)
{
    QProcess exif;
    exif.start("exiftool", { "-s3", "-Description", file });
    if (!exif.waitForFinished(30000))
        return {};
    return QString::fromUtf8(exif.readAllStandardOutput()).trimmed();
}

cv::Mat restored(const cv::Mat &image, double p, double q, double k)
{
    return funciones::restore_image_frequency_domain(image, p, q, k);
}

} // namespace

class TestCliVelo : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    cv::Mat _sharp;
    cv::Mat _hazy;
    QString path(const QString &name) const { return _tmp->filePath(name); }

private slots:
    void init()
    {
        _tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(_tmp->isValid());
        _sharp = sharp_photo();
        QVERIFY(!_sharp.empty());
        _hazy = with_veil(_sharp);
        QVERIFY(funciones::estimate_veil(_hazy).found);
        QVERIFY(!funciones::estimate_veil(_sharp).found);
    }

    // restore --veil lifts the veil, then restores; the file says so. Where no veil is
    // found the step changes nothing and the file says nothing of it.
    void restore_with_the_veil_step_data()
    {
        QTest::addColumn<bool>("hazy");
        QTest::newRow("hazy") << true;
        QTest::newRow("clear") << false;
    }
    void restore_with_the_veil_step()
    {
        QFETCH(bool, hazy);
        const cv::Mat image = hazy ? _hazy : _sharp;
        QVERIFY(funciones::cv_imwrite_unicode(path("in.png"), image, {}));
        const CliResult r = run_cli({ "restore", path("in.png"), path("out.png"), "--veil" }, clean_environment());
        QCOMPARE(r.code, 0);
        const cv::Mat out = funciones::cv_imread_unicode(path("out.png"));
        const cv::Mat expected
            = restored(funciones::remove_veil(image), funciones::default_p, funciones::default_q, funciones::default_k);
        QVERIFY(identical(out, expected));
        const QString text = description(path("out.png"));
        if (hazy) {
            const double haze = funciones::estimate_veil(image).haze;
            QCOMPARE(text,
                QStringLiteral("Lumora 2.0: veil removed (haze %1); restored with p 0.34, q 0.6, K 0.07")
                    .arg(funciones::short_number(haze)));
        } else {
            QCOMPARE(text, QStringLiteral("Lumora 2.0: restored with p 0.34, q 0.6, K 0.07"));
        }
    }

    // suggest's last columns are the library's haze, clarity and grade.
    void suggest_prints_haze_clarity_and_grade()
    {
        QVERIFY(funciones::cv_imwrite_unicode(path("hazy.png"), _hazy, {}));
        QVERIFY(funciones::cv_imwrite_unicode(path("clear.png"), _sharp, {}));
        const CliResult r = run_cli({ "suggest", path("hazy.png"), path("clear.png") }, clean_environment());
        QCOMPARE(r.code, 0);
        const std::vector<QStringList> rows = parse_csv(r.out);
        QCOMPARE(int(rows.size()), 3);
        QCOMPARE(rows[0].mid(13), QStringList({ "haze", "clarity", "grade" }));
        const cv::Mat images[] = { _hazy, _sharp };
        for (int i = 0; i < 2; ++i) {
            const cv::Mat &image = images[i];
            const funciones::ClarityEstimate c = funciones::estimate_clarity(
                image, funciones::estimate_veil(image), funciones::suggest_parameters(image).estimates.noise);
            const QStringList &row = rows[std::size_t(i) + 1];
            QCOMPARE(row.size(), 16);
            QVERIFY(qAbs(row[13].toDouble() - c.haze) < 1e-5);
            QVERIFY(qAbs(row[14].toDouble() - c.clarity) < 1e-5);
            QCOMPARE(row[15], QString::fromStdString(funciones::grade_name(c.grade)));
        }
        QVERIFY(rows[1][13].toDouble() > funciones::veil_found_haze);
        QVERIFY(rows[2][13].toDouble() < funciones::veil_found_haze);
        QVERIFY(rows[1][14].toDouble() < rows[2][14].toDouble());
    }

    // batch --veil names every output _velo (the step was asked for); batch --auto
    // names only the one it lifted, and a second run finds both outputs done. The
    // manifest records each input's haze, clarity and grade.
    void batch_records_the_veil_step_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::newRow("--veil") << false;
        QTest::newRow("--auto") << true;
    }
    void batch_records_the_veil_step()
    {
        QFETCH(bool, automatic);
        QVERIFY(QDir(_tmp->path()).mkpath("in"));
        QVERIFY(funciones::cv_imwrite_unicode(path("in/hazy.png"), _hazy, {}));
        QVERIFY(funciones::cv_imwrite_unicode(path("in/clear.png"), _sharp, {}));
        const QStringList args { "batch", path("in"), "--out", path("out"), automatic ? "--auto" : "--veil" };
        CliResult r = run_cli(args, clean_environment());
        QCOMPARE(r.code, 0);
        const QStringList names = QDir(path("out")).entryList({ "*.png" }, QDir::Files, QDir::Name);
        QCOMPARE(names.size(), 2);
        QVERIFY2(names[1].startsWith("hazy_velo_p_"), qPrintable(names.join(' ')));
        QCOMPARE(names[0].startsWith("clear_velo_p_"), !automatic);
        if (!automatic) {
            QCOMPARE(names[0], QStringLiteral("clear_velo_p_0.34_q_0.6_k_0.07.png"));
            const cv::Mat out = funciones::cv_imread_unicode(path("out/") + names[1]);
            QVERIFY(identical(out,
                restored(
                    funciones::remove_veil(_hazy), funciones::default_p, funciones::default_q, funciones::default_k)));
        }
        bool header_ok = false;
        auto rows = read_manifest(path("out/lumora-manifest.csv"), &header_ok);
        QVERIFY(header_ok);
        QCOMPARE(int(rows.size()), 2);
        for (auto &row : rows) {
            QCOMPARE(row["status"], QString("done"));
            const bool hazy = row["input"].endsWith("hazy.png");
            const cv::Mat &image = hazy ? _hazy : _sharp;
            const funciones::ClarityEstimate c
                = funciones::estimate_clarity(image, funciones::estimate_veil(image), -1.0);
            QVERIFY(qAbs(row["haze"].toDouble() - c.haze) < 1e-9);
            QVERIFY(qAbs(row["clarity"].toDouble() - c.clarity) < 1e-9);
            QCOMPARE(row["grade"], QString::fromStdString(funciones::grade_name(c.grade)));
        }
        r = run_cli(args, clean_environment());
        QCOMPARE(r.code, 0);
        rows = read_manifest(path("out/lumora-manifest.csv"), &header_ok);
        QCOMPARE(int(rows.size()), 4);
        QCOMPARE(rows[2]["status"], QString("skipped"));
        QCOMPARE(rows[3]["status"], QString("skipped"));
    }
};

QTEST_GUILESS_MAIN(TestCliVelo)
#include "tst_cli_velo.moc"
