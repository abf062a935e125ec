// The batch import and the joint-calibration import against a simulated
// glove on a real pseudo-terminal: matched modules imported one by one and
// copied into the main board's flash one channel at a time (the frames,
// their order and spacing as the glove received them, the soft restart after
// the last channel only, the extra debug log), a module without calibration,
// a restart that cannot be written, a first attempt that fails, a device
// that fails twice, a refresh channel that fails, a board that never answers
// the refresh, the debug log's outside texts, only the main board's own
// file, no match and a failed version read; the joint file in several pieces
// with its progress, a commit that is never acknowledged and is found by the
// read-back, a CRC check that does not match or reports a status, and files
// refused before anything is sent.
//
// The glove runs on its own thread; the service runs here, in the test's main
// thread, as it runs in the window's and in the unattended jobs.

#include "link/SerialPortCoordinator.h"
#include "sim/glove/SimVersionPayload.h"
#include "tests/board/BatchTestSupport.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/ThreadGapMeter.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace BatchTest;
using SimWire::HostUnit;

namespace {

constexpr quint16 kFlashRefresh = 0x7603;
constexpr quint16 kTargetImportBegin = 0x75A8;
constexpr quint16 kJointReadBack = 0x761C;

// Collects every value progress takes, in order, into values.
void followProgress(Hc32BatchParamService &service, QList<int> &values)
{
    QObject::connect(&service, &Hc32BatchParamService::progressChanged, &service,
                     [&values, &service] { values << service.progress(); });
}

} // namespace

class TestHc32BatchImport : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void importsModulesAndRefreshesTheMainBoard();
    void moduleWithoutCalibrationAndAnUnwrittenRestart();
    void firstAttemptFailsSecondSucceeds();
    void deviceThatFailsTwiceStopsTheRefresh();
    void refreshChannelThatFails();
    void boardThatNeverAnswersTheRefresh();
    void debugLogWritesOutsideTextsEscaped();
    void onlyTheMainBoardsOwnFile();
    void nothingToImport();
    void aFileNoImportTakesRefusesTheBatchBeforeAnyWrite_data();
    void aFileNoImportTakesRefusesTheBatchBeforeAnyWrite();

    void jointFileInPiecesWithProgress();
    void commitNeverAcknowledgedIsFoundByTheReadBack();
    void crcCheckMismatchIsRetried();
    void crcCheckStatusIsLogged();
    void jointFilesRefusedBeforeAnythingIsSent_data();
    void jointFilesRefusedBeforeAnythingIsSent();
    void largestJointFile();

private:
    std::unique_ptr<Hc32BatchParamService> connected();
    QString writeModuleFile(int row, int number, const QByteArray &bytes);
    QList<HostUnit> units() { return m_glove->record().units(); }

    std::unique_ptr<GlovePorts> m_dir;
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<GloveSimThread> m_glove;
    QString m_debugLog;
};

void TestHc32BatchImport::init()
{
    m_dir = std::make_unique<GlovePorts>();
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid() && m_files->isValid());
    m_debugLog = QDir(m_dir->path()).filePath(QStringLiteral("debug/batch.log"));
    qputenv(Hc32BatchParamService::kDebugLogVariable, m_debugLog.toUtf8());
    QString error;
    QVERIFY2((m_glove = m_dir->openGlove(kPort, &error)), qPrintable(error));
    changeIdentity(*m_glove, [](SimGloveIdentity &id) { id.setModuleOffline(5); });
}

void TestHc32BatchImport::cleanup()
{
    QString why;
    if (m_glove)
        QVERIFY2(programKeptItsOutput(*m_glove, &why), qPrintable(why));
    m_glove.reset();
    m_files.reset();
    m_dir.reset();
    qunsetenv(Hc32BatchParamService::kDebugLogVariable);
}

std::unique_ptr<Hc32BatchParamService> TestHc32BatchImport::connected()
{
    auto service = std::make_unique<Hc32BatchParamService>();
    service->setFolderPath(m_files->path());
    if (!service->connectDevice(kPort, kBaud) || !waitConnected(*service))
        return nullptr;
    m_glove->clearRecord();
    return service;
}

QString TestHc32BatchImport::writeModuleFile(int row, int number, const QByteArray &bytes)
{
    const QString prefix = row == 6 ? QStringLiteral("TX") : QStringLiteral("RX");
    const QString path = QDir(m_files->path())
                             .filePath(QStringLiteral("%1_%2_%3.param").arg(prefix, serialOf(*m_glove, row)).arg(number));
    return writeFile(path, bytes) ? path : QString();
}

