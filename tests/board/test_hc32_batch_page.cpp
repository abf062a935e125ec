// The batch parameter-import page in the real main window, with the service
// the window publishes as Hc32BatchParam, against a simulated glove on a
// pseudo-terminal, clicked as a person would: the page before a connection,
// connecting and the device table, a folder matched to the devices, the
// import of all matched files with the main board's flash-refresh dialog,
// the joint-calibration import, clearing the log and disconnecting; then the
// window test harness, which opens the page, connects and imports by itself.

#include "board/Hc32BatchParamService.h"
#include "link/CanTables.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "tests/board/BatchTestSupport.h"
#include "tests/qml/WindowTestSupport.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace BatchTest;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kImportWaitMs = 120000;
const QString kPage = QStringLiteral("qrc:/qml/qml/page/Hc32BatchParamPage.qml");

} // namespace

class TestHc32BatchPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void beforeAConnection();
    void connectMatchAndImport();
    void harnessConnectsAndImportsByItself();

private:
    void startSession(const HarnessConfigs &configs = HarnessConfigs());
    QQuickItem *item(const QString &objectName) const { return WindowTest::findInPage(m_page, objectName); }
    QString text(const QString &objectName) const;
    bool enabled(const QString &objectName) const;
    void click(const QString &objectName);
    void expectNoProblems();

    QTemporaryDir m_portDir;
    QTemporaryDir m_logDir;
    QTemporaryDir m_files;
    std::unique_ptr<WindowTest::CaptureLog> m_log;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<WindowTest::Session> m_session;
    QQuickWindow *m_window = nullptr;
    QQuickItem *m_page = nullptr;
    Hc32BatchParamService *m_service = nullptr;
};

void TestHc32BatchPage::initTestCase()
{
    QVERIFY(m_portDir.isValid() && m_logDir.isValid() && m_files.isValid());
    m_log = std::make_unique<WindowTest::CaptureLog>(m_logDir.path());
    qputenv(PortCatalogue::kPortDirVariable, m_portDir.path().toUtf8());
    m_glove = std::make_unique<GloveSimThread>();
    QString error;
    QVERIFY2(m_glove->open(m_portDir.path(), kPort, &error), qPrintable(error));
    changeIdentity(*m_glove, [](SimGloveIdentity &id) { id.setModuleOffline(5); });
    // The thumb's file, a file of no device of this glove, and a joint file.
    QVERIFY(writeFile(QDir(m_files.path()).filePath(QStringLiteral("RX_%1_4.param").arg(serialOf(*m_glove, 0))),
                      pattern(800, 1)));
    QVERIFY(writeFile(QDir(m_files.path()).filePath(QStringLiteral("RX_%1_4.param").arg(QString(24, 'C'))),
                      pattern(10, 2)));
    QVERIFY(writeFile(QDir(m_files.path()).filePath(QStringLiteral("joint_Q9R2.param")), pattern(2100, 3)));
    // The system's own ports come first in the list; the page remembers COM7.
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("Hc32BatchParamPage"), kPort);
    startSession();
    QMetaObject::invokeMethod(m_session->navigationView(), "push", Q_ARG(QVariant, QVariant(QUrl(kPage))),
                              Q_ARG(QVariant, QVariant()));
    QTRY_VERIFY_WITH_TIMEOUT((m_page = WindowTest::findByObjectName(m_window, QStringLiteral("batchParamPage"))),
                             kWaitMs);
    WindowTest::settle(m_window);
    QCOMPARE(m_page->property("title").toString(), QStringLiteral("参数导入"));
}

void TestHc32BatchPage::cleanupTestCase()
{
    m_session.reset();
    m_glove.reset();
    m_log.reset();
}

void TestHc32BatchPage::startSession(const HarnessConfigs &configs)
{
    m_session = std::make_unique<WindowTest::Session>(configs);
    QVERIFY(m_session->isUp());
    m_window = m_session->window();
    m_service = qobject_cast<Hc32BatchParamService *>(m_session->road().published(QStringLiteral("Hc32BatchParam")));
    QVERIFY(m_service);
    m_log->takeProblems();
}

QString TestHc32BatchPage::text(const QString &objectName) const
{
    QQuickItem *target = item(objectName);
    return target ? target->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
}

