// The pieces of the GD-series CAN / CAN FD upgrade that have no worker: the
// CAN FD-capable loader against the stand-in and its variants, classic and
// CAN FD frame records, and the 81-byte program packet.

#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/GdCanUpgradeLoader.h"
#include "sim/pcan/PcanSimControl.h"
#include "tests/common/PcanTestFrames.h"
#include "upgrade/can/CanBootMessages.h"

#include <QtEndian>
#include <QtTest>

namespace {

constexpr quint16 kUsb1 = 0x51;
constexpr quint16 kUsb2 = 0x52;

// The test's own CRC-32: reflected 0xEDB88320, bit by bit, no final XOR.
quint32 bitwiseCrc32(quint32 crc, const QByteArray &bytes)
{
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

} // namespace

class TestGdCanLoaderFrames : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void loaderLoadsKeepsAndReloads();
    void loaderWithoutCanFdEntries_data();
    void loaderWithoutCanFdEntries();
    void loaderRefusesALibraryWithoutAClassicEntry();
    void loaderUnloaded();
    void loaderCarriesClassicAndFdFrames();
    void frameRecords();
    void smallProgramPacketLayout();

private:
    PcanSimControl m_sim;
};

void TestGdCanLoaderFrames::init()
{
    QVERIFY2(m_sim.isReady(), qPrintable(m_sim.errorString()));
    m_sim.reset();
    qputenv("PEAK_PCAN_BASIC_DLL", m_sim.path().toLocal8Bit());
}

void TestGdCanLoaderFrames::loaderLoadsKeepsAndReloads()
{
    GdCanUpgradeLoader loader;
    QVERIFY(!loader.isLoaded());
    QVERIFY(!loader.isFdAvailable());
    // A path that does not exist: one line, the path, ": " and the reason.
    const QString missing = QStringLiteral("/nonexistent/libpcanbasic.so");
    QVERIFY(!loader.load(missing));
    QVERIFY(!loader.isLoaded());
    QVERIFY(loader.lastError().startsWith(missing + QStringLiteral(": ")));
    QVERIFY(loader.lastError().size() > missing.size() + 2);
    QVERIFY(!loader.lastError().contains(QLatin1Char('\n')));

    // A successful load empties the last error and finds the CAN FD entries.
    QVERIFY2(loader.load(m_sim.path()), qPrintable(loader.lastError()));
    QVERIFY(loader.isLoaded());
    QVERIFY(loader.lastError().isEmpty());
    QVERIFY(loader.isFdAvailable());
    QCOMPARE(loader.libraryFileName(), m_sim.path());

    // An empty path keeps it, even though it was loaded from an explicit path,
    // and so does its own file name; neither touches the library.
    const int callsBefore = m_sim.calls().size();
    QVERIFY(loader.load(QString()));
    QVERIFY(loader.load(loader.libraryFileName()));
    QVERIFY(loader.isFdAvailable());
    QCOMPARE(m_sim.calls().size(), callsBefore);

    // Another library replaces it, and the flag follows the library loaded now.
    const QString classicOnly = PcanSimControl::libraryPath(PcanSimControl::Variant::Classic);
    QVERIFY(loader.load(classicOnly));
    QCOMPARE(loader.libraryFileName(), classicOnly);
    QVERIFY(!loader.isFdAvailable());
    QVERIFY(loader.load(QStringLiteral("  %1  ").arg(m_sim.path()))); // trimmed
    QCOMPARE(loader.libraryFileName(), m_sim.path());
    QVERIFY(loader.isFdAvailable());
}

void TestGdCanLoaderFrames::loaderWithoutCanFdEntries_data()
{
    QTest::addColumn<int>("variant");
    QTest::addColumn<bool>("writeFdPresent");
    QTest::newRow("lacks CAN_ReadFD only") << int(PcanSimControl::Variant::NoReadFd) << true;
    QTest::newRow("lacks all three") << int(PcanSimControl::Variant::Classic) << false;
}

