// Starts the real program on the X server that xvfb-run provides (1920 × 1080,
// no window manager) and looks at its window as the server sees it.

#include "../common/run_tool.h"
#include "../common/waits.h"
#include "x11_window.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// xwininfo's absolute position and size of the window.
QRect server_geometry(unsigned long window)
{
    const ToolOutput out = run_tool(QStringLiteral("xwininfo"), { QStringLiteral("-id"), QString::number(window) });
    const auto field = [&](const QString &name) {
        const QRegularExpression re(QStringLiteral("^\\s*%1:\\s*(-?\\d+)").arg(QRegularExpression::escape(name)),
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch m = re.match(out.text);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return QRect(field(QStringLiteral("Absolute upper-left X")), field(QStringLiteral("Absolute upper-left Y")),
        field(QStringLiteral("Width")), field(QStringLiteral("Height")));
}

} // namespace

class TestLumoraApp : public QObject {
    Q_OBJECT

private slots:
    void window_as_the_server_sees_it_data();
    void window_as_the_server_sees_it();
};

void TestLumoraApp::window_as_the_server_sees_it_data()
{
    QTest::addColumn<bool>("from_project_root");
    QTest::newRow("started in the project root") << true;
    QTest::newRow("started where there is no icon folder") << false;
}

void TestLumoraApp::window_as_the_server_sees_it()
{
    QFETCH(bool, from_project_root);
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under xvfb-run");
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (env.contains(QStringLiteral("ASAN_OPTIONS"))) {
        // In sanitizer runs: libxkbcommon-x11, which Qt's xcb plugin calls while the
        // application object is built, strndup()s X atom names that carry no
        // terminating NUL, which strict string checks report. The rest of the
        // options (leak detection included) stay; the last setting of a flag wins.
        env.insert(QStringLiteral("ASAN_OPTIONS"),
            env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    }
    app.setProcessEnvironment(env);
    // The icon is looked up under the working directory.
    app.setWorkingDirectory(from_project_root ? QStringLiteral(LUMORA_SOURCE_DIR) : elsewhere.path());
    app.start(QStringLiteral(LUMORA_BINARY_DIR "/lumora"), {});
    QVERIFY2(app.waitForStarted(test_wait::hang_ms), qPrintable(app.errorString()));

    // Returns once the window is mapped.
    const ToolOutput found = run_tool(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
            QStringLiteral("^Lumora$") });
    QCOMPARE(found.exit_code, 0);
    const QStringList ids = found.text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(ids.size(), 1);
    const unsigned long window = ids.first().trimmed().toULong();

    const ToolOutput name
        = run_tool(QStringLiteral("xdotool"), { QStringLiteral("getwindowname"), QString::number(window) });
    QCOMPARE(name.text.trimmed(), QStringLiteral("Lumora"));

    // 85 % of 1920 × 1080, centred: 1632 × 918 at (144, 81).
    WAIT_COMPARE(server_geometry(window), QRect(144, 81, 1632, 918));

    std::vector<int> sizes = x11_window::icon_sizes(window);
    std::sort(sizes.begin(), sizes.end());
    if (from_project_root)
        QCOMPARE(sizes, (std::vector<int> { 16, 24, 32, 48, 64, 128, 256 }));
    else
        QVERIFY(sizes.empty());

    QVERIFY(x11_window::request_close(window));
    QVERIFY(app.waitForFinished(test_wait::hang_ms));
    const QString errors = QString::fromLocal8Bit(app.readAllStandardError()).right(4000);
    QVERIFY2(app.exitStatus() == QProcess::NormalExit, qPrintable(errors));
    QVERIFY2(app.exitCode() == 0, qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestLumoraApp)
#include "tst_lumora_app.moc"
