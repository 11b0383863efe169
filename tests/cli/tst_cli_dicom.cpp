// lumora-cli with DICOM photographs: restore and clahe write a derived instance the
// standard's validator accepts and pydicom reads with exactly the pixels that
// restoring the same decoded picture from a PNG gives; a batch keeps DICOM inputs as
// DICOM; a multi-frame input gets a note; a non-DICOM input is refused as DICOM before
// any work; every output records its making, and an input's ICC profile is kept.

#include "../common/cli_run.h"
#include "../common/dicom_fixtures.h"
#include "../common/dicom_readers.h"
#include "../common/test_files.h"
#include "funciones/escritura/procedencia.h"
#include "funciones/imagen_utils.h"
#include "funciones/lectura/lectura.h"

#include <QColorSpace>
#include <QTemporaryDir>
#include <QtTest>

class TestCliDicom : public QObject {
    Q_OBJECT

private:
    // The name colour_jpeg means two things here: fixture("colour_jpeg") is a DICOM instance,
    // while fixtures.colour_jpeg() is an ordinary JPEG that the tool must refuse to write as
    // DICOM.
    DicomFixtures fixtures;
    QTemporaryDir _tmp;
    QString in_tmp(const QString &name) const { return _tmp.filePath(name); }
    // An empty result means failure, with the reason left in the test log. QVERIFY cannot be used
    // here because it returns without a value, so callers have to check.
    QString fixture(const QString &name)
    {
        const QString path = fixtures.path(name);
        if (path.isEmpty())
            qWarning("%s", qPrintable(fixtures.last_error));
        return path;
    }
    static cv::Mat decoded(const QString &path) { return funciones::cv_imread_unicode(path); }

