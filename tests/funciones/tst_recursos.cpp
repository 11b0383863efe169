#include "funciones/base/recursos.h"

#include <QtTest>

#include <atomic>
#include <fstream>
#include <numeric>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using funciones::parallel_for;

namespace {

// Bytes of address space the process holds now.
long long address_space_bytes()
{
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    statm >> pages;
    return pages * sysconf(_SC_PAGESIZE);
}

// In a child process: with the address space capped just above what it holds, so
// that no thread stack fits, parallel_for over `count` elements on `threads`
// threads; the child's exit status says whether every element was done once (0),
// some were not (1), or it ended otherwise.
int run_under_capped_address_space(int threads, int count)
{
    const pid_t child = fork();
    if (child == 0) {
        funciones::set_thread_count(threads);
        std::vector<std::atomic<int>> done(static_cast<std::size_t>(count));
        const rlim_t cap = static_cast<rlim_t>(address_space_bytes() + (4 << 20));
        const rlimit limit { cap, cap };
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(3);
        parallel_for(count, [&](int begin, int end, int) {
            for (int i = begin; i < end; ++i)
                ++done[static_cast<std::size_t>(i)];
        });
        for (const auto &d : done)
            if (d != 1)
                _exit(1);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

class TestRecursos : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { funciones::set_thread_count(0); }

    // Every element once, on any number of threads, whichever takes which piece.
    void every_element_once_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("count");
        QTest::newRow("one thread") << 1 << 100;
        QTest::newRow("more threads than elements") << 8 << 3;
        QTest::newRow("many pieces") << 4 << 10007;
        QTest::newRow("nothing to do") << 4 << 0;
    }
    void every_element_once()
    {
        QFETCH(int, threads);
        QFETCH(int, count);
        funciones::set_thread_count(threads);
        std::vector<std::atomic<int>> done(static_cast<std::size_t>(count));
        std::atomic<bool> numbered { true };
        parallel_for(count, [&](int begin, int end, int thread) {
            if (thread < 0 || thread >= threads)
                numbered = false;
            for (int i = begin; i < end; ++i)
                ++done[static_cast<std::size_t>(i)];
        });
        QVERIFY(numbered);
        for (const auto &d : done)
            QCOMPARE(d.load(), 1);
    }

    // Where the system refuses more threads (here an address-space limit that no
    // thread stack fits under, as `ulimit -v` or a batch of many images at once
    // leaves), the threads already running do all the work instead of the process
    // ending (std::terminate from a thread left joinable).
    void refused_threads_leave_the_work_to_the_others()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("AddressSanitizer's shadow memory does not map under an address-space limit");
#endif
        QCOMPARE(run_under_capped_address_space(8, 5000), 0);
    }
};

QTEST_GUILESS_MAIN(TestRecursos)
#include "tst_recursos.moc"
