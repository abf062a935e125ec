// The data service through the Qt Bluetooth back end (the controller seam)
// against the simulated glove: choice and order of devices, the glove chosen
// kept by the service, the connect and its failures, the stream parsed and
// published at a bounded rate, pause and resume, link loss, disconnect and
// reset.

#include "ble/InertialGloveBleDataService.h"
#include "ble/InertialGloveBleScanService.h"
#include "tests/ble/BleTestSupport.h"

#include <QHash>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

using BleTest::waitFor;

namespace {

// Every wait on the simulated air is capped at this. waitFor returns as soon as its condition
// holds, so the cap costs time only when a test fails.
constexpr int kWaitMs = 8000;

// Sets up one right glove on the air, a scan service and a data service bound to it, and collects
// every log line the data service emits. air is declared first, so it is built before the services
// and torn down after them.
struct Bench
{
    BleTest::InstalledAir air;
    SimBleGlove *glove = nullptr;
    std::unique_ptr<InertialGloveBleScanService> scan;
    std::unique_ptr<InertialGloveBleDataService> data;
    QStringList logLines;

    // The glove is added before the services exist, so the first scan can already hear it.
    Bench()
    {
        glove = air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
        scan = std::make_unique<InertialGloveBleScanService>();
        data = std::make_unique<InertialGloveBleDataService>();
        data->setScanService(scan.get());
        QObject::connect(data.get(), &InertialGloveBleDataService::logLineAdded,
                         [this](const QString &line) { logLines << line; });
    }
    // Resets data before scan, so the data service never outlives the scan service it was handed;
    // both are gone before the air is uninstalled.
    ~Bench()
    {
        data.reset();
        scan.reset();
    }
    // Stops the scan whether or not count devices turned up, so a failed wait leaves no scan
    // running. It returns whether the data service listed at least count devices.
    bool scanned(int count = 1)
    {
        data->startScan();
        const bool found = waitFor([&] { return data->devices().size() >= count; }, kWaitMs);
        data->stopScan();
        return found;
    }
    // A connect counts only once the service reports it is connected and the glove sees
    // notifications on, so the subscription is in place as well.
    bool connect(const QString &address = QLatin1String(BleTest::kRightAddress))
    {
        data->connectByAddress(address);
        return waitFor([&] { return data->connected() && glove->notificationsOn(); }, kWaitMs);
    }
    // Reads one counter from a fresh statistics map.
    quint64 stat(const char *key) const { return data->statsToVariantMap().value(QLatin1String(key)).toULongLong(); }
    // Counts RX writes whose payload is exactly bytes, so ten single-byte requests show as 10 and
    // never as one ten-byte write.
    int writesOf(const QByteArray &bytes) const { return int(glove->rxWrites().count(bytes)); }
    int pings() const { return glove->pingsReceived(); }
};

// Pulls the "name" of each device map, keeping list order, so whole lists can be compared.
QStringList names(const QVariantList &devices)
{
    QStringList list;
    for (const QVariant &device : devices)
        list << device.toMap().value(QStringLiteral("name")).toString();
    return list;
}

} // namespace

class TestBleDataService : public QObject
{
    Q_OBJECT

private slots:
    void startsIdle()
    {
        // A data service with no scan service bound: startScan only sets a status, and the stream
        // switch and NUS writes fail because nothing is connected.
        InertialGloveBleDataService data;
        QCOMPARE(data.statusText(), QStringLiteral("就绪，请先扫描设备"));
        QVERIFY(!data.connected());
        QVERIFY(!data.useWinRtBackend());
        QCOMPARE(data.rttCsvStatusText(), QStringLiteral("未选择文件"));
        data.startScan();
        QCOMPARE(data.statusText(), QStringLiteral("扫描服务未绑定"));
        QVERIFY(!data.setStreamMuted(true));
        QCOMPARE(data.statusText(), QStringLiteral("未连接，无法切换数据流"));
        QVERIFY(!data.writeNus(QByteArrayLiteral("STO1")));
    }

    // The gloves come on the air one by one, so the scan list has a known
    // order; the data service puts the exact right glove first, then the
    // family names, then the rest in scan order.
    void devicesAreOrderedByName()
    {
        BleTest::InstalledAir air;
        const QStringList scanOrder = {QStringLiteral("velmarix_right"), QStringLiteral("Nordic_UART"),
                                       QStringLiteral("VELMARIX_LEFT"), QStringLiteral("Band 7"),
                                       QStringLiteral("Scale")};
        QList<SimBleGlove *> gloves;
        for (int i = 0; i < scanOrder.size(); ++i) {
            // Addresses end in 60 to 64 by scan position; each glove starts silent, so the test
            // decides when it is first heard.
            gloves << air.addGlove(scanOrder.at(i), QStringLiteral("C0:11:22:33:44:%1").arg(60 + i));
            gloves.last()->advertising = false;
        }
        InertialGloveBleScanService scan;
        InertialGloveBleDataService data;
        data.setScanService(&scan);
        QSignalSpy scanning(&data, &InertialGloveBleDataService::scanningChanged);
        data.startScan();
        QVERIFY(data.scanning());
        QCOMPARE(data.statusText(), QStringLiteral("正在扫描 BLE 设备..."));
        for (int i = 0; i < gloves.size(); ++i) {
            gloves.at(i)->advertising = true;
            // Each glove has to be listed before the next one starts advertising, so the scan
            // service's list order is exactly scanOrder.
            QVERIFY(waitFor([&] { return scan.devices().size() == i + 1; }, kWaitMs));
        }
        QCOMPARE(names(scan.devices()), scanOrder);
        // The lower-case right glove still leads. VELMARIX_LEFT moves ahead of Nordic_UART, which
        // was heard before it, and Band 7 and Scale keep their scan order.
        QCOMPARE(names(data.devices()),
                 (QStringList{QStringLiteral("velmarix_right"), QStringLiteral("VELMARIX_LEFT"),
                              QStringLiteral("Nordic_UART"), QStringLiteral("Band 7"), QStringLiteral("Scale")}));
        data.stopScan();
        QVERIFY(!data.scanning());
        QCOMPARE(data.statusText(), QStringLiteral("扫描已停止"));
        // The data service drops its scanning flag at once, but the scan service may report its
        // stop later, hence the wait.
        QVERIFY(waitFor([&] { return !scan.scanning(); }, kWaitMs));
        // At least one change on start and one on stop.
        QVERIFY(scanning.count() >= 2);
    }

