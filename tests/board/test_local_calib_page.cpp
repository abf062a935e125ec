// The local calibration export page in the real main window, with the
// service the window publishes as Hc32LocalCalibExport, against a simulated
// glove on a pseudo-terminal, clicked and typed into as a person would:
// the page before a connection, connecting, the export table, exporting every
// record and the joint record alone into a typed folder, a folder that cannot
// be written, and disconnecting.

#include "board/Hc32LocalCalibExportService.h"
#include "link/CanTables.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimLocalCalib.h"
#include "tests/qml/WindowTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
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

private:
    void openPage();
    QQuickItem *item(const QString &objectName) const;
    QString text(const QString &objectName) const;
    bool enabled(const QString &objectName) const;
    void click(const QString &objectName);
    void typeInto(const QString &objectName, const QString &value);
    void screenshot(const QString &name);

    QTemporaryDir m_portDir;
    QTemporaryDir m_logDir;
    QTemporaryDir m_files;
    std::unique_ptr<WindowTest::CaptureLog> m_log;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<WindowTest::Session> m_session;
    QQuickWindow *m_window = nullptr;
    QQuickItem *m_page = nullptr;
    Hc32LocalCalibExportService *m_service = nullptr;
};

void TestLocalCalibPage::initTestCase()
{
    QVERIFY(m_portDir.isValid() && m_logDir.isValid() && m_files.isValid());
    m_log = std::make_unique<WindowTest::CaptureLog>(m_logDir.path());
    qputenv(PortCatalogue::kPortDirVariable, m_portDir.path().toUtf8());
    m_glove = std::make_unique<GloveSimThread>();
    QString error;
    QVERIFY2(m_glove->open(m_portDir.path(), kPort, &error), qPrintable(error));
    m_glove->call([](GloveSimulator &sim) { localCalibStore(sim)->publishFlags(sim); });
    // The system's own ports come first in the list; the page remembers COM7.
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("Hc32LocalCalibExportPage"), kPort);
    m_session = std::make_unique<WindowTest::Session>();
    QVERIFY(m_session->isUp());
    m_window = m_session->window();
    m_service = qobject_cast<Hc32LocalCalibExportService *>(
        m_session->road().published(QStringLiteral("Hc32LocalCalibExport")));
    QVERIFY(m_service);
    m_log->takeProblems();
    openPage();
}

void TestLocalCalibPage::cleanupTestCase()
{
    m_session.reset();
    m_glove.reset();
    m_log.reset();
}

void TestLocalCalibPage::openPage()
{
    QObject *navigation = m_session->navigationView();
    QVERIFY(navigation);
    QMetaObject::invokeMethod(navigation, "push", Q_ARG(QVariant, QVariant(QUrl(kPage))), Q_ARG(QVariant, QVariant()));
    QTRY_VERIFY_WITH_TIMEOUT((m_page = WindowTest::findByObjectName(m_window, QStringLiteral("localCalibExportPage"))),
                             kWaitMs);
    QTest::qWait(600); // the page's transition
    QCOMPARE(m_page->property("title").toString(), QStringLiteral("标定参数导出"));
}

QQuickItem *TestLocalCalibPage::item(const QString &objectName) const
{
    // Repeater rows hang off the page's items only, not its objects.
    if (!m_page)
        return nullptr;
    for (QQuickItem *candidate : WindowTest::allItems(m_page))
        if (candidate->objectName() == objectName)
            return candidate;
    return nullptr;
}

QString TestLocalCalibPage::text(const QString &objectName) const
{
    QQuickItem *target = item(objectName);
    return target ? target->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
}

bool TestLocalCalibPage::enabled(const QString &objectName) const
{
    QQuickItem *target = item(objectName);
    return target && target->isEnabled();
}

void TestLocalCalibPage::click(const QString &objectName)
{
    QQuickItem *target = item(objectName);
    QVERIFY2(target, qPrintable(objectName));
    QTRY_VERIFY2_WITH_TIMEOUT(target->isVisible() && target->isEnabled(), qPrintable(objectName), kWaitMs);
    QObject *flick = m_page->property("flickable").value<QObject *>();
    if (flick) {
        // Bring it into view: the page scrolls.
        const QPointF inContent =
            target->mapToItem(flick->property("contentItem").value<QQuickItem *>(), QPointF(0, 0));
        const qreal height = flick->property("height").toReal();
        const qreal maxY = qMax(0.0, flick->property("contentHeight").toReal() - height);
        flick->setProperty("contentY", qBound(0.0, inContent.y() - height / 3, maxY));
        QTest::qWait(50);
    }
    WindowTest::click(target);
    QCoreApplication::processEvents();
}

void TestLocalCalibPage::typeInto(const QString &objectName, const QString &value)
{
    click(objectName);
    QQuickItem *field = item(objectName);
    QVERIFY(WindowTest::waitForActiveFocus(field));
    QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_window, Qt::Key_Delete);
    WindowTest::typeText(m_window, value);
    QCOMPARE(field->property("text").toString(), value);
}

void TestLocalCalibPage::screenshot(const QString &name)
{
    QVERIFY(WindowTest::saveScreenshot(m_window, name));
}

