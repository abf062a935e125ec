// The data service through its Windows GATT back end, with the simulated
// glove behind the Windows GATT interface: the address forms, the connect
// with its failures, notifications from another thread, writes, teardown,
// and bounded waits on a glove that never answers.

#include "ble/InertialGloveBleDataService.h"
#include "ble/WinGattNusBackend.h"
#include "tests/ble/BleTestSupport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using BleTest::waitFor;

namespace {

// kWaitMs bounds the waits for streamed frames. kShortWaitMs is the time-out the bench gives the
// back end for its Windows waits.
constexpr int kWaitMs = 8000;
constexpr int kShortWaitMs = 300; // the back end's waits in these tests

// Members are built in declaration order and destroyed in reverse: the air comes before the data
// service and outlives it, and glove points into that air.
struct Bench
{
    BleTest::InstalledAir air;
    SimBleGlove *glove = nullptr;
    InertialGloveBleDataService data;
    QStringList logLines;

    Bench()
    {
        glove = air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
        data.setUseWinRtBackend(true);
        // Both back-end waits are set to 300 ms, so the tests of silent gloves end quickly and
        // longestWaitMs can be compared to this value.
        data.setWinRtTimeouts(kShortWaitMs, kShortWaitMs);
        QObject::connect(&data, &InertialGloveBleDataService::logLineAdded,
                         [this](const QString &line) { logLines << line; });
    }
    // Reads one counter from statsToVariantMap by key. A missing key converts to 0.
    quint64 stat(const char *key) const { return data.statsToVariantMap().value(QLatin1String(key)).toULongLong(); }
};

} // namespace