void TestHc32BatchImport::importsModulesAndRefreshesTheMainBoard()
{
    const QByteArray thumbBody = pattern(1500, 1);
    const QByteArray ringBody = pattern(700, 2);
    QVERIFY(!writeModuleFile(0, 3, thumbBody).isEmpty());
    QVERIFY(!writeModuleFile(3, 8, ringBody).isEmpty());
    auto service = connected();
    QVERIFY(service);

    QList<int> progress;
    followProgress(*service, progress);
    QSignalSpy started(service.get(), &Hc32BatchParamService::f4a0RefreshStarted);
    QSignalSpy finished(service.get(), &Hc32BatchParamService::f4a0RefreshFinished);
    QVERIFY(service->importAll());
    QVERIFY(!service->running());

    const QString done = QStringLiteral("4A0本地Flash写入完成，共成功导入2条标定参数，已发送软重启");
    QCOMPARE(service->statusText(), QStringLiteral("批量导入完成，已写入4A0本地2条"));
    QCOMPARE(service->f4a0RefreshText(), done);
    QCOMPARE(started.count(), 1);
    QCOMPARE(started.first().first().toString(), QStringLiteral("正在将2条460标定参数重新导入4A0本地Flash..."));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toString(), done);
    // Two matched devices: 60 after the first, 100 after the second.
    QCOMPARE(progress.first(), 0);
    QVERIFY2(progress.contains(60) && progress.last() == 100, qPrintable(QString::number(progress.size())));
    QCOMPARE(service->progress(), 100);

    QCOMPARE(rowField(*service, 0, 4), QStringLiteral("成功"));
    QCOMPARE(rowField(*service, 0, 5), QStringLiteral("已导入"));
    QCOMPARE(rowField(*service, 3, 4), QStringLiteral("成功"));
    QCOMPARE(rowField(*service, 1, 4), QStringLiteral("跳过"));
    QCOMPARE(rowField(*service, 1, 5), QStringLiteral("没有匹配PARAM"));
    QCOMPARE(rowField(*service, 5, 5), QStringLiteral("未读取到SN"));
    QCOMPARE(rowField(*service, 6, 5), QStringLiteral("没有匹配PARAM"));
    QVERIFY(service->connected());

    // The modules hold the files; the main board copied them.
    QByteArray thumbStored, ringStored, thumbCopy;
    m_glove->call([&](GloveSimulator &sim) {
        thumbStored = hc32ParamBoard(sim, 10)->body;
        ringStored = hc32ParamBoard(sim, 13)->body;
        thumbCopy = localCalibStore(sim)->record(0).data;
    });
    QCOMPARE(thumbStored, thumbBody);
    QCOMPARE(ringStored, ringBody);
    QCOMPARE(thumbCopy, thumbBody);

    // On the wire: both imports, then one refresh per channel, thumb first,
    // at least 3000 ms apart, and one restart after the last one only. What
    // came before what is judged by the record's order: a glove that reads
    // late takes frames sent apart in one read, under one time stamp.
    const QList<HostUnit> all = units();
    const QList<HostUnit> imports = framesOf(all, kTargetImportBegin);
    const QList<HostUnit> refreshes = framesOf(all, kFlashRefresh);
    const QList<HostUnit> restarts = restartsOf(all);
    QVERIFY(imports.size() >= 2);
    QCOMPARE(refreshes.size(), 2);
    QCOMPARE(refreshes[0].payload, QByteArray::fromHex("01010000"));
    QCOMPARE(refreshes[1].payload, QByteArray::fromHex("08010000"));
    QVERIFY(!refreshes[0].hostMarker && !refreshes[1].hostMarker);
    const QList<int> refreshPlaces = placesOf(all, goodFrame(kFlashRefresh));
    QVERIFY(placesOf(all, goodFrame(kTargetImportBegin)).last() < refreshPlaces[0]);
    // The pause begins once the program has the board's answer to the first
    // refresh, which the glove gives only after reading all of it: its time
    // stamp is no later than the pause's start.
    const qint64 gapMs = (refreshes[1].firstUs - refreshes[0].lastUs) / 1000;
    QVERIFY2(gapMs >= 3000 && gapMs < 10000, qPrintable(QString::number(gapMs)));
    QCOMPARE(restarts.size(), 1);
    QVERIFY(placesOf(all, isRestart).last() > refreshPlaces[1]);
    QCOMPARE(restarts[0].p0(), 0.0f);
    // Pass-through left before each refresh: the exit frames come right before it.
    int exitsBefore = 0;
    for (int i = refreshPlaces[0] + 1; i < refreshPlaces[1]; ++i)
        exitsBefore += all[i].isCommand(35000) && all[i].p0() == 0.0f ? 1 : 0;
    QCOMPARE(exitsBefore, 6);

    const QStringList log = messages(service->logText());
    QCOMPARE(log.first(), QStringLiteral("开始批量导入：%1").arg(QDir::toNativeSeparators(m_files->path())));
    QVERIFY(log.contains(QStringLiteral("大拇指同步4A0本地Flash：4A0本地Flash写入完成，共成功导入1条标定参数，等待统一重启")));
    QVERIFY(log.contains(QStringLiteral("无名指同步4A0本地Flash：4A0本地Flash写入完成，共成功导入1条标定参数，已发送软重启")));
    QVERIFY(log.contains(QStringLiteral("大拇指 准备连接，模式10")));
    QVERIFY(log.contains(QStringLiteral("无名指 连接结果：成功，状态：已连接，准备批量导入")));
    QVERIFY(log.contains(QStringLiteral("无名指 导入成功")));
    QVERIFY(!log.filter(QStringLiteral("大拇指 校验明细：[")).isEmpty());
    QCOMPARE(log.last(), QStringLiteral("批量导入完成，已写入4A0本地2条"));
    QVERIFY(!service->logText().contains(QStringLiteral("refresh")));

    // The debug lines went to the extra log file only.
    const QStringList debug = messages(readText(m_debugLog));
    const QStringList expected{
        QStringLiteral("refresh start mask=0x1 port=COM7 baud=921600"),
        QStringLiteral("refresh attempt=1 reply=0 done=0x1 pending=0x0 detail=0x0"),
        QStringLiteral("refresh success written=1 noCalib=0x0 done=0x1"),
        QStringLiteral("refresh start mask=0x8 port=COM7 baud=921600"),
        QStringLiteral("refresh attempt=1 reply=0 done=0x8 pending=0x0 detail=0x0"),
        QStringLiteral("refresh success written=1 noCalib=0x0 done=0x8"),
    };
    QCOMPARE(debug, expected);
}

