// Replacing an output file: concurrent writers, names planted where a temporary file
// could go, permissions and links of the target, failures, and a writer killed at any
// moment.
#include "../common/waits.h"
#include "funciones/imagen_utils.h"
#include "write_pictures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <vector>

using namespace funciones;

namespace {

cv::Mat noise(int rows, int cols, int seed)
{
    cv::Mat img(rows, cols, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

QByteArray png_bytes(const cv::Mat &img)
{
    std::vector<uchar> buf;
    if (!cv::imencode(".png", img, buf))
        return {};
    return QByteArray(reinterpret_cast<const char *>(buf.data()), int(buf.size()));
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool put(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Reads `count` more of write_helper's report lines; false if it ends or hangs first.
bool read_reports(QProcess &writer, int count)
{
    for (int seen = 0; seen < count;) {
        if (!writer.canReadLine() && !writer.waitForReadyRead(test_wait::hang_ms))
            return false;
        while (seen < count && writer.canReadLine()) {
            writer.readLine();
            ++seen;
        }
    }
    return true;
}

QStringList listing(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

mode_t mode_of(const QString &path)
{
    struct stat st { };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A file-size limit for the test process (what a full disk does to a write: the write
// call fails part way), lifted again when it goes out of scope. SIGXFSZ is ignored
// meanwhile so that the call fails with EFBIG instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &_saved);
        _old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = _saved;
        limit.rlim_cur = bytes;
        _ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &_saved);
        std::signal(SIGXFSZ, _old_handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool ok() const { return _ok; }

private:
    rlimit _saved {};
    void (*_old_handler)(int) = nullptr;
    bool _ok = false;
};

} // namespace

class TestEscritura : public QObject {
    Q_OBJECT

private slots:
    void init();

    void failures_say_why_data();
    void failures_say_why();
    void reasons_in_both_languages();

    void planted_names_are_left_alone_data();
    void planted_names_are_left_alone();
    void permissions_are_kept_data();
    void permissions_are_kept();
    void mode_bits_kept_exactly_data();
    void mode_bits_kept_exactly();
    void non_regular_targets_are_refused_data();
    void non_regular_targets_are_refused();
    void link_to_target_is_kept();

    void concurrent_writers_and_a_reader();
    void killed_writer_leaves_old_or_new_file();
    void stale_temporary_removed_only_when_ours();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString in_tmp(const QString &name) const { return _tmp->filePath(name); }
};

void TestEscritura::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestEscritura::failures_say_why_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<cv::Mat>("image");
    QTest::addColumn<bool>("encoder");
    QTest::addColumn<int>("error");
    const cv::Mat img = noise(40, 50, 1);
    QTest::newRow("no encoder for the extension") << "notas.txt" << img << true << 0;
    QTest::newRow("image the encoder refuses") << "dos.jpg" << cv::Mat(3, 3, CV_8UC2, cv::Scalar::all(1)) << true << 0;
    QTest::newRow("target is a folder") << "carpeta.png" << img << false << EISDIR;
    QTest::newRow("part of the path is a file") << "archivo.txt/ojo.png" << img << false << ENOTDIR;
    QTest::newRow("folder missing") << "no/existe/ojo.png" << img << false << ENOENT;
    // The write call fails part way, as on a full disk.
    QTest::newRow("file too large for the system") << "grande.png" << noise(200, 200, 2) << false << EFBIG;
}

// Every failure leaves the folder as it was (no temporary file) and the target untouched,
// and says why.
void TestEscritura::failures_say_why()
{
    QFETCH(QString, target);
    QFETCH(cv::Mat, image);
    QFETCH(bool, encoder);
    QFETCH(int, error);
    QVERIFY(QDir(_tmp->path()).mkdir("carpeta.png"));
    QVERIFY(put(in_tmp("archivo.txt"), "texto"));
    QVERIFY(put(in_tmp("grande.png"), "old content"));
    const QStringList before = listing(_tmp->path());

    WriteFailure why;
    bool written = true;
    {
        std::unique_ptr<FileSizeLimit> limit;
        if (error == EFBIG) {
            limit = std::make_unique<FileSizeLimit>(4096);
            QVERIFY(limit->ok());
        }
        written = cv_imwrite_unicode(in_tmp(target), image, {}, &why);
    }
    QVERIFY(!written);
    QCOMPARE(why.encoder, encoder);
    QCOMPARE(why.system_error, error);
    QCOMPARE(listing(_tmp->path()), before);
    QCOMPARE(contents(in_tmp("grande.png")), QByteArray("old content"));
    QVERIFY(QFileInfo(in_tmp("carpeta.png")).isDir());
    QVERIFY(!write_failure_reason(why).isEmpty());
}

void TestEscritura::reasons_in_both_languages()
{
    const auto check = [](WriteFailure f, const QString &english, const QString &spanish) {
        QCOMPARE(write_failure_reason(f), english);
        QCOMPARE(write_failure_reason_es(f), spanish);
    };
    check({ false, EACCES }, "permission denied", "permiso denegado");
    check({ false, ENOSPC }, "no space left on the device", "el disco está lleno");
    check({ false, EROFS }, "read-only file system", "el sistema de archivos es de solo lectura");
    check({ false, ENOTDIR }, "a part of the path is not a folder", "una parte de la ruta no es una carpeta");
    check({ true, 0 }, "the image format cannot hold this picture", "el formato no admite esta imagen");
    // Causes without a phrase of ours still say something, on one line.
    const QString other = write_failure_reason({ false, EXDEV });
    QVERIFY(!other.isEmpty() && !other.contains('\n'));
    QVERIFY(write_failure_reason_es({ false, EXDEV }).startsWith("error del sistema"));
}

void TestEscritura::planted_names_are_left_alone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to another file at the old temporary name") << "link";
    QTest::newRow("user's file at the old temporary name") << "file";
    QTest::newRow("folder at the old temporary name") << "folder";
    QTest::newRow("file of the temporary shape, not ours") << "shape";
}

// Nothing placed next to the target is followed, replaced or removed, and the write
// still succeeds.
void TestEscritura::planted_names_are_left_alone()
{
    QFETCH(QString, kind);
    const QString target = in_tmp("ojo.png");
    QVERIFY(put(target, "old content"));
    QVERIFY(put(in_tmp("victima.txt"), "keep me"));
    QString planted = target + ".tmp";
    if (kind == "link")
        QVERIFY(QFile::link(in_tmp("victima.txt"), planted));
    else if (kind == "file")
        QVERIFY(put(planted, "user data"));
    else if (kind == "folder")
        QVERIFY(QDir(_tmp->path()).mkdir("ojo.png.tmp"));
    else {
        planted = target + ".Ab12Cd";
        QVERIFY(put(planted, "user data"));
    }
    const QStringList before = listing(_tmp->path());

    const cv::Mat img = noise(30, 20, 3);
    QVERIFY(cv_imwrite_unicode(target, img));
    QCOMPARE(contents(target), png_bytes(img));
    QCOMPARE(contents(in_tmp("victima.txt")), QByteArray("keep me"));
    QCOMPARE(listing(_tmp->path()), before);
    if (kind == "link")
        QCOMPARE(QFileInfo(planted).symLinkTarget(), in_tmp("victima.txt"));
    else if (kind == "folder")
        QVERIFY(QFileInfo(planted).isDir());
    else
        QCOMPARE(contents(planted), QByteArray("user data"));
}

void TestEscritura::permissions_are_kept_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("owner only") << 0600;
    QTest::newRow("group reads") << 0640;
    QTest::newRow("everyone reads and writes") << 0666;
}

void TestEscritura::permissions_are_kept()
{
    QFETCH(int, mode);
    const QString target = in_tmp("ojo.png");
    QVERIFY(put(target, "old content"));
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(mode)), 0);
    QVERIFY(cv_imwrite_unicode(target, noise(10, 10, 4)));
    QCOMPARE(int(mode_of(target)), mode);

    // A new file gets what the process's file-creation mask allows, as any new file.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    QVERIFY(cv_imwrite_unicode(in_tmp("nuevo.png"), noise(10, 10, 4)));
    QCOMPARE(int(mode_of(in_tmp("nuevo.png"))), int(0666 & ~mask));
}

void TestEscritura::mode_bits_kept_exactly_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("read-only for all") << 0444;
    QTest::newRow("read-only for the owner") << 0400;
    QTest::newRow("no permission at all") << 0000;
    QTest::newRow("set-user-ID") << 04755;
    QTest::newRow("set-group-ID") << 02755;
    QTest::newRow("sticky") << 01644;
    QTest::newRow("set-user-ID and set-group-ID") << 06711;
}

