// The batch parameter service's connection and matching against a simulated
// glove on a real pseudo-terminal: its starting state, the requests it
// refuses, the version read on its own thread with its log, the seven table
// rows from the main board's serial numbers (offline modules, serial words
// all 0 or all 0xFFFFFFFF), a folder of matching, not matching and
// duplicate files, an empty or missing folder, a board without the
// aggregate answer, disconnecting, another owner taking the port, and a
// service destroyed while it connects.
//
// The glove runs on its own thread; the service runs here, in the test's main
// thread, as it runs in the window's and in the unattended jobs.

#include "link/SerialPortCoordinator.h"
#include "sim/glove/SimVersionPayload.h"
#include "tests/board/BatchTestSupport.h"
#include "tests/common/GlovePorts.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace BatchTest;

// Qt Test calls init() before and cleanup() after each private slot, so every test gets a fresh
// port directory, a fresh temporary folder and a fresh simulated glove on kPort.
class TestHc32BatchService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startsNotConnected();
    void refusedRequests_data();
    void refusedRequests();
    void connectFillsAndMatchesTheTable();
    void emptyFolderMatchesNothingInTheWorkingFolder();
    void missingFolder();
    void boardWithoutTheAggregateAnswer();
    void secondConnect();
    void disconnectKeepsTheRows();
    void anotherOwnerTakingThePortDisconnects();
    void destroyedWhileConnecting();

private:
    // Holds the pseudo-terminal ports; the gloves are opened from it, so it is reset after them in
    // cleanup().
    std::unique_ptr<GlovePorts> m_dir;
    // Folder for the parameter files a test writes; resetting it removes them.
    std::unique_ptr<QTemporaryDir> m_files;
    // The simulated glove on kPort that the service talks to; tests change its identity or answers
    // through it and read its record of received bytes.
    std::unique_ptr<GloveSimThread> m_glove;
};

void TestHc32BatchService::init()
{
    // The directory and the temporary folder must both be valid before a glove is opened from the
    // directory.
    m_dir = std::make_unique<GlovePorts>();
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid() && m_files->isValid());
    QString error;
    QVERIFY2((m_glove = m_dir->openGlove(kPort, &error)), qPrintable(error));
    // Calls changeIdentity with a lambda that edits nothing, so each test starts from the glove's
    // identity as that helper leaves it; tests that call it again differ only by their own edits.
    changeIdentity(*m_glove, [](SimGloveIdentity &) {});
}

void TestHc32BatchService::cleanup()
{
    // Reverse order of init(): the glove goes before the directory it was opened from.
    m_glove.reset();
    m_files.reset();
    m_dir.reset();
}

void TestHc32BatchService::startsNotConnected()
{
    // A service that has never connected: its texts, defaults and the seven table rows.
    Hc32BatchParamService service;
    QCOMPARE(service.statusText(), QStringLiteral("未连接"));
    QCOMPARE(service.otherParamStatusText(), QStringLiteral("未连接，未查询联合标定参数"));
    QVERIFY(!service.connected());
    QVERIFY(!service.running());
    QCOMPARE(service.progress(), 0);
    // The default speed is also the first entry of the speed list.
    QCOMPARE(service.baudRate(), 921600);
    QCOMPARE(service.baudRates(), (QStringList{"921600", "460800", "230400", "115200"}));
    QCOMPARE(service.deviceRows().size(), 7);
    // A row is six '|'-separated fields: position, direction, serial, file name, state, note;
    // rowField(service, row, 3) is the file and rowField(service, row, 4) the state.
    QCOMPARE(service.deviceRows().first(), QStringLiteral("大拇指|RX|-|-|待识别|"));
    QCOMPARE(service.deviceRows().last(), QStringLiteral("4A0主控|TX|-|-|待识别|"));
    QCOMPARE(service.validSnCount(), 0);
    QVERIFY(service.logText().isEmpty());
    // The port may be listed in its display form ("name # description") or as the bare name;
    // either passes.
    QVERIFY(service.availablePorts().contains(QStringLiteral("COM7 # Simulated glove (COM7)"))
            || service.availablePorts().contains(kPort));

    // The list changes only when the ports do.
    QSignalSpy portsSpy(&service, &Hc32BatchParamService::availablePortsChanged);
    // Refreshing with the same ports emits nothing.
    service.refreshPorts();
    QCOMPARE(portsSpy.count(), 0);
    QString error;
    // A second glove on COM9 adds a port, so the next refresh emits once; it stays open until the
    // test ends.
    const std::unique_ptr<GloveSimThread> second = m_dir->openGlove(QStringLiteral("COM9"), &error);
    QVERIFY2(second, qPrintable(error));
    service.refreshPorts();
    QCOMPARE(portsSpy.count(), 1);

    // Folder and joint file: trimmed, the platform's separators as "/", set once.
    QSignalSpy folderSpy(&service, &Hc32BatchParamService::folderPathChanged);
    // Padded with spaces and written with the platform's separators, the path is stored trimmed
    // with "/"; setting the stored value again emits nothing, hence one signal.
    service.setFolderPath(QStringLiteral("  ") + QDir::toNativeSeparators(QStringLiteral("/params/glove")) + "  ");
    QCOMPARE(service.folderPath(), QStringLiteral("/params/glove"));
    service.setFolderPath(QStringLiteral("/params/glove"));
    QCOMPARE(folderSpy.count(), 1);
    QSignalSpy jointSpy(&service, &Hc32BatchParamService::otherParamFilePathChanged);
    // The trailing space is trimmed, so the second call sets an equal value and emits nothing.
    service.setOtherParamFilePath(QDir::toNativeSeparators(QStringLiteral("/j/joint.param ")));
    service.setOtherParamFilePath(QStringLiteral("/j/joint.param"));
    QCOMPARE(service.otherParamFilePath(), QStringLiteral("/j/joint.param"));
    QCOMPARE(jointSpy.count(), 1);
}

