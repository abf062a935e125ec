// The parameter page in the real main window, with the real parameter
// service the window publishes as Hc32Param, against a simulated glove on a
// pseudo-terminal: clicked and typed into as a person would. Connect on the
// main board, read the record rows, write the part number and hand type,
// switch to a module through the target list, export its calibration and
// import it back.

#include "board/Hc32ParamService.h"
#include "link/CanTables.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimParamBoard.h"
#include "tests/qml/WindowTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int kWaitMs = 20000;
const QString kPage = QStringLiteral("qrc:/qml/qml/page/Hc32ParamPage.qml");
const QString kPort = QStringLiteral("COM7");

} // namespace

class TestHc32ParamPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void mainBoardConnectRecordPartNumberAndHand();
    void moduleExportAndImport();

private:
    void openPage();
    QQuickItem *item(const QString &objectName) const;
    QString text(const QString &objectName) const;
    void click(const QString &objectName);
    void typeInto(const QString &objectName, const QString &value);
    void pickTarget(const QString &name);
    void screenshot(const QString &name);
    void onBoard(int boardId, const std::function<void(SimParamBoard &)> &f);

    QTemporaryDir m_portDir;
    QTemporaryDir m_logDir;
    QTemporaryDir m_files;
    std::unique_ptr<WindowTest::CaptureLog> m_log;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<WindowTest::Session> m_session;
    QQuickWindow *m_window = nullptr;
    QObject *m_navigation = nullptr;
    QQuickItem *m_page = nullptr;
    Hc32ParamService *m_service = nullptr;
};

void TestHc32ParamPage::initTestCase()
{
    QVERIFY(m_portDir.isValid() && m_logDir.isValid() && m_files.isValid());
    m_log = std::make_unique<WindowTest::CaptureLog>(m_logDir.path());
    qputenv(PortCatalogue::kPortDirVariable, m_portDir.path().toUtf8());
    m_glove = std::make_unique<GloveSimThread>();
    QString error;
    QVERIFY2(m_glove->open(m_portDir.path(), kPort, &error), qPrintable(error));
    // The page preselects the port it used last.
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("Hc32ParamPage"), kPort);
    m_session = std::make_unique<WindowTest::Session>();
    QVERIFY(m_session->isUp());
    m_window = m_session->window();
    m_navigation = m_session->navigationView();
    QVERIFY(m_navigation);
    m_service = qobject_cast<Hc32ParamService *>(m_session->road().published(QStringLiteral("Hc32Param")));
    QVERIFY(m_service);
    m_log->takeProblems();
}

void TestHc32ParamPage::cleanupTestCase()
{
    m_session.reset();
    m_glove.reset();
    m_log.reset();
}

void TestHc32ParamPage::openPage()
{
    if (m_page)
        return;
    QMetaObject::invokeMethod(m_navigation, "push", Q_ARG(QVariant, QVariant(QUrl(kPage))), Q_ARG(QVariant, QVariant()));
    QQuickItem *found = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((found = WindowTest::findItem(m_window->contentItem(), [](QQuickItem *candidate) {
                                  return candidate->property("title").toString() == QStringLiteral("参数管理");
                              })) != nullptr,
                             kWaitMs);
    QTest::qWait(600); // the page's transition
    m_page = found;
}

// Visible or not: the page hides what does not apply to the board.
QQuickItem *TestHc32ParamPage::item(const QString &objectName) const
{
    for (QQuickItem *candidate : WindowTest::allItems(m_page))
        if (candidate->objectName() == objectName)
            return candidate;
    return nullptr;
}

QString TestHc32ParamPage::text(const QString &objectName) const
{
    QQuickItem *target = item(objectName);
    return target ? target->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
}

void TestHc32ParamPage::click(const QString &objectName)
{
    QQuickItem *target = item(objectName);
    QVERIFY2(target, qPrintable(objectName));
    QTRY_VERIFY2_WITH_TIMEOUT(target->isVisible() && target->isEnabled(), qPrintable(objectName), kWaitMs);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    if (!m_window->contentItem()->contains(centre)) {
        // Bring it into view through the page's flickable.
        for (QQuickItem *parent = target->parentItem(); parent; parent = parent->parentItem()) {
            if (parent->inherits("QQuickFlickable")) {
                const QPointF inContent = target->mapToItem(parent->property("contentItem").value<QQuickItem *>(),
                                                            QPointF(0, 0));
                parent->setProperty("contentY", qMax(0.0, inContent.y() - 100));
                QTest::qWait(100);
                break;
            }
        }
    }
    WindowTest::click(target);
    QCoreApplication::processEvents();
}

void TestHc32ParamPage::typeInto(const QString &objectName, const QString &value)
{
    click(objectName);
    QQuickItem *field = item(objectName);
    QVERIFY(WindowTest::waitForActiveFocus(field));
    QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_window, Qt::Key_Delete);
    WindowTest::typeText(m_window, value);
    QCOMPARE(field->property("text").toString(), value);
}

void TestHc32ParamPage::pickTarget(const QString &name)
{
    click(QStringLiteral("paramTargetBox"));
    QQuickItem *entry = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((entry = WindowTest::findVisibleText(m_window, name)) != nullptr, kWaitMs);
    QTest::qWait(200); // the list's opening animation
    WindowTest::click(entry);
    QCoreApplication::processEvents();
}

void TestHc32ParamPage::screenshot(const QString &name)
{
    QVERIFY(WindowTest::saveScreenshot(m_window, name));
}

