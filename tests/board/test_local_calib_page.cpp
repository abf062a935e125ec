// The local calibration export page in the real main window, with the
// service the window publishes as Hc32LocalCalibExport, against a simulated
// glove on a pseudo-terminal, clicked and typed into as a person would:
// the page before a connection, connecting, the export table, exporting every
// record and the joint record alone into a typed folder, a folder that cannot
// be written, disconnecting, and two records the glove keeps under one name.

#include "board/Hc32LocalCalibExportService.h"
#include "link/CanTables.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimLocalCalib.h"
#include "tests/qml/PageTest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

constexpr int kWaitMs = 20000;
constexpr int kExportWaitMs = 90000;
const QString kPage = QStringLiteral("qrc:/qml/qml/page/Hc32LocalCalibExportPage.qml");
const QString kPort = QStringLiteral("COM7");

} // namespace

class TestLocalCalibPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void beforeAConnection();
    void connectAndExport();
    void goneGloveIsSaidByTheNextExport_data();
    void goneGloveIsSaidByTheNextExport();
    void twoRecordsOfOneNameAreNotBothSaidExported();

private:
    WindowTest::PageTest m_t;
    GloveSimThread *m_glove = nullptr;
    Hc32LocalCalibExportService *m_service = nullptr;
};

void TestLocalCalibPage::initTestCase()
{
    QVERIFY(m_t.isValid());
    GloveSimThread *glove = m_t.addGlove(kPort);
    QVERIFY(glove);
    m_glove = glove;
    glove->call([](GloveSimulator &sim) { localCalibStore(sim)->publishFlags(sim); });
    // The system's own ports come first in the list; the page remembers COM7.
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("Hc32LocalCalibExportPage"), kPort);
    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<Hc32LocalCalibExportService>(QStringLiteral("Hc32LocalCalibExport"))));
    m_t.log().takeProblems();
    m_t.openUrl(kPage, QStringLiteral("localCalibExportPage"));
    QVERIFY(m_t.page());
    QCOMPARE(m_t.page()->property("title").toString(), QStringLiteral("标定参数导出"));
}

void TestLocalCalibPage::cleanupTestCase()
{
    m_t.end();
}

void TestLocalCalibPage::beforeAConnection()
{
    QCOMPARE(m_t.text("exportStatus"), QStringLiteral("未连接"));
    QCOMPARE(m_t.text("exportConnectionChip"), QStringLiteral("未连接"));
    QCOMPARE(m_t.text("exportConnectButton"), QStringLiteral("连接"));
    // The remembered port is preselected, at the first baud rate.
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(m_t.item("exportPortBox")->property("currentText").toString()), kPort,
                              kWaitMs);
    QCOMPARE(m_t.item("exportBaudBox")->property("currentText").toString(), QStringLiteral("921600"));
    QVERIFY(!m_t.enabled("exportAllButton"));
    QVERIFY(!m_t.enabled("exportJointButton"));
    // The table: a header and eight rows not yet asked.
    for (int row = 0; row < 8; ++row) {
        QCOMPARE(m_t.text(QStringLiteral("exportRow_%1_0").arg(row)), Hc32LocalCalibExportService::exportItemNames()[row]);
        QCOMPARE(m_t.text(QStringLiteral("exportRow_%1_2").arg(row)), QStringLiteral("未查询"));
        QCOMPARE(m_t.text(QStringLiteral("exportRow_%1_4").arg(row)), QStringLiteral("待导出"));
    }
    QVERIFY(WindowTest::findVisibleText(m_t.window(), QStringLiteral("导入状态")));
    m_t.expectNoProblems();
}

