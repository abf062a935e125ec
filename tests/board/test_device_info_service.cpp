// The device-information service without a device: its port list and
// labels, the refusals of its commands, and how it takes results over.

#include "board/DeviceInfoQueryService.h"
#include "board/PortLabel.h"
#include "foundation/PrintableText.h"
#include "link/PortCatalogue.h"
#include "tests/link/PtyPortFolder.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Builds a result that shows changes in modules 0 and 2 (mask 0x05 is bits 0 and 2) and leaves the
// wireless chip texts empty. Tests apply it as a baseline or alter single fields of it.
DeviceInfoQueryResult someResult()
{
    DeviceInfoQueryResult r;
    r.statusText = QStringLiteral("Query done: main ok, wireless ok, finger/wrist 6/6");
    r.hc32VersionText = QStringLiteral("251512");
    r.hc32BoardText = QStringLiteral("Q9R2");
    // Per resultTakenOver, these rows carry "online" as their statusText.
    r.fingers = DeviceInfo::moduleRows(QStringLiteral("online"));
    r.changedMask = 0x05;
    return r;
}

} // namespace

class TestDeviceInfoService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void startsEmpty();
    void labels_data();
    void labels();
    void portListFromTheCatalogue();
    void labelToPortName_data();
    void labelToPortName();
    void refusals_data();
    void refusals();
    void refreshNeedsChangedModules();
    void resultTakenOver();
    void modulesWithoutCalibrationAreNotChanged_data();
    void modulesWithoutCalibrationAreNotChanged();
    void sameResultEmitsNothing();
    void chipTextsArePublishedBounded();

private:
    // Each test that adds ports to this folder finds them again through the catalogue via
    // refreshPorts.
    PtyPortFolder m_ports;
};

void TestDeviceInfoService::initTestCase()
{
    // Checked once before any test runs, so that no port test runs on a folder that failed to set
    // up.
    QVERIFY(m_ports.isValid());
}

void TestDeviceInfoService::startsEmpty()
{
    DeviceInfoQueryService service;
    QVERIFY(!service.running());
    QCOMPARE(service.statusText(), QString());
    QCOMPARE(service.hc32VersionText(), QString());
    QCOMPARE(service.channelText(), QString());
    // The baud choices are fixed and in this order, fastest first.
    QCOMPARE(service.baudRates(), QStringList({"921600", "460800", "230400", "115200"}));
    const QVariantList rows = service.fingerDevices();
    QCOMPARE(rows.size(), 6);
    const QStringList keys{"name", "statusText", "versionText", "boardText", "snText", "fcodeText", "calibText", "online"};
    for (int i = 0; i < 6; ++i) {
        const QVariantMap row = rows.at(i).toMap();
        // The key count is compared as well as each key being present, so a row with an extra key
        // fails too.
        QCOMPARE(QStringList(row.keys()).size(), keys.size());
        for (const QString &key : keys)
            QVERIFY(row.contains(key));
        QCOMPARE(row.value("name").toString(), DeviceInfo::moduleName(i));
        QCOMPARE(row.value("statusText").toString(), QStringLiteral("未查询"));
        QCOMPARE(row.value("online").toBool(), false);
    }
    QVERIFY(!service.changedFingerParamsDetected());
}

void TestDeviceInfoService::labels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("label");
    QTest::newRow("description") << "COM5" << "USB Serial" << "FTDI" << "COM5 # USB Serial";
    // Name and manufacturer are trimmed. A description of blanks counts as none, so the
    // manufacturer is used instead.
    QTest::newRow("manufacturer when no description") << " COM6 " << "  " << " FTDI " << "COM6 # FTDI";
    QTest::newRow("name alone") << "ttyUSB0" << "" << "" << "ttyUSB0";
}

void TestDeviceInfoService::labels()
{
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(QString, manufacturer);
    PortCatalogue::PortInfo info;
    info.portName = name;
    info.description = description;
    info.manufacturer = manufacturer;
    QTEST(portLabel(info), "label");
}