void TestHc32BatchImport::moduleWithoutCalibrationAndAnUnwrittenRestart()
{
    // The ring module is not calibrated: the main board marks it in the
    // detail word. After each answer the line stalls for a while, so the
    // restart after the last channel cannot be written.
    changeIdentity(*m_glove, [](SimGloveIdentity &id) {
        id.setModuleOffline(5);
        id.setCalibrated(3, false);
    });
    m_glove->call([](GloveSimulator &sim) { deviceInfoBoard(sim)->switches.stallHostAfterSuccessMs = 2000; });
    QVERIFY(!writeModuleFile(0, 1, pattern(300, 3)).isEmpty());
    QVERIFY(!writeModuleFile(3, 1, pattern(300, 4)).isEmpty());
    auto service = connected();
    QVERIFY(service);
    QVERIFY(service->importAll());
    const QStringList log = messages(service->logText());
    QVERIFY2(log.contains(QStringLiteral("无名指同步4A0本地Flash：4A0本地Flash写入完成，共成功导入0条；无名指没有标定参数，"
                                         "软重启发送失败")),
             qPrintable(log.join('\n')));
    // The final message says the restart did not go out.
    QCOMPARE(service->f4a0RefreshText(), QStringLiteral("4A0本地Flash写入完成，共成功导入1条标定参数，软重启发送失败"));
    QCOMPARE(service->statusText(), QStringLiteral("批量导入完成，已写入4A0本地1条"));
    QVERIFY(messages(readText(m_debugLog)).contains(QStringLiteral("refresh success written=0 noCalib=0x8 done=0x0")));
}

void TestHc32BatchImport::firstAttemptFailsSecondSucceeds()
{
    // The index module refuses the import header until the row says it
    // is being retried.
    m_glove->call([](GloveSimulator &sim) { hc32ParamBoard(sim, 11)->faults.ackStatus[kTargetImportBegin] = 5; });
    QVERIFY(!writeModuleFile(1, 1, pattern(200, 5)).isEmpty());
    auto service = connected();
    QVERIFY(service);
    QStringList statuses;
    connect(service.get(), &Hc32BatchParamService::deviceRowsChanged, service.get(), [&] {
        const QString status = rowField(*service, 1, 4);
        if (statuses.isEmpty() || statuses.last() != status)
            statuses << status;
        if (status == QStringLiteral("重试中"))
            m_glove->call([](GloveSimulator &sim) { hc32ParamBoard(sim, 11)->faults.ackStatus.clear(); });
    });
    QVERIFY(service->importAll());
    // The table is read again first ("待匹配", "已匹配"), then the import.
    QCOMPARE(statuses.mid(statuses.indexOf(QStringLiteral("导入中"))), (QStringList{"导入中", "重试中", "成功"}));
    QCOMPARE(rowField(*service, 1, 5), QStringLiteral("已导入，第2次成功"));
    const QStringList log = messages(service->logText());
    QVERIFY(log.contains(QStringLiteral("食指 第1次导入失败：Command 30120 error 5")));
    QVERIFY(log.contains(QStringLiteral("食指 第2次重试")));
    QCOMPARE(service->statusText(), QStringLiteral("批量导入完成，已写入4A0本地1条"));
}