class TestBleWinRtBackend : public QObject
{
    Q_OBJECT

private slots:
    void addressForms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint64>("number");
        // Colons, hyphens, blanks or no separator, in either case, all parse to the same 48-bit
        // number.
        QTest::newRow("colons") << "C0:11:22:33:44:55" << quint64(0xC01122334455ull);
        QTest::newRow("hyphens, lower case") << "c0-11-22-33-44-55" << quint64(0xC01122334455ull);
        QTest::newRow("blanks") << "C0 11 22 33 44 55" << quint64(0xC01122334455ull);
        QTest::newRow("bare") << "c01122334455" << quint64(0xC01122334455ull);
        // 0 marks a rejected form: wrong byte counts, a non-hex digit, a sign, a 0x prefix, a NUL
        // or a tab. The all-zero address also yields 0.
        QTest::newRow("five bytes") << "C0:11:22:33:44" << quint64(0);
        QTest::newRow("zero") << "00:00:00:00:00:00" << quint64(0);
        QTest::newRow("not hexadecimal") << "C0:11:22:33:44:5G" << quint64(0);
        QTest::newRow("seven bytes") << "C0:11:22:33:44:55:66" << quint64(0);
        QTest::newRow("a sign") << "+12345678901" << quint64(0);
        QTest::newRow("a 0x prefix") << "0x1234567890" << quint64(0);
        QTest::newRow("a 0X prefix") << "0X12:34:56:78:90" << quint64(0);
        // The explicit length of 17 keeps the embedded NUL as the last character.
        QTest::newRow("a NUL") << QString::fromUtf8("C0:11:22:33:44:5\0", 17) << quint64(0);
        QTest::newRow("a tab") << "\tC0:11:22:33:44:5" << quint64(0);
    }
    void addressForms()
    {
        QFETCH(QString, text);
        QFETCH(quint64, number);
        QCOMPARE(WinGattNusBackend::bluetoothAddressNumber(text), number);
        if (number != 0)
            return;
        Bench b;
        // Rejected forms never reach the connect: the status quotes the text as given, COM is not
        // initialised and connecting stays false.
        b.data.connectByAddress(text);
        QCOMPARE(b.data.statusText(), QStringLiteral("无效的蓝牙地址：%1").arg(text));
        QCOMPARE(b.air.winGatt().comInitCount, 0);
        QVERIFY(!b.data.connecting());
    }

    // No scan is needed: the address alone connects, the name shows the
    // address exactly as given, and the stream, echo and writes all pass
    // through the Windows interface.
    void aGoodConnectStreamsAndMeasures()
    {
        Bench b;
        const QString address = QStringLiteral("c0-11-22-33-44-55");
        QSignalSpy connected(&b.data, &InertialGloveBleDataService::connectedChanged);
        b.data.connectByAddress(address);
        QVERIFY(b.data.connected()); // the whole connect runs inside the call
        QVERIFY(!b.data.connecting());
        QCOMPARE(connected.count(), 1);
        QCOMPARE(b.data.connectedDeviceName(), QStringLiteral("BLE@c0-11-22-33-44-55"));
        // The status reports raw IMU mode requested ten times, and the glove counts ten such
        // requests plus one ping.
        QCOMPARE(b.data.statusText(), QStringLiteral("已请求原始IMU模式（0x6D×10），等待数据帧..."));
        QCOMPARE(b.air.winGatt().comInitCount, 1);
        QCOMPARE(b.glove->rawImuRequests(), 10);
        QCOMPARE(b.glove->pingsReceived(), 1);
        QVERIFY(!b.glove->rxWriteModes().contains(false));
        QVERIFY(b.data.tickActive());
        // Waits for 30 good frames and a valid RTT from the ping echo, with no CRC failures.
        QVERIFY(waitFor([&] { return b.stat("successCount") >= 30 && b.data.rttValid(); }, kWaitMs));
        QCOMPARE(b.stat("crcFailCount"), 0ull);
        // Muting and unmuting are RX writes that toggle the glove's paused flag; each returns true
        // when the write worked.
        QVERIFY(b.data.setStreamMuted(true));
        QVERIFY(b.glove->paused());
        QVERIFY(b.data.setStreamMuted(false));
        QVERIFY(!b.glove->paused());
        // Waits are bounded by what the back end was told.
        QCOMPARE(b.air.winGatt().longestWaitMs, kShortWaitMs);
    }

    void writesWaitForAResponseWhenRxWantsOne()
    {
        Bench b;
        b.glove->rxWritesWithoutResponse = false;
        b.data.connectByAddress(QLatin1String(BleTest::kRightAddress));
        QVERIFY(b.data.connected());
        QVERIFY(!b.glove->rxWriteModes().isEmpty());
        QVERIFY(!b.glove->rxWriteModes().contains(true));
    }

    void theServiceCacheIsTheSecondWay()
    {
        Bench b;
        // The NUS is hidden from the selector, so the connect only succeeds through the cached
        // service list, and the log says so.
        b.glove->nusOnlyInServiceCache = true;
        b.data.connectByAddress(QLatin1String(BleTest::kRightAddress));
        QVERIFY(b.data.connected());
        QVERIFY(b.logLines.contains(QStringLiteral("WinRT selector 未发现 NUS，尝试缓存服务列表")));
    }

    // The selector finds every glove's NUS; only the one whose id holds the
    // address is taken.
    void theSelectorTakesTheGloveOfTheAddress()
    {
        Bench b;
        // With two gloves present, connecting by the second address drives only that glove: it
        // gets the ten requests, and the first glove gets none and is never subscribed.
        SimBleGlove *other = b.air.addGlove(QStringLiteral("VELMARIX_LEFT"), QStringLiteral("C0:11:22:33:44:56"));
        b.data.connectByAddress(QStringLiteral("C0:11:22:33:44:56"));
        QVERIFY(b.data.connected());
        QVERIFY(waitFor([&] { return b.stat("successCount") >= 5; }, kWaitMs));
        QCOMPARE(other->rawImuRequests(), 10);
        QCOMPARE(b.glove->rawImuRequests(), 0);
        QVERIFY(!b.glove->notificationsOn());
    }

    void connectFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("events");
        // The release order when both service and device were opened: the service is closed before
        // the device.
        const QStringList closedBoth = {QStringLiteral("close service"), QStringLiteral("close device")};
        QTest::newRow("no device") << "absent" << QStringLiteral("设备未找到") << QStringList();
        QTest::newRow("no NUS") << "no-nus" << QStringLiteral("未发现 Nordic UART Service")
                                << QStringList{QStringLiteral("close device")};
        QTest::newRow("no TX") << "no-tx" << QStringLiteral("未发现 NUS TX 特征") << closedBoth;
        QTest::newRow("no RX") << "no-rx" << QStringLiteral("未发现 NUS RX 特征，无法测 RTT") << closedBoth;
        QTest::newRow("notifications refused") << "notify-fails" << QStringLiteral("订阅通知失败") << closedBoth;
        // A COM failure comes before anything is opened, so nothing is released.
        QTest::newRow("COM refused") << "com" << QStringLiteral("连接异常：CoInitializeEx failed (simulated)")
                                     << QStringList();
        // A Windows error late in the connect: what the earlier steps got is closed.
        QTest::newRow("notifications throw")
            << "notify-throws"
            << QStringLiteral("连接异常：WriteClientCharacteristicConfigurationDescriptorAsync failed (simulated)")
            << closedBoth;
        // A glove that never answers: the first wait is given up after its
        // time-out, before anything was got.
        QTest::newRow("silent") << "silent"
                                << QStringLiteral("连接异常：Windows 操作在 %1 ms 内未完成，已取消").arg(kShortWaitMs)
                                << QStringList();
    }
    void connectFailures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, status);
        QFETCH(QStringList, events);
        Bench b;
        // Each row turns on one fault and sets every other fault flag off.
        if (fault == QLatin1String("absent"))
            b.glove->address = QBluetoothAddress(QStringLiteral("C0:11:22:33:44:99"));
        b.glove->hasNus = fault != QLatin1String("no-nus");
        b.glove->hasTx = fault != QLatin1String("no-tx");
        b.glove->hasRx = fault != QLatin1String("no-rx");
        b.glove->notificationWriteFails = fault == QLatin1String("notify-fails");
        b.glove->silent = fault == QLatin1String("silent");
        b.air.winGatt().comInitFails = fault == QLatin1String("com");
        b.air.winGatt().notificationsThrow = fault == QLatin1String("notify-throws");
        QElapsedTimer clock;
        clock.start();
        b.data.connectByAddress(QLatin1String(BleTest::kRightAddress));
        // Even the silent row returns within one short wait plus 3 s of slack, since the whole
        // connect runs inside the call.
        QVERIFY2(clock.elapsed() < kShortWaitMs + 3000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(b.data.statusText(), status);
        QVERIFY(!b.data.connected());
        QVERIFY(!b.data.connecting());
        // The releases that happened, in order, must be exactly those of the row.
        QCOMPARE(b.air.winGatt().events, events);
        if (!events.isEmpty())
            QVERIFY(!b.glove->linked()); // everything released
        // During 200 ms after the failure no write reaches the glove, so no ping or request
        // outlives the failed connect.
        BleTest::pump(200);
        QVERIFY(b.glove->rxWrites().isEmpty());
    }

    // A connect that throws part-way leaves no GATT session open: the next
    // connect starts from nothing.
    void aConnectThatThrowsLetsGoBeforeTheNext()
    {
        Bench b;
        b.air.winGatt().notificationsThrow = true;
        b.data.connectByAddress(QLatin1String(BleTest::kRightAddress));
        QVERIFY(!b.data.connected());
        // The throw comes after service and device were opened; both are closed before the call
        // returns.
        QCOMPARE(b.air.winGatt().events, (QStringList{QStringLiteral("close service"), QStringLiteral("close device")}));
        QVERIFY(!b.glove->linked());
        b.air.winGatt().notificationsThrow = false;
        b.air.winGatt().events.clear();
        b.data.connectByAddress(QLatin1String(BleTest::kRightAddress));
        QVERIFY(b.data.connected());
        // The second connect's only event is adding the handler: nothing was left over from the
        // first to close.
        QCOMPARE(b.air.winGatt().events, QStringList{QStringLiteral("add handler")});
        QVERIFY(b.glove->linked());
        QVERIFY(waitFor([&] { return b.stat("successCount") >= 5; }, kWaitMs));
    }

    // The notification handler goes before the service, the service before
    // the device.
    void disconnectReleasesInOrder()
    {
        Bench b;
        b.data.connectByAddress(QLatin1String(BleTest::kRightAddress));
        QVERIFY(b.data.connected());
        b.data.disconnectDevice();
        // Teardown runs handler, service, device, in that order.
        QCOMPARE(b.air.winGatt().events,
                 (QStringList{QStringLiteral("add handler"), QStringLiteral("remove handler"),
                              QStringLiteral("close service"), QStringLiteral("close device")}));
        QVERIFY(!b.glove->linked());
        QCOMPARE(b.data.statusText(), QStringLiteral("已断开"));
        const quint64 frames = b.stat("successCount");
        // Values posted before the handler was removed may still be counted during this first
        // pump; after it, the count must hold still.
        BleTest::pump(300); // values already posted may still arrive; none after that
        const quint64 settled = b.stat("successCount");
        BleTest::pump(300);
        QCOMPARE(b.stat("successCount"), settled);
        QVERIFY(settled >= frames);
    }

    void writeFailures()
    {
        Bench b;
        b.data.connectByAddress(QLatin1String(BleTest::kRightAddress));
        QVERIFY(b.data.connected());
        b.glove->rxWriteFails = true;
        // A refused RX write makes the mute return false and puts the write error in the status.
        QVERIFY(!b.data.setStreamMuted(true));
        QCOMPARE(b.data.statusText(), QStringLiteral("切换数据流失败：NUS 写入失败"));
        // A glove that stops answering: each write gives up after its wait.
        b.glove->rxWriteFails = false;
        b.glove->silent = true;
        QElapsedTimer clock;
        clock.start();
        // With a silent glove each write gives up after its own wait; three waits plus 2 s bound
        // the call.
        QVERIFY(!b.data.setStreamMuted(true));
        QVERIFY2(clock.elapsed() < 3 * kShortWaitMs + 2000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(b.logLines.contains(QStringLiteral("RTT 写失败：Windows 操作在 %1 ms 内未完成，已取消").arg(kShortWaitMs)));
        // The mute was never confirmed, so streamMuted stays false.
        QVERIFY(!b.data.streamMuted());
    }

    // This back end does not watch the link: a lost glove shows only as
    // silence and failing pings.
    void linkLossIsNotWatched()
    {
        Bench b;
        b.data.connectByAddress(QLatin1String(BleTest::kRightAddress));
        QVERIFY(b.data.connected());
        QVERIFY(waitFor([&] { return b.stat("successCount") >= 5; }, kWaitMs));
        // The link is dropped without the service being told: it stays connected, pings fail and
        // are logged, and the frame count stops growing.
        b.glove->dropLink();
        QVERIFY(waitFor([&] { return b.logLines.contains(QStringLiteral("RTT ping 发送失败")); }, kWaitMs));
        const quint64 frames = b.stat("successCount");
        BleTest::pump(500);
        QCOMPARE(b.stat("successCount"), frames);
        QVERIFY(b.data.connected());
    }
};

QTEST_MAIN(TestBleWinRtBackend)
#include "test_ble_winrt_backend.moc"