void TestGdCanLoaderFrames::loaderWithoutCanFdEntries()
{
    QFETCH(int, variant);
    QFETCH(bool, writeFdPresent);
    PcanSimControl sim(static_cast<PcanSimControl::Variant>(variant));
    QVERIFY2(sim.isReady(), qPrintable(sim.errorString()));
    sim.reset();
    GdCanUpgradeLoader loader;
    QVERIFY2(loader.load(sim.path()), qPrintable(loader.lastError()));
    QVERIFY(loader.lastError().isEmpty());
    QVERIFY(!loader.isFdAvailable());

    // The classic part works through the wrappers.
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorOk);
    TPCANMsg classic = classicCanMessage(0x123, false, QByteArray::fromHex("0102"));
    QCOMPARE(loader.write(kUsb1, &classic), PcanBasic::ErrorOk);
    QCOMPARE(loader.uninitialize(kUsb1), PcanBasic::ErrorOk);

    // A missing CAN FD entry answers 0x8000000 and calls nothing; a present one is called.
    const QString timing = TestSupport::canFdTiming("500K", "2M");
    TPCANMsgFD fd = canFdMessage(0x123, PcanBasic::MessageFd, QByteArray(12, 'x'));
    TPCANTimestampFD stamp = 0;
    QCOMPARE(loader.readFd(kUsb1, &fd, &stamp), PcanBasic::ErrorIllegalOperation);
    QCOMPARE(sim.callsStartingWith(QStringLiteral("CAN_ReadFD")).size(), 0);
    if (writeFdPresent) {
        QCOMPARE(loader.initializeFd(kUsb1, timing), PcanBasic::ErrorOk);
        QCOMPARE(loader.writeFd(kUsb1, &fd), PcanBasic::ErrorOk);
        QCOMPARE(sim.callsStartingWith(QStringLiteral("CAN_WriteFD")).size(), 1);
        QCOMPARE(sim.transmitted(kUsb1).size(), 2);
        QCOMPARE(loader.uninitialize(kUsb1), PcanBasic::ErrorOk);
    } else {
        QCOMPARE(loader.initializeFd(kUsb1, timing), PcanBasic::ErrorIllegalOperation);
        QCOMPARE(loader.writeFd(kUsb1, &fd), PcanBasic::ErrorIllegalOperation);
        QCOMPARE(sim.callsStartingWith(QStringLiteral("CAN_InitializeFD")).size(), 0);
        QVERIFY(!sim.isInitialized(kUsb1));
    }
}

void TestGdCanLoaderFrames::loaderRefusesALibraryWithoutAClassicEntry()
{
    const QString noFilter = PcanSimControl::libraryPath(PcanSimControl::Variant::NoFilter);
    GdCanUpgradeLoader loader;
    QVERIFY(loader.load(m_sim.path()));
    QVERIFY(loader.isFdAvailable());
    // The refused library leaves the loader unloaded: every entry null, the flag cleared.
    QVERIFY(!loader.load(noFilter));
    QVERIFY(!loader.isLoaded());
    QVERIFY(!loader.isFdAvailable());
    QCOMPARE(loader.lastError(), noFilter + QStringLiteral(": PCANBasic.dll 缺少经典 CAN 所需符号"));
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.initializeFd(kUsb1, TestSupport::canFdTiming("500K", "2M")), PcanBasic::ErrorIllegalOperation);
    QVERIFY(!m_sim.isInitialized(kUsb1));
    // Searching, the refused library is passed over: its line, then the other candidates'.
    qputenv("PEAK_PCAN_BASIC_DLL", noFilter.toLocal8Bit());
    QVERIFY(!loader.load(QString()));
    const QStringList lines = loader.lastError().split(QLatin1Char('\n'));
    QVERIFY2(lines.size() >= 2, qPrintable(loader.lastError()));
    QCOMPARE(lines.first(), noFilter + QStringLiteral(": PCANBasic.dll 缺少经典 CAN 所需符号"));
    // A good library loaded afterwards leaves no trace of the failures.
    QVERIFY(loader.load(m_sim.path()));
    QVERIFY(loader.lastError().isEmpty());
}

void TestGdCanLoaderFrames::loaderUnloaded()
{
    GdCanUpgradeLoader loader;
    TPCANMsg classic = classicCanMessage(1, false, QByteArray());
    TPCANTimestamp classicStamp = {};
    TPCANMsgFD fd = canFdMessage(1, PcanBasic::MessageFd, QByteArray());
    TPCANTimestampFD fdStamp = 0;
    quint32 value = 0;
    // Classic entries answer 0x4000000, the CAN FD ones 0x8000000.
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.uninitialize(kUsb1), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.read(kUsb1, &classic, &classicStamp), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.write(kUsb1, &classic), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.filterMessages(kUsb1, 1, 1, PcanBasic::ModeExtended), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.getValue(kUsb1, PcanBasic::ParameterChannelCondition, &value, 4), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.setValue(kUsb1, PcanBasic::ParameterBusOffAutoReset, &value, 1), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.initializeFd(kUsb1, QStringLiteral("f_clock_mhz=80")), PcanBasic::ErrorIllegalOperation);
    QCOMPARE(loader.readFd(kUsb1, &fd, &fdStamp), PcanBasic::ErrorIllegalOperation);
    QCOMPARE(loader.writeFd(kUsb1, &fd), PcanBasic::ErrorIllegalOperation);
    QCOMPARE(loader.errorText(PcanBasic::ErrorInitialize), QStringLiteral("PCAN error 0x4000000"));
    QCOMPARE(loader.errorText(PcanBasic::ErrorIllegalOperation), QStringLiteral("PCAN error 0x8000000"));
    // Loaded, the library's own text.
    QVERIFY(loader.load(QString()));
    QCOMPARE(loader.errorText(PcanBasic::ErrorQueueReceiveEmpty), QStringLiteral("Receive queue is empty"));
}

