// The production tools' pages in the real main window, clicked like a person
// would: the hardware test against a simulated glove (a passing run, the
// mode switch, the report through the save dialog), the six-face calibration
// against another simulated glove (a whole calibration, the clear dialog, a
// failed pose), and the J-Link download page against the stand-in J-Link
// Commander (the run it starts by itself, the page made anew during a run, a
// stop, the log).

#include "foundation/SettingsHelper.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "platform/Platform.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimSixFaceCalib.h"
#include "tests/common/TestSupport.h"
#include "tests/qml/PageTest.h"
#include "tools/JLinkAutoDetectDownloadService.h"
#include "tools/Q9HardwareTestService.h"
#include "tools/SixFaceCalibService.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

// kWaitMs bounds single UI or connection steps. kRunMs bounds whole runs: a hardware test, a
// calibration, a download.
constexpr int kWaitMs = 10000;
constexpr int kRunMs = 40000;
const QString kPagePrefix = QStringLiteral("qrc:/qml/qml/page/");

} // namespace

// QtTest runs the slots in declaration order against the same window and simulated gloves, so each
// slot starts from what the one before left. The gone-glove slots reset the calibration board and
// the hardware test mode for that reason.
class TestToolPages : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void hardwareTestPage();
    void sixFaceCalibrationPage();
    // Both gone-glove tests share goneGloveRows, so each runs once for a hang-up and once for an
    // unplug.
    void sixFacePageShowsAGoneGlove_data() { goneGloveRows(); }
    void sixFacePageShowsAGoneGlove();
    void hardwareTestPageShowsAGoneGlove_data() { goneGloveRows(); }
    void hardwareTestPageShowsAGoneGlove();
    void jlinkDownloadPage();

private:
    // These helpers forward to the PageTest, finding items by objectName in the current window.
    QQuickItem *item(const QString &objectName) const { return m_t.item(objectName); }
    QString text(const QString &objectName) const { return m_t.text(objectName); }
    bool enabled(const QString &objectName) const { return m_t.enabled(objectName); }
    void click(const QString &objectName) { m_t.click(objectName); }
    void screenshot(const QString &name) { m_t.screenshot(name); }
    void writeScenario(const QJsonArray &probes);
    // The ways a glove goes: hung up, or unplugged and plugged back.
    static void goneGloveRows();

    WindowTest::PageTest m_t;
    GloveSimThread *m_calibGlove = nullptr;
    GloveSimThread *m_testGlove = nullptr;
    QQuickWindow *m_window = nullptr;
    // Replaced by each openUrl, so it always points at the page opened last.
    QQuickItem *m_page = nullptr;
};

