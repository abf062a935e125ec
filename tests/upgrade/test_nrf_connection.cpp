// The two wireless-chip services' connection to a glove, over real
// pseudo-terminals, each case for both services:
// - an image the upgrade's checks refuse is refused while the connection is
//   still held: nothing reaches the glove, its main board still forwards to
//   the chip, and once the connection is closed the main board answers its
//   own version query again;
// - an upgrade on another port lets the connected glove go as closing the
//   connection does: its main board leaves pass-through;
// - a glove that goes while connected (hung up, or only its link gone) is
//   shown off line and told once, the port left quiet; connecting again once
//   it is back opens the port again and reads the chip; an action while it
//   is not back says it has gone.

#include "tests/upgrade/NrfBench.h"

#include "sim/glove/GloveSimulator.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"
#include "upgrade/serial/InertialGloveUpgradeService.h"
#include "upgrade/serial/SerialUpgradeService.h"
#include "link/SerialPortHolder.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using SimWire::HostUnit;

namespace {

enum class Kind { Chip, Inertial };
enum class Going { HangUp, Unplug };

constexpr int kGoneSeenMs = 5000; // the holder looks every 250 ms
const QString kPort = QStringLiteral("COM29");
const QString kBaud = QStringLiteral("921600");
const QString kGone = QStringLiteral("串口错误：设备已断开");
const QString kMainBoardVersion = QStringLiteral("251400"); // the simulated main board's

std::unique_ptr<NrfChipServiceBase> makeService(Kind kind)
{
    if (kind == Kind::Chip)
        return std::make_unique<BluetoothChipUpgradeService>();
    return std::make_unique<InertialGloveUpgradeService>();
}

bool openSerial(NrfChipServiceBase &service)
{
    if (auto *chip = qobject_cast<BluetoothChipUpgradeService *>(&service))
        return chip->openSerial(kPort, kBaud);
    return static_cast<InertialGloveUpgradeService &>(service).openSerial(kPort, kBaud);
}

bool deviceGone(const NrfChipServiceBase &service)
{
    // Read as the page reads it.
    return service.property("deviceGone").toBool();
}

int timesLogged(const NrfChipServiceBase &service, const QString &message)
{
    int n = 0;
    for (const QString &line : service.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        n += line.endsWith(QLatin1String("] ") + message) ? 1 : 0;
    return n;
}

int passthroughTarget(GloveSimThread &glove)
{
    return glove.fetch([](GloveSimulator &sim) { return sim.passthroughTarget(); });
}

void addKinds(const std::function<void(const char *, Kind)> &add)
{
    add("wireless-chip service", Kind::Chip);
    add("inertial-glove service", Kind::Inertial);
}

} // namespace

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Going)

class TestNrfConnection : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void refusedImageLeavesTheConnectionAsItWas_data();
    void refusedImageLeavesTheConnectionAsItWas();
    void upgradeOnAnotherPortLetsTheConnectedGloveGo_data();
    void upgradeOnAnotherPortLetsTheConnectedGloveGo();
    void goneGloveShownOffLineOnceThenConnectedAgain_data();
    void goneGloveShownOffLineOnceThenConnectedAgain();
    void actionWhileTheGloveIsAwaySaysSo_data();
    void actionWhileTheGloveIsAwaySaysSo();

private:
    std::unique_ptr<NrfBench> m_bench;
};

void TestNrfConnection::init()
{
    m_bench = std::make_unique<NrfBench>();
    QVERIFY(m_bench->isValid());
    QVERIFY(m_bench->openGlove(kPort));
}

void TestNrfConnection::cleanup()
{
    m_bench.reset();
}

void TestNrfConnection::refusedImageLeavesTheConnectionAsItWas_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("status");
    addKinds([](const char *name, Kind kind) {
        QTest::addRow("%s, empty image", name) << kind << 0 << QStringLiteral("固件文件为空");
        QTest::addRow("%s, one byte too large", name)
            << kind << 262145 << QStringLiteral("固件超过 nRF52840 APP 区上限：262145 > 262144");
    });
}

void TestNrfConnection::refusedImageLeavesTheConnectionAsItWas()
{
    QFETCH(Kind, kind);
    QFETCH(int, size);
    QFETCH(QString, status);
    const std::unique_ptr<NrfChipServiceBase> service = makeService(kind);
    QVERIFY(openSerial(*service));
    QVERIFY(service->serialConnected());
    QCOMPARE(passthroughTarget(m_bench->glove()), int(GloveSimulator::kWirelessChip));
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(size));
    QVERIFY(!path.isEmpty());

    m_bench->glove().clearRecord();
    QSignalSpy running(service.get(), &ServiceState::runningChanged);
    QVERIFY(!service->startUpgrade(kPort, kBaud, path));
    QCOMPARE(service->statusText(), status);
    QCOMPARE(running.count(), 0);
    // The connection is as it was: open, the main board forwarding to the chip.
    QVERIFY(service->serialConnected());
    QCOMPARE(passthroughTarget(m_bench->glove()), int(GloveSimulator::kWirelessChip));

    // Closing it sends the exit frames, and they are all the glove has heard
    // since the refused start.
    service->closeSerial();
    QTRY_COMPARE_WITH_TIMEOUT(passthroughTarget(m_bench->glove()), int(GloveSimulator::kMainBoard), kGoneSeenMs);
    const QList<HostUnit> heard = m_bench->glove().record().units();
    QVERIFY(!heard.isEmpty());
    for (const HostUnit &unit : heard)
        QVERIFY2(unit.isCommand(35000) && unit.p0() == 0.0f, unit.bytes.toHex(' ').constData());

    // The main board answers for itself.
    SerialUpgradeService mainBoard;
    QVERIFY(mainBoard.queryVersion(kPort, kBaud));
    QCOMPARE(mainBoard.versionText(), kMainBoardVersion);
}

