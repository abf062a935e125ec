// The local calibration export service's connection against a simulated
// glove on real pseudo-terminals: the port texts it accepts (a COM name with
// its description, a Linux port with its description), the requests it
// refuses, the version read on its own thread with its log, the export table
// from the main board's report, the failures of the read, disconnecting,
// another owner taking the port, and a service destroyed with a lease or with
// its connection thread still running.
//
// The glove runs on its own thread; the service runs here, in the test's
// main thread, as it runs in the window's and in the unattended jobs.

#include "link/SerialPortCoordinator.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimVersionPayload.h"
#include "tests/board/LocalCalibTestSupport.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/LateAnswers.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace LocalCalibTest;

namespace {

const QString kOwner = QStringLiteral("Hc32LocalCalibExportPage");
const QString kLinuxPort = QStringLiteral("ttyUSB9");
constexpr qint64 kAtOnceMs = 400;         // a call that closes no port; the rest after a close is 800 ms
constexpr qint64 kSettledUs = 790 * 1000; // the least time from an export's end to the next open
constexpr quint16 kStreamControl = 3;      // the PC stream's pause and resume frame

// The messages of the log, without their time stamps.
QStringList messages(const Hc32LocalCalibExportService &service)
{
    QStringList out;
    for (const QString &line : service.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        out << line.section(QStringLiteral("] "), 1);
    return out;
}

// Whether the glove's record excuses every version query of the read but
// the first: no report of the glove met the read's 500 ms window after the
// query before (LateAnswers.h). The first query went out only after the
// stream stop's last control frame, 60 ms of draining and 180 ms of quiet,
// and no sooner than the glove's read before it; each later one after the
// window of the one before.
bool versionQueriesExcused(GloveSimThread &glove, QString *why)
{
    constexpr qint64 kDrainAndQuietUs = (60 + 180) * 1000;
    constexpr qint64 kWindowUs = 500 * 1000;
    constexpr int kAggregatePayload = 250;
    const QList<SimWire::HostUnit> units = glove.record().units();
    QList<qsizetype> queries;
    qsizetype lastControl = -1;
    for (qsizetype i = 0; i < units.size(); ++i) {
        if (units.at(i).isCommand(GloveSimulator::kVersionQuery))
            queries << i;
        else if (queries.isEmpty() && units.at(i).isCommand(kStreamControl))
            lastControl = i;
    }
    if (queries.isEmpty()) {
        *why = QStringLiteral("no version query reached the glove");
        return false;
    }
    qint64 fromUs = sentNoSoonerThan(glove.record(), queries.first());
    if (lastControl >= 0)
        fromUs = qMax(fromUs, sentNoSoonerThan(glove.record(), lastControl) + kDrainAndQuietUs);
    QList<AnswerWait> windows;
    for (qsizetype k = 0; k + 1 < queries.size(); ++k) {
        windows << AnswerWait{fromUs, kWindowUs, units.at(queries.at(k)).firstUs};
        fromUs = windows.last().earliestEndUs();
    }
    if (!windows.isEmpty())
        untilTheWaitCouldEnd(windows.last());
    QList<qint64> reportsUs;
    for (const SentGloveFrame &frame : gloveFramesSent(glove.record().sentChunks())) {
        if (frame.command == GloveSimulator::kVersionReply && frame.payload.size() >= kAggregatePayload)
            reportsUs << frame.timeUs;
    }
    const qint64 originUs = units.first().firstUs;
    for (qsizetype k = 0; k < windows.size(); ++k) {
        if (!gloveExcusesTheStep(windows.at(k), reportsUs, glove, originUs,
                                 QStringLiteral("version query %1 of %2 asked again").arg(k + 1).arg(queries.size()),
                                 why))
            return false;
    }
    return true;
}

int countStartingWith(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

} // namespace

class TestLocalCalibService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startsNotConnected();
    void portTexts_data();
    void portTexts();
    void refusedRequests_data();
    void refusedRequests();
    void secondConnectWhileTheFirstRuns();
    void connectReadsTheExportTable();
    void tableOfAnotherReport();
    void failedReadsKeepTheLastTable();
    void readFailures_data();
    void readFailures();
    void disconnecting();
    void closedPortRestsBeforeTheNextOpen_data();
    void closedPortRestsBeforeTheNextOpen();
    void destroyedServiceLetsAClosedPortRest();
    void anotherOwnerTakingThePortDisconnects();
    void destroyedServiceReturnsItsLease();
    void destroyedWhileConnecting();

private:
    std::unique_ptr<GlovePorts> m_dir;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<GloveSimThread> m_linuxGlove;
};

void TestLocalCalibService::init()
{
    m_dir = std::make_unique<GlovePorts>();
    QVERIFY(m_dir->isValid());
    QString error;
    QVERIFY2((m_glove = m_dir->openGlove(kPort, &error)), qPrintable(error));
    changeRecords(*m_glove, [](SimLocalCalibStore &, SimParamBoard &) {});
}

void TestLocalCalibService::cleanup()
{
    m_linuxGlove.reset();
    m_glove.reset();
    m_dir.reset();
}

void TestLocalCalibService::startsNotConnected()
{
    Hc32LocalCalibExportService service;
    QCOMPARE(service.statusText(), QStringLiteral("未连接"));
    QVERIFY(!service.connected());
    QVERIFY(!service.running());
    QCOMPARE(service.progress(), 0);
    QCOMPARE(service.baudRate(), 921600);
    QCOMPARE(service.baudRates(), (QStringList{"921600", "460800", "115200"}));
    QCOMPARE(service.nodeRows().size(), 8);
    QCOMPARE(service.nodeRows().first(), QStringLiteral("大拇指|-|未查询|-|待导出|"));
    QCOMPARE(service.nodeRows().at(6), QStringLiteral("4A0参数导出|-|未查询|-|待导出|"));
    QVERIFY(service.logText().isEmpty());

    QSignalSpy portsSpy(&service, &Hc32LocalCalibExportService::availablePortsChanged);
    service.refreshPorts();
    service.refreshPorts();
    QCOMPARE(portsSpy.count(), 2); // always, changed or not
    QVERIFY(service.availablePorts().contains(kPort));

    QSignalSpy folderSpy(&service, &Hc32LocalCalibExportService::exportFolderChanged);
    service.setExportFolder(QStringLiteral("/tmp/x"));
    service.setExportFolder(QStringLiteral("/tmp/x"));
    QCOMPARE(folderSpy.count(), 1);
}

void TestLocalCalibService::portTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("portName");
    QTest::newRow("COM name with a description") << "COM7 # Simulated glove (COM7)" << kPort;
    QTest::newRow("COM name with blanks") << "  COM7  " << kPort;
    QTest::newRow("Linux port with a description") << "ttyUSB9 # USB Serial" << kLinuxPort;
    QTest::newRow("Linux port") << " ttyUSB9" << kLinuxPort;
}

