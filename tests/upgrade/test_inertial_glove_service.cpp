// The inertial glove's wireless-chip service against the simulated glove over
// real pseudo-terminals: opening always through the main board, the version
// read, the reuse flags handed to the upgrade, refusals while busy and stop.

#include "tests/upgrade/NrfBench.h"

#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimulator.h"
#include "upgrade/serial/InertialGloveUpgradeService.h"

#include <QSignalSpy>
#include <QtTest>

using SimWire::HostUnit;

namespace {

constexpr int kUpgradeBoundMs = 60000;

// Counts how many recorded host units the glove simulator reports as this exact AT line, so a test
// can check how often the service repeated a command; one open gives 5 for "AT+UART4=NO".
int countAt(GloveSimThread &sim, const QByteArray &line)
{
    int n = 0;
    for (const HostUnit &unit : sim.record().units())
        n += unit.isAt(line) ? 1 : 0;
    return n;
}

// Counts recorded frames of command 35000 whose first parameter is 1.0. The tests treat these as
// passthrough enter frames: one open gives 3, which matches the "enter frame sent 3 times" log
// line.
int countEnterFrames(GloveSimThread &sim)
{
    int n = 0;
    for (const HostUnit &unit : sim.record().units())
        n += unit.isCommand(35000) && unit.p0() == 1.0f ? 1 : 0;
    return n;
}

// Strips each non-empty log line up to and including "] ", so only the message text is compared. A
// line without "] " loses just its first character, because indexOf gives -1 and -1 + 2 = 1.
QStringList logMessages(const InertialGloveUpgradeService &service)
{
    QStringList messages;
    for (const QString &line : service.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        messages << line.mid(line.indexOf(QLatin1String("] ")) + 2);
    return messages;
}

} // namespace

// Each test gets a fresh bench and service from init() and drops them in cleanup(), so counts
// taken from the glove's record start at zero in every test.
class TestInertialGloveService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void openSwitchesAndReadsVersion();
    void openAgainSwitchesAgain();
    void silentChipAndQueryVersionResults();
    void queryVersionOnAnotherPortReopens();
    void refusals();
    void upgradeAfterAFailedVersionReadKeepsOnlyThePassthroughFlag();
    void upgradeReusingBothFlags();
    void refusalsWhileBusyThenStop();

private:
    std::unique_ptr<NrfBench> m_bench;
    std::unique_ptr<InertialGloveUpgradeService> m_service;
};

void TestInertialGloveService::init()
{
    m_bench = std::make_unique<NrfBench>();
    // A failed QVERIFY in init() skips the test that follows, so no test runs without an opened
    // simulated glove.
    QVERIFY(m_bench->isValid());
    QVERIFY(m_bench->openGlove());
    m_service = std::make_unique<InertialGloveUpgradeService>();
}

void TestInertialGloveService::cleanup()
{
    // The service is destroyed before the bench, so it is gone before the simulated glove it talks
    // to is torn down.
    m_service.reset();
    m_bench.reset();
}

void TestInertialGloveService::openSwitchesAndReadsVersion()
{
    QCOMPARE(m_service->statusText(), QStringLiteral("Idle"));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Serial disconnected"));
    // Anything after the port name is dropped: both the status text and the coordinator's
    // preferred port show plain "COM29".
    QVERIFY(m_service->openSerial(QStringLiteral("COM29 # USB"), QStringLiteral("921600")));
    QVERIFY(m_service->serialConnected());
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Serial connected: COM29 @ 921600"));
    QCOMPARE(m_service->statusText(), QStringLiteral("Version query succeeded"));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=A CH=40"));
    // One open sends the disable command 5 times and 3 enter frames, and the glove records 8
    // version queries.
    QCOMPARE(countAt(m_bench->glove(), "AT+UART4=NO"), 5);
    QCOMPARE(countAt(m_bench->glove(), "AT+VER?"), 8);
    QCOMPARE(countEnterFrames(m_bench->glove()), 3);
    const QStringList log = logMessages(*m_service);
    QCOMPARE(log.mid(0, 5), (QStringList{QStringLiteral("Serial connected: COM29 @ 921600"),
                                         QStringLiteral("AT+UART4=NO sent 5 times"),
                                         QStringLiteral("HC32 passthrough enter frame sent 3 times"),
                                         QStringLiteral("Wait 250 ms for HC32 passthrough task to take effect"),
                                         QStringLiteral("Version: Q9RF 1.3.0 ROLE=A CH=40")}));
    // The coordinator remembers the opened port under this page's key.
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(QStringLiteral("InertialGloveUpgradePage")),
             QStringLiteral("COM29"));

    // Closing sends 5 exit frames and leaves the simulator forwarding to target 0.
    m_service->closeSerial();
    QVERIFY(!m_service->serialConnected());
    QCOMPARE(logMessages(*m_service).last(), QStringLiteral("HC32 passthrough exit frame sent 5 times"));
    int target = -1;
    m_bench->glove().call([&](GloveSimulator &sim) { target = sim.passthroughTarget(); });
    QCOMPARE(target, 0);
}

