// The device-information page in the real main window, opened from the
// navigation pane and clicked like a person would, against a simulated glove
// on a pseudo-terminal: the port preselection, the query with its cards and
// module tiles, the fault-code dialogs, and the import of changed module
// parameters from the dialog that offers it.

#include "board/DeviceInfoQueryService.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimDeviceInfo.h"
#include "tests/qml/PageTest.h"

#include <QApplication>
#include <QColor>
#include <QScopeGuard>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace WindowTest;

namespace {

// Time allowed for the window to react to a click or for a state to show; whole query or import
// jobs get the longer kJobMs.
constexpr int kWaitMs = 8000;
constexpr int kJobMs = 40000;

// Closes the Q9 main-board fault dialog's text after a blank line, as the first row of
// faultDialogTexts_data shows; kN3Hint does the same for an N3 board in n3Board.
const QString kQ9Hint = QStringLiteral("提示：SN不一致时，应确认对应460模块本地有标定参数，再按维护流程导入到4A0本地。");
const QString kN3Hint = QStringLiteral("提示：N3主控故障码来自Send_Version里的fcode[6]，bit为1表示对应IMU故障。");

} // namespace

// The functions run in the order declared, against one window and one simulated glove, so each
// relies on what the ones before left: the board published in initTestCase, the query results on
// the page, the dialogs found once.
class TestDeviceInfoPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageBeforeAnyQuery();
    void queryShowsCardsAndTiles();
    void faultDialogTexts_data();
    void faultDialogTexts();
    void pageTextRules_data();
    void pageTextRules();
    void importFromTheChangedDialog();
    void n3Board();
    void statusDotShowsTheOutcome_data();
    void statusDotShowsTheOutcome();
    void goneGloveIsSaidByTheNextQuery_data();
    void goneGloveIsSaidByTheNextQuery();

private:
    void publish(const std::function<void(SimDeviceInfoBoard &)> &change);
    void clickDialogButton(QObject *dialog, const char *button);
    QString faultText();
    bool pageShows(const QString &text) const;
    void runQueryFromPage();
    void typePort(const QString &port);
    int requestsSeen();

    PageTest m_t;
    GloveSimThread *m_glove = nullptr;
    DeviceInfoQueryService *m_service = nullptr;
    // Both popups are looked up once in initTestCase and then reused by every function; they are
    // opened and closed, not recreated, for each query.
    QObject *m_changedDialog = nullptr;
    QObject *m_faultDialog = nullptr;
};

void TestDeviceInfoPage::initTestCase()
{
    QVERIFY(m_t.isValid());
    // COM5 is added before COM3, yet pageBeforeAnyQuery expects COM3 earlier in the service's port
    // list, so preselecting COM5 has to come from the remembered port and not from list order.
    QVERIFY((m_glove = m_t.addGlove(QStringLiteral("COM5"))));
    // Another port comes first in the list; the page remembers COM5.
    QVERIFY(m_t.addGlove(QStringLiteral("COM3")));
    // Stored before start() so that the page finds COM5 under its owner key when it first fills
    // its port box.
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("DeviceInfoPage"), QStringLiteral("COM5"));

    // Published before the window starts, so the first query reads this board. The expected fault
    // code is 0x00050081: the 0x81 set here, plus 0x00050000 that the two changed serials (modules
    // 0 and 2) add.
    publish([](SimDeviceInfoBoard &board) {
        board.identity.mainFault() = 0x00000081; // plus thumb and middle finger exchanged
        board.identity.setSerialChanged(0, true);
        board.identity.setSerialChanged(2, true);
        // Module 4 offline is why the status line reads 5/6 for the finger and wrist modules.
        board.identity.setModuleOffline(4);
        // Modules 1 and 3 get the fault codes that the "unknown bits only" and "two known bits"
        // rows of faultDialogTexts_data check; module 0 stays at zero for the "without faults"
        // row.
        board.identity.main.fcodes[1] = 0x00000C00;
        board.identity.main.fcodes[3] = 0x00000021;
    });

    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<DeviceInfoQueryService>(QStringLiteral("DeviceInfoQuery"))));
    m_t.openFromPane(QStringLiteral("device_info"), QStringLiteral("设备信息查询"), QStringLiteral("deviceInfoPage"));
    QVERIFY(m_t.page());
    m_changedDialog = findPopup(m_t.window(), QStringLiteral("changedParamsDialog"));
    m_faultDialog = findPopup(m_t.window(), QStringLiteral("faultDialog"));
    QVERIFY(m_changedDialog && m_faultDialog);
}

