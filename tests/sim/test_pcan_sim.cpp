// The CAN stand-in through its C entry points, as any PCAN-Basic binding
// calls them: channels and buses, bit-rate matching, CAN FD, acceptance
// filters, channel conditions, injected statuses, nodes and the call log.

#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/PcanBasicApi.h"
#include "sim/pcan/PcanSimControl.h"
#include "tests/common/PcanTestFrames.h"

#include <QElapsedTimer>
#include <QLibrary>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <cstring>

namespace {

// The channel handles that a binding passes in. The call log shows USB1 as 0x51, and the setup
// scripts name these channels USB1, USB2, USB3 and PCI1.
constexpr TPCANHandle kUsb1 = 0x51;
constexpr TPCANHandle kUsb2 = 0x52;
constexpr TPCANHandle kUsb3 = 0x53;
constexpr TPCANHandle kPci1 = 0x41;
// Bit-rate codes given to CAN_Initialize. The tests pair k500K with bus frames, nodes and filters
// at 500000 bit/s. A frame crosses only between channels opened with the same code.
constexpr TPCANBaudrate k500K = 0x001C;
constexpr TPCANBaudrate k250K = 0x011C;

// One pointer per exported entry, resolved by name in initTestCase. Each test calls through these
// pointers the way a binding does. They stay null until the library is loaded.
struct Entries
{
    CanInitializeFn initialize = nullptr;
    CanInitializeFdFn initializeFd = nullptr;
    CanUninitializeFn uninitialize = nullptr;
    CanReadFn read = nullptr;
    CanReadFdFn readFd = nullptr;
    CanWriteFn write = nullptr;
    CanWriteFdFn writeFd = nullptr;
    CanFilterMessagesFn filterMessages = nullptr;
    CanGetValueFn getValue = nullptr;
    CanSetValueFn setValue = nullptr;
    CanGetErrorTextFn getErrorText = nullptr;
};

} // namespace

// The shared library is loaded once for the whole run, and the simulator is reset before every
// test. Each slot therefore starts with no channel open, no node, no injected status and an empty
// call log.
class TestPcanSim : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void framesPassOnlyAtTheSameBitRate();
    void busesAreSeparate();
    void canFdBetweenFdChannels();
    void canFdTimingErrors();
    void identifiersFitTheirFrameType_data();
    void identifiersFitTheirFrameType();
    void acceptanceFilters();
    void channelConditions();
    void initializeRefusals();
    void wrongUseOfEntries_data();
    void wrongUseOfEntries();
    void injectedStatusesCountDown();
    void errorTexts();
    void echoNodeAnswersAtItsRateAfterItsDelay();
    void aLateAnswerReachesAChannelOpenedAgainInTime();
    void setupCommandReachesTheLastNode();
    void nodeAtAnotherRateHearsNothing();
    void setupScriptErrors_data();
    void setupScriptErrors();
    void callLog();
    void variantsLackTheirEntries();
    void framesTakeTheirBitsTimeOnTheBus();
    void fullTransmitQueueRefusesWrites();
    void injectedStatusAfterSomeCalls();
    void broadcastBootNodeRestartsIntoItsBootLoader();
    void bootNodeWaitsForTheRestOfAMessage();
    void bootNodeLineHoldsRepeatsAndLosesRequests();
    void bootNodeFamiliesHaveTheirOwnSwitchesAndCounts_data();
    void bootNodeFamiliesHaveTheirOwnSwitchesAndCounts();

private:
    PcanSimControl m_sim;
    // Loaded from m_sim.path(). The entry pointers in m_fn stay valid only while it stays loaded.
    QLibrary m_library;
    Entries m_fn;
    // Receives CAN_GetErrorText's text. Its size is the constant the library's interface declares
    // for that buffer.
    char m_text[PcanBasic::ErrorTextBufferSize] = {};
};

// Must succeed before any test slot runs. If the simulator is not ready, or the library fails to
// load, or any of the eleven entries is missing, every test would call through a null pointer, so
// each of these is checked.
void TestPcanSim::initTestCase()
{
    QVERIFY2(m_sim.isReady(), qPrintable(m_sim.errorString()));
    m_library.setFileName(m_sim.path());
    // Keeps the library mapped even if it is unloaded, so the resolved function pointers never
    // dangle.
    m_library.setLoadHints(QLibrary::PreventUnloadHint);
    QVERIFY2(m_library.load(), qPrintable(m_library.errorString()));
    m_fn.initialize = reinterpret_cast<CanInitializeFn>(m_library.resolve("CAN_Initialize"));
    m_fn.initializeFd = reinterpret_cast<CanInitializeFdFn>(m_library.resolve("CAN_InitializeFD"));
    m_fn.uninitialize = reinterpret_cast<CanUninitializeFn>(m_library.resolve("CAN_Uninitialize"));
    m_fn.read = reinterpret_cast<CanReadFn>(m_library.resolve("CAN_Read"));
    m_fn.readFd = reinterpret_cast<CanReadFdFn>(m_library.resolve("CAN_ReadFD"));
    m_fn.write = reinterpret_cast<CanWriteFn>(m_library.resolve("CAN_Write"));
    m_fn.writeFd = reinterpret_cast<CanWriteFdFn>(m_library.resolve("CAN_WriteFD"));
    m_fn.filterMessages = reinterpret_cast<CanFilterMessagesFn>(m_library.resolve("CAN_FilterMessages"));
    m_fn.getValue = reinterpret_cast<CanGetValueFn>(m_library.resolve("CAN_GetValue"));
    m_fn.setValue = reinterpret_cast<CanSetValueFn>(m_library.resolve("CAN_SetValue"));
    m_fn.getErrorText = reinterpret_cast<CanGetErrorTextFn>(m_library.resolve("CAN_GetErrorText"));
    // One check for all eleven entries, so a library that lacks any one of them stops the run here
    // rather than inside a test.
    QVERIFY(m_fn.initialize && m_fn.initializeFd && m_fn.uninitialize && m_fn.read && m_fn.readFd && m_fn.write &&
            m_fn.writeFd && m_fn.filterMessages && m_fn.getValue && m_fn.setValue && m_fn.getErrorText);
}

// Runs before each test slot. Without it, a channel left open or a status script from one test
// would change what the next one sees. callLog, for one, expects an empty log at its start.
void TestPcanSim::init()
{
    m_sim.reset();
}

// USB1 at 500K and USB2 at 250K share the bus but not the rate, so the first write reaches
// neither. After USB2 is reopened at 500K, the same frame gets through. The extended answer then
// checks the opposite direction.
void TestPcanSim::framesPassOnlyAtTheSameBitRate()
{
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.initialize(kUsb2, k250K, 0, 0, 0), PcanBasic::ErrorOk);
    TPCANMsg message = TestSupport::classicMessage(0x123, QByteArray::fromHex("0102"));
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    TPCANMsg got = {};
    TPCANTimestamp stamp = {};
    // Neither queue may hold the frame: USB2 differs in rate, and the writer never gets its own
    // frames back.
    QCOMPARE(m_fn.read(kUsb2, &got, &stamp), PcanBasic::ErrorQueueReceiveEmpty);
    QCOMPARE(m_fn.read(kUsb1, &got, &stamp), PcanBasic::ErrorQueueReceiveEmpty); // no echo of its own frames

    QCOMPARE(m_fn.uninitialize(kUsb2), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.initialize(kUsb2, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    // Arrival takes bus time, so the read goes through readSoon as a callable rather than being
    // expected at once.
    QCOMPARE(TestSupport::readSoon([&] { return m_fn.read(kUsb2, &got, &stamp); }), PcanBasic::ErrorOk);
    QCOMPARE(got.ID, 0x123u);
    QCOMPARE(got.LEN, quint8(2));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(got.DATA), 2), QByteArray::fromHex("0102"));
    // Only one field of the stamp needs to be non-zero, since a short delay can fall entirely
    // within the first millisecond.
    QVERIFY(stamp.millis > 0 || stamp.micros > 0);

    // And back the other way.
    TPCANMsg answer = TestSupport::classicMessage(0x1234567, QByteArray::fromHex("FF"), PcanBasic::MessageExtended);
    QCOMPARE(m_fn.write(kUsb2, &answer), PcanBasic::ErrorOk);
    QCOMPARE(TestSupport::readSoon([&] { return m_fn.read(kUsb1, &got, nullptr); }), PcanBasic::ErrorOk);
    QCOMPARE(got.ID, 0x1234567u);
    QCOMPARE(got.MSGTYPE, PcanBasic::MessageExtended);
}