void TestLocalCalibService::portTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, portName);
    QString error;
    QVERIFY2((m_linuxGlove = m_dir->openGlove(kLinuxPort, &error)), qPrintable(error));
    changeRecords(*m_linuxGlove, [](SimLocalCalibStore &, SimParamBoard &) {});

    Hc32LocalCalibExportService service;
    QVERIFY(service.connectDevice(text, kBaud));
    QCOMPARE(service.portName(), portName);
    QCOMPARE(service.statusText(), QStringLiteral("正在连接 %1 @ 921600，并读取Send_Version").arg(portName));
    QVERIFY2(waitConnected(service), qPrintable(service.logText()));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(portName), kOwner);
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(kOwner), portName);
    // The glove behind that port was asked, the other one not.
    GloveSimThread &asked = portName == kPort ? *m_glove : *m_linuxGlove;
    GloveSimThread &other = portName == kPort ? *m_linuxGlove : *m_glove;
    QVERIFY2(versionQueriesExcused(asked, &error), qPrintable(error));
    QVERIFY(other.record().receivedBytes().isEmpty());
}

void TestLocalCalibService::refusedRequests_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("storedPort");
    QTest::addColumn<int>("storedBaud");
    QTest::newRow("letters for a baud rate") << "COM7 # glove" << "abc" << kPort << 0;
    QTest::newRow("no baud rate") << kPort << "" << kPort << 0;
    QTest::newRow("baud rate 0") << kPort << "0" << kPort << 0;
    QTest::newRow("negative baud rate") << kPort << "-9600" << kPort << 0; // no baud rate, as for letters
    QTest::newRow("no port") << "   " << "460800" << "" << 460800;
}

