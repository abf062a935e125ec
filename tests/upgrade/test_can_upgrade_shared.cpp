// The pieces the CAN upgrade families share: the upgrade services' PCAN-Basic
// loader against the stand-in, the channel scan and its lookups, cutting
// messages into CAN frames and putting replies back together, and the pacing
// of writes against a stand-in adapter with a small transmit queue.

#include "link/CanTables.h"
#include "link/Frames.h"
#include "link/PcanChannelScan.h"
#include "sim/pcan/PcanSimControl.h"
#include "tests/common/PcanTestFrames.h"
#include "upgrade/can/CanBootMessages.h"
#include "upgrade/can/CanTransmitPacer.h"
#include "upgrade/can/PcanUpgradeLoader.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <cstring>

namespace {

constexpr quint16 kUsb1 = 0x51;

// A reply as a node sends it: AA 55, command, length 8, two words, CRC.
QByteArray reply(quint16 command, quint32 first, quint32 second)
{
    QByteArray payload(8, '\0');
    qToLittleEndian(first, payload.data());
    qToLittleEndian(second, payload.data() + 4);
    return buildAa55Frame(command, payload);
}

} // namespace

class TestCanUpgradeShared : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void loaderLoadsAndKeeps();
    void loaderRefusesALibraryWithoutAnEntry();
    void loaderWithoutLibrary();
    void scanListsSortsAndFinds();
    void messagesCutIntoFrames();
    void repliesPutBackTogether();
    void theFirstResultIsTheVerdict_data();
    void theFirstResultIsTheVerdict();
    void pacerCountsEachFrameByItsOwnBits_data();
    void pacerCountsEachFrameByItsOwnBits();
    void pacedWritesNeverFillTheQueue_data();
    void pacedWritesNeverFillTheQueue();

private:
    PcanSimControl m_sim;
};

void TestCanUpgradeShared::init()
{
    QVERIFY2(m_sim.isReady(), qPrintable(m_sim.errorString()));
    m_sim.reset();
    qputenv("PEAK_PCAN_BASIC_DLL", m_sim.path().toLocal8Bit());
}

void TestCanUpgradeShared::loaderLoadsAndKeeps()
{
    PcanUpgradeLoader loader;
    QVERIFY2(loader.load(QString()), qPrintable(loader.lastError()));
    QCOMPARE(loader.libraryFileName(), m_sim.path());
    QVERIFY(loader.lastError().isEmpty());
    // An empty path and the loaded file's own name keep it.
    QVERIFY(loader.load(QString()));
    QVERIFY(loader.load(loader.libraryFileName()));
    quint32 condition = 0;
    QCOMPARE(loader.getValue(kUsb1, PcanBasic::ParameterChannelCondition, &condition, 4), PcanBasic::ErrorOk);
    QCOMPARE(condition, PcanBasic::ChannelAvailable);
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorOk);
    QCOMPARE(loader.filterMessages(kUsb1, 0x64, 0x64, PcanBasic::ModeStandard), PcanBasic::ErrorOk);
    QCOMPARE(loader.getValue(kUsb1, PcanBasic::ParameterChannelCondition, &condition, 4), PcanBasic::ErrorOk);
    QCOMPARE(condition, PcanBasic::ChannelOccupied);
    QCOMPARE(loader.uninitialize(kUsb1), PcanBasic::ErrorOk);
    QCOMPARE(loader.errorText(PcanBasic::ErrorQueueReceiveEmpty), QStringLiteral("Receive queue is empty"));
}