void TestNrfConnection::upgradeOnAnotherPortLetsTheConnectedGloveGo_data()
{
    QTest::addColumn<Kind>("kind");
    addKinds([](const char *name, Kind kind) { QTest::addRow("%s", name) << kind; });
}

void TestNrfConnection::upgradeOnAnotherPortLetsTheConnectedGloveGo()
{
    QFETCH(Kind, kind);
    const QString other = QStringLiteral("COM236");
    QVERIFY(m_bench->openDirectChip(other, QStringLiteral("C"), 12));
    const std::unique_ptr<NrfChipServiceBase> service = makeService(kind);
    QVERIFY(openSerial(*service));
    QCOMPARE(passthroughTarget(m_bench->glove()), int(GloveSimulator::kWirelessChip));
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(700));

    QSignalSpy finished(service.get(), &NrfChipServiceBase::upgradeFinished);
    QVERIFY(service->startUpgrade(other, kBaud, path));
    QVERIFY(!service->serialConnected());
    // The glove whose connection was let go answers for itself again.
    QTRY_COMPARE_WITH_TIMEOUT(passthroughTarget(m_bench->glove()), int(GloveSimulator::kMainBoard), kGoneSeenMs);
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().first().toBool(), true);
    QCOMPARE(passthroughTarget(m_bench->glove()), int(GloveSimulator::kMainBoard));
}

void TestNrfConnection::goneGloveShownOffLineOnceThenConnectedAgain_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<Going>("going");
    addKinds([](const char *name, Kind kind) {
        QTest::addRow("%s, hung up", name) << kind << Going::HangUp;
        QTest::addRow("%s, link gone and back", name) << kind << Going::Unplug;
    });
}

void TestNrfConnection::goneGloveShownOffLineOnceThenConnectedAgain()
{
    QFETCH(Kind, kind);
    QFETCH(Going, going);
    const std::unique_ptr<NrfChipServiceBase> service = makeService(kind);
    QVERIFY(openSerial(*service));
    QVERIFY(!service->versionText().isEmpty());

    m_bench->glove().call([going](GloveSimulator &sim) { going == Going::HangUp ? sim.hangUp() : sim.unplug(); });
    QTRY_VERIFY_WITH_TIMEOUT(deviceGone(*service), kGoneSeenMs);
    QCOMPARE(service->serialStatusText(), kGone);
    QVERIFY(service->serialConnected()); // open, but quiet
    // Told once: a second of the holder's looks later it still stands once.
    QTest::qWait(4 * SerialPortHolder::kGoneLookMs);
    QCOMPARE(timesLogged(*service, kGone), 1);

    // The glove is back (a board that comes back has left its pass-through):
    // connecting again opens the port again and reads the chip through the
    // main board.
    m_bench->glove().call([](GloveSimulator &sim) { sim.replug(); });
    QCOMPARE(passthroughTarget(m_bench->glove()), int(GloveSimulator::kMainBoard));
    QVERIFY(openSerial(*service));
    QVERIFY(!deviceGone(*service));
    QVERIFY(service->serialConnected());
    QCOMPARE(service->statusText(), QStringLiteral("Version query succeeded"));
    QVERIFY2(service->versionText().startsWith(QStringLiteral("Q9RF ")), qPrintable(service->versionText()));
    QCOMPARE(passthroughTarget(m_bench->glove()), int(GloveSimulator::kWirelessChip));
    QCOMPARE(timesLogged(*service, kGone), 1);
}

void TestNrfConnection::actionWhileTheGloveIsAwaySaysSo_data()
{
    QTest::addColumn<Kind>("kind");
    addKinds([](const char *name, Kind kind) { QTest::addRow("%s", name) << kind; });
}

void TestNrfConnection::actionWhileTheGloveIsAwaySaysSo()
{
    QFETCH(Kind, kind);
    const std::unique_ptr<NrfChipServiceBase> service = makeService(kind);
    QVERIFY(openSerial(*service));
    m_bench->glove().call([](GloveSimulator &sim) { sim.hangUp(); });

    // At once, before the holder's own look: the action looks itself.
    if (auto *chip = qobject_cast<BluetoothChipUpgradeService *>(service.get()))
        QVERIFY(!chip->sendSerialText(QStringLiteral("AT+VER")));
    else
        QVERIFY(!static_cast<InertialGloveUpgradeService &>(*service).queryVersion(kPort, kBaud));
    QCOMPARE(service->serialStatusText(), kGone);
    QVERIFY(!service->serialConnected());
    QCOMPARE(timesLogged(*service, kGone), 1);
    QVERIFY(!service->logText().contains(QStringLiteral("timed out")));
    QVERIFY(!service->logText().contains(QStringLiteral("<no response>")));
}

QTEST_GUILESS_MAIN(TestNrfConnection)
#include "test_nrf_connection.moc"