void TestLocalCalibService::refusedRequests()
{
    QFETCH(QString, port);
    QFETCH(QString, baud);
    QFETCH(QString, storedPort);
    QFETCH(int, storedBaud);
    Hc32LocalCalibExportService service;
    QSignalSpy runningSpy(&service, &Hc32LocalCalibExportService::runningChanged);
    QVERIFY(!service.connectDevice(port, baud));
    QCOMPARE(service.statusText(), QStringLiteral("请选择有效串口"));
    QVERIFY(!service.running());
    QCOMPARE(runningSpy.count(), 0);
    QVERIFY(service.logText().isEmpty());
    // Both are kept even so.
    QCOMPARE(service.portName(), storedPort);
    QCOMPARE(service.baudRate(), storedBaud);
    QTest::qWait(200);
    QVERIFY(m_glove->record().receivedBytes().isEmpty());
}

void TestLocalCalibService::secondConnectWhileTheFirstRuns()
{
    Hc32LocalCalibExportService service;
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(service.running());
    const QString status = service.statusText();
    const QString log = service.logText();
    QVERIFY(!service.connectDevice(QStringLiteral("COM9"), QStringLiteral("115200")));
    QCOMPARE(service.statusText(), status);
    QCOMPARE(service.portName(), kPort);
    QCOMPARE(service.baudRate(), 921600);
    QCOMPARE(service.logText(), log);
    QVERIFY(waitConnected(service));
}

void TestLocalCalibService::connectReadsTheExportTable()
{
    Hc32LocalCalibExportService service;
    QSignalSpy runningSpy(&service, &Hc32LocalCalibExportService::runningChanged);
    QSignalSpy progressSpy(&service, &Hc32LocalCalibExportService::progressChanged);
    QSignalSpy connectedSpy(&service, &Hc32LocalCalibExportService::connectedChanged);
    QSignalSpy rowsSpy(&service, &Hc32LocalCalibExportService::nodeRowsChanged);
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(service.running());
    QCOMPARE(service.progress(), 5);
    QVERIFY(waitConnected(service));
    QCOMPARE(service.statusText(), QStringLiteral("已连接，已读取4A0本地标定状态"));
    QCOMPARE(service.progress(), 100);
    QCOMPARE(runningSpy.count(), 2);
    QCOMPARE(progressSpy.count(), 2);
    QCOMPARE(connectedSpy.count(), 1);
    QCOMPARE(rowsSpy.count(), 1);

    const QStringList rows = service.nodeRows();
    QCOMPARE(rows.at(0), QStringLiteral("大拇指|0052B0003133570A20250500|已导入4A0|-|待导出|"));
    for (int i = 1; i < 6; ++i) {
        QCOMPARE(rowField(service, i, 1).size(), 24);
        QCOMPARE(rowField(service, i, 2), QStringLiteral("已导入4A0"));
    }
    QCOMPARE(rows.at(6), QStringLiteral("4A0参数导出|0041A0013133571220250601|已导入4A0|-|待导出|"));
    QCOMPARE(rows.at(7), QStringLiteral("联合参数|-|有联合参数|-|待导出|"));

    // The lease is held without an open port; the port is remembered.
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), kOwner);
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(kOwner), kPort);

    const QStringList log = messages(service);
    const QStringList expectedInOrder = {
        "开始连接标定参数导出串口 COM7 @ 921600", "读取Send_Version：准备打开串口 COM7 @ 921600",
        "读取Send_Version：串口已打开",          "读取Send_Version：暂停MAG/IIC连续上报",
        "读取Send_Version：发送第1次",           "读取Send_Version成功，4A0版本 251512",
        "读取Send_Version成功，4A0 SN=0041A0013133571220250601"};
    int from = 0;
    for (const QString &line : expectedInOrder) {
        const int at = log.indexOf(line, from);
        QVERIFY2(at >= 0, qPrintable(line + QStringLiteral("\n") + log.join('\n')));
        from = at + 1;
    }
    QCOMPARE(countStartingWith(log, QStringLiteral("读取Send_Version：收到")), 1);

    // The board was told to stop its stream twice and to leave pass-through six times.
    const SimRecord &record = m_glove->record();
    QCOMPARE(record.commandFrames(GloveSimulator::kPassthroughSelect).size(), 6);
    for (const SimWire::HostUnit &frame : record.commandFrames(GloveSimulator::kPassthroughSelect))
        QCOMPARE(frame.p0(), 0.0f);
    int streamStops = 0;
    for (const SimWire::HostUnit &line : record.atLines())
        streamStops += line.isAt("AT+PC_STREAM=NO") ? 1 : 0;
    QCOMPARE(streamStops, 2);
}