// Everything is in place before start(): the gloves, the remembered ports, the J-Link environment,
// the firmware root in the settings file and the first probe scenario.
void TestToolPages::initTestCase()
{
    QVERIFY(m_t.isValid());
    // COM3 comes first in the list, so the port boxes showing COM5 and COM6 later prove the
    // remembered port was chosen, not the first entry.
    QVERIFY(m_t.addGlove(QStringLiteral("COM3"))); // listed before the remembered ones
    QVERIFY((m_testGlove = m_t.addGlove(QStringLiteral("COM5"))));
    QVERIFY((m_calibGlove = m_t.addGlove(QStringLiteral("COM6"))));
    m_calibGlove->call([](GloveSimulator &glove) {
        sixFaceCalibBoard(glove)->framesPerPose = 40;
        setSixFaceStream(glove, 20);
    });
    // These two keys are what the hardware test page and the calibration page check against at
    // their first assertions.
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("Q9HardwareTest"), QStringLiteral("COM5"));
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("six_face_calib"), QStringLiteral("COM6"));

    // The J-Link download: its Commander, its firmware share, its probes.
    const QString segger = m_t.filePath(QStringLiteral("segger"));
    QVERIFY(QDir().mkpath(segger));
    // The fake Commander is linked in under the platform's Commander file name, and the directory
    // variable below points the download service at it.
    QVERIFY(QFile::link(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-fake-jlink"),
                        segger + QLatin1Char('/') + Platform::jlinkCommanderFileName()));
    qputenv(Platform::kJLinkDirVariable, segger.toUtf8());
    // The fake Commander is given the scenario file's path. writeScenario rewrites that file when
    // a later run needs other probes.
    qputenv("VELMARIX_FAKE_JLINK_SCENARIO", m_t.filePath(QStringLiteral("scenario.json")).toUtf8());
    const QString share = m_t.filePath(QStringLiteral("share"));
    // Each chip folder gets a 4096-byte image.bin filled with 0x33, with its first two 32-bit
    // words set little-endian.
    for (const char *folder : {"HC32F4A0", "HC32F460", "NRF52840"}) {
        QVERIFY(QDir().mkpath(share + QLatin1Char('/') + QLatin1String(folder)));
        QByteArray image(4096, '\x33');
        qToLittleEndian<quint32>(0x20002000u, image.data());
        qToLittleEndian<quint32>(0x00000301u, image.data() + 4);
        QFile file(share + QLatin1Char('/') + QLatin1String(folder) + QStringLiteral("/image.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image);
    }
    QSettings settings(SettingsHelper::settingsFilePath(), QSettings::IniFormat);
    // sync() writes the firmware root to disk before the window starts.
    settings.setValue(QLatin1String(JLinkAutoDetectDownloadService::kFirmwareRootKey), share);
    settings.sync();
    // With two probes on two chips, the run that opens the download page ends with 2 successes and
    // 0 failures.
    writeScenario({QJsonObject{{"serial", "1001"}, {"product", "J-Link V11"}, {"chip", "hc32f4a0"}},
                   QJsonObject{{"serial", "1002"}, {"product", "J-Link V9"}, {"chip", "nrf52840"}}});

    QVERIFY(m_t.start());
    m_window = m_t.window();
    // Log problems from start-up are taken out here, so each slot's expectNoProblems judges only
    // that slot.
    m_t.log().takeProblems();
}

void TestToolPages::cleanupTestCase()
{
    // The window ends before the J-Link directory variable is removed.
    m_t.end();
    qunsetenv(Platform::kJLinkDirVariable);
}

void TestToolPages::writeScenario(const QJsonArray &probes)
{
    QFile file(m_t.filePath(QStringLiteral("scenario.json")));
    // Truncate matters: a shorter probe list must not leave the tail of the previous one in the
    // file.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(QJsonObject{{"probes", probes}}).toJson());
}

void TestToolPages::hardwareTestPage()
{
    auto *service = m_t.published<Q9HardwareTestService>(QStringLiteral("Q9HardwareTest"));
    QVERIFY(service);
    m_t.openUrl(kPagePrefix + QStringLiteral("Q9HardwareTestPage.qml"), QStringLiteral("q9HardwareTestPage"));
    QVERIFY((m_page = m_t.page()));
    QCOMPARE(m_page->property("title").toString(), QStringLiteral("Q9硬件测试"));

    // Before a run: the remembered port, items waiting, start not possible.
    QVERIFY2(item("q9PortBox")->property("currentText").toString().startsWith(QStringLiteral("COM5")),
             qPrintable(item("q9PortBox")->property("currentText").toString()));
    QCOMPARE(text("q9Overall"), QStringLiteral("等待测试"));
    // The single-board mode has 11 items. The assembled-glove mode further down has 7.
    QCOMPARE(text("q9DoneCount"), QStringLiteral("已完成 0 / 11"));
    QCOMPARE(text("q9ItemStatus_A1"), QStringLiteral("待检测"));
    QCOMPARE(text("q9ItemStatus_A6"), QStringLiteral("待治具"));
    QCOMPARE(text("q9ItemDetail_A1"), QStringLiteral("等待执行"));
    // Start stays disabled until the port is connected.
    QVERIFY(!enabled("q9StartButton"));
    QVERIFY(!item("q9Fps")->isVisible());

    // A setting typed into its field: seconds in, milliseconds stored.
    QQuickItem *collect = item("q9Field_collect");
    QVERIFY(collect);
    QCOMPARE(collect->property("text").toString(), QStringLiteral("10"));
    // Return commits the typed 2.5 s. The service stores 2.5 × 1000 = 2500 ms, waited for because
    // the commit may not be immediate.
    m_t.typeInto(QStringLiteral("q9Field_collect"), QStringLiteral("2.5"));
    QTest::keyClick(m_window, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(service->collectMs(), 2500, kWaitMs);

    click("q9ConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(service->connected(), kWaitMs);
    QCOMPARE(text("q9ConnectButton"), QStringLiteral("断开"));
    QVERIFY(!enabled("q9PortBox"));

    // While running, the connect button, the mode box, export and the settings fields are all
    // locked.
    click("q9StartButton");
    QTRY_VERIFY_WITH_TIMEOUT(service->running(), kWaitMs);
    QCOMPARE(text("q9StartButton"), QStringLiteral("停止测试"));
    QCOMPARE(text("q9Overall"), QStringLiteral("测试进行中"));
    QVERIFY(!enabled("q9ConnectButton"));
    QVERIFY(!enabled("q9ModeBox"));
    QVERIFY(!enabled("q9ExportButton"));
    QVERIFY(!item("q9Field_sw")->isEnabled());
    QVERIFY(enabled("q9LedCheck")); // the single-board test asks for it
    // Item A4 waits on the visual LED check, so the run stays here until the checkbox is clicked.
    QTRY_COMPARE_WITH_TIMEOUT(text("q9ItemStatus_A4"), QStringLiteral("检测中"), kRunMs);
    QCOMPARE(text("q9ItemDetail_A4"), QStringLiteral("LED交替中，请勾选确认"));
    screenshot(QStringLiteral("q9-hardware-test-led"));
    click("q9LedCheck");
    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kRunMs);

    // All 11 items are done, with A7 counted as skipped, and the overall result and log both
    // report PASS.
    QCOMPARE(text("q9Overall"), QStringLiteral("全部通过"));
    QCOMPARE(text("q9DoneCount"), QStringLiteral("已完成 11 / 11"));
    QCOMPARE(text("q9ItemStatus_A1"), QStringLiteral("通过"));
    QCOMPARE(text("q9ItemStatus_A7"), QStringLiteral("已跳过"));
    QCOMPARE(text("q9ItemDetail_A4"), QStringLiteral("目视已确认"));
    QCOMPARE(text("q9Status"), QStringLiteral("测试结束：PASS"));
    QVERIFY(text("q9Log").contains(QStringLiteral("RESULT PASS")));
    screenshot(QStringLiteral("q9-hardware-test-pass"));

    // The report through the save dialog.
    QObject *dialog = m_page->findChild<QObject *>(QStringLiteral("q9CsvDialog"));
    QVERIFY(dialog);
    QCOMPARE(dialog->property("nameFilters").toStringList(), QStringList{QStringLiteral("CSV files (*.csv)")});
    click("q9ExportButton");
    QTRY_VERIFY_WITH_TIMEOUT(dialog->property("visible").toBool(), kWaitMs);
    // The proposed file name carries the Q9_HWTEST_ prefix.
    QVERIFY2(dialog->property("selectedFile").toUrl().toLocalFile().contains(QStringLiteral("/Q9_HWTEST_")),
             qPrintable(dialog->property("selectedFile").toString()));
    // Pointing the dialog at the test's directory makes the report land at
    // filePath("glove-0042.csv").
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(m_t.filePath()));
    WindowTest::settle(m_window);
    QQuickItem *name = WindowTest::findByObjectName(m_window, QStringLiteral("fileNameTextField"));
    QVERIFY(name);
    WindowTest::click(name);
    // Ctrl+A selects the proposed name, so the typed name replaces it instead of being added to
    // it.
    QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
    WindowTest::typeText(m_window, QStringLiteral("glove-0042.csv"));
    QTest::keyClick(m_window, Qt::Key_Tab); // the dialog takes the name when the field is left
    // The Save button is found by its text among the window's buttons.
    QQuickItem *save = WindowTest::findItem(m_window->contentItem(), [](QQuickItem *candidate) {
        return WindowTest::isButton(candidate) && candidate->property("text").toString() == QStringLiteral("保存");
    });
    QVERIFY(save);
    QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), kWaitMs);
    screenshot(QStringLiteral("q9-hardware-test-save-dialog"));
    WindowTest::click(save);
    const QString report = m_t.filePath(QStringLiteral("glove-0042.csv"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(report), kWaitMs);
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Empty lines are skipped. The report must hold the overall result and the 2500 ms collect
    // time typed earlier.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(lines.contains(QStringLiteral("overall,PASS")));
    QVERIFY(lines.contains(QStringLiteral("collect_ms,2500")));
    QVERIFY(text("q9Log").contains(QStringLiteral("导出 ") + report));

    // The assembled-glove mode: its seven items and its stream line.
    QQuickItem *mode = item("q9ModeBox");
    mode->setProperty("currentIndex", 1);
    // Setting currentIndex alone does not emit a ComboBox's activated, which fires on user choice,
    // so it is invoked by hand as a click would.
    QMetaObject::invokeMethod(mode, "activated", Q_ARG(int, 1));
    QTRY_COMPARE_WITH_TIMEOUT(service->testMode(), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text("q9DoneCount"), QStringLiteral("已完成 0 / 7"), kWaitMs);
    QVERIFY(item("q9Fps")->isVisible());
    // The fresh assembled-glove mode shows zero FPS and a dash for the finger rates.
    QCOMPARE(text("q9Fps"), QStringLiteral("FPS 0.00"));
    QCOMPARE(text("q9FingerRates"), QStringLiteral("五指更新率 -"));
    QCOMPARE(text("q9ItemStatus_B1"), QStringLiteral("待检测"));
    // Disconnecting leaves the test glove's port closed for the later gone-glove test.
    click("q9ConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    m_t.expectNoProblems();
}

void TestToolPages::sixFaceCalibrationPage()
{
    auto *service = m_t.published<SixFaceCalibService>(QStringLiteral("SixFaceCalib"));
    QVERIFY(service);
    m_t.openUrl(kPagePrefix + QStringLiteral("SixFaceCalibPage.qml"), QStringLiteral("sixFaceCalibPage"));
    QVERIFY((m_page = m_t.page()));
    QCOMPARE(m_page->property("title").toString(), QStringLiteral("手套多姿态标定"));
    // Compared exactly: the calibration box shows the bare port name, and the baud box shows
    // 921600.
    QCOMPARE(item("sixFacePortBox")->property("currentText").toString(), QStringLiteral("COM6"));
    QCOMPARE(item("sixFaceBaudBox")->property("currentText").toString(), QStringLiteral("921600"));
    QVERIFY(!enabled("sixFaceStartButton"));

    click("sixFaceConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(service->connected(), kWaitMs);
    QCOMPARE(text("sixFaceConnectButton"), QStringLiteral("断开"));
    QCOMPARE(text("sixFaceStatus"), QStringLiteral("已连接 COM6 @ 921600"));
    // An online mask of 0xFFFF shows that status frames are being decoded.
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceMetric_online"), QStringLiteral("0xFFFF"), kWaitMs);
    QCOMPARE(text("sixFaceBadge"), QStringLiteral("空闲"));
    QCOMPARE(text("sixFaceHint"), QStringLiteral("错误：无"));
    // A frame rate other than 0.0 Hz means frames keep arriving.
    QTRY_VERIFY_WITH_TIMEOUT(text("sixFaceMetric_frameRate").endsWith(QStringLiteral(" Hz"))
                                 && text("sixFaceMetric_frameRate") != QStringLiteral("0.0 Hz"),
                             kWaitMs);

    // The page shows the pose once a second, and a pose may take less: the
    // operator keeps the glove in the third pose until the page has shown it.
    m_calibGlove->call([](GloveSimulator &glove) { sixFaceCalibBoard(glove)->holdFace = 2; });
    click("sixFaceStartButton");
    QTRY_VERIFY_WITH_TIMEOUT(text("sixFaceStartButton") == QStringLiteral("标定中"), kWaitMs);
    QVERIFY(!enabled("sixFaceStartButton"));
    QVERIFY(enabled("sixFaceStopButton"));
    // The held face index 2 is shown 1-based as pose 3.
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceMetric_face"), QStringLiteral("姿态3"), kRunMs);
    screenshot(QStringLiteral("six-face-calibration-pose3"));
    // -1 releases the hold so the board moves through the remaining poses.
    m_calibGlove->call([](GloveSimulator &glove) { sixFaceCalibBoard(glove)->holdFace = -1; });
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceBadge"), QStringLiteral("标定有效"), kRunMs);
    QCOMPARE(text("sixFaceStatus"), QStringLiteral("标定成功，Flash参数校验有效"));
    QCOMPARE(text("sixFaceMetric_progress"), QStringLiteral("100%"));
    // The per-slot completion cells are checked at slot 0 and slot 15, the first and last of 16.
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceDone_0"), QStringLiteral("通过"), kWaitMs);
    QCOMPARE(text("sixFacePose_15"), QStringLiteral("质量通过"));
    QCOMPARE(text("sixFaceStartButton"), QStringLiteral("开始标定"));
    screenshot(QStringLiteral("six-face-calibration-valid"));

    // Clearing asks first.
    QObject *dialog = WindowTest::findPopup(m_window, QStringLiteral("sixFaceClearDialog"));
    QVERIFY(dialog);
    click("sixFaceClearButton");
    QTRY_VERIFY_WITH_TIMEOUT(WindowTest::isOpen(dialog), kWaitMs);
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("清除标定参数"));
    QCOMPARE(dialog->property("message").toString(), QStringLiteral("清除后加速度计恢复未补偿状态。"));
    // The confirm button comes from the dialog's buttonPositive property.
    QQuickItem *confirm = dialog->property("buttonPositive").value<QQuickItem *>();
    QVERIFY(confirm);
    QCOMPARE(confirm->property("text").toString(), QStringLiteral("清除"));
    WindowTest::click(confirm);
    QTRY_VERIFY_WITH_TIMEOUT(!WindowTest::isOpen(dialog), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceBadge"), QStringLiteral("空闲"), kWaitMs);
    QList<quint16> commands;
    m_calibGlove->call([&](GloveSimulator &glove) { commands = sixFaceCalibBoard(glove)->commands; });
    // The board records each command it receives. This run and the clear must have sent exactly
    // these three, in this order.
    QCOMPARE(commands, (QList<quint16>{25000, 25002, 25003}));

    // A pose that fails the matrix check.
    m_calibGlove->call([](GloveSimulator &glove) {
        SimSixFaceCalibBoard *board = sixFaceCalibBoard(glove);
        // Slot 11 is shown as IMU 12, and reason 6 carries the same text reasonText(6) gives.
        board->failingFace = 1;
        board->failingSlot = 11;
        board->failingReason = 6;
    });
    click("sixFaceStartButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceBadge"), QStringLiteral("标定错误"), kRunMs);
    QCOMPARE(text("sixFaceHint"), QStringLiteral("错误：矩阵质量不合格：IMU 12，补偿残差超限"));
    QCOMPARE(text("sixFaceStatus"), QStringLiteral("矩阵质量不合格：IMU 12，补偿残差超限"));
    // The failing slot's cell stops at 1 of 6 faces.
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceDone_11"), QStringLiteral("1/6"), kWaitMs);
    screenshot(QStringLiteral("six-face-calibration-failed-pose"));

    click("sixFaceConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    QCOMPARE(text("sixFaceStatus"), QStringLiteral("未连接"));
    m_t.expectNoProblems();
}

void TestToolPages::goneGloveRows()
{
    // The two rows drive the two gone-glove tests through glove.hangUp() and glove.unplug().
    QTest::addColumn<bool>("hangUp"); // else unplugged: only the port's link goes, then comes back
    QTest::newRow("hang-up") << true;
    QTest::newRow("unplug, then replug") << false;
}

// The glove goes away while the page holds its port: the page shows it off
// line as the stream pages do (nothing of it on line, "离线", the error once,
// the calibration's controls off, the port quiet); an action on the gone
// port says so and sends nothing; with the glove back, "连接" opens the port
// again.
void TestToolPages::sixFacePageShowsAGoneGlove()
{
    QFETCH(bool, hangUp);
    auto *service = m_t.published<SixFaceCalibService>(QStringLiteral("SixFaceCalib"));
    QVERIFY(service);
    // The firmware idle again after the failed pose of the page's own test.
    m_calibGlove->call([](GloveSimulator &glove) {
        SimSixFaceCalibBoard *board = sixFaceCalibBoard(glove);
        board->failingFace = -1;
        board->failingSlot = -1;
        board->state = 0;
        board->error = 0;
        board->valid = false;
        board->face = -1;
        board->progress = 0;
        board->imuNumber = 0;
        board->reason = 0;
    });
    m_t.openUrl(kPagePrefix + QStringLiteral("SixFaceCalibPage.qml"), QStringLiteral("sixFaceCalibPage"));
    QVERIFY((m_page = m_t.page()));
    click("sixFaceConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceStatus"), QStringLiteral("已连接 COM6 @ 921600"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceMetric_online"), QStringLiteral("0xFFFF"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(enabled("sixFaceStartButton"), kWaitMs);
    // The spy starts after the connection settles, so it counts only status changes caused by the
    // loss.
    QSignalSpy statusChanges(service, &SixFaceCalibService::statusChanged);

    m_calibGlove->call([hangUp](GloveSimulator &glove) { hangUp ? glove.hangUp() : glove.unplug(); });
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceStatus"), QStringLiteral("串口错误：设备已断开"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceMetric_online"), QStringLiteral("0x0000"), kWaitMs);
    QVERIFY(!enabled("sixFaceStartButton"));
    QVERIFY(!enabled("sixFaceStopButton"));
    QVERIFY(!enabled("sixFaceClearButton"));
    QCOMPARE(text("sixFaceOnlineText"), QStringLiteral("离线"));
    QCOMPARE(text("sixFaceConnectButton"), QStringLiteral("连接"));
    QVERIFY(enabled("sixFacePortBox"));
    // The per-slot pose cells show offline as well.
    QCOMPARE(text("sixFacePose_0"), QStringLiteral("离线"));
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceMetric_frameRate"), QStringLiteral("0.0 Hz"), kWaitMs);
    screenshot(hangUp ? QStringLiteral("six-face-calibration-hung-up") : QStringLiteral("six-face-calibration-unplugged"));

    // Told once; the page stays as it is, with no loop on the dead port.
    QTest::qWait(1500);
    // Exactly one statusChanged in 1.5 s: the loss is reported once and not retried in a loop.
    QCOMPARE(statusChanges.count(), 1);
    QCOMPARE(text("sixFaceStatus"), QStringLiteral("串口错误：设备已断开"));

    // An action on the gone port says the device is gone and sends nothing.
    QList<quint16> before;
    // This snapshot is compared after reconnecting, proving neither the start on the gone port nor
    // the reconnect sent a command.
    m_calibGlove->call([&](GloveSimulator &glove) { before = sixFaceCalibBoard(glove)->commands; });
    // Called on the service directly, since the start button is disabled; no start may be left
    // pending.
    service->startCalibration();
    QVERIFY(!service->startPending());
    QCOMPARE(text("sixFaceStatus"), QStringLiteral("串口错误：设备已断开"));

    // The glove back: the page still shows the port it had as gone, and
    // "连接" opens it again.
    m_calibGlove->call([](GloveSimulator &glove) { glove.replug(); });
    // Waiting 600 ms shows the page does not reopen the port by itself once the glove is back.
    QTest::qWait(600);
    QCOMPARE(text("sixFaceOnlineText"), QStringLiteral("离线"));
    QCOMPARE(text("sixFaceMetric_online"), QStringLiteral("0x0000"));
    click("sixFaceConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceStatus"), QStringLiteral("已连接 COM6 @ 921600"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceMetric_online"), QStringLiteral("0xFFFF"), kWaitMs);
    QCOMPARE(text("sixFaceOnlineText"), QStringLiteral("在线"));
    QTRY_VERIFY_WITH_TIMEOUT(enabled("sixFaceStartButton"), kWaitMs);
    QList<quint16> after;
    m_calibGlove->call([&](GloveSimulator &glove) { after = sixFaceCalibBoard(glove)->commands; });
    QCOMPARE(after, before);

    // Disconnecting ends the slot with the port closed, as it started.
    click("sixFaceConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("sixFaceStatus"), QStringLiteral("未连接"), kWaitMs);
    m_t.expectNoProblems();
}

// The same for the hardware test: a run waiting at its LED step ends when
// the board goes, its item failed with the reason rather than left to its
// two-minute time-out; the page shows the board off line.
void TestToolPages::hardwareTestPageShowsAGoneGlove()
{
    QFETCH(bool, hangUp);
    auto *service = m_t.published<Q9HardwareTestService>(QStringLiteral("Q9HardwareTest"));
    QVERIFY(service);
    m_t.openUrl(kPagePrefix + QStringLiteral("Q9HardwareTestPage.qml"), QStringLiteral("q9HardwareTestPage"));
    QVERIFY((m_page = m_t.page()));
    // The earlier hardware test slot left the assembled-glove mode and the LED confirmed. Mode 0
    // and an unconfirmed LED make this run stop at A4.
    service->setTestMode(0);
    service->setLedVisualConfirmed(false);
    QVERIFY2(item("q9PortBox")->property("currentText").toString().startsWith(QStringLiteral("COM5")),
             qPrintable(item("q9PortBox")->property("currentText").toString()));
    click("q9ConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(service->connected(), kWaitMs);
    click("q9StartButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("q9ItemStatus_A4"), QStringLiteral("检测中"), kRunMs);
    QVERIFY(service->running());
    // The count of ERR lines before the loss lets the check below demand exactly one new one.
    const qsizetype errorsBefore = text("q9Log").count(QStringLiteral("ERR: "));

    m_testGlove->call([hangUp](GloveSimulator &glove) { hangUp ? glove.hangUp() : glove.unplug(); });
    QTRY_VERIFY_WITH_TIMEOUT(text("q9Log").contains(QStringLiteral("ERR: 设备已断开")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kWaitMs);
    QCOMPARE(text("q9Status"), QStringLiteral("设备已断开"));
    QCOMPARE(text("q9ItemStatus_A4"), QStringLiteral("失败"));
    QCOMPARE(text("q9ItemDetail_A4"), QStringLiteral("设备已断开"));
    // The overall text returns to waiting rather than showing a result.
    QCOMPARE(text("q9Overall"), QStringLiteral("等待测试"));
    QCOMPARE(text("q9OnlineText"), QStringLiteral("离线"));
    QCOMPARE(text("q9ConnectButton"), QStringLiteral("连接"));
    QVERIFY(!enabled("q9StartButton"));
    QVERIFY(enabled("q9PortBox"));

    // Told once; no time-out of a step follows.
    QTest::qWait(1500);
    QCOMPARE(text("q9Log").count(QStringLiteral("ERR: ")), errorsBefore + 1);
    // section(…, 0, 0) is the log text before the first "ERR: ", which must hold no step time-out.
    QVERIFY(!text("q9Log").section(QStringLiteral("ERR: "), 0, 0).contains(QStringLiteral("步骤超时")));
    QCOMPARE(text("q9Status"), QStringLiteral("设备已断开"));
    // Called directly while the start button is disabled; the service must refuse and keep the
    // status.
    service->startTest();
    QVERIFY(!service->running());
    QCOMPARE(text("q9Status"), QStringLiteral("设备已断开"));

    // The board back: "连接" opens the port again.
    m_testGlove->call([](GloveSimulator &glove) { glove.replug(); });
    QTest::qWait(600);
    QCOMPARE(text("q9OnlineText"), QStringLiteral("离线"));
    click("q9ConnectButton");
    // startsWith is used because the status carries more after the port name.
    QTRY_VERIFY_WITH_TIMEOUT(text("q9Status").startsWith(QStringLiteral("已连接 COM5")), kWaitMs);
    QCOMPARE(text("q9OnlineText"), QStringLiteral("在线"));
    QVERIFY(enabled("q9StartButton"));
    click("q9ConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    m_t.expectNoProblems();
}

void TestToolPages::jlinkDownloadPage()
{
    auto *service = m_t.published<JLinkAutoDetectDownloadService>(QStringLiteral("JLinkDownload"));
    QVERIFY(service);
    // The spy is set before the page opens, because opening it starts a run at once.
    QSignalSpy finished(service, &JLinkAutoDetectDownloadService::finished);
    // Opening the page starts a run at once.
    m_t.openUrl(kPagePrefix + QStringLiteral("Gen1MagDownloadPage.qml"), QStringLiteral("gen1MagDownloadPage"));
    QVERIFY((m_page = m_t.page()));
    QCOMPARE(m_page->property("title").toString(), QStringLiteral("第一代磁追踪下载"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kRunMs);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(text("gen1Status"), QStringLiteral("Auto download finished: success 2, failed 0"));
    QCOMPARE(text("gen1RunState"), QStringLiteral("等待开始"));
    QCOMPARE(text("gen1Progress"), QStringLiteral("100%"));
    QCOMPARE(text("gen1Detected"), QStringLiteral("扫描结果：HC32F4A0 on probe 1001, NRF52840 on probe 1002"));
    // After the run, the current target is the last probe in the scenario, 1002.
    QCOMPARE(text("gen1CurrentTarget"), QStringLiteral("当前目标：NRF52840 on probe 1002"));
    QVERIFY(text("gen1Log").contains(QStringLiteral("NRF52840 flash succeeded")));
    QCOMPARE(text("gen1StartButton"), QStringLiteral("重新扫描并下载"));
    QVERIFY(!enabled("gen1StopButton"));
    screenshot(QStringLiteral("jlink-download-finished"));

    // A slow target: stopped from the page.
    writeScenario({QJsonObject{{"serial", "1003"}, {"product", "J-Link V11"}, {"chip", "hc32f460"},
                               {"flashDelayMs", 60000}}});
    click("gen1StartButton");
    QTRY_VERIFY_WITH_TIMEOUT(service->running(), kWaitMs);
    QCOMPARE(text("gen1StartButton"), QStringLiteral("自动下载中"));
    QVERIFY(!enabled("gen1StartButton"));
    QVERIFY(!enabled("gen1ClearLogButton"));
    QCOMPARE(text("gen1RunState"), QStringLiteral("自动下载进行中"));
    QTRY_COMPARE_WITH_TIMEOUT(text("gen1CurrentTarget"), QStringLiteral("当前目标：HC32F460 on probe 1003"), kRunMs);
    screenshot(QStringLiteral("jlink-download-running"));

    // The page made anew during the run (a page below it opened, then this
    // one again): it shows the run as it goes on, and starts none of its own.
    const QString runStatus = service->statusText();
    const QString runLog = service->logText();
    QSignalSpy statuses(service, &JLinkAutoDetectDownloadService::statusTextChanged);
    // QPointer turns null when the old page item is destroyed by opening the hardware test page.
    QPointer<QQuickItem> before = m_page;
    m_t.openUrl(kPagePrefix + QStringLiteral("Q9HardwareTestPage.qml"), QStringLiteral("q9HardwareTestPage"));
    QTRY_VERIFY_WITH_TIMEOUT(before.isNull(), kWaitMs);
    m_t.openUrl(kPagePrefix + QStringLiteral("Gen1MagDownloadPage.qml"), QStringLiteral("gen1MagDownloadPage"));
    QVERIFY((m_page = m_t.page()));
    // The 300 ms wait gives a wrongly started run time to change the status before the spy is
    // checked.
    QTest::qWait(300);
    QCOMPARE(text("gen1Status"), runStatus);
    // No status change means the rebuilt page joined the running download instead of starting its
    // own.
    QVERIFY2(statuses.isEmpty(), qPrintable(service->statusText()));
    QCOMPARE(text("gen1RunState"), QStringLiteral("自动下载进行中"));
    QCOMPARE(text("gen1CurrentTarget"), QStringLiteral("当前目标：HC32F460 on probe 1003"));
    // The log only grew during the rebuild, so nothing cleared it.
    QVERIFY(service->logText().startsWith(runLog));
    QCOMPARE(finished.count(), 1);
    click("gen1StopButton");
    // Stopping ends the run with a second finished signal.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, kWaitMs);
    QCOMPARE(text("gen1Status"), QStringLiteral("Auto download canceled"));
    QVERIFY(enabled("gen1ClearLogButton"));
    click("gen1ClearLogButton");
    QTRY_VERIFY_WITH_TIMEOUT(service->logText().isEmpty(), kWaitMs);
    QCOMPARE(text("gen1Log"), QString());

    // The first button asks the window to turn back.
    QSignalSpy back(m_page, SIGNAL(flipBackRequested()));
    click("gen1BackButton");
    // No wait is needed: the click emits the signal before it returns.
    QCOMPARE(back.count(), 1);
    m_t.expectNoProblems();
}

int main(int argc, char *argv[])
{
    // prepareProcess runs before the QApplication exists, and prepareApplication after.
    WindowTest::prepareProcess();
    QApplication app(argc, argv);
    WindowTest::prepareApplication();
    TestToolPages test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tool_pages.moc"