// USB2 moves to the bus "other" while USB1 stays on the default bus. busFrame returns how many
// open channels took the frame: 1 here, which is USB2 only.
void TestPcanSim::busesAreSeparate()
{
    QVERIFY(m_sim.configure("channel USB2 bus=other"));
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.initialize(kUsb2, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    TPCANMsg message = TestSupport::classicMessage(0x10, QByteArray::fromHex("01"));
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    // Checked right after the write returns. USB1's frame went out on its own bus, so nothing is
    // queued for USB2.
    QCOMPARE(m_sim.pendingCount(kUsb2), 0);
    QCOMPARE(m_sim.busFrame("other", 500000, 0, 0x20, 0, QByteArray::fromHex("02")), 1);
    QCOMPARE(m_sim.pendingCount(kUsb2), 1);
    QCOMPARE(m_sim.pendingCount(kUsb1), 0);
}

void TestPcanSim::canFdBetweenFdChannels()
{
    // Both channels get the same nominal and data rates, which is what lets FD frames pass between
    // them.
    const QByteArray timing = TestSupport::canFdTiming("500K", "2M").toLatin1();
    QCOMPARE(m_fn.initializeFd(kUsb1, const_cast<char *>(timing.constData())), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.initializeFd(kUsb2, const_cast<char *>(timing.constData())), PcanBasic::ErrorOk);

    TPCANMsgFD message;
    std::memset(&message, 0, sizeof message);
    message.ID = 0x7E0;
    message.MSGTYPE = PcanBasic::MessageFd | PcanBasic::MessageBitRateSwitch;
    // In CAN FD a DLC of 13 stands for 32 data bytes, so all of DATA[0..31] is filled. The
    // receiver's last byte must read 31.
    message.DLC = 13; // 32 bytes
    for (int i = 0; i < 32; ++i)
        message.DATA[i] = quint8(i);
    QCOMPARE(m_fn.writeFd(kUsb1, &message), PcanBasic::ErrorOk);
    TPCANMsgFD got;
    std::memset(&got, 0, sizeof got);
    TPCANTimestampFD stamp = 0;
    QCOMPARE(TestSupport::readSoon([&] { return m_fn.readFd(kUsb2, &got, &stamp); }), PcanBasic::ErrorOk);
    QCOMPARE(got.ID, 0x7E0u);
    QCOMPARE(got.DLC, quint8(13));
    QCOMPARE(got.MSGTYPE, quint8(PcanBasic::MessageFd | PcanBasic::MessageBitRateSwitch));
    QCOMPARE(got.DATA[31], quint8(31));
    QVERIFY(stamp > 0);
    // A length that has no code of its own rounds up to the next one.
    QCOMPARE(m_sim.busFrame("can0", 500000, 2000000, 0x1, PcanBasic::MessageFd, QByteArray(10, 'x')), 2);
    QCOMPARE(m_fn.readFd(kUsb2, &got, &stamp), PcanBasic::ErrorOk);
    QCOMPARE(got.DLC, quint8(9));

    // An FD channel answers classic reads and writes with an illegal operation.
    TPCANMsg classicMessage = TestSupport::classicMessage(0x1, QByteArray());
    // An FD-initialized channel refuses both classic entries, and nothing from the refused write
    // reaches the bus.
    QCOMPARE(m_fn.write(kUsb1, &classicMessage), PcanBasic::ErrorIllegalOperation);
    QCOMPARE(m_fn.read(kUsb1, &classicMessage, nullptr), PcanBasic::ErrorIllegalOperation);

    // A classic channel at the same nominal rate takes classic frames, but no FD frames.
    QCOMPARE(m_fn.initialize(kUsb3, k500K, 0, 0, 0), PcanBasic::ErrorIllegalHardware); // no USB3 adapter
    QVERIFY(m_sim.configure("channel USB3"));
    QCOMPARE(m_fn.initialize(kUsb3, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    // The FD frame from USB1 at 500K reaches no classic channel. Once MSGTYPE is standard and DLC
    // is 8, the same writeFd call carries a classic frame that USB3 queues.
    QCOMPARE(m_fn.writeFd(kUsb1, &message), PcanBasic::ErrorOk);
    QCOMPARE(m_sim.pendingCount(kUsb3), 0);
    message.MSGTYPE = PcanBasic::MessageStandard;
    message.DLC = 8;
    QCOMPARE(m_fn.writeFd(kUsb1, &message), PcanBasic::ErrorOk);
    QCOMPARE(m_sim.pendingCount(kUsb3), 1);
    // A data rate of its own keeps another FD channel out.
    QCOMPARE(m_fn.uninitialize(kUsb2), PcanBasic::ErrorOk);
    const QByteArray other = TestSupport::canFdTiming("500K", "4M").toLatin1();
    QCOMPARE(m_fn.initializeFd(kUsb2, const_cast<char *>(other.constData())), PcanBasic::ErrorOk);
    message.MSGTYPE = PcanBasic::MessageFd;
    QCOMPARE(m_fn.writeFd(kUsb1, &message), PcanBasic::ErrorOk);
    QCOMPARE(m_sim.pendingCount(kUsb2), 0);
}

// The rows sit on each side of the 11-bit limit (0x7FF) and the 29-bit limit (0x1FFFFFFF), plus an
// all-ones standard identifier. The five cases run once for classic channels and once for FD
// channels, which gives ten rows.
void TestPcanSim::identifiersFitTheirFrameType_data()
{
    QTest::addColumn<bool>("fd");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<quint32>("id");
    QTest::addColumn<quint32>("status");
    const quint32 ok = PcanBasic::ErrorOk;
    const quint32 refused = PcanBasic::ErrorIllegalParameterValue;
    for (const bool fd : {false, true}) {
        const QByteArray kind = fd ? "CAN FD " : "classic ";
        QTest::newRow(kind + "standard 0x7FF") << fd << false << 0x7FFu << ok;
        QTest::newRow(kind + "standard 0x800") << fd << false << 0x800u << refused;
        QTest::newRow(kind + "standard 0xFFFFFFFF") << fd << false << 0xFFFFFFFFu << refused;
        QTest::newRow(kind + "extended 0x1FFFFFFF") << fd << true << 0x1FFFFFFFu << ok;
        QTest::newRow(kind + "extended 0x20000000") << fd << true << 0x20000000u << refused;
    }
}

void TestPcanSim::identifiersFitTheirFrameType()
{
    // As the real library: a write whose identifier is wider than its frame
    // type is refused, and nothing reaches the bus.
    QFETCH(bool, fd);
    QFETCH(bool, extended);
    QFETCH(quint32, id);
    QFETCH(quint32, status);
    const quint8 type = extended ? PcanBasic::MessageExtended : PcanBasic::MessageStandard;
    TPCANStatus written = 0;
    if (fd) {
        const QByteArray timing = TestSupport::canFdTiming("500K", "2M").toLatin1();
        QCOMPARE(m_fn.initializeFd(kUsb1, const_cast<char *>(timing.constData())), PcanBasic::ErrorOk);
        TPCANMsgFD message = canFdMessage(id, quint8(PcanBasic::MessageFd | type), QByteArray::fromHex("01"));
        written = m_fn.writeFd(kUsb1, &message);
    } else {
        QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
        TPCANMsg message = TestSupport::classicMessage(id, QByteArray::fromHex("01"), type);
        written = m_fn.write(kUsb1, &message);
    }
    QCOMPARE(written, status);
    // Only an accepted write is recorded as transmitted, so a refused identifier leaves the
    // channel's record empty.
    QCOMPARE(m_sim.transmitted(kUsb1).size(), status == PcanBasic::ErrorOk ? 1 : 0);
}

// A zero prescaler is refused, and so is free text. A refused CAN_InitializeFD leaves the channel
// closed. In the explicit form, a nominal bit is 1 + 12 + 3 = 16 quanta and a data bit is 1 + 15 +
// 4 = 20 quanta.
void TestPcanSim::canFdTimingErrors()
{
    char bad[] = "f_clock_mhz=80, nom_brp=0, nom_tseg1=12";
    QCOMPARE(m_fn.initializeFd(kUsb1, bad), PcanBasic::ErrorIllegalParameterValue);
    char junk[] = "fast please";
    QCOMPARE(m_fn.initializeFd(kUsb1, junk), PcanBasic::ErrorIllegalParameterValue);
    QVERIFY(!m_sim.isInitialized(kUsb1));
    char clock[] = "f_clock=80000000, nom_brp=10, nom_tseg1=12, nom_tseg2=3, nom_sjw=3, data_brp=2, "
                   "data_tseg1=15, data_tseg2=4, data_sjw=4";
    QCOMPARE(m_fn.initializeFd(kUsb1, clock), PcanBasic::ErrorOk);
    // 80 MHz / (10 x 16) = 500K and 80 MHz / (2 x 20) = 2M: an FD peer at those rates reaches it.
    QCOMPARE(m_sim.busFrame("can0", 500000, 2000000, 0x5, PcanBasic::MessageFd, QByteArray(12, 'a')), 1);
}

// Filters start open. Closing one keeps every frame out. Each CAN_FilterMessages call then adds a
// range, and the filter reports itself as custom. A standard range and an extended range hold side
// by side, and each one matches only frames of its own identifier type.
void TestPcanSim::acceptanceFilters()
{
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    quint32 value = 99;
    QCOMPARE(m_fn.getValue(kUsb1, PcanBasic::ParameterMessageFilter, &value, 4), PcanBasic::ErrorOk);
    QCOMPARE(value, PcanBasic::FilterOpen);
    // Offers a one-byte frame on can0 at 500K and returns how many channels took it. USB1 is the
    // only open channel, so the result is 1 or 0.
    const auto offer = [this](quint32 id, quint8 type) {
        return m_sim.busFrame("can0", 500000, 0, id, type, QByteArray::fromHex("00"));
    };
    QCOMPARE(offer(0x100, 0), 1);

    value = PcanBasic::FilterClose;
    QCOMPARE(m_fn.setValue(kUsb1, PcanBasic::ParameterMessageFilter, &value, 4), PcanBasic::ErrorOk);
    QCOMPARE(offer(0x100, 0), 0);

    QCOMPARE(m_fn.filterMessages(kUsb1, 0x7E8, 0x7E8, PcanBasic::ModeStandard), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.filterMessages(kUsb1, 0x18DA00F1, 0x18DAFFF1, PcanBasic::ModeExtended), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.getValue(kUsb1, PcanBasic::ParameterMessageFilter, &value, 4), PcanBasic::ErrorOk);
    QCOMPARE(value, PcanBasic::FilterCustom);
    QCOMPARE(offer(0x7E8, 0), 1);
    QCOMPARE(offer(0x7E9, 0), 0);
    QCOMPARE(offer(0x7E8, PcanBasic::MessageExtended), 0);    // a standard range
    QCOMPARE(offer(0x18DA10F1, PcanBasic::MessageExtended), 1);
    QCOMPARE(offer(0x18DB00F1, PcanBasic::MessageExtended), 0);
    QVERIFY(!m_sim.injectFrame(kUsb1, 0x123, 0, QByteArray::fromHex("01"))); // injected frames pass it too

    // Refused ranges: a standard range above 0x7FF, a range whose start is above its end, and mode
    // value 1.
    QCOMPARE(m_fn.filterMessages(kUsb1, 0x800, 0x900, PcanBasic::ModeStandard), PcanBasic::ErrorIllegalParameterValue);
    QCOMPARE(m_fn.filterMessages(kUsb1, 0x10, 0x5, PcanBasic::ModeStandard), PcanBasic::ErrorIllegalParameterValue);
    QCOMPARE(m_fn.filterMessages(kUsb1, 0x1, 0x5, 1), PcanBasic::ErrorIllegalParameterValue);

    value = PcanBasic::FilterOpen;
    QCOMPARE(m_fn.setValue(kUsb1, PcanBasic::ParameterMessageFilter, &value, 4), PcanBasic::ErrorOk);
    QCOMPARE(offer(0x123, 0), 1);
    // The filter parameter takes only the values FilterOpen and FilterClose. Value 2 is refused,
    // and so is a 1-byte length, since the value is 4 bytes wide.
    value = 2;
    QCOMPARE(m_fn.setValue(kUsb1, PcanBasic::ParameterMessageFilter, &value, 4), PcanBasic::ErrorIllegalParameterValue);
    QCOMPARE(m_fn.setValue(kUsb1, PcanBasic::ParameterMessageFilter, &value, 1), PcanBasic::ErrorIllegalParameterValue);
    // USB2 was never opened in this test, so filtering on it fails with ErrorInitialize.
    QCOMPARE(m_fn.filterMessages(kUsb2, 0x1, 0x5, 0), PcanBasic::ErrorInitialize);
}

// The condition reads 0 for no adapter, 1 for a free channel and 2 for an occupied one. The lambda
// returns a failed call's status as a negative number, so a failure can never look like one of
// these three values.
void TestPcanSim::channelConditions()
{
    QVERIFY(m_sim.configure("channel USB3 occupied; channel PCI1 bus=pci"));
    const auto condition = [this](TPCANHandle handle) {
        quint32 value = 77;
        const TPCANStatus status = m_fn.getValue(handle, PcanBasic::ParameterChannelCondition, &value, 4);
        return status == PcanBasic::ErrorOk ? int(value) : -int(status);
    };
    QCOMPARE(condition(kUsb1), 1);
    QCOMPARE(condition(kUsb3), 2);
    QCOMPARE(condition(kPci1), 1);
    // Handle 0x54 names no configured adapter, and neither does 0x509. Both read 0 instead of
    // failing.
    QCOMPARE(condition(0x54), 0); // no adapter
    QCOMPARE(condition(0x509), 0);
    // A channel the program holds shows as occupied to every other binding.
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    QCOMPARE(condition(kUsb1), 2);
    QCOMPARE(m_fn.uninitialize(kUsb1), PcanBasic::ErrorOk);
    QCOMPARE(condition(kUsb1), 1);
    quint32 small = 0;
    // The condition is 4 bytes wide, so a 2-byte buffer is refused. An unknown parameter number is
    // refused as a bad type rather than a bad value.
    QCOMPARE(m_fn.getValue(kUsb1, PcanBasic::ParameterChannelCondition, &small, 2),
             PcanBasic::ErrorIllegalParameterValue);
    QCOMPARE(m_fn.getValue(kUsb1, 99, &small, 4), PcanBasic::ErrorIllegalParameterType);
}

// An occupied channel is refused as in use, and an unconfigured one as illegal hardware. Opening a
// channel twice, or closing one that is not open, fails with ErrorInitialize. Marking USB3 free
// lets it open.
void TestPcanSim::initializeRefusals()
{
    QVERIFY(m_sim.configure("channel USB3 occupied"));
    QCOMPARE(m_fn.initialize(kUsb3, k500K, 0, 0, 0), PcanBasic::ErrorHardwareInUse);
    QCOMPARE(m_fn.initialize(kPci1, k500K, 0, 0, 0), PcanBasic::ErrorIllegalHardware);
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorInitialize); // held already
    QCOMPARE(m_fn.uninitialize(kUsb2), PcanBasic::ErrorInitialize);
    QVERIFY(m_sim.configure("channel USB3 free"));
    QCOMPARE(m_fn.initialize(kUsb3, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    // Handle 0 closes every channel.
    QCOMPARE(m_fn.uninitialize(0), PcanBasic::ErrorOk);
    QVERIFY(!m_sim.isInitialized(kUsb1));
    QVERIFY(!m_sim.isInitialized(kUsb3));
}

// Each row's use string selects one branch in wrongUseOfEntries. A string ending in "closed"
// leaves the channel unopened.
void TestPcanSim::wrongUseOfEntries_data()
{
    QTest::addColumn<QString>("use");
    QTest::addColumn<quint32>("status");
    QTest::newRow("read closed channel") << "read-closed" << PcanBasic::ErrorInitialize;
    QTest::newRow("write closed channel") << "write-closed" << PcanBasic::ErrorInitialize;
    QTest::newRow("write 9 bytes") << "write-long" << PcanBasic::ErrorIllegalData;
    QTest::newRow("write FD type on classic") << "write-fdtype" << PcanBasic::ErrorIllegalData;
    QTest::newRow("write FD on classic channel") << "writefd-classic" << PcanBasic::ErrorIllegalOperation;
    QTest::newRow("read FD on classic channel") << "readfd-classic" << PcanBasic::ErrorIllegalOperation;
    QTest::newRow("read without record") << "read-null" << PcanBasic::ErrorIllegalParameterValue;
    QTest::newRow("bus-off reset on closed channel") << "autoreset-closed" << PcanBasic::ErrorInitialize;
}

void TestPcanSim::wrongUseOfEntries()
{
    QFETCH(QString, use);
    QFETCH(quint32, status);
    // Every other case needs USB1 open at 500K, so that only the misuse itself produces the
    // status.
    if (!use.endsWith("closed"))
        QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    TPCANMsg message = TestSupport::classicMessage(0x1, QByteArray::fromHex("01"));
    TPCANMsgFD fd;
    std::memset(&fd, 0, sizeof fd);
    quint8 on = 1;
    TPCANStatus got = 0;
    if (use == "read-closed")
        got = m_fn.read(kUsb1, &message, nullptr);
    else if (use == "write-closed")
        got = m_fn.write(kUsb1, &message);
    else if (use == "write-long") {
        message.LEN = 9;
        got = m_fn.write(kUsb1, &message);
    } else if (use == "write-fdtype") {
        message.MSGTYPE = PcanBasic::MessageFd;
        got = m_fn.write(kUsb1, &message);
    } else if (use == "writefd-classic")
        got = m_fn.writeFd(kUsb1, &fd);
    else if (use == "readfd-classic")
        got = m_fn.readFd(kUsb1, &fd, nullptr);
    else if (use == "read-null")
        got = m_fn.read(kUsb1, nullptr, nullptr);
    else if (use == "autoreset-closed")
        got = m_fn.setValue(kUsb1, PcanBasic::ParameterBusOffAutoReset, &on, 1);
    QCOMPARE(got, status);
    // No misuse may put a frame on the bus, refused write or not.
    QVERIFY(m_sim.transmitted(kUsb1).isEmpty());
}

// The first status line answers two CAN_Write calls on USB1 with status 0x1, which comes back as
// ErrorXmtFull, and then runs out. Its count of -1 answers every CAN_Read on any channel with 0x8
// until "unstatus" clears it.
void TestPcanSim::injectedStatusesCountDown()
{
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    QVERIFY(m_sim.configure("status CAN_Write USB1 0x1 2; status CAN_Read any 0x8 -1"));
    TPCANMsg message = TestSupport::classicMessage(0x1, QByteArray());
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorXmtFull);
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorXmtFull);
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    // The two refused writes sent nothing, so only the third frame is recorded.
    QCOMPARE(m_sim.transmitted(kUsb1).size(), 1);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(m_fn.read(kUsb1, &message, nullptr), PcanBasic::ErrorBusHeavy);
    QVERIFY(m_sim.injectFrame(kUsb1, 0x5, 0, QByteArray()));
    // The injected status takes precedence over a queued frame. The frame stays queued and is the
    // next read once the status is cleared.
    QCOMPARE(m_fn.read(kUsb1, &message, nullptr), PcanBasic::ErrorBusHeavy); // the frame waits
    QVERIFY(m_sim.configure("unstatus"));
    QCOMPARE(m_fn.read(kUsb1, &message, nullptr), PcanBasic::ErrorOk);
    QCOMPARE(message.ID, 0x5u);
}

// 0x24 is not among the statuses the library has a text for, so it is refused. A null buffer is
// refused even for a known status.
void TestPcanSim::errorTexts()
{
    QCOMPARE(m_fn.getErrorText(PcanBasic::ErrorQueueReceiveEmpty, PcanBasic::LanguageEnglish, m_text),
             PcanBasic::ErrorOk);
    QCOMPARE(QString::fromLatin1(m_text), QStringLiteral("Receive queue is empty"));
    QCOMPARE(m_fn.getErrorText(0x24, PcanBasic::LanguageEnglish, m_text), PcanBasic::ErrorIllegalParameterValue);
    QCOMPARE(m_fn.getErrorText(0x20, PcanBasic::LanguageEnglish, nullptr), PcanBasic::ErrorIllegalParameterValue);
}

// The echo node answers each frame at its identifier plus the offset, 0x600 + 0x10 = 0x610, with
// the same data, delay_us after it heard the frame. The node's count and last frame are already
// updated when CAN_Write returns.
void TestPcanSim::echoNodeAnswersAtItsRateAfterItsDelay()
{
    QString error;
    const int node = m_sim.addNode("echo bus=can0 bitrate=500K offset=0x10 delay_us=150000", &error);
    QVERIFY2(node > 0, qPrintable(error));
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    TPCANMsg message = TestSupport::classicMessage(0x600, QByteArray::fromHex("2210"));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    QCOMPARE(m_sim.nodeQuery(node, "received"), QStringLiteral("1"));
    QCOMPARE(m_sim.nodeQuery(node, "last"), QStringLiteral("600:22 10"));
    TPCANMsg got = {};
    TPCANTimestamp stamp = {};
    TPCANStatus status = PcanBasic::ErrorQueueReceiveEmpty;
    // Polls for up to 5 s in 5 ms sleeps. The answer must not come before about 140 ms, a little
    // under the 150 ms delay.
    while (status == PcanBasic::ErrorQueueReceiveEmpty && timer.elapsed() < 5000) {
        status = m_fn.read(kUsb1, &got, &stamp);
        if (status == PcanBasic::ErrorQueueReceiveEmpty)
            QTest::qSleep(5);
    }
    QCOMPARE(status, PcanBasic::ErrorOk);
    QVERIFY2(timer.elapsed() >= 140, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(got.ID, 0x610u);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(got.DATA), got.LEN), QByteArray::fromHex("2210"));

    // A silenced node still counts what it hears, so "received" goes to 2, but it sends no answer.
    // An unknown node command is refused.
    QVERIFY(m_sim.nodeCommand(node, "silent 1"));
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    QTest::qWait(200);
    QCOMPARE(m_fn.read(kUsb1, &got, &stamp), PcanBasic::ErrorQueueReceiveEmpty);
    QCOMPARE(m_sim.nodeQuery(node, "received"), QStringLiteral("2"));
    QVERIFY(!m_sim.nodeCommand(node, "dance"));
}

void TestPcanSim::aLateAnswerReachesAChannelOpenedAgainInTime()
{
    // A node answers 150 ms after the host's frame; the host closes its
    // channel and opens it again meanwhile. The answer is on the bus then:
    // a channel open again at the same rate (and letting its identifier
    // through) receives it; one at another rate, one that opened only after
    // the answer came, or one whose filter keeps the identifier out, does not.
    QString error;
    QVERIFY2(m_sim.addNode("echo bus=can0 bitrate=500K offset=0x10 delay_us=150000", &error) > 0, qPrintable(error));
    TPCANMsg message = TestSupport::classicMessage(0x600, QByteArray::fromHex("2210"));
    // Polls USB1 for up to ms milliseconds and returns the identifier of the first frame read, or
    // 0 if none came.
    const auto readWithin = [&](int ms) {
        QElapsedTimer timer;
        timer.start();
        TPCANMsg got = {};
        TPCANTimestamp stamp = {};
        TPCANStatus status = PcanBasic::ErrorQueueReceiveEmpty;
        while (status == PcanBasic::ErrorQueueReceiveEmpty && timer.elapsed() < ms) {
            status = m_fn.read(kUsb1, &got, &stamp);
            if (status == PcanBasic::ErrorQueueReceiveEmpty)
                QTest::qSleep(5);
        }
        return status == PcanBasic::ErrorOk ? got.ID : 0u;
    };
    const struct
    {
        const char *what;
        TPCANBaudrate reopenAt;
        int closedMs;
        quint32 filterId; // 0: the filter left open
        quint32 received; // the answer's identifier, 0 for none
    } cases[] = {
        {"opened again at once", k500K, 0, 0, 0x610},
        {"opened again at another rate", k250K, 0, 0, 0},
        {"opened again after the answer came", k500K, 300, 0, 0},
        {"its identifier filtered out", k500K, 0, 0x611, 0},
    };
    // Each case opens at 500K, writes and closes at once. It then waits closedMs and reopens. The
    // answer comes 150 ms after the write, so a 300 ms closure means the channel is shut when the
    // answer crosses the bus.
    for (const auto &c : cases) {
        QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
        QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
        QCOMPARE(m_fn.uninitialize(kUsb1), PcanBasic::ErrorOk);
        QTest::qSleep(c.closedMs);
        QCOMPARE(m_fn.initialize(kUsb1, c.reopenAt, 0, 0, 0), PcanBasic::ErrorOk);
        if (c.filterId != 0)
            QCOMPARE(m_fn.filterMessages(kUsb1, c.filterId, c.filterId, PcanBasic::ModeStandard), PcanBasic::ErrorOk);
        QVERIFY2(readWithin(600) == c.received, c.what);
        // Closing after each case is needed, because the next case opens USB1 again and a second
        // open of a held channel fails.
        QCOMPARE(m_fn.uninitialize(kUsb1), PcanBasic::ErrorOk);
    }
}

void TestPcanSim::setupCommandReachesTheLastNode()
{
    QString error;
    // A "command" line goes to the node defined last, so only the second node, at offset 0x20, is
    // silenced.
    QVERIFY2(m_sim.configure("node echo bus=can0 bitrate=500K; node echo bus=can0 bitrate=500K offset=0x20;"
                             "command silent 1",
                             &error),
             qPrintable(error));
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    TPCANMsg message = TestSupport::classicMessage(0x600, QByteArray::fromHex("01"));
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    // Only the first node (offset 0x80, its default) answers; the silenced one stays quiet.
    QElapsedTimer timer;
    timer.start();
    QList<quint32> ids;
    // Collects everything that arrives within 500 ms, so a stray answer at 0x620 would show up in
    // the list.
    while (timer.elapsed() < 500) {
        TPCANMsg got = {};
        if (m_fn.read(kUsb1, &got, nullptr) == PcanBasic::ErrorOk)
            ids << got.ID;
        else
            QTest::qSleep(5);
    }
    QCOMPARE(ids, QList<quint32>{0x680u});
}

// The node runs at 250K and the channel at 500K. The node hears nothing, so its count stays "0",
// and no answer comes back to USB1.
void TestPcanSim::nodeAtAnotherRateHearsNothing()
{
    const int node = m_sim.addNode("echo bus=can0 bitrate=250K");
    QVERIFY(node > 0);
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    TPCANMsg message = TestSupport::classicMessage(0x1, QByteArray::fromHex("01"));
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    QCOMPARE(m_sim.nodeQuery(node, "received"), QStringLiteral("0"));
    QCOMPARE(m_sim.pendingCount(kUsb1), 0);
}

// Each bad script must fail configure with exactly this reason text. The bad status count is 0,
// and a "command" line needs a node defined before it.
void TestPcanSim::setupScriptErrors_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown command") << "fly away" << "unknown setup line: fly away";
    QTest::newRow("unknown channel") << "channel USB17" << "unknown channel: USB17";
    QTest::newRow("unknown channel option") << "channel USB1 loud" << "unknown channel option: loud";
    QTest::newRow("unknown node kind") << "node toaster" << "unknown node kind: toaster";
    QTest::newRow("bad rate") << "node echo bitrate=fast" << "bad bit rate: bitrate=fast";
    QTest::newRow("bad node option") << "node echo volume=11" << "echo node has no option volume";
    QTest::newRow("bad status count") << "status CAN_Read any 0x20 0" << "bad status count: 0";
    QTest::newRow("command without a node") << "command silent 1" << "no node for: command silent 1";
    QTest::newRow("command the node refuses") << "node echo bitrate=500K; command dance"
                                              << "node refused: dance";
    QTest::newRow("slow beyond a minute") << "slow CAN_Read any 60001" << "bad slow line: slow CAN_Read any 60001";
}

