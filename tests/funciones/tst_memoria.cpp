#include "funciones/base/memoria.h"
#include "funciones/restauracion/dehaze.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/core.hpp>

#include <cstdint>
#include <limits>

using namespace funciones;

namespace {

// The largest size_t has two meanings in these tests: no figure could be read, and an estimate too
// large to represent.
constexpr std::size_t unknown = std::numeric_limits<std::size_t>::max();
// The 64-bit type matters: products such as 3 * 1024 * mib exceed 32 bits and are computed in the
// type of this constant.
constexpr std::uint64_t mib = 1024 * 1024;

// mountinfo lines as a hybrid system writes them: cgroup v2 at /sys/fs/cgroup/unified
// (or /sys/fs/cgroup on a pure v2 system), v1's memory controller at /sys/fs/cgroup/memory.
const QByteArray v2_mount = "41 31 0:38 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";
// The memory controller stands between a plain file system and the cpu controller, so a reader
// that takes the first line, or just any cgroup line, finds the wrong folder.
const QByteArray v1_mount = "22 1 0:20 / / rw - ext4 /dev/vda rw\n"
                            "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                            "36 31 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

// MemFree is deliberately a different number from MemAvailable, so a reader that picks the wrong
// row gives a result that no test row expects.
QByteArray meminfo(std::uint64_t available_kib)
{
    return "MemTotal:       32000000 kB\nMemFree:         1000000 kB\nMemAvailable:   "
        + QByteArray::number(qulonglong(available_kib)) + " kB\nBuffers:          10000 kB\n";
}

// Only the soft limit varies. It is padded to 21 characters to keep the columns aligned, and the
// hard limit stays unlimited, so a finite result must come from the soft column.
QByteArray limits(const QByteArray &address_space)
{
    return "Limit                     Soft Limit           Hard Limit           Units     \n"
           "Max data size             unlimited            unlimited            bytes     \n"
           "Max address space         "
        + address_space.leftJustified(21) + "unlimited            bytes     \n";
}

} // namespace

// Qt Test pairs each test with its table by name, the test's name plus _data, so the two must be
// renamed together. Slots run in the order they are declared.
class TestMemoria : public QObject {
    Q_OBJECT

private slots:
    void available_from_files_data();
    void available_from_files();
    void cap_from_environment();
    void this_machine_reports_something();

    void estimates_grow_with_the_image_data();
    void estimates_grow_with_the_image();
    void estimates_follow_the_buffers();
    void empty_and_enormous_sizes();

    void byte_counts_for_messages_data();
    void byte_counts_for_messages();
};

