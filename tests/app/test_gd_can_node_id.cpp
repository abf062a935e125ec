// The GD upgrade's Node_ID read from the node's application over UDS, by the
// GD page's fetch (GdNodeIdFetch, which joins the two services): the UDS service
// (CanUds) connects on the GD service's channel, rates and mode with TX
// 0x76B and RX 0x712, reads parameter 45, and the GD service takes the value
// as its Node_ID, which gives the receive identifier. Against the stand-in's
// UDS node over classic CAN and CAN FD, with the failures the fetch gives up
// on: no answer, a negative answer, and a channel another application holds.

#include "app/GdNodeIdFetch.h"
#include "diag/CanUdsService.h"
#include "sim/pcan/PcanSimControl.h"
#include "upgrade/can/GdCanUpgradeService.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr int kStepMs = 30000; // one UDS operation, probing included, on a loaded machine
constexpr int kNodeIdIndex = 45;

bool failedText(const QString &text)
{
    return text.contains(QStringLiteral("失败")) || text.contains(QStringLiteral("无效")) ||
           text.contains(QStringLiteral("超时"));
}

// What one fetch came to.
struct Fetch
{
    bool started = false;
    bool read = false;    // it came to its read (the connection came up)
    bool ended = false;   // it ended in time
    QString nodeId;       // the Node_ID it read ("" when it gave up)
    QString text;         // what the page shows of it
    bool closed = false;  // no UDS connection left open after it
};

// One fetch on USB1 with the GD service's settings set to these, to its end.
Fetch fetchNodeId(CanUdsService &uds, GdCanUpgradeService &gd, const QString &baud, const QString &mode,
                  const QString &dataRate)
{
    Fetch fetch;
    GdNodeIdFetch fetcher(&uds, &gd);
    GdNodeIdFetch *nodeIdFetch = &fetcher;
    gd.setChosenChannel(QStringLiteral("USB1"));
    const bool fd = mode == QLatin1String("canfd");
    gd.bus()->setCanFd(fd);
    if (fd) {
        gd.bus()->setFdNominalRate(baud);
        gd.bus()->setFdDataRate(dataRate);
    } else {
        gd.bus()->setBitRate(baud);
    }
    QSignalSpy ended(nodeIdFetch, &GdNodeIdFetch::finished);
    const auto watch = QObject::connect(nodeIdFetch, &GdNodeIdFetch::stepChanged, nodeIdFetch, [&] {
        if (nodeIdFetch->step() == QLatin1String("reading"))
            fetch.read = true;
    });
    fetch.started = nodeIdFetch->start();
    fetch.ended = !ended.isEmpty() || ended.wait(2 * kStepMs);
    QObject::disconnect(watch);
    fetch.nodeId = ended.value(0).value(0).toString();
    fetch.text = nodeIdFetch->text();
    QElapsedTimer clock;
    clock.start();
    while ((uds.connected() || uds.busy()) && clock.elapsed() < kStepMs)
        QTest::qWait(10);
    fetch.closed = !uds.connected() && !uds.busy();
    return fetch;
}

} // namespace

class TestGdCanNodeId : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void parameterValueToNodeId_data();
    void parameterValueToNodeId();
    void readsTheNodeIdOverUds_data();
    void readsTheNodeIdOverUds();
    void givesUpOnFailures_data();
    void givesUpOnFailures();

private:
    int addUdsNode(const QString &rates);

    PcanSimControl m_sim;
};

void TestGdCanNodeId::init()
{
    QVERIFY2(m_sim.isReady(), qPrintable(m_sim.errorString()));
    m_sim.reset();
    qputenv("PEAK_PCAN_BASIC_DLL", m_sim.path().toLocal8Bit());
}

int TestGdCanNodeId::addUdsNode(const QString &rates)
{
    QString error;
    const int node = m_sim.addNode(QStringLiteral("uds bus=can0 ") + rates, &error);
    if (node < 0)
        qWarning("uds node: %s", qPrintable(error));
    return node;
}

void TestGdCanNodeId::parameterValueToNodeId_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("nodeId");
    QTest::addColumn<QString>("receiveId");
    QTest::newRow("UDS float") << "5.000000" << "5" << "0x69";
    QTest::newRow("zero keeps the default") << "0.000000" << "0" << "0xC8";
    QTest::newRow("largest") << "1048575.000000" << "1048575" << "0x100063";
    QTest::newRow("one too large") << "1048576.000000" << "" << "";
    QTest::newRow("fraction") << "3.500000" << "" << "";
    QTest::newRow("negative") << "-1.000000" << "" << "";
    QTest::newRow("not read yet") << "未查询" << "" << "";
    QTest::newRow("empty") << "" << "" << "";
}

void TestGdCanNodeId::parameterValueToNodeId()
{
    QFETCH(QString, value);
    QFETCH(QString, nodeId);
    QFETCH(QString, receiveId);
    GdCanUpgradeService gd;
    QCOMPARE(gd.nodeIdFromParameter(value), nodeId);
    if (!nodeId.isEmpty())
        QCOMPARE(gd.receiveIdForNode(nodeId), receiveId);
}

