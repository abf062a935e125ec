// The parameter service against a simulated glove on a real pseudo-terminal:
// connecting to the main board and to each module, the record rows, part
// number and hand type written and read back, calibration export and import
// round trips with their read-back check, every acknowledgement error with
// its status text and what must not follow it, broken export answers, unsafe
// device file names, the overall deadline of the waits, and the pass-through
// bookkeeping after a failed switch.
//
// The glove runs on its own thread; the service runs here, in the test's main
// thread, as it runs in the window's.

#include "board/Hc32ParamFiles.h"
#include "board/Hc32ParamService.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimParamBoard.h"
#include "sim/glove/SimVersionPayload.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GlovePorts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <memory>

using SimWire::HostUnit;
using Hc32Param::defaultSaveFolder;

namespace {

// Drives Hc32ParamService only through its public calls, against the GloveAtHome set that init
// opens on kPort before every test and cleanup closes after it. Board behaviour is arranged before
// or between service calls by running code on the simulator through the glove's call, mostly with
// onBoard and the SimParamBoard faults. What the glove heard is judged from its recorded host
// units, filtered by command with framesOf and countFrames. The service's side is judged from its
// status, last operation, rows and log. Reads that a connect or switch starts are awaited with
// waitReadEnd, and seen collects both sides into failure messages.
const QString kPort = QStringLiteral("COM7");
// Baud rate as text, the form connectDevice and connectDeviceForBatch take; the refusal test feeds
// them malformed texts in its place.
const QString kBaud = QStringLiteral("921600");

// Final status texts of a parameter read.
const QStringList kReadEnds = {QStringLiteral("参数读取完成"), QStringLiteral("已连接，参数记录未返回"),
                               QStringLiteral("已连接，版本和参数未返回")};

// Upper bound for waitReadEnd in milliseconds: a read that never reaches one of kReadEnds fails
// the wait after 20 s instead of hanging the test.
constexpr int kReadTimeoutMs = 20000;

// Keeps only decoded frames with a good CRC and the given command, in the order the glove heard
// them, so raw byte runs and damaged frames never count as requests the service sent.
QList<HostUnit> framesOf(const QList<HostUnit> &units, quint16 command)
{
    QList<HostUnit> out;
    for (const HostUnit &u : units)
        if (u.kind == HostUnit::Frame && u.crcOk && u.command == command)
            out << u;
    return out;
}

// Tests either clear the glove record before a step or take a count before it and compare, so the
// count covers only that step.
int countFrames(const QList<HostUnit> &units, quint16 command)
{
    return int(framesOf(units, command).size());
}

// Gives an empty array when the file cannot be opened, so a missing export compares unequal to any
// non-empty body.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Rows are '|'-separated: field 1 is the label, and the value is everything from field 2 on, so a
// value that itself holds '|' comes back whole.
QString rowValue(const QStringList &rows, const QString &label)
{
    for (const QString &row : rows)
        if (row.section(QLatin1Char('|'), 1, 1) == label)
            return row.section(QLatin1Char('|'), 2);
    // A sentinel that no real value matches, so a test can assert that a row is absent, as the
    // module case does for the hand row.
    return QStringLiteral("<no row>");
}

// Byte i is (i*13 + seed) & 0xFF, so seed 1 gives 1, 14, 27, and so on. Different seeds give
// different bodies of the same size, letting a round trip tell one import from another.
QByteArray pattern(int size, int seed)
{
    QByteArray b;
    for (int i = 0; i < size; ++i)
        b += char((i * 13 + seed) & 0xFF);
    return b;
}

} // namespace

// A QtTest fixture: each private slot is a test function, each *_data slot feeds rows to the slot
// of the same name without the suffix, and init and cleanup run around every test function.
class TestHc32ParamService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void refusesBadBaudRatesWithoutTouchingThePort_data();
    void refusesBadBaudRatesWithoutTouchingThePort();
    void connectsToEachBoardAndShowsItsRecord_data();
    void connectsToEachBoardAndShowsItsRecord();
    void readAskedByAConnectGoesOutWhenItsEndIsHeld_data();
    void readAskedByAConnectGoesOutWhenItsEndIsHeld();
    void secondConnectReopensAndReleases();
    void anotherOwnerTakingThePortDisconnects();
    void switchingBetweenBoards();
    void failedSwitchForgetsTheModule();
    void calibrationStatusOnlyFromVersionFormsThatCarryIt();
    void serialNumberTextFromTheVersionAnswer();
    void versionAnswerKeptWhenTheWindowThreadIsBusy_data();
    void versionAnswerKeptWhenTheWindowThreadIsBusy();
    void recordAnswerKeptWhenTheWindowThreadIsHeldPastTheDeadline();
    void answersBeginningWithTheHostMarker();
    void partNumberAndHandTypeWrittenAndReadBack();
    void partNumberAndHandTypeRefusals();
    void partNumberAndHandTypeNotAcknowledged();
    void mainBoardExportAndImportRoundTrip();
    void moduleExportAndImportRoundTrip_data();
    void moduleExportAndImportRoundTrip();
    void chunkCountsAtTheChunkBoundary();
    void mainImportAcknowledgementErrors_data();
    void mainImportAcknowledgementErrors();
    void targetImportAcknowledgementErrors_data();
    void targetImportAcknowledgementErrors();
    void readBackMismatchFailsAfterASave();
    void importFileChecksBeforeThePort();
    void exportFailures_data();
    void exportFailures();
    void deviceFileNamesStayInTheFolder();
    void aDeviceNameNeverNamesAFileOfTheHome_data();
    void aDeviceNameNeverNamesAFileOfTheHome();
    void waitsEndAtTheirDeadlineWhileForeignFramesKeepComing();
    void batchConnectAndImport();

private:
    // The test body owns the service, and it is destroyed when that body returns, so no connection
    // or lease outlives a test through it.
    std::unique_ptr<Hc32ParamService> newService();
    // Mode 0 is the main board and 10 to 15 are the modules, as the data rows use them. Returns
    // false if either the connect or the wait fails.
    bool connectAndRead(Hc32ParamService &service, int mode);
    // Succeeds only once the service has stopped and shows one of kReadEnds; any other final
    // status runs on to the timeout and gives false.
    bool waitReadEnd(Hc32ParamService &service);
    // Runs f on the simulated parameter board of boardId through the glove's call.
    void onBoard(int boardId, const std::function<void(SimParamBoard &)> &f);
    // The units the glove has recorded since its record was last cleared, which several tests do
    // just before the step they check.
    QList<HostUnit> units() { return m_set.glove->record().units(); }
    // What a failed step saw: the service's status, last operation, rows and
    // log, and the last frames the glove heard.
    QByteArray seen(const Hc32ParamService &service);
    // A file of these bytes in the test's folder; its path, empty when it could not be written.
    QString writeFile(const QString &name, const QByteArray &bytes);

    // The glove simulator and the test's home folder; init opens both and cleanup closes them for
    // every test.
    GloveAtHome m_set;
};

void TestHc32ParamService::init()
{
    QString error;
    // If init fails, QtTest skips the test function, so no test runs without a glove on kPort.
    QVERIFY2(m_set.open(kPort, &error), qPrintable(error));
}

void TestHc32ParamService::cleanup()
{
    QString why;
    // The output check runs only while a glove exists, so a test whose open failed still gets to
    // close.
    if (m_set.glove)
        QVERIFY2(programKeptItsOutput(*m_set.glove, &why), qPrintable(why));
    m_set.close();
}

std::unique_ptr<Hc32ParamService> TestHc32ParamService::newService()
{
    return std::make_unique<Hc32ParamService>();
}

QString TestHc32ParamService::writeFile(const QString &name, const QByteArray &bytes)
{
    QFile f(m_set.home->filePath(name));
    // A short write counts as a failure, so a caller that checks for an empty path never imports a
    // truncated file.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return f.fileName();
}

bool TestHc32ParamService::waitReadEnd(Hc32ParamService &service)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kReadTimeoutMs) {
        // Lets up to 20 ms of events through on each turn, because the service's reads and any
        // timers a test connects run in this same thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The status alone is not enough: running must also be false, so the read counts as ended
        // only once the service has stopped.
        if (!service.running() && kReadEnds.contains(service.statusText()))
            return true;
        QTest::qWait(10);
    }
    return false;
}

bool TestHc32ParamService::connectAndRead(Hc32ParamService &service, int mode)
{
    // Short-circuits: when connectDevice refuses, no wait is made and the result is false at once.
    return service.connectDevice(kPort, kBaud, mode) && waitReadEnd(service);
}