void TestLocalCalibService::tableOfAnotherReport()
{
    changeIdentity(*m_glove, [](SimGloveIdentity &identity) {
        identity.setModuleOffline(2);
        identity.setCalibrated(2, true); // its record stays in the main board
        identity.setModuleOffline(4);
        identity.setCalibrated(1, false);
        identity.main.extendedFlag = 0;
        identity.main.calibrated[6] = 0;
    });
    Hc32LocalCalibExportService service;
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(service));
    const QStringList rows = service.nodeRows();
    QCOMPARE(rowField(service, 1, 2), QStringLiteral("未导入4A0"));
    QCOMPARE(rowField(service, 1, 4), QStringLiteral("跳过"));
    QCOMPARE(rows.at(2), QStringLiteral("中指|-|已导入4A0|-|待导出|模块未在线"));
    QCOMPARE(rows.at(4), QStringLiteral("小拇指|-|未导入4A0|-|跳过|模块未在线"));
    QCOMPARE(rowField(service, 6, 2), QStringLiteral("未导入4A0"));
    QCOMPARE(rows.at(7), QStringLiteral("联合参数|-|无联合参数|-|跳过|VERSION未标记联合参数"));
}

void TestLocalCalibService::failedReadsKeepTheLastTable()
{
    Hc32LocalCalibExportService service;
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(service));
    const QStringList rows = service.nodeRows();

    m_glove->call([](GloveSimulator &sim) { sim.faults().silent = true; });
    QSignalSpy connectedSpy(&service, &Hc32LocalCalibExportService::connectedChanged);
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(!waitConnected(service, 40000));
    QCOMPARE(connectedSpy.count(), 1);
    QCOMPARE(service.statusText(), QStringLiteral("连接失败，未读取到版本信息"));
    QCOMPARE(service.progress(), 0);
    QCOMPARE(service.nodeRows(), rows);
    // A failed connection returns every lease of the page.
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());
}

void TestLocalCalibService::readFailures_data()
{
    QTest::addColumn<QString>("glove");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QStringList>("lines"); // must all be in the log
    QTest::addColumn<int>("notAggregate");  // lines saying a version frame was not the aggregate one, -1: any

    QTest::newRow("no such port") << "" << "COM99" << QStringList{"读取Send_Version打开串口失败："} << 0;
    QTest::newRow("silent glove") << "silent" << kPort << QStringList{"读取Send_Version：发送第5次", "读取Send_Version超时"}
                                  << 0;
    QTest::newRow("short version answers")
        << "short" << kPort << QStringList{"读取Send_Version：发送第5次", "读取Send_Version超时"} << -1;
    QTest::newRow("other data all the time")
        << "noise" << kPort
        << QStringList{"读取Send_Version：持续收到非版本数据，后续预览已省略", "读取Send_Version超时"} << 0;
}