void TestCanUpgradeShared::loaderRefusesALibraryWithoutAnEntry()
{
    const QString noFilter = PcanSimControl::libraryPath(PcanSimControl::Variant::NoFilter);
    PcanUpgradeLoader loader;
    QVERIFY(!loader.load(noFilter));
    QVERIFY(!loader.isLoaded());
    QCOMPARE(loader.lastError(), noFilter + QStringLiteral(": PCANBasic.dll is missing one or more required CAN_Basic symbols"));
    // Nothing of it is called.
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorInitialize);
    QVERIFY(!m_sim.isInitialized(kUsb1));
    // The search goes on past it to the next candidate.
    qputenv("PEAK_PCAN_BASIC_DLL", noFilter.toLocal8Bit());
    QVERIFY(!loader.load(QString()));
    QVERIFY(loader.lastError().startsWith(noFilter + QStringLiteral(": PCANBasic.dll is missing")));
    QVERIFY(loader.lastError().count(QLatin1Char('\n')) >= 1);
}

void TestCanUpgradeShared::loaderWithoutLibrary()
{
    PcanUpgradeLoader loader;
    TPCANMsg message = TestSupport::classicMessage(0x1, QByteArray());
    TPCANTimestamp stamp = {};
    quint32 value = 0;
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.uninitialize(kUsb1), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.read(kUsb1, &message, &stamp), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.write(kUsb1, &message), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.filterMessages(kUsb1, 1, 1, PcanBasic::ModeStandard), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.getValue(kUsb1, PcanBasic::ParameterChannelCondition, &value, 4), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.setValue(kUsb1, PcanBasic::ParameterBusOffAutoReset, &value, 1), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.errorText(PcanBasic::ErrorQueueReceiveEmpty), QStringLiteral("PCAN error 0x20"));
    QCOMPARE(loader.errorText(PcanBasic::ErrorInitialize), QStringLiteral("PCAN error 0x4000000"));
    QVERIFY(!loader.load(QStringLiteral("/nonexistent/libpcanbasic.so")));
    QVERIFY(loader.lastError().startsWith(QStringLiteral("/nonexistent/libpcanbasic.so: ")));
}

void TestCanUpgradeShared::scanListsSortsAndFinds()
{
    // What each handle answers: status and condition.
    const QMap<quint16, QPair<TPCANStatus, quint32>> answers = {
        {0x52, {PcanBasic::ErrorOk, PcanBasic::ChannelOccupied}},
        {0x41, {PcanBasic::ErrorOk, PcanBasic::ChannelAvailable}},
        {0x509, {PcanBasic::ErrorOk, 3}},                               // another value counts as available
        {0x53, {PcanBasic::ErrorIllegalParameterValue, PcanBasic::ChannelAvailable}}, // a failing query
        {0x54, {PcanBasic::ErrorOk, PcanBasic::ChannelUnavailable}},
    };
    QList<quint16> asked;
    const auto condition = [&](quint16 handle, quint32 *value) {
        asked << handle;
        const auto answer = answers.value(handle, {PcanBasic::ErrorOk, PcanBasic::ChannelUnavailable});
        *value = answer.second;
        return answer.first;
    };
    QList<PcanChannelOption> options = probePcanChannels(condition);
    QCOMPARE(asked.size(), 24);
    QCOMPARE(asked.first(), quint16(0x51));
    QCOMPARE(asked.at(8), quint16(0x509));
    QCOMPARE(asked.last(), quint16(0x48));
    QCOMPARE(pcanChannelLabels(options), QStringList({"USB2 # 占用中", "USB9", "PCI1"})); // probe order
    sortPcanChannelOptions(options);
    QCOMPARE(pcanChannelLabels(options), QStringList({"PCI1", "USB2 # 占用中", "USB9"}));
    QVERIFY(options.at(1).occupied);
    QVERIFY(!options.at(2).occupied);
    // Looked up by name, with or without the note, in any case.
    for (const QString &name : {QStringLiteral("usb2"), QStringLiteral(" USB2 # 占用中 "), QStringLiteral("Usb2 # x")}) {
        const PcanChannelOption *found = findPcanChannelOption(options, name);
        QVERIFY2(found, qPrintable(name));
        QCOMPARE(found->handle, quint16(0x52));
    }
    QVERIFY(!findPcanChannelOption(options, QStringLiteral("USB3")));
    QVERIFY(!findPcanChannelOption(options, QString()));
    // A service that does not mark occupied channels lists them plainly.
    asked.clear();
    QCOMPARE(pcanChannelLabels(probePcanChannels(condition, false)), QStringList({"USB2", "USB9", "PCI1"}));
}