    // The fixture with `count` bytes in the middle of its last compressed fragment
    // overwritten by noise (never 0xFF, so no marker appears), as a damaged archive
    // copy has them.
    QString with_noise(const QString &name, int count)
    {
        QByteArray bytes = file_bytes(fixture(name));
        const int end = bytes.lastIndexOf(QByteArray("\xFE\xFF\xDD\xE0", 4));
        const int start = bytes.lastIndexOf(QByteArray("\xFE\xFF\x00\xE0", 4), end);
        if (end < 0 || start < 0)
            return {};
        const int middle = (start + end) / 2;
        for (int i = 0; i < count; ++i)
            bytes[middle + i] = static_cast<char>((i * 97 + 13) % 255);
        const QString out = in_tmp(QStringLiteral("noisy_%1_%2.dcm").arg(name).arg(count));
        return write_file_bytes(out, bytes) ? out : QString();
    }

private slots:
    // Whatever the decoders inside GDCM make of a stream, the user reads one line of
    // ours per file and nothing of theirs, whether the file is refused or read.
    void oneLinePerFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("noise"); // bytes of noise; 0: the file as it is
        // Refused, or read despite the noise (JPEG 2000 and lossy JPEG decoders go on
        // past damage): either way, no line but ours.
        QTest::newRow("JPEG lossless, damaged") << "colour_jpegll" << 64;
        QTest::newRow("16-bit JPEG lossless, damaged") << "grey16_jpegll" << 64;
        QTest::newRow("JPEG-LS, damaged") << "colour_jls" << 64;
        QTest::newRow("JPEG 2000, damaged") << "colour_j2k" << 64;
        QTest::newRow("12-bit JPEG extended, damaged") << "grey12_jpeg_ext" << 64;
        QTest::newRow("12-bit JPEG extended, whole") << "grey12_jpeg_ext" << 0;
    }

    void oneLinePerFile()
    {
        QFETCH(QString, name);
        QFETCH(int, noise);
        const QString input = noise > 0 ? with_noise(name, noise) : fixture(name);
        QVERIFY(!input.isEmpty());
        const CliResult run = run_cli({ "clahe", input, in_tmp("one_line.png") });
        QVERIFY(run.code == 0 || run.code == 1);
        if (noise == 0)
            QCOMPARE(run.code, 0);
        const QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(lines.size() == (run.code == 0 ? 0 : 1), qPrintable(run.err));
        for (const QString &line : lines)
            QVERIFY2(line.startsWith(QLatin1String("lumora-cli: cannot read")), qPrintable(run.err));
    }

    // In a batch, each damaged file refused gives a line of ours, and nothing else
    // shows (the three lossless ones at least are refused).
    void batchGivesOneLinePerFailure()
    {
        QStringList inputs;
        for (const char *name : { "colour_jpegll", "grey16_jpegll", "colour_jls", "colour_j2k", "grey12_jpeg_ext" })
            inputs << with_noise(QLatin1String(name), 64);
        inputs << fixture(QStringLiteral("grey12_jpeg_ext"));
        QVERIFY(!inputs.contains(QString()));
        const CliResult run
            = run_cli(QStringList { "batch" } + inputs << "--out" << in_tmp(QStringLiteral("lines_out")) << "--jobs"
                                                       << "3"
                                                       << "--quiet");
        QCOMPARE(run.code, 1);
        const QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(lines.size() >= 3, qPrintable(run.err));
        for (const QString &line : lines)
            QVERIFY2(line.startsWith(QLatin1String("lumora-cli: ")) && line.contains(QLatin1String("cannot read")),
                qPrintable(run.err));
    }

    void writesWhatRestoringItsPictureGives_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("command"); // restore or clahe
        QTest::newRow("camera JPEG, restore") << "colour_jpeg"
                                              << "restore";
        QTest::newRow("camera JPEG, clahe") << "colour_jpeg"
                                            << "clahe";
        // The sample type is compared as well as the values, so losing the 16-bit depth only on
        // the DICOM side fails this row.
        QTest::newRow("16-bit grey JPEG 2000, restore") << "grey16_j2k"
                                                        << "restore";
        QTest::newRow("secondary capture JPEG, restore") << "sc_jpeg"
                                                         << "restore";
    }

    void writesWhatRestoringItsPictureGives()
    {
        QFETCH(QString, name);
        QFETCH(QString, command);
        const QString source = fixture(name);
        QVERIFY(!source.isEmpty());
        // Fixture and command are both in the name, as in colour_jpeg_clahe.dcm, so the rows do
        // not overwrite each other's results.
        const QString out = in_tmp(name + "_" + command + ".dcm");
        const CliResult run = run_cli({ command, source, out });
        QVERIFY2(run.code == 0, qPrintable(run.err));
        // These inputs must give no note at all, unlike the multi-frame one below.
        QVERIFY(run.err.isEmpty());

        // The same decoded picture, as a PNG, through the same command.
        const funciones::ImageRead opened = funciones::read_image_file(source);
        QVERIFY(opened.ok());
        const QString png = in_tmp(name + "_decoded.png");
        // PNG is lossless, so the reference run starts from the very samples decoded from the
        // DICOM file.
        QVERIFY(funciones::cv_imwrite_unicode(png, opened.image));
        const QString reference = in_tmp(name + "_" + command + "_reference.png");
        QCOMPARE(run_cli({ command, png, reference }).code, 0);

        const QStringList errors = validator_errors(out);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        const Described got = describe(out, _tmp.path());
        QVERIFY(got.ok);
        const cv::Mat want = decoded(reference);
        // This goes before the norm, since cv::norm throws on matrices of different types instead
        // of reporting a mismatch.
        QCOMPARE(got.pixels.type(), want.type());
        // NORM_INF is the largest absolute difference of any sample: a single sample off by one
        // gives 1.0 and fails.
        QCOMPARE(cv::norm(got.pixels, want, cv::NORM_INF), 0.0);
        QCOMPARE(got.attributes.value("PatientID").toString(), QString::fromLatin1(DicomFixtures::patient_id));
        const QString derivation = got.attributes.value("DerivationDescription").toString();
        QVERIFY2(
            derivation.startsWith("Lumora 2.0: ") && derivation.contains(command == "restore" ? "restored" : "CLAHE"),
            qPrintable(derivation));
        // Nothing about the patient on the terminal.
        QVERIFY(!run.err.contains(DicomFixtures::patient_id) && !run.out.contains(DicomFixtures::patient_id));
    }

    void multiFrameInputGetsANote()
    {
        // The note does not make the run fail: status stays 0.
        const CliResult run = run_cli({ "restore", fixture("frames_j2k"), in_tmp("frames.png") });
        QCOMPARE(run.code, 0);
        QVERIFY2(run.err.contains("holds 3 frames; only the first is processed"), qPrintable(run.err));
    }

    void dicomFromAnotherFormatIsRefusedBeforeWork()
    {
        const CliResult run = run_cli({ "restore", fixtures.colour_jpeg(), in_tmp("no.dcm") });
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains("DICOM source"), qPrintable(run.err));
        QVERIFY(!QFile::exists(in_tmp("no.dcm")));
    }

    void batchKeepsDicomAsDicom()
    {
        QVERIFY(QDir().mkpath(in_tmp("lote/in")));
        QVERIFY(QFile::copy(fixture("colour_jpeg"), in_tmp("lote/in/ojo.dcm")));
        // With no extension and outside the input folder, this file is passed by its own path and
        // must still come out as .dcm.
        QVERIFY(QFile::copy(fixture("frames_raw"), in_tmp("lote/IM0002")));
        QVERIFY(QFile::copy(fixtures.colour_jpeg(), in_tmp("lote/in/foto.jpg")));
        const CliResult run
            = run_cli({ "batch", in_tmp("lote/in"), in_tmp("lote/IM0002"), "--out", in_tmp("lote/out"), "--quiet" });
        QVERIFY2(run.code == 0, qPrintable(run.err));
        for (const char *made :
            { "ojo_p_0.34_q_0.6_k_0.07.dcm", "IM0002_p_0.34_q_0.6_k_0.07.dcm", "foto_p_0.34_q_0.6_k_0.07.jpg" })
            QVERIFY2(QFile::exists(in_tmp("lote/out/") + made), made);
        QVERIFY(validator_errors(in_tmp("lote/out/IM0002_p_0.34_q_0.6_k_0.07.dcm")).isEmpty());
        const QByteArray manifest = file_bytes(in_tmp("lote/out/lumora-manifest.csv"));
        // The frame note has to reach the manifest even under --quiet.
        QVERIFY(manifest.contains("holds 3 frames"));
        QVERIFY(!manifest.contains(DicomFixtures::patient_id));

        // --format dcm on a picture that is not DICOM: that image fails, with the reason.
        const CliResult forced = run_cli(
            { "batch", in_tmp("lote/in/foto.jpg"), "--out", in_tmp("lote/forced"), "--format", "dcm", "--quiet" });
        QCOMPARE(forced.code, 1);
        QVERIFY2(forced.err.contains("DICOM source"), qPrintable(forced.err));
    }

    // A JPEG with a colour profile, restored to PNG and to TIFF: both keep the profile
    // byte for byte and say how they were made.
    void keepsTheProfileAndRecordsTheWork_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::newRow("PNG") << ".png";
        QTest::newRow("TIFF") << ".tif";
        QTest::newRow("JPEG") << ".jpg";
    }

    void keepsTheProfileAndRecordsTheWork()
    {
        QFETCH(QString, ext);
        // Not sRGB, so an output given a standard sRGB profile instead of the input's would not
        // match.
        const QByteArray profile = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
        std::vector<uchar> jpeg;
        // Encoding the pixels afresh leaves no earlier profile, so the one compared below can only
        // be the one embedded next.
        QVERIFY(cv::imencode(".jpg", decoded(fixtures.colour_jpeg()), jpeg));
        QVERIFY(funciones::embed_provenance(jpeg, ".jpg", funciones::Provenance { QString(), profile }));
        const QString in = in_tmp("perfil.jpg");
        QVERIFY(write_file_bytes(in, QByteArray(reinterpret_cast<const char *>(jpeg.data()), int(jpeg.size()))));
        const QString out = in_tmp("perfil_out") + ext;
        // The value 0.26 differs from the 0.34 used when no option is given, so the recorded text
        // must show the value asked for; q and K stay at 0.6 and 0.07.
        QCOMPARE(run_cli({ "restore", in, out, "--p", "0.26" }).code, 0);
        QProcess exif;
        exif.start("exiftool", { "-b", "-icc_profile", out });
        // Also false when exiftool could not start, so a machine without it fails here. The same
        // QProcess is started again below, which needs the first run to have ended.
        QVERIFY(exif.waitForFinished(30000));
        QCOMPARE(exif.readAllStandardOutput(), profile);
        // The row's format decides which of these tags holds the text. With -s3 only values are
        // printed, one per line, so text found in two of them would fail the exact comparison.
        exif.start("exiftool", { "-s3", "-Description", "-Comment", "-ImageDescription", out });
        QVERIFY(exif.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(exif.readAllStandardOutput()).trimmed(),
            QStringLiteral("Lumora 2.0: restored with p 0.26, q 0.6, K 0.07"));
    }
};

QTEST_GUILESS_MAIN(TestCliDicom)
#include "tst_cli_dicom.moc"