void TestHc32BatchService::refusedRequests_data()
{
    // Rows for refused connection requests: every bad speed is refused with "波特率无效" and no
    // connectedChanged; a blank port gets "串口无效" and one connectedChanged.
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("connectedSignal");
    // An empty speed, a word, zero and a negative number are all refused.
    QTest::newRow("empty speed") << kPort << "" << "波特率无效" << false;
    QTest::newRow("speed not a number") << kPort << "fast" << "波特率无效" << false;
    QTest::newRow("speed 0") << kPort << "0" << "波特率无效" << false;
    QTest::newRow("negative speed") << kPort << "-9600" << "波特率无效" << false;
    QTest::newRow("empty port") << "   " << kBaud << "串口无效" << true;
}

void TestHc32BatchService::refusedRequests()
{
    QFETCH(QString, port);
    QFETCH(QString, baud);
    QFETCH(QString, status);
    QFETCH(bool, connectedSignal);
    Hc32BatchParamService service;
    QSignalSpy connectedSpy(&service, &Hc32BatchParamService::connectedChanged);
    // A refused request starts no job, writes no log line and sends the glove nothing.
    QVERIFY(!service.connectDevice(port, baud));
    QCOMPARE(service.statusText(), status);
    QVERIFY(!service.running());
    QCOMPARE(connectedSpy.count(), connectedSignal ? 1 : 0);
    QVERIFY(service.logText().isEmpty());
    QVERIFY(m_glove->record().receivedBytes().isEmpty());

    // Imports need a connection (and a folder).
    QVERIFY(!service.importAll());
    QCOMPARE(service.statusText(), QStringLiteral("请先连接串口"));
    QVERIFY(!service.importOtherParam(QStringLiteral("/x.param")));
    QCOMPARE(service.statusText(), QStringLiteral("请先连接4A0"));
    QCOMPARE(service.otherParamStatusText(), QStringLiteral("请先连接4A0"));
    QVERIFY(service.logText().isEmpty());
}

