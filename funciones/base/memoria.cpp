#include "memoria.h"

#include "recursos.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QStringList>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace funciones {

namespace {

constexpr std::size_t unknown = std::numeric_limits<std::size_t>::max();

QList<QByteArray> read_lines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().split('\n');
}

std::optional<std::uint64_t> to_number(const QByteArray &text)
{
    bool ok = false;
    const qulonglong value = text.trimmed().toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// "Key:   1234 kB" lines of /proc/meminfo and /proc/self/status, in bytes.
std::optional<std::uint64_t> kib_field(const QString &path, const QByteArray &key)
{
    for (const QByteArray &line : read_lines(path)) {
        if (!line.startsWith(key + ':'))
            continue;
        const QList<QByteArray> parts = line.mid(key.size() + 1).simplified().split(' ');
        const auto kib = to_number(parts.value(0));
        if (!kib)
            return std::nullopt;
        return *kib * 1024;
    }
    return std::nullopt;
}

// A one-value cgroup file; "max" (no limit in cgroup v2) reads as unknown.
std::optional<std::uint64_t> single_value(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll().trimmed();
    if (text == "max")
        return unknown;
    return to_number(text);
}

// mountinfo writes blanks and backslashes in paths as three-digit octal escapes.
QString unescape_mount_path(const QByteArray &field)
{
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(static_cast<char>(code));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

struct CgroupMount {
    QString root; // the folder of the hierarchy that is mounted
    QString mount_point;
};

// The mount of cgroup v2 (`v1_memory` false) or of v1's memory controller (true).
std::optional<CgroupMount> find_mount(const QString &root, bool v1_memory)
{
    for (const QByteArray &line : read_lines(root + QStringLiteral("/proc/self/mountinfo"))) {
        const QList<QByteArray> fields = line.split(' ');
        const int dash = fields.indexOf("-");
        if (dash < 6 || dash + 3 >= fields.size())
            continue;
        const QByteArray &type = fields[dash + 1];
        if (v1_memory) {
            if (type != "cgroup" || !fields.value(dash + 3).split(',').contains("memory"))
                continue;
        } else if (type != "cgroup2") {
            continue;
        }
        return CgroupMount { unescape_mount_path(fields[3]), unescape_mount_path(fields[4]) };
    }
    return std::nullopt;
}

// The process's cgroup path in v2 ("0::/path") or in v1's memory hierarchy ("N:…memory…:/path").
std::optional<QString> own_cgroup(const QString &root, bool v1_memory)
{
    for (const QByteArray &line : read_lines(root + QStringLiteral("/proc/self/cgroup"))) {
        const int first = line.indexOf(':');
        const int second = line.indexOf(':', first + 1);
        if (first < 0 || second < 0)
            continue;
        const QByteArray controllers = line.mid(first + 1, second - first - 1);
        const bool match = v1_memory ? controllers.split(',').contains("memory")
                                     : (line.left(first) == "0" && controllers.isEmpty());
        if (match)
            return QFile::decodeName(line.mid(second + 1));
    }
    return std::nullopt;
}

// The least headroom (limit less usage) over the process's cgroup and its ancestors up to
// the mount point: a parent's limit binds its children too.
std::size_t cgroup_headroom(const QString &root, bool v1_memory)
{
    const auto mount = find_mount(root, v1_memory);
    const auto path = own_cgroup(root, v1_memory);
    if (!mount || !path)
        return unknown;
    // Inside a cgroup namespace or a container, the mounted folder may be the process's own
    // cgroup; the path from /proc/self/cgroup then starts with the mount's root or is "/".
    QString relative = *path;
    if (mount->root != QLatin1String("/") && relative.startsWith(mount->root))
        relative = relative.mid(mount->root.size());
    const QString top = root + mount->mount_point;
    QString folder = top + relative;
    while (folder.endsWith(QLatin1Char('/')) && folder.size() > top.size())
        folder.chop(1);

    const QString limit_name = v1_memory ? QStringLiteral("/memory.limit_in_bytes") : QStringLiteral("/memory.max");
    const QString usage_name = v1_memory ? QStringLiteral("/memory.usage_in_bytes") : QStringLiteral("/memory.current");
    std::size_t least = unknown;
    for (;;) {
        const auto limit = single_value(folder + limit_name);
        const auto usage = single_value(folder + usage_name);
        if (limit && *limit != unknown) {
            const std::uint64_t used = usage && *usage != unknown ? *usage : 0;
            const std::uint64_t headroom = *limit > used ? *limit - used : 0;
            least = std::min<std::uint64_t>(least, headroom);
        }
        if (folder.size() <= top.size())
            break;
        const int slash = folder.lastIndexOf(QLatin1Char('/'));
        if (slash < top.size())
            break;
        folder.truncate(std::max(slash, static_cast<int>(top.size())));
    }
    return least;
}

// RLIMIT_AS's soft value less the process's virtual size.
std::size_t address_space_headroom(const QString &root)
{
    for (const QByteArray &line : read_lines(root + QStringLiteral("/proc/self/limits"))) {
        if (!line.startsWith("Max address space"))
            continue;
        const QByteArray soft = line.mid(int(sizeof("Max address space")) - 1).simplified().split(' ').value(0);
        if (soft == "unlimited")
            return unknown;
        const auto limit = to_number(soft);
        if (!limit)
            return unknown;
        const std::uint64_t used = kib_field(root + QStringLiteral("/proc/self/status"), "VmSize").value_or(0);
        return *limit > used ? *limit - used : 0;
    }
    return unknown;
}

// Byte counts are estimated in double arithmetic (a 2³¹ × 2³¹ image overflows 64 bits) and
// saturate at SIZE_MAX.
std::size_t to_size(double bytes)
{
    if (!(bytes < static_cast<double>(unknown)))
        return unknown;
    return static_cast<std::size_t>(std::ceil(bytes));
}

// What the C library and the threads add around a large call: thread stacks, per-thread
// arenas, OpenCV's and FFTW's small buffers.
constexpr double fixed_overhead = 16.0 * 1024 * 1024;
// The estimates sit this far above what was measured.
constexpr double margin = 1.05;

} // namespace

std::size_t available_memory_bytes_below(const QString &root)
{
    std::size_t least = unknown;
    if (const auto available = kib_field(root + QStringLiteral("/proc/meminfo"), "MemAvailable"))
        least = std::min<std::uint64_t>(least, *available);
    least = std::min(least, cgroup_headroom(root, false));
    least = std::min(least, cgroup_headroom(root, true));
    least = std::min(least, address_space_headroom(root));
    return least;
}

std::optional<std::uint64_t> parse_memory_limit(const QByteArray &text)
{
    QByteArray digits = text.trimmed();
    int shift = 0;
    if (!digits.isEmpty()) {
        const int unit = QByteArray("KMGT").indexOf(static_cast<char>(std::toupper(digits.back())));
        if (unit >= 0) {
            shift = 10 * (unit + 1);
            digits.chop(1);
        }
    }
    if (digits.isEmpty() || !std::all_of(digits.cbegin(), digits.cend(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const qulonglong value = digits.toULongLong(&ok);
    if (!ok || value == 0 || value > (std::numeric_limits<std::uint64_t>::max() >> shift))
        return std::nullopt;
    return static_cast<std::uint64_t>(value) << shift;
}

std::size_t available_memory_bytes()
{
    fit_address_space_limit();
    std::size_t least = available_memory_bytes_below(QString());
    // Under an address-space limit, the stacks of the threads a work starts take
    // their share of it before any buffer does.
    if (const std::size_t headroom = address_space_headroom(QString()); headroom != unknown) {
        const std::size_t stacks = to_size(static_cast<double>(thread_stack_bytes()) * thread_count());
        least = std::min(least, headroom > stacks ? headroom - stacks : 0);
    }
    if (const auto cap = parse_memory_limit(qgetenv("LUMORA_MEMORY_LIMIT")))
        least = std::min<std::uint64_t>(least, *cap);
    return least;
}

std::size_t padded_estimate(double bytes)
{
    return to_size(bytes * margin + fixed_overhead);
}

std::size_t enhancement_memory_bytes(int rows, int cols, int channels, int depth)
{
    if (rows <= 0 || cols <= 0 || channels <= 0)
        return 0;
    const double pixels = static_cast<double>(rows) * cols;
    // The 8-bit copy lives through the whole call; a floating or signed input also goes
    // through a 32-bit floating copy first (together five bytes a sample at that moment).
    const double as_8bit = depth == CV_8U ? 0.0 : pixels * channels;
    const double conversion = depth == CV_8U || depth == CV_16U ? as_8bit : pixels * channels * 5.0;
    // Then, next to the 8-bit copy: Lab (3 bytes a pixel), its three planes (3), the
    // equalised lightness or the padded copy CLAHE makes of a size its tiles do not divide
    // (2), and the result (3).
    const double equalisation = as_8bit + pixels * 11.0;
    return padded_estimate(std::max(conversion, equalisation));
}

QString format_bytes(std::size_t bytes)
{
    constexpr double kib = 1024.0;
    const double value = static_cast<double>(bytes);
    if (value >= kib * kib * kib)
        return QString::number(value / (kib * kib * kib), 'f', 1) + QStringLiteral(" GB");
    if (value >= kib * kib)
        return QString::number(std::llround(value / (kib * kib))) + QStringLiteral(" MB");
    if (value >= kib)
        return QString::number(std::llround(value / kib)) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}

} // namespace funciones