void TestGdCanLoaderFrames::loaderCarriesClassicAndFdFrames()
{
    QVERIFY(m_sim.configure(QStringLiteral("channel USB3 bus=can0")));
    constexpr quint16 kUsb3 = 0x53;
    GdCanUpgradeLoader sender;
    GdCanUpgradeLoader receiver;
    GdCanUpgradeLoader classicReceiver;
    QVERIFY(sender.load(QString()) && receiver.load(QString()) && classicReceiver.load(QString()));
    // The timing text goes to the library trimmed.
    const QString timing = TestSupport::canFdTiming("500K", "2M");
    QCOMPARE(sender.initializeFd(kUsb1, QStringLiteral("  %1 \n").arg(timing)), PcanBasic::ErrorOk);
    QVERIFY(m_sim.callsStartingWith(QStringLiteral("CAN_InitializeFD"))
                .first()
                .contains(QStringLiteral("timing=\"%1\"").arg(timing)));
    QCOMPARE(receiver.initializeFd(kUsb2, timing), PcanBasic::ErrorOk);
    QCOMPARE(classicReceiver.initialize(kUsb3, 0x001C), PcanBasic::ErrorOk);
    // Only the extended identifier 0x1ABCDE passes the receiver's filter.
    quint32 closed = PcanBasic::FilterClose;
    QCOMPARE(receiver.setValue(kUsb2, PcanBasic::ParameterMessageFilter, &closed, 4), PcanBasic::ErrorOk);
    QCOMPARE(receiver.filterMessages(kUsb2, 0x1ABCDE, 0x1ABCDE, PcanBasic::ModeExtended), PcanBasic::ErrorOk);

    QByteArray payload;
    for (int i = 0; i < 64; ++i)
        payload.append(char(i));
    const quint8 fdType = PcanBasic::MessageFd | PcanBasic::MessageExtended | PcanBasic::MessageBitRateSwitch;
    TPCANMsgFD ignored = canFdMessage(0x1ABCDF, fdType, payload.left(8));
    QCOMPARE(sender.writeFd(kUsb1, &ignored), PcanBasic::ErrorOk);
    TPCANMsgFD big = canFdMessage(0x1ABCDE, fdType, payload);
    QCOMPARE(big.DLC, quint8(15));
    QCOMPARE(sender.writeFd(kUsb1, &big), PcanBasic::ErrorOk);
    // A classic frame (no FD bit) from the CAN FD channel reaches both kinds of channel.
    TPCANMsgFD small = canFdMessage(0x1ABCDE, PcanBasic::MessageExtended, payload.left(3));
    QCOMPARE(sender.writeFd(kUsb1, &small), PcanBasic::ErrorOk);

    TPCANMsgFD got;
    TPCANTimestampFD stamp = 0;
    QCOMPARE(TestSupport::readSoon([&] { return receiver.readFd(kUsb2, &got, &stamp); }), PcanBasic::ErrorOk);
    QCOMPARE(got.ID, 0x1ABCDEu);
    QCOMPARE(got.MSGTYPE, fdType);
    QCOMPARE(canFdMessageData(got), payload);
    QCOMPARE(TestSupport::readSoon([&] { return receiver.readFd(kUsb2, &got, &stamp); }), PcanBasic::ErrorOk);
    QCOMPARE(got.MSGTYPE, quint8(PcanBasic::MessageExtended));
    QCOMPARE(canFdMessageData(got), payload.left(3));
    QCOMPARE(receiver.readFd(kUsb2, &got, &stamp), PcanBasic::ErrorQueueReceiveEmpty);

    // The classic channel hears the classic frames only.
    TPCANMsg classic;
    TPCANTimestamp classicStamp = {};
    QStringList heard;
    while (TestSupport::readSoon([&] { return classicReceiver.read(kUsb3, &classic, &classicStamp); }) == PcanBasic::ErrorOk)
        heard << QStringLiteral("%1:%2").arg(classic.ID, 0, 16).arg(QString::fromLatin1(classicMessageData(classic).toHex()));
    QCOMPARE(heard, QStringList({QStringLiteral("1abcde:000102")}));

    QCOMPARE(sender.uninitialize(kUsb1), PcanBasic::ErrorOk);
    QCOMPARE(receiver.uninitialize(kUsb2), PcanBasic::ErrorOk);
    QCOMPARE(classicReceiver.uninitialize(kUsb3), PcanBasic::ErrorOk);
}