QByteArray TestHc32ParamService::seen(const Hc32ParamService &service)
{
    QStringList heard;
    const QList<HostUnit> got = units();
    // Lists only the last 12 units heard, starting from 0 when fewer were recorded.
    for (qsizetype i = qMax<qsizetype>(0, got.size() - 12); i < got.size(); ++i) {
        const HostUnit &u = got.at(i);
        // A frame shows as target:0x followed by its command in four hex digits, tagged "(bad
        // CRC)" when its CRC failed; any other unit shows its target and byte count.
        heard << (u.kind == HostUnit::Frame ? QStringLiteral("%1:0x%2%3")
                                                  .arg(u.target)
                                                  .arg(u.command, 4, 16, QLatin1Char('0'))
                                                  .arg(u.crcOk ? QString() : QStringLiteral("(bad CRC)"))
                                            : QStringLiteral("%1:%2 bytes").arg(u.target).arg(u.bytes.size()));
    }
    // Returned as UTF-8 so QVERIFY2 and QFAIL can take constData. The array is a temporary that
    // lives until the end of the full expression that uses it.
    return QStringLiteral("status \"%1\", last operation \"%2\" (%3), %4 record rows; the glove last heard [%5]; log:\n%6")
        .arg(service.statusText(), service.lastOperationText(),
             service.lastOperationOk() ? QStringLiteral("ok") : QStringLiteral("failed"))
        .arg(service.productionRecordRows().size())
        .arg(heard.join(QLatin1Char(' ')), service.logText())
        .toUtf8();
}

void TestHc32ParamService::onBoard(int boardId, const std::function<void(SimParamBoard &)> &f)
{
    // QVERIFY inside the lambda returns only from the lambda: a missing board records a failure
    // and skips f, while the caller goes on.
    m_set.glove->call([&](GloveSimulator &sim) {
        SimParamBoard *board = hc32ParamBoard(sim, boardId);
        QVERIFY(board);
        f(*board);
    });
}

void TestHc32ParamService::refusesBadBaudRatesWithoutTouchingThePort_data()
{
    // Texts that are not digits, are zero or negative, or are empty; every one must be refused
    // before the port is touched.
    QTest::addColumn<QString>("baud");
    QTest::newRow("letters") << "abc";
    QTest::newRow("zero") << "0";
    QTest::newRow("negative") << "-9600";
    QTest::newRow("empty") << "";
}

void TestHc32ParamService::refusesBadBaudRatesWithoutTouchingThePort()
{
    QFETCH(QString, baud);
    auto service = newService();
    QVERIFY(!service->connectDevice(kPort, baud, 0));
    QCOMPARE(service->statusText(), QStringLiteral("Invalid baudrate"));
    // The batch connect must refuse the same texts with the same status.
    QVERIFY(!service->connectDeviceForBatch(kPort, baud, 10));
    QCOMPARE(service->statusText(), QStringLiteral("Invalid baudrate"));
    QVERIFY(!service->connected());
    QVERIFY(!service->running());
    // Gives the glove time to receive stray bytes before its record is checked, so a late write
    // would still be caught.
    QTest::qWait(100);
    QVERIFY(m_set.glove->record().receivedBytes().isEmpty());
    // An empty lease owner shows that neither call leased the port.
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());
}

void TestHc32ParamService::connectsToEachBoardAndShowsItsRecord_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("device");
    // The second column is the device row the record must show for that mode.
    QTest::newRow("main board") << 0 << "主控板";
    QTest::newRow("thumb") << 10 << "大拇指";
    QTest::newRow("index") << 11 << "食指";
    QTest::newRow("middle") << 12 << "中指";
    QTest::newRow("ring") << 13 << "无名指";
    QTest::newRow("little") << 14 << "小拇指";
    QTest::newRow("wrist") << 15 << "手腕";
}

void TestHc32ParamService::connectsToEachBoardAndShowsItsRecord()
{
    QFETCH(int, mode);
    QFETCH(QString, device);
    auto service = newService();
    // kPort must be among the port names the service lists.
    QVERIFY(!service->availablePorts().filter(kPort).isEmpty());
    QVERIFY(connectAndRead(*service, mode));
    QCOMPARE(service->statusText(), QStringLiteral("参数读取完成"));
    QVERIFY(service->connected());
    QCOMPARE(service->progress(), 100);
    QCOMPARE(service->currentPassthroughMode(), mode);
    // An interactive connect leases the port under "Hc32ParamPage"; the batch connect in
    // batchConnectAndImport leases it under "Hc32BatchParamPage".
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QStringLiteral("Hc32ParamPage"));
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort("Hc32ParamPage"), kPort);

    int target = -1;
    QByteArray fileName;
    QByteArray pn;
    // Read on the glove side: the pass-through target, and the board's file name and part number,
    // which the record must repeat.
    m_set.glove->call([&](GloveSimulator &sim) {
        target = sim.passthroughTarget();
        fileName = hc32ParamBoard(sim, mode)->bodyFileName;
        pn = hc32ParamBoard(sim, mode)->partNumber;
    });
    QCOMPARE(target, mode);

    const QStringList rows = service->productionRecordRows();
    QCOMPARE(rowValue(rows, "设备"), device);
    QCOMPARE(rowValue(rows, "文件名"), QString::fromLatin1(fileName));
    QCOMPARE(rowValue(rows, "标定状态"), QStringLiteral("有标定"));
    QCOMPARE(service->calibParamFileName(), QString::fromLatin1(fileName));
    QCOMPARE(service->calibParamStatusText(), QStringLiteral("有标定参数"));
    // An empty part number on the board is shown as "-".
    QCOMPARE(service->calibParamPnText(), pn.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(pn));
    if (mode == 0) {
        // Fixed values of the main board's default version answer in the simulator.
        QCOMPARE(service->versionText(), QStringLiteral("251400"));
        QCOMPARE(service->serialNumberText(), QStringLiteral("00330006-4D4E5006-20240006"));
        QCOMPARE(rowValue(rows, "手型"), QStringLiteral("右手"));
        QCOMPARE(service->calibParamHandText(), QStringLiteral("右手"));
        QCOMPARE(service->calibParamOperatorName(), QStringLiteral("主控板"));
        QCOMPARE(rowValue(rows, "软件版本"), QStringLiteral("251400"));
    } else {
        // Module versions step with the mode: the thumb (10) is 250900 and the wrist (15) is
        // 250905.
        QCOMPARE(service->versionText(), QString::number(250900 + mode - 10));
        QCOMPARE(rowValue(rows, "手型"), QStringLiteral("<no row>"));
        QVERIFY(service->calibParamHandText().isEmpty());
        // The module's information answer names its operator.
        QCOMPARE(service->calibParamOperatorName(), QStringLiteral("op-line-3"));
        QCOMPARE(rowValue(rows, "硬件版本"), QStringLiteral("3"));
        // The record was asked for with the module's own index.
        const QList<HostUnit> asked = framesOf(units(), SimParam::TargetRecord);
        QVERIFY(!asked.isEmpty());
        // The index sent is mode - 9, so the thumb (10) is asked with 1 and the wrist (15) with 6.
        QCOMPARE(asked.last().payload, QByteArray(1, char(mode - 9)));
        // The module's record request carries the host marker, unlike the main-board requests
        // checked at the part-number write.
        QVERIFY(asked.last().hostMarker);
    }
    QVERIFY(service->logText().contains(QStringLiteral("Connected COM7 @ 921600")));
    // Having read a serial number, the export folder defaults to the home folder.
    QCOMPARE(service->savePath(), defaultSaveFolder());

    // Disconnecting clears everything the read filled, releases the lease and sends the glove back
    // to target 0.
    service->disconnectDevice();
    QVERIFY(!service->connected());
    QCOMPARE(service->statusText(), QStringLiteral("Disconnected"));
    QVERIFY(service->productionRecordRows().isEmpty());
    QVERIFY(service->versionText().isEmpty());
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());
    m_set.glove->call([&](GloveSimulator &sim) { target = sim.passthroughTarget(); });
    QCOMPARE(target, 0); // a module is left when disconnecting
}

void TestHc32ParamService::readAskedByAConnectGoesOutWhenItsEndIsHeld_data()
{
    QTest::addColumn<int>("mode");
    // One main-board row and one module row, because the two reads take different paths.
    QTest::newRow("main board") << 0;
    QTest::newRow("thumb") << 10;
}

// A busy machine holds the window's thread while a connect ends (its last
// steps serve the event loop, as every step of the service does), longer than
// the connect's read is put off: the read still goes out and reads the board.
void TestHc32ParamService::readAskedByAConnectGoesOutWhenItsEndIsHeld()
{
    QFETCH(int, mode);
    auto service = newService();
    bool held = false;
    // Holds the thread only once, the first time progress reaches 100 while the connect is still
    // running; later emissions pass straight through.
    connect(service.get(), &Hc32ParamService::progressChanged, this, [&] {
        if (held || !service->running() || service->progress() != 100)
            return;
        held = true;
        QThread::msleep(200);
    });
    // Version queries are counted before the connect, so only a query sent after it can raise the
    // count.
    const int queriesBefore = countFrames(units(), GloveSimulator::kVersionQuery);
    QVERIFY(service->connectDevice(kPort, kBaud, mode));
    // held being true here proves the hold happened inside connectDevice, before it returned.
    QVERIFY(held);
    QVERIFY2(waitReadEnd(*service), seen(*service).constData());
    QCOMPARE(service->statusText(), QStringLiteral("参数读取完成"));
    // The glove was asked: the read went out.
    QVERIFY2(countFrames(units(), GloveSimulator::kVersionQuery) > queriesBefore, seen(*service).constData());
}