void TestDeviceInfoService::portListFromTheCatalogue()
{
    DeviceInfoQueryService service;
    QSignalSpy spy(&service, &DeviceInfoQueryService::availablePortsChanged);
    QVERIFY(m_ports.add(QStringLiteral("COM5")));
    // The signal fires only when the list differs from the last refresh, so the second call at 112
    // adds nothing to the count.
    service.refreshPorts();
    QCOMPARE(spy.count(), 1);
    QVERIFY(service.availablePorts().contains(QStringLiteral("COM5")));
    service.refreshPorts();
    QCOMPARE(spy.count(), 1); // nothing changed, nothing said

    QVERIFY(m_ports.add(QStringLiteral("COM7")));
    service.refreshPorts();
    QCOMPARE(spy.count(), 2);
    QVERIFY(service.availablePorts().contains(QStringLiteral("COM7")));
    // A bare name with no "#" part maps to itself.
    QCOMPARE(service.portNameFromLabel(QStringLiteral("COM7")), QStringLiteral("COM7"));

    // Removing a port changes the list as much as adding one does, so the count rises to 3.
    m_ports.destroy(QStringLiteral("COM5"));
    service.refreshPorts();
    QCOMPARE(spy.count(), 3);
    QVERIFY(!service.availablePorts().contains(QStringLiteral("COM5")));
}

void TestDeviceInfoService::labelToPortName_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("port");
    // Only the text before the first "#" is taken, trimmed, whether or not the label is listed.
    // For example, " COM3  # USB # 2" gives "COM3". All-blank text gives an empty name.
    QTest::newRow("unlisted label") << "COM9 # x" << "COM9";
    QTest::newRow("blanks kept out, case kept") << "  com7  " << "com7";
    QTest::newRow("blanks around the name") << " COM3  # USB # 2" << "COM3";
    QTest::newRow("empty") << "   " << "";
}

void TestDeviceInfoService::labelToPortName()
{
    QFETCH(QString, text);
    DeviceInfoQueryService service;
    QTEST(service.portNameFromLabel(text), "port");
}

void TestDeviceInfoService::refusals_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("status");
    QTest::newRow("no port") << "  " << "921600" << QStringLiteral("请选择串口");
    QTest::newRow("letters") << "COM5" << "abc" << QStringLiteral("波特率无效");
    QTest::newRow("zero") << "COM5" << "0" << QStringLiteral("波特率无效");
    QTest::newRow("negative") << "COM5" << "-1" << QStringLiteral("波特率无效");
    QTest::newRow("empty") << "COM5" << "" << QStringLiteral("波特率无效");
    // The length of 9 keeps the embedded NUL and "junk" in the string. A number parser that stops
    // at the NUL would read 9600, but the whole text must be refused.
    QTest::newRow("NUL and more") << "COM5" << QString::fromLatin1("9600\0junk", 9) << QStringLiteral("波特率无效");
}

void TestDeviceInfoService::refusals()
{
    QFETCH(QString, port);
    QFETCH(QString, baud);
    QFETCH(QString, status);
    DeviceInfoQueryService service;
    // A result is shown first so the test can see that a refusal leaves it alone. The spies are
    // attached afterwards so this seed's signals are not counted.
    service.applyResult(someResult());
    QSignalSpy runningSpy(&service, &DeviceInfoQueryService::runningChanged);
    QSignalSpy resultSpy(&service, &DeviceInfoQueryService::resultChanged);
    QVERIFY(!service.query(port, baud));
    QCOMPARE(service.statusText(), status);
    // The refresh command refuses on the same grounds, with the same status, even though this
    // baseline marks modules 0 and 2 as changed.
    QVERIFY(!service.refreshChangedFingerParams(port, baud));
    QCOMPARE(service.statusText(), status);
    QVERIFY(!service.running());
    QCOMPARE(runningSpy.count(), 0);
    QCOMPARE(resultSpy.count(), 0); // what was shown stays
    QCOMPARE(service.hc32VersionText(), QStringLiteral("251512"));
}

void TestDeviceInfoService::refreshNeedsChangedModules()
{
    DeviceInfoQueryService service;
    // A fresh service has no changed modules. That refusal wins over the empty port and bad baud,
    // as the status shows, and it holds for both the plain call and the blocking call.
    QVERIFY(!service.refreshChangedFingerParams(QString(), QStringLiteral("x")));
    QCOMPARE(service.statusText(), QStringLiteral("4A0本地参数已与460记录一致，无需重新导入"));
    QVERIFY(!service.refreshChangedFingerParamsBlocking(QString(), QStringLiteral("x")));
    QCOMPARE(service.statusText(), QStringLiteral("4A0本地参数已与460记录一致，无需重新导入"));
}

