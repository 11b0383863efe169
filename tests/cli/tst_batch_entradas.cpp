// What a run takes in: a list from a pipe, a FIFO or a process substitution read to
// its end; a file swapped for a FIFO while it is read never hangs the reader; Slurm
// job arrays with a step give every shard; Slurm variables that make no shard, and
// a memory limit that is not a byte count, are wrong usage.

#include "../common/waits.h"
#include "batch_fixture.h"
#include "funciones/lectura/lectura.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace batch_test;

class TestBatchEntradas : public QObject {
    Q_OBJECT

private slots:
    void init();
    void list_read_to_its_end_data();
    void list_read_to_its_end();
    void swapped_for_a_fifo_never_hangs();
    void stepped_slurm_arrays_cover_every_image_data();
    void stepped_slurm_arrays_cover_every_image();
    void slurm_variables_that_make_no_shard_data();
    void slurm_variables_that_make_no_shard();
    void memory_limit_variable_data();
    void memory_limit_variable();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString path(const QString &name) const { return _tmp->filePath(name); }
    // `count` small photographs in/f0.png … ; false on a failed write.
    bool write_photos(int count) const
    {
        const cv::Mat photo = small_photo("fives_37_A_hazy_700x605.tif", 40, 36);
        if (photo.empty() || !QDir(_tmp->path()).mkpath("in"))
            return false;
        for (int i = 0; i < count; ++i)
            if (!funciones::cv_imwrite_unicode(path(QStringLiteral("in/f%1.png").arg(i)), photo + cv::Scalar::all(i)))
                return false;
        return true;
    }
};

void TestBatchEntradas::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestBatchEntradas::list_read_to_its_end_data()
{
    // A bash command: $0 is the tool, $1 the output folder, $2 and $3 the inputs,
    // $4 a FIFO's path.
    QTest::addColumn<QString>("script");
    QTest::newRow("standard input as -") << R"sh(printf '%s\n' "$2" "$3" | "$0" batch --list - --out "$1")sh";
    QTest::newRow("a pipe as /dev/stdin") << R"sh(printf '%s\n' "$2" "$3" | "$0" batch --list /dev/stdin --out "$1")sh";
    QTest::newRow("a process substitution") << R"sh("$0" batch --list <(printf '%s\n' "$2" "$3") --out "$1")sh";
    QTest::newRow("a named FIFO") << R"sh(mkfifo "$4" && { printf '%s\n' "$2" "$3" > "$4" & } &&
        "$0" batch --list "$4" --out "$1"; status=$?; wait; exit $status)sh";
}

// Both listed images are done (a size-0 file was taken for an empty list).
void TestBatchEntradas::list_read_to_its_end()
{
    QFETCH(QString, script);
    QVERIFY(write_photos(2));
    const CliResult r = run_program("bash",
        { "-c", script, lumora_cli_path(), path("out"), path("in/f0.png"), path("in/f1.png"), path("list.fifo") },
        clean_environment());
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QVERIFY2(r.err.contains("2 done, 0 skipped, 0 failed of 2"), qPrintable(r.err));
    QStringList done;
    for (const auto &row : read_manifest(path("out/lumora-manifest.csv")))
        if (row.at("status") == "done")
            done << row.at("input");
    done.sort();
    QCOMPARE(done, QStringList({ path("in/f0.png"), path("in/f1.png") }));
}

