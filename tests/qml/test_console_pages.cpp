// The serial and PCAN console pages in the real main window, clicked and
// typed into like a person would, against a simulated glove on a
// pseudo-terminal and the CAN stand-in. The pages are on no navigation list:
// they are opened by URL in the window's navigation view.

#include "link/AppShell.h"
#include "link/CanTables.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "platform/Platform.h"
#include "sim/glove/GloveSimulator.h"
#include "sim/pcan/PcanSimControl.h"
#include "tests/qml/WindowTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlExpression>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int kWaitMs = 8000;
constexpr quint16 kUsb1 = 0x51;
const QString kSerialPage = QStringLiteral("qrc:/qml/qml/page/SerialConsolePage.qml");
const QString kPcanPage = QStringLiteral("qrc:/qml/qml/page/PcanConsolePage.qml");

} // namespace

class TestConsolePages : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void serialConsole();
    void pcanConsole();

private:
    void openPage(const QString &url, const QString &title);
    QQuickItem *item(const QString &objectName) const;
    void click(const QString &objectName);
    void typeInto(const QString &objectName, const QString &text);
    QString text(const QString &objectName) const;
    void runInPage(const QString &expression);
    void screenshot(const QString &name);
    void noWarningsFromConsolePages();

    QTemporaryDir m_portDir;
    QTemporaryDir m_logDir;
    std::unique_ptr<WindowTest::CaptureLog> m_log;
    std::unique_ptr<GloveSimulator> m_glove;
    std::unique_ptr<GloveSimulator> m_otherGlove;
    std::unique_ptr<PcanSimControl> m_can;
    std::unique_ptr<WindowTest::Session> m_session;
    QQuickWindow *m_window = nullptr;
    QObject *m_navigation = nullptr;
    QQuickItem *m_page = nullptr;
    AppShell *m_shell = nullptr;
};

void TestConsolePages::initTestCase()
{
    QVERIFY(m_portDir.isValid() && m_logDir.isValid());
    m_log = std::make_unique<WindowTest::CaptureLog>(m_logDir.path());
    qputenv(PortCatalogue::kPortDirVariable, m_portDir.path().toUtf8());
    m_glove = std::make_unique<GloveSimulator>();
    m_otherGlove = std::make_unique<GloveSimulator>();
    QString error;
    QVERIFY2(m_otherGlove->open(m_portDir.path(), QStringLiteral("COM29"), &error), qPrintable(error));
    QVERIFY2(m_glove->open(m_portDir.path(), QStringLiteral("COM5"), &error), qPrintable(error));
    m_can = std::make_unique<PcanSimControl>();
    QVERIFY2(m_can->isReady(), qPrintable(m_can->errorString()));
    qunsetenv("PEAK_PCAN_BASIC_DLL"); // the page loads the library by the path typed into it

    // The console remembers COM5; COM29 comes first in the list.
    SerialPortCoordinator::instance()->rememberPreferredPort(AppShell::serialOwnerKey(), QStringLiteral("COM5"));

    m_session = std::make_unique<WindowTest::Session>();
    QVERIFY(m_session->isUp());
    m_window = m_session->window();
    m_navigation = m_session->navigationView();
    QVERIFY(m_navigation);
    m_shell = qobject_cast<AppShell *>(m_session->road().published(QStringLiteral("AppShell")));
    QVERIFY(m_shell);
    m_log->takeProblems();
}

void TestConsolePages::cleanupTestCase()
{
    m_session.reset();
    m_glove.reset();
    m_otherGlove.reset();
    m_log.reset();
}

void TestConsolePages::openPage(const QString &url, const QString &title)
{
    m_page = nullptr;
    QVariant pushed;
    QVERIFY(QMetaObject::invokeMethod(m_navigation, "push", Q_RETURN_ARG(QVariant, pushed),
                                      Q_ARG(QVariant, QVariant(QUrl(url))), Q_ARG(QVariant, QVariant())));
    QQuickItem *found = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (QQuickItem *candidate : WindowTest::allItems(m_window->contentItem())) {
                if (candidate->property("title").toString() == title && candidate->isVisible())
                    found = candidate;
            }
            return found != nullptr;
        }(),
        kWaitMs);
    // Let the page's transition end before clicking into it.
    QTest::qWait(600);
    m_page = found;
}

QQuickItem *TestConsolePages::item(const QString &objectName) const
{
    return m_page ? m_page->findChild<QQuickItem *>(objectName) : nullptr;
}

void TestConsolePages::click(const QString &objectName)
{
    QQuickItem *target = item(objectName);
    QVERIFY2(target, qPrintable(objectName));
    QVERIFY2(target->isVisible() && target->isEnabled(), qPrintable(objectName));
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QVERIFY2(m_window->contentItem()->contains(centre), qPrintable(objectName + " is off screen"));
    WindowTest::click(target);
    QCoreApplication::processEvents();
}