void TestPcanSim::setupScriptErrors()
{
    QFETCH(QString, script);
    QFETCH(QString, error);
    QString reason;
    QVERIFY(!m_sim.configure(script, &reason));
    QCOMPARE(reason, error);
}

// Each logged call is one line: the entry, the handle, its arguments, and the returned status
// after "->". CAN_Read calls that find the queue empty are left out of the log but counted per
// channel. reset empties the log.
void TestPcanSim::callLog()
{
    QVERIFY(m_sim.calls().isEmpty());
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    quint8 on = 1;
    QCOMPARE(m_fn.setValue(kUsb1, PcanBasic::ParameterBusOffAutoReset, &on, 1), PcanBasic::ErrorOk);
    TPCANMsg message = TestSupport::classicMessage(0x123, QByteArray::fromHex("1122"));
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(m_fn.read(kUsb1, &message, nullptr), PcanBasic::ErrorQueueReceiveEmpty);
    QCOMPARE(m_fn.uninitialize(kUsb1), PcanBasic::ErrorOk);
    QCOMPARE(m_sim.calls(), QStringList({
                                "CAN_Initialize 0x51 btr=0x1C type=0 port=0 irq=0 -> 0x0",
                                "CAN_SetValue 0x51 parameter=7 length=1 value=1 -> 0x0",
                                "CAN_Write 0x51 id=0x123 type=0x0 len=2 data=11 22 -> 0x0",
                                "CAN_Uninitialize 0x51 -> 0x0",
                            }));
    QCOMPARE(m_sim.emptyReadCount(kUsb1), 10u); // counted, not logged
    m_sim.reset();
    QVERIFY(m_sim.calls().isEmpty());
}

