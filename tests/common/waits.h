#pragma once

// Waiting in tests. A test never waits for a fixed time: it waits for the event it
// needs (a job's end, a window, a file, a line of output), and the only time in the
// wait is a bound that catches a hang. The suite runs on slow machines, under the
// sanitizers and beside other work, where the slowest awaited step (a restoration of
// a large photograph) takes minutes; no working run comes near the bound.
//
//   WAIT_VERIFY(expr)             like QTRY_VERIFY, bounded by hang_ms
//   WAIT_COMPARE(actual, expected) like QTRY_COMPARE, bounded by hang_ms
//   process.waitForFinished(test_wait::hang_ms), semaphore.tryAcquire(1, test_wait::hang_ms), ...
//   QVERIFY(test_wait::timers_due_within(ms))   before checking that a timer did *not* act
//
// Unlike QTRY_*, a wait that reaches the bound fails at once instead of waiting twice
// as long again to suggest a longer timeout.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QtTest>

namespace test_wait {

// Five minutes: far beyond any single awaited step of a working run, well inside
// the time CTest and QtTest give a whole test (see tests/CMakeLists.txt).
inline constexpr int hang_ms = 5 * 60 * 1000;

// Processes this thread's events until `done()` holds, looking every `poll_ms` (as
// often as QTRY_* by default; less often when each look runs a program); false if
// `bound_ms` pass first.
template <typename Done> [[nodiscard]] bool until(Done &&done, int bound_ms = hang_ms, int poll_ms = 50)
{
    const QDeadlineTimer deadline(bound_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(poll_ms);
    }
    return true;
}

// Returns once every timer of this thread that is due within `ms` from now has
// fired, however late a busy machine lets it fire: Qt fires a thread's timers in the
// order of their deadlines, so a marker due after them fires after them. For checks
// that a timer (a debounce, a deferred release) did not act, which a fixed wait
// cannot promise when the machine is slow.
[[nodiscard]] inline bool timers_due_within(int ms)
{
    bool fired = false;
    QTimer marker;
    marker.setSingleShot(true);
    marker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&marker, &QTimer::timeout, [&fired] { fired = true; });
    // The ones due within `ms` may be coarse timers, which Qt may fire up to 5 %
    // late; the marker is due after that too.
    marker.start(ms + ms / 10 + 1);
    return until([&fired] { return fired; });
}

} // namespace test_wait

#define WAIT_VERIFY(expr)                                                                                              \
    do {                                                                                                               \
        if (!test_wait::until([&] { return bool(expr); }))                                                             \
            QVERIFY2(expr, "still false when the wait gave up (test_wait::hang_ms)");                                  \
    } while (false)

#define WAIT_COMPARE(actual, expected)                                                                                 \
    do {                                                                                                               \
        (void)test_wait::until([&] { return (actual) == (expected); });                                                \
        QCOMPARE(actual, expected);                                                                                    \
    } while (false)