void TestLocalCalibService::readFailures()
{
    QFETCH(QString, glove);
    QFETCH(QString, port);
    QFETCH(QStringList, lines);
    QFETCH(int, notAggregate);
    m_glove->call([&](GloveSimulator &sim) {
        if (glove == QLatin1String("silent"))
            sim.faults().silent = true;
        if (glove == QLatin1String("short"))
            sim.board(GloveSimulator::kMainBoard).versionPayload = SimVersionPayload::shortForm(251512, 1, 2);
        if (glove == QLatin1String("noise")) {
            sim.faults().badCrcReplies = -1;
            hc32ParamBoard(sim, GloveSimulator::kMainBoard)->setNoisePeriod(sim, 15);
        }
    });

    Hc32LocalCalibExportService service;
    QVERIFY(service.connectDevice(port, kBaud));
    QVERIFY(!waitConnected(service, 40000));
    QVERIFY(!service.running());
    QCOMPARE(service.statusText(), QStringLiteral("连接失败，未读取到版本信息"));
    QCOMPARE(service.progress(), 0);
    QCOMPARE(service.nodeRows().first(), QStringLiteral("大拇指|-|未查询|-|待导出|"));
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(port).isEmpty());

    const QStringList log = messages(service);
    for (const QString &line : lines)
        QVERIFY2(countStartingWith(log, line) == 1, qPrintable(line + QStringLiteral("\n") + log.join('\n')));
    const int frames = countStartingWith(log, QStringLiteral("读取Send_Version：收到版本帧，但不是4A0聚合版本帧"));
    if (notAggregate < 0)
        QVERIFY(frames >= 2);
    else
        QCOMPARE(frames, notAggregate);
    // At most eight previews of what came.
    QVERIFY(countStartingWith(log, QStringLiteral("读取Send_Version：收到")) - frames <= 8);
    if (glove == QLatin1String("noise"))
        QCOMPARE(countStartingWith(log, QStringLiteral("读取Send_Version：收到")), 8);
    if (glove == QLatin1String("silent"))
        QCOMPARE(countStartingWith(log, QStringLiteral("读取Send_Version：收到")), 0);
}

void TestLocalCalibService::disconnecting()
{
    Hc32LocalCalibExportService service;
    // Without a connection it reports, and returns at once: no port was
    // closed, so there is nothing to let rest.
    QElapsedTimer clock;
    clock.start();
    service.disconnectDevice();
    QVERIFY2(clock.elapsed() < kAtOnceMs, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(service.statusText(), QStringLiteral("已断开"));

    // A connection leases the port without keeping it open: at once too.
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(service));
    QSignalSpy connectedSpy(&service, &Hc32LocalCalibExportService::connectedChanged);
    clock.restart();
    service.disconnectDevice();
    QVERIFY2(clock.elapsed() < kAtOnceMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!service.connected());
    QCOMPARE(connectedSpy.count(), 1);
    QCOMPARE(service.statusText(), QStringLiteral("已断开"));
    // The lease the connection claimed goes with it.
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());
    // The table stays as read.
    QCOMPARE(rowField(service, 0, 2), QStringLiteral("已导入4A0"));
}

void TestLocalCalibService::closedPortRestsBeforeTheNextOpen_data()
{
    QTest::addColumn<QString>("nextOpen");
    QTest::newRow("by the next export") << "export";
    QTest::newRow("by the next connection") << "connect";
    QTest::newRow("by another service's connection") << "other service";
}