void TestHc32BatchImport::deviceThatFailsTwiceStopsTheRefresh()
{
    m_glove->call([](GloveSimulator &sim) { hc32ParamBoard(sim, 13)->faults.ackStatus[kTargetImportBegin] = 5; });
    QVERIFY(!writeModuleFile(0, 1, pattern(200, 6)).isEmpty());
    QVERIFY(!writeModuleFile(3, 1, pattern(200, 7)).isEmpty());
    auto service = connected();
    QVERIFY(service);
    QSignalSpy started(service.get(), &Hc32BatchParamService::f4a0RefreshStarted);
    QVERIFY(!service->importAll());
    QCOMPARE(service->statusText(), QStringLiteral("批量导入存在失败：1/2"));
    QCOMPARE(rowField(*service, 0, 4), QStringLiteral("成功"));
    QCOMPARE(rowField(*service, 3, 4), QStringLiteral("失败"));
    QCOMPARE(rowField(*service, 3, 5), QStringLiteral("Command 30120 error 5"));
    QCOMPARE(service->progress(), 100);
    QCOMPARE(started.count(), 0);
    QVERIFY(framesOf(units(), kFlashRefresh).isEmpty());
    QVERIFY(restartsOf(units()).isEmpty());
    QVERIFY(messages(service->logText()).contains(QStringLiteral("无名指 导入失败：Command 30120 error 5")));
}

void TestHc32BatchImport::refreshChannelThatFails()
{
    // The thumb's copy fails at the flash write in every request; the ring's works.
    m_glove->call([](GloveSimulator &sim) {
        SimReimportSwitches &s = deviceInfoBoard(sim)->switches;
        s.failMask = 0x01;
        s.failStage = 2;
        s.failStatus = 5;
        s.internalState = 7;
        s.retryCount = 2;
    });
    QVERIFY(!writeModuleFile(0, 1, pattern(200, 8)).isEmpty());
    QVERIFY(!writeModuleFile(3, 1, pattern(200, 9)).isEmpty());
    auto service = connected();
    QVERIFY(service);
    QVERIFY(!service->importAll());
    const QString thumbText = QStringLiteral("4A0本地Flash写入失败：失败通道 大拇指，已写入 -，未完成 大拇指，"
                                             "失败阶段：写入4A0本地Flash，原因：Flash读写或写后读回校验失败，重试2次，"
                                             "错误码5，detail=0x22010700");
    const QString ringText = QStringLiteral("4A0本地Flash写入完成，共成功导入1条标定参数，已发送软重启");
    QCOMPARE(service->f4a0RefreshText(),
             QStringLiteral("4A0本地Flash写入部分失败，已成功1条。详情：%1；%2").arg(thumbText, ringText));
    QCOMPARE(service->statusText(), QStringLiteral("批量导入完成，已写入4A0本地1条，部分通道失败"));
    // Three requests for the thumb, 300 ms apart, then the ring's; the
    // restart still follows the last channel.
    const QList<HostUnit> refreshes = framesOf(units(), kFlashRefresh);
    QCOMPARE(refreshes.size(), 4);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(quint8(refreshes[i].payload.at(0)), quint8(0x01));
    QCOMPARE(quint8(refreshes[3].payload.at(0)), quint8(0x08));
    QVERIFY((refreshes[1].firstUs - refreshes[0].lastUs) / 1000 >= 300);
    QCOMPARE(restartsOf(units()).size(), 1);
    QVERIFY(messages(readText(m_debugLog))
                .contains(QStringLiteral("refresh failed reply=5 done=0x0 remain=0x1 pending=0x1 detail=0x22010700")));
}

// Every matched file is checked before the first board is told anything:
// one that no import takes (empty, or larger than its board keeps) refuses
// the whole batch, wherever it stands in the table. No module is selected,
// no parameter message goes out, no board stores anything, and the main
// board's local copies are not refreshed (nothing changed that they copy).
void TestHc32BatchImport::aFileNoImportTakesRefusesTheBatchBeforeAnyWrite_data()
{
    QTest::addColumn<int>("badRow");
    QTest::addColumn<int>("badSize");
    QTest::addColumn<int>("most"); // what the bad row's board takes
    // The last matched file: six modules would be written before it.
    QTest::newRow("main board's file one byte too large") << 6 << 32505 << 32504;
    QTest::newRow("wrist's file empty") << 5 << 0 << 16384;
    QTest::newRow("middle finger's file one byte too large") << 2 << 16385 << 16384;
}