bool TestHc32BatchPage::enabled(const QString &objectName) const
{
    QQuickItem *target = item(objectName);
    return target && target->isEnabled();
}

void TestHc32BatchPage::click(const QString &objectName)
{
    QQuickItem *target = item(objectName);
    QVERIFY2(target, qPrintable(objectName));
    QTRY_VERIFY2_WITH_TIMEOUT(target->isVisible() && target->isEnabled(), qPrintable(objectName), kWaitMs);
    WindowTest::clickInPage(m_page, target);
    QCoreApplication::processEvents();
}

void TestHc32BatchPage::expectNoProblems()
{
    const QStringList problems = m_log->takeProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

void TestHc32BatchPage::beforeAConnection()
{
    QCOMPARE(text("batchStatus"), QStringLiteral("未连接"));
    QCOMPARE(text("batchConnectionChip"), QStringLiteral("未连接"));
    QCOMPARE(text("batchConnectButton"), QStringLiteral("连接"));
    QCOMPARE(text("batchFolder"), QStringLiteral("未选择文件夹"));
    QCOMPARE(text("batchJointFile"), QStringLiteral("未选择联合标定参数"));
    QCOMPARE(text("batchJointStatus"), QStringLiteral("未连接，未查询联合标定参数"));
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(item("batchPortBox")->property("currentText").toString()), kPort,
                              kWaitMs);
    QVERIFY(!enabled("batchImportAllButton"));
    QVERIFY(!enabled("batchJointImportButton"));
    QVERIFY(!item("batchProgressBar")->isVisible());
    for (int row = 0; row < 7; ++row)
        QCOMPARE(text(QStringLiteral("batchRow_%1_4").arg(row)), QStringLiteral("待识别"));
    QCOMPARE(text("batchRow_6_0"), QStringLiteral("4A0主控"));
    QCOMPARE(text("batchRow_6_1"), QStringLiteral("TX"));
    for (const char *column : {"设备", "类型", "SN", "文件", "状态", "结果"})
        QVERIFY2(WindowTest::findVisibleText(m_window, QString::fromUtf8(column)), column);
    expectNoProblems();
}