// Each variant is a separate library. It must export every entry except the ones listed for it.
// The Classic variant lacks all three FD entries.
void TestPcanSim::variantsLackTheirEntries()
{
    struct Row
    {
        PcanSimControl::Variant variant;
        QStringList missing;
    };
    const QStringList all = {"CAN_Initialize", "CAN_InitializeFD", "CAN_Uninitialize", "CAN_Read",
                             "CAN_ReadFD", "CAN_Write", "CAN_WriteFD", "CAN_FilterMessages",
                             "CAN_GetValue", "CAN_SetValue", "CAN_GetErrorText"};
    const QList<Row> rows = {
        {PcanSimControl::Variant::Full, {}},
        {PcanSimControl::Variant::NoSetValue, {"CAN_SetValue"}},
        {PcanSimControl::Variant::NoFilter, {"CAN_FilterMessages"}},
        {PcanSimControl::Variant::NoReadFd, {"CAN_ReadFD"}},
        {PcanSimControl::Variant::Classic, {"CAN_InitializeFD", "CAN_ReadFD", "CAN_WriteFD"}},
    };
    // A fresh QLibrary per variant. The unload hint keeps each one mapped after its QLibrary goes
    // out of scope at the end of the loop step.
    for (const Row &row : rows) {
        QLibrary library;
        library.setFileName(PcanSimControl::libraryPath(row.variant));
        library.setLoadHints(QLibrary::PreventUnloadHint);
        QVERIFY2(library.load(), qPrintable(library.errorString()));
        for (const QString &entry : all)
            QCOMPARE(library.resolve(entry.toLatin1().constData()) == nullptr, row.missing.contains(entry));
    }
}