void TestLocalCalibPage::beforeAConnection()
{
    QCOMPARE(text("exportStatus"), QStringLiteral("未连接"));
    QCOMPARE(text("exportConnectionChip"), QStringLiteral("未连接"));
    QCOMPARE(text("exportConnectButton"), QStringLiteral("连接"));
    // The remembered port is preselected, at the first baud rate.
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(item("exportPortBox")->property("currentText").toString()), kPort,
                              kWaitMs);
    QCOMPARE(item("exportBaudBox")->property("currentText").toString(), QStringLiteral("921600"));
    QVERIFY(!enabled("exportAllButton"));
    QVERIFY(!enabled("exportJointButton"));
    // The table: a header and eight rows not yet asked.
    for (int row = 0; row < 8; ++row) {
        QCOMPARE(text(QStringLiteral("exportRow_%1_0").arg(row)), Hc32LocalCalibExportService::exportItemNames()[row]);
        QCOMPARE(text(QStringLiteral("exportRow_%1_2").arg(row)), QStringLiteral("未查询"));
        QCOMPARE(text(QStringLiteral("exportRow_%1_4").arg(row)), QStringLiteral("待导出"));
    }
    QVERIFY(WindowTest::findVisibleText(m_window, QStringLiteral("导入状态")));
    const QStringList problems = m_log->takeProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

void TestLocalCalibPage::connectAndExport()
{
    click("exportConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("exportStatus"), QStringLiteral("已连接，已读取4A0本地标定状态"), kWaitMs);
    QCOMPARE(text("exportConnectButton"), QStringLiteral("断开"));
    QCOMPARE(text("exportConnectionChip"), QStringLiteral("已连接"));
    QCOMPARE(text("exportProgressText"), QStringLiteral("100%"));
    QVERIFY(!enabled("exportPortBox"));
    QCOMPARE(text("exportRow_0_1"), QStringLiteral("00B052000A57333100052520"));
    QCOMPARE(text("exportRow_6_2"), QStringLiteral("已导入4A0"));
    QCOMPARE(text("exportRow_7_2"), QStringLiteral("有联合参数"));
    QVERIFY(text("exportLog").contains(QStringLiteral("读取Send_Version成功，4A0版本 251512")));
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(QStringLiteral("Hc32LocalCalibExportPage")), kPort);
    // No folder yet: nothing to export into.
    QVERIFY(!enabled("exportAllButton"));

    const QString folder = m_files.filePath(QStringLiteral("page-export"));
    typeInto("exportFolderBox", folder);
    QCOMPARE(m_service->exportFolder(), folder);
    QTRY_VERIFY_WITH_TIMEOUT(enabled("exportAllButton"), kWaitMs);

    // Every record; the page keeps drawing while the export runs.
    QSignalSpy runningSpy(m_service, &Hc32LocalCalibExportService::runningChanged);
    int framesWhileRunning = 0;
    connect(m_window, &QQuickWindow::frameSwapped, this, [&] { framesWhileRunning += m_service->running() ? 1 : 0; });
    click("exportAllButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("exportStatus"), QStringLiteral("导出完成，共导出8条标定参数"), kExportWaitMs);
    QCOMPARE(runningSpy.count(), 2);
    QVERIFY(framesWhileRunning > 0);
    QCOMPARE(text("exportProgressText"), QStringLiteral("100%"));
    for (int row = 0; row < 8; ++row)
        QCOMPARE(text(QStringLiteral("exportRow_%1_4").arg(row)), QStringLiteral("成功"));
    QCOMPARE(text("exportRow_0_3"), QStringLiteral("thumb_L2_0601.param"));
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 8);
    screenshot(QStringLiteral("local-calib-export-all"));

    click("exportJointButton");
    const QString joint = QFileInfo(QDir(folder).filePath(QStringLiteral("joint_Q9R2_0601.param"))).absoluteFilePath();
    QTRY_COMPARE_WITH_TIMEOUT(text("exportStatus"), QStringLiteral("联合标定参数导出成功：%1").arg(joint), kExportWaitMs);
    QVERIFY(text("exportLog").endsWith(QStringLiteral("联合标定参数导出成功：%1").arg(joint)));

    // A folder under a plain file cannot be made.
    const QString plain = m_files.filePath(QStringLiteral("plain"));
    QFile file(plain);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    typeInto("exportFolderBox", plain + QStringLiteral("/records"));
    click("exportAllButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("exportStatus"), QStringLiteral("导出文件夹不可写"), kExportWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(enabled("exportAllButton"), kWaitMs);
    QCOMPARE(text("exportRow_0_4"), QStringLiteral("成功")); // the table of the last export stays

    click("exportClearLogButton");
    QCOMPARE(text("exportLog"), QString());
    click("exportConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("exportStatus"), QStringLiteral("已断开"), kWaitMs);
    QCOMPARE(text("exportConnectionChip"), QStringLiteral("未连接"));
    QVERIFY(!enabled("exportAllButton"));
    QVERIFY(enabled("exportPortBox"));
    const QStringList problems = m_log->takeProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

int main(int argc, char *argv[])
{
    WindowTest::prepareProcess();
    QApplication app(argc, argv);
    WindowTest::prepareApplication();
    TestLocalCalibPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_local_calib_page.moc"