// Connects to a glove whose modules include offline and unusual serials and checks each of the
// seven rows against a folder of matching, duplicate and unrelated files.
void TestHc32BatchService::connectFillsAndMatchesTheTable()
{
    // Modules: the little finger's serial words read all 0xFFFFFFFF, the
    // wrist is missing; the index finger's serial is 0, 0, 1.
    changeIdentity(*m_glove, [](SimGloveIdentity &id) {
        // Little finger: all three serial words 0xFFFFFFFF, so its row reads "未在线" like the
        // offline wrist below; five valid serials remain.
        id.main.serials[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
        id.setModuleOffline(5);
        // Index finger: words 0, 0, 1 give the 24-digit text 000000000000000000000001, which is
        // still a valid serial.
        id.main.serials[1] = {0u, 0u, 1u};
    });
    const QString thumb = serialOf(*m_glove, 0);
    const QString ring = serialOf(*m_glove, 3);
    const QString main = serialOf(*m_glove, 6);
    const QDir folder(m_files->path());
    // Eight files; every name but notes.param is valid (7). The distinct serials they name are the
    // thumb, ring, main board, 24 'A's and the index finger, which makes 5 candidates.
    const QStringList names{
        QStringLiteral("RX_%1_7.param").arg(thumb),
        QStringLiteral("RX_%1_12.param").arg(thumb),               // the later one wins
        QStringLiteral("rx_%1_3.param").arg(ring.toLower()),       // lower-case name
        QStringLiteral("TX_%1_5.param").arg(main),                 // equal numbers, letter case only:
        QStringLiteral("tx_%1_5.PARAM").arg(main.toLower()),       // the first by name stays
        QStringLiteral("RX_%1_1.param").arg(QString(24, 'A')),     // no such device
        QStringLiteral("RX_000000000000000000000001_1.param"),      // the index finger
        QStringLiteral("notes.param"),
    };
    for (const QString &name : names)
        QVERIFY(writeFile(folder.filePath(name), "param"));

    Hc32BatchParamService service;
    service.setFolderPath(QDir::toNativeSeparators(m_files->path()));
    // Before a connection nothing is online: the scan counts files only.
    QCOMPARE(service.statusText(), QStringLiteral("已扫描参数文件：7个有效文件，5个SN匹配候选"));
    QCOMPARE(service.deviceRows().first(), QStringLiteral("大拇指|RX|-|-|待识别|"));

    QSignalSpy connectedSpy(&service, &Hc32BatchParamService::connectedChanged);
    QSignalSpy progressSpy(&service, &Hc32BatchParamService::progressChanged);
    // The port is given in its display form and the speed with spaces; both are accepted, and
    // portName() later reports the bare kPort.
    QVERIFY(service.connectDevice(QStringLiteral("COM7 # Simulated glove (COM7)"), QStringLiteral(" 921600 ")));
    QVERIFY(service.running());
    // 5 while the job runs, 100 once connected.
    QCOMPARE(service.progress(), 5);
    QCOMPARE(service.statusText(), QStringLiteral("正在连接 COM7 @ 921600，并读取Send_Version"));
    // Refused while the first connection job is still running.
    QVERIFY(!service.connectDevice(kPort, kBaud)); // one job at a time
    QVERIFY(waitConnected(service));
    QCOMPARE(connectedSpy.count(), 1);
    QCOMPARE(service.progress(), 100);
    QCOMPARE(service.portName(), kPort);

    QCOMPARE(service.statusText(), QStringLiteral("已连接 COM7 @ 921600，已读取5个SN"));
    QCOMPARE(service.validSnCount(), 5);
    const QStringList rows = service.deviceRows();
    const QString thumbFile = QStringLiteral("RX_%1_12.param").arg(thumb);
    // Two thumb files: _12 beats _7. A matched row repeats the file name in its note.
    QCOMPARE(rows[0], QStringLiteral("大拇指|RX|%1|%2|已匹配|%2").arg(thumb, thumbFile));
    QCOMPARE(rows[1], QStringLiteral("食指|RX|000000000000000000000001|RX_000000000000000000000001_1.param|已匹配|"
                                     "RX_000000000000000000000001_1.param"));
    // The middle finger has a serial but no file: "-" and a note.
    QCOMPARE(rows[2], QStringLiteral("中指|RX|%1|-|未匹配|没有找到对应参数文件").arg(serialOf(*m_glove, 2)));
    // The ring finger matches a file whose name is entirely lower-case.
    QCOMPARE(rows[3], QStringLiteral("无名指|RX|%1|rx_%2_3.param|已匹配|rx_%2_3.param").arg(ring, ring.toLower()));
    QCOMPARE(rows[4], QStringLiteral("小拇指|RX|-|-|未在线|"));
    QCOMPARE(rows[5], QStringLiteral("手腕|RX|-|-|未在线|"));
    // Both main-board files carry 5; the one first by name (upper-case "TX_" sorts before "tx_")
    // is kept.
    QCOMPARE(rows[6], QStringLiteral("4A0主控|TX|%1|TX_%1_5.param|已匹配|TX_%1_5.param").arg(main));
    // rows() keeps the absolute path, while deviceRows() shows only the name.
    QCOMPARE(service.rows().at(0).filePath, folder.absoluteFilePath(thumbFile));
    QCOMPARE(service.otherParamStatusText(), QStringLiteral("4A0已有联合标定参数"));
    QVERIFY(service.hasVersion());

    // The log opens with the connection line and ends with the success line; the read's own steps
    // lie between them.
    const QStringList log = messages(service.logText());
    QCOMPARE(log.first(), QStringLiteral("开始连接上位机串口 COM7 @ 921600"));
    QVERIFY(log.contains(QStringLiteral("读取Send_Version：准备打开串口 COM7 @ 921600")));
    QVERIFY(log.contains(QStringLiteral("读取Send_Version：退出透传")));
    QVERIFY(log.contains(QStringLiteral("读取Send_Version：发送第1次")));
    QVERIFY(log.contains(QStringLiteral("读取Send_Version成功：4A0版本 251512")));
    // The received-bytes line gives a hex preview that starts with the frame's first bytes and is
    // cut off with " ...".
    const auto preview = std::find_if(log.begin(), log.end(), [](const QString &line) {
        return line.startsWith(QStringLiteral("读取Send_Version：收到")) && line.contains(QStringLiteral("预览 AA 55 FF 00"));
    });
    QVERIFY2(preview != log.end(), qPrintable(log.join('\n')));
    QVERIFY(preview->endsWith(QStringLiteral(" ...")));
    QCOMPARE(log.last(), QStringLiteral("连接成功：Send_Version已填入表格，SN数量5"));

    // While connected, the coordinator lists the page as the port's lease holder and remembers the
    // port as its preferred one.
    SerialPortCoordinator *ports = SerialPortCoordinator::instance();
    QCOMPARE(ports->leaseOwner(kPort), QStringLiteral("Hc32BatchParamPage"));
    QCOMPARE(ports->preferredPort(QStringLiteral("Hc32BatchParamPage")), kPort);

    // The same folder in the platform's own form: no change, no new scan.
    QSignalSpy rowsSpy(&service, &Hc32BatchParamService::deviceRowsChanged);
    // The same folder in native form with a trailing space compares equal: no rescan and no row
    // signal, so the status still shows the connection.
    service.setFolderPath(QDir::toNativeSeparators(m_files->path()) + QStringLiteral(" "));
    QCOMPARE(rowsSpy.count(), 0);
    QCOMPARE(service.statusText(), QStringLiteral("已连接 COM7 @ 921600，已读取5个SN"));
    // A new file is found by the next scan.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("RX_%1_1.param").arg(serialOf(*m_glove, 2))), "p"));
    QVERIFY(service.scanFolder());
    QCOMPARE(service.statusText(), QStringLiteral("已扫描参数文件：8个有效文件，6个SN匹配候选"));
    QCOMPARE(rowField(service, 2, 4), QStringLiteral("已匹配"));
}

void TestHc32BatchService::emptyFolderMatchesNothingInTheWorkingFolder()
{
    // The working folder holds the thumb's file; no folder is set.
    QVERIFY(writeFile(QDir(m_files->path()).filePath(QStringLiteral("RX_%1_1.param").arg(serialOf(*m_glove, 0))),
                      "param"));
    // The working directory is restored before any assertion, so a failing QVERIFY, which returns
    // at once, cannot leave it changed for later tests.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_files->path()));
    Hc32BatchParamService service;
    QVERIFY(service.connectDevice(kPort, kBaud));
    const bool connected = waitConnected(service);
    const bool scanned = service.scanFolder();
    QVERIFY(QDir::setCurrent(before));
    QVERIFY(connected);
    QVERIFY(!scanned);
    // With no folder set, the scan is refused even though the working folder holds a matching
    // thumb file, and row 0 stays unmatched.
    QCOMPARE(service.statusText(), QStringLiteral("请先选择文件夹"));
    QCOMPARE(rowField(service, 0, 3), QStringLiteral("-"));
    QCOMPARE(rowField(service, 0, 4), QStringLiteral("未匹配"));
    QVERIFY(service.rows().at(0).filePath.isEmpty());
    // importAll() is refused for the same reason.
    QVERIFY(!service.importAll());
    QCOMPARE(service.statusText(), QStringLiteral("请先选择文件夹"));
}

void TestHc32BatchService::missingFolder()
{
    Hc32BatchParamService service;
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(service));
    // Setting a missing folder reports it at once; scanning then fails and all seven rows stay
    // unmatched.
    service.setFolderPath(QDir(m_files->path()).filePath(QStringLiteral("gone")));
    QCOMPARE(service.statusText(), QStringLiteral("文件夹不存在"));
    QVERIFY(!service.scanFolder());
    for (int row = 0; row < 7; ++row)
        QCOMPARE(rowField(service, row, 4), QStringLiteral("未匹配"));
}