void TestGdCanLoaderFrames::frameRecords()
{
    // Every code and back; lengths without a code of their own have none.
    const int lengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (int dlc = 0; dlc < 16; ++dlc) {
        QCOMPARE(canFdLengthOfDlc(dlc), lengths[dlc]);
        QCOMPARE(canFdDlcOfLength(lengths[dlc]), dlc);
    }
    QCOMPARE(canFdLengthOfDlc(16), -1);
    QCOMPARE(canFdLengthOfDlc(-1), -1);
    for (int length : {9, 10, 13, 33, 63, 65})
        QCOMPARE(canFdDlcOfLength(length), -1);

    // Classic: no padding, extended bit when asked, more than 8 bytes cut.
    const TPCANMsg two = classicCanMessage(0x64, true, QByteArray::fromHex("AABB"));
    QCOMPARE(two.ID, 0x64u);
    QCOMPARE(two.MSGTYPE, PcanBasic::MessageExtended);
    QCOMPARE(two.LEN, quint8(2));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(two.DATA), 8), QByteArray::fromHex("AABB000000000000"));
    QCOMPARE(classicMessageData(two), QByteArray::fromHex("AABB"));
    QCOMPARE(classicCanMessage(0x1, false, QByteArray(10, 'z')).LEN, quint8(8));
    TPCANMsg claimsMore = two;
    claimsMore.LEN = 15; // a library that claims more than the record holds
    QCOMPARE(classicMessageData(claimsMore).size(), 8);

    // CAN FD: a length with a code keeps it, another gets code 0.
    const TPCANMsgFD twelve = canFdMessage(0x64, PcanBasic::MessageFd, QByteArray(12, 'a'));
    QCOMPARE(twelve.DLC, quint8(9));
    QCOMPARE(canFdMessageData(twelve), QByteArray(12, 'a'));
    QCOMPARE(canFdMessage(0x64, PcanBasic::MessageFd, QByteArray(10, 'a')).DLC, quint8(0));
    QCOMPARE(canFdMessage(0x64, PcanBasic::MessageFd, QByteArray(100, 'a')).DLC, quint8(15));
}

void TestGdCanLoaderFrames::smallProgramPacketLayout()
{
    QByteArray piece;
    for (int i = 0; i < 32; ++i)
        piece.append(char(0xA0 + i));
    const QByteArray packet = buildSmallProgramPacket(39, 0, 0x40, 32, piece);
    QCOMPARE(packet.size(), kSmallProgramPacketSize);
    QCOMPARE(packet.left(6), QByteArray::fromHex("55AA27004700"));
    QCOMPARE(packet.mid(6, 32), piece);
    QCOMPARE(packet.mid(38, 32), QByteArray(32, '\0')); // zero-filled behind the piece
    QCOMPARE(qFromLittleEndian<quint32>(packet.constData() + 70), 0x40u);
    QCOMPARE(qFromLittleEndian<quint16>(packet.constData() + 74), quint16(32));
    QCOMPARE(packet.at(76), '\0');
    QCOMPARE(qFromLittleEndian<quint32>(packet.constData() + 77),
             bitwiseCrc32(1, packet.left(77)));
    // 11 CAN frames: ten of 8 bytes, one of 1.
    const QList<QByteArray> pieces = cutIntoCanPieces(packet);
    QCOMPARE(pieces.size(), 11);
    QCOMPARE(pieces.last().size(), 1);
    // A data length beyond the bytes given reads zeros, never past them.
    QCOMPARE(buildSmallProgramPacket(39, 0, 0, 64, QByteArray(4, 'x')).mid(6, 64),
             QByteArray(4, 'x') + QByteArray(60, '\0'));
}

QTEST_GUILESS_MAIN(TestGdCanLoaderFrames)
#include "test_gd_can_loader_frames.moc"