    // A scan that ends with an error (no adapter, or one switched off) ends
    // the data service's scan too and shows the error, whether Qt reports it
    // inside start() or a moment later.
    void aScanErrorEndsTheScanAndIsShown_data()
    {
        QTest::addColumn<bool>("insideStart");
        QTest::newRow("inside start") << true;
        QTest::newRow("after start") << false;
    }
    void aScanErrorEndsTheScanAndIsShown()
    {
        QFETCH(bool, insideStart);
        BleTest::InstalledAir air;
        air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
        // The error text and whether it comes inside start() or later are set on the air before
        // the scan starts.
        air.air().discoveryErrorText = QStringLiteral("The adapter is off");
        air.air().discoveryErrorInsideStart = insideStart;
        InertialGloveBleScanService scan;
        InertialGloveBleDataService data;
        data.setScanService(&scan);
        data.startScan();
        QVERIFY(waitFor([&] { return !data.scanning() && !scan.scanning(); }, kWaitMs));
        // Once both services are idle, 100 ms more of events shows that nothing restarts the scan
        // or overwrites the error status.
        BleTest::pump(100);
        QVERIFY(!data.scanning());
        QVERIFY(!scan.scanning());
        QCOMPARE(scan.statusText(), QStringLiteral("扫描错误：The adapter is off"));
        QCOMPARE(data.statusText(), QStringLiteral("扫描错误：The adapter is off"));
    }

    void aGoodConnectSubscribesAndAsksForRawImu()
    {
        Bench b;
        QVERIFY(b.scanned());
        QSignalSpy connecting(b.data.get(), &InertialGloveBleDataService::connectingChanged);
        // The address as typed in lower case still finds the scanned entry.
        QVERIFY(b.connect(QString::fromLatin1(BleTest::kRightAddress).toLower()));
        QVERIFY(!b.data->connecting());
        // Exactly two changes: connecting turned on by the call and off when the link was up.
        QCOMPARE(connecting.count(), 2);
        QCOMPARE(b.data->connectedDeviceName(),
                 QStringLiteral("VELMARIX_RIGHT@") + QString::fromLatin1(BleTest::kRightAddress).toLower());
        QCOMPARE(b.data->statusText(), QStringLiteral("已请求原始IMU模式（0x6D×10），等待数据帧..."));
        // Ten separate one-byte writes of 0x6D, matching the ten requests the glove counts and the
        // "10/10" log line.
        QCOMPARE(b.writesOf(QByteArray(1, char(0x6D))), 10);
        QCOMPARE(b.glove->rawImuRequests(), 10);
        QVERIFY(b.logLines.contains(QStringLiteral("已连发 10/10 次 0x6D，请求原始 IMU 输出")));
        QVERIFY(b.logLines.contains(QStringLiteral("NUS 服务状态：Discovering")));
        QVERIFY(b.logLines.contains(QStringLiteral("NUS 服务状态：Discovered")));
        QVERIFY(b.logLines.contains(QStringLiteral("Qt BLE 控制器状态：Connected")));
        QVERIFY(b.logLines.contains(QStringLiteral("发现 GATT 服务：{6e400001-b5a3-f393-e0a9-e50e24dcca9e}")));
        QVERIFY(b.data->tickActive());
        // Ticks run every 1000 ms while the stream is live; pauseAndResume shows them at 200 ms
        // when muted.
        QCOMPARE(b.data->tickIntervalMs(), 1000);
        QVERIFY(waitFor([&] { return b.pings() >= 1; }, kWaitMs)); // one ping right after subscribing
        // Every write goes without response, as RX allows it.
        const QList<bool> modes = b.glove->rxWriteModes();
        QVERIFY(!modes.isEmpty() && !modes.contains(false));
    }

    void writesWaitForAResponseWhenRxWantsOne()
    {
        Bench b;
        b.glove->rxWritesWithoutResponse = false;
        QVERIFY(b.scanned());
        QVERIFY(b.connect());
        const QList<bool> modes = b.glove->rxWriteModes();
        // Every write here waits for a response, mirroring the previous test.
        QVERIFY(!modes.isEmpty() && !modes.contains(true));
    }

