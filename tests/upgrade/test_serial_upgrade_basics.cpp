// The worker's compact program packet and the quick ways a run ends: a port
// that is not there (waited for cheaply, or not at all), stopped by the
// worker's cancel or by its thread's interruption, a glove that goes while
// the worker waits for it.

#include "foundation/StopWait.h"
#include "link/Frames.h"
#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimWire.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

#include <pthread.h>
#include <time.h>

class TestSerialUpgradeBasics : public QObject
{
    Q_OBJECT
private slots:
    void compactPacketLayout();
    void compactPacketsOfWholeChunksAreTheFullPackets();
    void absentPortWaitsInStandbyUntilCancelled();
    void absentPortNotAwaitedFailsAtOnce();
    void absentPortStopsOnThreadInterruption();
    void absentPortStartsOncePluggedIn();
    void gloveGoneWhileAwaitingTheErase();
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

// The two packet forms differ only in a chunk shorter than 1024 bytes: for a
// package of whole chunks the worker puts the same bytes on the wire in
// either form, and the boot-loader takes each as a full packet.
void TestSerialUpgradeBasics::compactPacketsOfWholeChunksAreTheFullPackets()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 2048, &package));
    QList<QByteArray> sentInForm[2];
    for (const bool compact : {false, true}) {
        bench.glove().clearRecord();
        const int packetsBefore = bench.glove().fetch([](GloveSimulator &sim) { return int(hc32BootLoader(sim, 0)->packets.size()); });
        const WorkerRun run = runWorker(bench.config(package, 0, compact), 60000, {});
        QVERIFY2(!run.timedOut && run.success, qPrintable(run.dump()));
        for (const SimWire::HostUnit &unit : bench.glove().record().commandFrames(39))
            sentInForm[compact] << unit.bytes;
        const QList<Hc32ProgramPacket> packets =
            bench.glove().fetch([](GloveSimulator &sim) { return hc32BootLoader(sim, 0)->packets; }).mid(packetsBefore);
        QCOMPARE(packets.size(), 2);
        for (const Hc32ProgramPacket &packet : packets) {
            QCOMPARE(packet.dataLength, 1024);
            QVERIFY(!packet.compact);
            QVERIFY(packet.acknowledged);
        }
    }
    QCOMPARE(sentInForm[0].size(), 2);
    QCOMPARE(sentInForm[0].first().size(), 1024 + 17);
    QCOMPARE(sentInForm[1], sentInForm[0]);
}

void TestSerialUpgradeBasics::absentPortWaitsInStandbyUntilCancelled()
{
    SerialUpgradeBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 1024, &package));
    // No glove at all: COM5 is not listed.
    const WorkerRun run = runWorker(bench.config(package), 30000,
                                    [](SerialUpgradeWorker &worker, const QString &status) {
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

namespace {

// The most of one core, in percent, that the worker's thread may spend
// waiting for its port beyond what a thread costs that waits alike without
// ever looking for a port (listing every port at each look cost a quarter).
constexpr double kMaxLookShare = 2.0;

// Processor time a thread has used so far, in microseconds, by its clock.
qint64 threadCpuUs(clockid_t clock)
{
    timespec used{};
    clock_gettime(clock, &used);
    return qint64(used.tv_sec) * 1000000 + used.tv_nsec / 1000;
}

} // namespace

// The unattended job does not wait for a port it cannot find: the open fails
// and the run ends at once.
void TestSerialUpgradeBasics::absentPortNotAwaitedFailsAtOnce()
{
    SerialUpgradeBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 1024, &package));
    SerialUpgradeWorkerConfig config = bench.config(package);
    config.waitForAbsentPort = false;
    const WorkerRun run = runWorker(config, 30000);
    QVERIFY(!run.timedOut);
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    QCOMPARE(run.statuses.size(), 1);
    QVERIFY2(run.statuses.first().startsWith(QStringLiteral("串口打开失败：")), qPrintable(run.dump()));
    QVERIFY(run.elapsedMs < 5000);
}

