// lumora-cli at the edges of the machine: work that does not fit in the memory the
// process may use, and writes the system refuses. Each fails with exit status 1 and
// one line that says why, and writes nothing.
#include "../common/cli_run.h"
#include "../common/test_files.h"
#include "funciones/imagen_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/core.hpp>

#include <sys/stat.h>
#include <unistd.h>

using namespace funciones;

namespace {

const QString cli = lumora_cli_path();

cv::Mat noise(int rows, int cols, int type)
{
    cv::Mat img(rows, cols, type);
    cv::RNG rng(7);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

QStringList listing(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// One line on standard error, with the program's prefix.
bool one_line(const QString &err)
{
    return err.startsWith("lumora-cli: ") && err.endsWith('\n') && err.count('\n') == 1;
}

} // namespace

class TestCliLimites : public QObject {
    Q_OBJECT

private slots:
    void init();

    void work_larger_than_memory_is_refused_data();
    void work_larger_than_memory_is_refused();
    void address_space_limit_refuses_or_works_data();
    void address_space_limit_refuses_or_works();
    void refused_writes_say_why_data();
    void refused_writes_say_why();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString in_tmp(const QString &name) const { return _tmp->filePath(name); }
};

void TestCliLimites::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestCliLimites::work_larger_than_memory_is_refused_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("type");
    QTest::newRow("restore colour") << "restore" << CV_8UC3;
    QTest::newRow("restore grey 16-bit") << "restore" << CV_16UC1;
    QTest::newRow("clahe colour") << "clahe" << CV_8UC3;
    QTest::newRow("clahe grey") << "clahe" << CV_8UC1;
}

// LUMORA_MEMORY_LIMIT stands for a small machine: the same work that succeeds with
// room to spare is refused below its need, before any work, with both figures.
void TestCliLimites::work_larger_than_memory_is_refused()
{
    QFETCH(QString, command);
    QFETCH(int, type);
    const QString input = in_tmp("ojo.png");
    QVERIFY(cv_imwrite_unicode(input, noise(300, 400, type)));
    const QString output = in_tmp("salida.png");

    const CliResult small = run_program(cli, { command, input, output }, { { "LUMORA_MEMORY_LIMIT", "2000000" } });
    QCOMPARE(small.code, 1);
    QVERIFY2(one_line(small.err), qPrintable(small.err));
    QVERIFY2(small.err.startsWith("lumora-cli: not enough memory for '" + input + "': the work needs "),
        qPrintable(small.err));
    QVERIFY2(small.err.endsWith(" MB, 2 MB available\n"), qPrintable(small.err));
    QCOMPARE(listing(_tmp->path()), QStringList { "ojo.png" });

    const CliResult roomy = run_program(cli, { command, input, output }, { { "LUMORA_MEMORY_LIMIT", "4000000000" } });
    QCOMPARE(roomy.code, 0);
    QVERIFY(!cv_imread_unicode(output).empty());
}

void TestCliLimites::address_space_limit_refuses_or_works_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("megabytes");
    // Limits at which the libraries' allocations and thread starts used to fail
    // inside FFTW, TBB and the C library (ending the process).
    for (const char *command : { "restore", "suggest" })
        for (const int megabytes : { 450, 550, 650, 800 })
            QTest::addRow("%s under %d MB", command, megabytes) << QString::fromLatin1(command) << megabytes;
}

// Under an address-space limit (ulimit -v) a large photograph is worked on or refused
// for lack of memory with one line, never ended by a library's abort.
void TestCliLimites::address_space_limit_refuses_or_works()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer reserves more address space than any limit tried here");
#endif
    QFETCH(QString, command);
    QFETCH(int, megabytes);
    const QString prlimit = QStandardPaths::findExecutable("prlimit");
    if (prlimit.isEmpty())
        QSKIP("prlimit (util-linux) is not installed");
    const QString input = test_photograph("hrf_06_dr.jpg");
    const QString output = in_tmp("salida.png");
    QStringList args { QStringLiteral("--as=%1").arg(qint64(megabytes) << 20), cli, command, input };
    if (command == "restore")
        args << output;
    const CliResult r = run_program(prlimit, args);
    QVERIFY2(r.code == 0 || r.code == 1, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    if (r.code == 0) {
        QVERIFY(command != "restore" || !cv_imread_unicode(output).empty());
    } else {
        QVERIFY2(one_line(r.err) && r.err.contains("not enough memory"), qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(output));
    }
}

void TestCliLimites::refused_writes_say_why_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    // A write cut short by the system, as on a full disk: a file-size limit of 4 KB.
    QTest::newRow("write cut short") << "fsize"
                                     << "the file is larger than the system allows";
    QTest::newRow("no permission") << "permission"
                                   << "permission denied";
}

// The target keeps its old content, no temporary file is left, and the line says why.
void TestCliLimites::refused_writes_say_why()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    const QString input = in_tmp("ojo.png");
    QVERIFY(cv_imwrite_unicode(input, noise(200, 200, CV_8UC3)));
    QVERIFY(QDir(_tmp->path()).mkdir("salidas"));
    const QString output = in_tmp("salidas/salida.png");
    {
        QFile old(output);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old content");
    }

    QString program = cli;
    QStringList args { "restore", input, output };
    if (fault == "fsize") {
        program = QStandardPaths::findExecutable("prlimit");
        if (program.isEmpty())
            QSKIP("prlimit (util-linux) is not installed");
        args = QStringList { "--fsize=4096", cli } + args;
    } else {
        // A folder the user may not write to. Root may write anywhere, so as root the
        // tool runs as the unprivileged user "nobody" (everything it reads made readable).
        QVERIFY(::chmod(QFile::encodeName(in_tmp("salidas")).constData(), 0555) == 0);
        if (::geteuid() == 0) {
            program = QStandardPaths::findExecutable("setpriv");
            if (program.isEmpty())
                QSKIP("setpriv (util-linux) is needed to drop root's rights");
            QVERIFY(::chmod(QFile::encodeName(_tmp->path()).constData(), 0755) == 0);
            QVERIFY(::chmod(QFile::encodeName(input).constData(), 0644) == 0);
            args = QStringList { "--reuid=65534", "--regid=65534", "--clear-groups", "--", cli } + args;
        }
    }
    const CliResult r = run_program(program, args);
    ::chmod(QFile::encodeName(in_tmp("salidas")).constData(), 0755);
    QCOMPARE(r.code, 1);
    QVERIFY2(one_line(r.err), qPrintable(r.err));
    QCOMPARE(r.err, QStringLiteral("lumora-cli: cannot write '%1': %2\n").arg(output, reason));
    QCOMPARE(file_bytes(output), QByteArray("old content"));
    QCOMPARE(listing(in_tmp("salidas")), QStringList { "salida.png" });
}

QTEST_GUILESS_MAIN(TestCliLimites)
#include "tst_cli_limites.moc"