void TestHc32ParamService::secondConnectReopensAndReleases()
{
    auto service = newService();
    QVERIFY(connectAndRead(*service, 0));
    // The spy is attached only after the first connect, so it counts just the second connect's
    // changes.
    QSignalSpy connectedSpy(service.get(), &Hc32ParamService::connectedChanged);
    QVERIFY(service->connectDevice(kPort, kBaud, 0));
    QCOMPARE(connectedSpy.count(), 2); // closed, then open again
    QVERIFY(service->connected());
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QStringLiteral("Hc32ParamPage"));
    QVERIFY(waitReadEnd(*service));
}

void TestHc32ParamService::anotherOwnerTakingThePortDisconnects()
{
    auto service = newService();
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 0));
    QVERIFY(service->connected());
    // Another owner takes the port away from the service's lease.
    QVERIFY(SerialPortCoordinator::instance()->preemptPort(QStringLiteral("SomeOtherPage"), kPort));
    // QTRY_VERIFY keeps processing events until the service notices, up to QtTest's default
    // timeout.
    QTRY_VERIFY(!service->connected());
    QCOMPARE(service->statusText(), QStringLiteral("Disconnected"));
}

void TestHc32ParamService::switchingBetweenBoards()
{
    auto service = newService();
    QVERIFY(connectAndRead(*service, 12));

    // The same module again: no select frame, but the fields are read again.
    m_set.glove->record().clear();
    // Watches the record being emptied by the switch and then filled again by its read.
    QSignalSpy rowsSpy(service.get(), &Hc32ParamService::productionRecordChanged);
    QVERIFY(service->switchTarget(12));
    QVERIFY(service->productionRecordRows().isEmpty());
    QVERIFY(waitReadEnd(*service));
    QCOMPARE(service->statusText(), QStringLiteral("参数读取完成"));
    // 35000 is the command of the select frames counted throughout this test.
    QCOMPARE(countFrames(units(), 35000), 0);
    // At least two changes: the rows emptied by the switch and the rows filled by the read.
    QVERIFY(rowsSpy.count() >= 2);

    // To another module: leave (6 frames of mode 0), then enter (4 frames of 14).
    m_set.glove->record().clear();
    QVERIFY(service->switchTarget(14));
    QVERIFY(waitReadEnd(*service));
    const QList<HostUnit> selects = framesOf(units(), 35000);
    QCOMPARE(selects.size(), 10);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(selects.at(i).p0(), i < 6 ? 0.0f : 14.0f);
    QCOMPARE(rowValue(service->productionRecordRows(), "设备"), QStringLiteral("小拇指"));
    QVERIFY(service->logText().contains(QStringLiteral("切换 4A0 透传通道 14")));

    // Back to the main board: leave, the exit frame, the stream stopped, read.
    m_set.glove->record().clear();
    QVERIFY(service->switchTarget(0));
    QVERIFY(waitReadEnd(*service));
    QCOMPARE(service->currentPassthroughMode(), 0);
    QCOMPARE(rowValue(service->productionRecordRows(), "设备"), QStringLiteral("主控板"));
    // The glove recorded at least one atLines entry on the way back to the main board.
    QVERIFY(!m_set.glove->record().atLines().isEmpty());
    QVERIFY(service->logText().contains(QStringLiteral("Stop data stream command sent")));

    // Not connected.
    service->disconnectDevice();
    // Once disconnected, a switch is refused with the connect-first status.
    QVERIFY(!service->switchTarget(10));
    QCOMPARE(service->statusText(), QStringLiteral("请先连接主控板串口"));
}

void TestHc32ParamService::failedSwitchForgetsTheModule()
{
    auto service = newService();
    QVERIFY(connectAndRead(*service, 12));
    m_set.glove->record().clear();
    // Mode 9 lies outside the 10 to 15 used for modules here. The leave before it still goes out,
    // then entering fails.
    QVERIFY(!service->switchTarget(9));
    QCOMPARE(service->statusText(), QStringLiteral("进入透传失败"));
    QCOMPARE(service->progress(), 0);
    QVERIFY(!service->running());
    // The board was told to leave pass-through and did: the service knows it.
    const QList<HostUnit> selects = framesOf(units(), 35000);
    // Six frames: the leave only, with no enter frames after it.
    QCOMPARE(selects.size(), 6);
    int target = -1;
    m_set.glove->call([&](GloveSimulator &sim) { target = sim.passthroughTarget(); });
    QCOMPARE(target, 0);
    QCOMPARE(service->currentPassthroughMode(), 0);

    // So the way back to the same module selects it again, and it answers.
    m_set.glove->record().clear();
    QVERIFY(service->switchTarget(12));
    QVERIFY(waitReadEnd(*service));
    // Ten frames, the same six plus four as a switch between modules, so the module is selected
    // anew instead of being taken as still current.
    QCOMPARE(countFrames(units(), 35000), 10);
    QCOMPARE(rowValue(service->productionRecordRows(), "设备"), QStringLiteral("中指"));
}

void TestHc32ParamService::calibrationStatusOnlyFromVersionFormsThatCarryIt()
{
    // A module whose identity answer says "no parameters" and whose
    // information answer never comes: the status is the version's.
    m_set.glove->call([](GloveSimulator &sim) {
        SimVersionPayload::Identity id;
        id.version = 250999;
        id.chipSerial = {1, 2, 3};
        id.bytes = {0, 0, 0, 0x21};
        // Board 13's version answer is replaced by an identity form built from these fields.
        sim.board(13).versionPayload = SimVersionPayload::identityForm(id, false);
        // The information answer is silenced, so the calibration status can come only from the
        // version answer.
        hc32ParamBoard(sim, 13)->faults.silentRequests.insert(SimParam::TargetInfo);
    });
    auto service = newService();
    QVERIFY(connectAndRead(*service, 13));
    QCOMPARE(service->calibParamStatusText(), QStringLiteral("无标定参数"));
    service->disconnectDevice();

    // The main board's aggregate answer carries no such byte: without an
    // information answer the status stays empty.
    onBoard(0, [](SimParamBoard &b) { b.faults.silentRequests.insert(SimParam::MainInfo); });
    QVERIFY(connectAndRead(*service, 0));
    QCOMPARE(service->versionText(), QStringLiteral("251400"));
    QCOMPARE(service->calibParamStatusText(), QString());

    // Nor does the short form.
    m_set.glove->call([](GloveSimulator &sim) { sim.board(0).versionPayload = SimVersionPayload::shortForm(250001, 0, 7); });
    service->disconnectDevice();
    QVERIFY(connectAndRead(*service, 0));
    QCOMPARE(service->versionText(), QStringLiteral("250001"));
    QCOMPARE(service->calibParamStatusText(), QString());
}

void TestHc32ParamService::serialNumberTextFromTheVersionAnswer()
{
    m_set.glove->call([](GloveSimulator &sim) {
        SimVersionPayload::Identity id;
        id.version = 250777;
        id.chipSerial = {0xA, 0xBC, 0xDEF0};
        id.serialText = "SN-TEXT-0042";
        // Board 10 answers with its serial text; board 11 gets the same identity without it.
        sim.board(10).versionPayload = SimVersionPayload::identityForm(id, true);
        id.serialText.clear();
        sim.board(11).versionPayload = SimVersionPayload::identityForm(id, false);
    });
    auto service = newService();
    QVERIFY(connectAndRead(*service, 10));
    QCOMPARE(service->serialNumberText(), QStringLiteral("SN-TEXT-0042"));
    QVERIFY(service->switchTarget(11));
    QVERIFY(waitReadEnd(*service));
    // Without serial text, the chip serial is shown as three uppercase 8-digit hex words joined by
    // '-': 0xA, 0xBC and 0xDEF0 give 0000000A-000000BC-0000DEF0.
    QCOMPARE(service->serialNumberText(), QStringLiteral("0000000A-000000BC-0000DEF0"));
    QVERIFY(service->logText().contains(QStringLiteral("Version 250777, SN 0000000A-000000BC-0000DEF0")));
}

void TestHc32ParamService::versionAnswerKeptWhenTheWindowThreadIsBusy_data()
{
    QTest::addColumn<int>("framesBefore");
    QTest::newRow("the answer alone") << 0;
    // A streaming main board's frames come before each answer: all that is
    // in the port when the time is up is looked at, not the first few frames.
    QTest::newRow("behind 40 stream frames") << 40;
}

