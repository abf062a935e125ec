// The scan service over the discovery seam, against the simulated air:
// coalescing, merge in place, the three ends of a scan, restart and clear.

#include "ble/InertialGloveBleScanService.h"
#include "tests/ble/BleTestSupport.h"

#include <QSignalSpy>
#include <QtTest>

using BleTest::waitFor;

class TestBleScanService : public QObject
{
    Q_OBJECT

private:
    // Reads entry `index` of devices() as a map. An index past the end gives an empty QVariant
    // from value(), so the result is an empty map rather than a crash.
    static QVariantMap entryAt(const InertialGloveBleScanService &scan, int index)
    {
        return scan.devices().value(index).toMap();
    }

private slots:
    void startsIdle()
    {
        // The InstalledAir is declared before the service, so the service is built while that air
        // is in place and is destroyed before it.
        BleTest::InstalledAir air;
        InertialGloveBleScanService scan;
        // This idle text is the baseline that stopWhileIdleAndClearOfAnEmptyListDoNothing later
        // expects to find unchanged.
        QCOMPARE(scan.statusText(), QStringLiteral("就绪，点击开始扫描"));
        QVERIFY(!scan.scanning());
        QVERIFY(scan.devices().isEmpty());
        QVERIFY(scan.bleModuleAvailable());
    }

    void entriesCarryTheAdvertisement()
    {
        BleTest::InstalledAir air;
        SimBleGlove *glove = air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
        glove->rssi = -61;
        // A second device with an empty name and, just below, no advertised services exercises the
        // fallbacks checked at the end: "(no name)" and an empty uuids string.
        SimBleGlove *band = air.addGlove(QString(), QStringLiteral("D4:44:55:66:77:88"));
        band->advertisedServices.clear();
        InertialGloveBleScanService scan;
        scan.startScan();
        // startScan sets the scanning status and the scanning flag within the call, before any
        // advertisement is heard.
        QCOMPARE(scan.statusText(), QStringLiteral("正在扫描 BLE 设备..."));
        QVERIFY(scan.scanning());
        // One entry per address is expected. The order of entries is not assumed, so the lines
        // below pick each entry by its address.
        QVERIFY(waitFor([&] { return scan.devices().size() == 2; }, 5000));

        const QVariantMap right = entryAt(scan, 0).value(QStringLiteral("address")).toString()
                                          == QLatin1String(BleTest::kRightAddress)
                                      ? entryAt(scan, 0)
                                      : entryAt(scan, 1);
        // Whichever entry is not the right glove's is the nameless one.
        const QVariantMap noName = right == entryAt(scan, 0) ? entryAt(scan, 1) : entryAt(scan, 0);
        QCOMPARE(right.value(QStringLiteral("name")).toString(), QStringLiteral("VELMARIX_RIGHT"));
        QCOMPARE(right.value(QStringLiteral("rssi")).toInt(), -61);
        QCOMPARE(right.value(QStringLiteral("uuids")).toString(),
                 QStringLiteral("{6e400001-b5a3-f393-e0a9-e50e24dcca9e}"));
        // Besides its display fields, the entry carries the full QBluetoothDeviceInfo, and that
        // info's address matches the entry's address string.
        const QBluetoothDeviceInfo info = right.value(QStringLiteral("_qtDeviceInfo")).value<QBluetoothDeviceInfo>();
        QVERIFY(info.isValid());
        QCOMPARE(info.address().toString(), QLatin1String(BleTest::kRightAddress));
        QCOMPARE(noName.value(QStringLiteral("name")).toString(), QStringLiteral("(no name)"));
        QCOMPARE(noName.value(QStringLiteral("uuids")).toString(), QString());
    }

