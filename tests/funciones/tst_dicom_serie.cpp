// What a derived DICOM instance says of its series and its maker, which an archive's
// viewers sort and label by: Series Number, Instance Number, Manufacturer, Software
// Versions, and one new series per run for the instances of one source series.

#include "../common/dicom_fixtures.h"
#include "../common/test_files.h"
#include "funciones/escritura/dicom.h"
#include "funciones/lectura/lectura.h"

#include <QProcess>
#include <QtTest>

class TestDicomSerie : public QObject {
    Q_OBJECT

    DicomFixtures _fixtures;
    QTemporaryDir _tmp;
    int _made = 0;

    // The fixture photograph with `edits` (dcmodify -m / -e arguments) applied.
    QString source(const QStringList &edits)
    {
        const QString out = _tmp.filePath(QStringLiteral("source_%1.dcm").arg(++_made));
        if (!write_file_bytes(out, file_bytes(_fixtures.path(QStringLiteral("colour_jpeg")))))
            return {};
        if (!edits.isEmpty()
            && QProcess::execute(QStringLiteral("dcmodify"),
                   QStringList { QStringLiteral("-q"), QStringLiteral("-nb"), QStringLiteral("-gin") } + edits << out)
                != 0)
            return {};
        return out;
    }

    // The derived instance's value of `tag` (a dictionary name), as dcmdump prints it.
    static QString value(const QString &file, const QString &tag)
    {
        QProcess p;
        p.start(QStringLiteral("dcmdump"), { QStringLiteral("-q"), QStringLiteral("+P"), tag, file });
        p.waitForFinished();
        const QString line = QString::fromLatin1(p.readAllStandardOutput());
        return line.section(QLatin1Char('['), 1).section(QLatin1Char(']'), 0, 0).trimmed();
    }

    QString derive(const QString &from, funciones::DerivedSeriesRun *run)
    {
        const funciones::ImageRead read = funciones::read_image_file(from);
        if (!read.ok() || !read.dicom)
            return {};
        const std::vector<uchar> bytes = funciones::encode_derived_dicom(
            *read.dicom, read.image, QStringLiteral("Lumora restored"), QStringLiteral("restored"), true, nullptr, run);
        const QString out = _tmp.filePath(QStringLiteral("derived_%1.dcm").arg(++_made));
        if (bytes.empty()
            || !write_file_bytes(out, QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()))))
            return {};
        return out;
    }

private slots:
    void initTestCase() { QVERIFY(_tmp.isValid()); }

    void numbers_and_maker_data()
    {
        QTest::addColumn<QStringList>("edits");
        QTest::addColumn<QString>("series_number");
        QTest::addColumn<QString>("instance_number");
        QTest::newRow("numbered source") << QStringList { QStringLiteral("-m"), QStringLiteral("InstanceNumber=7") }
                                         << QStringLiteral("1003") << QStringLiteral("7");
        QTest::newRow("source without numbers") << QStringList { QStringLiteral("-e"), QStringLiteral("SeriesNumber"),
            QStringLiteral("-e"), QStringLiteral("InstanceNumber") }
                                                << QStringLiteral("1000") << QStringLiteral("1");
        QTest::newRow("empty numbers") << QStringList { QStringLiteral("-m"), QStringLiteral("SeriesNumber="),
            QStringLiteral("-m"), QStringLiteral("InstanceNumber=") }
                                       << QStringLiteral("1000") << QStringLiteral("1");
    }
    void numbers_and_maker()
    {
        QFETCH(QStringList, edits);
        QFETCH(QString, series_number);
        QFETCH(QString, instance_number);
        const QString from = source(edits);
        QVERIFY(!from.isEmpty());
        const QString out = derive(from, nullptr);
        QVERIFY(!out.isEmpty());
        QCOMPARE(value(out, QStringLiteral("SeriesNumber")), series_number);
        QCOMPARE(value(out, QStringLiteral("InstanceNumber")), instance_number);
        QCOMPARE(value(out, QStringLiteral("Manufacturer")), QStringLiteral("Lumora"));
        QCOMPARE(value(out, QStringLiteral("SoftwareVersions")), QStringLiteral(LUMORA_VERSION_TEXT));
        QCOMPARE(value(out, QStringLiteral("SeriesDescription")), QStringLiteral("Lumora restored"));
        QCOMPARE(value(out, QStringLiteral("StudyInstanceUID")), value(from, QStringLiteral("StudyInstanceUID")));
        QVERIFY(value(out, QStringLiteral("SeriesInstanceUID")) != value(from, QStringLiteral("SeriesInstanceUID")));
    }

    // A run puts the instances of one source series in one new series, those of
    // another source series in another; without a run each goes alone.
    void one_series_per_run_and_source_series()
    {
        const QString a1 = source({ QStringLiteral("-m"), QStringLiteral("InstanceNumber=1") });
        const QString a2 = source({ QStringLiteral("-m"), QStringLiteral("InstanceNumber=2") });
        const QString b = source({ QStringLiteral("-gse") });
        QVERIFY(!a1.isEmpty() && !a2.isEmpty() && !b.isEmpty());
        funciones::DerivedSeriesRun run;
        const QString series_a1 = value(derive(a1, &run), QStringLiteral("SeriesInstanceUID"));
        const QString series_a2 = value(derive(a2, &run), QStringLiteral("SeriesInstanceUID"));
        const QString series_b = value(derive(b, &run), QStringLiteral("SeriesInstanceUID"));
        QVERIFY(!series_a1.isEmpty());
        QCOMPARE(series_a2, series_a1);
        QVERIFY(series_b != series_a1);
        funciones::DerivedSeriesRun other_run;
        QVERIFY(value(derive(a1, &other_run), QStringLiteral("SeriesInstanceUID")) != series_a1);
        QVERIFY(value(derive(a1, nullptr), QStringLiteral("SeriesInstanceUID"))
            != value(derive(a1, nullptr), QStringLiteral("SeriesInstanceUID")));
    }
};

QTEST_GUILESS_MAIN(TestDicomSerie)
#include "tst_dicom_serie.moc"