// At 10 kbit/s a bit lasts 100 µs, so kFrameMicros is 53 × 100 = 5300 µs. Twenty frames keep the
// bus busy for 106000 µs, and busUsage must report 20 frames and 1060 bits.
void TestPcanSim::framesTakeTheirBitsTimeOnTheBus()
{
    // Identifier 0 without data: 34 zero bits from the start of frame through
    // the CRC (which is 0 too), six stuff bits among them, 13 bits after: 53
    // bits, 5.3 ms at 10 kbit/s (slow enough for any writer to keep up).
    constexpr quint64 kFrameMicros = 53 * 100;
    constexpr int kFrames = 20;
    const TPCANBaudrate k10K = 0x672F;
    QCOMPARE(m_fn.initialize(kUsb1, k10K, 0, 0, 0), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.initialize(kUsb2, k10K, 0, 0, 0), PcanBasic::ErrorOk);
    TPCANMsg message = TestSupport::classicMessage(0x0, QByteArray());
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kFrames; ++i)
        QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    QList<quint64> stamps;
    // Stops at the first read that fails, so the size comparison below reports how many frames
    // came.
    while (stamps.size() < kFrames) {
        TPCANMsg got = {};
        TPCANTimestamp stamp = {};
        if (TestSupport::readSoon([&] { return m_fn.read(kUsb2, &got, &stamp); }) != PcanBasic::ErrorOk)
            break;
        stamps.append(stamp.micros + 1000ull * stamp.millis);
    }
    // The first frame starts when it is written, so the last can end no sooner than 19 × 5300 =
    // 100700 µs after the timer started.
    QCOMPARE(stamps.size(), kFrames);
    // The last one cannot have arrived before the bus carried all twenty.
    QVERIFY2(timer.nsecsElapsed() / 1000 >= qint64(kFrames * kFrameMicros - kFrameMicros),
             qPrintable(QString::number(timer.nsecsElapsed() / 1000)));
    // No frame ends before the one ahead of it has had its whole time; where
    // the writes kept the queue filled the frames follow each other exactly.
    int backToBack = 0;
    // Gaps are measured between receive stamps. A gap below 5299 µs would mean two frames
    // overlapped on the bus. A gap within 1 µs of 5300 means they were sent back to back, and at
    // least ten such gaps must appear.
    for (int i = 1; i < kFrames; ++i) {
        const qint64 gap = qint64(stamps[i] - stamps[i - 1]);
        QVERIFY2(gap >= qint64(kFrameMicros) - 1, qPrintable(QString::number(gap)));
        if (gap <= qint64(kFrameMicros) + 1)
            ++backToBack;
    }
    QVERIFY2(backToBack >= kFrames / 2, qPrintable(QString::number(backToBack)));
    const PcanSimControl::BusUsage usage = m_sim.busUsage(QStringLiteral("can0"));
    QCOMPARE(usage.frames, quint64(kFrames));
    QCOMPARE(usage.bits, quint64(kFrames * 53));
    QVERIFY(qAbs(qint64(usage.busyMicros) - qint64(kFrames * kFrameMicros)) <= 1);
}