void TestDeviceInfoPage::cleanupTestCase()
{
    m_t.end();
}

void TestDeviceInfoPage::publish(const std::function<void(SimDeviceInfoBoard &)> &change)
{
    // Runs the change through the glove thread's call so the board is changed and republished in
    // one step; publish(sim) is what the next query reads.
    m_glove->call([&](GloveSimulator &sim) {
        SimDeviceInfoBoard *board = deviceInfoBoard(sim);
        change(*board);
        board->publish(sim);
    });
}

void TestDeviceInfoPage::clickDialogButton(QObject *dialog, const char *button)
{
    // The dialog exposes its buttons as properties named by the caller ("buttonPositive",
    // "buttonNegative"); a button that is missing or hidden fails here before any click.
    QQuickItem *target = dialog->property(button).value<QQuickItem *>();
    QVERIFY(target && target->isVisible());
    WindowTest::click(target);
    // Every dialog button here is expected to close the dialog; waiting for that keeps the next
    // step from clicking into a popup still open.
    QTRY_VERIFY_WITH_TIMEOUT(!isOpen(dialog), kWaitMs);
}

QString TestDeviceInfoPage::faultText()
{
    // The fault text sits in a child named faultDialogText inside the dialog's customItem; when
    // either is missing, the placeholder makes the later QCOMPARE fail with a readable value.
    QObject *content = m_faultDialog->property("customItem").value<QObject *>();
    QObject *text = content ? content->findChild<QObject *>(QStringLiteral("faultDialogText")) : nullptr;
    return text ? text->property("text").toString() : QStringLiteral("<no fault text>");
}

bool TestDeviceInfoPage::pageShows(const QString &text) const
{
    // An exact match on the text property of any item under the page, so "20" does not match
    // "2025" and a partial label does not count.
    return findItem(m_t.page(), [&](QQuickItem *candidate) { return candidate->property("text").toString() == text; });
}

