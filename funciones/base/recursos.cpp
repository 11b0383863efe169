#include "recursos.h"

#include <opencv2/core/utility.hpp>

#include <fftw3.h>

#include <cstdint>
#include <cstring>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

namespace funciones {

namespace {

constexpr std::size_t huge_page = std::size_t(2) << 20;

std::atomic<int> chosen_thread_count { 0 }; // 0: one per core

std::size_t alignment_for(std::size_t bytes)
{
    return bytes >= huge_page ? huge_page : 64;
}

} // namespace

int thread_count()
{
    const int chosen = chosen_thread_count.load(std::memory_order_relaxed);
    if (chosen > 0)
        return chosen;
    static const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return cores;
}

void set_thread_count(int count)
{
    chosen_thread_count.store(std::max(0, count), std::memory_order_relaxed);
}

void fit_address_space_limit()
{
    static std::atomic<bool> fitted { false };
    struct rlimit limit { };
    if (fitted.load(std::memory_order_relaxed) || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    if (fitted.exchange(true))
        return;
    (void)mallopt(M_ARENA_MAX, 1);
    cv::setNumThreads(1);
    constexpr std::size_t small_stack = std::size_t(2) << 20;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        std::size_t size = 0;
        if (pthread_attr_getstacksize(&attributes, &size) == 0 && size > small_stack
            && pthread_attr_setstacksize(&attributes, small_stack) == 0)
            (void)pthread_setattr_default_np(&attributes);
        pthread_attr_destroy(&attributes);
    }
}

std::size_t thread_stack_bytes()
{
    pthread_attr_t attributes;
    std::size_t size = std::size_t(8) << 20;
    if (pthread_getattr_default_np(&attributes) == 0) {
        std::size_t found = 0;
        if (pthread_attr_getstacksize(&attributes, &found) == 0 && found > 0)
            size = found;
        pthread_attr_destroy(&attributes);
    }
    return size;
}

std::size_t large_allocation_bytes(std::size_t bytes)
{
    bytes = std::max<std::size_t>(bytes, 1);
    const std::size_t alignment = alignment_for(bytes);
    if (bytes > SIZE_MAX - alignment)
        return SIZE_MAX;
    return (bytes + alignment - 1) / alignment * alignment;
}

void *allocate_large(std::size_t bytes)
{
    const std::size_t rounded = large_allocation_bytes(bytes);
    if (rounded == SIZE_MAX)
        return nullptr;
    const std::size_t alignment = alignment_for(rounded);
    void *p = std::aligned_alloc(alignment, rounded);
#ifdef MADV_HUGEPAGE
    if (p && alignment == huge_page)
        ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void advise_huge_pages(void *data, std::size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t page = huge_page;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

DoubleBuffer allocate_doubles(std::size_t count, bool touch)
{
    if (count > SIZE_MAX / sizeof(double))
        throw std::bad_alloc();
    const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(double);
    void *p = allocate_large(bytes);
    if (!p)
        throw std::bad_alloc();
    if (touch)
        std::memset(p, 0, large_allocation_bytes(bytes));
    return DoubleBuffer(static_cast<double *>(p));
}

std::mutex &fftw_planner_mutex()
{
    static std::mutex m;
    return m;
}

void prepare_fftw_planner(int threads)
{
    static bool threads_ready = false;
    if (!threads_ready)
        threads_ready = fftw_init_threads() != 0;
    if (threads_ready)
        fftw_plan_with_nthreads(threads);
}

} // namespace funciones