// A target's mode bits, all twelve, come back exactly as they were; where the system
// does not let the writer keep them (or open the target at all), the write is refused
// and the target stays as it was.
void TestEscritura::mode_bits_kept_exactly()
{
    QFETCH(int, mode);
    const QString target = in_tmp("ojo.png");
    QVERIFY(put(target, "old content"));
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(mode)), 0);
    const cv::Mat img = noise(10, 10, 4);
    WriteFailure why;
    const bool written = cv_imwrite_unicode(target, img, {}, &why);
    QCOMPARE(int(mode_of(target)), mode);
    QCOMPARE(listing(_tmp->path()), QStringList { "ojo.png" });
    if (written) {
        QCOMPARE(contents(target), png_bytes(img));
    } else {
        QVERIFY(why.system_error != 0);
        QCOMPARE(contents(target), QByteArray("old content"));
    }
}

void TestEscritura::non_regular_targets_are_refused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("not_regular");
    QTest::addColumn<int>("error");
    QTest::newRow("named pipe") << "fifo" << true << 0;
    QTest::newRow("link to a character device") << "device" << true << 0;
    QTest::newRow("link to a named pipe") << "link to fifo" << true << 0;
    QTest::newRow("loop of links") << "loop" << false << ELOOP;
}

// A pipe, a device or a loop of links named as the output is never replaced by a
// regular file: the write is refused with a reason, and everything stays as it was.
void TestEscritura::non_regular_targets_are_refused()
{
    QFETCH(QString, kind);
    QFETCH(bool, not_regular);
    QFETCH(int, error);
    const QString target = in_tmp("ojo.png");
    const QByteArray target_name = QFile::encodeName(target);
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(target_name.constData(), 0644), 0);
    } else if (kind == "device") {
        QVERIFY(QFile::link("/dev/null", target));
    } else if (kind == "link to fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(in_tmp("tubo")).constData(), 0644), 0);
        QVERIFY(QFile::link(in_tmp("tubo"), target));
    } else {
        QVERIFY(QFile::link(in_tmp("otro.png"), target));
        QVERIFY(QFile::link(target, in_tmp("otro.png")));
    }
    const QStringList before = listing(_tmp->path());
    struct stat st_before { };
    QCOMPARE(::lstat(target_name.constData(), &st_before), 0);

    WriteFailure why;
    QVERIFY(!cv_imwrite_unicode(target, noise(10, 10, 4), {}, &why));
    QCOMPARE(why.not_regular, not_regular);
    QCOMPARE(why.system_error, error);
    QVERIFY(!write_failure_reason(why).isEmpty());
    QVERIFY(!write_failure_reason_es(why).isEmpty());
    QCOMPARE(listing(_tmp->path()), before);
    struct stat st_after { };
    QCOMPARE(::lstat(target_name.constData(), &st_after), 0);
    QCOMPARE(st_after.st_ino, st_before.st_ino);
    QCOMPARE(st_after.st_mode, st_before.st_mode);
    struct stat null_device { };
    QCOMPARE(::stat("/dev/null", &null_device), 0);
    QVERIFY(S_ISCHR(null_device.st_mode));
}