    // 100 frames a second, cut across notifications of several sizes: all
    // are parsed and counted, the page sees at most five snapshots a second,
    // each the newest frame as the glove made it.
    void theStreamIsParsedAndPublishedAtABoundedRate()
    {
        Bench b;
        QVERIFY(b.scanned());
        QSignalSpy frames(b.data.get(), &InertialGloveBleDataService::frameUpdated);
        QVERIFY(b.connect());
        QElapsedTimer clock;
        clock.start();
        // Two seconds of events at 100 frames a second; 60 is a floor that leaves slack for a slow
        // machine.
        BleTest::pump(2000);
        const qint64 elapsed = clock.elapsed();
        const quint64 parsed = b.stat("successCount");
        QVERIFY2(parsed >= 60, qPrintable(QString::number(parsed)));
        // Every frame parsed in this session counts toward both totals, and nothing is reset in
        // between, so they agree.
        QCOMPARE(b.stat("sessionFrames"), parsed);
        QCOMPARE(b.stat("crcFailCount"), 0ull);
        QCOMPARE(b.stat("fieldErrorCount"), 0ull);
        // Each parsed frame accounts for at least 230 received bytes.
        QVERIFY(b.stat("rxBytes") >= parsed * 230);
        // 200 ms apart at the most often (a little slack for the first).
        QVERIFY2(frames.count() >= 3 && frames.count() <= elapsed / 200 + 2, qPrintable(QString::number(frames.count())));
        // Far more frames are parsed than published, so snapshots sample the stream rather than
        // forward each frame.
        QVERIFY(parsed > quint64(frames.count()) * 2);

        const QVariantMap frame = frames.last().at(0).toMap();
        QCOMPARE(frame.value(QStringLiteral("id")).toInt(), int(SimBleGlove::kFrameId));
        QCOMPARE(frame.value(QStringLiteral("length")).toInt(), 220);
        QCOMPARE(frame.value(QStringLiteral("frameCols")).toInt(), 6);
        // The stamps are 10 ms apart, so dividing the microseconds by 10000 gives the frame's
        // index (1230000 µs gives frame 123), from which the simulator rebuilds its values.
        const quint32 n = frame.value(QStringLiteral("timeUs")).toUInt() / 10000u;
        const QList<qint16> expected = SimBleGlove::frameValues(n);
        const QVariantList imu = frame.value(QStringLiteral("imuValues")).toList();
        const QVariantList acc = frame.value(QStringLiteral("accValues")).toList();
        const QVariantList gyr = frame.value(QStringLiteral("gyrValues")).toList();
        // 108 raw values are 18 groups of six: three acceleration values and then three gyro
        // values. The acc and gyr lists take one triple of each per group.
        QCOMPARE(imu.size(), 108);
        QCOMPARE(acc.size(), 54);
        QCOMPARE(gyr.size(), 54);
        for (int i = 0; i < 108; ++i)
            QCOMPARE(imu.at(i).toInt(), int(expected.at(i)));
        for (int g = 0; g < 18; ++g) {
            for (int k = 0; k < 3; ++k) {
                // Acceleration is raw / 1000 and gyro is raw × 0.0625, so a raw value of -16 gives
                // -0.016 and -1.0.
                QCOMPARE(acc.at(3 * g + k).toDouble(), expected.at(6 * g + k) / 1000.0);
                QCOMPARE(gyr.at(3 * g + k).toDouble(), expected.at(6 * g + 3 + k) * 0.0625);
            }
        }
        // The CRC is shown as "0x" followed by eight lower-case hex digits.
        QVERIFY(frame.value(QStringLiteral("crc")).toString().contains(QRegularExpression(QStringLiteral("^0x[0-9a-f]{8}$"))));
        // The glove's time stamps are 10 ms apart.
        QCOMPARE(b.stat("minIntervalUs"), 10000ull);
        QCOMPARE(b.stat("maxIntervalUs"), 10000ull);
    }

    // The glove keeps its own clock: a thread held up (a busy machine) gets
    // the frames it missed once it runs again, in order, none lost.
    void theGloveKeepsItsRateThoughTheThreadIsLate()
    {
        Bench b;
        QVERIFY(b.scanned());
        QVERIFY(b.connect());
        QElapsedTimer clock;
        clock.start();
        const quint32 sentAtStart = b.glove->framesSent();
        // The thread sleeps 400 ms without events four times; the glove's own clock keeps
        // producing frames meanwhile.
        for (int i = 0; i < 4; ++i) {
            QThread::msleep(400);
            BleTest::pump(100);
        }
        const qint64 elapsed = clock.elapsed();
        const quint32 sent = b.glove->framesSent() - sentAtStart;
        // At least 80% of one frame per 10 ms: for elapsed = 2000 ms, 2000 / 10 × 8 / 10 = 160
        // frames.
        QVERIFY2(sent >= quint32(elapsed / 10 * 8 / 10), qPrintable(QStringLiteral("%1 frames in %2 ms").arg(sent).arg(elapsed)));
        // Once the thread runs again, the backlog is parsed until every frame sent is counted; a
        // maximum gap of 10000 µs then shows that none was lost.
        QVERIFY(waitFor([&] { return b.stat("successCount") >= sent; }, kWaitMs));
        QCOMPARE(b.stat("crcFailCount"), 0ull);
        QCOMPARE(b.stat("maxIntervalUs"), 10000ull);
    }