void TestGdCanNodeId::readsTheNodeIdOverUds_data()
{
    QTest::addColumn<QString>("rates");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("dataRate");
    QTest::newRow("classic 500K") << "bitrate=500K" << "classic" << "500K" << "";
    QTest::newRow("CAN FD 500K/5M") << "bitrate=500K data=5M" << "canfd" << "500K" << "5M";
}

void TestGdCanNodeId::readsTheNodeIdOverUds()
{
    QFETCH(QString, rates);
    QFETCH(QString, mode);
    QFETCH(QString, baud);
    QFETCH(QString, dataRate);
    const int node = addUdsNode(rates);
    QVERIFY(node > 0);
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("param 45 7")));

    GdCanUpgradeService gd;
    gd.refreshDevices();
    CanUdsService uds;
    const Fetch fetch = fetchNodeId(uds, gd, baud, mode, dataRate);
    QVERIFY2(fetch.started && fetch.ended, qPrintable(fetch.text));
    QVERIFY(fetch.read);
    QCOMPARE(fetch.text, QStringLiteral("已读取 Node_ID：7"));
    QCOMPARE(fetch.nodeId, QStringLiteral("7"));
    QCOMPARE(gd.nodeIdText(), QStringLiteral("7"));
    QCOMPARE(gd.bus()->rxIdText(), QStringLiteral("0x6B"));
    // The node was asked for parameter 45 through F149, and the channel was given back.
    QVERIFY2(m_sim.nodeQuery(node, QStringLiteral("requests")).contains(QStringLiteral("22 F1 49 2D")),
             qPrintable(m_sim.nodeQuery(node, QStringLiteral("requests"))));
    QVERIFY(fetch.closed);
    QTRY_VERIFY(!m_sim.isInitialized(0x51));
    // The library the GD page found is the one the UDS service used.
    QCOMPARE(uds.libraryPath(), gd.libraryPath());
}

void TestGdCanNodeId::givesUpOnFailures_data()
{
    QTest::addColumn<QString>("rates");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("dataRate");
    QTest::addColumn<QString>("nodeCommand");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QString>("statusPart");
    // Classic: the probe finds nobody and the connection never comes up.
    QTest::newRow("no answer, classic") << "bitrate=500K" << "classic" << "" << "silent 1" << "" << false
                                        << "标准 CAN UDS 探测失败";
    // CAN FD opens without a probe; the read then waits in vain.
    QTest::newRow("no answer, CAN FD") << "bitrate=500K data=5M" << "canfd" << "5M" << "silent 1" << "" << true
                                       << "读取参数[45] Node_ID 失败";
    // Over classic CAN the probe (22 F0 01) would meet the refusal first.
    QTest::newRow("negative answer") << "bitrate=500K data=5M" << "canfd" << "5M" << "nrc 22 31" << "" << true
                                     << "读取参数[45] Node_ID 失败：服务 0x22 返回负响应";
    QTest::newRow("channel held elsewhere") << "bitrate=500K" << "classic" << "" << "" << "channel USB1 bus=can0 occupied"
                                            << false << "失败";
}

void TestGdCanNodeId::givesUpOnFailures()
{
    QFETCH(QString, rates);
    QFETCH(QString, mode);
    QFETCH(QString, dataRate);
    QFETCH(QString, nodeCommand);
    QFETCH(QString, setup);
    QFETCH(bool, connects);
    QFETCH(QString, statusPart);
    const int node = addUdsNode(rates);
    QVERIFY(node > 0);
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("param 45 7")));
    if (!nodeCommand.isEmpty())
        QVERIFY(m_sim.nodeCommand(node, nodeCommand));
    QString error;
    if (!setup.isEmpty())
        QVERIFY2(m_sim.configure(setup, &error), qPrintable(error));

    GdCanUpgradeService gd;
    gd.refreshDevices();
    CanUdsService uds;
    const Fetch fetch = fetchNodeId(uds, gd, QStringLiteral("500K"), mode, dataRate);
    QVERIFY2(fetch.started && fetch.ended, qPrintable(fetch.text));
    QCOMPARE(fetch.read, connects);
    QVERIFY2(fetch.text.startsWith(QStringLiteral("读取 Node_ID 失败：")), qPrintable(fetch.text));
    QVERIFY2(fetch.text.contains(statusPart), qPrintable(fetch.text));
    QVERIFY2(failedText(fetch.text.mid(QStringLiteral("读取 Node_ID 失败：").size())), qPrintable(fetch.text));
    QVERIFY(fetch.nodeId.isEmpty());
    QCOMPARE(gd.nodeIdText(), QString());
    QCOMPARE(gd.bus()->rxIdText(), QStringLiteral("0xC8"));
    // Nothing was read into the list, and no channel is left open.
    QCOMPARE(uds.otherParamItems().value(kNodeIdIndex).toMap().value(QStringLiteral("value")).toString(),
             QStringLiteral("未查询"));
    QVERIFY(fetch.closed);
    QTRY_VERIFY(!m_sim.isInitialized(0x51));
}

QTEST_MAIN(TestGdCanNodeId)
#include "test_gd_can_node_id.moc"