void TestHc32BatchService::boardWithoutTheAggregateAnswer()
{
    // Only the short version form: the connection gives up after five
    // requests or 5000 ms.
    m_glove->call([](GloveSimulator &sim) {
        // The main board answers only with the short version form, which the read logs and does
        // not accept.
        sim.board(GloveSimulator::kMainBoard).versionPayload = SimVersionPayload::shortForm(251512);
    });
    Hc32BatchParamService service;
    QSignalSpy connectedSpy(&service, &Hc32BatchParamService::connectedChanged);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(!waitConnected(service));
    QVERIFY(!service.connected());
    // Even a failed connection emits connectedChanged once, and progress falls back to 0.
    QCOMPARE(connectedSpy.count(), 1);
    QCOMPARE(service.progress(), 0);
    QCOMPARE(service.statusText(), QStringLiteral("连接失败：未读取到Send_Version"));
    const QStringList log = messages(service.logText());
    QVERIFY(log.contains(QStringLiteral("读取Send_Version：收到版本帧，但不是4A0聚合版本帧")));
    QVERIFY(log.contains(QStringLiteral("读取Send_Version超时")));
    QCOMPARE(log.last(), QStringLiteral("连接失败：请检查串口、波特率和4A0连接"));
    // Only the numbered send lines are counted; between one and five must have gone out.
    const int requests = int(log.filter(QRegularExpression(QStringLiteral("^读取Send_Version：发送第\\d次$"))).size());
    QVERIFY2(requests >= 1 && requests <= 5, qPrintable(QString::number(requests)));
    // After failing, the service releases its lease on the port.
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QString());
    // Rows keep their unread state, and no version is stored.
    QCOMPARE(service.deviceRows().first(), QStringLiteral("大拇指|RX|-|-|待识别|"));
    QVERIFY(!service.hasVersion());
}

