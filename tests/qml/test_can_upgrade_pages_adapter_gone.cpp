// The CAN upgrade pages (broadcast, point-to-point, GD series) in the real
// main window with their one PCAN adapter pulled out (the stand-in's
// "unplug USB1") and put back ("replug USB1"), as a person would:
//   - while the page listens: the connection falls at once, the page shows
//     the adapter's own text once, the program stays quiet (processor time,
//     lines logged), and once the adapter is back a click on connect listens
//     again;
//   - while the page upgrades: the run fails, and once the adapter is back
//     the first click on "开始升级" runs the upgrade to its end;
//   - with two adapters, each on a bus of its own with a node, and the
//     second one chosen: pulled during a run (both, or the chosen one
//     alone) and put back, the page shows no channel while the chosen one is
//     out, refuses to start, and the first click once it is back runs on it;
//     the other adapter is never opened and its node never hears a frame;
//   - opened before any adapter was plugged in: the first click on connect
//     finds the one plugged in since and is refused (no channel was chosen),
//     the box shows it, and the second click listens on it.

#include "tests/qml/PageTest.h"
#include "tests/upgrade/CanBootBench.h"
#include "tests/upgrade/PcanUpgradeBench.h"

#include <QQuickItem>
#include <QtTest>

#include <ctime>
#include <memory>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 8000;
constexpr int kRunMs = 180000;
// How long the page is watched with its adapter pulled out.
constexpr int kPulledWatchMs = 3000;
// The processor time the whole program may take meanwhile, as a share of
// the time watched: a page that only shows a text takes about a tenth of one
// core here (the window drawn in software included); one that loops on its
// dead channel took more than a whole core, about two on a quiet machine
// (20.7 s in 10 s). The sanitizers cost the quiet page about twice as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kPulledCpuShare = 0.6;
#else
constexpr double kPulledCpuShare = 0.3;
#endif
const QString kGoneText = QStringLiteral("Channel hardware is not present");

qint64 processCpuMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One CAN upgrade page, what its node and its texts are.
struct CanPage
{
    QString url;
    QString pageName;
    QString prefix;      // of its items' object names
    QString service;     // the published name of its service
    QString baud;        // the bit rate its node runs at
    QString node;        // the stand-in's node line
    QString failureText; // the page's text of a failed read, %1 the library's
    QString pullAt;      // the run's status at which the adapter is pulled
    QString doneText;    // the status of a run that succeeded
};

} // namespace

Q_DECLARE_METATYPE(CanPage)

class TestCanUpgradePagesAdapterGone : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void pulledWhileListening_data() { pages(); }
    void pulledWhileListening();
    void pulledDuringARun_data() { pages(); }
    void pulledDuringARun();
    void aRetryRunsOnTheChosenChannelOnly_data();
    void aRetryRunsOnTheChosenChannelOnly();
    void anAdapterPluggedInLaterIsFound_data() { pages(); }
    void anAdapterPluggedInLaterIsFound();

private:
    static QList<QPair<const char *, CanPage>> canPages();
    void pages();
    // One adapter, USB1, on the bus with the page's node; the page opened
    // and its channel list read afresh.
    void openWithOneAdapter(const CanPage &page);
    QString name(const CanPage &page, const char *item) const { return page.prefix + QLatin1String(item); }
    bool serviceFlag(const CanPage &page, const char *property) const
    {
        return m_t.publishedObject(page.service)->property(property).toBool();
    }
    QString firmwareFor(const CanPage &page);
    // The bit rate of the page's node chosen in its box.
    void chooseBaud(const CanPage &page);
    // Starts an upgrade of the page's node and pulls the adapters out in
    // the middle of the run; the run fails (it does not say it is done, the
    // log names the gone adapter). How long after the pull it ended, in ms.
    void runAndPull(const CanPage &page, const QStringList &adapters, qint64 *failedAfterMs);
    // Puts the adapters back and clicks "开始升级" once: the run starts at
    // that click and goes to its end. what names the row's case in the
    // line the test prints.
    void putBackAndRunAtFirstClick(const CanPage &page, const QStringList &adapters, const QString &what);

    // The bench names the stand-in and the firmware key before the window starts.
    std::unique_ptr<PcanUpgradeBench> m_bench = std::make_unique<PcanUpgradeBench>();
    PageTest m_t;
};

