#include "app/EntryPoint.h"
#include "platform/Platform.h"

#include <QQuickWindow>
#include <QtTest>

class TestPlatform : public QObject
{
    Q_OBJECT
private slots:
    void startupEnvironmentOnLinux();
    void appUserModelIdIsKept();
    void namesOfOutsidePrograms();
    void portNamesKeepTheirCase();
    void restartPassesTheArgumentsAfterTheProgram();
};

void TestPlatform::startupEnvironmentOnLinux()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QML2_IMPORT_PATH", "/somewhere/else");
    qputenv("QML_IMPORT_PATH", "/somewhere/else");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Material");

    Platform::applyStartupEnvironment();

    QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("offscreen")); // left as the user has it
    QVERIFY(!qEnvironmentVariableIsSet("QML2_IMPORT_PATH"));
    QVERIFY(!qEnvironmentVariableIsSet("QML_IMPORT_PATH"));
    QCOMPARE(qgetenv("QT_QUICK_CONTROLS_STYLE"), QByteArray("Basic"));
    QCOMPARE(QQuickWindow::graphicsApi(), QSGRendererInterface::OpenGL);
    QVERIFY(Platform::forcedPlatformPlugin().isEmpty());
}

void TestPlatform::appUserModelIdIsKept()
{
    Platform::setAppUserModelId(QStringLiteral("Velmarix.TavHostApp"));
    QCOMPARE(Platform::appUserModelId(), QStringLiteral("Velmarix.TavHostApp"));
}

void TestPlatform::namesOfOutsidePrograms()
{
    QCOMPARE(Platform::pcanLibraryFileName(), QStringLiteral("libpcanbasic.so"));
    QCOMPARE(Platform::jlinkCommanderFileName(), QStringLiteral("JLinkExe"));
}

void TestPlatform::portNamesKeepTheirCase()
{
    QCOMPARE(Platform::normalizePortName(QStringLiteral("ttyUSB0")), QStringLiteral("ttyUSB0"));
    QCOMPARE(Platform::normalizePortName(QStringLiteral("com5")), QStringLiteral("com5"));
}

void TestPlatform::restartPassesTheArgumentsAfterTheProgram()
{
    const QStringList app{QStringLiteral("/opt/VelmarixHost"), QStringLiteral("--serial-port"),
                          QStringLiteral("COM9")};
    QCOMPARE(restartArguments(app), (QStringList{QStringLiteral("--serial-port"), QStringLiteral("COM9")}));
    QCOMPARE(restartArguments({QStringLiteral("/opt/VelmarixHost")}), QStringList());
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