// A path that is a regular file one moment and a FIFO the next: reading it gives a
// result or a refusal every time, never waits for a writer that will not come. A
// reader stuck in the FIFO is freed by opening it for writing once the bound for a
// hang has passed.
void TestBatchEntradas::swapped_for_a_fifo_never_hangs()
{
    const QByteArray target = QFile::encodeName(path("swapped.png"));
    const QByteArray regular = QFile::encodeName(path("regular.png"));
    const QByteArray fifo = QFile::encodeName(path("fifo.png"));
    const QByteArray staged = QFile::encodeName(path("staged"));
    QVERIFY(write_file_bytes(path("regular.png"), "not a picture, but a regular file"));
    QVERIFY(::mkfifo(fifo.constData(), 0644) == 0);

    std::atomic<bool> stop { false };
    std::atomic<int> reads { 0 };
    std::atomic<int> refused_fifo { 0 };
    // Swaps in one step (a new name renamed over the target), so the path always exists.
    std::thread swapper([&] {
        while (!stop) {
            for (const QByteArray &source : { regular, fifo }) {
                ::unlink(staged.constData());
                if (::link(source.constData(), staged.constData()) == 0)
                    ::rename(staged.constData(), target.constData());
            }
        }
    });
    const int attempts = 20000;
    std::thread reader([&] {
        for (int i = 0; i < attempts; ++i) {
            const funciones::ImageRead read = funciones::read_image_file(path("swapped.png"));
            refused_fifo += read.failure.cause == funciones::ReadFailure::Cause::not_regular_file;
            ++reads;
        }
    });
    // The reads take a second or two; only a hang reaches the bound.
    (void)test_wait::until([&] { return reads >= attempts; });
    const int finished = reads;
    stop = true;
    swapper.join();
    // Free a reader stuck waiting for a writer, so that the test itself ends.
    while (reads < attempts) {
        const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        QTest::qWait(20);
    }
    reader.join();
    QVERIFY2(finished == attempts,
        qPrintable(QStringLiteral("the reader hung in a FIFO after %1 of %2 reads").arg(finished).arg(attempts)));
    // The race was run: some reads met the FIFO and refused it.
    QVERIFY(refused_fifo > 0);
}

void TestBatchEntradas::stepped_slurm_arrays_cover_every_image_data()
{
    // The tasks' indices and the variables Slurm sets for the array (MAX and STEP are
    // left out where empty, as an older Slurm does).
    QTest::addColumn<QList<int>>("ids");
    QTest::addColumn<QString>("max");
    QTest::addColumn<QString>("step");
    QTest::newRow("--array=0-10:2") << QList<int> { 0, 2, 4, 6, 8, 10 } << "10"
                                    << "2";
    QTest::newRow("--array=1-13:4") << QList<int> { 1, 5, 9, 13 } << "13"
                                    << "4";
    QTest::newRow("--array=3-5, no MAX or STEP") << QList<int> { 3, 4, 5 } << QString() << QString();
    QTest::newRow("--array=4-4:3, one task") << QList<int> { 4 } << "4"
                                             << "3";
}

// Every task makes its own shard, and together they do each image exactly once.
void TestBatchEntradas::stepped_slurm_arrays_cover_every_image()
{
    QFETCH(QList<int>, ids);
    QFETCH(QString, max);
    QFETCH(QString, step);
    const int count = 9;
    QVERIFY(write_photos(count));
    QMap<QString, int> done;
    for (int k = 0; k < ids.size(); ++k) {
        QProcessEnvironment env = clean_environment();
        env.insert("SLURM_ARRAY_TASK_ID", QString::number(ids[k]));
        env.insert("SLURM_ARRAY_TASK_MIN", QString::number(ids.first()));
        env.insert("SLURM_ARRAY_TASK_COUNT", QString::number(ids.size()));
        if (!max.isEmpty())
            env.insert("SLURM_ARRAY_TASK_MAX", max);
        if (!step.isEmpty())
            env.insert("SLURM_ARRAY_TASK_STEP", step);
        const CliResult r = run_cli({ "batch", path("in"), "--out", path("out") }, env);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("shard %1/%2 from the Slurm job array").arg(k).arg(ids.size())),
            qPrintable(r.err));
        for (const auto &row :
            read_manifest(path(QStringLiteral("out/lumora-manifest-%1-of-%2.csv").arg(k).arg(ids.size())))) {
            QCOMPARE(row.at("status"), QString("done"));
            ++done[row.at("input")];
        }
    }
    QCOMPARE(done.size(), count);
    for (auto it = done.cbegin(); it != done.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
}

