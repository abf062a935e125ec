// Whole upgrades against the simulated glove over a real pseudo-terminal:
// the main board on channel 0 judged from the glove's record, the progress
// rule, a module behind pass-through with compact packets and the handshake,
// a version answer framed 55 AA, and reads that find nothing on the live
// port, which are no lost glove.

#include "link/SerialPortHolder.h"
#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GloveFrames.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QSerialPort>
#include <QSocketNotifier>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <utility>

using SimWire::HostUnit;

namespace {

constexpr int kRunBoundMs = 60000;

QList<HostUnit> commands(const QList<HostUnit> &units, quint16 command)
{
    QList<HostUnit> out;
    for (const HostUnit &unit : units)
        if (unit.isCommand(command))
            out << unit;
    return out;
}

bool isSelect(const HostUnit &unit, float target)
{
    return unit.isCommand(35000) && unit.payload.size() == 24 && unit.p0() == target;
}

int indexOfUnit(const QList<HostUnit> &units, const std::function<bool(const HostUnit &)> &match, int from = 0)
{
    for (int i = from; i < units.size(); ++i)
        if (match(units.at(i)))
            return i;
    return -1;
}

qint64 gapMs(const HostUnit &earlier, const HostUnit &later)
{
    return (later.firstUs - earlier.lastUs) / 1000;
}

// When the glove sent its first frame of this command and payload (the
// program cannot have read it whole before); -1 when it never did.
qint64 sentUs(const QList<SimChunk> &chunks, quint16 command, const QByteArray &payload)
{
    for (const SentGloveFrame &frame : gloveFramesSent(chunks)) {
        if (frame.command == command && frame.payload == payload)
            return frame.timeUs;
    }
    return -1;
}

struct Packet
{
    int target;
    int size;
    quint32 address;
    int dataLength;
};

QList<Packet> programPackets(const QList<HostUnit> &units)
{
    QList<Packet> packets;
    for (const HostUnit &unit : units) {
        if (unit.kind != HostUnit::Frame || !unit.hostMarker || !unit.crcOk || unit.command != 39)
            continue;
        const int area = SimWire::readLe16(unit.bytes, 4) - 7;
        packets << Packet{unit.target, int(unit.bytes.size()), SimWire::readLe32(unit.bytes, 6 + area),
                          SimWire::readLe16(unit.bytes, 10 + area)};
    }
    return packets;
}

} // namespace

class TestSerialUpgradeWorker : public QObject
{
    Q_OBJECT
private slots:
    void mainBoardHappyPath();
    void moduleWithCompactPacketsAndHandshake();
    void versionReplyFramedHostMarkerIsRecognised();
    void aReadThatFindsNothingIsNoLostGlove();
};