void TestPcanSim::fullTransmitQueueRefusesWrites()
{
    // Limits USB1's transmit queue to four frames. A frame stays in the queue until its bus time
    // is over.
    QVERIFY(m_sim.configure("channel USB1 txqueue=4"));
    const TPCANBaudrate k10K = 0x672F; // a little over 11 ms a frame
    QCOMPARE(m_fn.initialize(kUsb1, k10K, 0, 0, 0), PcanBasic::ErrorOk);
    TPCANMsg message = TestSupport::classicMessage(0x7FF, QByteArray(8, '\xAA'));
    // The first frame goes on the bus when it is written: its time counts from there.
    QElapsedTimer sinceFirstWrite;
    sinceFirstWrite.start();
    for (int i = 0; i < 4; ++i)
        QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    // The fifth write finds four frames queued and is refused. Only the four accepted frames count
    // as transmitted.
    QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorQueueTransmitFull);
    QCOMPARE(m_sim.transmitted(kUsb1).size(), 4);
    QCOMPARE(m_fn.getErrorText(PcanBasic::ErrorQueueTransmitFull, PcanBasic::LanguageEnglish, m_text),
             PcanBasic::ErrorOk);
    QCOMPARE(QString::fromLatin1(m_text), QStringLiteral("Transmit queue is full"));
    // Room again once the first frame has gone.
    TPCANStatus status = PcanBasic::ErrorQueueTransmitFull;
    // Retries every millisecond for up to 2 s. The first frame takes about 11 ms at 10 kbit/s, so
    // room cannot come before 10 ms.
    while (status == PcanBasic::ErrorQueueTransmitFull && sinceFirstWrite.elapsed() < 2000) {
        QThread::msleep(1);
        status = m_fn.write(kUsb1, &message);
    }
    QCOMPARE(status, PcanBasic::ErrorOk);
    QVERIFY2(sinceFirstWrite.elapsed() >= 10, qPrintable(QString::number(sinceFirstWrite.elapsed())));
    // Opening the channel again empties its queue.
    QCOMPARE(m_fn.uninitialize(kUsb1), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.initialize(kUsb1, k10K, 0, 0, 0), PcanBasic::ErrorOk);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
    QString error;
    // A queue size of 0 is refused, and the reason names the option.
    QVERIFY(!m_sim.configure("channel USB1 txqueue=0", &error));
    QVERIFY(error.contains("txqueue=0"));
}

// "after=3" lets three writes through normally. The status then answers the next two writes, and
// the sixth is normal again. The read status has no count, so it answers just one read, after one
// read that was let through.
void TestPcanSim::injectedStatusAfterSomeCalls()
{
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    QVERIFY(m_sim.configure("status CAN_Write USB1 0x8 2 after=3"));
    TPCANMsg message = TestSupport::classicMessage(0x1, QByteArray());
    QList<TPCANStatus> statuses;
    for (int i = 0; i < 6; ++i)
        statuses.append(m_fn.write(kUsb1, &message));
    QCOMPARE(statuses, (QList<TPCANStatus>{0, 0, 0, PcanBasic::ErrorBusHeavy, PcanBasic::ErrorBusHeavy, 0}));
    QVERIFY(m_sim.configure("status CAN_Read any 0x20000 after=1"));
    QVERIFY(m_sim.injectFrame(kUsb1, 0x5, 0, QByteArray()));
    // The first read takes the injected frame. The second gets the status, and the third finds the
    // queue empty, because the status is spent.
    QCOMPARE(m_fn.read(kUsb1, &message, nullptr), PcanBasic::ErrorOk);
    QCOMPARE(m_fn.read(kUsb1, &message, nullptr), PcanBasic::ErrorIllegalData);
    QCOMPARE(m_fn.read(kUsb1, &message, nullptr), PcanBasic::ErrorQueueReceiveEmpty);
    // The after value must be a number, and it must come after the count.
    QVERIFY(!m_sim.configure("status CAN_Write USB1 0x8 2 after=x"));
    QVERIFY(!m_sim.configure("status CAN_Write USB1 0x8 after=1 2"));
}