void TestHc32BatchImport::aFileNoImportTakesRefusesTheBatchBeforeAnyWrite()
{
    QFETCH(int, badRow);
    QFETCH(int, badSize);
    QFETCH(int, most);
    changeIdentity(*m_glove, [](SimGloveIdentity &id) { id = SimGloveIdentity::q9(); }); // all six modules on line
    const QList<int> boards{0, 10, 11, 12, 13, 14, 15};
    QList<QByteArray> bodies;
    m_glove->call([&](GloveSimulator &sim) {
        for (int board : boards)
            bodies << hc32ParamBoard(sim, board)->body;
    });
    for (int row = 0; row < 7; ++row)
        QVERIFY(!writeModuleFile(row, 1, row == badRow ? QByteArray(badSize, 'x') : pattern(300 + row, row)).isEmpty());
    auto service = connected();
    QVERIFY(service);
    QCOMPARE(service->validSnCount(), 7);
    QSignalSpy started(service.get(), &Hc32BatchParamService::f4a0RefreshStarted);

    QVERIFY(!service->importAll());
    QVERIFY(!service->running());
    const QString refusal = QStringLiteral("File size must be 1~%1 bytes").arg(most);
    QCOMPARE(service->statusText(), QStringLiteral("批量导入存在失败：0/7"));
    for (int row = 0; row < 7; ++row) {
        QCOMPARE(rowField(*service, row, 4), row == badRow ? QStringLiteral("失败") : QStringLiteral("已匹配"));
        if (row == badRow)
            QCOMPARE(rowField(*service, row, 5), refusal);
    }
    const QStringList log = messages(service->logText());
    QVERIFY(log.contains(QStringLiteral("%1 导入失败：%2").arg(Hc32BatchParamService::deviceName(badRow), refusal)));
    QVERIFY(log.filter(QStringLiteral(" 准备连接，模式")).isEmpty());
    QCOMPARE(started.count(), 0);

    // What the glove received: the version read of the main board, nothing else.
    const QList<HostUnit> received = units();
    for (int target = GloveSimulator::kFirstModule; target <= GloveSimulator::kLastModule; ++target)
        QVERIFY2(m_glove->record().receivedBytesFor(target).isEmpty(), qPrintable(QString::number(target)));
    for (const HostUnit &unit : received) {
        QVERIFY2(!(unit.kind == HostUnit::Frame && unit.command >= 0x75A8 && unit.command <= 0x7607),
                 qPrintable(QStringLiteral("parameter message 0x%1").arg(unit.command, 0, 16)));
        if (unit.isCommand(GloveSimulator::kPassthroughSelect))
            QCOMPARE(unit.p0(), 0.0f);
    }
    QVERIFY(restartsOf(received).isEmpty());
    QList<int> saves;
    QList<QByteArray> after;
    m_glove->call([&](GloveSimulator &sim) {
        for (int board : boards) {
            saves << hc32ParamBoard(sim, board)->saves;
            after << hc32ParamBoard(sim, board)->body;
        }
    });
    QCOMPARE(saves, QList<int>(boards.size(), 0));
    QCOMPARE(after, bodies);
}

void TestHc32BatchImport::boardThatNeverAnswersTheRefresh()
{
    m_glove->call([](GloveSimulator &sim) { deviceInfoBoard(sim)->switches.unanswered = -1; });
    QVERIFY(!writeModuleFile(2, 1, pattern(200, 10)).isEmpty());
    auto service = connected();
    QVERIFY(service);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!service->importAll());
    QVERIFY(clock.elapsed() >= 3 * 15000);
    const QString text = QStringLiteral("4A0本地Flash写入失败：通道 中指 超时未收到应答（已重试3次，每次等待15000ms），"
                                        "这通常发生在前一路同步刚结束后设备仍忙碌时");
    QCOMPARE(service->f4a0RefreshText(), QStringLiteral("4A0本地Flash写入部分失败，已成功0条。详情：%1").arg(text));
    QCOMPARE(framesOf(units(), kFlashRefresh).size(), 3);
    QVERIFY(restartsOf(units()).isEmpty());
    QCOMPARE(messages(readText(m_debugLog)).filter(QStringLiteral("refresh timeout attempt=")).size(), 3);
}