void TestLocalCalibService::closedPortRestsBeforeTheNextOpen()
{
    QFETCH(QString, nextOpen);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    qint64 endedUs = 0; // outlives the service and its connection
    Hc32LocalCalibExportService service;
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(service));
    service.setExportFolder(folder.path());
    // The export opens the port and closes it at its end, right after it
    // stops running: the close comes after that moment.
    connect(&service, &Hc32LocalCalibExportService::runningChanged, &service, [&] {
        if (!service.running() && endedUs == 0) // the first export's end only
            endedUs = SimClock::nowUs();
    });
    QVERIFY2(service.exportAll(), qPrintable(service.statusText()));
    QVERIFY(endedUs > 0);

    QElapsedTimer clock;
    if (nextOpen == QLatin1String("export")) {
        // Still connected: the next export reopens the port at once.
        QVERIFY(service.connected());
        QVERIFY2(service.exportOther(), qPrintable(service.statusText()));
    } else {
        // Disconnecting after the export closes nothing more: at once.
        clock.start();
        service.disconnectDevice();
        QVERIFY2(clock.elapsed() < kAtOnceMs, qPrintable(QString::number(clock.elapsed())));
        Hc32LocalCalibExportService other;
        Hc32LocalCalibExportService &connecting = nextOpen == QLatin1String("connect") ? service : other;
        clock.restart();
        QVERIFY(connecting.connectDevice(kPort, kBaud));
        // The rest is the connection thread's, not the caller's.
        QVERIFY2(clock.elapsed() < kAtOnceMs, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(waitConnected(connecting), qPrintable(connecting.logText()));
    }

    // Either open begins by stopping the data stream: the first stop after
    // the export's end came only once the rest was over.
    qint64 reopenedUs = -1;
    for (const SimWire::HostUnit &line : m_glove->record().atLines()) {
        if (line.isAt("AT+PC_STREAM=NO") && line.firstUs > endedUs) {
            reopenedUs = line.firstUs;
            break;
        }
    }
    QVERIFY(reopenedUs > 0);
    QVERIFY2(reopenedUs - endedUs >= kSettledUs, qPrintable(QString::number(reopenedUs - endedUs)));
}

void TestLocalCalibService::destroyedServiceLetsAClosedPortRest()
{
    // An unattended job ends with its service: the next process to open the
    // port must find it rested. A service that only connected (its port
    // never opened) goes at once.
    auto connectedOnly = std::make_unique<Hc32LocalCalibExportService>();
    QVERIFY(connectedOnly->connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(*connectedOnly));
    QElapsedTimer clock;
    clock.start();
    connectedOnly.reset();
    QVERIFY2(clock.elapsed() < kAtOnceMs, qPrintable(QString::number(clock.elapsed())));

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    qint64 endedUs = 0; // outlives the service and its connection
    auto service = std::make_unique<Hc32LocalCalibExportService>();
    QVERIFY(service->connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(*service));
    service->setExportFolder(folder.path());
    Hc32LocalCalibExportService *exporting = service.get();
    connect(exporting, &Hc32LocalCalibExportService::runningChanged, exporting, [&endedUs, exporting] {
        if (!exporting->running())
            endedUs = SimClock::nowUs();
    });
    QVERIFY2(service->exportOther(), qPrintable(service->statusText()));
    QVERIFY(endedUs > 0);
    service.reset();
    const qint64 goneUs = SimClock::nowUs();
    QVERIFY2(goneUs - endedUs >= kSettledUs, qPrintable(QString::number(goneUs - endedUs)));
}

void TestLocalCalibService::anotherOwnerTakingThePortDisconnects()
{
    Hc32LocalCalibExportService service;
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(service));
    QVERIFY(SerialPortCoordinator::instance()->preemptPort(QStringLiteral("SomeOtherPage"), kPort));
    QTRY_VERIFY(!service.connected());
    QCOMPARE(service.statusText(), QStringLiteral("已断开"));
}

void TestLocalCalibService::destroyedServiceReturnsItsLease()
{
    auto service = std::make_unique<Hc32LocalCalibExportService>();
    QVERIFY(service->connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(*service));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), kOwner);
    service.reset();
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());
    // Taking the port now reaches nobody.
    QVERIFY(SerialPortCoordinator::instance()->preemptPort(QStringLiteral("SomeOtherPage"), kPort));
    QCoreApplication::processEvents();
}

void TestLocalCalibService::destroyedWhileConnecting()
{
    auto service = std::make_unique<Hc32LocalCalibExportService>();
    QVERIFY(service->connectDevice(kPort, kBaud));
    QTest::qWait(300);
    service.reset();
    // Whatever the old thread still delivers reaches nothing; a new service
    // connects once the port is free again.
    QTest::qWait(200);
    Hc32LocalCalibExportService next;
    QVERIFY(next.connectDevice(kPort, kBaud));
    QVERIFY2(waitConnected(next, 30000), qPrintable(next.logText()));
    QCOMPARE(countStartingWith(messages(next), QStringLiteral("开始连接标定参数导出串口")), 1);
}

QTEST_GUILESS_MAIN(TestLocalCalibService)
#include "test_local_calib_service.moc"