void TestCanUpgradeShared::messagesCutIntoFrames()
{
    const QByteArray command = buildCommandFrame(DeviceCommand::BootSync);
    const QList<QByteArray> pieces = cutIntoCanPieces(command);
    QCOMPARE(pieces.size(), 5);
    QCOMPARE(pieces.last().size(), 2);
    QCOMPARE(pieces.join(), command);
    QCOMPARE(cutIntoCanPieces(bootHandshakeString()).size(), 2);
    const QList<QByteArray> packet =
        cutIntoCanPieces(buildProgramPacket(kProgramPacketCommand, 0, 0x400, 1024, QByteArray(1024, 'x').constData()));
    QCOMPARE(packet.size(), 131);
    QCOMPARE(packet.last().size(), 1);

    const TPCANMsg last = canPieceFrame(0x64, pieces.last(), false);
    QCOMPARE(last.ID, 0x64u);
    QCOMPARE(last.MSGTYPE, PcanBasic::MessageStandard);
    QCOMPARE(last.LEN, quint8(8));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(last.DATA), 8), pieces.last() + QByteArray(6, '\xFF'));
    QCOMPARE(canPieceFrame(0x1ABCDE, pieces.first(), true).MSGTYPE, PcanBasic::MessageExtended);
}

void TestCanUpgradeShared::repliesPutBackTogether()
{
    QCOMPARE(CanBootReplies::broadcastAcceptedIds(0x100), (QList<quint32>{0x64, 0xC8, 0x518, 0x51C, 0x100}));
    QCOMPARE(CanBootReplies::broadcastAcceptedIds(0xC8), (QList<quint32>{0x64, 0xC8, 0x518, 0x51C}));
    QCOMPARE(CanBootReplies::broadcastAcceptedIds(0), (QList<quint32>{0x64, 0xC8, 0x518, 0x51C}));

    // A programmed-address reply split over 0x64 and 0xC8 frames is read whole.
    CanBootReplies replies(CanBootReplies::broadcastAcceptedIds(0x64));
    const QByteArray programmed = reply(ReplyCommand::ProgramAck, 0, 0x400); // 18 bytes
    QVERIFY(!replies.take(TestSupport::classicMessage(0x64, programmed.mid(0, 8))));
    QVERIFY(!replies.take(TestSupport::classicMessage(0xC8, programmed.mid(8, 8))));
    QVERIFY(replies.take(TestSupport::classicMessage(0x64, programmed.mid(16))));
    QCOMPARE(replies.lastProgrammedAddress(), qint64(0x400));

    // The same bytes on 0x321, or in a status frame, are not read.
    CanBootReplies other(CanBootReplies::broadcastAcceptedIds(0x64));
    const QByteArray crc = reply(ReplyCommand::CrcAnswer, 0, 0x12345678);
    for (int at = 0; at < crc.size(); at += 8)
        QVERIFY(!other.take(TestSupport::classicMessage(0x321, crc.mid(at, 8))));
    for (int at = 0; at < crc.size(); at += 8)
        QVERIFY(!other.take(TestSupport::classicMessage(0xC8, crc.mid(at, 8), PcanBasic::MessageStatus)));
    QCOMPARE(other.deviceCrc(), 0u);
    for (int at = 0; at < crc.size(); at += 8)
        other.take(TestSupport::classicMessage(0x518, crc.mid(at, 8)));
    QCOMPARE(other.deviceCrc(), 0x12345678u);

    // Padding between replies is skipped; a reply with a bad CRC changes nothing.
    const QByteArray ok = reply(ReplyCommand::Ack, kAckSuccess, 0);
    QByteArray stream = ok + QByteArray(6, '\xFF');
    QByteArray bad = reply(ReplyCommand::Ack, 15, 0);
    bad[bad.size() - 1] = char(bad.at(bad.size() - 1) ^ 0x40);
    stream += bad;
    CanBootReplies results(CanBootReplies::broadcastAcceptedIds(0));
    for (int at = 0; at < stream.size(); at += 8)
        results.take(TestSupport::classicMessage(0xC8, stream.mid(at, 8)));
    QCOMPARE(results.lastResult(), kAckSuccess);
    results.clearResult();
    QCOMPARE(results.lastResult(), 0u);
    QVERIFY(!results.resultCame());
}

