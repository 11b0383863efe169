// File names shared by the window and the command-line tool: which names are
// pictures, the order they come in, and the name a result is saved under.

#include "funciones/archivos.h"

#include <QtTest>

#include <optional>

using namespace funciones;

namespace {
using opt = std::optional<double>;
} // namespace

Q_DECLARE_METATYPE(opt)

class TestArchivos : public QObject {
    Q_OBJECT

private slots:
    void picture_extensions_data();
    void picture_extensions();
    void name_patterns_list_every_extension();
    void picture_order_data();
    void picture_order();
    void suggested_names_data();
    void suggested_names();
    void short_numbers_data();
    void short_numbers();
    void parameters_read_back_data();
    void parameters_read_back();
};

void TestArchivos::picture_extensions_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("supported");
    QTest::newRow("PHOTO.JPG") << "/x/PHOTO.JPG" << true;
    QTest::newRow("jfif") << "a.jfif" << true;
    QTest::newRow("exr") << "a.exr" << true;
    QTest::newRow("DICOM") << "/pacs/IM0001.DCM" << true;
    QTest::newRow("Tiff") << "a.Tiff" << true;
    QTest::newRow(".png alone") << "/x/.png" << false;
    QTest::newRow("photo.") << "photo." << false;
    QTest::newRow("txt") << "notes.txt" << false;
    QTest::newRow("gif") << "anim.gif" << false;
    QTest::newRow("no extension") << "/x/png" << false;
    QTest::newRow("dot in a folder name only") << "/x.png/notes" << false;
}

void TestArchivos::picture_extensions()
{
    QFETCH(QString, path);
    QFETCH(bool, supported);
    QCOMPARE(has_image_extension(path), supported);
}

// The open dialog lists these patterns; a pattern missing or misspelt would hide
// pictures the folder listing shows, or offer files it refuses.
void TestArchivos::name_patterns_list_every_extension()
{
    QCOMPARE(image_name_patterns(),
        QStringLiteral("*.jpg *.jpeg *.jpe *.jfif *.png *.bmp *.dib *.tif *.tiff *.webp *.pbm *.pgm *.ppm *.sr *.ras "
                       "*.jp2 *.hdr *.pic *.exr *.dcm"));
    for (const QString &pattern : image_name_patterns().split(QLatin1Char(' ')))
        QVERIFY2(has_image_extension(QStringLiteral("x") + pattern.mid(1)), qPrintable(pattern));
}

void TestArchivos::picture_order_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QStringList>("sorted");
    QTest::newRow("letter case ignored") << QStringList { "/f/b.png", "/f/A.jpg", "/f/c.TIF" }
                                         << QStringList { "/f/A.jpg", "/f/b.png", "/f/c.TIF" };
    QTest::newRow("no number order") << QStringList { "/f/img2.png", "/f/img10.png", "/f/img1.png" }
                                     << QStringList { "/f/img1.png", "/f/img10.png", "/f/img2.png" };
    // Names equal in lower case keep the order they came in: the sort is stable.
    QTest::newRow("ties keep their order") << QStringList { "/f/X.png", "/f/b.png", "/f/x.png", "/f/a.png" }
                                           << QStringList { "/f/a.png", "/f/b.png", "/f/X.png", "/f/x.png" };
    // Only the last component counts, not the folders above it.
    QTest::newRow("by name, not by folder")
        << QStringList { "/a/z.png", "/z/a.png" } << QStringList { "/z/a.png", "/a/z.png" };
    // Character codes in order: "_" (95) lies between upper case and lower case, so
    // after lower-casing it sorts before every letter; "é" (233) after all of them.
    QTest::newRow("character codes") << QStringList { "é.png", "z.png", "_.png", "Z1.png" }
                                     << QStringList { "_.png", "z.png", "Z1.png", "é.png" };
    QTest::newRow("beyond the basic plane")
        << QStringList { "/f/\U0001F441.png", "/f/\uFFFD.png" } << QStringList { "/f/\uFFFD.png", "/f/\U0001F441.png" };
}

void TestArchivos::picture_order()
{
    QFETCH(QStringList, paths);
    QFETCH(QStringList, sorted);
    sort_image_paths(paths);
    QCOMPARE(paths, sorted);
}