    // Advertisements every 10 ms are merged: one entry per address, one
    // devicesChanged per 200 ms burst, the newest data kept, the order kept.
    void burstsAreCoalescedAndMergedInPlace()
    {
        BleTest::InstalledAir air;
        // At 10 ms per advertisement, about twenty advertisements per glove fall within one 200 ms
        // merge window.
        air.air().advertisingIntervalMs = 10;
        SimBleGlove *first = air.addGlove(QStringLiteral("Band"), QStringLiteral("D4:44:55:66:77:88"));
        air.addGlove(QStringLiteral("VELMARIX_LEFT"), QStringLiteral("C0:11:22:33:44:56"));
        InertialGloveBleScanService scan;
        QSignalSpy changed(&scan, &InertialGloveBleScanService::devicesChanged);
        QElapsedTimer clock;
        clock.start();
        scan.startScan();
        // startScan emits devicesChanged once within the call, for the emptied list, before
        // anything has been discovered.
        QCOMPARE(changed.count(), 1); // the list emptied
        QVERIFY(waitFor([&] { return changed.count() >= 2; }, 5000));
        // The first merge waits for its window; the 150 ms floor leaves slack below the 200 ms
        // window for timer granularity.
        QVERIFY2(clock.elapsed() >= 150, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(scan.devices().size(), 2);
        const QString firstAddress = entryAt(scan, 0).value(QStringLiteral("address")).toString();

        // A second burst with changed RSSI replaces the entries in place.
        first->rssi = -80;
        changed.clear();
        BleTest::pump(1100);
        // Over 1100 ms at one emission per 200 ms about five signals arrive; the range 3 to 7
        // allows for the window's phase and timer drift.
        QVERIFY2(changed.count() >= 3 && changed.count() <= 7, qPrintable(QString::number(changed.count())));
        QCOMPARE(scan.devices().size(), 2);
        // The first entry keeps its address, so new data replaced entries in place rather than
        // reordering or appending them.
        QCOMPARE(entryAt(scan, 0).value(QStringLiteral("address")).toString(), firstAddress);
        // The band is found by name because which entry comes first is not fixed.
        QVariantMap band = entryAt(scan, 0).value(QStringLiteral("name")) == QStringLiteral("Band") ? entryAt(scan, 0)
                                                                                                   : entryAt(scan, 1);
        QCOMPARE(band.value(QStringLiteral("rssi")).toInt(), -80);
        scan.stopScan();
    }

    void endsOfAScan_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("status");
        QTest::newRow("stopped") << "stop" << QStringLiteral("扫描已取消");
        QTest::newRow("adapter error") << "error" << QStringLiteral("扫描错误：The adapter is off");
        // No adapter, or one switched off: Qt reports the error inside
        // start(), before the scan has begun.
        QTest::newRow("adapter error inside start")
            << "error inside start" << QStringLiteral("扫描错误：The adapter is off");
    }
    void endsOfAScan()
    {
        QFETCH(QString, how);
        QFETCH(QString, status);
        BleTest::InstalledAir air;
        air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
        // Both error rows set the error text. Only the "error inside start" row makes the
        // simulated discovery report it from within start().
        if (how.startsWith(QLatin1String("error")))
            air.air().discoveryErrorText = QStringLiteral("The adapter is off");
        air.air().discoveryErrorInsideStart = how == QLatin1String("error inside start");
        InertialGloveBleScanService scan;
        QSignalSpy scanning(&scan, &InertialGloveBleScanService::scanningChanged);
        scan.startScan();
        if (how == QLatin1String("stop")) {
            QVERIFY(waitFor([&] { return !scan.devices().isEmpty(); }, 5000));
            scan.stopScan();
        }
        // In the error rows the scan ends by itself. In the stop row it was ended above, after at
        // least one device had been merged.
        QVERIFY(waitFor([&] { return !scan.scanning(); }, 5000));
        QCOMPARE(scan.statusText(), status);
        // Exactly one change on and one off in every row, including the row where the error comes
        // from within start().
        QCOMPARE(scanning.count(), 2);
        if (how == QLatin1String("stop"))
            QCOMPARE(scan.devices().size(), 1); // what was found stays
    }