void TestCanUpgradeShared::theFirstResultIsTheVerdict_data()
{
    QTest::addColumn<QList<quint32>>("results"); // replies 100 in the order they come
    QTest::addColumn<quint32>("first");
    QTest::addColumn<quint32>("last");
    QTest::newRow("a refusal, then an acceptance") << QList<quint32>{17, 16} << 17u << 16u;
    QTest::newRow("an acceptance, then a refusal") << QList<quint32>{16, 17} << 16u << 17u;
    QTest::newRow("an acceptance twice") << QList<quint32>{16, 16} << 16u << 16u;
    QTest::newRow("result 0 first still decides") << QList<quint32>{0, 16} << 0u << 16u;
}

void TestCanUpgradeShared::theFirstResultIsTheVerdict()
{
    // A step's verdict is the first reply 100 after its request: a refusal
    // is never overwritten by an acceptance that comes after it, until the
    // next step clears the result.
    QFETCH(QList<quint32>, results);
    QFETCH(quint32, first);
    QFETCH(quint32, last);
    CanBootReplies replies({0xC8});
    QVERIFY(!replies.resultCame());
    for (const quint32 result : results) {
        const QByteArray bytes = reply(ReplyCommand::Ack, result, 0);
        for (int at = 0; at < bytes.size(); at += 8)
            replies.take(TestSupport::classicMessage(0xC8, bytes.mid(at, 8)));
        QVERIFY(replies.resultCame());
    }
    QCOMPARE(replies.firstResult(), first);
    QCOMPARE(replies.lastResult(), last);
    replies.clearResult();
    QVERIFY(!replies.resultCame());
    QCOMPARE(replies.firstResult(), 0u);
}

void TestCanUpgradeShared::pacerCountsEachFrameByItsOwnBits_data()
{
    pacedWritesNeverFillTheQueue_data();
}

void TestCanUpgradeShared::pacerCountsEachFrameByItsOwnBits()
{
    // On a clock of the test's own, a writer that writes the moment the
    // pacer lets it, 300 frames at 125 kbit/s. A bus that sends each frame
    // for its own bits, never idle once the writer has started, frees a
    // place in the queue exactly when a frame has left it: the pacer must let
    // the next frame go then, neither earlier (the adapter's queue would
    // overflow) nor later (the bus would stand idle, as with a writer paced
    // at a full frame's worst case, 1.9 times as long for 2-byte frames).
    QFETCH(QList<QByteArray>, pieces);
    constexpr qint64 kBitsPerSecond = 125000;
    constexpr int kFrames = 300;
    qint64 now = 0;
    CanTransmitPacer pacer(quint32(kBitsPerSecond), false, [&now] { return now; });
    QList<qint64> leftBusAt; // of each frame written
    for (int i = 0; i < kFrames; ++i) {
        const QByteArray &piece = pieces.at(i % pieces.size());
        now += pacer.nsUntilRoom();
        const qint64 queueHasRoomAt = i < CanTransmitPacer::kFramesAhead ? 0 : leftBusAt.at(i - CanTransmitPacer::kFramesAhead);
        QVERIFY2(now == queueHasRoomAt,
                 qPrintable(QStringLiteral("frame %1 let go at %2 ns, the queue has room at %3 ns")
                                .arg(i).arg(now).arg(queueHasRoomAt)));
        QCOMPARE(pacer.nsUntilRoom(), 0);
        const TPCANMsg message = canPieceFrame(0x64, piece, false, false);
        const int bits = classicFrameBits(message.ID, false, piece);
        pacer.noteWritten(bits);
        const qint64 busFree = leftBusAt.isEmpty() ? 0 : leftBusAt.constLast();
        leftBusAt.append(std::max(busFree, now) + bits * 1000000000LL / kBitsPerSecond);
    }
}