void TestCanUpgradePagesAdapterGone::initTestCase()
{
    QVERIFY(m_bench->isValid() && m_t.isValid());
    QVERIFY(m_t.start());
    for (const char *service : {"PcanUpgrade", "PcanPointUpgrade", "GdCanUpgrade"})
        QVERIFY2(m_t.publishedObject(QLatin1String(service)), service);
}

void TestCanUpgradePagesAdapterGone::cleanupTestCase()
{
    m_t.end();
    m_bench.reset();
}

void TestCanUpgradePagesAdapterGone::cleanup()
{
    // What a row left going (after a failure) does not reach the next one,
    // nor the channel it chose: the next page opens as in a program started anew.
    for (const char *service : {"PcanUpgrade", "PcanPointUpgrade", "GdCanUpgrade"}) {
        QObject *object = m_t.publishedObject(QLatin1String(service));
        QMetaObject::invokeMethod(object, "stopUpgrade");
        QTRY_VERIFY_WITH_TIMEOUT(!object->property("running").toBool(), kWaitMs);
        QMetaObject::invokeMethod(object, "disconnectDevice");
        object->setProperty("chosenChannel", QString());
    }
}

QList<QPair<const char *, CanPage>> TestCanUpgradePagesAdapterGone::canPages()
{
    return {
        {"broadcast", CanPage{QStringLiteral("qrc:/qml/qml/page/PcanUpgradePage.qml"),
                                          QStringLiteral("pcanUpgradePage"),
                                          QStringLiteral("pcanUpgrade"),
                                          QStringLiteral("PcanUpgrade"),
                                          QStringLiteral("500K"),
                                          QStringLiteral("broadcast-boot bus=can0 bitrate=500K version=251555"),
                                          QStringLiteral("PCAN 读取失败：%1"),
                                          QStringLiteral("正在烧录固件"),
                                          QStringLiteral("PCAN 升级完成")}},
        {"point-to-point", CanPage{QStringLiteral("qrc:/qml/qml/page/PcanPointUpgradePage.qml"),
                                               QStringLiteral("pcanPointUpgradePage"),
                                               QStringLiteral("pcanPointUpgrade"),
                                               QStringLiteral("PcanPointUpgrade"),
                                               QStringLiteral("1M"),
                                               QStringLiteral("point-boot bus=can0 bitrate=1M id=0x65 version=251777"),
                                               QStringLiteral("PCAN 监听接收失败：%1"),
                                               QStringLiteral("正在发送升级数据包"),
                                               QStringLiteral("PCAN 点对点升级完成")}},
        {"GD series", CanPage{QStringLiteral("qrc:/qml/qml/page/GdCanUpgradePage.qml"),
                                          QStringLiteral("gdCanUpgradePage"),
                                          QStringLiteral("gdCanUpgrade"),
                                          QStringLiteral("GdCanUpgrade"),
                                          QStringLiteral("500K"),
                                          QStringLiteral("gd-boot bus=can0 bitrate=500K"),
                                          QStringLiteral("标准 CAN 读取失败：%1"),
                                          QStringLiteral("步骤5：开始发送升级数据包"),
                                          QStringLiteral("GD系列CAN 升级完成")}},
    };
}

void TestCanUpgradePagesAdapterGone::pages()
{
    QTest::addColumn<CanPage>("page");
    for (const auto &[tag, page] : canPages())
        QTest::newRow(tag) << page;
}

