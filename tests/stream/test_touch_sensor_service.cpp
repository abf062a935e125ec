// The touch-sensor page's service with its real worker thread against the
// simulated glove: refusals before any thread exists, the port name and the
// lease under "TouchSensorDataPage" (taken from another page, given up when
// another page takes it, and never connected without it, however often open
// is called), the preferred port, the worker's reports as properties, clearing,
// and the end of the service while the glove streams.

#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimTouchGlove.h"
#include "stream/TouchSensorDebugService.h"
#include "tests/common/GlovePorts.h"
#include "tests/link/PtyPortFolder.h"

#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <QPointer>
#include <QRegularExpression>
#include <QThread>

#include <memory>

namespace {

constexpr int kWaitMs = 8000;
constexpr int kRateSettleMs = 20000;
const QString kOwner = QStringLiteral("TouchSensorDataPage");
const QString kPort = QStringLiteral("COM184");
const QString kOtherPort = QStringLiteral("COM185");

SerialPortCoordinator *ports()
{
    return SerialPortCoordinator::instance();
}

} // namespace

class TestTouchSensorService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void beforeTheFirstOpen();
    void openLeasesThePortItOpened();
    void takesThePortAndGivesItUp();
    void neverConnectedWithoutTheLease_data();
    void neverConnectedWithoutTheLease();
    void failedOpenKeepsTheName();
    void preferredPort_data();
    void preferredPort();
    void portListSortedOnce();
    void streamAsProperties();
    void goneDeviceReported_data();
    void goneDeviceReported();
    void endWhileStreaming();

private:
    // A glove on name that streams touch frames, kept by m_ports; null when
    // it did not open.
    GloveSimThread *addTouchGlove(const QString &name);

    std::unique_ptr<GlovePorts> m_ports;
};

void TestTouchSensorService::init()
{
    m_ports = std::make_unique<GlovePorts>();
    QVERIFY(m_ports->isValid());
}

void TestTouchSensorService::cleanup()
{
    m_ports.reset();
    ports()->releaseOwner(kOwner);
    ports()->releaseOwner(QStringLiteral("OtherPage"));
}

GloveSimThread *TestTouchSensorService::addTouchGlove(const QString &name)
{
    GloveSimThread *glove = m_ports->addGlove(name);
    if (glove)
        glove->call([](GloveSimulator &sim) { useTouchStream(sim); });
    return glove;
}

void TestTouchSensorService::beforeTheFirstOpen()
{
    TouchSensorDebugService service;
    QCOMPARE(service.statusText(), QStringLiteral("未连接"));
    QCOMPARE(service.baudRates(),
             (QStringList{QStringLiteral("921600"), QStringLiteral("115200"), QStringLiteral("460800"),
                          QStringLiteral("230400")}));
    QCOMPARE(service.minIntervalMsText(), QStringLiteral("-"));
    QCOMPARE(service.lastCrcText(), QStringLiteral("-"));
    QVERIFY(service.values().isEmpty() && service.magStats().isEmpty());

    QSignalSpy status(&service, &TouchSensorDebugService::statusTextChanged);
    QSignalSpy name(&service, &TouchSensorDebugService::portNameChanged);
    for (const QString &blank : {QString(), QStringLiteral("   "), QStringLiteral("\t")}) {
        service.open(blank, 921600);
        QCOMPARE(service.statusText(), QStringLiteral("请先选择串口"));
    }
    QCOMPARE(status.size(), 1); // only a real change is signalled
    QVERIFY(name.isEmpty());
    QVERIFY(!service.hasWorker());
    QVERIFY(service.findChildren<QThread *>().isEmpty());

    // Clearing before the first open touches only the page's texts and lists.
    QSignalSpy frame(&service, &TouchSensorDebugService::frameChanged);
    service.resetStats();
    QCOMPARE(frame.size(), 1);
    QCOMPARE(service.lastTimeMsText(), QStringLiteral("-"));
    QCOMPARE(service.maxIntervalMsText(), QStringLiteral("-"));
    QVERIFY(service.values().isEmpty() && service.reservedValues().isEmpty() && service.magFrame().isEmpty());
    QVERIFY(!service.hasWorker());
}