// The reads run in the window's thread and let its events through; on a
// busy machine those take long (here 400 ms at each turn), and the version
// read's time can be used up by the queries going out while the board has
// answered at once. The answers that came are still taken.
void TestHc32ParamService::versionAnswerKeptWhenTheWindowThreadIsBusy()
{
    QFETCH(int, framesBefore);
    auto service = newService();
    QVERIFY(connectAndRead(*service, 0));
    QCOMPARE(service->versionText(), QStringLiteral("251400"));
    // The board now runs a newer firmware (the version leads its answer).
    m_set.glove->call([framesBefore](GloveSimulator &sim) {
        // Writes 251401 little-endian into the first 4 bytes of board 0's version payload, so a
        // new read must show 251401 and not the 251400 of the connect.
        qToLittleEndian<quint32>(251401u, sim.board(0).versionPayload.data());
        // A 48-byte stream frame under the main board's stream frame id.
        const QByteArray streamFrame = SimWire::deviceFrame(sim.mainBoard().streamFrameId, QByteArray(48, '\x11'));
        // Sent 0 or 40 times ahead of each reply, as the data row chooses.
        sim.faults().beforeReply = streamFrame.repeated(framesBefore);
    });
    QTimer busy;
    // Interval 0 fires on every event-loop turn the service lets through, and each firing holds
    // the thread for 400 ms.
    busy.setInterval(0);
    connect(&busy, &QTimer::timeout, [] { QThread::msleep(400); });
    busy.start();
    // refreshParams runs the whole read before it returns, with the busy timer firing inside it,
    // as the not-running check right after relies on.
    service->refreshParams();
    busy.stop();
    QVERIFY(!service->running());
    QCOMPARE(service->versionText(), QStringLiteral("251401"));
    QCOMPARE(service->statusText(), QStringLiteral("参数读取完成"));
    // The log is printed on failure to show which wait timed out.
    QVERIFY2(!service->logText().contains(QStringLiteral("Version/SN timeout")), qPrintable(service->logText()));
}

// The main board answers its record a little late, behind 40 frames of its
// stream, and the window's thread is held past the wait's whole time (its
// deadline included) while the answer comes: the one read at the deadline
// looks through every frame held and finds the answer.
void TestHc32ParamService::recordAnswerKeptWhenTheWindowThreadIsHeldPastTheDeadline()
{
    auto service = newService();
    QVERIFY(connectAndRead(*service, 0));
    // Record requests counted before the refresh, so the hold below waits for a new one.
    const int recordRequestsBefore = countFrames(units(), SimParam::MainRecord);
    m_set.glove->call([](GloveSimulator &sim) {
        const QByteArray streamFrame = SimWire::deviceFrame(sim.mainBoard().streamFrameId, QByteArray(48, '\x11'));
        sim.faults().beforeReply = streamFrame.repeated(40);
        // Each reply also comes 100 ms late, behind its 40 stream frames.
        sim.faults().replyDelayMs = 100;
    });
    // Once, as soon as the glove has the record request: the record wait is
    // 900 ms, its deadline twice that.
    bool held = false;
    QTimer busy;
    // Checks every 5 ms whether the glove has the new record request.
    busy.setInterval(5);
    connect(&busy, &QTimer::timeout, [&] {
        if (held || countFrames(units(), SimParam::MainRecord) == recordRequestsBefore)
            return;
        held = true;
        // 2 * 900 + 600 = 2400 ms, longer than twice the 900 ms record wait.
        QThread::msleep(2 * 900 + 600);
    });
    busy.start();
    service->refreshParams();
    busy.stop();
    QVERIFY(held);
    QVERIFY(!service->running());
    QVERIFY2(service->statusText() == QStringLiteral("参数读取完成"), seen(*service).constData());
}

void TestHc32ParamService::answersBeginningWithTheHostMarker()
{
    // Boards that answer 55 AA are read like those that answer AA 55.
    onBoard(0, [](SimParamBoard &b) { b.faults.hostMarkerAnswers = true; });
    onBoard(11, [](SimParamBoard &b) { b.faults.hostMarkerAnswers = true; });
    auto service = newService();
    // What the glove and the service saw is gathered only for a failure.
    const QString readDone = QStringLiteral("参数读取完成");
    // Each step fails with seen's dump; the plain if form lets QFAIL carry that text.
    if (!connectAndRead(*service, 0))
        QFAIL(seen(*service).constData());
    if (service->statusText() != readDone)
        QFAIL(seen(*service).constData());
    if (!service->setMainBoardPn("PN-55AA"))
        QFAIL(seen(*service).constData());
    if (!service->switchTarget(11))
        QFAIL(seen(*service).constData());
    if (!waitReadEnd(*service))
        QFAIL(seen(*service).constData());
    if (service->statusText() != readDone)
        QFAIL(seen(*service).constData());
    // Board 11 exports into the home folder, and the import after it sends that same file back
    // under the module_<mode>.param name the export gives.
    if (!service->exportParams(m_set.home->path()))
        QFAIL(seen(*service).constData());
    if (!service->importParams(m_set.home->filePath("module_11.param")))
        QFAIL(seen(*service).constData());
}

void TestHc32ParamService::partNumberAndHandTypeWrittenAndReadBack()
{
    auto service = newService();
    QVERIFY(connectAndRead(*service, 0));

    // The service trims the spaces, which leaves 15 characters, the most it accepts.
    QVERIFY(service->setMainBoardPn(QStringLiteral("  ABCDEFGHIJKLMNO ")));
    QCOMPARE(service->lastOperationText(), QStringLiteral("PN写入成功：ABCDEFGHIJKLMNO"));
    QVERIFY(service->lastOperationOk());
    QCOMPARE(service->statusText(), QStringLiteral("PN write done"));
    QCOMPARE(service->calibParamPnText(), QStringLiteral("ABCDEFGHIJKLMNO"));
    QCOMPARE(service->progress(), 100);
    const QList<HostUnit> pnFrames = framesOf(units(), SimParam::MainPnWrite);
    QCOMPARE(pnFrames.size(), 1);
    QVERIFY(!pnFrames.first().hostMarker); // main-board requests begin AA 55
    // The 15 characters padded with zero bytes to 16.
    QCOMPARE(pnFrames.first().payload, QByteArray("ABCDEFGHIJKLMNO").leftJustified(16, '\0'));

    // Hand type 0 is written as the left hand and 1 as the right, as the texts below show.
    QVERIFY(service->setMainBoardHandType(0));
    QCOMPARE(service->lastOperationText(), QStringLiteral("手型配置成功：左手"));
    QCOMPARE(service->statusText(), QStringLiteral("Hand type write done"));
    QCOMPARE(service->calibParamHandText(), QStringLiteral("左手"));

    // Read back from the board.
    QByteArray pn;
    // 9 is not a hand value the service writes, so an unchanged 9 would show the board was never
    // read.
    quint8 hand = 9;
    onBoard(0, [&](SimParamBoard &b) {
        pn = b.partNumber;
        hand = b.hand;
    });
    QCOMPARE(pn, QByteArray("ABCDEFGHIJKLMNO"));
    QCOMPARE(hand, quint8(0));
    // A fresh read from the board must bring back what was written.
    service->refreshParams();
    QVERIFY(waitReadEnd(*service));
    QCOMPARE(service->calibParamPnText(), QStringLiteral("ABCDEFGHIJKLMNO"));
    QCOMPARE(service->calibParamHandText(), QStringLiteral("左手"));
    QCOMPARE(rowValue(service->productionRecordRows(), "手型"), QStringLiteral("左手"));

    QVERIFY(service->setMainBoardHandType(1));
    // The hand row updates right after the write, without a refresh.
    QCOMPARE(rowValue(service->productionRecordRows(), "手型"), QStringLiteral("右手"));
    QVERIFY(service->logText().contains(QStringLiteral("4A0手型配置成功：右手")));
}

