/*
 * Checks the Linux behaviour of the Platform helpers through QtTest. It covers start-up
 * environment cleanup, the headless fallback, the identity step, the names of outside tools,
 * serial port lookup, path text comparison, restart arguments and ending a thread that ignores a
 * stop. The tests set and clear process environment variables, and QtTest runs the slots in one
 * process in declared order. For that reason the display test puts QT_QPA_PLATFORM back to
 * offscreen, so the slots after it still run without a display.
 */
#include "app/EntryPoint.h"
#include "foundation/AppIdentity.h"
#include "foundation/SettingsHelper.h"
#include "platform/Platform.h"

#include <QDir>
#include <QQuickWindow>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

class TestPlatform : public QObject
{
    Q_OBJECT
private slots:
    void startupEnvironmentOnLinux();
    void offscreenOnlyWithoutADisplay_data();
    void offscreenOnlyWithoutADisplay();
    void identityStepReachesThePlatformAndTheSettings();
    void namesOfOutsidePrograms();
    void portNamesKeepTheirCase();
    void serialPortLookedUpByItsName_data();
    void serialPortLookedUpByItsName();
    void samePathTextUnderEachRule_data();
    void samePathTextUnderEachRule();
    void restartPassesTheArgumentsAfterTheProgram();
    void unresponsiveThreadEndsOnItsOwnHere();
};

void TestPlatform::startupEnvironmentOnLinux()
{
    // Each variable is set first, so the asserts can show which one the call keeps, which it
    // removes and which it overrides.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QML2_IMPORT_PATH", "/somewhere/else");
    qputenv("QML_IMPORT_PATH", "/somewhere/else");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Material");

    // Per the checks below, the call removes both QML import paths, forces the Basic controls
    // style and selects OpenGL. It leaves a platform plugin the user chose untouched.
    Platform::applyStartupEnvironment();

    QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("offscreen")); // left as the user has it
    QVERIFY(!qEnvironmentVariableIsSet("QML2_IMPORT_PATH"));
    QVERIFY(!qEnvironmentVariableIsSet("QML_IMPORT_PATH"));
    QCOMPARE(qgetenv("QT_QUICK_CONTROLS_STYLE"), QByteArray("Basic"));
    QCOMPARE(QQuickWindow::graphicsApi(), QSGRendererInterface::OpenGL);
    QVERIFY(Platform::forcedPlatformPlugin().isEmpty());
}

void TestPlatform::offscreenOnlyWithoutADisplay_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("wayland");
    QTest::addColumn<bool>("offscreen");
    // A null QByteArray means the variable is unset (see the lambda below). QByteArray("") is set
    // but empty, and the last row shows that such a value also counts as no display.
    QTest::newRow("X display") << QByteArray(":3") << QByteArray() << false;
    QTest::newRow("Wayland display") << QByteArray() << QByteArray("wayland-0") << false;
    QTest::newRow("neither") << QByteArray() << QByteArray() << true;
    QTest::newRow("both empty") << QByteArray("") << QByteArray("") << true;
}