void TestDeviceInfoPage::runQueryFromPage()
{
    // Clicks the page's own button rather than calling the service, so the button's busy text and
    // the locked port box are checked as well.
    m_t.click(QStringLiteral("deviceInfoQueryButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->running(), kWaitMs);
    QCOMPARE(m_t.item(QStringLiteral("deviceInfoQueryButton"))->property("text").toString(), QStringLiteral("查询中"));
    QVERIFY(!m_t.item(QStringLiteral("deviceInfoQueryButton"))->isEnabled());
    QVERIFY(!m_t.item(QStringLiteral("deviceInfoPortBox"))->isEnabled());
    // Clicking, then waiting for running() to turn true before the longer wait for it to turn
    // false, proves a query really started and ended, not that none ever ran.
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kJobMs);
    QCOMPARE(m_t.item(QStringLiteral("deviceInfoQueryButton"))->property("text").toString(), QStringLiteral("获取信息"));
}

void TestDeviceInfoPage::pageBeforeAnyQuery()
{
    // The remembered port is preselected although another one comes first.
    QTRY_COMPARE_WITH_TIMEOUT(m_t.item(QStringLiteral("deviceInfoPortBox"))->property("currentText").toString(),
                              QStringLiteral("COM5"), kWaitMs);
    const QStringList ports = m_service->availablePorts();
    QVERIFY(ports.indexOf(QStringLiteral("COM3")) >= 0);
    QVERIFY(ports.indexOf(QStringLiteral("COM3")) < ports.indexOf(QStringLiteral("COM5")));
    QCOMPARE(m_t.item(QStringLiteral("deviceInfoStatusText"))->property("text").toString(),
             QStringLiteral("选择串口后开始查询"));
    QVERIFY(pageShows(QStringLiteral("设备信息查询")));
    QVERIFY(pageShows(QStringLiteral("主控板")));
    QVERIFY(pageShows(QStringLiteral("无线芯片")));
    QVERIFY(pageShows(QStringLiteral("指尖与手腕")));
    QVERIFY(pageShows(QStringLiteral("未获取")));
    // Six module tiles, fingerTile_0 to fingerTile_5, exist even before any query.
    for (int i = 0; i < 6; ++i)
        QVERIFY(m_t.item(QStringLiteral("fingerTile_%1").arg(i)));
    QVERIFY(pageShows(QStringLiteral("未查询")));

    // With nothing read yet, the main-board fault dialog still opens and says there is no code
    // yet, instead of showing a decoded zero.
    m_t.click(QStringLiteral("mainFcodeButton"));
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(m_faultDialog), kWaitMs);
    QCOMPARE(m_faultDialog->property("title").toString(), QStringLiteral("主控板故障说明（Q9）"));
    QCOMPARE(faultText(), QStringLiteral("当前还没有获取到故障码，请先点击获取信息。"));
    QCOMPARE(m_faultDialog->property("positiveText").toString(), QStringLiteral("知道了"));
    clickDialogButton(m_faultDialog, "buttonPositive");
    m_t.expectNoProblems();
}

void TestDeviceInfoPage::queryShowsCardsAndTiles()
{
    // The changed-parameter dialog waits for the end of the query, although
    // the changed modules are known halfway through.
    QList<bool> openWhileRunning;
    QList<bool> runningAtResult;
    // Records running() at each result change. At least two changes while running prove partial
    // results arrive during the query, and no open dialog among them proves the changed-parameter
    // dialog waits for the end.
    const auto connection = connect(m_service, &DeviceInfoQueryService::resultChanged, this, [&] {
        runningAtResult << m_service->running();
        if (m_service->running())
            openWhileRunning << isOpen(m_changedDialog);
    });
    runQueryFromPage();
    disconnect(connection);
    QVERIFY(runningAtResult.count(true) >= 2);
    QVERIFY(!openWhileRunning.contains(true));
    // The dialog names the thumb and the middle finger, the modules 0 and 2 whose serials were
    // marked changed in initTestCase.
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(m_changedDialog), kWaitMs);
    QCOMPARE(m_changedDialog->property("title").toString(), QStringLiteral("标定参数未导入"));
    QCOMPARE(m_changedDialog->property("message").toString(),
             QStringLiteral("检测到以下模块标定参数未导入：大拇指、中指。是否立即导入到4A0本地Flash？"));
    QCOMPARE(m_changedDialog->property("negativeText").toString(), QStringLiteral("暂不"));
    QCOMPARE(m_changedDialog->property("positiveText").toString(), QStringLiteral("导入"));
    settle();
    m_t.screenshot(QStringLiteral("device-info-changed-dialog"));
    clickDialogButton(m_changedDialog, "buttonNegative");
    // Declining sends nothing to the board: its request count stays at zero until
    // importFromTheChangedDialog imports.
    QVERIFY(requestsSeen() == 0);

    QCOMPARE(m_t.item(QStringLiteral("deviceInfoStatusText"))->property("text").toString(),
             QStringLiteral("查询完成： 主控正常，无线正常，指尖/手腕 5/6"));
    // Values read from the simulated board and expected on the cards; 0x00050081 is the combined
    // main-board code and 0x00000C00 module 1's code.
    for (const QString &text : {QStringLiteral("251512"), QStringLiteral("131075"), QStringLiteral("Q9R2"),
                                QStringLiteral("右手"), QStringLiteral("0x00050081"), QStringLiteral("1.2.3"),
                                QStringLiteral("20"), QStringLiteral("在线"), QStringLiteral("未连接"),
                                QStringLiteral("已标定"), QStringLiteral("未标定"), QStringLiteral("T1"),
                                QStringLiteral("0x00000C00")})
        QVERIFY2(pageShows(text), qPrintable(text));
    QVERIFY(!pageShows(QStringLiteral("蓝牙名"))); // a Q9 board shows channel and hand instead
    QVERIFY(pageShows(QStringLiteral("信道")));
    // Selectable serial and part numbers.
    QVERIFY(findItem(m_t.page(), [](QQuickItem *candidate) {
        return candidate->inherits("QQuickTextEdit")
               && candidate->property("text").toString() == QStringLiteral("0041A001-31335712-20250601");
    }));
    QVERIFY(findItem(m_t.page(), [](QQuickItem *candidate) {
        return candidate->inherits("QQuickTextEdit")
               && candidate->property("text").toString() == QStringLiteral("VMX-Q9-R-0102");
    }));
    m_t.screenshot(QStringLiteral("device-info"));
    m_t.expectNoProblems();
}