// The extra debug log is a file the service writes like its own log: a
// port named with a terminal control and a carriage return (a name from the
// system's port list) is written escaped, within its line.
void TestHc32BatchImport::debugLogWritesOutsideTextsEscaped()
{
    const QString port = QStringLiteral("COM7\x1B[2J\r[refresh success]");
    m_glove.reset();
    QString error;
    QVERIFY2((m_glove = m_dir->openGlove(port, &error)), qPrintable(error));
    changeIdentity(*m_glove, [](SimGloveIdentity &id) { id.setModuleOffline(5); });
    QVERIFY(!writeModuleFile(0, 1, pattern(200, 14)).isEmpty());
    Hc32BatchParamService service;
    service.setFolderPath(m_files->path());
    QVERIFY(service.connectDevice(port, kBaud) && waitConnected(service));
    QVERIFY2(service.importAll(), qPrintable(service.statusText()));

    const QString debug = readText(m_debugLog);
    QVERIFY2(!debug.contains(QLatin1Char('\x1B')) && !debug.contains(QLatin1Char('\r')), qPrintable(debug));
    QCOMPARE(messages(debug),
             (QStringList{QStringLiteral("refresh start mask=0x1 port=COM7\\x1B[2J\\r[refresh success] baud=921600"),
                          QStringLiteral("refresh attempt=1 reply=0 done=0x1 pending=0x0 detail=0x0"),
                          QStringLiteral("refresh success written=1 noCalib=0x0 done=0x1")}));
}

void TestHc32BatchImport::onlyTheMainBoardsOwnFile()
{
    const QByteArray body = pattern(2100, 11);
    QVERIFY(!writeModuleFile(6, 2, body).isEmpty());
    auto service = connected();
    QVERIFY(service);
    QSignalSpy started(service.get(), &Hc32BatchParamService::f4a0RefreshStarted);
    QVERIFY(service->importAll());
    QCOMPARE(service->statusText(), QStringLiteral("批量导入完成：1/1"));
    QCOMPARE(rowField(*service, 6, 4), QStringLiteral("成功"));
    QCOMPARE(started.count(), 0);
    QVERIFY(service->f4a0RefreshText().isEmpty());
    QVERIFY(framesOf(units(), kFlashRefresh).isEmpty());
    QByteArray stored;
    m_glove->call([&](GloveSimulator &sim) { stored = hc32ParamBoard(sim, 0)->body; });
    QCOMPARE(stored, body);
}

void TestHc32BatchImport::nothingToImport()
{
    QVERIFY(writeFile(QDir(m_files->path()).filePath(QStringLiteral("RX_%1_1.param").arg(QString(24, 'B'))), "x"));
    auto service = connected();
    QVERIFY(service);
    QVERIFY(!service->importAll());
    QCOMPARE(service->statusText(), QStringLiteral("没有匹配到可导入PARAM文件"));
    QVERIFY(!service->running());
    // No line after the version read's own.
    QVERIFY(messages(service->logText()).last().startsWith(QStringLiteral("读取Send_Version成功")));

    // A board that no longer gives its aggregate answer: the rows stay.
    QVERIFY(!writeModuleFile(0, 1, pattern(100, 12)).isEmpty());
    QVERIFY(service->scanFolder());
    const QStringList rows = service->deviceRows();
    m_glove->call([](GloveSimulator &sim) {
        sim.board(GloveSimulator::kMainBoard).versionPayload = SimVersionPayload::shortForm(251512);
    });
    QVERIFY(!service->importAll());
    QCOMPARE(service->statusText(), QStringLiteral("读取Send_Version失败"));
    QCOMPARE(service->deviceRows(), rows);
    QVERIFY(framesOf(units(), kTargetImportBegin).isEmpty());
}

// ---- joint calibration --------------------------------------------------------