void TestInertialGloveService::openAgainSwitchesAgain()
{
    // Opening again on the same port repeats the whole switch sequence: the counts double to 10
    // and 6. "Serial connected" is still logged only once, so the reopen reuses the connection.
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionSilent = true; });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(countAt(m_bench->glove(), "AT+UART4=NO"), 10);
    QCOMPARE(countEnterFrames(m_bench->glove()), 6);
    QCOMPARE(m_service->statusText(), QStringLiteral("Version query timed out"));
    QVERIFY(m_service->versionText().isEmpty());
    QCOMPARE(logMessages(*m_service).last(), QStringLiteral("Version query timed out after reconnect request"));
    QCOMPARE(logMessages(*m_service).count(QStringLiteral("Serial connected: COM29 @ 921600")), 1);
}

void TestInertialGloveService::silentChipAndQueryVersionResults()
{
    // The chip stays silent to version queries, yet the open itself still succeeds.
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionSilent = true; });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QVERIFY(m_service->serialConnected());
    QCOMPARE(logMessages(*m_service).last(), QStringLiteral("Version query timed out after serial connect"));

    // Only a version actually read makes queryVersion true.
    QVERIFY(!m_service->queryVersion(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(logMessages(*m_service).last(), QStringLiteral("Version query timed out on connected serial"));
    // After closeSerial, queryVersion reopens the port by itself. It still returns false on a
    // silent chip, but the serial stays connected.
    m_service->closeSerial();
    QVERIFY(!m_service->queryVersion(QStringLiteral("COM29"), QStringLiteral("921600")));
    QVERIFY(m_service->serialConnected());

    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionSilent = false; });
    QVERIFY(m_service->queryVersion(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=A CH=40"));
}

void TestInertialGloveService::queryVersionOnAnotherPortReopens()
{
    // A second chip, reached directly on COM30 with role B and channel 40 replaced by 49, lets the
    // test tell which port answered the query.
    QVERIFY(m_bench->openDirectChip(QStringLiteral("COM30"), QStringLiteral("B"), 49));
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QVERIFY(m_service->queryVersion(QStringLiteral("COM30"), QStringLiteral("921600")));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49"));
    const QStringList log = logMessages(*m_service);
    // The exit frames must be logged after the first message, and the COM30 connection only after
    // them. So the service closes COM29, with passthrough exit, before it opens the other port.
    const int exit = int(log.indexOf(QStringLiteral("HC32 passthrough exit frame sent 5 times")));
    QVERIFY(exit > 0);
    QVERIFY(log.indexOf(QStringLiteral("Serial connected: COM30 @ 921600")) > exit);
}

void TestInertialGloveService::refusals()
{
    // The checks run in this order: an empty port name, a baud that is not a plain number, and a
    // port the bench does not provide. Each check leaves its reason in the serial status.
    QVERIFY(!m_service->openSerial(QString(), QStringLiteral("921600")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Please select or enter a serial port"));
    QVERIFY(!m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("9600baud")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Invalid serial baud rate"));
    QVERIFY(!m_service->openSerial(QStringLiteral("COM31"), QStringLiteral("921600")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Open serial port failed: COM31"));

    m_bench->writeFile(QStringLiteral("app.hex"), NrfBench::image(64));
    // Only .bin images are accepted, and an empty file path is refused as invalid. Neither refusal
    // starts a worker.
    QVERIFY(!m_service->startUpgrade(QStringLiteral("COM29"), QStringLiteral("921600"),
                                     m_bench->filePath(QStringLiteral("app.hex"))));
    QCOMPARE(m_service->statusText(), QStringLiteral("nRF52840 serial upgrade currently uses .bin firmware"));
    QVERIFY(!m_service->startUpgrade(QStringLiteral("COM29"), QStringLiteral("921600"), m_bench->filePath(QString())));
    QCOMPARE(m_service->statusText(), QStringLiteral("Please choose a valid .bin APP firmware"));
    QVERIFY(!m_service->running());
}

void TestInertialGloveService::upgradeAfterAFailedVersionReadKeepsOnlyThePassthroughFlag()
{
    // The version read fails at open, and the chip is answering again before the upgrade starts.
    // The passthrough state is reused, but the version is queried again inside the upgrade.
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionSilent = true; });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionSilent = false; });
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(300));
    QSignalSpy finished(m_service.get(), &NrfChipServiceBase::upgradeFinished);
    QVERIFY(m_service->startUpgrade(QStringLiteral("COM29"), QStringLiteral("921600"), path));
    QVERIFY(finished.wait(kUpgradeBoundMs));
    QCOMPARE(finished.first().first().toBool(), true);
    const QStringList log = logMessages(*m_service);
    QVERIFY(log.contains(
        QStringLiteral("Reuse connected HC32 passthrough state, skip extra passthrough command before upgrade")));
    QVERIFY(log.contains(QStringLiteral("Query version before upgrade"))); // not skipped
    QVERIFY(!log.contains(QStringLiteral("APP version already verified before worker started")));
    QCOMPARE(m_service->statusText(), QStringLiteral("Bluetooth chip upgrade completed"));
}

void TestInertialGloveService::upgradeReusingBothFlags()
{
    // A successful open lets the upgrade reuse both the passthrough state and the verified
    // version.
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    const int enterFramesBefore = countEnterFrames(m_bench->glove());
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(300));
    QSignalSpy finished(m_service.get(), &NrfChipServiceBase::upgradeFinished);
    QVERIFY(m_service->startUpgrade(QStringLiteral("COM29"), QStringLiteral("921600"), path));
    QVERIFY(finished.wait(kUpgradeBoundMs));
    QCOMPARE(finished.first().first().toBool(), true);
    QVERIFY(logMessages(*m_service).contains(QStringLiteral("APP version already verified before worker started")));
    // No exit frames at the hand-over, and no enter frames before "AT+DFU".
    QList<HostUnit> units = m_bench->glove().record().units();
    // Scans the record up to the first "AT+DFU" and counts enter frames along the way. If the
    // count still equals the one taken after open, the upgrade added none. dfuAt > 0 also proves
    // that "AT+DFU" was sent and was not the first unit.
    int dfuAt = -1;
    int enterBeforeDfu = 0;
    for (int i = 0; i < units.size(); ++i) {
        if (units.at(i).isAt("AT+DFU")) {
            dfuAt = i;
            break;
        }
        if (units.at(i).isCommand(35000))
            enterBeforeDfu += units.at(i).p0() == 1.0f ? 1 : 0;
    }
    QVERIFY(dfuAt > 0);
    QCOMPARE(enterBeforeDfu, enterFramesBefore);
    // The finished upgrade leaves the serial closed.
    QVERIFY(!m_service->serialConnected());
}