void TestCanUpgradeShared::pacedWritesNeverFillTheQueue_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces"); // written in turn
    QTest::newRow("full frames") << QList<QByteArray>{QByteArray::fromHex("55AA270007040102")};
    // Frames count by their own bits: at a full frame's worst case the
    // writer would lag far behind the bus.
    QTest::newRow("2-byte frames") << QList<QByteArray>{QByteArray::fromHex("6A46")};
    QTest::newRow("a command frame's pieces")
        << cutIntoCanPieces(QByteArray::fromHex("55AABB881800000000C84200004843") + QByteArray(19, '\x11'));
    QTest::newRow("the hold text's pieces") << cutIntoCanPieces(QByteArrayLiteral("UIXASQVIGDO_FWGJSQZL"));
}

void TestCanUpgradeShared::pacedWritesNeverFillTheQueue()
{
    // An adapter queue just as deep as the pacer lets the writer run ahead,
    // 300 frames at 125 kbit/s on the real clock: none refused, and the
    // writer held back by the bus. (The pace itself is judged on the test's
    // own clock above; a loaded machine makes the writer late, never early.)
    QFETCH(QList<QByteArray>, pieces);
    QVERIFY(m_sim.configure(QStringLiteral("channel USB1 txqueue=%1").arg(CanTransmitPacer::kFramesAhead)));
    PcanUpgradeLoader loader;
    QVERIFY(loader.load(QString()));
    QCOMPARE(loader.initialize(kUsb1, 0x031C), PcanBasic::ErrorOk);
    CanTransmitPacer pacer(125000, false);
    constexpr int kFrames = 300;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kFrames; ++i) {
        const QByteArray &piece = pieces.at(i % pieces.size());
        QVERIFY(pacer.waitForRoom([] { return false; }));
        TPCANMsg message = canPieceFrame(0x64, piece, false, false); // as long as its piece
        QCOMPARE(loader.write(kUsb1, &message), PcanBasic::ErrorOk);
        pacer.noteWritten(classicFrameBits(message.ID, false, piece));
    }
    const double writerMs = double(clock.nsecsElapsed()) / 1e6;
    const PcanSimControl::BusUsage usage = m_sim.busUsage(QStringLiteral("can0"));
    QCOMPARE(usage.frames, quint64(kFrames));
    const double busMs = double(usage.busyMicros) / 1000.0;
    // The writer waited for the bus (it could not have written 300 frames in
    // a 32-frame queue otherwise) and kept up with it.
    QVERIFY2(writerMs >= busMs * double(kFrames - CanTransmitPacer::kFramesAhead) / kFrames * 0.9,
             qPrintable(QStringLiteral("%1 ms for %2 ms of bus").arg(writerMs).arg(busMs)));
    // A generous bound against a writer stuck far past the bus.
    QVERIFY2(writerMs <= busMs * 4 + 1000, qPrintable(QStringLiteral("%1 ms for %2 ms of bus").arg(writerMs).arg(busMs)));
    QCOMPARE(m_sim.calls().filter(QStringLiteral(" -> 0x80")).size(), 0);
    QCOMPARE(loader.uninitialize(kUsb1), PcanBasic::ErrorOk);
}

QTEST_GUILESS_MAIN(TestCanUpgradeShared)
#include "test_can_upgrade_shared.moc"
