/*
 * Checks two decisions taken at program start: which argument is the picture to open, and which
 * icon file to use. Both tests are data driven: QtTest runs the matching _data slot first, then
 * the test once per row. The icon test builds its own folder tree under a temporary directory, so
 * rows share no files.
 */
#include "controladores/arranque.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestArranque : public QObject {
    Q_OBJECT

private slots:
    void image_path_from_arguments_data();
    void image_path_from_arguments();
    void icon_path_data();
    void icon_path();
};

void TestArranque::image_path_from_arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("path");
    // The first element stands for the program's own name, so a list holding only that gives an
    // empty path.
    QTest::newRow("none") << QStringList { "lumora" } << QString();
    QTest::newRow("one") << QStringList { "lumora", "/datos/ojo 1.png" } << QStringLiteral("/datos/ojo 1.png");
    QTest::newRow("several: the first") << QStringList { "lumora", "a.png", "b.png" } << QStringLiteral("a.png");
    QTest::newRow("options are not images")
        << QStringList { "lumora", "--verbose", "-x", "c.tif" } << QStringLiteral("c.tif");
    QTest::newRow("only options") << QStringList { "lumora", "--verbose" } << QString();
    QTest::newRow("after --, a name with a dash")
        << QStringList { "lumora", "--", "-retina.png", "b.png" } << QStringLiteral("-retina.png");
}

void TestArranque::image_path_from_arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, path);
    QCOMPARE(arranque::image_path_from_arguments(arguments), path);
}

void TestArranque::icon_path_data()
{
    QTest::addColumn<bool>("in_working_dir");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("expected"); // "working", "installed"
    QTest::newRow("working folder first") << true << true << "working";
    QTest::newRow("installed copy when the working folder has none") << false << true << "installed";
    // With no file created, the working path must still come back.
    QTest::newRow("neither: the working folder's path") << false << false << "working";
}

void TestArranque::icon_path()
{
    QFETCH(bool, in_working_dir);
    QFETCH(bool, installed);
    QFETCH(QString, expected);
    // A prefix laid out as an installation: PREFIX/bin beside the data folder.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString bin = root.filePath("prefix/bin");
    const QString data_icon = root.filePath("prefix/" LUMORA_INSTALL_DATADIR "/icon/mi_icono.ico");
    const QString working_icon = root.filePath("work/icon/mi_icono.ico");
    QVERIFY(QDir().mkpath(bin));
    // QFile does not create missing folders, so the parent is made first; the empty file closes
    // when the lambda returns.
    const auto touch = [](const QString &path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    };
    if (in_working_dir)
        QVERIFY(touch(working_icon));
    if (installed)
        QVERIFY(touch(data_icon));

    const QString found = arranque::icon_path(working_icon, bin);
    // The working path must come back exactly as passed. The installed one may be spelled
    // differently, for example through "..", so canonical paths are compared; a missing file would
    // give an empty one and fail.
    if (expected == QLatin1String("working"))
        QCOMPARE(found, working_icon);
    else
        QCOMPARE(QFileInfo(found).canonicalFilePath(), QFileInfo(data_icon).canonicalFilePath());
}

QTEST_GUILESS_MAIN(TestArranque)
#include "tst_arranque.moc"