void TestHc32ParamService::partNumberAndHandTypeRefusals()
{
    auto service = newService();
    // Before any connect, both writes are refused with the not-connected reason.
    QVERIFY(!service->setMainBoardPn("X"));
    QCOMPARE(service->lastOperationText(), QStringLiteral("PN写入失败：串口未连接"));
    QCOMPARE(service->statusText(), QStringLiteral("Serial port not connected"));
    QVERIFY(!service->setMainBoardHandType(1));
    QCOMPARE(service->lastOperationText(), QStringLiteral("手型配置失败：串口未连接"));

    QVERIFY(connectAndRead(*service, 0));
    struct Case
    {
        QString pn;
        QString text;
    };
    // Sixteen characters are one past the limit, a non-ASCII character breaks the same rule, and
    // spaces alone trim to nothing.
    const QList<Case> cases = {{"ABCDEFGHIJKLMNOP", "PN写入失败：最多15个ASCII字符"},
                               {"PN-中", "PN写入失败：最多15个ASCII字符"},
                               {"   ", "PN写入失败：PN不能为空"}};
    for (const Case &c : cases) {
        // Cleared for each case, so the frame count covers only that case's call.
        m_set.glove->record().clear();
        QVERIFY(!service->setMainBoardPn(c.pn));
        QCOMPARE(service->lastOperationText(), c.text);
        QVERIFY(!service->lastOperationOk());
        QCOMPARE(countFrames(units(), SimParam::MainPnWrite), 0);
    }

    m_set.glove->record().clear();
    // 2 is outside the 0 and 1 the service accepts.
    QVERIFY(!service->setMainBoardHandType(2));
    QCOMPARE(service->lastOperationText(), QStringLiteral("手型配置失败：参数无效"));
    QTest::qWait(50);
    QVERIFY(m_set.glove->record().receivedBytes().isEmpty()); // refused before the stream is stopped

    // On a module, both writes are refused as main-board only and nothing is sent.
    QVERIFY(service->switchTarget(10));
    QVERIFY(waitReadEnd(*service));
    m_set.glove->record().clear();
    QVERIFY(!service->setMainBoardPn("PN1"));
    QCOMPARE(service->lastOperationText(), QStringLiteral("PN写入失败：PN只属于4A0主控板"));
    QVERIFY(!service->setMainBoardHandType(1));
    QCOMPARE(service->lastOperationText(), QStringLiteral("手型配置失败：只支持4A0主控板"));
    QTest::qWait(50);
    QVERIFY(m_set.glove->record().receivedBytes().isEmpty());
}

void TestHc32ParamService::partNumberAndHandTypeNotAcknowledged()
{
    onBoard(0, [](SimParamBoard &b) {
        // A non-zero acknowledgement status for each write: 3 for the part number and 1 for the
        // hand type.
        b.faults.ackStatus[SimParam::MainPnWrite] = 3;
        b.faults.ackStatus[SimParam::MainHandWrite] = 1;
    });
    auto service = newService();
    QVERIFY(connectAndRead(*service, 0));
    m_set.glove->record().clear();
    QVERIFY(!service->setMainBoardPn("PN-77"));
    QCOMPARE(service->lastOperationText(), QStringLiteral("PN写入失败：设备未确认保存"));
    QCOMPARE(service->statusText(), QStringLiteral("PN write failed"));
    // The part number from the connect's read stays shown after the failed write.
    QCOMPARE(service->calibParamPnText(), QStringLiteral("VMX-Q9-R-0001"));
    QVERIFY(service->logText().contains(QStringLiteral("4A0 PN写入失败：PN-77")));
    QCOMPARE(countFrames(units(), SimParam::MainInfo), 0); // no read after a failed write

    QVERIFY(!service->setMainBoardHandType(0));
    QCOMPARE(service->lastOperationText(), QStringLiteral("手型配置失败：设备未确认保存"));
    QCOMPARE(service->statusText(), QStringLiteral("Hand type write failed"));
    // The right hand from the connect's read stays shown.
    QCOMPARE(service->calibParamHandText(), QStringLiteral("右手"));
}

void TestHc32ParamService::mainBoardExportAndImportRoundTrip()
{
    auto service = newService();
    QVERIFY(connectAndRead(*service, 0));
    QByteArray stored;
    // The board's body before the export, to compare with the file and with the restored body.
    onBoard(0, [&](SimParamBoard &b) { stored = b.body; });

    // Export into a folder given as the argument.
    const QString folder = m_set.home->filePath("exports");
    QVERIFY(service->exportParams(folder));
    // The main board's export always has this name here, taken from the record.
    const QString path = folder + "/f4a0_factory.param";
    QCOMPARE(readFile(path), stored);
    QCOMPARE(service->statusText(), QStringLiteral("主控板参数导出完成：f4a0_factory.param"));
    QCOMPARE(service->lastOperationText(), QStringLiteral("导出成功：f4a0_factory.param"));
    QCOMPARE(service->progress(), 100);
    QCOMPARE(service->savePath(), folder);
    QVERIFY(service->logText().contains(QStringLiteral("主控板参数导出完成：%1，%2 字节").arg(path).arg(stored.size())));
    QCOMPARE(countFrames(units(), SimParam::MainExportChunk), 3); // 3000 bytes

    // The board loses its parameters; the file goes back in and is verified.
    onBoard(0, [](SimParamBoard &b) {
        // An empty body and name, with faults reset, so the import meets a well-behaved board
        // holding nothing.
        b.storeBody({}, {});
        b.faults = SimParamFaults();
    });
    m_set.glove->record().clear();
    QSignalSpy progressSpy(service.get(), &Hc32ParamService::progressChanged);
    // The path is set beforehand, and importParams without an argument uses it.
    service->setFilePath(path);
    QVERIFY(service->importParams());
    QCOMPARE(service->statusText(), QStringLiteral("主控板参数导入完成"));
    QCOMPARE(service->lastOperationText(), QStringLiteral("导入成功：f4a0_factory.param"));
    QCOMPARE(service->progress(), 100);
    // At least four progress changes during the import.
    QVERIFY(progressSpy.count() >= 4);
    QByteArray restored;
    QByteArray header;
    onBoard(0, [&](SimParamBoard &b) {
        restored = b.body;
        header = b.lastImportHeader;
    });
    QCOMPARE(restored, stored);
    // The BEGIN header carries the file name at offset 16: 18 characters plus a terminating zero,
    // 19 bytes.
    QCOMPARE(header.mid(16, 19), QByteArray("f4a0_factory.param") + QByteArray(1, '\0'));
    QVERIFY(service->logText().contains(QStringLiteral("主控板快速导入耗时：BEGIN ")));
    QVERIFY(service->logText().contains(
        QStringLiteral("主控板参数导入完成并已读回校验：f4a0_factory.param，%1 字节").arg(stored.size())));
    const QList<HostUnit> got = units();
    QCOMPARE(countFrames(got, SimParam::MainImportBegin), 1);
    // Three data frames for the 3000-byte body, with one each of begin, CRC and save around them.
    QCOMPARE(countFrames(got, SimParam::MainImportData), 3);
    QCOMPARE(countFrames(got, SimParam::MainImportCrc), 1);
    QCOMPARE(countFrames(got, SimParam::MainImportSave), 1);
    QCOMPARE(rowValue(service->productionRecordRows(), "文件名"), QStringLiteral("f4a0_factory.param"));

    // An export with no folder anywhere goes to the default folder.
    service->setSavePath(QString());
    QVERIFY(service->exportParams());
    QVERIFY(QFile::exists(defaultSaveFolder() + "/f4a0_factory.param"));
}

void TestHc32ParamService::moduleExportAndImportRoundTrip_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("thumb") << 10;
    QTest::newRow("wrist") << 15;
}

void TestHc32ParamService::moduleExportAndImportRoundTrip()
{
    QFETCH(int, mode);
    auto service = newService();
    QVERIFY(connectAndRead(*service, mode));
    QByteArray stored;
    onBoard(mode, [&](SimParamBoard &b) { stored = b.body; });
    // A module export always takes the name module_<mode>.param from the simulated record.
    const QString name = QStringLiteral("module_%1.param").arg(mode);

    // A file path as the folder text: the export goes beside it, and the
    // folder becomes the save path.
    const QString folder = m_set.home->filePath("m");
    // A file path given as the folder: the export goes beside it, under the board's own name.
    QVERIFY(service->exportParams(folder + "/chosen.param"));
    QCOMPARE(readFile(folder + "/" + name), stored);
    QCOMPARE(service->statusText(), QStringLiteral("导出完成：%1").arg(name));
    QCOMPARE(service->savePath(), folder);
    QVERIFY(service->logText().contains(QStringLiteral("准备导出标定参数，长度 %1 字节").arg(stored.size())));

    // Import a different body under a long name: it is sent cut to 49 bytes
    // and the read-back compares with the cut name.
    const QString longName = QStringLiteral("L").repeated(55) + ".param";
    // 2049 bytes are two full 1024-byte chunks and one chunk of 1, hence the three data frames
    // checked below.
    const QByteArray other = pattern(2049, mode);
    const QString longPath = writeFile(longName, other);
    QVERIFY(!longPath.isEmpty());
    m_set.glove->record().clear();
    QVERIFY(service->importParams(longPath));
    // 55 L's plus ".param" is 61 characters; the first 49 are all L's, so the cut name loses the
    // extension.
    const QString cut = QStringLiteral("L").repeated(49);
    QCOMPARE(service->statusText(), QStringLiteral("参数导入完成：%1").arg(cut));
    QCOMPARE(service->lastOperationText(), QStringLiteral("导入成功：%1").arg(cut));
    QByteArray restored;
    int saves = 0;
    onBoard(mode, [&](SimParamBoard &b) {
        restored = b.body;
        saves = b.saves;
    });
    QCOMPARE(restored, other);
    // Exactly one save, so the import was not repeated.
    QCOMPARE(saves, 1);
    const QString target = mode == 10 ? QStringLiteral("大拇指") : QStringLiteral("手腕");
    // The log lines name the module by its device text, thumb or wrist.
    QVERIFY(service->logText().contains(QStringLiteral("%1 RAM校验：长度2049 CRC 0x").arg(target)));
    QVERIFY(service->logText().contains(QStringLiteral("%1 可靠导入耗时：").arg(target)));
    QVERIFY(service->logText().contains(QStringLiteral("%1 参数导入完成并已读回校验：%2，2049 字节").arg(target, cut)));
    const QList<HostUnit> got = units();
    QCOMPARE(countFrames(got, SimParam::TargetImportData), 3);
    // Every BEGIN sent to a module carries the host marker.
    for (const HostUnit &u : framesOf(got, SimParam::TargetImportBegin))
        QVERIFY(u.hostMarker);

    // And exported again, it is what was imported.
    QVERIFY(service->exportParams(folder));
    // The board's record now holds the cut name, so the export writes a file of that name.
    QCOMPARE(readFile(folder + "/" + cut), other);
}

