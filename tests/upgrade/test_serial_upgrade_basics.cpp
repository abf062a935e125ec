// The worker's codecs (the compact program packet, the second version-frame
// reader, the hex sample) and the quick ways a run ends: a port that is not
// there, stopped by the worker's cancel or by its thread's interruption.

#include "link/Frames.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimWire.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QSignalSpy>
#include <QTimer>
#include <QThread>
#include <QtTest>

#include <atomic>

class TestSerialUpgradeBasics : public QObject
{
    Q_OBJECT
private slots:
    void compactPacketLayout();
    void compactPacketOfAWholeChunkIsTheFullPacket();
    void versionFrame_data();
    void versionFrame();
    void versionFrameBufferIsBounded();
    void hexSample();
    void absentPortWaitsInStandbyUntilCancelled();
    void absentPortStopsOnThreadInterruption();
    void absentPortStartsOncePluggedIn();
};

void TestSerialUpgradeBasics::compactPacketLayout()
{
    QByteArray chunk(512, '\0');
    for (int i = 0; i < chunk.size(); ++i)
        chunk[i] = char(i * 7);
    const QByteArray packet = buildCompactProgramPacket(39, 0, 0x800, chunk);
    QCOMPARE(packet.size(), 512 + 17);
    QCOMPARE(quint8(packet[0]), quint8(0x55));
    QCOMPARE(quint8(packet[1]), quint8(0xAA));
    QCOMPARE(quint8(packet[2]), quint8(39));
    QCOMPARE(quint8(packet[3]), quint8(0));
    QCOMPARE(SimWire::readLe16(packet, 4), quint16(512 + 7));
    QCOMPARE(packet.mid(6, 512), chunk);
    QCOMPARE(SimWire::readLe32(packet, 6 + 512), quint32(0x800));
    QCOMPARE(SimWire::readLe16(packet, 10 + 512), quint16(512));
    QCOMPARE(quint8(packet[12 + 512]), quint8(0));
    QCOMPARE(SimWire::readLe32(packet, 13 + 512), SimWire::crc32(1, packet.left(13 + 512)));

    // Without data: the 17 bytes of header and trailer.
    const QByteArray empty = buildCompactProgramPacket(39, 0, 16, QByteArray());
    QCOMPARE(empty.size(), 17);
    QCOMPARE(SimWire::readLe16(empty, 4), quint16(7));
}

void TestSerialUpgradeBasics::compactPacketOfAWholeChunkIsTheFullPacket()
{
    const QByteArray chunk(1024, char(0xA5));
    QCOMPARE(buildCompactProgramPacket(39, 0, 4096, chunk), buildProgramPacket(39, 0, 4096, 1024, chunk.constData()));
}

void TestSerialUpgradeBasics::versionFrame_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QString>("version");
    const QByteArray payload = SimWire::le32(251402) + SimWire::le32(7);
    const QByteArray reply = SimWire::deviceFrame(255, payload);
    const QByteArray hostFramed = SimWire::hostFrame(255, payload);
    QByteArray badCrc = reply;
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 1);
    QTest::newRow("AA 55") << reply << "251402";
    QTest::newRow("55 AA") << hostFramed << "251402";
    QTest::newRow("after noise") << (QByteArray("\x01\xAA\x55\x07", 4) + reply) << "251402";
    QTest::newRow("bad CRC") << badCrc << "";
    QTest::newRow("bad CRC, then good") << (badCrc + hostFramed) << "251402";
    QTest::newRow("other command") << SimWire::deviceFrame(100, payload) << "";
    QTest::newRow("length below 4") << SimWire::deviceFrame(255, QByteArray("\x01\x02\x03", 3)) << "";
    QTest::newRow("length 4") << SimWire::deviceFrame(255, SimWire::le32(99)) << "99";
    QTest::newRow("not complete yet") << reply.left(reply.size() - 1) << "";
    QTest::newRow("too short") << QByteArray("\xAA\x55\xFF\x00", 4) << "";
}

void TestSerialUpgradeBasics::versionFrame()
{
    QFETCH(QByteArray, buffer);
    QFETCH(QString, version);
    QString text;
    QCOMPARE(SerialUpgradeWorker::parseVersionFrame(buffer, &text), !version.isEmpty());
    QCOMPARE(text, version);
}

void TestSerialUpgradeBasics::versionFrameBufferIsBounded()
{
    QByteArray buffer(5000, 'x');
    buffer.append(SimWire::deviceFrame(255, SimWire::le32(1)).left(8));
    const QByteArray tail = buffer.right(4096);
    QVERIFY(!SerialUpgradeWorker::parseVersionFrame(buffer, nullptr));
    QCOMPARE(buffer, tail);
    QByteArray small(100, 'y');
    QVERIFY(!SerialUpgradeWorker::parseVersionFrame(small, nullptr));
    QCOMPARE(small.size(), 100);
}