// Writing through a link replaces the file it points to; the link stays a link.
void TestEscritura::link_to_target_is_kept()
{
    QVERIFY(QDir(_tmp->path()).mkdir("real"));
    const QString real = in_tmp("real/ojo.png");
    QVERIFY(put(real, "old content"));
    QCOMPARE(::chmod(QFile::encodeName(real).constData(), 0640), 0);
    const QString link = in_tmp("enlace.png");
    QVERIFY(QFile::link(real, link));

    const cv::Mat img = noise(12, 14, 5);
    QVERIFY(cv_imwrite_unicode(link, img));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), real);
    QCOMPARE(contents(real), png_bytes(img));
    QCOMPARE(int(mode_of(real)), 0640);
    QCOMPARE(listing(in_tmp("real")), QStringList { "ojo.png" });
    QCOMPARE(listing(_tmp->path()), (QStringList { "enlace.png", "real" }));
}

// Writers of different pictures to one target at once: each succeeds, a reader only
// ever sees a whole picture of one of them, and no temporary file is left.
void TestEscritura::concurrent_writers_and_a_reader()
{
    const QString target = in_tmp("ojo.png");
    constexpr int writers = 8;
    constexpr int rounds = 6;
    std::vector<cv::Mat> images;
    QSet<QByteArray> wholes;
    for (int w = 0; w < writers; ++w) {
        images.push_back(noise(120, 160, 10 + w));
        wholes.insert(png_bytes(images.back()));
    }
    QVERIFY(put(target, png_bytes(images[0])));

    std::atomic<int> failures { 0 };
    std::atomic<bool> writing { true };
    std::atomic<int> reads { 0 };
    std::atomic<int> torn { 0 };
    std::thread reader([&] {
        while (writing) {
            const QByteArray seen = contents(target);
            ++reads;
            if (!wholes.contains(seen))
                ++torn;
        }
    });
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; ++w)
        pool.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r)
                if (!cv_imwrite_unicode(target, images[static_cast<std::size_t>(w)]))
                    ++failures;
        });
    for (auto &t : pool)
        t.join();
    writing = false;
    reader.join();

    QCOMPARE(failures.load(), 0);
    QCOMPARE(torn.load(), 0);
    QVERIFY(reads.load() > 0);
    QVERIFY(wholes.contains(contents(target)));
    QCOMPARE(listing(_tmp->path()), QStringList { "ojo.png" });
}