void TestSerialUpgradeWorker::mainBoardHappyPath()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.isValid());
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 2560, &package));
    QCOMPARE(package.payloadSize, 2560);

    const qint64 sentFromUs = SimClock::nowUs();
    const WorkerRun run = runWorker(bench.config(package), kRunBoundMs);
    QVERIFY2(run.success && !run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.versions, QStringList{QString::number(SerialUpgradeBench::kVersionAfterCommit)});
    QVERIFY2(run.inOrder({
                 QStringLiteral("串口已打开：COM5，波特率 921600（upgrade serial）"),
                 QStringLiteral("Exit HC32 passthrough mode"),
                 QStringLiteral("Stop F4A0 data stream before BootLoader entry"),
                 QStringLiteral("BootLoader sync round 1: send enter command 3 times at selected baud 921600"),
                 QStringLiteral("BootLoader sync round 1: try GetSync up to 5 times"),
                 QStringLiteral("BootLoader sync succeeded"),
                 QStringLiteral("Preparing 240K RAM staging area and erasing target APP sectors"),
                 QStringLiteral("Uploading firmware to BootLoader RAM staging area"),
                 QStringLiteral("Verifying firmware CRC"),
                 QStringLiteral("CRC passed, committing 2560 bytes from RAM to APP flash"),
                 QStringLiteral("串口已打开：COM5，波特率 921600（APP version query）"),
                 QStringLiteral("Waiting for APP version after reboot"),
                 QStringLiteral("APP version detected: 251777"),
                 QStringLiteral("Exit HC32 passthrough mode"),
                 QStringLiteral("Serial upgrade completed"),
             }),
             qPrintable(run.dump()));
    QCOMPARE(run.statuses.last(), QStringLiteral("Serial upgrade completed"));
    QCOMPARE(run.count(QStringLiteral("Serial upgrade cancelled")), 0);

    // Progress: 0, 1 when the upload begins, 1 + trunc(79 x sent / payload)
    // after each packet, 80 after the commit, a step per second while the
    // version is awaited, 100 at the end.
    QVERIFY2(run.progress.size() >= 7, qPrintable(QString::number(run.progress.size())));
    QCOMPARE(run.progress.mid(0, 6), (QList<int>{0, 1, 32, 64, 80, 80}));
    QCOMPARE(run.progress.last(), 100);
    for (int i = 6; i + 1 < run.progress.size(); ++i)
        QCOMPARE(run.progress.at(i), 80 + i - 5);

    // What the glove received, in order.
    const QList<HostUnit> units = bench.glove().record().units();
    // Five pass-through exit frames first, 20 ms apart. The glove stamps each
    // where it reads it, no sooner than the program sent it (a busy glove
    // reads several at once), so the last is judged from before the first
    // could have left.
    for (int i = 0; i < 5; ++i)
        QVERIFY2(isSelect(units.at(i), 0.0f), qPrintable(QString::number(i)));
    QVERIFY2(units.at(4).firstUs - sentFromUs >= 4 * 18 * 1000,
             qPrintable(QString::number(units.at(4).firstUs - sentFromUs)));
    // The stream stop, before the boot-loader is entered.
    const int firstEnter = indexOfUnit(units, [](const HostUnit &u) { return u.isCommand(35003); });
    QVERIFY(firstEnter > 5);
    const int streamNo = indexOfUnit(units, [](const HostUnit &u) { return u.isAt("AT+PC_STREAM=NO"); });
    QVERIFY(streamNo > 4 && streamNo < firstEnter);
    QVERIFY(indexOfUnit(units, [](const HostUnit &u) { return u.isAt("AT+UART4=NO"); }) < firstEnter);
    // Three whole enter frames. (That they leave byte by byte cannot be seen
    // here: a pseudo-terminal hands the reader whatever has arrived.)
    QCOMPARE(commands(units, 35003).size(), 3);
    // No handshake on channel 0.
    QVERIFY(!bench.glove().record().receivedBytes().contains("TF85GYB_ZPRSDGYB"));
    // One sync round and one GetSync (another only after one whose wait no
    // OK of the glove met: read with the enter frames, the first reached the
    // board before its boot-loader ran, as the first bytes after the enter
    // command reach a board slow to start it), one erase, the packets, ten
    // CRC queries, one commit.
    QString why;
    QVERIFY2(syncRetriesExcused(run.statuses, run.statusesUs(), LineTimes::AsSaid, run.startedUs, bench.glove(), &why), qPrintable(why));
    QCOMPARE(commands(units, 35).size(), 1);
    const QList<Packet> packets = programPackets(units);
    QCOMPARE(packets.size(), 3);
    const quint32 addresses[] = {0, 1024, 2048};
    const int lengths[] = {1024, 1024, 512};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(packets.at(i).size, 1041);
        QCOMPARE(packets.at(i).address, addresses[i]);
        QCOMPARE(packets.at(i).dataLength, lengths[i]);
        QCOMPARE(packets.at(i).target, 0);
    }
    const QList<HostUnit> crcQueries = commands(units, 41);
    QCOMPARE(crcQueries.size(), 10);
    // Ten queries 20 ms apart, the first no sooner than the glove had
    // acknowledged the last packet: the last is judged from that answer.
    const qint64 lastAckUs =
        sentUs(bench.glove().record().sentChunks(), 30013, SimWire::le32(16) + SimWire::le32(2048));
    QVERIFY(lastAckUs >= 0);
    QVERIFY2(crcQueries.last().firstUs - lastAckUs >= 9 * 18 * 1000,
             qPrintable(QString::number(crcQueries.last().firstUs - lastAckUs)));
    const QList<HostUnit> commits = commands(units, 48);
    QCOMPARE(commits.size(), 1);
    // The port stays closed for 3.5 s after the commit (the worker closes it
    // only after the glove answered the commit, so no reading lag shortens it).
    const int afterCommit = indexOfUnit(units, [](const HostUnit &u) { return u.isCommand(48); }) + 1;
    QVERIFY(afterCommit < units.size());
    QVERIFY2(gapMs(commits.first(), units.at(afterCommit)) >= 3490,
             qPrintable(QString::number(gapMs(commits.first(), units.at(afterCommit)))));
    // Then: stream paused, version asked, stream resumed, pass-through left.
    const QList<HostUnit> rest = units.mid(afterCommit);
    QVERIFY(rest.first().isCommand(3) && rest.first().p0() == 100.0f);
    const int query = indexOfUnit(rest, [](const HostUnit &u) { return u.isCommand(1); });
    const int resume = indexOfUnit(rest, [](const HostUnit &u) { return u.isCommand(3) && u.p0() == 10000.0f; });
    QVERIFY(query > 0 && resume > query);
    QCOMPARE(rest.size() - resume - 1, 5);
    for (int i = resume + 1; i < rest.size(); ++i)
        QVERIFY(isSelect(rest.at(i), 0.0f));

    // The board programmed what the package holds.
    const auto [committedCrc, restarts] = bench.glove().fetch([](GloveSimulator &sim) {
        const Hc32BootLoaderBoard *board = hc32BootLoader(sim, 0);
        return std::make_pair(board->committedCrc, board->restarts);
    });
    QCOMPARE(committedCrc, package.expectedCrc);
    QCOMPARE(restarts, 1);
}