    // What was heard before an end is merged at the end, not lost with the timer.
    void pendingDiscoveriesAreMergedWhenTheScanEnds()
    {
        BleTest::InstalledAir air;
        air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
        InertialGloveBleScanService scan;
        // The agent is the service's child. Spying on it shows advertisements as they are heard,
        // before the service merges them into devices().
        auto *agent = scan.findChild<BleDiscoveryAgent *>();
        QVERIFY(agent);
        QSignalSpy heard(agent, &BleDiscoveryAgent::deviceDiscovered);
        scan.startScan();
        // Stopped as soon as the first advertisement has been heard: the
        // merge is 200 ms away, and no event is processed before the stop.
        // A wait of fixed length would not do: on a busy machine it may end
        // before the advertisement is delivered, or after the merge.
        QVERIFY(waitFor([&] { return !heard.isEmpty(); }, 5000));
        // Heard but not merged: the merge timer has not fired yet.
        QVERIFY(scan.devices().isEmpty()); // heard, not yet merged
        scan.stopScan();
        // Checked right after stopScan with no event processed in between, so the stop itself
        // merged what was pending.
        QCOMPARE(scan.devices().size(), 1);
        QCOMPARE(scan.statusText(), QStringLiteral("扫描已取消"));
    }

    void stopWhileIdleAndClearOfAnEmptyListDoNothing()
    {
        BleTest::InstalledAir air;
        InertialGloveBleScanService scan;
        QSignalSpy changed(&scan, &InertialGloveBleScanService::devicesChanged);
        QSignalSpy status(&scan, &InertialGloveBleScanService::statusTextChanged);
        // On an idle service with an empty list, stop and clear emit neither devicesChanged nor
        // statusTextChanged.
        scan.stopScan();
        scan.clearDevices();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(status.count(), 0);
        QCOMPARE(scan.statusText(), QStringLiteral("就绪，点击开始扫描"));
    }

    void clearAfterAScanEmptiesTheList()
    {
        BleTest::InstalledAir air;
        air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
        InertialGloveBleScanService scan;
        scan.startScan();
        QVERIFY(waitFor([&] { return !scan.devices().isEmpty(); }, 5000));
        scan.stopScan();
        scan.clearDevices();
        QVERIFY(scan.devices().isEmpty());
        // Clearing a filled list after a stop sets a status of its own, distinct from the cancel
        // status.
        QCOMPARE(scan.statusText(), QStringLiteral("列表已清空"));
    }

    void startWhileScanningStartsAfresh()
    {
        BleTest::InstalledAir air;
        SimBleGlove *glove = air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
        InertialGloveBleScanService scan;
        scan.startScan();
        QVERIFY(waitFor([&] { return !scan.devices().isEmpty(); }, 5000));
        // The glove stops advertising, so any entry that shows up after the restart would have to
        // be left over from the first scan.
        glove->advertising = false;
        // A start while scanning empties the list at once and starts discovery again;
        // discoveryStarts counts both starts.
        scan.startScan();
        QVERIFY(scan.scanning());
        QVERIFY(scan.devices().isEmpty());
        QCOMPARE(scan.statusText(), QStringLiteral("正在扫描 BLE 设备..."));
        QCOMPARE(air.air().discoveryStarts, 2);
        // 400 ms spans two merge windows, and the list stays empty: nothing pending from the first
        // scan survived the restart.
        BleTest::pump(400);
        QVERIFY(scan.devices().isEmpty());
        QVERIFY(scan.scanning());
        scan.stopScan();
    }

    // The discovery gives up by itself after 15 s.
    void aScanEndsByItselfAfterFifteenSeconds()
    {
        BleTest::InstalledAir air;
        InertialGloveBleScanService scan;
        QElapsedTimer clock;
        clock.start();
        scan.startScan();
        // The 25 s wait only bounds the test; the 14900 ms floor allows a little clock slack below
        // the 15 s limit.
        QVERIFY(waitFor([&] { return !scan.scanning(); }, 25000));
        QVERIFY2(clock.elapsed() >= 14900, qPrintable(QString::number(clock.elapsed())));
        // An end by time-out has its own status, different from both the cancel and the error
        // texts.
        QCOMPARE(scan.statusText(), QStringLiteral("扫描已结束"));
    }
};

QTEST_MAIN(TestBleScanService)
#include "test_ble_scan_service.moc"