void TestSerialUpgradeBasics::hexSample()
{
    QCOMPARE(SerialUpgradeWorker::hexSample(QByteArray("\x00\xab\x5A", 3), 48), QStringLiteral("00 AB 5A"));
    QCOMPARE(SerialUpgradeWorker::hexSample(QByteArray(60, '\x11'), 48).split(QLatin1Char(' ')).size(), 48);
    QCOMPARE(SerialUpgradeWorker::hexSample(QByteArray(), 48), QString());
}

void TestSerialUpgradeBasics::absentPortWaitsInStandbyUntilCancelled()
{
    SerialUpgradeBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 1024, &package));
    // No glove at all: COM5 is not listed.
    const WorkerRun run = runWorker(bench.config(package), 30000, [](SerialUpgradeWorker &worker, const QString &status,
                                                                     const WorkerRun &) {
        if (status.startsWith(QStringLiteral("串口未连接")))
            worker.cancel();
    });
    QVERIFY(!run.timedOut);
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    QCOMPARE(run.statuses, (QStringList{QStringLiteral("串口未连接，等待重新插拔 USB（插上后自动开始同步）"),
                                        QStringLiteral("Serial upgrade cancelled")}));
    QCOMPARE(run.progress, QList<int>{0});
    // The stop took effect within a few polling slices.
    QVERIFY(run.elapsedMs < 2000);
}

void TestSerialUpgradeBasics::absentPortStopsOnThreadInterruption()
{
    // As the upgrade service runs it: the worker in a thread of its own,
    // stopped by an interruption request from outside.
    SerialUpgradeBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 1024, &package));
    QThread thread;
    auto *worker = new SerialUpgradeWorker(bench.config(package));
    worker->moveToThread(&thread);
    connect(&thread, &QThread::started, worker, &SerialUpgradeWorker::process);
    connect(worker, &SerialUpgradeWorker::finished, &thread, &QThread::quit);
    QSignalSpy statuses(worker, &SerialUpgradeWorker::statusChanged);
    QSignalSpy finished(worker, &SerialUpgradeWorker::finished);
    thread.start();
    QTRY_COMPARE_WITH_TIMEOUT(statuses.count(), 1, 10000);
    QElapsedTimer stop;
    stop.start();
    thread.requestInterruption();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QVERIFY(stop.elapsed() < 2000);
    QCOMPARE(finished.first().first().toBool(), false);
    QCOMPARE(statuses.last().first().toString(), QStringLiteral("Serial upgrade cancelled"));
    QVERIFY(thread.wait(5000));
    delete worker;
}

void TestSerialUpgradeBasics::absentPortStartsOncePluggedIn()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 1024, &package));
    // Both moments on the glove's clock: when the link came back, and when
    // the worker said it opened the port.
    std::atomic<qint64> pluggedUs{0};
    qint64 openedUs = 0;
    bench.glove().call([](GloveSimulator &sim) { sim.unplug(); });
    const WorkerRun run = runWorker(bench.config(package), 30000, [&](SerialUpgradeWorker &worker, const QString &status,
                                                                      const WorkerRun &) {
        if (status.startsWith(QStringLiteral("串口未连接"))) {
            // Plugged in a while later, on the glove's own thread.
            bench.glove().call([&pluggedUs](GloveSimulator &sim) {
                QTimer::singleShot(400, Qt::PreciseTimer, &sim, [&sim, &pluggedUs] {
                    sim.replug();
                    pluggedUs.store(SimClock::nowUs());
                });
            });
        }
        if (status.startsWith(QStringLiteral("串口已打开"))) {
            openedUs = SimClock::nowUs();
            worker.cancel();
        }
    });
    QVERIFY(!run.timedOut);
    QVERIFY2(run.inOrder({QStringLiteral("串口未连接，等待重新插拔 USB（插上后自动开始同步）"),
                          QStringLiteral("串口已打开：COM5，波特率 921600（upgrade serial）")}),
             qPrintable(run.dump()));
    // The run starts 150 ms after the port is listed again (polled every 50 ms).
    const qint64 waitedMs = (openedUs - pluggedUs.load()) / 1000;
    QVERIFY2(waitedMs >= 145 && waitedMs < 1500, qPrintable(QString::number(waitedMs)));
    QVERIFY(!run.success);
}

QTEST_GUILESS_MAIN(TestSerialUpgradeBasics)
#include "test_serial_upgrade_basics.moc"