void TestPlatform::offscreenOnlyWithoutADisplay()
{
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, wayland);
    QFETCH(bool, offscreen);
    const auto set = [](const char *name, const QByteArray &value) {
        // isNull, not isEmpty, tells "unset" apart from "set to an empty string", which the rows
        // rely on.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("DISPLAY", display);
    set("WAYLAND_DISPLAY", wayland);
    // A known prior value lets the compare below see whether the call rewrote the plugin or left
    // it alone.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QCOMPARE(Platform::useOffscreenWithoutDisplay(), offscreen);
    QCOMPARE(qgetenv("QT_QPA_PLATFORM"), offscreen ? QByteArray("offscreen") : QByteArray("xcb"));
    // Restores headless running for the slots that follow in the same process.
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The program's identity step at start-up: the platform gets the user-model
// identity that groups the taskbar button, the application object the names
// that place the settings file in the user's data folder.
void TestPlatform::identityStepReachesThePlatformAndTheSettings()
{
    AppIdentity::apply();
    QCOMPARE(Platform::appUserModelId(), QStringLiteral("Velmarix.TavHostApp"));
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("5.8.2"));
    // Both sides go through cleanPath, so a doubled or trailing separator in XDG_DATA_HOME cannot
    // fail the compare.
    QCOMPARE(QDir::cleanPath(SettingsHelper::settingsFilePath()),
             QDir::cleanPath(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Velmarix/D9IvevadEdav/VelmarixHost.ini")));
}

void TestPlatform::namesOfOutsidePrograms()
{
    QCOMPARE(Platform::pcanLibraryFileName(), QStringLiteral("libpcanbasic.so"));
    QCOMPARE(Platform::jlinkCommanderFileName(), QStringLiteral("JLinkExe"));
}

void TestPlatform::portNamesKeepTheirCase()
{
    QCOMPARE(Platform::normalizePortName(QStringLiteral("ttyUSB0")), QStringLiteral("ttyUSB0"));
    // Even a Windows-style lower-case name comes back unchanged here.
    QCOMPARE(Platform::normalizePortName(QStringLiteral("com5")), QStringLiteral("com5"));
}

void TestPlatform::serialPortLookedUpByItsName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("exists");
    // Device files every Linux system has stand in for ports here.
    QTest::newRow("name of a device file") << "null" << true;
    // Blanks around the name are dropped before the lookup, so " zero " finds the device.
    QTest::newRow("with blanks") << " zero " << true;
    QTest::newRow("absolute path") << "/dev/zero" << true;
    QTest::newRow("no such device") << "ttyVMXNoSuchPort9" << false;
    QTest::newRow("absolute path of nothing") << "/dev/ttyVMXNoSuchPort9" << false;
    QTest::newRow("COM name") << "COM5" << false;
    // A name of only blanks is not a port.
    QTest::newRow("empty") << "  " << false;
}

void TestPlatform::serialPortLookedUpByItsName()
{
    QFETCH(QString, name);
    QFETCH(bool, exists);
    QCOMPARE(Platform::serialPortExists(name), exists);
}

void TestPlatform::samePathTextUnderEachRule_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("sameExactly");     // the rule here
    QTest::addColumn<bool>("sameIgnoringCase"); // the rule on Windows
    QTest::newRow("identical") << "/data/export" << "/data/export" << true << true;
    QTest::newRow("folder in other case") << "/data/Export" << "/data/export" << false << true;
    QTest::newRow("drive letter in other case") << "C:/Glove/ref" << "c:/glove/REF" << false << true;
    QTest::newRow("non-ASCII in other case") << "C:/Daten/Ärmel" << "C:/Daten/ärmel" << false << true;
    QTest::newRow("different folders") << "C:/glove/ref" << "C:/glove/ref2" << false << false;
    // The compare is of the whole text, so a path inside another path is not the same path.
    QTest::newRow("prefix only") << "/data/a" << "/data/a/b" << false << false;
}

void TestPlatform::samePathTextUnderEachRule()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, sameExactly);
    QFETCH(bool, sameIgnoringCase);
    QCOMPARE(Platform::samePathText(first, second, Qt::CaseSensitive), sameExactly);
    // Each pair is checked in both orders, so the result must not depend on argument order.
    QCOMPARE(Platform::samePathText(second, first, Qt::CaseSensitive), sameExactly);
    QCOMPARE(Platform::samePathText(first, second, Qt::CaseInsensitive), sameIgnoringCase);
    QCOMPARE(Platform::samePathText(second, first, Qt::CaseInsensitive), sameIgnoringCase);
    // Linux file names are exact.
    QCOMPARE(Platform::fileNameCaseSensitivity(), Qt::CaseSensitive);
    // With no rule given, the comparison follows fileNameCaseSensitivity.
    QCOMPARE(Platform::samePathText(first, second), sameExactly);
}

void TestPlatform::restartPassesTheArgumentsAfterTheProgram()
{
    const QStringList app{QStringLiteral("/opt/VelmarixHost"), QStringLiteral("--serial-port"),
                          QStringLiteral("COM9")};
    // The first element, the program path, is dropped and the rest is kept in order. A list
    // holding only the program gives an empty list.
    QCOMPARE(restartArguments(app), (QStringList{QStringLiteral("--serial-port"), QStringLiteral("COM9")}));
    QCOMPARE(restartArguments({QStringLiteral("/opt/VelmarixHost")}), QStringList());
}

void TestPlatform::unresponsiveThreadEndsOnItsOwnHere()
{
    // Work that keeps going for a while after it was asked to stop, in small
    // sleeps (each one a point where a terminated thread would be cut off).
    // Here it is not cut off: it runs to its own end, and only then does the
    // call return.
    std::atomic<bool> reachedItsEnd{false};
    // The thread spins until it is asked to stop, then keeps going for 150 × 2 ms, about 300 ms.
    std::unique_ptr<QThread> thread(QThread::create([&reachedItsEnd] {
        while (!QThread::currentThread()->isInterruptionRequested())
            QThread::msleep(1);
        for (int i = 0; i < 150; ++i)
            QThread::msleep(2);
        reachedItsEnd = true;
    }));
    thread->start();
    // Gives the thread time to reach its waiting loop before the stop request.
    QTest::qWait(20);
    thread->requestInterruption();
    // The 10 ms wait fails because about 300 ms of work remain, so the thread really is
    // unresponsive when it is handed over.
    QVERIFY(!thread->wait(10));
    // The call returns only after the thread has run to its own end, as the next two checks show.
    Platform::endUnresponsiveThread(thread.get());
    QVERIFY(thread->isFinished());
    QVERIFY(reachedItsEnd);
    // A null thread is accepted and does nothing.
    Platform::endUnresponsiveThread(nullptr); // nothing to end
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