int TestDeviceInfoPage::requestsSeen()
{
    int count = 0;
    // Reads how many requests the simulated board has received, through the glove thread's call.
    m_glove->call([&](GloveSimulator &sim) { count = int(deviceInfoBoard(sim)->requests.size()); });
    return count;
}

void TestDeviceInfoPage::faultDialogTexts_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    // 0x00050081 combines four known main-board bits, one list line each, followed by the Q9 hint.
    QTest::newRow("main board, combined bits")
        << "mainFcodeButton" << QStringLiteral("主控板故障说明（Q9）")
        << QStringLiteral("故障码：0x00050081\n\n"
                          "· 大拇指460未连接，或上电时没有读到该节点参数记录。\n"
                          "· 4A0主控板普通参数p[] CRC异常。\n"
                          "· 大拇指460当前SN与4A0本地保存的历史SN不一致。\n"
                          "· 中指460当前SN与4A0本地保存的历史SN不一致。\n\n")
               + kQ9Hint;
    // 0x00000C00 has no known bit in the module table, so the whole value is reported as
    // unrecognised.
    QTest::newRow("module, unknown bits only")
        << "nodeFcodeButton_1" << QStringLiteral("食指故障说明")
        << QStringLiteral("故障码：0x00000C00\n\n· 存在未识别故障位：0x00000C00，请按固件协议进一步确认。");
    QTest::newRow("module, two known bits")
        << "nodeFcodeButton_3" << QStringLiteral("无名指故障说明")
        << QStringLiteral("故障码：0x00000021\n\n· 460模块IMU ID异常。\n· 460模块没有标定参数。");
    QTest::newRow("module without faults") << "nodeFcodeButton_0" << QStringLiteral("大拇指故障说明")
                                           << QStringLiteral("故障码：0x00000000\n\n当前未检测到故障。");
}

void TestDeviceInfoPage::faultDialogTexts()
{
    QFETCH(QString, button);
    QFETCH(QString, title);
    QFETCH(QString, message);
    m_t.click(button);
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(m_faultDialog), kWaitMs);
    QCOMPARE(m_faultDialog->property("title").toString(), title);
    QCOMPARE(faultText(), message);
    if (QTest::currentDataTag() == QLatin1String("main board, combined bits")) {
        settle();
        m_t.screenshot(QStringLiteral("device-info-fault-dialog"));
    }
    clickDialogButton(m_faultDialog, "buttonPositive");
}