void TestPcanSim::broadcastBootNodeRestartsIntoItsBootLoader()
{
    QString error;
    // An unknown option makes addNode return -1, with an error that names the option.
    QCOMPARE(m_sim.addNode("broadcast-boot bus=can0 bitrate=500K colour=red", &error), -1);
    QVERIFY(error.contains("colour"));
    // Replies go out alternately on the two identifiers given in reply=. The node starts in its
    // application mode and needs restart_ms to come back after the enter command.
    const int node = m_sim.addNode("broadcast-boot bus=can0 bitrate=500K reply=0x64/0xC8 version=251402 "
                                   "restart_ms=100",
                                   &error);
    QVERIFY2(node > 0, qPrintable(error));
    QCOMPARE(m_sim.nodeQuery(node, "mode"), QStringLiteral("app"));
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    // Splits a message into 8-byte frames on identifier 0x64 and pads the last frame with 0xFF. A
    // 34-byte message takes five frames, the last holding 2 real bytes.
    const auto send = [&](const QByteArray &bytes) {
        for (int at = 0; at < bytes.size(); at += 8) {
            QByteArray piece = bytes.mid(at, 8);
            piece.append(QByteArray(8 - piece.size(), '\xFF'));
            TPCANMsg message = TestSupport::classicMessage(0x64, piece);
            QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
        }
    };
    // The version query (command 1, every parameter 0), its CRC worked out
    // apart from the program.
    QByteArray query = QByteArray::fromHex("55AA01001800") + QByteArray(24, '\0');
    query += QByteArray::fromHex("BDDB3134");
    send(query);
    QByteArray reply;
    QList<quint32> ids;
    // Reads until the 22-byte reply is complete, or stops when a read finds nothing soon enough,
    // so the size check below reports a short reply.
    while (reply.size() < 22) {
        TPCANMsg got = {};
        if (TestSupport::readSoon([&] { return m_fn.read(kUsb1, &got, nullptr); }) != PcanBasic::ErrorOk)
            break;
        ids.append(got.ID);
        reply.append(reinterpret_cast<const char *>(got.DATA), got.LEN);
    }
    // AA 55, reply 255, 12 payload bytes starting with the version, CRC; in
    // frames of 8, 8 and 6 bytes that take turns between the two identifiers.
    QCOMPARE(reply.left(10), QByteArray::fromHex("AA55FF000C000AD60300"));
    QCOMPARE(reply.size(), 22);
    QCOMPARE(ids, (QList<quint32>{0x64, 0xC8, 0x64}));
    QCOMPARE(m_sim.nodeQuery(node, "units"), QStringLiteral("version"));

    // The enter command as the boot-loader protocol fixes its 34 bytes.
    send(QByteArray::fromHex("55 AA BB 88 18 00 00 00 C8 42 00 00 48 43 2C 01 00 00 90 01 00 00 F4 01 00 00 "
                             "58 02 00 00 40 97 46 6A"));
    // After the enter command the node restarts. Waiting 150 ms, more than restart_ms = 100, lets
    // the sixteen-byte handshake find it in its boot-loader mode.
    QCOMPARE(m_sim.nodeQuery(node, "mode"), QStringLiteral("restarting"));
    QTest::qWait(150);
    send(QByteArray("TF85GYB_ZPRSDGYB"));
    QCOMPARE(m_sim.nodeQuery(node, "mode"), QStringLiteral("boot"));
    QCOMPARE(m_sim.nodeQuery(node, "units"), QStringLiteral("version enter handshake"));
    // A message with a wrong CRC is counted, not obeyed.
    query[query.size() - 1] = char(query.at(query.size() - 1) ^ 0x01);
    send(query);
    QCOMPARE(m_sim.nodeQuery(node, "bad"), QStringLiteral("1"));
    // refuse takes an identifier and a count and fails without the count. silent takes 1 but
    // refuses 2, as the family table below also shows.
    QVERIFY(m_sim.nodeCommand(node, "refuse 0x400 2"));
    QVERIFY(!m_sim.nodeCommand(node, "refuse 0x400"));
    QVERIFY(!m_sim.nodeCommand(node, "silent 2"));
}

void TestPcanSim::bootNodeWaitsForTheRestOfAMessage()
{
    // A busy host may stop between two frames of one message for longer
    // than the node's idle limit: what comes then is the message's rest.
    // Only a message that starts after such a silence ends an unfinished one.
    QString error;
    // A node with default options. Its idle limit is shorter than the 200 ms waits below.
    const int node = m_sim.addNode("broadcast-boot bus=can0 bitrate=500K", &error);
    QVERIFY2(node > 0, qPrintable(error));
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    // The version query of the broadcast boot-loader test above, in its five
    // frames (the last one padded with 0xFF).
    const QByteArray query = QByteArray::fromHex("55AA01001800") + QByteArray(24, '\0') + QByteArray::fromHex("BDDB3134")
                             + QByteArray(6, '\xFF');
    const auto send = [&](int fromFrame, int toFrame) {
        for (int frame = fromFrame; frame < toFrame; ++frame) {
            TPCANMsg message = TestSupport::classicMessage(0x64, query.mid(frame * 8, 8));
            QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
        }
    };
    const int longerThanTheIdleLimitMs = 200;

    send(0, 2);
    QTest::qWait(longerThanTheIdleLimitMs);
    send(2, 5);
    // Frames 0 to 1, then a pause, then frames 2 to 4 still form one whole query.
    QCOMPARE(m_sim.nodeQuery(node, "units"), QStringLiteral("version"));

    // Half a query, a silence, then a whole one: the half is dropped.
    send(0, 2);
    QTest::qWait(longerThanTheIdleLimitMs);
    send(0, 5);
    QCOMPARE(m_sim.nodeQuery(node, "units"), QStringLiteral("version*2"));
    QCOMPARE(m_sim.nodeQuery(node, "bad"), QStringLiteral("0"));
    // Two queries were obeyed. Each reply takes three frames (8, 8 and 6 bytes), giving 6 frames
    // in all.
    QCOMPARE(m_sim.nodeQuery(node, "replies"), QStringLiteral("6"));
}