void TestTouchSensorService::openLeasesThePortItOpened()
{
    QVERIFY(addTouchGlove(kPort));
    TouchSensorDebugService service;
    QSignalSpy name(&service, &TouchSensorDebugService::portNameChanged);
    // The page's entry text names the port.
    service.open(QStringLiteral(" COM184 # USB Serial "), 921600);
    QCOMPARE(service.portName(), kPort); // before the worker says anything
    QCOMPARE(name.size(), 1);
    QVERIFY(!service.connected());
    QVERIFY(service.hasWorker());
    QTRY_VERIFY_WITH_TIMEOUT(service.connected(), kWaitMs);
    QCOMPARE(ports()->leaseOwner(kPort), kOwner);
    QCOMPARE(ports()->preferredPort(kOwner), kPort);
    QTRY_COMPARE_WITH_TIMEOUT(service.statusText(), QStringLiteral("已连接 COM184 @ 921600"), kWaitMs);
    QVERIFY(!portIsFree(kPort));

    // close() returns with the port closed, not connected and no lease.
    service.close();
    QVERIFY(!service.connected());
    QVERIFY(service.portName().isEmpty());
    QVERIFY(ports()->leaseOwner(kPort).isEmpty());
    QVERIFY(portIsFree(kPort));
    QTRY_COMPARE_WITH_TIMEOUT(service.statusText(), QStringLiteral("已断开"), kWaitMs);
    // Each worker line replaces the one before.
    QVERIFY2(service.logText().endsWith(QStringLiteral("关闭 COM184")), qPrintable(service.logText()));
    QVERIFY(!service.logText().contains(QStringLiteral("打开")));
}

void TestTouchSensorService::takesThePortAndGivesItUp()
{
    QVERIFY(addTouchGlove(kPort));
    bool otherReleased = false;
    QObject other;
    ports()->claimPort(QStringLiteral("OtherPage"), &other, kPort, [&] { otherReleased = true; });
    TouchSensorDebugService service;
    service.open(kPort, 921600);
    // Taken from the other page before the worker opens it.
    QVERIFY(otherReleased);
    QVERIFY(!service.connected());
    QTRY_VERIFY_WITH_TIMEOUT(service.connected(), kWaitMs);
    QCOMPARE(ports()->leaseOwner(kPort), kOwner);

    // Another page takes it back: the service lets go at once.
    QSignalSpy connected(&service, &TouchSensorDebugService::connectedChanged);
    ports()->preemptPort(QStringLiteral("OtherPage"), kPort);
    QVERIFY(!service.connected());
    QCOMPARE(connected.size(), 1);
    QVERIFY(service.portName().isEmpty());
    QVERIFY(ports()->leaseOwner(kPort).isEmpty());
    QVERIFY(portIsFree(kPort));
    // Its worker stays, ready for the next open.
    service.open(kPort, 921600);
    QTRY_VERIFY_WITH_TIMEOUT(service.connected(), kWaitMs);
    QCOMPARE(ports()->leaseOwner(kPort), kOwner);
}

void TestTouchSensorService::neverConnectedWithoutTheLease_data()
{
    QTest::addColumn<QStringList>("opens"); // ports opened one after the other without waiting
    QTest::addColumn<bool>("waitBetween");  // wait until connected after each open
    QTest::addColumn<QString>("finalPort");
    QTest::newRow("the same port again while connected") << QStringList{kPort, kPort} << true << kPort;
    QTest::newRow("another port while connected") << QStringList{kPort, kOtherPort} << true << kOtherPort;
    QTest::newRow("a second open while the first is on its way") << QStringList{kPort, kOtherPort} << false
                                                                 << kPort;
    QTest::newRow("three opens at once")
        << QStringList{kOtherPort, kOtherPort, kPort} << false << kOtherPort;
}

void TestTouchSensorService::neverConnectedWithoutTheLease()
{
    QFETCH(QStringList, opens);
    QFETCH(bool, waitBetween);
    QFETCH(QString, finalPort);
    QVERIFY(addTouchGlove(kPort));
    QVERIFY(addTouchGlove(kOtherPort));
    TouchSensorDebugService service;
    // Whenever the service says it is connected, it holds the lease of its port.
    QStringList unleased;
    connect(&service, &TouchSensorDebugService::connectedChanged, this, [&] {
        if (service.connected() && ports()->leaseOwner(service.portName()) != kOwner)
            unleased << service.portName();
    });
    for (const QString &port : opens) {
        service.open(port, 921600);
        if (waitBetween)
            QTRY_VERIFY_WITH_TIMEOUT(service.connected() && service.portName() == port, kWaitMs);
    }
    QTRY_VERIFY_WITH_TIMEOUT(service.connected(), kWaitMs);
    QTest::qWait(300); // whatever the worker still says has arrived
    QVERIFY2(unleased.isEmpty(), qPrintable(unleased.join(QLatin1Char(','))));
    QVERIFY(service.connected());
    QCOMPARE(service.portName(), finalPort);
    QCOMPARE(ports()->leaseOwner(finalPort), kOwner);
    const QString otherPort = finalPort == kPort ? kOtherPort : kPort;
    QVERIFY(ports()->leaseOwner(otherPort).isEmpty());
    // The port it says it has is the one the worker holds open.
    QVERIFY(!portIsFree(finalPort));
    QVERIFY(portIsFree(otherPort));
    QTRY_VERIFY_WITH_TIMEOUT(service.successCount() > 0, kWaitMs);
}