void TestDeviceInfoPage::pageTextRules_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("result");
    // 16961 is 0x4241; read low byte first, that gives 0x41 then 0x42, hence "AB". 263 is 0x0107,
    // whose bytes are not printable, so the number is shown as it is.
    QTest::newRow("board number as letters") << "page.boardText('16961')" << "AB";
    QTest::newRow("board number not printable") << "page.boardText('263')" << "263";
    QTest::newRow("board letters") << "page.boardText(' AB ')" << "AB";
    QTest::newRow("board empty") << "page.boardText('')" << QStringLiteral("未获取");
    QTest::newRow("hex8") << "page.hex8(3072)" << "0x00000C00";
    // Case of the 0x prefix and surrounding spaces are ignored: " 0X1f " gives 31. Text that is
    // unreadable or not yet read gives 0, and values up to 4294967295 stay whole.
    QTest::newRow("parse hex") << "String(page.parseFcodeNumber(' 0X1f '))" << "31";
    QTest::newRow("parse decimal") << "String(page.parseFcodeNumber('4294967295'))" << "4294967295";
    QTest::newRow("parse unreadable") << "String(page.parseFcodeNumber('0xZZ'))" << "0";
    QTest::newRow("parse not yet read") << "String(page.parseFcodeNumber('未获取'))" << "0";
    // Only the "Query done" line is translated word by word; any other service status passes
    // through unchanged, and an empty one becomes the page's prompt to pick a port.
    QTest::newRow("status line")
        << "page.friendlyQueryStatus('Query done: main ok, wireless skipped, finger/wrist 0/6')"
        << QStringLiteral("查询完成： 主控正常，无线跳过，指尖/手腕 0/6");
    QTest::newRow("status timeouts")
        << "page.friendlyQueryStatus('Query done: main timeout, wireless timeout, finger/wrist 6/6')"
        << QStringLiteral("查询完成： 主控超时，无线超时，指尖/手腕 6/6");
    QTest::newRow("other status unchanged") << "page.friendlyQueryStatus('Querying main board...')"
                                            << "Querying main board...";
    QTest::newRow("no status") << "page.friendlyQueryStatus('')" << QStringLiteral("选择串口后开始查询");
    QTest::newRow("row pending") << "page.statusText('pending')" << QStringLiteral("等待");
    QTest::newRow("row unknown") << "page.statusText('等待查询')" << QStringLiteral("等待查询");
    QTest::newRow("row empty") << "page.statusText('')" << QStringLiteral("未查询");
    QTest::newRow("value empty") << "page.valueText('')" << QStringLiteral("未获取");
    QTest::newRow("fault colour clear") << "String(page.fcodeColor('0x00000000'))" << "#4f8e84";
    QTest::newRow("fault colour set") << "String(page.fcodeColor('0x00000001'))" << "#8a7452";
    // 0x181 is 0x80 and 0x01, both known to the N3 table, plus 0x100, which it does not know and
    // reports as unrecognised.
    QTest::newRow("N3 table, combined and unknown")
        << "page.fcodeItems(0x181, page.n3MainFcodeDefs).join('|')"
        << QStringLiteral("· 大拇指中 IMU故障。|· 手腕 IMU故障。|· 存在未识别故障位：0x00000100，请按固件协议进一步确认。");
    QTest::newRow("Q9 table, high unknown bit")
        << "page.fcodeItems(0x80000000, page.mainFcodeDefs).join('|')"
        << QStringLiteral("· 存在未识别故障位：0x80000000，请按固件协议进一步确认。");
}

void TestDeviceInfoPage::pageTextRules()
{
    QFETCH(QString, expression);
    // Each row evaluates a function of the page in the page's QML context and compares the result
    // as a string.
    QTEST(m_t.evaluate(expression).toString(), "result");
}

void TestDeviceInfoPage::importFromTheChangedDialog()
{
    runQueryFromPage();
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(m_changedDialog), kWaitMs);
    settle();
    // Accepting starts a second job, the import, so running() has to turn true again before the
    // wait for its end. "2" in the status matches the two changed modules.
    clickDialogButton(m_changedDialog, "buttonPositive");
    QTRY_VERIFY_WITH_TIMEOUT(m_service->running(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kJobMs);
    QCOMPARE(m_service->statusText(), QStringLiteral("参数导入成功，已发送软重启，共导入2条"));
    QCOMPARE(m_t.item(QStringLiteral("deviceInfoStatusText"))->property("text").toString(),
             QStringLiteral("参数导入成功，已发送软重启，共导入2条"));
    // One request reaches the board, against zero after declining in queryShowsCardsAndTiles.
    QCOMPARE(requestsSeen(), 1);
    // A short pause shows the dialog does not reopen after the import job has ended.
    QTest::qWait(300);
    QVERIFY(!isOpen(m_changedDialog));
    QVERIFY(pageShows(QStringLiteral("251512"))); // what was read stays shown
    m_t.expectNoProblems();
}