// Each row lays out a fake /proc and /sys/fs/cgroup: "path=content" entries.
void TestMemoria::available_from_files_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<qulonglong>("expected");

    // The path ends at the first equals sign, so content may hold more of them but a path may not.
    const auto entry = [](const QString &path, const QByteArray &content) {
        return path + QLatin1Char('=') + QString::fromLatin1(content);
    };
    // The argument is in KiB: 8 * 1024 * 1024 KiB is 8 GiB, the same amount as eight_g in bytes.
    // Rows that expect eight_g are those where no other limit is tighter.
    const QString mem8g = entry("proc/meminfo", meminfo(8 * 1024 * 1024));
    const qulonglong eight_g = 8ull * 1024 * mib;

    QTest::newRow("nothing readable: unknown") << QStringList {} << qulonglong(unknown);
    QTest::newRow("MemAvailable only") << QStringList { mem8g } << eight_g;
    // MemFree is no substitute for the missing row: the result must be unknown, not 500 kB.
    QTest::newRow("meminfo without MemAvailable")
        << QStringList { entry("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\n") } << qulonglong(unknown);

    const QString v2_self = entry("proc/self/cgroup", "0::/user.slice/job\n");
    const QString v2_mi = entry("proc/self/mountinfo", v2_mount);
    // 2147483648 - 536870912 = 1610612736 bytes, which is 1536 MiB and less than the 8 GiB of
    // MemAvailable, so the group's remainder wins.
    QTest::newRow("v2 limit less usage") << QStringList { mem8g, v2_self, v2_mi,
        entry("sys/fs/cgroup/user.slice/job/memory.max", "2147483648\n"),
        entry("sys/fs/cgroup/user.slice/job/memory.current", "536870912\n") }
                                         << qulonglong(1536 * mib);
    QTest::newRow("v2 max: no limit") << QStringList { mem8g, v2_self, v2_mi,
        entry("sys/fs/cgroup/user.slice/job/memory.max", "max\n"),
        entry("sys/fs/cgroup/user.slice/job/memory.current", "536870912\n") }
                                      << eight_g;
    // The child sets no limit, so its ancestors have to be read too: the parent leaves 1073741824
    // - 268435456 = 805306368 bytes, or 768 MiB.
    QTest::newRow("v2 parent's limit binds a child without one")
        << QStringList { mem8g, v2_self, v2_mi, entry("sys/fs/cgroup/user.slice/job/memory.max", "max\n"),
               entry("sys/fs/cgroup/user.slice/job/memory.current", "100\n"),
               entry("sys/fs/cgroup/user.slice/memory.max", "1073741824\n"),
               entry("sys/fs/cgroup/user.slice/memory.current", "268435456\n") }
        << qulonglong(768 * mib);
    // The group would allow 64 GiB, but the machine has 8 GiB available, and the smaller figure
    // counts.
    QTest::newRow("v2 limit above MemAvailable")
        << QStringList { mem8g, v2_self, v2_mi, entry("sys/fs/cgroup/user.slice/job/memory.max", "68719476736\n"),
               entry("sys/fs/cgroup/user.slice/job/memory.current", "0\n") }
        << eight_g;
    // The remainder has to stop at 0. An unsigned 1000 - 4000 would wrap to a huge number, and
    // MemAvailable would then wrongly be taken as the smaller.
    QTest::newRow("v2 usage over the limit")
        << QStringList { mem8g, v2_self, v2_mi, entry("sys/fs/cgroup/user.slice/job/memory.max", "1000\n"),
               entry("sys/fs/cgroup/user.slice/job/memory.current", "4000\n") }
        << qulonglong(0);
    QTest::newRow("v2 files missing (controller not enabled)") << QStringList { mem8g, v2_self, v2_mi } << eight_g;

    // The memory entry is neither first nor last, and its path differs from the cpu one, so the
    // line must be chosen by controller name.
    const QString v1_self = entry("proc/self/cgroup", "5:cpu,cpuacct:/other\n4:memory:/slurm/job_7\n0::/\n");
    const QString v1_mi = entry("proc/self/mountinfo", v1_mount);
    QTest::newRow("v1 limit less usage") << QStringList { mem8g, v1_self, v1_mi,
        entry("sys/fs/cgroup/memory/slurm/job_7/memory.limit_in_bytes", "2147483648\n"),
        entry("sys/fs/cgroup/memory/slurm/job_7/memory.usage_in_bytes", "1073741824\n") }
                                         << qulonglong(1024 * mib);
    // This limit is 2⁶³ - 4096. It needs no special word like v2's max: less the usage it is still
    // far above 8 GiB, so MemAvailable decides.
    QTest::newRow("v1 unlimited (the kernel's huge number)") << QStringList { mem8g, v1_self, v1_mi,
        entry("sys/fs/cgroup/memory/slurm/job_7/memory.limit_in_bytes", "9223372036854771712\n"),
        entry("sys/fs/cgroup/memory/slurm/job_7/memory.usage_in_bytes", "1073741824\n") }
                                                             << eight_g;
    // The job itself is unlimited and its parent leaves 3 GiB - 1 GiB = 2 GiB, so v1 groups are
    // also followed upwards.
    QTest::newRow("v1 ancestor's limit") << QStringList { mem8g, v1_self, v1_mi,
        entry("sys/fs/cgroup/memory/slurm/job_7/memory.limit_in_bytes", "9223372036854771712\n"),
        entry("sys/fs/cgroup/memory/slurm/job_7/memory.usage_in_bytes", "10\n"),
        entry("sys/fs/cgroup/memory/slurm/memory.limit_in_bytes", "3221225472\n"),
        entry("sys/fs/cgroup/memory/slurm/memory.usage_in_bytes", "1073741824\n") }
                                         << qulonglong(2048 * mib);
    QTest::newRow("v1 usage file missing counts as none used") << QStringList { mem8g, v1_self, v1_mi,
        entry("sys/fs/cgroup/memory/slurm/job_7/memory.limit_in_bytes", "1073741824\n") }
                                                               << qulonglong(1024 * mib);
    // The v1 group leaves 3 GiB and the v2 group 1 GiB. Each hierarchy has its own path, /a and
    // /b, to be joined to its own mount point.
    QTest::newRow("v1 and v2 both limit: the smaller")
        << QStringList { mem8g, entry("proc/self/cgroup", "4:memory:/a\n0::/b\n"),
               entry("proc/self/mountinfo",
                   "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                   "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"),
               entry("sys/fs/cgroup/memory/a/memory.limit_in_bytes", "3221225472\n"),
               entry("sys/fs/cgroup/memory/a/memory.usage_in_bytes", "0\n"),
               entry("sys/fs/cgroup/unified/b/memory.max", "1073741824\n"),
               entry("sys/fs/cgroup/unified/b/memory.current", "0\n") }
        << qulonglong(1024 * mib);
    // In a container the mounted folder is the container's own cgroup: the path in
    // /proc/self/cgroup starts with the mount's root.
    QTest::newRow("container: mount root is the own cgroup")
        << QStringList { mem8g, entry("proc/self/cgroup", "0::/docker/abc\n"),
               entry("proc/self/mountinfo", "41 31 0:38 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"),
               entry("sys/fs/cgroup/memory.max", "536870912\n"), entry("sys/fs/cgroup/memory.current", "0\n") }
        << qulonglong(512 * mib);
    // mountinfo writes a blank as the octal escape \040. The doubled backslash puts that escape
    // into the file as it stands, while the folder on disk has a real blank, so the reader must
    // decode it.
    QTest::newRow("mount point with a blank") << QStringList { mem8g, entry("proc/self/cgroup", "0::/j\n"),
        entry("proc/self/mountinfo", "41 31 0:38 / /cg\\040two rw - cgroup2 cgroup2 rw\n"),
        entry("cg two/j/memory.max", "1048576\n"), entry("cg two/j/memory.current", "0\n") }
                                              << qulonglong(mib);

    // 4 GiB less the VmSize of 1048576 kB, which is 1 GiB, leaves 3072 MiB. VmPeak comes first
    // with a larger value and must not be taken for the current size.
    QTest::newRow("address-space limit less virtual size")
        << QStringList { mem8g, entry("proc/self/limits", limits("4294967296")),
               entry("proc/self/status", "Name:\tlumora\nVmPeak:\t 2000000 kB\nVmSize:\t 1048576 kB\n") }
        << qulonglong(3072 * mib);
    QTest::newRow("address space unlimited") << QStringList { mem8g, entry("proc/self/limits", limits("unlimited")),
        entry("proc/self/status", "VmSize:\t 1048576 kB\n") }
                                             << eight_g;
}