void TestInertialGloveService::refusalsWhileBusyThenStop()
{
    // A 20000-byte image keeps the burn running long enough for the refusals below to be tried
    // while busy.
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(20000));
    QSignalSpy finished(m_service.get(), &NrfChipServiceBase::upgradeFinished);
    QVERIFY(m_service->startUpgrade(QStringLiteral("COM29"), QStringLiteral("921600"), path));
    // Waits, at most the upgrade bound, until the status begins with the burn progress prefix.
    // This proves the worker is really busy.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->statusText().startsWith(QStringLiteral("已烧录")), kUpgradeBoundMs);
    QVERIFY(!m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->statusText(), QStringLiteral("Please stop the running upgrade before opening serial"));
    QVERIFY(!m_service->queryVersion(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->statusText(), QStringLiteral("Please stop the running upgrade before querying version"));
    QVERIFY(!m_service->startUpgrade(QStringLiteral("COM29"), QStringLiteral("921600"), path));
    QCOMPARE(m_service->statusText(), QStringLiteral("Upgrade task is already running"));
    // closeSerial during an upgrade neither stops it nor clears running().
    m_service->closeSerial();
    QVERIFY(m_service->running());

    // Stopping makes upgradeFinished report false within 10 s. The service then shows the canceled
    // status and a disconnected serial.
    m_service->stopUpgrade();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().toBool(), false);
    QCOMPARE(m_service->statusText(), QStringLiteral("Bluetooth chip upgrade canceled"));
    QVERIFY(!m_service->running());
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Serial disconnected"));
}

// Runs the test with a core application only, without a GUI, because the service needs an event
// loop but no widgets.
QTEST_GUILESS_MAIN(TestInertialGloveService)
#include "test_inertial_glove_service.moc"