// A writer killed at many moments of a write over an existing output: the target is
// always the old file or one of the two complete new ones, and the next write leaves
// nothing behind.
void TestEscritura::killed_writer_leaves_old_or_new_file()
{
    const QString helper = QStringLiteral(LUMORA_BINARY_DIR "/tests/funciones/write_helper");
    QVERIFY(QFileInfo(helper).isExecutable());
    const QString target = in_tmp("salida.png");
    const QByteArray old_bytes = png_bytes(noise(50, 60, 99));
    const QByteArray a = png_bytes(write_helper_picture(1));
    const QByteArray b = png_bytes(write_helper_picture(2));
    // The writer always dies by a kill, so the sanitizer's leak check, which runs at
    // exit, never runs for it: there it may record allocations with the fast unwinder
    // (the last setting of a flag wins), which halves its start.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (env.contains("ASAN_OPTIONS"))
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":fast_unwind_on_malloc=1");

    // How long one write takes here, from the writer's own reports (a sanitizer build
    // on a busy machine is many times slower than a plain one on an idle machine).
    int write_ms = 1;
    {
        QProcess writer;
        writer.setProcessEnvironment(env);
        writer.start(helper, { in_tmp("probe.png") });
        QVERIFY(writer.waitForStarted(test_wait::hang_ms));
        QVERIFY(read_reports(writer, 2)); // "ready" and a first write, which may pay for first use
        QElapsedTimer clock;
        clock.start();
        QVERIFY(read_reports(writer, 4));
        write_ms = std::max(1, int(clock.elapsed() / 4));
        writer.kill();
        QVERIFY(writer.waitForFinished(test_wait::hang_ms));
    }
    QVERIFY(QFile::remove(in_tmp("probe.png")));
    QVERIFY(put(target, old_bytes));

    // Each kill moment follows what the writer reports: after none or one whole write,
    // then part way into the next one, spread over one write. Every other moment comes
    // after a whole write, so new files are seen however the timing falls.
    int saw_old = 0;
    int saw_new = 0;
    constexpr int moments = 60;
    for (int i = 0; i < moments; ++i) {
        QProcess writer;
        writer.setProcessEnvironment(env);
        writer.start(helper, { target });
        QVERIFY(writer.waitForStarted(test_wait::hang_ms));
        // "ready" (the pictures are made), then one "wrote" per whole write.
        QVERIFY(read_reports(writer, 1 + i % 2));
        if (const int into_the_write = (i * 37) % write_ms; into_the_write > 0)
            QTest::qSleep(into_the_write);
        writer.kill();
        QVERIFY(writer.waitForFinished(test_wait::hang_ms));
        const QByteArray now = contents(target);
        if (now == old_bytes)
            ++saw_old;
        else if (now == a || now == b)
            ++saw_new;
        else
            QFAIL(
                qPrintable(QStringLiteral("torn target after a kill at moment %1 (%2 bytes)").arg(i).arg(now.size())));
        QVERIFY(writer.exitStatus() == QProcess::CrashExit);
    }
    QVERIFY(saw_new > 0);
    qDebug("kills: %d with the old file, %d with a new one (write_ms %d)", saw_old, saw_new, write_ms);

    QCOMPARE(QProcess::execute(helper, { target, "once" }), 0);
    QCOMPARE(contents(target), a);
    QCOMPARE(listing(_tmp->path()), QStringList { "salida.png" });
}

// A leftover of the temporary shape that carries the writer's mark and that no live
// writer holds is removed by the next write to that target; one without the mark is
// someone else's file and stays.
void TestEscritura::stale_temporary_removed_only_when_ours()
{
    const QString target = in_tmp("ojo.png");
    const QString ours = target + ".x9Y8z7";
    const QString theirs = target + ".Q1w2E3";
    QVERIFY(put(ours, png_bytes(noise(8, 8, 1))));
    QVERIFY(put(theirs, "user data"));
    if (::setxattr(QFile::encodeName(ours).constData(), "user.lumora.temporal", "1", 1, 0) != 0)
        QSKIP("this file system keeps no user attributes, so leftovers are never marked nor removed");
    QVERIFY(cv_imwrite_unicode(target, noise(9, 9, 2)));
    QVERIFY(!QFile::exists(ours));
    QCOMPARE(contents(theirs), QByteArray("user data"));
    // The new target does not keep the mark.
    char mark = 0;
    QVERIFY(::getxattr(QFile::encodeName(target).constData(), "user.lumora.temporal", &mark, 1) < 0);
}

QTEST_GUILESS_MAIN(TestEscritura)
#include "tst_escritura.moc"