void TestTouchSensorService::failedOpenKeepsTheName()
{
    TouchSensorDebugService service;
    service.open(QStringLiteral("COM77"), 921600);
    QTRY_VERIFY_WITH_TIMEOUT(service.statusText().startsWith(QStringLiteral("打开失败：")), kWaitMs);
    QVERIFY(!service.connected());
    QCOMPARE(service.portName(), QStringLiteral("COM77"));
    QVERIFY(ports()->leaseOwner(QStringLiteral("COM77")).isEmpty());
    QVERIFY(service.logText().contains(QStringLiteral("打开 COM77 失败：")));
    // The next open is taken.
    QVERIFY(addTouchGlove(kPort));
    service.open(kPort, 921600);
    QTRY_VERIFY_WITH_TIMEOUT(service.connected(), kWaitMs);
    QCOMPARE(service.portName(), kPort);
}

void TestTouchSensorService::preferredPort_data()
{
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QString>("preferred");
    QTest::addColumn<QString>("chosen"); // empty: the first entry
    const QStringList withFallback{QStringLiteral("COM1"), QStringLiteral("COM10"), QStringLiteral("COM11"),
                                   QStringLiteral("COM184"), QStringLiteral("COM2")};
    QTest::newRow("stored port absent: COM184") << withFallback << QStringLiteral("COM9") << QStringLiteral("COM184");
    QTest::newRow("stored port present") << withFallback << QStringLiteral("COM11") << QStringLiteral("COM11");
    QTest::newRow("neither present")
        << QStringList{QStringLiteral("COM7"), QStringLiteral("COM8")} << QStringLiteral("COM9") << QString();
}

void TestTouchSensorService::preferredPort()
{
    QFETCH(QStringList, links);
    QFETCH(QString, preferred);
    QFETCH(QString, chosen);
    PtyPortFolder folder;
    for (const QString &link : links)
        QVERIFY(folder.add(link));
    ports()->rememberPreferredPort(kOwner, preferred);
    TouchSensorDebugService service;
    const QStringList options = service.portOptions();
    for (const QString &link : links)
        QVERIFY(options.contains(link));
    // The system's own ports are in the list too, sorted among the folder's.
    QCOMPARE(service.preferredPortIndex(), chosen.isEmpty() ? 0 : int(options.indexOf(chosen)));
    if (chosen == QLatin1String("COM184") && options.size() == links.size())
        QCOMPARE(service.preferredPortIndex(), 3);
}

void TestTouchSensorService::portListSortedOnce()
{
    PtyPortFolder folder;
    for (const QString &link : {QStringLiteral("com3"), QStringLiteral("COM20"), QStringLiteral("COM1")})
        QVERIFY(folder.add(link));
    TouchSensorDebugService service;
    QStringList ours;
    for (const QString &name : service.portOptions())
        if (name.compare(QStringLiteral("com3"), Qt::CaseInsensitive) == 0 || name.startsWith(QStringLiteral("COM")))
            ours << name;
    QCOMPARE(ours, (QStringList{QStringLiteral("COM1"), QStringLiteral("COM20"), QStringLiteral("com3")}));
    QSignalSpy changed(&service, &TouchSensorDebugService::portOptionsChanged);
    service.refreshPorts();
    QVERIFY(changed.isEmpty()); // nothing new
    QVERIFY(folder.add(QStringLiteral("COM2")));
    service.refreshPorts();
    QCOMPARE(changed.size(), 1);
    QVERIFY(service.portOptions().contains(QStringLiteral("COM2")));
}

void TestTouchSensorService::goneDeviceReported_data()
{
    QTest::addColumn<bool>("hangUp"); // else unplugged: the link goes, the port itself reports nothing
    QTest::newRow("hang-up") << true;
    QTest::newRow("unplug") << false;
}