void TestHc32ParamService::chunkCountsAtTheChunkBoundary()
{
    auto service = newService();
    QVERIFY(connectAndRead(*service, 11));
    // 1024 bytes fill exactly one chunk; 1025 bytes need a second chunk of 1 byte.
    for (int size : {1024, 1025}) {
        // storeBody gives the board this body and the name "edge.param", which the export then
        // uses as its file name.
        onBoard(11, [&](SimParamBoard &b) { b.storeBody(pattern(size, 1), "edge.param"); });
        m_set.glove->record().clear();
        QVERIFY(service->exportParams(m_set.home->path()));
        const QList<HostUnit> requests = framesOf(units(), SimParam::TargetExportChunk);
        QCOMPARE(requests.size(), size == 1024 ? 1 : 2);
        // Bytes 4 and 5 of the last chunk request, read little-endian, are 1024 and 1: the length
        // asked for in that chunk.
        QCOMPARE(requests.last().payload.mid(4, 2), size == 1024 ? QByteArray::fromHex("0004") : QByteArray::fromHex("0100"));

        m_set.glove->record().clear();
        QVERIFY(service->importParams(m_set.home->filePath("edge.param")));
        const QList<HostUnit> data = framesOf(units(), SimParam::TargetImportData);
        QCOMPARE(data.size(), size == 1024 ? 1 : 2);
        // Each data frame has 8 bytes ahead of its data, so the last one is 8 + 1024 or 8 + 1
        // bytes long.
        QCOMPARE(data.last().payload.size(), 8 + (size == 1024 ? 1024 : 1));
    }
}

void TestHc32ParamService::mainImportAcknowledgementErrors_data()
{
    QTest::addColumn<quint16>("request");
    QTest::addColumn<int>("status");       // -1: no answer at all
    QTest::addColumn<bool>("ramMismatch");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("notSent"); // requests that must not follow
    // Each row chooses which request fails and how (an error status, no answer, or a RAM CRC the
    // board alters) and lists the requests that must not follow.
    QTest::newRow("BEGIN error") << quint16(SimParam::MainImportBegin) << 5 << false
                                 << "F4A0 command 30205 error 5"
                                 << QList<int>{SimParam::MainImportData, SimParam::MainImportCrc, SimParam::MainImportSave};
    QTest::newRow("BEGIN timeout") << quint16(SimParam::MainImportBegin) << -1 << false
                                   << "F4A0 command 30205 ACK timeout"
                                   << QList<int>{SimParam::MainImportData, SimParam::MainImportSave};
    QTest::newRow("CRC error") << quint16(SimParam::MainImportCrc) << 2 << false << "F4A0 command 30207 error 2"
                               << QList<int>{SimParam::MainImportSave};
    // The request column is unused here; the mismatch comes from ramCrcXor alone.
    QTest::newRow("RAM length and CRC differ") << quint16(0) << 0 << true << "主控板 RAM校验不一致"
                                               << QList<int>{SimParam::MainImportSave};
    // After a failed save, no information read follows.
    QTest::newRow("SAVE error") << quint16(SimParam::MainImportSave) << 7 << false << "F4A0 command 30208 error 7"
                                << QList<int>{SimParam::MainInfo};
}

void TestHc32ParamService::mainImportAcknowledgementErrors()
{
    QFETCH(quint16, request);
    QFETCH(int, status);
    QFETCH(bool, ramMismatch);
    QFETCH(QString, text);
    QFETCH(QList<int>, notSent);

    auto service = newService();
    // The batch connect starts no read, so the glove record holds only the import once it is
    // cleared.
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 0));
    QByteArray before;
    onBoard(0, [&](SimParamBoard &b) {
        // Kept to show afterwards that the board still holds this body.
        before = b.body;
        if (ramMismatch)
            b.faults.ramCrcXor = 0x100;
        else if (status < 0)
            b.faults.silentRequests.insert(request);
        else
            b.faults.ackStatus[request] = quint16(status);
    });
    // A 1500-byte body with seed 3; an empty path would mean the write failed.
    const QString path = writeFile("in.param", pattern(1500, 3));
    QVERIFY(!path.isEmpty());

    m_set.glove->record().clear();
    QVERIFY(!service->importParams(path));
    QCOMPARE(service->statusText(), text);
    QCOMPARE(service->lastOperationText(), QStringLiteral("导入失败：in.param"));
    QVERIFY(!service->lastOperationOk());
    QVERIFY(!service->running());
    // Progress below 100 shows the import stopped short.
    QVERIFY(service->progress() < 100);
    QVERIFY(service->logText().contains(QStringLiteral("主控板参数导入失败：%1").arg(text)));
    const QList<HostUnit> got = units();
    QCOMPARE(countFrames(got, SimParam::MainImportBegin), 1); // once, no retry
    for (int forbidden : notSent)
        QVERIFY2(countFrames(got, quint16(forbidden)) == 0, qPrintable(QString::number(forbidden)));
    QByteArray after;
    onBoard(0, [&](SimParamBoard &b) { after = b.body; });
    QCOMPARE(after, before); // the board keeps what it had
}

void TestHc32ParamService::targetImportAcknowledgementErrors_data()
{
    QTest::addColumn<quint16>("request");
    QTest::addColumn<int>("status");    // -1: no answer; -2: 4-byte acknowledgements
    QTest::addColumn<bool>("ramMismatch");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("attempts");  // BEGIN frames sent
    // Status 16 counts as success on SAVE but as an error on BEGIN. Every failing row sends BEGIN
    // three times, while the main board never retries.
    QTest::newRow("SAVE status 16 is saved") << quint16(SimParam::TargetImportSave) << 16 << false << true
                                             << "参数导入完成：m.param" << 1;
    QTest::newRow("BEGIN status 16 fails") << quint16(SimParam::TargetImportBegin) << 16 << false << false
                                           << "Command 30120 error 16" << 3;
    QTest::newRow("BEGIN timeout") << quint16(SimParam::TargetImportBegin) << -1 << false << false
                                   << "Command 30120 ACK timeout" << 3;
    // shortAcks makes the board answer with 4-byte acknowledgements, which the service ignores, so
    // BEGIN times out.
    QTest::newRow("4-byte acknowledgements ignored") << quint16(0) << -2 << false << false
                                                     << "Command 30120 ACK timeout" << 3;
    QTest::newRow("CRC error") << quint16(SimParam::TargetImportCrc) << 4 << false << false << "Command 30122 error 4"
                               << 3;
    // ramLengthDelta makes the board report one byte more than it was sent.
    QTest::newRow("RAM mismatch") << quint16(0) << 0 << true << false << "中指 RAM校验不一致" << 3;
    QTest::newRow("SAVE error") << quint16(SimParam::TargetImportSave) << 5 << false << false
                                << "Command 30123 error 5" << 3;
}

void TestHc32ParamService::targetImportAcknowledgementErrors()
{
    QFETCH(quint16, request);
    QFETCH(int, status);
    QFETCH(bool, ramMismatch);
    QFETCH(bool, succeeds);
    QFETCH(QString, text);
    QFETCH(int, attempts);

    auto service = newService();
    // Module 12 is the middle finger, the name the log lines below carry.
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 12));
    onBoard(12, [&](SimParamBoard &b) {
        if (ramMismatch)
            b.faults.ramLengthDelta = 1;
        else if (status == -2)
            b.faults.shortAcks = true;
        else if (status == -1)
            b.faults.silentRequests.insert(request);
        else
            b.faults.ackStatus[request] = quint16(status);
    });
    const QString path = writeFile("m.param", pattern(1100, 9));
    QVERIFY(!path.isEmpty());

    m_set.glove->record().clear();
    // The import's result must match the row's succeeds column.
    QCOMPARE(service->importParams(path), succeeds);
    QCOMPARE(service->statusText(), text);
    const QList<HostUnit> got = units();
    QCOMPARE(countFrames(got, SimParam::TargetImportBegin), attempts);
    const QString log = service->logText();
    if (succeeds) {
        QCOMPARE(service->lastOperationText(), QStringLiteral("导入成功：m.param"));
        // A success ends the test here; the failure checks below do not apply to it.
        return;
    }
    QCOMPARE(service->lastOperationText(), QStringLiteral("导入失败：m.param"));
    // Each of the three attempts is logged with its number and the same reason.
    for (int k = 1; k <= 3; ++k)
        QVERIFY(log.contains(QStringLiteral("中指 第%1次传输失败：%2").arg(k).arg(text)));
    QVERIFY(log.contains(QStringLiteral("中指 参数导入失败：%1").arg(text)));
    if (ramMismatch) {
        // The board said what it received; nothing was written to flash.
        QVERIFY(log.contains(QStringLiteral("中指 RAM校验：长度1101 CRC 0x")));
        QCOMPARE(countFrames(got, SimParam::TargetImportSave), 0);
    }
    // When BEGIN fails, or only short acknowledgements come, no data frame is ever sent.
    if (request == SimParam::TargetImportBegin || status == -2)
        QCOMPARE(countFrames(got, SimParam::TargetImportData), 0);
    if (request == SimParam::TargetImportCrc)
        QCOMPARE(countFrames(got, SimParam::TargetImportSave), 0);
    int saves = -1;
    onBoard(12, [&](SimParamBoard &b) { saves = b.saves; });
    // No failing row saved anything to flash.
    QCOMPARE(saves, 0);
}

