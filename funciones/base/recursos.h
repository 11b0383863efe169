#pragma once

// What the heavy passes run on: the threads they share their work among, the large
// buffers they fill (huge pages where the system offers them), and the lock around
// FFTW's planner. The restoration, the display image and the benchmarks' transforms
// all take these from here.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace funciones {

// Threads the restoration uses: one per core unless set_thread_count chose another
// number (0 goes back to one per core). A restoration reads it as it starts; meant to
// be set once, before the work (a batch gives each image in flight its share of the
// cores). The number of threads never changes a result.
[[nodiscard]] int thread_count();
void set_thread_count(int count);

// Under an address-space limit (RLIMIT_AS, as `ulimit -v` sets it) the process keeps
// to what it can account for: the C library makes no arena per thread (64 MB of
// address space each, taken as threads first allocate) and OpenCV runs its passes on
// the calling thread (its thread pool ends the process when the system refuses it a
// thread). Without a limit nothing changes. Cheap; called before each memory check, so
// a limit set while the process runs is met too.
// Also, new threads get stacks of 2 MiB instead of the stack limit's size (8 MiB
// usually), plenty for the numeric passes and the decoders.
void fit_address_space_limit();

// The address space each new thread reserves for its stack.
[[nodiscard]] std::size_t thread_stack_bytes();

// Runs fn(begin, end, thread) over [0, n): the threads (`most_threads` of them at
// most, numbered from 0) take small contiguous pieces in turn until none is left, so
// that a thread the system pauses for a moment holds up nobody. Each element is
// computed by the same arithmetic whichever thread takes it, so the result depends
// neither on the number of threads nor on who took what. A pass whose per-thread
// buffers were sized by a count gives that count, whatever set_thread_count does
// meanwhile on another thread.
template <typename Fn> void parallel_for_with(int most_threads, int n, const Fn &fn)
{
    const int threads = std::min(std::max(1, most_threads), std::max(1, n));
    if (threads <= 1) {
        fn(0, n, 0);
        return;
    }
    const int piece = std::max(1, n / (threads * 8));
    std::atomic<int> next { 0 };
    const auto work = [&](int thread) {
        for (;;) {
            const int begin = next.fetch_add(piece, std::memory_order_relaxed);
            if (begin >= n)
                return;
            fn(begin, std::min(n, begin + piece), thread);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads - 1));
    // A thread the system refuses (an address-space limit, a process limit) leaves
    // the work to those already running: the pieces are taken in turn, so any number
    // of threads completes it.
    for (int t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work, t);
        } catch (const std::system_error &) {
            break;
        }
    }
    work(0);
    for (auto &th : pool)
        th.join();
}

// The same on thread_count() threads.
template <typename Fn> void parallel_for(int n, const Fn &fn)
{
    parallel_for_with(thread_count(), n, fn);
}

// Memory for a large buffer of `bytes`, freed with std::free. Freshly mapped memory
// faulted in 4 KiB pages can cost as much as a third of a transform on a
// multi-megapixel image; transparent huge pages, where the kernel offers them, make
// that nearly free. So a buffer of 2 MiB or more is aligned to 2 MiB, rounded up to
// whole 2 MiB pages and advised for huge pages; a smaller one is aligned to 64 bytes.
// Null when the memory cannot be had. The memory is not touched.
[[nodiscard]] void *allocate_large(std::size_t bytes);

// The bytes allocate_large(bytes) takes: what memory estimates count.
[[nodiscard]] std::size_t large_allocation_bytes(std::size_t bytes);

// The same advice for memory allocated elsewhere (an OpenCV image): it applies to the
// whole huge pages inside [data, data + bytes).
void advise_huge_pages(void *data, std::size_t bytes);

struct FreeDeleter {
    void operator()(double *p) const { std::free(p); }
};
using DoubleBuffer = std::unique_ptr<double[], FreeDeleter>;

// `count` doubles from allocate_large. With `touch` they are zeroed here, on one
// thread, so that later parallel passes never fault; without it the caller writes
// every one first. Throws std::bad_alloc when memory runs out.
[[nodiscard]] DoubleBuffer allocate_doubles(std::size_t count, bool touch = true);

// FFTW's planner keeps process-wide state: only executing a plan is thread-safe, so
// every plan made or destroyed in this process, by the restoration or by anything
// else, holds this lock meanwhile.
[[nodiscard]] std::mutex &fftw_planner_mutex();

// Makes the plans FFTW makes next use `threads` threads. Call with the planner's
// lock held.
void prepare_fftw_planner(int threads);

} // namespace funciones
