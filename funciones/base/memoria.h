#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace funciones {

// Bytes this process may still allocate: the smallest of
//  - the system's available memory (MemAvailable in /proc/meminfo);
//  - for the process's memory cgroup and each of its ancestors, its limit (v2 memory.max,
//    v1 memory.limit_in_bytes; "max" means none) less that cgroup's current usage
//    (memory.current, memory.usage_in_bytes);
//  - the address-space limit (RLIMIT_AS, as `ulimit -v` or `prlimit --as` set it) less the
//    process's current virtual size;
//  - the environment variable LUMORA_MEMORY_LIMIT, when parse_memory_limit accepts it: a
//    cap the user sets for Lumora, e.g. on a shared machine (tests use it to fake a small
//    machine without touching the system). A value it does not accept is left out here;
//    the command-line tool refuses to start with one.
// Sources that cannot be read are left out; when none can, the result is SIZE_MAX (unknown:
// nothing is refused). Reads the files anew on every call.
[[nodiscard]] std::size_t available_memory_bytes();

// A byte count as LUMORA_MEMORY_LIMIT takes it: a whole number greater than 0, optionally
// followed by K, M, G or T (either case; multiples of 1024), blanks around it allowed.
// Nothing for anything else: a sign, a fraction, an exponent, other letters, a value
// beyond 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_memory_limit(const QByteArray &text);

// The same computation over the files below `root` ("<root>/proc/meminfo",
// "<root>/proc/self/cgroup", "<root>/proc/self/mountinfo", "<root>/proc/self/limits",
// "<root>/proc/self/status" and the cgroup files under the mount points that mountinfo names,
// also below `root`). The environment variable is not read. For tests.
[[nodiscard]] std::size_t available_memory_bytes_below(const QString &root);

// An estimate of peak memory from the bytes a computation's buffers take: a little above
// them (5 %), plus what the C library and the threads add around a large call, so that
// work that passes the check does not then run out. Saturates at SIZE_MAX instead of
// overflowing. The restoration's estimate (dehaze.h) and the one below use it.
[[nodiscard]] std::size_t padded_estimate(double bytes);

// Peak bytes that apply_clahe_bgr allocates for an image of rows × cols samples of
// `channels` channels and OpenCV depth `depth` (CV_8U, …, CV_64F), result included, input
// not: the 8-bit copy (and the floating one it goes through), the Lab image and its planes,
// the equalised lightness and the result. Keep it in step with clahe.cpp.
[[nodiscard]] std::size_t enhancement_memory_bytes(int rows, int cols, int channels, int depth);

// A byte count for messages: "1.5 GB", "730 MB", "12 KB", "512 B" (powers of 1024, one
// decimal from GB on).
[[nodiscard]] QString format_bytes(std::size_t bytes);

} // namespace funciones
