#include "funciones/base/motivos.h"

#include <QtTest>

#include <opencv2/core.hpp>

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>

using namespace funciones;

namespace {

using Thrower = std::function<void()>;

std::exception_ptr caught(const Thrower &thrower)
{
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace

Q_DECLARE_METATYPE(Thrower)

class TestMotivos : public QObject {
    Q_OBJECT

private slots:
    // Memory running out is told by the kind of failure, whichever library ran out,
    // never by its words: every front end words it from this one answer.
    void out_of_memory_data()
    {
        QTest::addColumn<Thrower>("thrower");
        QTest::addColumn<bool>("memory");
        QTest::newRow("no failure") << Thrower([] {}) << false;
        QTest::newRow("std::bad_alloc") << Thrower([] { throw std::bad_alloc(); }) << true;
        QTest::newRow("an array too long to allocate") << Thrower([] { throw std::bad_array_new_length(); }) << true;
        QTest::newRow("OpenCV's failed allocation")
            << Thrower([] { throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate 9 bytes", "f", "file", 1); })
            << true;
        QTest::newRow("another OpenCV failure")
            << Thrower([] { throw cv::Exception(cv::Error::StsBadArg, "bad argument", "f", "file", 1); }) << false;
        QTest::newRow("words about memory") << Thrower([] { throw std::runtime_error("out of memory"); }) << false;
        QTest::newRow("a refusal for memory, already worded") << Thrower([] {
            throw WorkFailure { WorkFailure::Kind::failed, QStringLiteral("not enough memory"), true };
        }) << false;
        QTest::newRow("not an exception class") << Thrower([] { throw 12; }) << false;
    }
    void out_of_memory()
    {
        QFETCH(Thrower, thrower);
        QFETCH(bool, memory);
        QCOMPARE(is_out_of_memory(caught(thrower)), memory);
    }
};

QTEST_GUILESS_MAIN(TestMotivos)
#include "tst_motivos.moc"