void TestSerialUpgradeWorker::moduleWithCompactPacketsAndHandshake()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    // Two prefix blocks: the image begins 32 bytes into the package.
    QVERIFY(bench.makePackage(QStringLiteral("middle.firmware"), 2560, &package, 2));
    QCOMPARE(package.appOffset, 32);

    const WorkerRun run = runWorker(bench.config(package, 12, true), kRunBoundMs);
    QVERIFY2(run.success && !run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.versions, QStringList{QString::number(SerialUpgradeBench::kVersionAfterCommit)});
    QVERIFY2(run.inOrder({
                 QStringLiteral("Exit HC32 passthrough mode"),
                 QStringLiteral("Reselect HC32 passthrough mode 12"),
                 QStringLiteral("BootLoader sync round 1: send enter command 3 times at selected baud 921600"),
                 QStringLiteral("BootLoader sync round 1: send channel handshake 30 times"),
                 QStringLiteral("BootLoader sync succeeded"),
                 QStringLiteral("Reselect HC32 passthrough mode 12"),
                 QStringLiteral("APP version detected: 251777"),
                 QStringLiteral("Serial upgrade completed"),
             }),
             qPrintable(run.dump()));
    QCOMPARE(run.count(QStringLiteral("Stop F4A0 data stream before BootLoader entry")), 0);

    const QList<HostUnit> units = bench.glove().record().units();
    // No stream stop on a module channel.
    for (const HostUnit &unit : units)
        QVERIFY(unit.kind != HostUnit::AtLine);
    // The round leaves pass-through (five frames) and enters 12 (three).
    const int firstEnter = indexOfUnit(units, [](const HostUnit &u) { return u.isCommand(35003); });
    QVERIFY(firstEnter >= 8);
    for (int i = firstEnter - 3; i < firstEnter; ++i)
        QVERIFY(isSelect(units.at(i), 12.0f));
    for (int i = firstEnter - 8; i < firstEnter - 3; ++i)
        QVERIFY(isSelect(units.at(i), 0.0f));
    QCOMPARE(units.at(firstEnter).target, 12);

    // Thirty handshake texts a sync round, after the enter frames, before
    // GetSync. One round; a second only after one whose GetSyncs no OK of
    // the glove met, as a module that missed the handshake (the glove took
    // it in one read with the enter frame) answers none.
    QString why;
    QVERIFY2(syncRetriesExcused(run.statuses, run.statusesUs(), LineTimes::AsSaid, run.startedUs, bench.glove(), &why), qPrintable(why));
    const int rounds = handshakeRounds(run.statuses);
    QVERIFY(rounds >= 1);
    const QByteArray received = bench.glove().record().receivedBytes();
    QCOMPARE(received.count("TF85GYB_ZPRSDGYB"), 30 * rounds);
    const int getSync = indexOfUnit(units, [](const HostUnit &u) { return u.isCommand(33); });
    QVERIFY(getSync > firstEnter);
    QCOMPARE(units.at(getSync).target, 12);

    // Compact packets to the module: n + 17 bytes each.
    const QList<Packet> packets = programPackets(units);
    QCOMPARE(packets.size(), 3);
    const int lengths[] = {1024, 1024, 512};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(packets.at(i).target, 12);
        QCOMPARE(packets.at(i).address, quint32(1024 * i));
        QCOMPARE(packets.at(i).dataLength, lengths[i]);
        QCOMPARE(packets.at(i).size, lengths[i] + 17);
    }

    // What the boards took in, read on the simulator's thread and judged
    // here: a check failing on that thread would not end the test.
    struct Seen
    {
        int handshakes = 0;
        int syncs = 0;
        quint32 committedCrc = 0;
        bool lastPacketCompact = false;
        int mainBoardSyncs = 0;
    };
    const Seen seen = bench.glove().fetch([](GloveSimulator &sim) {
        Seen read;
        const Hc32BootLoaderBoard *board = hc32BootLoader(sim, 12);
        read.handshakes = board->handshakesSeen;
        read.syncs = board->syncsAnswered;
        read.committedCrc = board->committedCrc;
        read.lastPacketCompact = !board->packets.isEmpty() && board->packets.last().compact;
        read.mainBoardSyncs = hc32BootLoader(sim, 0)->syncsAnswered;
        return read;
    });
    // The boot-loader starts while the texts come and may miss the first
    // ones on a busy machine; all thirty went to it on the wire.
    QCOMPARE(bench.glove().record().receivedBytesFor(12).count("TF85GYB_ZPRSDGYB"), 30 * rounds);
    QVERIFY(seen.handshakes >= 1);
    // A round the run gave up on may still have been answered, late.
    QVERIFY2(seen.syncs >= 1 && seen.syncs <= rounds, qPrintable(QString::number(seen.syncs)));
    QCOMPARE(seen.committedCrc, package.expectedCrc);
    QVERIFY(seen.lastPacketCompact);
    // The main board itself never entered its boot-loader.
    QCOMPARE(seen.mainBoardSyncs, 0);
}

