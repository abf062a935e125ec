// The port box of each page that lists serial ports, in the real main window
// over the simulator's port folder: a person picks a glove's port, plugs a
// second glove in and presses the page's refresh button. The box keeps the
// port picked, and the page's connect button reaches that glove, not the one
// plugged in. The batch page, while its service holds a port, shows that one.

#include "board/Hc32BatchParamService.h"
#include "sim/glove/GloveSimThread.h"
#include "tests/qml/PageTest.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
const QString kPicked = QStringLiteral("COM74");

// The port name of a list entry "NAME # description".
QString portNameOf(const QString &entry)
{
    const int cut = entry.indexOf(QLatin1String(" # "));
    return (cut > 0 ? entry.left(cut) : entry).trimmed();
}

// The port names the box lists, in order.
QStringList listedPorts(QQuickItem *box)
{
    QStringList names;
    const int count = box->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QString text;
        QMetaObject::invokeMethod(box, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, i));
        names << portNameOf(text);
    }
    return names;
}

} // namespace

class TestPortSelectionPages : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void refreshKeepsThePickedPort_data();
    void refreshKeepsThePickedPort();
    void batchPageShowsThePortItHolds();

private:
    QString shownPort(const QString &boxName) const;

    PageTest m_t;
    GloveSimThread *m_picked = nullptr;
    int m_plugged = 0;
};

void TestPortSelectionPages::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY((m_picked = m_t.addGlove(kPicked)));
    // Something listed before the picked port, so the first entry is another one.
    QVERIFY(m_t.addGlove(QStringLiteral("COM10")));
    QVERIFY(m_t.start());
}

void TestPortSelectionPages::cleanupTestCase()
{
    m_t.end();
}

// The port the box shows (its edit text, which is what the page uses).
QString TestPortSelectionPages::shownPort(const QString &boxName) const
{
    QQuickItem *box = m_t.item(boxName);
    return box ? portNameOf(box->property("editText").toString()) : QStringLiteral("<no box>");
}

void TestPortSelectionPages::refreshKeepsThePickedPort_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("pageName");
    QTest::addColumn<QString>("boxName");
    QTest::addColumn<QString>("refreshName");
    QTest::addColumn<QString>("connectName");
    const QString pages = QStringLiteral("qrc:/qml/qml/page/");
    QTest::newRow("main-board upgrade") << pages + "SerialUpgradePage.qml" << "serialUpgradePage"
                                        << "upgradePortBox" << "upgradeRefreshButton" << "upgradeConnectButton";
    QTest::newRow("fingertip upgrade") << pages + "FingerUpgradePage.qml" << "fingerUpgradePage"
                                       << "fingerPortBox" << "fingerRefreshButton" << "fingerConnectButton";
    QTest::newRow("wireless-chip upgrade") << pages + "BluetoothChipUpgradePage.qml" << "bluetoothChipUpgradePage"
                                           << "bcPortBox" << "bcRefreshButton" << "bcConnectButton";
    QTest::newRow("batch import") << pages + "Hc32BatchParamPage.qml" << "batchParamPage"
                                  << "batchPortBox" << "batchRefreshButton" << "batchConnectButton";
}

void TestPortSelectionPages::refreshKeepsThePickedPort()
{
    QFETCH(QString, url);
    QFETCH(QString, pageName);
    QFETCH(QString, boxName);
    QFETCH(QString, refreshName);
    QFETCH(QString, connectName);

    m_t.openUrl(url, pageName);
    QVERIFY(m_t.page());
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(boxName), kWaitMs);
    m_t.pickEntry(boxName, kPicked);
    QCOMPARE(shownPort(boxName), kPicked);

    // A second glove comes in; its name is listed before the picked one.
    const QString plugged = QStringLiteral("COM1%1").arg(++m_plugged);
    GloveSimThread *other = m_t.addGlove(plugged);
    QVERIFY(other);
    m_t.click(refreshName);
    QQuickItem *box = m_t.item(boxName);
    QVERIFY(box);
    QTRY_VERIFY2_WITH_TIMEOUT(listedPorts(box).contains(plugged), qPrintable(listedPorts(box).join(',')), kWaitMs);
    const QStringList listed = listedPorts(box);
    QVERIFY2(listed.indexOf(plugged) < listed.indexOf(kPicked), qPrintable(listed.join(',')));
    QTest::qWait(300); // anything the page does after the list changed
    QCOMPARE(shownPort(boxName), kPicked);
    QCOMPARE(portNameOf(box->property("currentText").toString()), kPicked);

    // Connecting reaches the picked glove, not the new one.
    m_picked->record().clear();
    other->record().clear();
    const QString idleText = m_t.text(connectName);
    m_t.click(connectName);
    QTRY_VERIFY_WITH_TIMEOUT(!m_picked->record().receivedBytes().isEmpty(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(connectName) != idleText && m_t.enabled(connectName), kWaitMs);
    QVERIFY(other->record().receivedBytes().isEmpty());
    m_t.click(connectName); // disconnect again
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(connectName), idleText, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(boxName), kWaitMs);
    m_t.expectNoProblems();
}

// The batch page, opened while its service already holds a port (as when the
// page is opened again), shows that port, not the first of its list.
void TestPortSelectionPages::batchPageShowsThePortItHolds()
{
    // A fresh window whose batch service connects before its page opens.
    m_t.endWindow();
    QVERIFY(m_t.start());
    auto *service = m_t.published<Hc32BatchParamService>(QStringLiteral("Hc32BatchParam"));
    QVERIFY(service);
    QVERIFY(service->connectDevice(kPicked, QStringLiteral("921600")));
    QTRY_VERIFY_WITH_TIMEOUT(service->connected() && !service->running(), kWaitMs);
    QCOMPARE(service->portName(), kPicked);
    m_t.openUrl(QStringLiteral("qrc:/qml/qml/page/Hc32BatchParamPage.qml"), QStringLiteral("batchParamPage"));
    QVERIFY(m_t.page());
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("batchConnectionChip"), QStringLiteral("已连接"), kWaitMs);
    QCOMPARE(shownPort(QStringLiteral("batchPortBox")), kPicked);
    QVERIFY(!m_t.enabled("batchPortBox"));
    m_t.click("batchConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestPortSelectionPages)

#include "test_port_selection_pages.moc"