// The glove goes while it streams: the service stays connected (the port is
// open until the user closes it) and says the device is gone, until it closes.
void TestTouchSensorService::goneDeviceReported()
{
    QFETCH(bool, hangUp);
    GloveSimThread *glove = addTouchGlove(kPort);
    QVERIFY(glove);
    TouchSensorDebugService service;
    QSignalSpy gone(&service, &TouchSensorDebugService::deviceGoneChanged);
    service.open(kPort, 921600);
    QTRY_VERIFY_WITH_TIMEOUT(service.connected() && service.successCount() > 0, kWaitMs);
    QVERIFY(!service.deviceGone());
    QVERIFY(gone.isEmpty());

    glove->call([hangUp](GloveSimulator &sim) { hangUp ? sim.hangUp() : sim.unplug(); });
    QTRY_VERIFY_WITH_TIMEOUT(service.deviceGone(), kWaitMs);
    QCOMPARE(gone.size(), 1);
    QVERIFY(service.connected());
    QCOMPARE(service.statusText(), QStringLiteral("串口错误：设备已断开"));

    service.close();
    QVERIFY(!service.deviceGone());
    QCOMPARE(gone.size(), 2);
}

void TestTouchSensorService::streamAsProperties()
{
    QVERIFY(addTouchGlove(kPort));
    TouchSensorDebugService service;
    service.open(kPort, 921600);
    QTRY_VERIFY_WITH_TIMEOUT(service.connected(), kWaitMs);
    // Rates of a whole second. A busy machine may hold either side up for a
    // while, and a second of the catch-up that follows counts more; the
    // rates settle within a few seconds.
    const auto magFps = [&service] { return service.magStats().value(QStringLiteral("fps")).toDouble(); };
    QTRY_VERIFY2_WITH_TIMEOUT(service.fps() >= 18 && service.fps() <= 32 && magFps() >= 95 && magFps() <= 145,
                              qPrintable(QStringLiteral("%1 / %2").arg(service.fps()).arg(magFps())), kRateSettleMs);
    QCOMPARE(service.values().size(), 480);
    for (const QVariant &v : service.values())
        QVERIFY(v.toInt() >= 0 && v.toInt() <= 255);
    QCOMPARE(service.reservedValues().size(), 10);
    QCOMPARE(service.reservedValues().at(9).toInt(), -500); // sensor 5's second reserved value
    QVERIFY(QRegularExpression(QStringLiteral("^0X[0-9A-F]{8}$")).match(service.lastCrcText()).hasMatch());
    QVERIFY(service.lastTimeMsText().toUInt() > 0);
    QCOMPARE(service.minIntervalMsText(), QStringLiteral("40"));
    QCOMPARE(service.crcFailCount() + service.fieldErrorCount(), 0ULL);
    QVERIFY(service.rxBytes() > service.successCount() * 114);
    QCOMPARE(service.magFrame().value(QStringLiteral("imuDisplayValues")).toList().size(), 49);
    QVERIFY(!service.magFrame().value(QStringLiteral("timeUsText")).toString().isEmpty());

    // Cleared: the page's texts and lists at once, the counters once the worker has cleared.
    const qulonglong before = service.successCount();
    service.resetStats();
    QCOMPARE(service.lastCrcText(), QStringLiteral("-"));
    QCOMPARE(service.minIntervalMsText(), QStringLiteral("-"));
    QVERIFY(service.values().isEmpty() && service.magStats().isEmpty() && service.magFrame().isEmpty());
    QCOMPARE(service.successCount(), before);
    QTRY_VERIFY_WITH_TIMEOUT(service.successCount() < before, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(service.logText().endsWith(QStringLiteral("统计已清零")), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(service.values().size(), 480, kWaitMs);
}

void TestTouchSensorService::endWhileStreaming()
{
    QVERIFY(addTouchGlove(kPort));
    // A port or timer closed from the wrong thread would say so.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("thread|Thread")));
    auto service = std::make_unique<TouchSensorDebugService>();
    service->open(kPort, 921600);
    QTRY_VERIFY_WITH_TIMEOUT(service->connected(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(service->successCount() > 20, kWaitMs);
    QPointer<QThread> thread = service->findChild<QThread *>();
    QVERIFY(thread);
    QVERIFY(thread->isRunning());
    service.reset();
    QVERIFY(thread.isNull());
    QVERIFY(ports()->leaseOwner(kPort).isEmpty());
    QVERIFY(portIsFree(kPort));
}

QTEST_GUILESS_MAIN(TestTouchSensorService)
#include "test_touch_sensor_service.moc"