void TestHc32BatchPage::connectMatchAndImport()
{
    click("batchConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("batchStatus"), QStringLiteral("已连接 COM7 @ 921600，已读取6个SN"), kWaitMs);
    QCOMPARE(text("batchConnectButton"), QStringLiteral("断开"));
    QCOMPARE(text("batchConnectionChip"), QStringLiteral("已连接"));
    QCOMPARE(text("batchJointStatus"), QStringLiteral("4A0已有联合标定参数"));
    QCOMPARE(text("batchRow_0_2"), serialOf(*m_glove, 0));
    QCOMPARE(text("batchRow_5_2"), QStringLiteral("-"));
    QCOMPARE(text("batchRow_5_4"), QStringLiteral("未在线"));
    QVERIFY(!enabled("batchPortBox"));
    QVERIFY(!enabled("batchImportAllButton")); // no folder yet

    // The folder as the folder dialog hands it over.
    m_service->setFolderPath(m_files.path());
    QCOMPARE(text("batchFolder"), m_files.path());
    QCOMPARE(text("batchRow_0_4"), QStringLiteral("已匹配"));
    QCOMPARE(text("batchRow_0_3"), QStringLiteral("RX_%1_4.param").arg(serialOf(*m_glove, 0)));
    QCOMPARE(text("batchRow_1_4"), QStringLiteral("未匹配"));
    QCOMPARE(text("batchRow_1_5"), QStringLiteral("没有找到对应参数文件"));
    QTRY_VERIFY_WITH_TIMEOUT(enabled("batchImportAllButton"), kWaitMs);
    WindowTest::saveScreenshot(m_window, QStringLiteral("batch-param-matched"));

    // Import: the page keeps drawing, the refresh dialog opens and then
    // shows the result.
    int framesWhileRunning = 0;
    bool progressShown = false;
    QObject *dialog = WindowTest::findPopup(m_window, QStringLiteral("batchRefreshDialog"));
    QVERIFY(dialog);
    QStringList dialogTitles;
    QObject watcher; // the watches below end with this test, whatever its outcome
    connect(m_window, &QQuickWindow::frameSwapped, &watcher, [&] {
        framesWhileRunning += m_service->running() ? 1 : 0;
        progressShown = progressShown || (m_service->running() && item("batchProgressBar")->isVisible());
    });
    connect(m_service, &Hc32BatchParamService::f4a0RefreshStarted, &watcher, [&] {
        QCoreApplication::processEvents();
        dialogTitles << dialog->property("title").toString();
    });
    click("batchImportAllButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("batchStatus"), QStringLiteral("批量导入完成，已写入4A0本地1条"), kImportWaitMs);
    QVERIFY(framesWhileRunning > 0);
    QVERIFY(progressShown);
    QCOMPARE(dialogTitles, QStringList{QStringLiteral("正在写入4A0本地")});
    QTRY_VERIFY_WITH_TIMEOUT(WindowTest::isOpen(dialog), kWaitMs);
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("4A0本地写入结果"));
    QVERIFY(WindowTest::findVisibleText(m_window, QStringLiteral("4A0本地Flash写入完成，共成功导入1条标定参数，已发送软重启")));
    QCOMPARE(text("batchRow_0_4"), QStringLiteral("成功"));
    QCOMPARE(text("batchRow_0_5"), QStringLiteral("已导入"));
    QCOMPARE(text("batchRow_1_4"), QStringLiteral("跳过"));
    WindowTest::saveScreenshot(m_window, QStringLiteral("batch-param-imported"));
    QVERIFY(WindowTest::findVisibleText(m_window, QStringLiteral("知道了")));
    WindowTest::click(WindowTest::findVisibleText(m_window, QStringLiteral("知道了")));
    QTRY_VERIFY_WITH_TIMEOUT(!WindowTest::isOpen(dialog), kWaitMs);

    // The joint file as the file dialog hands it over.
    m_service->setOtherParamFilePath(QDir(m_files.path()).filePath(QStringLiteral("joint_Q9R2.param")));
    QCOMPARE(text("batchJointFile"), QStringLiteral("joint_Q9R2.param"));
    click("batchJointImportButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("batchJointStatus"), QStringLiteral("联合参数导入成功：joint_Q9R2.param"),
                              kImportWaitMs);
    QCOMPARE(text("batchStatus"), QStringLiteral("联合参数导入成功：joint_Q9R2.param"));
    QCOMPARE(messages(text("batchLog")).last(), QStringLiteral("联合参数导入成功：joint_Q9R2.param"));

    click("batchClearLogButton");
    QCOMPARE(text("batchLog"), QString());
    click("batchConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("batchStatus"), QStringLiteral("已断开"), kWaitMs);
    QCOMPARE(text("batchConnectionChip"), QStringLiteral("未连接"));
    QVERIFY(!enabled("batchImportAllButton"));
    QVERIFY(enabled("batchPortBox"));
    QCOMPARE(text("batchRow_0_4"), QStringLiteral("成功")); // the table stays
    expectNoProblems();
}

void TestHc32BatchPage::harnessConnectsAndImportsByItself()
{
    m_session.reset();
    m_page = nullptr;
    HarnessConfigs configs;
    configs.batchConnect.enabled = true;
    configs.batchConnect.portName = kPort;
    configs.batchConnect.baudRateText = kBaud;
    configs.batchConnect.autoImport = true;
    configs.batchConnect.paramFolder = m_files.path();
    configs.batchConnect.startDelayMs = 200;
    configs.batchConnect.importDelayMs = 200;
    startSession(configs);
    QTRY_VERIFY_WITH_TIMEOUT((m_page = WindowTest::findByObjectName(m_window, QStringLiteral("batchParamPage"))),
                             kWaitMs);
    QCOMPARE(m_service->folderPath(), m_files.path());
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_service->statusText(), QStringLiteral("批量导入完成，已写入4A0本地1条"),
                              kImportWaitMs);
    // Once only.
    QTest::qWait(1000);
    QVERIFY(!m_service->running());
    QCOMPARE(messages(m_service->logText()).filter(QStringLiteral("开始批量导入")).size(), 1);
    expectNoProblems();
}

int main(int argc, char *argv[])
{
    WindowTest::prepareProcess();
    QApplication app(argc, argv);
    WindowTest::prepareApplication();
    TestHc32BatchPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_hc32_batch_page.moc"