void TestConsolePages::typeInto(const QString &objectName, const QString &value)
{
    click(objectName);
    QQuickItem *field = item(objectName);
    QVERIFY(WindowTest::waitForActiveFocus(field));
    QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_window, Qt::Key_Delete);
    for (const QChar c : value)
        QTest::keyClick(m_window, c.toLatin1());
    QCOMPARE(field->property("text").toString(), value);
}

QString TestConsolePages::text(const QString &objectName) const
{
    QQuickItem *target = item(objectName);
    return target ? target->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
}

// What a page of another service runs through the published names.
void TestConsolePages::runInPage(const QString &expression)
{
    QQmlExpression script(qmlContext(m_page), m_page, expression);
    script.evaluate();
    QVERIFY2(!script.hasError(), qPrintable(script.error().toString()));
}

void TestConsolePages::screenshot(const QString &name)
{
    QVERIFY(WindowTest::saveScreenshot(m_window, name));
}

void TestConsolePages::noWarningsFromConsolePages()
{
    const QStringList problems = m_log->takeProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

void TestConsolePages::serialConsole()
{
    openPage(kSerialPage, QStringLiteral("串口监视"));
    QVERIFY(m_page);
    // The remembered port is preselected, and the console opens it at 921600.
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(item("serialPortBox")->property("currentText").toString()),
                              QStringLiteral("COM5"), kWaitMs);
    QVERIFY2(item("serialPortBox")->property("currentIndex").toInt() > 0, "COM5 is not first: it was chosen");
    QCOMPARE(text("serialOpenButton"), QStringLiteral("打开串口"));
    click("serialOpenButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_shell->serialConnected(), kWaitMs);
    QCOMPARE(text("serialStatusText"), QStringLiteral("状态：Serial connected: COM5 @ 921600"));
    QCOMPARE(text("serialOpenButton"), QStringLiteral("关闭串口"));
    QTRY_COMPARE_WITH_TIMEOUT(text("serialVersionText"), QStringLiteral("版本号：251400"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_glove->record().commandFrames(1).size(), 3, kWaitMs);
    QCOMPARE(m_glove->record().commandFrames(35000).size(), 2);

    // Hex bytes from the payload box.
    m_glove->record().clear();
    typeInto("serialPayloadBox", QStringLiteral("AA BB 0d"));
    click("serialSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_glove->record().receivedBytes(), QByteArray::fromHex("AABB0D"), kWaitMs);
    QCOMPARE(text("serialStatusText"), QStringLiteral("状态：Sent 3 byte(s) to serial"));
    QVERIFY(text("serialLogBox").endsWith(QStringLiteral("TX AA BB 0D")));

    // Text mode: the check box off sends the characters as they are.
    click("serialHexSendBox");
    QVERIFY(!item("serialHexSendBox")->property("checked").toBool());
    m_glove->record().clear();
    typeInto("serialPayloadBox", QStringLiteral("AT+VER"));
    click("serialSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_glove->record().receivedBytes(), QByteArray("AT+VER"), kWaitMs);

    // The display switch re-renders the log as text.
    click("serialHexDisplaySwitch");
    QTRY_VERIFY_WITH_TIMEOUT(!m_shell->serialHexDisplay(), kWaitMs);
    QVERIFY(text("serialLogBox").contains(QStringLiteral("TX \\XAA\\XBB\\r")));
    QVERIFY(text("serialLogBox").endsWith(QStringLiteral("TX AT+VER")));
    screenshot(QStringLiteral("serial-console"));

    // A page of another service takes the port: the console lets it go.
    QVERIFY(SerialPortCoordinator::instance()->preemptPort(QStringLiteral("SerialUpgradePage"), QStringLiteral("COM5")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_shell->serialConnected(), kWaitMs);
    QCOMPARE(text("serialOpenButton"), QStringLiteral("打开串口"));
    QCOMPARE(text("serialStatusText"), QStringLiteral("状态：Serial disconnected"));
    QCOMPARE(text("serialVersionText"), QStringLiteral("版本号：--"));
    SerialPortCoordinator::instance()->releaseOwner(QStringLiteral("SerialUpgradePage"));

    click("serialClearLogButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("serialLogBox"), QString(), kWaitMs);
    noWarningsFromConsolePages();
}

void TestConsolePages::pcanConsole()
{
    m_can->reset();
    QVERIFY(m_can->configure(QStringLiteral("channel USB3 occupied")));
    openPage(kPcanPage, QStringLiteral("PCAN 监视"));
    QVERIFY(m_page);
    QCOMPARE(text("pcanLibraryBox"), Platform::pcanLibraryFileName());
    QCOMPARE(item("pcanChannelBox")->property("currentText").toString(), QStringLiteral("USB1"));
    QCOMPARE(item("pcanBaudBox")->property("currentText").toString(), QStringLiteral("500K"));
    QCOMPARE(text("pcanIdBox"), QStringLiteral("123"));
    QCOMPARE(text("pcanDataBox"), QStringLiteral("11 22 33 44"));
    QCOMPARE(text("pcanAvailableText"), QStringLiteral("库未加载"));
    QCOMPARE(text("pcanStatusText"), QStringLiteral("状态：PCAN library not loaded"));

    // Opening without a library says why.
    click("pcanOpenButton");
    QTRY_VERIFY_WITH_TIMEOUT(text("pcanStatusText").contains(Platform::pcanLibraryFileName() + ": "), kWaitMs);
    QVERIFY(!m_shell->pcanConnected());

    typeInto("pcanLibraryBox", m_can->path());
    click("pcanLoadButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("pcanAvailableText"), QStringLiteral("库已加载"), kWaitMs);
    QCOMPARE(text("pcanStatusText"), "状态：Loaded " + m_can->path());

    // An occupied channel is refused with the library's text.
    item("pcanChannelBox")->setProperty("currentIndex", 2);
    QCOMPARE(item("pcanChannelBox")->property("currentText").toString(), QStringLiteral("USB3"));
    click("pcanOpenButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("pcanStatusText"), QStringLiteral("状态：Channel is in use by another application"),
                              kWaitMs);
    QCOMPARE(text("pcanConnectedText"), QStringLiteral("通道未打开"));

    item("pcanChannelBox")->setProperty("currentIndex", 0);
    click("pcanOpenButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("pcanConnectedText"), QStringLiteral("通道已打开"), kWaitMs);
    QCOMPARE(text("pcanStatusText"), QStringLiteral("状态：PCAN connected: USB1 @ 500K"));
    QVERIFY(m_can->isInitialized(kUsb1));

    click("pcanSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_can->transmitted(kUsb1).size(), 1, kWaitMs);
    QCOMPARE(m_can->transmitted(kUsb1).at(0).id, 0x123u);
    QCOMPARE(m_can->transmitted(kUsb1).at(0).data, QByteArray::fromHex("11223344"));
    QCOMPARE(text("pcanStatusText"), QStringLiteral("状态：Queued CAN frame 0x123"));

    click("pcanExtendedBox");
    typeInto("pcanIdBox", QStringLiteral("18DAF110"));
    typeInto("pcanDataBox", QStringLiteral("02 10 03"));
    click("pcanSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_can->transmitted(kUsb1).size(), 2, kWaitMs);
    QCOMPARE(m_can->transmitted(kUsb1).at(1).type, quint8(0x02));

    // A refused frame leaves nothing on the bus.
    typeInto("pcanDataBox", QStringLiteral("01 02 03 04 05 06 07 08 09"));
    click("pcanSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("pcanStatusText"),
                              QStringLiteral("状态：PCAN send only supports classic CAN frames up to 8 bytes"), kWaitMs);
    QCOMPARE(m_can->transmitted(kUsb1).size(), 2);

    // What the bus brings shows in the log.
    QVERIFY(m_can->busFrame(QStringLiteral("can0"), 500000, 0, 0x7E8, 0, QByteArray::fromHex("0650030032")) == 1);
    QTRY_VERIFY_WITH_TIMEOUT(text("pcanLogBox").contains(QStringLiteral("RX ID=0x7E8 LEN=5 DATA=06 50 03 00 32 BUS=")),
                             kWaitMs);
    QVERIFY(text("pcanLogBox").contains(QStringLiteral("TX ID=0x123 LEN=4 DATA=11 22 33 44")));
    QVERIFY(text("pcanLogBox").contains(QStringLiteral("TX ID=0x18DAF110 LEN=3 DATA=02 10 03 [EXT]")));
    screenshot(QStringLiteral("pcan-console"));

    // A CAN page of another service closes the console's channel before it opens its own.
    runInPage(QStringLiteral("AppShell.closePcan()"));
    QTRY_COMPARE_WITH_TIMEOUT(text("pcanConnectedText"), QStringLiteral("通道未打开"), kWaitMs);
    QCOMPARE(text("pcanStatusText"), QStringLiteral("状态：PCAN disconnected"));
    QCOMPARE(text("pcanOpenButton"), QStringLiteral("打开通道"));
    QVERIFY(!m_can->isInitialized(kUsb1));

    click("pcanClearLogButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("pcanLogBox"), QString(), kWaitMs);
    noWarningsFromConsolePages();
}

int main(int argc, char *argv[])
{
    WindowTest::prepareProcess();
    QApplication app(argc, argv);
    WindowTest::prepareApplication();
    TestConsolePages test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_console_pages.moc"