void TestHc32BatchService::secondConnect()
{
    Hc32BatchParamService service;
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(service));
    // While connected a new connection job starts and reads again.
    changeIdentity(*m_glove, [](SimGloveIdentity &id) { id.setModuleOffline(0); });
    QVERIFY(service.connectDevice(kPort, QStringLiteral("460800")));
    QVERIFY(service.running());
    QVERIFY(waitConnected(service));
    QCOMPARE(service.baudRate(), 460800);
    QCOMPARE(service.statusText(), QStringLiteral("已连接 COM7 @ 460800，已读取6个SN"));
    QCOMPARE(rowField(service, 0, 4), QStringLiteral("未在线"));
}

void TestHc32BatchService::disconnectKeepsTheRows()
{
    Hc32BatchParamService service;
    // Disconnecting without a connection changes neither the status nor the log.
    service.disconnectDevice(); // not connected: nothing happens
    QCOMPARE(service.statusText(), QStringLiteral("未连接"));
    QVERIFY(service.logText().isEmpty());

    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(service));
    const QStringList rows = service.deviceRows();
    QSignalSpy connectedSpy(&service, &Hc32BatchParamService::connectedChanged);
    // Disconnecting emits connectedChanged once, releases the lease and keeps the rows as they
    // were read.
    service.disconnectDevice();
    QVERIFY(!service.connected());
    QCOMPARE(connectedSpy.count(), 1);
    QCOMPARE(service.statusText(), QStringLiteral("已断开"));
    QCOMPARE(service.otherParamStatusText(), QStringLiteral("未连接，未查询联合标定参数"));
    QCOMPARE(messages(service.logText()).last(), QStringLiteral("已断开串口选择"));
    QCOMPARE(service.deviceRows(), rows);
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QString());
    // Without a connection the joint file's status says so.
    service.setOtherParamFilePath(QStringLiteral("/j.param"));
    QCOMPARE(service.otherParamStatusText(), QStringLiteral("未连接，未查询联合标定参数"));
}

void TestHc32BatchService::anotherOwnerTakingThePortDisconnects()
{
    Hc32BatchParamService service;
    QVERIFY(service.connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(service));
    // Another page preempts the port; the service notices through the event loop, which
    // QTRY_VERIFY keeps turning until it reports disconnected.
    SerialPortCoordinator::instance()->preemptPort(QStringLiteral("SerialUpgradePage"), kPort);
    QTRY_VERIFY(!service.connected());
    QCOMPARE(service.statusText(), QStringLiteral("已断开"));
}

void TestHc32BatchService::destroyedWhileConnecting()
{
    // The service is destroyed 300 ms into its connection job; 200 ms later, the lease must be
    // free and a new service must connect on the same port.
    auto service = std::make_unique<Hc32BatchParamService>();
    QVERIFY(service->connectDevice(kPort, kBaud));
    QTest::qWait(300);
    service.reset(); // the job's results must not reach it
    QTest::qWait(200);
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QString());
    // The port can be used again.
    Hc32BatchParamService next;
    QVERIFY(next.connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(next));
}

// A main function without a GUI; the event loop still runs, and the service's signals and the QTRY
// waits need it.
QTEST_GUILESS_MAIN(TestHc32BatchService)
#include "test_hc32_batch_service.moc"