void TestPcanSim::bootNodeLineHoldsRepeatsAndLosesRequests()
{
    // Six GetSyncs to a boot-loader on a line that ignores the first (a node
    // still starting), holds back the second's answer, loses the third, loses
    // the fourth's answer and repeats the fifth's: the answers the channel
    // receives, and the node's record of each request, say so.
    QString error;
    // start=boot puts the node in its boot-loader mode from the start. The five line faults each
    // name the GetSync they act on, and the fifth's repeat comes 200 ms after its first answer.
    const int node = m_sim.addNode("broadcast-boot bus=can0 bitrate=500K start=boot", &error);
    QVERIFY2(node > 0, qPrintable(error));
    for (const char *command :
         {"ignore sync 1", "late sync 2 300", "lose sync 3", "lose_answer sync 4", "twice sync 5 200"})
        QVERIFY2(m_sim.nodeCommand(node, command), command);
    QCOMPARE(m_fn.initialize(kUsb1, k500K, 0, 0, 0), PcanBasic::ErrorOk);
    const auto send = [&](const QByteArray &bytes) {
        for (int at = 0; at < bytes.size(); at += 8) {
            QByteArray piece = bytes.mid(at, 8);
            piece.append(QByteArray(8 - piece.size(), '\xFF'));
            TPCANMsg message = TestSupport::classicMessage(0x64, piece);
            QCOMPARE(m_fn.write(kUsb1, &message), PcanBasic::ErrorOk);
        }
    };
    // GetSync (command 33, every parameter 0) with its CRC-32 from 1, worked
    // out here bit by bit.
    QByteArray sync = QByteArray::fromHex("55AA21001800") + QByteArray(24, '\0');
    // A reflected CRC-32 with polynomial 0xEDB88320, started at 1 with no final inversion. It is
    // appended least significant byte first.
    quint32 crc = 1;
    for (const char byte : sync) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    for (int i = 0; i < 4; ++i)
        sync.append(char((crc >> (8 * i)) & 0xFF));
    // The handshake goes first, then six GetSyncs of 34 bytes each, five frames apiece.
    send(QByteArray("TF85GYB_ZPRSDGYB"));
    for (int i = 0; i < 6; ++i)
        send(sync);
    // Every answer has come 300 ms after the last GetSync.
    QTest::qWait(500);
    int answers = 0;
    QByteArray bytes;
    for (TPCANMsg got = {}; m_fn.read(kUsb1, &got, nullptr) == PcanBasic::ErrorOk; got = {})
        bytes.append(reinterpret_cast<const char *>(got.DATA), got.LEN);
    // Counts each occurrence of the four-byte header that starts a GetSync answer. The search
    // restarts one byte past each hit.
    for (qsizetype at = bytes.indexOf("\xAA\x55\x64\x00"); at >= 0; at = bytes.indexOf("\xAA\x55\x64\x00", at + 1))
        ++answers;
    QCOMPARE(answers, 4); // the second's, the fifth's twice, the sixth's

    // One line per request: its sequence number, its time, and its fate. The fate of an answered
    // request carries a comma-separated list of time:result entries after an '='.
    const QStringList record = m_sim.nodeQuery(node, "requests").split('\n');
    QCOMPARE(record.size(), 6);
    const QRegularExpression entry(QStringLiteral("^sync#(\\d) at=(\\d+) (\\S+)$"));
    QList<qint64> at;
    QStringList fates;
    for (const QString &line : record) {
        const QRegularExpressionMatch match = entry.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        QCOMPARE(match.captured(1).toInt(), int(at.size()) + 1);
        at << match.captured(2).toLongLong();
        fates << match.captured(3);
    }
    QCOMPARE(fates.at(0), QStringLiteral("ignored"));
    QCOMPARE(fates.at(2), QStringLiteral("lost"));
    QCOMPARE(fates.at(3), QStringLiteral("answer-lost"));
    // When each answer's last frame left the bus, and its result.
    const auto answerTimes = [&](int i) {
        QList<qint64> times;
        for (const QString &answer : fates.at(i).section('=', 1).split(',')) {
            if (answer.endsWith(QStringLiteral(":16")))
                times << answer.section(':', 0, 0).toLongLong();
        }
        return times;
    };
    const QList<qint64> second = answerTimes(1);
    QCOMPARE(second.size(), 1);
    // Times are in microseconds. The held answer must come between 300 ms and 310 ms after its
    // request.
    QVERIFY2(second.first() - at.at(1) >= 300000 && second.first() - at.at(1) < 310000, qPrintable(record.join('\n')));
    const QList<qint64> fifth = answerTimes(4);
    QCOMPARE(fifth.size(), 2);
    QVERIFY2(fifth.at(0) - at.at(4) < 10000, qPrintable(record.join('\n')));
    // The fifth request's first answer comes within 10 ms. Its repeat follows 200 ms to 210 ms
    // later.
    QVERIFY2(fifth.at(1) - fifth.at(0) >= 200000 && fifth.at(1) - fifth.at(0) < 210000, qPrintable(record.join('\n')));
    const QList<qint64> sixth = answerTimes(5);
    QCOMPARE(sixth.size(), 1);
    QVERIFY2(sixth.first() - at.at(5) < 10000, qPrintable(record.join('\n')));
    // The node heard what the line let through: not the lost one.
    QCOMPARE(m_sim.nodeQuery(node, "units"), QStringLiteral("handshake sync*5"));
}

// Every item makes four rows, one per family. A family has the item if its letter appears in the
// item's takers. An empty takers string means every family must refuse the item.
void TestPcanSim::bootNodeFamiliesHaveTheirOwnSwitchesAndCounts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("query"); // the item is a query key, else a command
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("has");
    // Each item with the letters of the families that have it: broadcast,
    // point-to-point, repair, GD.
    const struct
    {
        bool query;
        const char *item;
        const char *takers;
    } items[] = {
        {false, "silent 1", "BPRG"},        {false, "wrong_crc 1", "BPRG"},    {false, "drop 0x400 1", "BPRG"},
        {false, "refuse 0x400 1", "BPG"},   {false, "crc_silent 1", "PR"},      {false, "erase_result 15", "BPRG"},
        {false, "erase_result 15 2", "G"},  {false, "silent_after 3", "BG"},    {false, "silent_after -1", "BG"},
        {false, "sync_after 1", "G"},       {false, "erase_drop 1", "G"},       {false, "crc_drop 1", "G"},
        {false, "no_announce 1", "R"},      {false, "no_indicator 1", "R"},     {false, "no_confirm 1", "R"},
        {false, "short_replies 1", "R"},    {false, "silent 2", ""},            {false, "drop 0x400", ""},
        {false, "refuse x 1", ""},          {false, "erase_result x", ""},      {false, "silent 1 2 3", ""},
        {true, "mode", "BPRG"},             {true, "packets", "BPRG"},          {true, "written", "BPRG"},
        {true, "crc", "BPRG"},              {true, "bad", "BPG"},               {true, "reboots", "BPG"},
        {true, "received", "BPG"},          {true, "replies", "BG"},            {true, "held", "P"},
        {true, "announces", "R"},           {true, "indicators", "R"},          {true, "announcements", "G"},
        {true, "colour", ""},
        // The line's faults on a chosen request, every family alike.
        {false, "late sync 2 700", "BPRG"}, {false, "late erase every 5000", "BPRG"},
        {false, "twice sync every 300", "BPRG"}, {false, "lose crc 1", "BPRG"},
        {false, "lose_answer program every", "BPRG"}, {false, "ignore sync 4", "BPRG"},
        {false, "split crc every 40", "BPRG"},
        {false, "late sync 2", ""},          {false, "late reboot 1 5", ""},     {false, "lose sync 0", ""},
        {false, "ignore sync every", ""},    {false, "twice sync 1 60001", ""},  {false, "lose sync 1 2", ""},
    };
    const struct
    {
        char letter;
        const char *kind;
    } families[] = {{'B', "broadcast-boot"}, {'P', "point-boot"}, {'R', "repair-boot"}, {'G', "gd-boot"}};
    for (const auto &item : items) {
        for (const auto &family : families) {
            QTest::addRow("%s %s %s", family.kind, item.query ? "query" : "command", item.item)
                << QString::fromLatin1(family.kind) << item.query << QString::fromLatin1(item.item)
                << (std::strchr(item.takers, family.letter) != nullptr);
        }
    }
}

void TestPcanSim::bootNodeFamiliesHaveTheirOwnSwitchesAndCounts()
{
    // A fresh node takes its family's fault switches and refuses the others'
    // and malformed ones; it answers the keys its family publishes, and
    // nothing for others.
    QFETCH(QString, kind);
    QFETCH(bool, query);
    QFETCH(QString, item);
    QFETCH(bool, has);
    QString error;
    const int node = m_sim.addNode(kind + QStringLiteral(" bus=can0 bitrate=500K"), &error);
    QVERIFY2(node > 0, qPrintable(error));
    // A query counts as present when it returns a non-empty string. A command counts when
    // nodeCommand accepts it. Either result must match the row's expectation.
    QCOMPARE(query ? !m_sim.nodeQuery(node, item).isEmpty() : m_sim.nodeCommand(node, item), has);
}

QTEST_GUILESS_MAIN(TestPcanSim)
#include "test_pcan_sim.moc"
