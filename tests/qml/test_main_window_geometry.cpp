// The main window's size on screens of different sizes. The test starts
// itself again on an X server of its own of each size and the child
// checks the window it opens there.

#include "tests/qml/WindowTestSupport.h"
#include "tests/common/TestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

using namespace WindowTest;

namespace {
const char *kChildVariable = "VMX_WINDOW_GEOMETRY_CHILD"; // "<screen w>x<h>:<window w>x<h>"

QSize parseSize(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('x'));
    return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
}
} // namespace

// Runs in the child, on the X server of the screen size under test.
class TestWindowOnScreen : public QObject
{
    Q_OBJECT
private slots:
    void windowFitsTheScreen()
    {
        const QStringList spec = qEnvironmentVariable(kChildVariable).split(QLatin1Char(':'));
        QCOMPARE(spec.size(), 2);
        const QSize screen = parseSize(spec[0]);
        const QSize expected = parseSize(spec[1]);
        QTemporaryDir work;
        CaptureLog log(work.path());
        Session session;
        QVERIFY(session.isUp());
        QQuickWindow *window = session.window();
        QCOMPARE(window->screen()->size(), screen);
        QCOMPARE(window->size(), expected);
        QCOMPARE(window->minimumSize(), QSize(980, 640));
        QVERIFY(window->isVisible());
    }
};

// Runs in the parent: one child per screen size.
class TestMainWindowGeometry : public QObject
{
    Q_OBJECT
private slots:
    void windowSize_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("window");
        QTest::newRow("1920x1080") << "1920x1080" << "1480x900";
        QTest::newRow("1366x768") << "1366x768" << "1260x760";
        QTest::newRow("2560x1440") << "2560x1440" << "1480x900";
        QTest::newRow("1280x720, at least the smallest size") << "1280x720" << "1260x760";
    }
    void windowSize()
    {
        QFETCH(QString, screen);
        QFETCH(QString, window);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildVariable), screen + QLatin1Char(':') + window);
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM")); // the child draws on its own X server
        QTemporaryDir work;
        const auto result = TestSupport::runProcess(
            TestSupport::sourceDir() + QStringLiteral("/tests/own-x-server.sh"),
            {QStringLiteral("--screen"), screen + QStringLiteral("x24"), QCoreApplication::applicationFilePath()},
            120000, work.path(), env);
        QVERIFY2(result.finished, "the child did not end in time");
        QVERIFY2(result.exitCode == 0,
                 qPrintable(QString::fromUtf8(result.standardOutput + result.standardError)));
        QVERIFY(QString::fromUtf8(result.standardOutput).contains(QStringLiteral("PASS   : TestWindowOnScreen::windowFitsTheScreen()")));
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        WindowTest::prepareProcess();
        QApplication app(argc, argv);
        WindowTest::prepareApplication();
        TestWindowOnScreen test;
        return QTest::qExec(&test, argc, argv);
    }
    QCoreApplication app(argc, argv);
    TestMainWindowGeometry test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_geometry.moc"