void TestDeviceInfoPage::n3Board()
{
    publish([](SimDeviceInfoBoard &board) {
        // A fresh N3 identity carries no changed serials, so no changed-parameter dialog follows
        // the query. No later function publishes again, so the tests after this one run against
        // this N3 board.
        board.identity = SimGloveIdentity::n3();
        board.identity.mainFault() = 0x00000081;
    });
    runQueryFromPage();
    QVERIFY(!isOpen(m_changedDialog));
    QVERIFY(pageShows(QStringLiteral("蓝牙名")));
    QVERIFY(pageShows(QStringLiteral("VMX-N3-L-0007")));
    QVERIFY(pageShows(QStringLiteral("2.0.1")));
    QVERIFY(!pageShows(QStringLiteral("信道")));
    m_t.click(QStringLiteral("mainFcodeButton"));
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(m_faultDialog), kWaitMs);
    QCOMPARE(m_faultDialog->property("title").toString(), QStringLiteral("主控板故障说明（N3）"));
    // The same 0x81 decodes through the N3 table into two IMU lines and ends with the N3 hint
    // instead of the Q9 one.
    QCOMPARE(faultText(), QStringLiteral("故障码：0x00000081\n\n· 大拇指中 IMU故障。\n· 手腕 IMU故障。\n\n") + kN3Hint);
    clickDialogButton(m_faultDialog, "buttonPositive");
    m_t.screenshot(QStringLiteral("device-info-n3"));
    m_t.expectNoProblems();
}

// The dot beside the status line is green only when the last query
// succeeded: a glove that does not answer, or a query refused for want of a
// port, shows the failure colour, whatever the query before showed.
void TestDeviceInfoPage::statusDotShowsTheOutcome_data()
{
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("colour"); // the page's palette entry
    // Rows run in order: "answers again" after "glove silent" shows the dot goes back to green, so
    // it tracks the last query and not any earlier one.
    QTest::newRow("glove answers") << false << "COM5" << "查询完成： 主控正常" << "greenColor";
    QTest::newRow("glove silent") << true << "COM5" << "查询完成： 主控超时，无线跳过，指尖/手腕 0/6" << "redColor";
    QTest::newRow("answers again") << false << "COM5" << "查询完成： 主控正常" << "greenColor";
    QTest::newRow("no port chosen") << false << "" << "请选择串口" << "redColor";
}