    void badFramesAreCountedNotPublished()
    {
        Bench b;
        // One frame in three is corrupted, so about two good frames are parsed for each bad one.
        b.glove->corruptEveryNthFrame = 3;
        QVERIFY(b.scanned());
        QVERIFY(b.connect());
        QVERIFY(waitFor([&] { return b.stat("crcFailCount") >= 5; }, kWaitMs));
        const quint64 good = b.stat("successCount");
        const quint64 bad = b.stat("crcFailCount");
        // Traced: with bad = 5, good must lie between 8 and 14; the slack covers the frames at
        // either end of the counting window.
        QVERIFY2(good >= 2 * bad - 2 && good <= 2 * bad + 4, qPrintable(QStringLiteral("%1 %2").arg(good).arg(bad)));
    }

    // Echo-shaped input: a 12-byte "RTTQ" that matches no ping never reaches
    // the parser; an 11-byte one is stream data.
    void echoShapedInputIsSortedBySize()
    {
        Bench b;
        const quint64 before = b.stat("rxBytes");
        // Twelve bytes starting "RTTQ" that answer no ping are set aside: no received bytes are
        // counted and no round trip is taken.
        b.data->onGattBytes(QByteArrayLiteral("RTTQ") + QByteArray(8, '\x01'));
        QCOMPARE(b.stat("rxBytes"), before);
        QVERIFY(!b.data->rttValid());
        b.data->onGattBytes(QByteArrayLiteral("RTTQ") + QByteArray(7, '\x01'));
        // Eleven bytes are counted as stream input, and all eleven end up in the resync drop
        // count.
        QCOMPARE(b.stat("rxBytes"), before + 11);
        QCOMPARE(b.stat("resyncDropBytes"), 11ull);
    }

    void frameSnapshotsReadValuesAsSigned()
    {
        // A frame built by hand: 20 values make three whole groups of six plus two spare values.
        BleDataFrame frame;
        frame.id = 7;
        frame.length = 44;
        frame.timeUs = 123456;
        frame.crc = 0xABC;
        for (int i = 0; i < 20; ++i)
            frame.values << quint16(i);
        // 0xFFF0 stored unsigned reads as -16. Index 0 is the first acceleration value of group 0
        // and index 3 its first gyro value.
        frame.values[0] = 0xFFF0;
        frame.values[3] = 0xFFF0;
        const QVariantMap map = InertialGloveBleDataService::frameToVariantMap(frame);
        QCOMPARE(map.value(QStringLiteral("imuValues")).toList().size(), 20);
        // Nine acceleration and nine gyro values come from the three whole groups; the two spare
        // raw values show only in imuValues.
        QCOMPARE(map.value(QStringLiteral("accValues")).toList().size(), 9);
        QCOMPARE(map.value(QStringLiteral("gyrValues")).toList().size(), 9);
        QCOMPARE(map.value(QStringLiteral("imuValues")).toList().at(0).toInt(), -16);
        QCOMPARE(map.value(QStringLiteral("accValues")).toList().at(0).toDouble(), -0.016);
        QCOMPARE(map.value(QStringLiteral("gyrValues")).toList().at(0).toDouble(), -1.0);
        QCOMPARE(map.value(QStringLiteral("crc")).toString(), QStringLiteral("0x00000abc"));
        QCOMPARE(map.value(QStringLiteral("timeUs")).toUInt(), 123456u);
    }