void TestHc32BatchImport::jointFileInPiecesWithProgress()
{
    const QByteArray file = pattern(2500, 13);
    const QString name = QStringLiteral("joint_calibration_2500.param");
    const QString path = QDir(m_files->path()).filePath(name);
    QVERIFY(writeFile(path, file));
    auto service = connected();
    QVERIFY(service);
    service->setOtherParamFilePath(path);
    QList<int> progress;
    followProgress(*service, progress);
    QSignalSpy running(service.get(), &Hc32BatchParamService::runningChanged);
    QVERIFY(service->importOtherParam());
    QCOMPARE(progress, (QList<int>{0, 33, 62, 75, 85, 100}));
    QCOMPARE(running.count(), 2);
    QCOMPARE(service->otherParamStatusText(), QStringLiteral("联合参数导入成功：%1").arg(name));
    QCOMPARE(service->statusText(), service->otherParamStatusText());
    const QStringList log = messages(service->logText());
    QVERIFY(log.contains(QStringLiteral("开始导入联合标定参数：%1，2500字节").arg(name)));
    QVERIFY(log.contains(QStringLiteral("联合参数导入第1次尝试")));
    QCOMPARE(log.last(), QStringLiteral("联合参数导入成功：%1").arg(name));

    QList<SimJointPiece> pieces;
    QList<QByteArray> begins;
    QByteArray stored;
    int commits = 0;
    m_glove->call([&](GloveSimulator &sim) {
        pieces = jointImportBoard(sim)->pieces;
        begins = jointImportBoard(sim)->beginPayloads;
        commits = jointImportBoard(sim)->commits;
        stored = localCalibStore(sim)->record(SimLocalCalib::kJointChannel).data;
    });
    QCOMPARE(pieces.size(), 3);
    QCOMPARE(pieces[0].offset, 0u);
    QCOMPARE(pieces[1].offset, 1024u);
    QCOMPARE(pieces[2].offset, 2048u);
    QCOMPARE(pieces[0].length, quint16(1024));
    QCOMPARE(pieces[2].length, quint16(452));
    QCOMPARE(begins.size(), 1);
    QCOMPARE(SimWire::readLe32(begins[0], 0), 2500u);
    QCOMPARE(SimWire::readLe32(begins[0], 4), SimWire::crc32(1, file));
    QCOMPARE(begins[0].mid(16, name.size()), name.toLatin1());
    QCOMPARE(commits, 1);
    QCOMPARE(stored, file);
    // Everything went to the main board with its own marker, in order.
    const QList<HostUnit> all = units();
    QList<quint16> order;
    for (const HostUnit &unit : all)
        if (unit.kind == HostUnit::Frame && !unit.hostMarker && unit.command >= 0x7604 && unit.command <= 0x7607)
            order << unit.command;
    QCOMPARE(order, (QList<quint16>{0x7604, 0x7605, 0x7605, 0x7605, 0x7606, 0x7607}));
    QVERIFY(framesOf(all, kJointReadBack).isEmpty());
}

void TestHc32BatchImport::commitNeverAcknowledgedIsFoundByTheReadBack()
{
    m_glove->call([](GloveSimulator &sim) { jointImportBoard(sim)->switches.acks[SimJoint::kCommit].silent = true; });
    const QByteArray file = pattern(1300, 14);
    const QString path = QDir(m_files->path()).filePath(QStringLiteral("joint.param"));
    QVERIFY(writeFile(path, file));
    auto service = connected();
    QVERIFY(service);
    QVERIFY(service->importOtherParam(path));
    QVERIFY(service->otherParamFilePath().isEmpty()); // an explicit path is not stored
    QCOMPARE(service->otherParamStatusText(), QStringLiteral("联合参数导入成功：joint.param"));
    const QStringList log = messages(service->logText());
    QVERIFY(log.contains(QStringLiteral("提交ACK超时后读回校验成功，确认联合参数已写入")));
    QCOMPARE(log.filter(QStringLiteral("次尝试")).size(), 1);
    const QList<HostUnit> readBacks = framesOf(units(), kJointReadBack);
    QCOMPARE(readBacks.size(), 1);
    QVERIFY(!readBacks[0].hostMarker);
    QVERIFY(readBacks[0].payload.isEmpty());
}

void TestHc32BatchImport::crcCheckMismatchIsRetried()
{
    m_glove->call([](GloveSimulator &sim) {
        SimJointSwitches &s = jointImportBoard(sim)->switches;
        s.crcLengthDelta = 1;
        s.crcXor = 0x1;
        s.crcWrongTimes = 1;
    });
    const QByteArray file = pattern(900, 15);
    const QString path = QDir(m_files->path()).filePath(QStringLiteral("j.param"));
    QVERIFY(writeFile(path, file));
    auto service = connected();
    QVERIFY(service);
    service->setOtherParamFilePath(path);
    QVERIFY(service->importOtherParam(QStringLiteral("  ")));
    const QString mismatch = QStringLiteral("导入CRC不一致，设备长度=901 CRC=0x%1")
                                 .arg(QString::number(SimWire::crc32(1, file) ^ 1u, 16).toUpper());
    const QStringList log = messages(service->logText());
    QVERIFY2(log.contains(QStringLiteral("联合参数导入第1次失败：%1，准备重试").arg(mismatch)), qPrintable(log.join('\n')));
    QVERIFY(log.contains(QStringLiteral("联合参数导入第2次尝试")));
    QCOMPARE(service->otherParamStatusText(), QStringLiteral("联合参数导入成功：j.param"));
    // Both attempts sent the same begin, time stamp included, 960 ms or more apart.
    QList<HostUnit> begins = framesOf(units(), 0x7604);
    QCOMPARE(begins.size(), 2);
    QCOMPARE(begins[0].payload, begins[1].payload);
    QVERIFY((begins[1].firstUs - begins[0].lastUs) / 1000 >= 960);
}