void TestArchivos::suggested_names_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<opt>("p");
    QTest::addColumn<opt>("q");
    QTest::addColumn<opt>("k");
    QTest::addColumn<opt>("clip");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no enhancement") << "/fotos/retina_07.JPG" << opt(0.34) << opt(0.6) << opt(0.07) << opt()
                                    << "retina_07_p_0.34_q_0.6_k_0.07.JPG";
    QTest::newRow("enhancement 1.0") << "/fotos/retina_07.JPG" << opt(0.34) << opt(0.6) << opt(0.07) << opt(1.0)
                                     << "retina_07_p_0.34_q_0.6_k_0.07_clahe_1.JPG";
    QTest::newRow("no extension") << "/datos/fondo" << opt(0.24) << opt(0.02) << opt(0.09) << opt(2.5)
                                  << "fondo_p_0.24_q_0.02_k_0.09_clahe_2.5.png";
    QTest::newRow("dots in the stem") << "ojo.izq.tif" << opt(0.44) << opt(0.94) << opt(0.01) << opt(3.0)
                                      << "ojo.izq_p_0.44_q_0.94_k_0.01_clahe_3.tif";
    // Values a slider returns may lie a hair off the grid; the name shows the grid.
    QTest::newRow("off-grid doubles") << "a.png" << opt(17 / 50.0) << opt(0.6000000000000001) << opt(0.07 - 1e-12)
                                      << opt() << "a_p_0.34_q_0.6_k_0.07.png";
    QTest::newRow("only a clip") << "a.png" << opt() << opt() << opt() << opt(1.5) << "a_clahe_1.5.png";
    QTest::newRow("hidden name") << "/x/.png" << opt(0.34) << opt() << opt() << opt() << ".png_p_0.34.png";
}

void TestArchivos::suggested_names()
{
    QFETCH(QString, path);
    QFETCH(opt, p);
    QFETCH(opt, q);
    QFETCH(opt, k);
    QFETCH(opt, clip);
    QFETCH(QString, expected);
    QCOMPARE(suggested_file_name(path, p, q, k, clip), expected);
}

void TestArchivos::short_numbers_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("0.34") << 0.34 << "0.34";
    QTest::newRow("0.6") << 0.6 << "0.6";
    QTest::newRow("0.07") << 0.07 << "0.07";
    QTest::newRow("1.0") << 1.0 << "1";
    QTest::newRow("2.5") << 2.5 << "2.5";
    QTest::newRow("3.0") << 3.0 << "3";
    QTest::newRow("10.0") << 10.0 << "10";
    QTest::newRow("0.0") << 0.0 << "0";
    QTest::newRow("rounded to three decimals") << 0.12349 << "0.123";
}

void TestArchivos::short_numbers()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(short_number(value), text);
}

// A name made for one setting is read back by the name made for another of the same
// picture, enhancement and extension; names of other pictures, enhancements or
// formats are not.
void TestArchivos::parameters_read_back_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<opt>("clip");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("read");
    QTest::addColumn<double>("p");
    QTest::addColumn<bool>("field");
    const auto name = [](const char *path, double p, opt clip, NamedRestoration kind, bool veil) {
        return suggested_file_name(QString::fromUtf8(path), p, 0.46, 0.09, clip, kind, veil);
    };
    const NamedRestoration plain = NamedRestoration::plain;
    const NamedRestoration field = NamedRestoration::field_aware;
    QTest::newRow("plain") << "/f/ojo.jpg" << opt() << name("ojo.jpg", 0.36, opt(), plain, false) << true << 0.36
                           << false;
    QTest::newRow("field-aware") << "/f/ojo.jpg" << opt() << name("ojo.jpg", 0.4, opt(), field, false) << true << 0.4
                                 << true;
    QTest::newRow("veil lifted") << "/f/ojo.jpg" << opt(1.5) << name("ojo.jpg", 0.3, opt(1.5), field, true) << true
                                 << 0.3 << true;
    QTest::newRow("stem with pattern characters")
        << "/f/a+(1).[x].tif" << opt() << name("a+(1).[x].tif", 0.28, opt(), plain, false) << true << 0.28 << false;
    QTest::newRow("another enhancement") << "/f/ojo.jpg" << opt(1.5) << name("ojo.jpg", 0.3, opt(2.0), plain, false)
                                         << false << 0.0 << false;
    QTest::newRow("not enhanced") << "/f/ojo.jpg" << opt(1.5) << name("ojo.jpg", 0.3, opt(), plain, false) << false
                                  << 0.0 << false;
    QTest::newRow("another picture") << "/f/ojo.jpg" << opt() << name("ojo2.jpg", 0.3, opt(), plain, false) << false
                                     << 0.0 << false;
    QTest::newRow("another format") << "/f/ojo.jpg" << opt() << name("ojo.png", 0.3, opt(), plain, false) << false
                                    << 0.0 << false;
    QTest::newRow("a temporary file") << "/f/ojo.jpg" << opt() << "." + name("ojo.jpg", 0.3, opt(), plain, false)
                                      << false << 0.0 << false;
}

void TestArchivos::parameters_read_back()
{
    QFETCH(QString, path);
    QFETCH(opt, clip);
    QFETCH(QString, file);
    QFETCH(bool, read);
    const FilterParams made_for { 0.24, 0.02, 0.01 };
    const QString made = suggested_file_name(path, made_for.p, made_for.q, made_for.K, clip);
    const std::optional<NamedParameters> named = parameters_in_name(file, made, made_for);
    QCOMPARE(named.has_value(), read);
    if (!read)
        return;
    QFETCH(double, p);
    QFETCH(bool, field);
    QCOMPARE(named->filter, (FilterParams { p, 0.46, 0.09 }));
    QCOMPARE(named->kind == NamedRestoration::field_aware, field);
}

QTEST_GUILESS_MAIN(TestArchivos)
#include "tst_archivos.moc"