    // Each row names one fault set on the glove, the status expected and whether the service ends
    // up connected.
    void connectFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("connected");
        QTest::newRow("refused") << "refuse" << QStringLiteral("BLE 连接错误：Remote device refused the connection")
                                 << false;
        QTest::newRow("no NUS") << "no-nus" << QStringLiteral("未发现 Nordic UART Service") << false;
        QTest::newRow("no TX") << "no-tx" << QStringLiteral("未发现 NUS TX 特征") << false;
        QTest::newRow("no descriptor") << "no-descriptor" << QStringLiteral("NUS TX 通知描述符无效") << false;
        // The descriptor write is not awaited: the link counts as subscribed
        // and the refusal shows as a service error.
        QTest::newRow("notifications refused") << "notify-fails" << QStringLiteral("NUS 服务错误：3") << true;
    }
    void connectFailures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, status);
        QFETCH(bool, connected);
        Bench b;
        // Only the flag named by the row is changed; the others keep the glove's defaults.
        b.glove->refuseConnection = fault == QLatin1String("refuse");
        b.glove->hasNus = fault != QLatin1String("no-nus");
        b.glove->hasTx = fault != QLatin1String("no-tx");
        b.glove->txHasNotificationDescriptor = fault != QLatin1String("no-descriptor");
        b.glove->notificationWriteFails = fault == QLatin1String("notify-fails");
        QVERIFY(b.scanned());
        // Twice: a second failure with the same text still ends the attempt.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A new spy for each attempt, so each one is checked for its own on and off.
            QSignalSpy connectingChanged(b.data.get(), &InertialGloveBleDataService::connectingChanged);
            b.data->connectByAddress(QLatin1String(BleTest::kRightAddress));
            // connecting is set synchronously by the call, before any event is processed.
            QVERIFY(b.data->connecting());
            QVERIFY2(waitFor([&] { return b.data->statusText() == status; }, kWaitMs),
                     qPrintable(b.data->statusText()));
            QVERIFY(waitFor([&] { return !b.data->connecting(); }, kWaitMs));
            // Once on, once off: a second attempt lets the old link go without ending itself.
            QCOMPARE(connectingChanged.count(), 2);
            QCOMPARE(b.data->connected(), connected);
        }
        if (fault == QLatin1String("no-nus")) {
            // Without NUS the service logs the other service it found and never turns
            // notifications on.
            QVERIFY(b.logLines.contains(QStringLiteral("发现 GATT 服务：{00001800-0000-1000-8000-00805f9b34fb}")));
            QVERIFY(!b.glove->notificationsOn());
        }
        if (!connected)
            QVERIFY(b.glove->rxWrites().isEmpty());
    }

    void connectWithoutAScanEntry_data()
    {
        QTest::addColumn<bool>("scan");
        QTest::addColumn<QString>("status");
        QTest::newRow("never scanned") << false << QStringLiteral("请先扫描并选择 BLE 设备");
        // A scan that heard only the right glove, and no scan at all, end the same way for an
        // address that was never listed.
        QTest::newRow("other address") << true << QStringLiteral("请先扫描并选择 BLE 设备");
    }
    void connectWithoutAScanEntry()
    {
        QFETCH(bool, scan);
        QFETCH(QString, status);
        Bench b;
        if (scan)
            QVERIFY(b.scanned());
        b.data->connectByAddress(QStringLiteral("C0:11:22:33:44:99"));
        // The refusal is synchronous: the status is set and connecting is off before any event
        // runs.
        QCOMPARE(b.data->statusText(), status);
        QVERIFY(!b.data->connecting());
        BleTest::pump(200);
        // Even after 200 ms of events the glove never saw a connect attempt.
        QCOMPARE(b.glove->connectCount(), 0);
    }

    void pauseAndResume()
    {
        Bench b;
        QVERIFY(b.scanned());
        QVERIFY(b.connect());
        QVERIFY(waitFor([&] { return b.stat("successCount") >= 10; }, kWaitMs));
        // The spy starts after the link is streaming, so it counts only the switches made below.
        QSignalSpy muted(b.data.get(), &InertialGloveBleDataService::streamMutedChanged);
        const int pingsBefore = b.pings();
        QVERIFY(b.data->setStreamMuted(true));
        QCOMPARE(b.writesOf(QByteArrayLiteral("STO0")), 1);
        QVERIFY(b.data->streamMuted());
        QCOMPARE(muted.count(), 1);
        // Muted, the tick runs every 200 ms, which is the five pings a second checked below.
        QCOMPARE(b.data->tickIntervalMs(), 200);
        QCOMPARE(b.data->statusText(), QStringLiteral("已暂停100Hz数据流，仅RTT(5Hz)。断电重启自动恢复"));
        QVERIFY(b.logLines.contains(QStringLiteral("已发送 STO0：暂停 UART→BLE 透传")));
        QVERIFY(b.pings() > pingsBefore); // a ping right after the switch
        BleTest::pump(300);
        // The first 300 ms let frames already in flight be counted before the total is frozen.
        const quint64 frozen = b.stat("successCount");
        const int pingsPaused = b.pings();
        BleTest::pump(1000);
        QCOMPARE(b.stat("successCount"), frozen);
        // Five pings a second while paused (generous bounds).
        QVERIFY2(b.pings() - pingsPaused >= 3 && b.pings() - pingsPaused <= 7,
                 qPrintable(QString::number(b.pings() - pingsPaused)));
        // The round trip stays valid from the pings alone while the stream is paused.
        QVERIFY(b.data->rttValid());

        // Sent again even when already paused.
        QVERIFY(b.data->setStreamMuted(true));
        // A second STO0 is written, but streamMuted does not change, so no further signal follows.
        QCOMPARE(b.writesOf(QByteArrayLiteral("STO0")), 2);
        QCOMPARE(muted.count(), 1);

        QVERIFY(b.data->setStreamMuted(false));
        QCOMPARE(b.writesOf(QByteArrayLiteral("STO1")), 1);
        QVERIFY(!b.data->streamMuted());
        // Resuming brings the tick back to 1000 ms, and frames flow again.
        QCOMPARE(b.data->tickIntervalMs(), 1000);
        QCOMPARE(b.data->statusText(), QStringLiteral("已恢复100Hz数据流，RTT 1Hz"));
        QVERIFY(b.logLines.contains(QStringLiteral("已发送 STO1：恢复 UART→BLE 透传")));
        QVERIFY(waitFor([&] { return b.stat("successCount") >= frozen + 10; }, kWaitMs));
    }

    void aFailedStreamSwitchChangesNothing()
    {
        Bench b;
        QVERIFY(b.scanned());
        QVERIFY(b.connect());
        // The Qt back end does not wait for the write: only a missing RX fails it.
        b.glove->hasRx = false;
        QVERIFY(!b.data->setStreamMuted(true));
        QCOMPARE(b.data->statusText(), QStringLiteral("切换数据流失败：NUS 写入失败"));
        // The failed switch leaves streamMuted off and emits nothing.
        QVERIFY(!b.data->streamMuted());
        QVERIFY(b.logLines.contains(QStringLiteral("RTT: 未找到 NUS RX 特征")));
    }

    void aNewConnectClearsThePauseWithoutResuming()
    {
        Bench b;
        SimBleGlove *left = b.air.addGlove(QStringLiteral("VELMARIX_LEFT"), QStringLiteral("C0:11:22:33:44:56"));
        QVERIFY(b.scanned(2));
        QVERIFY(b.connect());
        QVERIFY(b.data->setStreamMuted(true));
        b.data->connectByAddress(QStringLiteral("C0:11:22:33:44:56"));
        // A new connect clears the pause synchronously and puts the tick back to 1000 ms.
        QVERIFY(!b.data->streamMuted());
        QCOMPARE(b.data->tickIntervalMs(), 1000);
        QVERIFY(waitFor([&] { return b.data->connected() && left->notificationsOn(); }, kWaitMs));
        // No STO1 is sent to either glove: the pause is dropped without resuming the stream.
        QCOMPARE(b.writesOf(QByteArrayLiteral("STO1")), 0);
        QCOMPARE(left->rxWrites().count(QByteArrayLiteral("STO1")), 0);
        // The first glove's link is let go when the second connect starts.
        QVERIFY(!b.glove->linked());
        QCOMPARE(b.data->connectedDeviceName(), QStringLiteral("VELMARIX_LEFT@C0:11:22:33:44:56"));
    }

    void linkLossStopsTheLink()
    {
        Bench b;
        QVERIFY(b.scanned());
        QVERIFY(b.connect());
        // A ping has to arrive first, so the ticks are known to be running before the link drops.
        QVERIFY(waitFor([&] { return b.pings() >= 1; }, kWaitMs));
        b.glove->dropLink();
        QVERIFY(waitFor([&] { return !b.data->connected(); }, kWaitMs));
        QCOMPARE(b.data->statusText(), QStringLiteral("BLE 已断开"));
        QCOMPARE(b.data->connectedDeviceName(), QString());
        QVERIFY(!b.data->tickActive());
        const int pings = b.pings();
        QVERIFY(!b.data->setStreamMuted(true));
        QCOMPARE(b.data->statusText(), QStringLiteral("未连接，无法切换数据流"));
        BleTest::pump(1300);
        // 1300 ms is longer than one 1000 ms tick, so a single late ping would show here.
        QCOMPARE(b.pings(), pings);
    }

    // The link's live values fall where the service learns the glove has
    // gone, once: no round trip, no pause, the glove gone until the next
    // connect or disconnect; the statistics say so at once.
    void linkLossClearsTheLiveValues_data()
    {
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("reconnect"); // else the user disconnects
        QTest::newRow("streaming, connect again") << false << true;
        QTest::newRow("paused, disconnect") << true << false;
    }
    void linkLossClearsTheLiveValues()
    {
        // paused tests that a pause is cleared by the loss; reconnect picks how the lost state
        // ends.
        QFETCH(bool, paused);
        QFETCH(bool, reconnect);
        Bench b;
        QVERIFY(b.scanned());
        QVERIFY(b.connect());
        QVERIFY(waitFor([&] { return b.data->rttValid() && b.stat("successCount") >= 5; }, kWaitMs));
        if (paused)
            QVERIFY(b.data->setStreamMuted(true));
        QVERIFY(!b.data->deviceGone());
        // The spies start just before the drop, so they count only what the loss causes.
        QSignalSpy gone(b.data.get(), &InertialGloveBleDataService::deviceGoneChanged);
        QSignalSpy rtt(b.data.get(), &InertialGloveBleDataService::rttChanged);
        QSignalSpy muted(b.data.get(), &InertialGloveBleDataService::streamMutedChanged);
        QSignalSpy stats(b.data.get(), &InertialGloveBleDataService::statsUpdated);
        b.glove->dropLink();
        // Checked with no event processing after dropLink, so the service clears everything within
        // that call.
        QVERIFY(!b.data->connected());
        QVERIFY(!b.data->rttValid());
        QCOMPARE(b.data->rttMs(), 0.0);
        QCOMPARE(rtt.count(), 1);
        QVERIFY(!b.data->streamMuted());
        // A pause is cleared with one signal; a live stream emits none.
        QCOMPARE(muted.count(), paused ? 1 : 0);
        QVERIFY(b.data->deviceGone());
        QCOMPARE(gone.count(), 1);
        QVERIFY(stats.count() >= 1);
        const QVariantMap last = stats.constLast().constFirst().toMap();
        QCOMPARE(last.value(QStringLiteral("rttValid")).toBool(), false);
        QCOMPARE(last.value(QStringLiteral("rttMs")).toDouble(), 0.0);
        QCOMPARE(last.value(QStringLiteral("streamMuted")).toBool(), false);
        QVERIFY(last.value(QStringLiteral("successCount")).toULongLong() > 0); // the counts stay
        // Nothing more follows.
        const int statsAtLoss = int(stats.count());
        BleTest::pump(1500);
        // After 1500 ms, more than one tick, none of the signals has fired again and the status is
        // still the loss status.
        QCOMPARE(gone.count(), 1);
        QCOMPARE(rtt.count(), 1);
        QCOMPARE(int(stats.count()), statsAtLoss);
        QCOMPARE(b.data->statusText(), QStringLiteral("BLE 已断开"));

        if (reconnect) {
            b.data->connectByAddress(QLatin1String(BleTest::kRightAddress));
            QVERIFY(!b.data->deviceGone());
            QVERIFY(waitFor([&] { return b.data->connected() && b.data->rttValid(); }, kWaitMs));
        } else {
            b.data->disconnectDevice();
            QVERIFY(!b.data->deviceGone());
            QCOMPARE(b.data->statusText(), QStringLiteral("已断开"));
        }
        // Either way out clears deviceGone, which makes the second change.
        QCOMPARE(gone.count(), 2);
    }

    void disconnectKeepsTheStatisticsUntilReset()
    {
        Bench b;
        QVERIFY(b.scanned());
        QVERIFY(b.connect());
        QVERIFY(waitFor([&] { return b.stat("successCount") >= 5; }, kWaitMs));
        b.data->disconnectDevice();
        QVERIFY(!b.data->connected());
        QCOMPARE(b.data->statusText(), QStringLiteral("已断开"));
        // Disconnecting stops the ticks and lets the glove go as well.
        QVERIFY(!b.data->tickActive());
        QVERIFY(!b.glove->linked());
        const quint64 kept = b.stat("successCount");
        QVERIFY(kept >= 5);
        BleTest::pump(300);
        // With no link, 300 ms of events leave the counts where they were.
        QCOMPARE(b.stat("successCount"), kept);
        b.data->resetStats();
        QCOMPARE(b.stat("successCount"), 0ull);
        QCOMPARE(b.stat("sessionFrames"), 0ull);
        QCOMPARE(b.data->statusText(), QStringLiteral("统计已重置"));
    }

    // The glove chosen is the service's: a person's pick or the glove
    // connected stays through every later list; the list's first glove is
    // only proposed while nothing is chosen, and stays while it is listed; a
    // pick is refused while a link is held or made. Steps, one a line:
    //   "on R L B"     only these gloves on the air, a scan that hears them
    //   "pick L"       a pick accepted; "refused L" a pick refused
    //   "connect R"    a connect that completes; "connecting R" one whose
    //                  answer is held, "release" lets it complete
    //   "disconnect"; "rssi L -70" the glove's signal strength from now on
    // R VELMARIX_RIGHT, L VELMARIX_LEFT, B Band 7, X a glove never on the air.
    void theGloveChosenStaysWithTheService_data()
    {
        // Each row gives the steps, the glove the choice holds at the end, whether it counts as
        // chosen and the signal strength it reports.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("glove"); // the one the choice holds at the end ("" none)
        QTest::addColumn<bool>("chosen");
        QTest::addColumn<int>("rssi");
        // Only L and B are heard; L is proposed with its -50, and chosen stays false.
        QTest::newRow("the list's first proposed") << QStringList{"on L B"} << "L" << false << -50;
        QTest::newRow("a proposal stays while listed") << QStringList{"on L B", "on R L B"} << "L" << false << -50;
        // A list without L replaces the proposal with R, strength -40.
        QTest::newRow("a proposal gives way to a list without it")
            << QStringList{"on L B", "on R B"} << "R" << false << -40;
        QTest::newRow("an empty list leaves the proposal") << QStringList{"on L B", "on"} << "L" << false << -50;
        QTest::newRow("a pick stays through a list without it")
            << QStringList{"on L B", "pick B", "on R L"} << "B" << true << -70;
        // The later scan refreshes B's strength to -80 while the pick stays.
        QTest::newRow("a pick takes its glove's newest strength")
            << QStringList{"on L B", "pick B", "rssi B -80", "on R L B"} << "B" << true << -80;
        QTest::newRow("a pick of a glove not listed is refused")
            << QStringList{"on L B", "refused X", "refused R"} << "L" << false << -50;
        // Connecting L makes it the choice; after a disconnect it stays chosen through a list that
        // lacks it, still with -50.
        QTest::newRow("the glove connected is chosen")
            << QStringList{"on R L B", "pick B", "connect L", "disconnect", "on R B"} << "L" << true << -50;
        QTest::newRow("a pick is refused while connected, taken after disconnect")
            << QStringList{"on R L B", "connect L", "refused B", "disconnect", "pick B"} << "B" << true << -70;
        // The held connect to R is already the choice; B is refused while it is pending, and L is
        // refused once it completes.
        QTest::newRow("a pick is refused while connecting")
            << QStringList{"on R L B", "connecting R", "refused B", "release", "refused L"} << "R" << true << -40;
    }

    void theGloveChosenStaysWithTheService()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, glove);
        QFETCH(bool, chosen);
        QFETCH(int, rssi);
        BleTest::InstalledAir air;
        QHash<QString, SimBleGlove *> gloves;
        gloves.insert(QStringLiteral("R"), air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress));
        gloves.insert(QStringLiteral("L"), air.addGlove(QStringLiteral("VELMARIX_LEFT"), "C0:11:22:33:44:66"));
        gloves.insert(QStringLiteral("B"), air.addGlove(QStringLiteral("Band 7"), "D4:44:55:66:77:88"));
        // Distinct strengths per glove, so the rssi column tells whose value the choice reports.
        gloves.value(QStringLiteral("R"))->rssi = -40;
        gloves.value(QStringLiteral("L"))->rssi = -50;
        gloves.value(QStringLiteral("B"))->rssi = -70;
        // X maps to an address no glove advertises, so picking it tests a glove that was never
        // listed.
        const auto addressOf = [&](const QString &key) {
            return key == QLatin1String("X") ? QStringLiteral("C0:99:99:99:99:99")
                                             : gloves.value(key)->address.toString();
        };
        InertialGloveBleScanService scan;
        InertialGloveBleDataService data;
        data.setScanService(&scan);
        BleDeviceChoice *choice = data.deviceChoice();
        // Held connect answers are released when the test ends, even if a check returns early, so
        // the air never stays holding one.
        const auto releaseAnswers = qScopeGuard([&] { air.air().releaseConnectAnswers(); });
        for (const QString &step : steps) {
            const QStringList words = step.split(QLatin1Char(' '));
            const QString verb = words.first();
            const QString key = words.value(1);
            if (verb == QLatin1String("on")) {
                for (auto it = gloves.cbegin(); it != gloves.cend(); ++it)
                    it.value()->advertising = words.contains(it.key());
                // The word count after "on" is the number of gloves expected in the list.
                const int count = int(words.size()) - 1;
                // The spy starts before startScan, so a list published during the start is counted
                // too.
                QSignalSpy lists(&data, &InertialGloveBleDataService::devicesChanged);
                data.startScan();
                // With nothing on the air there is no size to wait for, so any devicesChanged
                // stands for the scan's empty list.
                if (count == 0)
                    QVERIFY(waitFor([&] { return !lists.isEmpty(); }, kWaitMs)); // the scan's empty list
                else
                    QVERIFY(waitFor([&] { return data.devices().size() == count; }, kWaitMs));
                BleTest::pump(300); // every glove heard again
                data.stopScan();
            } else if (verb == QLatin1String("pick")) {
                QVERIFY2(choice->pick(addressOf(key)), qPrintable(step));
            } else if (verb == QLatin1String("refused")) {
                const QString before = choice->address();
                // A refused pick leaves the address as it was.
                QVERIFY2(!choice->pick(addressOf(key)), qPrintable(step));
                QCOMPARE(choice->address(), before);
            } else if (verb == QLatin1String("connect") || verb == QLatin1String("connecting")) {
                const bool held = verb == QLatin1String("connecting");
                // Holding answers keeps the connect pending, so connecting is true right after the
                // call.
                if (held)
                    air.air().holdConnectAnswers();
                data.connectByAddress(addressOf(key));
                QVERIFY(held ? data.connecting() : waitFor([&] { return data.connected(); }, kWaitMs));
            } else if (verb == QLatin1String("release")) {
                air.air().releaseConnectAnswers();
                QVERIFY(waitFor([&] { return data.connected(); }, kWaitMs));
            } else if (verb == QLatin1String("disconnect")) {
                data.disconnectDevice();
            } else if (verb == QLatin1String("rssi")) {
                // The new strength is heard only by a later "on" step's scan.
                gloves.value(key)->rssi = qint16(words.value(2).toInt());
            } else {
                QFAIL(qPrintable(QStringLiteral("no such step: ") + step));
            }
        }
        // An empty glove column means the choice has no address and no name.
        QCOMPARE(choice->address(), glove.isEmpty() ? QString() : addressOf(glove));
        QCOMPARE(choice->name(), glove.isEmpty() ? QString() : gloves.value(glove)->name);
        QCOMPARE(choice->chosen(), chosen);
        QCOMPARE(choice->rssi(), rssi);
        // Ends any link before the services and then the air are torn down.
        data.disconnectDevice();
    }

    void resetWhileConnectedKeepsThePause()
    {
        Bench b;
        QVERIFY(b.scanned());
        QVERIFY(b.connect());
        QVERIFY(waitFor([&] { return b.data->rttValid() && b.stat("successCount") >= 5; }, kWaitMs));
        QVERIFY(b.data->setStreamMuted(true));
        QSignalSpy stats(b.data.get(), &InertialGloveBleDataService::statsUpdated);
        b.data->resetStats();
        // Resetting while connected emits no statistics signal during the call itself.
        QCOMPARE(stats.count(), 0);
        QCOMPARE(b.stat("successCount"), 0ull);
        // The round-trip counters are zeroed as well, and the round trip is invalid until the next
        // ping.
        QCOMPARE(b.stat("rttSuccessCount"), 0ull);
        QCOMPARE(b.stat("rttTimeoutCount"), 0ull);
        QVERIFY(!b.data->rttValid());
        // The reset keeps the pause and the link.
        QVERIFY(b.data->streamMuted());
        QVERIFY(b.data->connected());
    }
};

// QTEST_MAIN, unlike the GUI-less mains elsewhere, builds the application object Qt chooses for
// the build.
QTEST_MAIN(TestBleDataService)
#include "test_ble_data_service.moc"