void TestDeviceInfoPage::statusDotShowsTheOutcome()
{
    QFETCH(bool, silent);
    QFETCH(QString, port);
    QFETCH(QString, status);
    QFETCH(QString, colour);
    QQuickItem *dot = m_t.item(QStringLiteral("deviceInfoStatusDot"));
    QVERIFY(dot);
    // The guard clears silence however the row ends, including an early return from a failed
    // check, so the next row and function find a glove that answers.
    m_glove->call([&](GloveSimulator &sim) { sim.faults().silent = silent; });
    const auto speakAgain = qScopeGuard([this] {
        m_glove->call([](GloveSimulator &sim) { sim.faults().silent = false; });
    });
    typePort(port);
    // With no port the service refuses at once: the status must reach the refusal text without a
    // job ever running.
    if (port.isEmpty()) {
        m_t.click(QStringLiteral("deviceInfoQueryButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_service->statusText(), status, kWaitMs);
        QVERIFY(!m_service->running());
    } else {
        runQueryFromPage();
        // A Q9 board with changed serials would open the dialog after every query; closing it
        // keeps the next row's clicks off the popup.
        if (isOpen(m_changedDialog))
            clickDialogButton(m_changedDialog, "buttonNegative");
    }
    QVERIFY2(m_t.text(QStringLiteral("deviceInfoStatusText")).startsWith(status),
             qPrintable(m_t.text(QStringLiteral("deviceInfoStatusText"))));
    // Colours are compared with the page's own palette entries rather than fixed values. The dot
    // must also not be left at page.blueColor.
    QCOMPARE(dot->property("color").value<QColor>(), m_t.evaluate(QStringLiteral("page.") + colour).value<QColor>());
    QVERIFY(dot->property("color").value<QColor>() != m_t.evaluate(QStringLiteral("page.blueColor")).value<QColor>());
    m_t.expectNoProblems();
}

// The port typed into the box, as a person types it.
void TestDeviceInfoPage::typePort(const QString &port)
{
    // Clicking gives the editable box focus; Ctrl+A then Delete clears whatever it held, so an
    // empty port leaves the box empty.
    m_t.click(QStringLiteral("deviceInfoPortBox"));
    QQuickItem *box = m_t.item(QStringLiteral("deviceInfoPortBox"));
    QTRY_VERIFY_WITH_TIMEOUT(box->hasActiveFocus(), kWaitMs);
    QTest::keyClick(m_t.window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_t.window(), Qt::Key_Delete);
    typeText(m_t.window(), port);
    QCOMPARE(box->property("editText").toString(), port);
}

// The page holds no port between queries: a glove that went away after a
// query is found by the next one, which says the glove is gone (not an error
// of the open, nor a main board that kept silent), in the failure colour.
// Once the glove is back, the query reads it again.
void TestDeviceInfoPage::goneGloveIsSaidByTheNextQuery_data()
{
    QTest::addColumn<bool>("hangUp"); // else only the port's link goes
    QTest::newRow("hang-up") << true;
    QTest::newRow("unplugged") << false;
}

void TestDeviceInfoPage::goneGloveIsSaidByTheNextQuery()
{
    QFETCH(bool, hangUp);
    // The port is typed again because the last row of statusDotShowsTheOutcome left the box empty.
    typePort(QStringLiteral("COM5"));
    runQueryFromPage();
    if (isOpen(m_changedDialog))
        clickDialogButton(m_changedDialog, "buttonNegative");
    QVERIFY(m_t.text(QStringLiteral("deviceInfoStatusText")).startsWith(QStringLiteral("查询完成： 主控正常")));

    // Both ways of losing the glove must produce the same "device disconnected" status, since the
    // page opens the port afresh for each query.
    m_glove->call([hangUp](GloveSimulator &sim) {
        if (hangUp)
            sim.hangUp();
        else
            sim.unplug();
    });
    // The glove comes back for what follows, whatever happens here.
    const auto back = qScopeGuard([this] { m_glove->call([](GloveSimulator &sim) { sim.replug(); }); });
    m_t.click(QStringLiteral("deviceInfoQueryButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("deviceInfoStatusText")), QStringLiteral("串口错误：设备已断开"),
                              kJobMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kJobMs);
    QCOMPARE(m_t.item(QStringLiteral("deviceInfoStatusDot"))->property("color").value<QColor>(),
             m_t.evaluate(QStringLiteral("page.redColor")).value<QColor>());
    // lastJobOk() and the red dot both show the failure.
    QVERIFY(!m_service->lastJobOk());

    // Replugged here, before the guard runs, so this same function can prove that the next query
    // reads the glove again.
    m_glove->call([](GloveSimulator &sim) { sim.replug(); });
    runQueryFromPage();
    if (isOpen(m_changedDialog))
        clickDialogButton(m_changedDialog, "buttonNegative");
    QVERIFY2(m_t.text(QStringLiteral("deviceInfoStatusText")).startsWith(QStringLiteral("查询完成： 主控正常")),
             qPrintable(m_t.text(QStringLiteral("deviceInfoStatusText"))));
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestDeviceInfoPage)

#include "test_device_info_page.moc"
