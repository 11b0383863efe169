// The one line the command-line tool reports a failure with, whatever threw it:
// restore, clahe and every image of a batch go through the same wording.

#include "cli/options.h"
#include "funciones/base/motivos.h"

#include <QtTest>

#include <opencv2/core.hpp>

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>

using Thrower = std::function<void()>;
Q_DECLARE_METATYPE(Thrower)

class TestCliErrores : public QObject {
    Q_OBJECT

private slots:
    void failures_in_one_line_data();
    void failures_in_one_line();
};

void TestCliErrores::failures_in_one_line_data()
{
    QTest::addColumn<Thrower>("thrower");
    QTest::addColumn<QString>("message");
    QTest::newRow("usage") << Thrower([] { throw cli::UsageError { QStringLiteral("--p needs a number") }; })
                           << "--p needs a number";
    QTest::newRow("failure") << Thrower([] { throw cli::Failure { QStringLiteral("cannot read 'a.png'") }; })
                             << "cannot read 'a.png'";
    // One picture's work (funciones/trabajo.h) fails with the library's own type.
    QTest::newRow("picture's work refused") << Thrower([] {
        throw funciones::WorkFailure { funciones::WorkFailure::Kind::parameters,
            QStringLiteral("p = 1e-300 makes the filter not finite") };
    }) << "p = 1e-300 makes the filter not finite";
    QTest::newRow("picture's work failed") << Thrower([] {
        throw funciones::WorkFailure { funciones::WorkFailure::Kind::failed,
            QStringLiteral("not enough memory for 'a.png'"), true };
    }) << "not enough memory for 'a.png'";
    QTest::newRow("memory ran out") << Thrower([] { throw std::bad_alloc(); }) << "not enough memory";
    // OpenCV reports its own failed allocations as an exception of its own.
    QTest::newRow("OpenCV's memory ran out")
        << Thrower([] { throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate 9 bytes", "f", "file", 1); })
        << "not enough memory";
    QTest::newRow("other OpenCV error, on one line")
        << Thrower([] { throw cv::Exception(cv::Error::StsBadArg, "bad\nargument", "f", "file", 1); })
        << QString::fromLocal8Bit(cv::Exception(cv::Error::StsBadArg, "bad\nargument", "f", "file", 1).what())
               .simplified();
    // The image functions' own failures are English in what() for the tool.
    QTest::newRow("image functions' failure")
        << Thrower([] { throw funciones::ProcessingError(funciones::ProcessingError::Kind::transform_unavailable); })
        << "the Fourier transform could not be prepared";
    QTest::newRow("standard exception") << Thrower([] { throw std::runtime_error("  the\ntransform failed "); })
                                        << "the transform failed";
    QTest::newRow("anything else") << Thrower([] { throw 42; }) << "an unexpected error stopped the work";
}

void TestCliErrores::failures_in_one_line()
{
    QFETCH(Thrower, thrower);
    QFETCH(QString, message);
    std::exception_ptr error;
    try {
        thrower();
    } catch (...) {
        error = std::current_exception();
    }
    QVERIFY(error);
    QCOMPARE(cli::error_message(error), message);
}

QTEST_GUILESS_MAIN(TestCliErrores)
#include "tst_cli_errores.moc"