void TestMemoria::available_from_files()
{
    QFETCH(QStringList, files);
    QFETCH(qulonglong, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (const QString &item : files) {
        // Splitting at the first equals sign undoes what the entry lambda joined; the rest of the
        // string is the content.
        const int eq = item.indexOf(QLatin1Char('='));
        const QString path = root.filePath(item.left(eq));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        // The file object lives for one turn of the loop, so its destructor closes and flushes the
        // file before the function under test reads it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(item.mid(eq + 1).toLatin1());
    }
    QCOMPARE(qulonglong(available_memory_bytes_below(root.path())), expected);
}

void TestMemoria::cap_from_environment()
{
    const qulonglong uncapped = available_memory_bytes();
    qputenv("LUMORA_MEMORY_LIMIT", "12345");
    const qulonglong capped = available_memory_bytes();
    qputenv("LUMORA_MEMORY_LIMIT", "not a number");
    const qulonglong ignored = available_memory_bytes();
    // The variable is removed before the comparisons because a failed QCOMPARE or QVERIFY returns
    // at once, and the cap would then stay in force for the tests that follow.
    qunsetenv("LUMORA_MEMORY_LIMIT");
    QCOMPARE(capped, qulonglong(12345));
    // A value that is not a number must leave the result uncapped, not turn into a cap of 0.
    QVERIFY(ignored > 12345);
    QVERIFY(uncapped > 12345);
}

// The real files of this machine are read: some memory is available, and no more than
// MemAvailable says.
void TestMemoria::this_machine_reports_something()
{
    const std::size_t available = available_memory_bytes();
    QVERIFY(available > 0);
    QFile f("/proc/meminfo");
    // Where the file cannot be opened, for instance on a system without /proc, only the check
    // above for a result over zero applies.
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray text = f.readAll();
        const int at = text.indexOf("MemAvailable:");
        QVERIFY(at >= 0);
        // 13 is the length of the searched label with its colon. The slice runs from there to the
        // end of the line, then loses its unit and blanks before it is converted.
        const qulonglong kib
            = text.mid(at + 13, text.indexOf('\n', at) - at - 13).replace("kB", "").trimmed().toULongLong();
        // Other processes may free memory between the two reads; allow a little.
        QVERIFY(available <= (kib + 512 * 1024) * 1024);
    }
}

void TestMemoria::estimates_grow_with_the_image_data()
{
    QTest::addColumn<int>("depth");
    QTest::newRow("8-bit") << CV_8U;
    QTest::newRow("16-bit") << CV_16U;
    QTest::newRow("float") << CV_32F;
    QTest::newRow("double") << CV_64F;
}