void TestLocalCalibPage::connectAndExport()
{
    m_t.click("exportConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("已连接，已读取4A0本地标定状态"), kWaitMs);
    QCOMPARE(m_t.text("exportConnectButton"), QStringLiteral("断开"));
    QCOMPARE(m_t.text("exportConnectionChip"), QStringLiteral("已连接"));
    QCOMPARE(m_t.text("exportProgressText"), QStringLiteral("100%"));
    QVERIFY(!m_t.enabled("exportPortBox"));
    QCOMPARE(m_t.text("exportRow_0_1"), QStringLiteral("0052B0003133570A20250500"));
    QCOMPARE(m_t.text("exportRow_6_2"), QStringLiteral("已导入4A0"));
    QCOMPARE(m_t.text("exportRow_7_2"), QStringLiteral("有联合参数"));
    QVERIFY(m_t.text("exportLog").contains(QStringLiteral("读取Send_Version成功，4A0版本 251512")));
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(QStringLiteral("Hc32LocalCalibExportPage")), kPort);
    // No folder yet: nothing to export into.
    QVERIFY(!m_t.enabled("exportAllButton"));

    const QString folder = m_t.filePath(QStringLiteral("page-export"));
    m_t.typeInto("exportFolderBox", folder);
    QCOMPARE(m_service->exportFolder(), folder);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled("exportAllButton"), kWaitMs);

    // Every record; the page keeps drawing while the export runs.
    QSignalSpy runningSpy(m_service, &Hc32LocalCalibExportService::runningChanged);
    int framesWhileRunning = 0;
    QObject watcher; // the watch below ends with this test, whatever its outcome
    connect(m_t.window(), &QQuickWindow::frameSwapped, &watcher,
            [&] { framesWhileRunning += m_service->running() ? 1 : 0; });
    m_t.click("exportAllButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("导出完成，共导出8条标定参数"), kExportWaitMs);
    QCOMPARE(runningSpy.count(), 2);
    QVERIFY(framesWhileRunning > 0);
    QCOMPARE(m_t.text("exportProgressText"), QStringLiteral("100%"));
    for (int row = 0; row < 8; ++row)
        QCOMPARE(m_t.text(QStringLiteral("exportRow_%1_4").arg(row)), QStringLiteral("成功"));
    QCOMPARE(m_t.text("exportRow_0_3"), QStringLiteral("thumb_L2_0601.param"));
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 8);
    m_t.screenshot(QStringLiteral("local-calib-export-all"));

    m_t.click("exportJointButton");
    const QString joint = QFileInfo(QDir(folder).filePath(QStringLiteral("joint_Q9R2_0601.param"))).absoluteFilePath();
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("联合标定参数导出成功：%1").arg(joint), kExportWaitMs);
    QVERIFY(m_t.text("exportLog").endsWith(QStringLiteral("联合标定参数导出成功：%1").arg(joint)));

    // A folder under a plain file cannot be made.
    const QString plain = m_t.filePath(QStringLiteral("plain"));
    QFile file(plain);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    m_t.typeInto("exportFolderBox", plain + QStringLiteral("/records"));
    m_t.click("exportAllButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("导出文件夹不可写"), kExportWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled("exportAllButton"), kWaitMs);
    QCOMPARE(m_t.text("exportRow_0_4"), QStringLiteral("成功")); // the table of the last export stays

    m_t.click("exportClearLogButton");
    QCOMPARE(m_t.text("exportLog"), QString());
    m_t.click("exportConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("已断开"), kWaitMs);
    QCOMPARE(m_t.text("exportConnectionChip"), QStringLiteral("未连接"));
    QVERIFY(!m_t.enabled("exportAllButton"));
    QVERIFY(m_t.enabled("exportPortBox"));
    m_t.expectNoProblems();
}

// The page holds no port between operations: a glove that went away since
// the connection is found by the next export, which says the glove is gone
// (the export's open used to fail with the reason in the log alone and the
// page still saying connected), and the page falls back to not connected.
// Once the glove is back, it connects again.
void TestLocalCalibPage::goneGloveIsSaidByTheNextExport_data()
{
    QTest::addColumn<bool>("hangUp"); // else only the port's link goes
    QTest::addColumn<QString>("button");
    QTest::newRow("hang-up, every record") << true << "exportAllButton";
    QTest::newRow("unplugged, the joint record") << false << "exportJointButton";
}

void TestLocalCalibPage::goneGloveIsSaidByTheNextExport()
{
    QFETCH(bool, hangUp);
    QFETCH(QString, button);
    m_t.click("exportConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("已连接，已读取4A0本地标定状态"), kWaitMs);
    m_t.typeInto("exportFolderBox", m_t.filePath(QStringLiteral("gone-export")));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(button), kWaitMs);
    m_t.click("exportClearLogButton");

    m_glove->call([hangUp](GloveSimulator &sim) {
        if (hangUp)
            sim.hangUp();
        else
            sim.unplug();
    });
    // The glove comes back for what follows, whatever happens here.
    const auto back = qScopeGuard([this] { m_glove->call([](GloveSimulator &sim) { sim.replug(); }); });
    m_t.click(button);
    const QString gone = QStringLiteral("串口错误：设备已断开");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), gone, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QCOMPARE(m_t.text("exportConnectionChip"), QStringLiteral("未连接"));
    QCOMPARE(m_t.text("exportConnectButton"), QStringLiteral("连接"));
    QVERIFY(!m_t.enabled(button));
    QCOMPARE(int(m_t.text("exportLog").count(gone)), 1);
    QVERIFY(m_t.text("exportLog").contains(QStringLiteral("打开串口失败：设备已断开")));
    QCOMPARE(QDir(m_t.filePath(QStringLiteral("gone-export"))).entryList(QDir::Files).size(), 0);

    // Back: it connects again.
    m_glove->call([](GloveSimulator &sim) { sim.replug(); });
    m_t.click("exportConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("已连接，已读取4A0本地标定状态"), kWaitMs);
    m_t.click("exportConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("已断开"), kWaitMs);
    m_t.expectNoProblems();
}

// The thumb's and the middle finger's records carry one name: the page does
// not say every record was exported while the folder holds one file for the
// two. The thumb's record is in the file, the middle finger's row says it
// failed and why, and the total counts what was saved.
void TestLocalCalibPage::twoRecordsOfOneNameAreNotBothSaidExported()
{
    QByteArray thumb;
    QByteArray before[2];
    m_glove->call([&](GloveSimulator &sim) {
        SimLocalCalibStore *store = localCalibStore(sim);
        before[0] = store->record(0).fileName;
        before[1] = store->record(2).fileName;
        store->record(0).fileName = "same.param";
        store->record(2).fileName = "same.param";
        thumb = store->record(0).data;
    });
    const auto restore = qScopeGuard([&] {
        m_glove->call([&](GloveSimulator &sim) {
            localCalibStore(sim)->record(0).fileName = before[0];
            localCalibStore(sim)->record(2).fileName = before[1];
        });
    });
    m_t.click("exportConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("已连接，已读取4A0本地标定状态"), kWaitMs);
    const QString folder = m_t.filePath(QStringLiteral("one-name"));
    m_t.typeInto("exportFolderBox", folder);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled("exportAllButton"), kWaitMs);
    m_t.click("exportClearLogButton");

    m_t.click("exportAllButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("导出失败：应导出8条，实际成功7条"),
                              kExportWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QCOMPARE(m_t.text("exportRow_0_4"), QStringLiteral("成功"));
    QCOMPARE(m_t.text("exportRow_0_3"), QStringLiteral("same.param"));
    QCOMPARE(m_t.text("exportRow_2_4"), QStringLiteral("失败"));
    QCOMPARE(m_t.text("exportRow_2_5"), QStringLiteral("文件名与大拇指重复：same.param"));
    for (int row : {1, 3, 4, 5, 6, 7})
        QCOMPARE(m_t.text(QStringLiteral("exportRow_%1_4").arg(row)), QStringLiteral("成功"));
    QVERIFY(m_t.text("exportLog").contains(QStringLiteral("中指未写入：文件名与大拇指重复：same.param")));
    QVERIFY(m_t.text("exportLog").endsWith(QStringLiteral("导出失败：应导出8条，实际成功7条")));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 7);
    QFile same(QDir(folder).filePath(QStringLiteral("same.param")));
    QVERIFY(same.open(QIODevice::ReadOnly));
    QCOMPARE(same.readAll(), thumb);
    m_t.screenshot(QStringLiteral("local-calib-export-one-name"));

    m_t.click("exportConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("exportStatus"), QStringLiteral("已断开"), kWaitMs);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestLocalCalibPage)

#include "test_local_calib_page.moc"
