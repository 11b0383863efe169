#include "salida_errores.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define LUMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMORA_SANITIZED 1
#endif
#endif
#ifdef LUMORA_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace funciones {

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int silences = 0;
    int turns_waiting = 0;
    bool writing = false;
    int original = -1; // the real standard error, while silenced
};

Gate &gate()
{
    static Gate *const g = new Gate; // never destroyed: used until the process ends
    return *g;
}

#ifdef LUMORA_SANITIZED
// A copy of the real standard error made once, where sanitizer reports go even
// while the descriptor is silenced.
void keep_reports_visible()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (copy >= 0)
            __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(copy)));
    });
}
#endif

} // namespace

LibraryOutputSilenced::LibraryOutputSilenced()
{
#ifdef LUMORA_SANITIZED
    keep_reports_visible();
#endif
    Gate &g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    g.changed.wait(lock, [&g] { return !g.writing && g.turns_waiting == 0; });
    if (g.silences++ > 0)
        return;
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int original = null >= 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
    if (original >= 0 && dup2(null, STDERR_FILENO) >= 0)
        g.original = original;
    else if (original >= 0)
        close(original);
    if (null >= 0)
        close(null);
}

LibraryOutputSilenced::~LibraryOutputSilenced()
{
    Gate &g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (--g.silences > 0)
        return;
    if (g.original >= 0) {
        std::fflush(stderr);
        dup2(g.original, STDERR_FILENO);
        close(g.original);
        g.original = -1;
    }
    g.changed.notify_all();
}

ErrorOutputTurn::ErrorOutputTurn()
{
    Gate &g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    ++g.turns_waiting;
    g.changed.wait(lock, [&g] { return g.silences == 0 && !g.writing; });
    --g.turns_waiting;
    g.writing = true;
}

ErrorOutputTurn::~ErrorOutputTurn()
{
    Gate &g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.writing = false;
    g.changed.notify_all();
}

} // namespace funciones