void TestMemoria::estimates_grow_with_the_image()
{
    QFETCH(int, depth);
    // Both functions share one signature, so a single loop can hold them to the same rules: wider
    // or taller must cost strictly more.
    for (const auto estimate : { restoration_memory_bytes, enhancement_memory_bytes }) {
        QVERIFY(estimate(1000, 1000, 3, depth) < estimate(2000, 1000, 3, depth));
        QVERIFY(estimate(1000, 1000, 3, depth) < estimate(1000, 2000, 3, depth));
        // Equality is allowed here because working buffers need not depend on the channel count.
        QVERIFY(estimate(1000, 1000, 1, depth) <= estimate(1000, 1000, 3, depth));
    }
    QVERIFY(restoration_memory_bytes(1000, 1000, 3, CV_8U) < restoration_memory_bytes(1000, 1000, 3, CV_64F));
}

// Hand-computed lower bounds from the buffers each function allocates.
void TestMemoria::estimates_follow_the_buffers()
{
    // 16000 × 16000 BGR, 8-bit: the transform buffer 16000 × 16002 doubles (2.05 GB), the
    // filter and the powers it is built from, 8001 × 8001 doubles each (0.51 GB), the
    // result 768 MB.
    const double transform = 16000.0 * 16002 * 8, filter = 2 * 8001.0 * 8001 * 8, result = 16000.0 * 16000 * 3;
    const double restore = double(restoration_memory_bytes(16000, 16000, 3, CV_8U));
    QVERIFY(restore >= transform + filter + result);
    // The three parts add up to about 3.84 GB, so the estimate may reach about 4.80 GB. The upper
    // bound catches a buffer counted twice, which would refuse images that fit.
    QVERIFY(restore <= (transform + filter + result) * 1.25);
    // The result grows with the sample size; the transform does not.
    QVERIFY(double(restoration_memory_bytes(16000, 16000, 3, CV_64F)) >= transform + filter + result * 8);

    // CLAHE of 8-bit BGR: Lab, planes, lightness and result, at least 10 bytes a pixel.
    const double pixels = 4000.0 * 3000;
    const double enhance = double(enhancement_memory_bytes(4000, 3000, 3, CV_8U));
    QVERIFY(enhance >= pixels * 10);
    // For these 12 million pixels the estimate must lie between 120 MB and about 235 MB; the fixed
    // 64 MiB leaves room for costs that do not grow with the image.
    QVERIFY(enhance <= pixels * 14 + 64.0 * mib);
    // A floating input passes through a 32-bit copy and an 8-bit one first.
    QVERIFY(double(enhancement_memory_bytes(4000, 3000, 3, CV_32F)) >= pixels * 3 * 5);
}

// A zero or negative side must give 0, not a wrapped product. At the other end, 65536 × 65536 is
// 2³², which becomes 0 in 32-bit arithmetic, so the sizes must be widened before they are
// multiplied.
void TestMemoria::empty_and_enormous_sizes()
{
    QCOMPARE(restoration_memory_bytes(0, 100, 3, CV_8U), std::size_t(0));
    QCOMPARE(enhancement_memory_bytes(100, 0, 3, CV_8U), std::size_t(0));
    QCOMPARE(restoration_memory_bytes(-5, 100, 3, CV_8U), std::size_t(0));
    // 2³¹ × 2³¹ samples do not fit in 64 bits: the estimate saturates.
    const int most = std::numeric_limits<int>::max();
    // Four channels of 8 bytes bring this to about 2⁶⁷ bytes, beyond a 64-bit size_t.
    QCOMPARE(restoration_memory_bytes(most, most, 4, CV_64F), unknown);
    QCOMPARE(enhancement_memory_bytes(most, most, 4, CV_64F), unknown);
    // One just too big for any machine still reads as a large number, not as a small one.
    QVERIFY(restoration_memory_bytes(65536, 65536, 3, CV_8U) > std::size_t(50) * 1024 * mib);
}

void TestMemoria::byte_counts_for_messages_data()
{
    QTest::addColumn<qulonglong>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("bytes") << qulonglong(512) << "512 B";
    // Units step by 1024 and the remainder of 100 bytes disappears; only the gigabyte row expects
    // a decimal, 3.5 for 3 GiB and 512 MiB.
    QTest::newRow("kilobytes") << qulonglong(12 * 1024 + 100) << "12 KB";
    QTest::newRow("megabytes") << qulonglong(730 * mib + 1000) << "730 MB";
    QTest::newRow("gigabytes") << qulonglong(3 * 1024 * mib + 512 * mib) << "3.5 GB";
}

void TestMemoria::byte_counts_for_messages()
{
    QFETCH(qulonglong, bytes);
    QFETCH(QString, text);
    QCOMPARE(format_bytes(bytes), text);
}

QTEST_GUILESS_MAIN(TestMemoria)
#include "tst_memoria.moc"