void TestCanUpgradePagesAdapterGone::openWithOneAdapter(const CanPage &page)
{
    PcanSimControl &sim = m_bench->sim();
    sim.reset();
    QVERIFY(sim.configure(QStringLiteral("clear; channel USB1 bus=can0")));
    QVERIFY(sim.addNode(page.node) > 0);
    m_t.openUrl(page.url, page.pageName);
    QVERIFY(m_t.page());
    m_t.click(name(page, "RefreshButton"));
    QQuickItem *channel = m_t.item(name(page, "ChannelBox"));
    QTRY_COMPARE_WITH_TIMEOUT(channel->property("currentText").toString(), QStringLiteral("USB1"), kWaitMs);
    chooseBaud(page);
}

void TestCanUpgradePagesAdapterGone::chooseBaud(const CanPage &page)
{
    m_t.pickEntry(name(page, "BaudBox"), page.baud);
    QCOMPARE(m_t.item(name(page, "BaudBox"))->property("currentText").toString(), page.baud);
}

void TestCanUpgradePagesAdapterGone::runAndPull(const CanPage &page, const QStringList &adapters,
                                                qint64 *failedAfterMs)
{
    const QString firmware = firmwareFor(page);
    QVERIFY(!firmware.isEmpty());
    m_t.typeInto(name(page, "FirmwareBox"), firmware);
    m_t.click(name(page, "StartButton"));
    QTRY_VERIFY_WITH_TIMEOUT(serviceFlag(page, "running"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(name(page, "LogBox")).contains(QStringLiteral("] ") + page.pullAt), kRunMs);
    for (const QString &adapter : adapters)
        QVERIFY(m_bench->sim().configure(QStringLiteral("unplug ") + adapter));
    QElapsedTimer sincePull;
    sincePull.start();
    QTRY_VERIFY_WITH_TIMEOUT(!serviceFlag(page, "running"), kRunMs);
    *failedAfterMs = sincePull.elapsed();
    const QString failed = m_t.text(name(page, "StatusText"));
    QVERIFY2(failed != page.doneText, qPrintable(failed));
    QVERIFY(m_t.text(name(page, "LogBox")).contains(kGoneText));
}

void TestCanUpgradePagesAdapterGone::putBackAndRunAtFirstClick(const CanPage &page, const QStringList &adapters,
                                                               const QString &what)
{
    for (const QString &adapter : adapters)
        QVERIFY(m_bench->sim().configure(QStringLiteral("replug ") + adapter));
    m_t.click(name(page, "StartButton"));
    const bool ranAtFirstClick = QTest::qWaitFor([&] { return serviceFlag(page, "running"); }, kWaitMs);
    const QString afterFirstClick = m_t.text(name(page, "StatusText"));
    qInfo().noquote() << QStringLiteral("%1: %2; first click once put back: running=%3, status \"%4\"")
                             .arg(QLatin1String(QTest::currentDataTag()), what)
                             .arg(ranAtFirstClick)
                             .arg(afterFirstClick);
    QVERIFY2(ranAtFirstClick, qPrintable(afterFirstClick));
    QTRY_VERIFY_WITH_TIMEOUT(!serviceFlag(page, "running"), kRunMs);
    QCOMPARE(m_t.text(name(page, "StatusText")), page.doneText);
}

// The images are large enough that sending them takes seconds of bus time at
// the node's bit rate: a busy machine may show the test the run's status
// late, and the adapter must still be pulled while the run sends.
QString TestCanUpgradePagesAdapterGone::firmwareFor(const CanPage &page)
{
    if (page.service == QLatin1String("PcanUpgrade")) {
        VelmarixUpgrade::FirmwarePackageInfo package;
        return m_bench->makePackage(QStringLiteral("node.firmware"), 6000, &package) ? package.absoluteFilePath
                                                                                     : QString();
    }
    if (page.service == QLatin1String("GdCanUpgrade")) {
        const QString path = m_bench->filePath(QStringLiteral("gd.firmware"));
        quint32 crc = 0;
        return TestSupport::makeGdFirmwarePackage(path, PcanUpgradeBench::kKeyHex, 96000, &crc) ? path : QString();
    }
    const QByteArray bytes = CanBootBench::pattern(640);
    const QString path =
        m_bench->filePath(QStringLiteral("node#CRC%1.firmware").arg(CanBootBench::crc32(0, bytes)));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() ? path : QString();
}

void TestCanUpgradePagesAdapterGone::pulledWhileListening()
{
    QFETCH(CanPage, page);
    openWithOneAdapter(page);
    PcanSimControl &sim = m_bench->sim();
    m_t.click(name(page, "ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(serviceFlag(page, "connected"), kWaitMs);
    QCOMPARE(m_t.text(name(page, "ConnectButton")), QStringLiteral("断开监听"));
    QVERIFY(sim.isInitialized(CanBootBench::kUsb1));

    // Pulled out while listening.
    QVERIFY(sim.configure(QStringLiteral("unplug USB1")));
    const QString shown = page.failureText.arg(kGoneText);
    // Where the page has come to once it could have noticed (the bound is
    // generous; the page notices within a poll), then a few seconds of it.
    const bool fell = QTest::qWaitFor([&] { return !serviceFlag(page, "connected"); }, kWaitMs);
    const qint64 cpuBefore = processCpuMs();
    QElapsedTimer watched;
    watched.start();
    QTest::qWait(kPulledWatchMs);
    const qint64 cpuMs = processCpuMs() - cpuBefore;
    const qint64 wallMs = watched.elapsed();
    const QString log = m_t.text(name(page, "LogBox"));
    const int failureLines = int(log.split(QLatin1Char('\n')).filter(shown).size());
    const QString status = m_t.text(name(page, "StatusText"));
    qInfo().noquote() << QStringLiteral("%1 pulled while listening: connected=%2, status \"%3\", %4 line(s) \"%5\", "
                                       "processor %6 ms in %7 ms, channel still open=%8")
                             .arg(QLatin1String(QTest::currentDataTag()))
                             .arg(serviceFlag(page, "connected"))
                             .arg(status)
                             .arg(failureLines)
                             .arg(shown)
                             .arg(cpuMs)
                             .arg(wallMs)
                             .arg(sim.isInitialized(CanBootBench::kUsb1));
    // Off line with the adapter's own text, once; no loop on the dead
    // channel, which is closed.
    QVERIFY(fell);
    QCOMPARE(m_t.text(name(page, "ConnectButton")), QStringLiteral("连接监听"));
    QCOMPARE(status, shown);
    QCOMPARE(failureLines, 1);
    QVERIFY2(cpuMs < qint64(kPulledCpuShare * double(wallMs)),
             qPrintable(QStringLiteral("%1 ms of processor time in %2 ms").arg(cpuMs).arg(wallMs)));
    QVERIFY(!sim.isInitialized(CanBootBench::kUsb1));

    // Put back: nothing happens by itself; a click on connect scans the
    // channels again and listens anew.
    QVERIFY(sim.configure(QStringLiteral("replug USB1")));
    m_t.click(name(page, "ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(serviceFlag(page, "connected"), kWaitMs);
    QVERIFY(sim.isInitialized(CanBootBench::kUsb1));
    QVERIFY2(m_t.text(name(page, "StatusText")).contains(QStringLiteral("已连接")),
             qPrintable(m_t.text(name(page, "StatusText"))));
    // Listening for real: a frame from the bus reaches the log (the GD page
    // takes extended frames on its receive identifier, the others standard
    // ones), and no failure follows.
    const quint32 rate = page.baud == QLatin1String("1M") ? 1000000 : 500000;
    const int queued = sim.busFrame(QStringLiteral("can0"), rate, 0, 0xC8, 0x02, QByteArrayLiteral("\x01\x02\x03")) +
                       sim.busFrame(QStringLiteral("can0"), rate, 0, 0xC8, 0x00, QByteArrayLiteral("\x01\x02\x03"));
    QVERIFY(queued >= 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(name(page, "LogBox")).contains(QStringLiteral("LEN=3 DATA=01 02 03")), kWaitMs);
    QVERIFY(m_t.text(name(page, "LogBox")).split(QLatin1Char('\n')).filter(shown).size() <= failureLines);
    QVERIFY(serviceFlag(page, "connected"));
    m_t.click(name(page, "ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!serviceFlag(page, "connected"), kWaitMs);
    QVERIFY(!sim.isInitialized(CanBootBench::kUsb1));
}

void TestCanUpgradePagesAdapterGone::pulledDuringARun()
{
    QFETCH(CanPage, page);
    openWithOneAdapter(page);
    PcanSimControl &sim = m_bench->sim();

    // Pulled out in the middle of the run: it fails.
    qint64 failedAfterMs = 0;
    runAndPull(page, {QStringLiteral("USB1")}, &failedAfterMs);
    if (QTest::currentTestFailed())
        return;
    const QString failed = m_t.text(name(page, "StatusText"));
    QVERIFY(!sim.isInitialized(CanBootBench::kUsb1));

    // Put back: the first click on "开始升级" runs the upgrade to its end.
    putBackAndRunAtFirstClick(
        page, {QStringLiteral("USB1")},
        QStringLiteral("failed %1 ms after the pull with \"%2\"").arg(failedAfterMs).arg(failed));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!sim.isInitialized(CanBootBench::kUsb1));
    m_t.expectNoProblems();
}

void TestCanUpgradePagesAdapterGone::aRetryRunsOnTheChosenChannelOnly_data()
{
    QTest::addColumn<CanPage>("page");
    // The adapters pulled during the run on USB2 (and put back together).
    QTest::addColumn<QStringList>("pulled");
    for (const auto &[tag, page] : canPages()) {
        QTest::addRow("%s, both pulled", tag) << page << QStringList{QStringLiteral("USB1"), QStringLiteral("USB2")};
        QTest::addRow("%s, the chosen one pulled", tag) << page << QStringList{QStringLiteral("USB2")};
    }
}

void TestCanUpgradePagesAdapterGone::aRetryRunsOnTheChosenChannelOnly()
{
    QFETCH(CanPage, page);
    QFETCH(QStringList, pulled);
    constexpr quint16 kUsb2 = CanBootBench::kUsb1 + 1;
    const QString refused = QStringLiteral("请先选择已插入的 PCAN 设备");
    PcanSimControl &sim = m_bench->sim();
    sim.reset();
    // Two adapters on buses of their own, a node of the page's kind on each.
    QVERIFY(sim.configure(QStringLiteral("clear; channel USB1 bus=can0; channel USB2 bus=can1")));
    const int nodeOnUsb1 = sim.addNode(page.node);
    const int nodeOnUsb2 = sim.addNode(QString(page.node).replace(QStringLiteral("bus=can0"), QStringLiteral("bus=can1")));
    QVERIFY(nodeOnUsb1 > 0 && nodeOnUsb2 > 0);
    QObject *service = m_t.publishedObject(page.service);
    ChannelOpenWatch usb1Watch(sim, CanBootBench::kUsb1);

    // The page opens on the first channel, as ever; the user picks USB2.
    m_t.openUrl(page.url, page.pageName);
    QVERIFY(m_t.page());
    m_t.click(name(page, "RefreshButton"));
    QQuickItem *channel = m_t.item(name(page, "ChannelBox"));
    QTRY_COMPARE_WITH_TIMEOUT(channel->property("currentText").toString(), QStringLiteral("USB1"), kWaitMs);
    m_t.pickEntry(name(page, "ChannelBox"), QStringLiteral("USB2"));
    QCOMPARE(channel->property("currentText").toString(), QStringLiteral("USB2"));
    chooseBaud(page);

    // The run on USB2 loses its adapter (and USB1 its own, in one row) and fails.
    qint64 failedAfterMs = 0;
    runAndPull(page, pulled, &failedAfterMs);
    if (QTest::currentTestFailed())
        return;

    // The run's closing scan lists what is left: the box shows no channel
    // (never USB1 in USB2's place), and a click on "开始升级" is refused.
    const QStringList left = pulled.contains(QStringLiteral("USB1")) ? QStringList() : QStringList{QStringLiteral("USB1")};
    QTRY_COMPARE_WITH_TIMEOUT(service->property("channelOptions").toStringList(), left, kWaitMs);
    QCOMPARE(channel->property("currentIndex").toInt(), -1);
    QCOMPARE(channel->property("currentText").toString(), QString());
    m_t.click(name(page, "StartButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(name(page, "StatusText")), refused, kWaitMs);
    QVERIFY(!serviceFlag(page, "running"));
    QCOMPARE(channel->property("currentIndex").toInt(), -1);

    // Put back: the first click runs the upgrade, on USB2, to its end.
    const qsizetype usb2Frames = sim.transmitted(kUsb2).size();
    ChannelOpenWatch usb2Watch(sim, kUsb2);
    putBackAndRunAtFirstClick(page, pulled,
                              QStringLiteral("the run failed %1 ms after the pull; before the click USB1 was seen "
                                             "open: %2")
                                  .arg(failedAfterMs)
                                  .arg(usb1Watch.seenOpen()));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(usb2Watch.seenOpen());
    QVERIFY(sim.transmitted(kUsb2).size() > usb2Frames);
    QVERIFY(sim.nodeQuery(nodeOnUsb2, QStringLiteral("packets")).toInt() > 0);

    // USB1 was never opened, nothing was written on it, and its node was
    // never reached.
    QVERIFY(!usb1Watch.seenOpen());
    QVERIFY(sim.transmitted(CanBootBench::kUsb1).isEmpty());
    QCOMPARE(sim.nodeQuery(nodeOnUsb1, QStringLiteral("packets")), QStringLiteral("0"));
    QCOMPARE(sim.busUsage(QStringLiteral("can0")).frames, quint64(0));
    QCOMPARE(channel->property("currentText").toString(), QStringLiteral("USB2"));
    m_t.expectNoProblems();
}

void TestCanUpgradePagesAdapterGone::anAdapterPluggedInLaterIsFound()
{
    QFETCH(CanPage, page);
    PcanSimControl &sim = m_bench->sim();
    sim.reset();
    QVERIFY(sim.configure(QStringLiteral("clear")));
    QObject *service = m_t.publishedObject(page.service);
    // The page opens with no adapter plugged in: its scan lists none, and no
    // channel is chosen.
    m_t.openUrl(page.url, page.pageName);
    QVERIFY(m_t.page());
    QMetaObject::invokeMethod(service, "refreshDevices");
    QCOMPARE(service->property("channelOptions").toStringList(), QStringList());
    service->setProperty("chosenChannel", QString());
    QQuickItem *channel = m_t.item(name(page, "ChannelBox"));
    QCOMPARE(channel->property("currentIndex").toInt(), -1);
    chooseBaud(page);

    // One plugged in: the first click reads the list anew and is refused, no
    // channel having been chosen; the box shows the one found.
    QVERIFY(sim.configure(QStringLiteral("channel USB1 bus=can0")));
    QVERIFY(sim.addNode(page.node) > 0);
    m_t.click(name(page, "ConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(name(page, "StatusText")), QStringLiteral("请先选择已插入的 PCAN 设备"),
                              kWaitMs);
    QVERIFY(!serviceFlag(page, "connected"));
    QVERIFY(!sim.isInitialized(CanBootBench::kUsb1));
    QCOMPARE(service->property("channelOptions").toStringList(), QStringList({QStringLiteral("USB1")}));
    QTRY_COMPARE_WITH_TIMEOUT(channel->property("currentText").toString(), QStringLiteral("USB1"), kWaitMs);

    // The second click listens on it.
    m_t.click(name(page, "ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(serviceFlag(page, "connected"), kWaitMs);
    QVERIFY(sim.isInitialized(CanBootBench::kUsb1));
    m_t.click(name(page, "ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!serviceFlag(page, "connected"), kWaitMs);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestCanUpgradePagesAdapterGone)
#include "test_can_upgrade_pages_adapter_gone.moc"