void TestHc32ParamService::readBackMismatchFailsAfterASave()
{
    // After a save, both boards' records report other.param, which disagrees with the imported
    // mine.param.
    onBoard(0, [](SimParamBoard &b) { b.faults.recordNameAfterSave = "other.param"; });
    onBoard(14, [](SimParamBoard &b) { b.faults.recordNameAfterSave = "other.param"; });
    const QString path = writeFile("mine.param", pattern(700, 5));
    QVERIFY(!path.isEmpty());

    auto service = newService();
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 0));
    QVERIFY(!service->importParams(path));
    QCOMPARE(service->statusText(), QStringLiteral("主控板记录校验失败：标定1 文件other.param"));
    QCOMPARE(service->lastOperationText(), QStringLiteral("导入失败：mine.param"));
    service->disconnectDevice();

    // The same check for module 14, after reconnecting to it.
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 14));
    QVERIFY(!service->importParams(path));
    QCOMPARE(service->statusText(), QStringLiteral("小拇指记录校验失败：标定1 文件other.param"));
    // The write itself went through once: a failed read-back is not retried.
    int saves = 0;
    onBoard(14, [&](SimParamBoard &b) { saves = b.saves; });
    QCOMPARE(saves, 1);

    // The information read back disagrees with the file.
    onBoard(14, [](SimParamBoard &b) {
        // Faults are reset and only the record request is silenced, so the read-back after the
        // import gets no answer.
        b.faults = SimParamFaults();
        b.faults.silentRequests.insert(SimParam::TargetRecord);
    });
    QVERIFY(!service->importParams(path));
    QCOMPARE(service->statusText(), QStringLiteral("小拇指导入后记录读回超时"));
}

void TestHc32ParamService::importFileChecksBeforeThePort()
{
    auto service = newService();
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 10));
    // 16385 bytes are one over the 16384 limit that the status names.
    const QString path = writeFile("big.param", pattern(16385, 1));
    QVERIFY(!path.isEmpty());
    m_set.glove->record().clear();
    QVERIFY(!service->importParams(path));
    QCOMPARE(service->statusText(), QStringLiteral("File size must be 1~16384 bytes"));
    QVERIFY(!service->running());
    // With no path given and none set, the open fails and the status ends with an empty name after
    // the colon.
    QVERIFY(service->importParams() == false);
    QCOMPARE(service->statusText(), QStringLiteral("Cannot open file: "));
    // Time for stray bytes, so the empty record shows that nothing went out for either refusal.
    QTest::qWait(50);
    QVERIFY(m_set.glove->record().receivedBytes().isEmpty());

    // The same file fits the main board.
    QVERIFY(service->switchTarget(0));
    QVERIFY(waitReadEnd(*service));
    // The main board takes the same 16385-byte file.
    QVERIFY(service->importParams(path));
    QCOMPARE(service->statusText(), QStringLiteral("主控板参数导入完成"));

    service->disconnectDevice();
    // Once disconnected, both import and export are refused before any file work.
    QVERIFY(!service->importParams(path));
    QCOMPARE(service->statusText(), QStringLiteral("Serial port not connected"));
    QVERIFY(!service->exportParams());
    QCOMPARE(service->statusText(), QStringLiteral("Serial port not connected"));
}

void TestHc32ParamService::exportFailures_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("fault");  // 0 info status empty, 1 info silent, 2 chunk fault, 3 corrupt data
    QTest::addColumn<int>("chunkFault");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("lastOperation");
    QTest::addColumn<QString>("logLine");
    // For a module, a missing and a silent information answer give the same last operation; only
    // the status tells them apart.
    QTest::newRow("module without parameters") << 11 << 0 << 0 << "No valid calibration parameter"
                                               << "导出失败：设备没有有效标定参数" << "导出失败：设备没有有效标定参数";
    QTest::newRow("module information timeout") << 11 << 1 << 0 << "Export info timeout"
                                                << "导出失败：设备没有有效标定参数" << "导出失败：设备没有有效标定参数";
    QTest::newRow("module chunk of another type") << 11 << 2 << int(SimChunkFault::WrongType) << "导出失败"
                                                  << "导出失败" << "导出失败：数据分块响应异常";
    QTest::newRow("module chunk too short") << 11 << 2 << int(SimChunkFault::TooShort) << "导出失败" << "导出失败"
                                            << "导出失败：数据分块响应异常";
    QTest::newRow("module chunk offset") << 11 << 2 << int(SimChunkFault::WrongOffset) << "导出失败" << "导出失败"
                                         << "导出失败：数据分块长度异常";
    QTest::newRow("module chunk total") << 11 << 2 << int(SimChunkFault::WrongTotal) << "导出失败" << "导出失败"
                                        << "导出失败：数据分块长度异常";
    QTest::newRow("module chunk length 0") << 11 << 2 << int(SimChunkFault::ZeroLength) << "导出失败" << "导出失败"
                                           << "导出失败：数据分块长度异常";
    QTest::newRow("module chunk too long") << 11 << 2 << int(SimChunkFault::TooLong) << "导出失败" << "导出失败"
                                           << "导出失败：数据分块长度异常";
    QTest::newRow("module chunk data missing") << 11 << 2 << int(SimChunkFault::MissingData) << "导出失败"
                                               << "导出失败" << "导出失败：数据分块长度异常";
    QTest::newRow("module body CRC") << 11 << 3 << 0 << "导出失败" << "导出失败" << "导出失败：CRC 校验不一致";
    // Main-board rows with an empty log line skip the log check.
    QTest::newRow("main board without parameters") << 0 << 0 << 0 << "主控板无有效标定参数"
                                                   << "导出失败：主控板无有效标定参数" << "";
    QTest::newRow("main board information timeout") << 0 << 1 << 0 << "主控板参数信息超时"
                                                    << "导出失败：主控板无有效标定参数" << "";
    QTest::newRow("main board chunk CRC field") << 0 << 2 << int(SimChunkFault::WrongCrc) << "主控板参数导出失败"
                                                << "导出失败" << "主控板参数导出失败";
    QTest::newRow("main board body CRC") << 0 << 3 << 0 << "主控板参数导出失败" << "导出失败" << "主控板参数导出失败";
}

void TestHc32ParamService::exportFailures()
{
    QFETCH(int, mode);
    QFETCH(int, fault);
    QFETCH(int, chunkFault);
    QFETCH(QString, status);
    QFETCH(QString, lastOperation);
    QFETCH(QString, logLine);

    auto service = newService();
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, mode));
    onBoard(mode, [&](SimParamBoard &b) {
        switch (fault) {
        case 0:
            // infoStatus 1 is what these rows treat as a board without valid parameters.
            b.infoStatus = 1;
            break;
        case 1:
            b.faults.silentRequests.insert(mode == 0 ? SimParam::MainInfo : SimParam::TargetInfo);
            break;
        case 2:
            b.faults.chunkFault = SimChunkFault(chunkFault);
            break;
        default:
            // Fault 3 spoils the exported data, so the body CRC check fails.
            b.faults.corruptExportData = true;
            break;
        }
    });
    const QString folder = m_set.home->filePath("out");
    // Exports into a new "out" folder, which must not exist afterwards.
    QVERIFY(!service->exportParams(folder));
    QCOMPARE(service->statusText(), status);
    QCOMPARE(service->lastOperationText(), lastOperation);
    QVERIFY(!service->lastOperationOk());
    QVERIFY(!service->running());
    if (!logLine.isEmpty())
        QVERIFY2(service->logText().contains(logLine), qPrintable(service->logText()));
    QVERIFY(!QFileInfo::exists(folder)); // nothing written
}