void TestHc32ParamPage::onBoard(int boardId, const std::function<void(SimParamBoard &)> &f)
{
    m_glove->call([&](GloveSimulator &sim) { f(*hc32ParamBoard(sim, boardId)); });
}

void TestHc32ParamPage::mainBoardConnectRecordPartNumberAndHand()
{
    openPage();
    QVERIFY(m_page);
    // The remembered port is preselected; the page connects at 921600 to the main board.
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(item("paramPortBox")->property("currentText").toString()), kPort, kWaitMs);
    QCOMPARE(text("paramConnectButton"), QStringLiteral("连接"));
    click("paramConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    QCOMPARE(text("paramConnectButton"), QStringLiteral("断开"));
    QCOMPARE(text("paramVersionText"), QStringLiteral("251400"));
    QCOMPARE(text("paramSerialText"), QStringLiteral("00330006-4D4E5006-20240006"));
    QCOMPARE(text("paramCalibStatusText"), QStringLiteral("有标定参数"));
    QCOMPARE(text("paramPnText"), QStringLiteral("VMX-Q9-R-0001"));
    QCOMPARE(text("paramHandText"), QStringLiteral("右手"));
    // The listed rows of the record, and only those.
    QCOMPARE(text("paramRow_设备"), QStringLiteral("主控板"));
    QCOMPARE(text("paramRow_文件名"), QStringLiteral("f4a0_factory.param"));
    QCOMPARE(text("paramRow_芯片SN"), QStringLiteral("00330006-4D4E5006-20240006"));
    QVERIFY(!item("paramRow_写入次数"));
    QVERIFY(!item("paramRow_零偏"));
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(QStringLiteral("Hc32ParamPage")), kPort);
    screenshot(QStringLiteral("hc32-param-main-board"));

    typeInto("paramPnBox", QStringLiteral("PN-PAGE-7"));
    click("paramPnButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("paramLastOperationText"), QStringLiteral("PN写入成功：PN-PAGE-7"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QCOMPARE(text("paramPnText"), QStringLiteral("PN-PAGE-7"));

    click("paramLeftHandButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("paramLastOperationText"), QStringLiteral("手型配置成功：左手"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QCOMPARE(text("paramHandText"), QStringLiteral("左手"));
    QByteArray pn;
    quint8 hand = 9;
    onBoard(0, [&](SimParamBoard &b) {
        pn = b.partNumber;
        hand = b.hand;
    });
    QCOMPARE(pn, QByteArray("PN-PAGE-7"));
    QCOMPARE(hand, quint8(0));

    // Reading again shows what the board now keeps.
    m_glove->record().clear();
    click("paramRefreshParamsButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_glove->record().commandFrames(1).isEmpty(), kWaitMs); // the version query
    QTRY_COMPARE_WITH_TIMEOUT(text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    QCOMPARE(text("paramPnText"), QStringLiteral("PN-PAGE-7"));
    QCOMPARE(text("paramHandText"), QStringLiteral("左手"));
    QVERIFY(text("paramLogBox").contains(QStringLiteral("4A0 PN写入成功：PN-PAGE-7")));
    const QStringList problems = m_log->takeProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

void TestHc32ParamPage::moduleExportAndImport()
{
    openPage();
    QVERIFY(m_service->connected());

    // Another target while connected switches the main board's pass-through.
    pickTarget(QStringLiteral("中指"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->currentPassthroughMode(), 12, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    QCOMPARE(text("paramRow_设备"), QStringLiteral("中指"));
    QCOMPARE(text("paramFileNameText"), QStringLiteral("module_12.param"));
    QCOMPARE(text("paramOperatorText"), QStringLiteral("op-line-3"));
    QVERIFY(!item("paramPnButton")->isVisible()); // part number and hand belong to the main board

    const QString folder = m_files.filePath("page-export");
    typeInto("paramSavePathBox", folder);
    QCOMPARE(m_service->savePath(), folder);
    click("paramExportButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("paramLastOperationText"), QStringLiteral("导出成功：module_12.param"), kWaitMs);
    QByteArray stored;
    onBoard(12, [&](SimParamBoard &b) { stored = b.body; });
    QFile exported(folder + "/module_12.param");
    QVERIFY(exported.open(QIODevice::ReadOnly));
    QCOMPARE(exported.readAll(), stored);

    // The module forgets; the exported file goes back in and is verified.
    onBoard(12, [](SimParamBoard &b) { b.storeBody({}, {}); });
    typeInto("paramFilePathBox", folder + "/module_12.param");
    click("paramImportButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("paramLastOperationText"), QStringLiteral("导入成功：module_12.param"), kWaitMs);
    QCOMPARE(text("paramStatusText"), QStringLiteral("状态：参数导入完成：module_12.param"));
    QByteArray restored;
    onBoard(12, [&](SimParamBoard &b) { restored = b.body; });
    QCOMPARE(restored, stored);
    QCOMPARE(item("paramProgressBar")->property("value").toInt(), 100);
    screenshot(QStringLiteral("hc32-param-module"));

    // Back to the main board, then disconnect.
    pickTarget(QStringLiteral("主控板"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->currentPassthroughMode(), 0, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    click("paramConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    QCOMPARE(text("paramStatusText"), QStringLiteral("状态：Disconnected"));
    QCOMPARE(text("paramVersionText"), QStringLiteral("--"));
    const QStringList problems = m_log->takeProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

int main(int argc, char *argv[])
{
    WindowTest::prepareProcess();
    QApplication app(argc, argv);
    WindowTest::prepareApplication();
    TestHc32ParamPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_hc32_param_page.moc"