void TestSerialUpgradeBasics::absentPortStopsOnThreadInterruption()
{
    // As the upgrade service runs it: the worker in a thread of its own,
    // stopped by an interruption request from outside. Until then it polls
    // for the port, which must cost next to nothing (listing every port of
    // the system each time cost a quarter of a core).
    SerialUpgradeBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 1024, &package));
    // A line PC with many other ports: what the wait costs must not grow
    // with them (each look is at the one name, not a listing of all).
    for (int other = 100; other < 500; ++other)
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), bench.portDir() + QStringLiteral("/COM%1").arg(other)));
    QThread thread;
    auto *worker = new SerialUpgradeWorker(bench.config(package));
    worker->moveToThread(&thread);
    // The processor clock of the worker's own thread, taken in that thread
    // before the run begins there.
    clockid_t workerClock{};
    std::atomic<bool> haveClock{false};
    connect(
        &thread, &QThread::started, worker,
        [&workerClock, &haveClock] {
            haveClock.store(pthread_getcpuclockid(pthread_self(), &workerClock) == 0);
        },
        Qt::DirectConnection);
    connect(&thread, &QThread::started, worker, &SerialUpgradeWorker::process);
    connect(worker, &SerialUpgradeWorker::finished, &thread, &QThread::quit);
    QSignalSpy statuses(worker, &SerialUpgradeWorker::statusChanged);
    QSignalSpy finished(worker, &SerialUpgradeWorker::finished);
    thread.start();
    // A check that fails below still ends the worker and its thread.
    auto endWorker = qScopeGuard([&thread, worker] {
        thread.requestInterruption();
        // The thread's quit comes through this thread's events.
        QElapsedTimer bound;
        bound.start();
        while (!thread.wait(20) && bound.elapsed() < 10000)
            QCoreApplication::processEvents();
        delete worker;
    });
    QTRY_COMPARE_WITH_TIMEOUT(statuses.count(), 1, 10000);
    QVERIFY(haveClock.load());
    // Beside it, a thread that waits as the worker does (slices of the stop
    // check's length, a look due every second one) but never looks: on a
    // busy machine every wake costs more, this thread's as the worker's.
    std::atomic<bool> referenceStop{false};
    clockid_t referenceClock{};
    std::atomic<bool> haveReferenceClock{false};
    std::thread reference([&] {
        haveReferenceClock.store(pthread_getcpuclockid(pthread_self(), &referenceClock) == 0);
        while (sleepUnlessStopped(2 * kStopSliceMs, [&referenceStop] { return stopRequested(referenceStop); })) {
        }
    });
    const auto endReference = qScopeGuard([&] {
        referenceStop.store(true);
        reference.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(haveReferenceClock.load(), 10000);

    // Only the two threads are measured, over a window long enough that a
    // few slow wakes on a loaded machine do not decide it.
    const qint64 cpuBefore = threadCpuUs(workerClock);
    const qint64 referenceBefore = threadCpuUs(referenceClock);
    QElapsedTimer wall;
    wall.start();
    QThread::msleep(4000);
    const qint64 cpuUs = threadCpuUs(workerClock) - cpuBefore;
    const qint64 referenceUs = threadCpuUs(referenceClock) - referenceBefore;
    const double share = 100.0 * double(cpuUs) / (1000.0 * double(wall.elapsed()));
    const double referenceShare = 100.0 * double(referenceUs) / (1000.0 * double(wall.elapsed()));
    const QString seen = QStringLiteral("waiting for the port: %1 us of processor time in %2 ms (%3 % of a core); "
                                        "waiting alike without looking: %4 us (%5 %)")
                             .arg(cpuUs)
                             .arg(wall.elapsed())
                             .arg(share, 0, 'f', 2)
                             .arg(referenceUs)
                             .arg(referenceShare, 0, 'f', 2);
    qInfo("%s", qPrintable(seen));
    QVERIFY2(share - referenceShare < kMaxLookShare, qPrintable(seen));

    QElapsedTimer stop;
    stop.start();
    thread.requestInterruption();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QVERIFY(stop.elapsed() < 2000);
    QCOMPARE(finished.first().first().toBool(), false);
    QCOMPARE(statuses.last().first().toString(), QStringLiteral("Serial upgrade cancelled"));
    // The thread's quit comes through this thread's events, which a plain
    // wait would not serve: the spy may see the end before they have come.
    QTRY_VERIFY_WITH_TIMEOUT(thread.isFinished(), 5000);
}

void TestSerialUpgradeBasics::absentPortStartsOncePluggedIn()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 1024, &package));
    // Both moments on the glove's clock: just before the link came back
    // (the replug's own time, and a busy machine's pause after it, fall
    // within what is timed), and when the worker said it opened the port.
    std::atomic<qint64> pluggedUs{0};
    qint64 openedUs = 0;
    bench.glove().call([](GloveSimulator &sim) { sim.unplug(); });
    const WorkerRun run = runWorker(bench.config(package), 30000,
                                    [&](SerialUpgradeWorker &worker, const QString &status) {
        if (status.startsWith(QStringLiteral("串口未连接"))) {
            // Plugged in a while later, on the glove's own thread.
            bench.glove().call([&pluggedUs](GloveSimulator &sim) {
                QTimer::singleShot(400, Qt::PreciseTimer, &sim, [&sim, &pluggedUs] {
                    pluggedUs.store(SimClock::nowUs());
                    sim.replug();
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

void TestSerialUpgradeBasics::gloveGoneWhileAwaitingTheErase()
{
    // The glove hangs up while the worker waits up to 45 s for the erase's
    // acknowledgement: the wait ends at once and the run says the device has
    // gone, instead of waiting the erase out and blaming the board.
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 2048, &package));
    bench.glove().call([](GloveSimulator &sim) { hc32BootLoader(sim, 0)->settings.eraseMs = 40000; });
    const QString erasing = QStringLiteral("Preparing 240K RAM staging area and erasing target APP sectors");
    bool hungUp = false;
    const WorkerRun run = runWorker(bench.config(package), 120000, [&](SerialUpgradeWorker &, const QString &status) {
        if (!hungUp && status == erasing) {
            hungUp = true;
            bench.glove().call([](GloveSimulator &sim) { sim.hangUp(); });
        }
    });
    QVERIFY(hungUp);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QVERIFY(!run.success);
    const int erasingAt = run.indexOf(erasing);
    const int goneAt = run.indexOf(QStringLiteral("串口错误：设备已断开"), erasingAt);
    QVERIFY2(goneAt > erasingAt, qPrintable(run.dump()));
    // The erase's own 2 s pause, then the first look of its wait.
    QVERIFY2(run.statusTimesMs.at(goneAt) - run.statusTimesMs.at(erasingAt) < 10000, qPrintable(run.dump()));
    QCOMPARE(run.count(QStringLiteral("串口错误：设备已断开")), 1);
}

QTEST_GUILESS_MAIN(TestSerialUpgradeBasics)
#include "test_serial_upgrade_basics.moc"