void TestHc32ParamService::deviceFileNamesStayInTheFolder()
{
    // The folder every export in this test writes into.
    const QString folder = m_set.home->filePath("safe");
    auto service = newService();
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 13));

    // A name that climbs two folders up.
    onBoard(13, [](SimParamBoard &b) { b.bodyFileName = "../../escape.param"; });
    QVERIFY(service->exportParams(folder));
    // The slashes and the leading dot become underscores, so the file stays inside the folder.
    QVERIFY(QFile::exists(folder + "/_._.._escape.param"));
    QVERIFY(!QFile::exists(m_set.home->filePath("escape.param")));
    // Neither the home folder nor its parent received escape.param.
    QVERIFY(!QFile::exists(QFileInfo(m_set.home->path()).dir().filePath("escape.param")));

    onBoard(13, [](SimParamBoard &b) { b.bodyFileName = R"(a\b:c*d?e"f<g>h|i)"; });
    QVERIFY(service->exportParams(folder));
    QVERIFY(QFile::exists(folder + "/a_b_c_d_e_f_g_h_i"));

    // ".." names no file: refused, nothing written.
    onBoard(13, [](SimParamBoard &b) { b.bodyFileName = ".."; });
    // Files counted before, so the refusal can be shown to write nothing.
    const int before = int(QDir(folder).entryList(QDir::Files).size());
    QVERIFY(!service->exportParams(folder));
    QCOMPARE(service->statusText(), QStringLiteral("导出失败"));
    QCOMPARE(int(QDir(folder).entryList(QDir::Files).size()), before);

    // The main board's record name is cleaned the same way.
    service->disconnectDevice();
    // Set before the connect, so the main board's record carries this name from the start.
    onBoard(0, [](SimParamBoard &b) { b.bodyFileName = "/tmp/abs.param"; });
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 0));
    QVERIFY(service->exportParams(folder));
    // The leading slash and the inner slash become underscores.
    QVERIFY(QFile::exists(folder + "/_tmp_abs.param"));
    onBoard(0, [](SimParamBoard &b) { b.bodyFileName = "."; });
    QVERIFY(!service->exportParams(folder));
    // "." is refused on the main board as well, with the main board's failure status.
    QCOMPARE(service->statusText(), QStringLiteral("主控板参数导出失败"));
}

// A user without a Downloads folder exports into the home folder itself (the
// default save folder): a board whose record carries the name of a file the
// shell or the desktop reads at start, of a Windows device or one Windows
// would shorten, is saved under that name made safe, and the user's own file
// of that name stays as it was.
void TestHc32ParamService::aDeviceNameNeverNamesAFileOfTheHome_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("deviceName");
    QTest::addColumn<QString>("saved");
    // Each row gives the mode, the name the board's record carries, and the name the export must
    // use.
    QTest::newRow("main board, .bashrc") << 0 << QByteArray(".bashrc") << "_bashrc";
    QTest::newRow("thumb, .profile") << 10 << QByteArray(".profile") << "_profile";
    QTest::newRow("index, a device") << 11 << QByteArray("NUL.param") << "NUL_.param";
    QTest::newRow("wrist, a trailing dot") << 15 << QByteArray("x.param.") << "x.param_";
}

void TestHc32ParamService::aDeviceNameNeverNamesAFileOfTheHome()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, deviceName);
    QFETCH(QString, saved);
    const QString home = m_set.home->path(); // the test's HOME, without Downloads
    // Without Downloads, the default save folder is the home folder itself.
    QCOMPARE(defaultSaveFolder(), home);
    const QByteArray mine = "echo the user's own start file\n";
    // The user's own file under the device's name exists before the export.
    QVERIFY(!writeFile(QString::fromLatin1(deviceName), mine).isEmpty());
    QByteArray body;
    onBoard(mode, [&](SimParamBoard &b) {
        b.bodyFileName = deviceName;
        body = b.body;
    });
    QVERIFY(!body.isEmpty());

    auto service = newService();
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, mode));
    // An empty save path makes the export use the default folder.
    service->setSavePath(QString());
    QVERIFY2(service->exportParams(), seen(*service).constData());
    QCOMPARE(service->lastOperationText(), QStringLiteral("导出成功：%1").arg(saved));
    QCOMPARE(service->savePath(), home);

    // The user's file must still hold exactly what was written.
    QFile own(QDir(home).filePath(QString::fromLatin1(deviceName)));
    QVERIFY(own.open(QIODevice::ReadOnly));
    QCOMPARE(own.readAll(), mine);
    QFile exported(QDir(home).filePath(saved));
    QVERIFY(exported.open(QIODevice::ReadOnly));
    QCOMPARE(exported.readAll(), body);
    // Nothing else was made in the home folder, hidden or not.
    QStringList both{QString::fromLatin1(deviceName), saved};
    std::sort(both.begin(), both.end());
    QCOMPARE(QDir(home).entryList(QDir::Files | QDir::Hidden, QDir::Name), both);
}

void TestHc32ParamService::waitsEndAtTheirDeadlineWhileForeignFramesKeepComing()
{
    // The main board answers nothing of the parameter protocol but keeps
    // sending other frames every 20 ms: each frame would restart the time-out.
    onBoard(0, [](SimParamBoard &b) {
        // The assignment replaces any earlier silences with these three.
        b.faults.silentRequests = {SimParam::MainInfo, SimParam::MainRecord, SimParam::MainImportBegin};
    });
    auto service = newService();
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 0));
    // Noise frames every 20 ms from the main board.
    m_set.glove->call([](GloveSimulator &sim) { hc32ParamBoard(sim, 0)->setNoisePeriod(sim, 20); });

    QElapsedTimer clock;
    clock.start();
    service->refreshParams();
    const qint64 readMs = clock.elapsed();
    QCOMPARE(service->statusText(), QStringLiteral("已连接，参数记录未返回"));
    // A single row naming the record timeout.
    QCOMPARE(service->productionRecordRows(), QStringList({"主控板记录读取超时"}));
    // Version 0.9 s, MainInfo 0.7 s and MainRecord 0.9 s, each doubled at most.
    QVERIFY2(readMs >= 2000 && readMs < 2 * (900 + 700 + 900) + 3000, qPrintable(QString::number(readMs)));

    // A 4-byte body, small enough that only the waits decide the time.
    const QString path = writeFile("n.param", "body");
    QVERIFY(!path.isEmpty());
    clock.restart();
    QVERIFY(!service->importParams(path));
    QCOMPARE(service->statusText(), QStringLiteral("F4A0 command 30205 ACK timeout"));
    // The stream stop waits for quiet up to ~3 s first; BEGIN at most 2 x 1.2 s.
    QVERIFY2(clock.elapsed() < 4000 + 2400 + 3000, qPrintable(QString::number(clock.elapsed())));
    // The noise period is set back to 0 before cleanup checks the glove.
    m_set.glove->call([](GloveSimulator &sim) { hc32ParamBoard(sim, 0)->setNoisePeriod(sim, 0); });
}

void TestHc32ParamService::batchConnectAndImport()
{
    auto service = newService();
    // A new service is not connected and has an empty log.
    QCOMPARE(service->statusText(), QStringLiteral("Not connected"));
    QVERIFY(service->logText().isEmpty());
    // A batch connect to module 13, the ring finger.
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 13));
    QCOMPARE(service->statusText(), QStringLiteral("已连接，准备批量导入"));
    QCOMPARE(service->progress(), 100);
    QVERIFY(!service->running());
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QStringLiteral("Hc32BatchParamPage"));
    QVERIFY(service->logText().contains(QStringLiteral("切换 4A0 透传通道 13")));
    // Time for a parameter read to show up on the glove had one been started.
    QTest::qWait(200);
    QCOMPARE(countFrames(units(), 1), 0); // no parameter read follows a batch connect

    // A 3000-byte body for the ring finger module.
    const QString path = writeFile("ring.param", pattern(3000, 13));
    QVERIFY(!path.isEmpty());
    QVERIFY(service->importParams(path));
    QCOMPARE(service->statusText(), QStringLiteral("参数导入完成：ring.param"));
    QVERIFY(service->logText().contains(QStringLiteral("正在导入：ring.param")));

    service->disconnectDevice();
    QCOMPARE(service->statusText(), QStringLiteral("Disconnected"));
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());
    int target = -1;
    m_set.glove->call([&](GloveSimulator &sim) { target = sim.passthroughTarget(); });
    QCOMPARE(target, 0);

    // A port that does not exist.
    QVERIFY(!service->connectDeviceForBatch(QStringLiteral("COM99"), kBaud, 0));
    QVERIFY(!service->connected());
    QCOMPARE(service->progress(), 0);
    QVERIFY(!service->running());
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM99")).isEmpty());
}

// Runs the tests under a QCoreApplication, with no GUI; the moc include that follows is needed
// because the Q_OBJECT class lives in this .cpp.
QTEST_GUILESS_MAIN(TestHc32ParamService)
#include "test_hc32_param_service.moc"