void TestSerialUpgradeWorker::versionReplyFramedHostMarkerIsRecognised()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    bench.glove().call([](GloveSimulator &sim) { hc32BootLoader(sim, 0)->switches.versionReplyHostMarker = true; });
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 1024, &package));

    const WorkerRun run = runWorker(bench.config(package), kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QCOMPARE(run.versions, QStringList{QString::number(SerialUpgradeBench::kVersionAfterCommit)});
    // The version came in a 55 AA frame.
    QVERIFY(bench.glove().record().sentBytes().contains(
        SimWire::hostFrame(255, QByteArray()).left(4)));
    // One GetSync, another only after one whose wait no OK met.
    QString why;
    QVERIFY2(syncRetriesExcused(run.statuses, run.statusesUs(), LineTimes::AsSaid, run.startedUs, bench.glove(), &why),
             qPrintable(why));
}

// The system can call a live port readable when its bytes were already
// taken (a wait for data read them in the same turn): the read then finds
// nothing, and Qt reports the "try again" that a non-blocking read before it
// left behind as a resource error. Here the run's port meets such a read
// (its read notifier fired with nothing to read, in the worker's own thread)
// just before the worker judges its port between two sync rounds: the glove,
// which left the first round's GetSyncs unanswered, is there all along, so
// the second round synchronises and the run goes on to its end; nobody is
// told to replug it.
void TestSerialUpgradeWorker::aReadThatFindsNothingIsNoLostGlove()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.isValid());
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 2560, &package));
    bench.glove().call([](GloveSimulator &sim) {
        hc32BootLoader(sim, 0)->switches.syncAnswer = Hc32BootLoaderSwitches::SyncAnswer::None;
    });

    const QString notReady = QStringLiteral("BootLoader sync not ready; keep current serial port and baud, then retry");
    QList<QSerialPort::SerialPortError> errors; // of the read made to find nothing
    QString errorText;
    const WorkerRun run = runWorker(bench.config(package), kRunBoundMs, [&](SerialUpgradeWorker &worker,
                                                                            const QString &status) {
        if (status != notReady || !errors.isEmpty())
            return;
        bench.glove().call([](GloveSimulator &sim) {
            hc32BootLoader(sim, 0)->switches.syncAnswer = Hc32BootLoaderSwitches::SyncAnswer::Ok;
        });
        QSerialPort *port = nullptr;
        for (SerialPortHolder *holder : worker.findChildren<SerialPortHolder *>()) {
            if (holder->isOpen())
                port = holder->port();
        }
        QSocketNotifier *readNotifier = nullptr;
        for (QSocketNotifier *notifier : port ? port->findChildren<QSocketNotifier *>() : QList<QSocketNotifier *>()) {
            if (notifier->type() == QSocketNotifier::Read && notifier->isEnabled())
                readNotifier = notifier;
        }
        if (!readNotifier)
            return;
        const auto watch = QObject::connect(port, &QSerialPort::errorOccurred,
                                            [&errors](QSerialPort::SerialPortError error) { errors << error; });
        // The terminal answers a read that finds nothing with no bytes rather
        // than an error, and Qt names it by the error the last system call
        // left behind.
        errno = EAGAIN;
        QEvent activation(QEvent::SockAct);
        QCoreApplication::sendEvent(readNotifier, &activation);
        QObject::disconnect(watch);
        errorText = port->errorString();
    });
    QVERIFY2(run.success && !run.timedOut, qPrintable(run.dump()));
    // The read found nothing (a byte waiting would have been read instead).
    QCOMPARE(errors, QList<QSerialPort::SerialPortError>{QSerialPort::ResourceError});
    QCOMPARE(errorText, QString::fromLocal8Bit(std::strerror(EAGAIN)));
    QVERIFY2(run.inOrder({notReady,
                          QStringLiteral("BootLoader sync round 2: send enter command 3 times at selected baud 921600"),
                          QStringLiteral("BootLoader sync succeeded")}),
             qPrintable(run.dump()));
    QVERIFY2(run.statuses.filter(QStringLiteral("重新插拔")).isEmpty(), qPrintable(run.dump()));
    QVERIFY2(run.statuses.filter(QStringLiteral("串口错误")).isEmpty(), qPrintable(run.dump()));
    QCOMPARE(run.versions, QStringList{QString::number(SerialUpgradeBench::kVersionAfterCommit)});
    QCOMPARE(run.statuses.last(), QStringLiteral("Serial upgrade completed"));
}

QTEST_GUILESS_MAIN(TestSerialUpgradeWorker)
#include "test_serial_upgrade_worker.moc"