void TestHc32BatchImport::crcCheckStatusIsLogged()
{
    // A non-zero status keeps the user text of a time-out, and the log names
    // the status; the commit's too. Every attempt fails the same way.
    m_glove->call([](GloveSimulator &sim) {
        jointImportBoard(sim)->switches.acks[SimJoint::kCrc] = SimJointAckFault{3, false, 1};
        jointImportBoard(sim)->switches.acks[SimJoint::kCommit] = SimJointAckFault{4, false, 1};
    });
    const QString path = QDir(m_files->path()).filePath(QStringLiteral("j.param"));
    QVERIFY(writeFile(path, pattern(100, 16)));
    auto service = connected();
    QVERIFY(service);
    // The first attempt fails its CRC check; the second its commit (nothing
    // stored, so the read-back cannot find it); the third succeeds.
    m_glove->call([](GloveSimulator &sim) { localCalibStore(sim)->record(SimLocalCalib::kJointChannel).data.clear(); });
    QVERIFY(service->importOtherParam(path));
    const QStringList log = messages(service->logText());
    QVERIFY(log.contains(QStringLiteral("导入CRC ACK返回状态3")));
    QVERIFY(log.contains(QStringLiteral("联合参数导入第1次失败：等待导入CRC ACK超时，准备重试")));
    QVERIFY(log.contains(QStringLiteral("导入提交ACK返回状态4")));
    QVERIFY(log.contains(QStringLiteral("联合参数导入第2次失败：等待导入提交ACK超时，准备重试")));
    QCOMPARE(service->otherParamStatusText(), QStringLiteral("联合参数导入成功：j.param"));
    QCOMPARE(framesOf(units(), kJointReadBack).size(), 3); // the second attempt's three read-back passes
}

void TestHc32BatchImport::jointFilesRefusedBeforeAnythingIsSent_data()
{
    QTest::addColumn<int>("size");     // -1: no file, -2: a folder
    QTest::addColumn<bool>("explicitPath");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty file") << 0 << true << "联合参数文件长度无效：0 字节";
    QTest::newRow("one byte too long") << 16121 << true << "联合参数文件长度无效：16121 字节";
    QTest::newRow("no file chosen") << -1 << false << "请先选择联合参数文件";
    QTest::newRow("missing file") << -1 << true << "联合参数文件打开失败";
}

void TestHc32BatchImport::jointFilesRefusedBeforeAnythingIsSent()
{
    QFETCH(int, size);
    QFETCH(bool, explicitPath);
    QFETCH(QString, text);
    const QString path = QDir(m_files->path()).filePath(QStringLiteral("joint.param"));
    if (size >= 0)
        QVERIFY(writeFile(path, QByteArray(size, '\x11')));
    auto service = connected();
    QVERIFY(service);
    const QString logBefore = service->logText();
    QSignalSpy running(service.get(), &Hc32BatchParamService::runningChanged);
    QVERIFY(!service->importOtherParam(explicitPath ? path : QString()));
    QCOMPARE(service->otherParamStatusText(), text);
    QCOMPARE(service->statusText(), text);
    QCOMPARE(running.count(), 0);
    QCOMPARE(service->logText(), logBefore);
    QTest::qWait(100);
    QVERIFY(m_glove->record().receivedBytes().isEmpty());
}

void TestHc32BatchImport::largestJointFile()
{
    const QByteArray file = pattern(16120, 17);
    const QString path = QDir(m_files->path()).filePath(QStringLiteral("big.param"));
    QVERIFY(writeFile(path, file));
    auto service = connected();
    QVERIFY(service);
    // The import runs on this (the window's) thread: a timer here must keep
    // being served while it runs (what the thread works at a stretch is the
    // import's; a stretch on a busy machine also holds the time given to other
    // programs), and no wait for written bytes may sit out its whole time-out
    // (1 s after each of the 16 pieces would be 16 s).
    ThreadGapMeter meter;
    meter.start();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(service->importOtherParam(path));
    const qint64 elapsed = clock.elapsed();
    meter.stop();
    qInfo("16120-byte joint import: %lld ms; the window's thread held %lld ms at most, "
          "its own work within that %.0f ms",
          elapsed, meter.largestGapMs(), meter.largestWorkMs());
    QVERIFY2(elapsed < 10000, qPrintable(QString::number(elapsed)));
    QVERIFY2(meter.largestWorkMs() < 500,
             qPrintable(QStringLiteral("the window's thread worked %1 ms at a stretch").arg(meter.largestWorkMs())));
    QByteArray stored;
    int pieces = 0;
    m_glove->call([&](GloveSimulator &sim) {
        stored = localCalibStore(sim)->record(SimLocalCalib::kJointChannel).data;
        pieces = int(jointImportBoard(sim)->pieces.size());
    });
    QCOMPARE(pieces, 16);
    QCOMPARE(stored, file);
}

QTEST_GUILESS_MAIN(TestHc32BatchImport)
#include "test_hc32_batch_import.moc"