void TestBatchEntradas::slurm_variables_that_make_no_shard_data()
{
    // NAME=VALUE pairs; the message names what is wrong.
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("says");
    QTest::newRow("the task's index alone")
        << QStringList { "SLURM_ARRAY_TASK_ID=3" } << "SLURM_ARRAY_TASK_ID set without SLURM_ARRAY_TASK_MIN";
    QTest::newRow("no count") << QStringList { "SLURM_ARRAY_TASK_ID=3", "SLURM_ARRAY_TASK_MIN=0" }
                              << "without SLURM_ARRAY_TASK_COUNT";
    QTest::newRow("the array's size alone")
        << QStringList { "SLURM_ARRAY_TASK_COUNT=4" } << "without SLURM_ARRAY_TASK_ID";
    QTest::newRow("a list, not a stepped range (--array=1,2,7)") << QStringList { "SLURM_ARRAY_TASK_ID=2",
        "SLURM_ARRAY_TASK_MIN=1", "SLURM_ARRAY_TASK_MAX=7", "SLURM_ARRAY_TASK_COUNT=3", "SLURM_ARRAY_TASK_STEP=1" }
                                                                 << "not an evenly stepped range";
    QTest::newRow("an index off the step") << QStringList { "SLURM_ARRAY_TASK_ID=3", "SLURM_ARRAY_TASK_MIN=0",
        "SLURM_ARRAY_TASK_MAX=10", "SLURM_ARRAY_TASK_COUNT=6", "SLURM_ARRAY_TASK_STEP=2" }
                                           << "makes no shard";
    QTest::newRow("an index past the array") << QStringList { "SLURM_ARRAY_TASK_ID=12", "SLURM_ARRAY_TASK_MIN=0",
        "SLURM_ARRAY_TASK_COUNT=6", "SLURM_ARRAY_TASK_STEP=2" }
                                             << "makes no shard";
}

// Wrong usage, before any image: never the whole dataset taken by every task.
void TestBatchEntradas::slurm_variables_that_make_no_shard()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, says);
    QVERIFY(write_photos(2));
    QProcessEnvironment env = clean_environment();
    for (const QString &pair : variables)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    const CliResult r = run_cli({ "batch", path("in"), "--out", path("out") }, env);
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains(says) && r.err.count('\n') == 1, qPrintable(r.err));
    QVERIFY(!QFileInfo::exists(path("out")));
}

void TestBatchEntradas::memory_limit_variable_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    QTest::newRow("bytes") << "4000000000" << 0 << QString();
    QTest::newRow("with a unit and blanks") << " 4G " << 0 << QString();
    QTest::newRow("set but empty: no cap") << "" << 0 << QString();
    QTest::newRow("a unit, too little") << "2M" << 1 << " MB, 2 MB available";
    QTest::newRow("bytes, too little") << "2000000" << 1 << " MB, 2 MB available";
    for (const char *wrong : { "2e6", "-1", "0", "1.5G", "2MB", "text", "99999999999999999999999", "17179869184T" })
        QTest::newRow(qPrintable(QStringLiteral("refused: %1").arg(wrong)))
            << wrong << 2 << QStringLiteral("LUMORA_MEMORY_LIMIT must be a number of bytes greater than 0");
}

void TestBatchEntradas::memory_limit_variable()
{
    QFETCH(QString, value);
    QFETCH(int, code);
    QFETCH(QString, says);
    cv::Mat noise(300, 400, CV_8UC3);
    cv::randu(noise, 0, 256);
    QVERIFY(funciones::cv_imwrite_unicode(path("ojo.png"), noise));
    QProcessEnvironment env = clean_environment();
    env.insert("LUMORA_MEMORY_LIMIT", value);
    const CliResult r = run_cli({ "restore", path("ojo.png"), path("salida.png") }, env);
    QVERIFY2(r.code == code, qPrintable(r.err));
    QCOMPARE(QFileInfo::exists(path("salida.png")), code == 0);
    if (!says.isEmpty())
        QVERIFY2(r.err.contains(says) && r.err.count('\n') == 1, qPrintable(r.err));
    else
        QCOMPARE(r.err, QString());
}

QTEST_GUILESS_MAIN(TestBatchEntradas)
#include "tst_batch_entradas.moc"