void TestDeviceInfoService::resultTakenOver()
{
    DeviceInfoQueryService service;
    QSignalSpy resultSpy(&service, &DeviceInfoQueryService::resultChanged);
    QSignalSpy statusSpy(&service, &DeviceInfoQueryService::statusTextChanged);
    service.applyResult(someResult());
    QCOMPARE(resultSpy.count(), 1);
    QCOMPARE(statusSpy.count(), 1);
    // The board text comes straight from the applied result.
    QCOMPARE(service.hc32BoardText(), QStringLiteral("Q9R2"));
    QVERIFY(service.changedFingerParamsDetected());
    // The changed mask 0x05 is turned into the names of modules 0 and 2, joined by the service
    // itself.
    QCOMPARE(service.changedFingerParamsText(), QStringLiteral("大拇指、中指"));
    QCOMPARE(service.fingerDevices().at(0).toMap().value("statusText").toString(), QStringLiteral("online"));

    // A row that differs only in its online flag is a change too.
    DeviceInfoQueryResult r = someResult();
    r.fingers[3].online = true;
    service.applyResult(r);
    QCOMPARE(resultSpy.count(), 2);
    // The status text is the same as before, so only resultChanged fires again.
    QCOMPARE(statusSpy.count(), 1);
}

// The wireless chip answers with free text; a line without an end can run
// to all that came within a read. What the page lays out is bounded first.
void TestDeviceInfoService::chipTextsArePublishedBounded()
{
    DeviceInfoQueryService service;
    DeviceInfoQueryResult r = someResult();
    const QString longText(100000, QLatin1Char('v'));
    r.bluetoothVersionText = longText;
    r.bluetoothNameText = longText;
    r.deviceTypeText = longText;
    r.channelText = longText;
    service.applyResult(r);
    // A 100000-character line is cut to kLineChars characters. The cut marker is then appended,
    // and it carries the original length.
    const QString bounded = boundedText(longText);
    QCOMPARE(bounded, QString(kLineChars, QLatin1Char('v')) + cutMarker(100000));
    QCOMPARE(service.bluetoothVersionText(), bounded);
    QCOMPARE(service.bluetoothNameText(), bounded);
    QCOMPARE(service.deviceTypeText(), bounded);
    QCOMPARE(service.channelText(), bounded);
    // Short texts are kept as they came.
    service.applyResult(someResult());
    // The baseline leaves this text empty, so the value kept here is the empty string.
    QCOMPARE(service.bluetoothVersionText(), someResult().bluetoothVersionText);
}

void TestDeviceInfoService::modulesWithoutCalibrationAreNotChanged_data()
{
    QTest::addColumn<quint8>("changed");
    QTest::addColumn<quint8>("noCalibration");
    QTest::addColumn<bool>("detected");
    QTest::addColumn<QString>("text");
    // A module lacking calibration is taken out of the changed set. For example, 0x05 with 0x01
    // removed leaves 0x04, which is only module 2. Removing 0x05 leaves nothing, and bits 6 and 7
    // (0xC0) lie beyond the six modules, so they never count.
    QTest::newRow("one left") << quint8(0x05) << quint8(0x01) << true << QStringLiteral("中指");
    QTest::newRow("none left") << quint8(0x05) << quint8(0x05) << false << QString();
    QTest::newRow("upper bits ignored") << quint8(0xC0) << quint8(0) << false << QString();
}

void TestDeviceInfoService::modulesWithoutCalibrationAreNotChanged()
{
    QFETCH(quint8, changed);
    QFETCH(quint8, noCalibration);
    QFETCH(bool, detected);
    QFETCH(QString, text);
    DeviceInfoQueryService service;
    DeviceInfoQueryResult r = someResult();
    r.changedMask = changed;
    r.noCalibrationMask = noCalibration;
    service.applyResult(r);
    // Detection and the module text must agree: when nothing is detected, the text is empty.
    QCOMPARE(service.changedFingerParamsDetected(), detected);
    QCOMPARE(service.changedFingerParamsText(), text);
}

void TestDeviceInfoService::sameResultEmitsNothing()
{
    DeviceInfoQueryService service;
    service.applyResult(someResult());
    QSignalSpy resultSpy(&service, &DeviceInfoQueryService::resultChanged);
    QSignalSpy statusSpy(&service, &DeviceInfoQueryService::statusTextChanged);
    DeviceInfoQueryResult again = someResult();
    // The changedText and ok fields differ from the baseline, yet they are not part of what the
    // service compares. Applying this result therefore emits no signal.
    again.changedText = QStringLiteral("ignored: the service names the modules itself");
    again.ok = true;
    service.applyResult(again);
    QCOMPARE(resultSpy.count(), 0);
    QCOMPARE(statusSpy.count(), 0);
}

// Runs the tests with a non-GUI application object, so no display is needed.
QTEST_GUILESS_MAIN(TestDeviceInfoService)
#include "test_device_info_service.moc"
