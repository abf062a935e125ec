// The parameter page in the real main window, with the real parameter
// service the window publishes as Hc32Param, against a simulated glove on a
// pseudo-terminal: clicked and typed into as a person would. Connect on the
// main board, read the record rows, write the part number and hand type,
// switch to a module through the target list, export its calibration and
// import it back; export into the folder the page chose, the home folder of a
// user without Downloads, a record whose name is that of the user's .bashrc.
// While an operation waits out an earlier request's late answers (a lost
// part-number acknowledgement, a module that never answered) the page says
// what it waits for, and a person's click, given through the X server as a
// person gives it, is served within a second ("停止" ends the wait).

#include "board/Hc32ParamService.h"
#include "link/CanTables.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimLine.h"
#include "sim/glove/SimParamBoard.h"
#include "tests/qml/PageTest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

constexpr int kWaitMs = 20000;
const QString kPage = QStringLiteral("qrc:/qml/qml/page/Hc32ParamPage.qml");
const QString kPort = QStringLiteral("COM7");
// A person's click is served within this while a wait for late answers runs.
constexpr qint64 kServedWithinMs = 1000;
// How late an answer may come: up to twice its wait past its wait, never
// more than 10 s past it.
constexpr qint64 kLatestPastWaitMs = 10000;
// How much later than the program sent it the glove may read a request, and
// the program may send a step once it may (a busy machine).
constexpr qint64 kSlackUs = 2000 * 1000;

// What a watch of the page saw while an operation ran inside a click.
struct WaitSeen
{
    qint64 shownMs = -1;   // the wait shown (the page's "停止")
    QString status;        // the status then
    qint64 clickedMs = -1; // the person's click given
    qint64 servedMs = -1;  // the click's effect seen
    QString error;
    int shownScene = -1;   // the scene when the wait was seen (WindowTest::DrawnFrames)
};

// The seconds a waiting status names ("…最多<n>秒"); -1 for another text.
int secondsNamed(const QString &status)
{
    static const QRegularExpression named(QStringLiteral("最多(\\d+)秒$"));
    const QRegularExpressionMatch match = named.match(status);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

class TestHc32ParamPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void mainBoardConnectRecordPartNumberAndHand();
    void partNumberGoesWholeToTheBoard_data();
    void partNumberGoesWholeToTheBoard();
    void failedImportReplacesAnEarlierSuccess_data();
    void failedImportReplacesAnEarlierSuccess();
    void moduleExportAndImport();
    void hangUpShowsTheGloveGoneOnceAndTheNextReadSaysSo();
    void replugOnAModuleOpensThePortAgainOnTheModule();
    void aRecordNamedLikeAStartFileLeavesTheUsersFileAlone();
    void aWaitForALostAcknowledgementIsShownAndStopped();
    void switchingAfterASilentModuleServesThePerson();

private:
    // Watches the page every 20 ms while the operation runs (inside a click
    // or a read): once its wait is shown, gives the person's click on
    // clicked (through the X server) and notes when served() holds.
    void watchTheWait(QTimer &watch, QElapsedTimer &clock, WaitSeen &seen, const QString &clicked,
                      const std::function<bool()> &served);
    // Connected with the page on the main board, reading done.
    void connectOnTheMainBoard();
    int logCount(const QString &line) const;
    void openPage();
    void pickTarget(const QString &name);
    void onBoard(int boardId, const std::function<void(SimParamBoard &)> &f);
    void writePartNumber(const QString &typed);
    QByteArray boardPartNumber();

    WindowTest::PageTest m_t;
    GloveSimThread *m_glove = nullptr;
    Hc32ParamService *m_service = nullptr;
};

void TestHc32ParamPage::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY((m_glove = m_t.addGlove(kPort)));
    // The page preselects the port it used last.
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("Hc32ParamPage"), kPort);
    QVERIFY(m_t.start());
    QVERIFY(m_t.navigationView());
    QVERIFY((m_service = m_t.published<Hc32ParamService>(QStringLiteral("Hc32Param"))));
    m_t.log().takeProblems();
}

void TestHc32ParamPage::cleanupTestCase()
{
    m_t.end();
}

void TestHc32ParamPage::openPage()
{
    if (!m_t.page())
        m_t.openUrl(kPage, QStringLiteral("参数管理"));
}

void TestHc32ParamPage::pickTarget(const QString &name)
{
    m_t.click(QStringLiteral("paramTargetBox"));
    QQuickItem *entry = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((entry = WindowTest::findVisibleText(m_t.window(), name)) != nullptr, kWaitMs);
    QTest::qWait(200); // the list's opening animation
    WindowTest::click(entry);
    QCoreApplication::processEvents();
}

void TestHc32ParamPage::onBoard(int boardId, const std::function<void(SimParamBoard &)> &f)
{
    m_glove->call([&](GloveSimulator &sim) { f(*hc32ParamBoard(sim, boardId)); });
}

void TestHc32ParamPage::mainBoardConnectRecordPartNumberAndHand()
{
    openPage();
    QVERIFY(m_t.page());
    // The remembered port is preselected; the page connects at 921600 to the main board.
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(m_t.item("paramPortBox")->property("currentText").toString()), kPort, kWaitMs);
    QCOMPARE(m_t.text("paramConnectButton"), QStringLiteral("连接"));
    m_t.click("paramConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    QCOMPARE(m_t.text("paramConnectButton"), QStringLiteral("断开"));
    QCOMPARE(m_t.text("paramVersionText"), QStringLiteral("251400"));
    QCOMPARE(m_t.text("paramSerialText"), QStringLiteral("00330006-4D4E5006-20240006"));
    QCOMPARE(m_t.text("paramCalibStatusText"), QStringLiteral("有标定参数"));
    QCOMPARE(m_t.text("paramPnText"), QStringLiteral("VMX-Q9-R-0001"));
    QCOMPARE(m_t.text("paramHandText"), QStringLiteral("右手"));
    // The listed rows of the record, and only those.
    QCOMPARE(m_t.text("paramRow_设备"), QStringLiteral("主控板"));
    QCOMPARE(m_t.text("paramRow_文件名"), QStringLiteral("f4a0_factory.param"));
    QCOMPARE(m_t.text("paramRow_芯片SN"), QStringLiteral("00330006-4D4E5006-20240006"));
    QVERIFY(!m_t.item("paramRow_写入次数"));
    QVERIFY(!m_t.item("paramRow_零偏"));
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(QStringLiteral("Hc32ParamPage")), kPort);
    m_t.screenshot(QStringLiteral("hc32-param-main-board"));

    m_t.typeInto("paramPnBox", QStringLiteral("PN-PAGE-7"));
    m_t.click("paramPnButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramLastOperationText"), QStringLiteral("PN写入成功：PN-PAGE-7"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QCOMPARE(m_t.text("paramPnText"), QStringLiteral("PN-PAGE-7"));

    m_t.click("paramLeftHandButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramLastOperationText"), QStringLiteral("手型配置成功：左手"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QCOMPARE(m_t.text("paramHandText"), QStringLiteral("左手"));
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
    m_t.click("paramRefreshParamsButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_glove->record().commandFrames(1).isEmpty(), kWaitMs); // the version query
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    QCOMPARE(m_t.text("paramPnText"), QStringLiteral("PN-PAGE-7"));
    QCOMPARE(m_t.text("paramHandText"), QStringLiteral("左手"));
    QVERIFY(m_t.text("paramLogBox").contains(QStringLiteral("4A0 PN写入成功：PN-PAGE-7")));
    m_t.expectNoProblems();
}

void TestHc32ParamPage::writePartNumber(const QString &typed)
{
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled("paramPnButton"), kWaitMs);
    m_t.typeInto("paramPnBox", typed);
    QCOMPARE(m_t.text("paramPnBox"), typed); // the box keeps all that was typed
    QSignalSpy lastOperation(m_service, &Hc32ParamService::lastOperationChanged);
    m_glove->clearRecord();
    m_t.click("paramPnButton");
    // The write ended (or was refused) with its outcome.
    QTRY_VERIFY_WITH_TIMEOUT(!lastOperation.isEmpty() && !m_service->running(), kWaitMs);
    QVERIFY(m_t.text("paramLastOperationText").startsWith(QStringLiteral("PN写入")));
}

QByteArray TestHc32ParamPage::boardPartNumber()
{
    QByteArray pn;
    onBoard(0, [&](SimParamBoard &b) { pn = b.partNumber; });
    return pn;
}

// The whole typed text goes to the service, which refuses more than 15
// characters; nothing on the way cuts it to a part number that fits.
void TestHc32ParamPage::partNumberGoesWholeToTheBoard_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("written");
    QTest::newRow("15 characters") << "VMX-Q9-R-0001-T" << true;
    QTest::newRow("16 characters") << "VMX-Q9-R-0001-TO" << false;
    QTest::newRow("21 characters") << "VMX-Q9-R-0001-TOOLONG" << false;
    QTest::newRow("15 after trimming") << "  VMX-Q9-R-0002  " << true;
}

void TestHc32ParamPage::partNumberGoesWholeToTheBoard()
{
    QFETCH(QString, typed);
    QFETCH(bool, written);
    openPage();
    QVERIFY(m_service->connected());
    QCOMPARE(m_service->currentPassthroughMode(), 0);
    // An earlier success is on the page before each case.
    writePartNumber(QStringLiteral("PN-BEFORE"));
    QCOMPARE(m_t.text("paramLastOperationText"), QStringLiteral("PN写入成功：PN-BEFORE"));
    QCOMPARE(boardPartNumber(), QByteArray("PN-BEFORE"));

    writePartNumber(typed);
    const QString pn = typed.trimmed();
    if (written) {
        QCOMPARE(m_t.text("paramLastOperationText"), QStringLiteral("PN写入成功：%1").arg(pn));
        QCOMPARE(boardPartNumber(), pn.toLatin1());
        QCOMPARE(m_t.text("paramPnText"), pn);
    } else {
        QCOMPARE(m_t.text("paramLastOperationText"), QStringLiteral("PN写入失败：最多15个ASCII字符"));
        QCOMPARE(m_service->lastOperationOk(), false);
        // Refused by the typed text alone: the board was told nothing, not
        // even to stop its stream.
        QCOMPARE(m_glove->record().receivedBytes(), QByteArray());
        QCOMPARE(boardPartNumber(), QByteArray("PN-BEFORE"));
        QCOMPARE(m_t.text("paramPnText"), QStringLiteral("PN-BEFORE"));
    }
    m_t.expectNoProblems();
}

// After a success, an import that fails before it reaches the board shows
// that failure: its line in the failure colour, and no 100 % left over.
void TestHc32ParamPage::failedImportReplacesAnEarlierSuccess_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("size"); // -1: no such file; -2: a folder of that name
    QTest::newRow("missing file") << "missing.param" << -1;
    QTest::newRow("a folder") << "folder.param" << -2;
    QTest::newRow("too large for the main board") << "large.param" << 32505;
}

void TestHc32ParamPage::failedImportReplacesAnEarlierSuccess()
{
    QFETCH(QString, fileName);
    QFETCH(int, size);
    openPage();
    QVERIFY(m_service->connected());
    QCOMPARE(m_service->currentPassthroughMode(), 0);
    const QString path = m_t.filePath(fileName);
    if (size == -2) {
        QVERIFY(QDir().mkpath(path));
    } else if (size >= 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(QByteArray(size, 'p')), qint64(size));
    }

    writePartNumber(QStringLiteral("PN-OK-1"));
    QCOMPARE(m_t.text("paramLastOperationText"), QStringLiteral("PN写入成功：PN-OK-1"));
    QCOMPARE(m_t.item("paramProgressBar")->property("value").toInt(), 100);
    const QVariant successColour = m_t.item("paramLastOperationText")->property("textColor");

    m_t.typeInto("paramFilePathBox", path);
    m_t.click("paramImportButton");
    QTRY_VERIFY2_WITH_TIMEOUT(m_t.text("paramLastOperationText").startsWith(QStringLiteral("导入失败：")),
                              qPrintable(m_t.text("paramLastOperationText")), kWaitMs);
    QCOMPARE(m_service->lastOperationOk(), false);
    QCOMPARE(m_t.item("paramLastOperationText")->property("textColor"), m_t.evaluate("FluTheme.errorColor"));
    QVERIFY(m_t.item("paramLastOperationText")->property("textColor") != successColour);
    QCOMPARE(m_t.item("paramProgressBar")->property("value").toInt(), 0);
    QVERIFY(!m_t.text("paramStatusText").contains(QStringLiteral("完成")));
    m_t.expectNoProblems();
}

void TestHc32ParamPage::moduleExportAndImport()
{
    openPage();
    QVERIFY(m_service->connected());

    // Another target while connected switches the main board's pass-through.
    pickTarget(QStringLiteral("中指"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->currentPassthroughMode(), 12, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    QCOMPARE(m_t.text("paramRow_设备"), QStringLiteral("中指"));
    QCOMPARE(m_t.text("paramFileNameText"), QStringLiteral("module_12.param"));
    QCOMPARE(m_t.text("paramOperatorText"), QStringLiteral("op-line-3"));
    QVERIFY(!m_t.item("paramPnButton")->isVisible()); // part number and hand belong to the main board

    const QString folder = m_t.filePath("page-export");
    m_t.typeInto("paramSavePathBox", folder);
    QCOMPARE(m_service->savePath(), folder);
    m_t.click("paramExportButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramLastOperationText"), QStringLiteral("导出成功：module_12.param"), kWaitMs);
    QByteArray stored;
    onBoard(12, [&](SimParamBoard &b) { stored = b.body; });
    QFile exported(folder + "/module_12.param");
    QVERIFY(exported.open(QIODevice::ReadOnly));
    QCOMPARE(exported.readAll(), stored);

    // The module forgets; the exported file goes back in and is verified.
    onBoard(12, [](SimParamBoard &b) { b.storeBody({}, {}); });
    m_t.typeInto("paramFilePathBox", folder + "/module_12.param");
    m_t.click("paramImportButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramLastOperationText"), QStringLiteral("导入成功：module_12.param"), kWaitMs);
    QCOMPARE(m_t.text("paramStatusText"), QStringLiteral("状态：参数导入完成：module_12.param"));
    QByteArray restored;
    onBoard(12, [&](SimParamBoard &b) { restored = b.body; });
    QCOMPARE(restored, stored);
    QCOMPARE(m_t.item("paramProgressBar")->property("value").toInt(), 100);
    m_t.screenshot(QStringLiteral("hc32-param-module"));

    // Back to the main board, then disconnect.
    pickTarget(QStringLiteral("主控板"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->currentPassthroughMode(), 0, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    m_t.click("paramConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    QCOMPARE(m_t.text("paramStatusText"), QStringLiteral("状态：Disconnected"));
    QCOMPARE(m_t.text("paramVersionText"), QStringLiteral("--"));
    m_t.expectNoProblems();
}

void TestHc32ParamPage::connectOnTheMainBoard()
{
    openPage();
    QVERIFY(m_t.page());
    if (m_service->connected() && m_t.text("paramOnlineText") == QStringLiteral("在线")
        && m_service->currentPassthroughMode() == 0)
        return;
    if (m_t.text("paramConnectButton") == QStringLiteral("断开"))
        m_t.click("paramConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramConnectButton"), QStringLiteral("连接"), kWaitMs);
    if (m_t.item("paramTargetBox")->property("currentIndex").toInt() != 0)
        pickTarget(QStringLiteral("主控板"));
    m_t.click("paramConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
}

int TestHc32ParamPage::logCount(const QString &line) const
{
    return int(m_service->logText().count(line));
}

// A hang-up (the glove's line closes and its port goes): within moments the
// page shows the glove off line with the gone text, said once and no loop;
// the next read says the glove is gone, not that it did not answer; once the
// glove is back, the read opens the port again and reads it.
void TestHc32ParamPage::hangUpShowsTheGloveGoneOnceAndTheNextReadSaysSo()
{
    connectOnTheMainBoard();
    QVERIFY(m_t.enabled("paramImportButton"));
    const QString gone = QStringLiteral("串口错误：设备已断开");
    QCOMPARE(logCount(gone), 0);

    m_glove->call([](GloveSimulator &sim) { sim.hangUp(); });
    // The glove comes back for what follows, whatever happens here.
    const auto back = qScopeGuard([this] { m_glove->call([](GloveSimulator &sim) { sim.replug(); }); });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：") + gone, 5000);
    QCOMPARE(m_t.text("paramConnectButton"), QStringLiteral("连接"));
    QCOMPARE(m_t.text("paramOnlineText"), QStringLiteral("离线"));
    QVERIFY(m_service->connected()); // the port stays open, quiet
    for (const char *name : {"paramImportButton", "paramExportButton", "paramPnButton", "paramLeftHandButton"})
        QVERIFY2(!m_t.enabled(QString::fromLatin1(name)), name);
    // Said once: a second and a half later, still once.
    QTest::qWait(1500);
    QCOMPARE(logCount(gone), 1);

    // The next read: the glove is gone, and the page says so at once.
    QSignalSpy running(m_service, &Hc32ParamService::runningChanged);
    m_t.click("paramRefreshParamsButton");
    QTRY_COMPARE_WITH_TIMEOUT(logCount(gone), 2, kWaitMs);
    QCOMPARE(m_t.text("paramStatusText"), QStringLiteral("状态：") + gone);
    QCOMPARE(running.count(), 0);
    QVERIFY(!m_service->logText().contains(QStringLiteral("Version/SN timeout")));

    // Back again: the next read opens the new line and reads the main board.
    m_glove->call([](GloveSimulator &sim) { sim.replug(); });
    m_t.click("paramRefreshParamsButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    QCOMPARE(m_t.text("paramOnlineText"), QStringLiteral("在线"));
    QCOMPARE(m_t.text("paramVersionText"), QStringLiteral("251400"));
    QVERIFY(m_t.enabled("paramImportButton"));
    m_t.expectNoProblems();
}

// Only the port's link goes and comes back while the page talks to a module:
// the page shows the glove off line; the glove comes back restarted, without
// its pass-through, and the next read opens the port again and selects the
// module again before it asks, so the module's version is shown, not the
// main board's.
void TestHc32ParamPage::replugOnAModuleOpensThePortAgainOnTheModule()
{
    connectOnTheMainBoard();
    pickTarget(QStringLiteral("大拇指"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->currentPassthroughMode(), 10, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    const QString moduleVersion = m_t.text("paramVersionText");
    QVERIFY(moduleVersion != QStringLiteral("251400") && moduleVersion != QStringLiteral("--"));
    QCOMPARE(m_t.text("paramRow_设备"), QStringLiteral("大拇指"));

    m_glove->call([](GloveSimulator &sim) { sim.unplug(); });
    const auto back = qScopeGuard([this] { m_glove->call([](GloveSimulator &sim) { sim.replug(); }); });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：串口错误：设备已断开"), 5000);
    QCOMPARE(m_t.text("paramConnectButton"), QStringLiteral("连接"));
    QCOMPARE(m_t.text("paramOnlineText"), QStringLiteral("离线"));
    m_glove->call([](GloveSimulator &sim) { sim.replug(); });

    m_glove->clearRecord();
    m_t.click("paramRefreshParamsButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    QCOMPARE(m_t.text("paramOnlineText"), QStringLiteral("在线"));
    QCOMPARE(m_t.text("paramVersionText"), moduleVersion);
    QCOMPARE(m_t.text("paramRow_设备"), QStringLiteral("大拇指"));
    // The module was selected again before the version query went to it.
    QVERIFY(!m_glove->record().receivedBytesFor(10).isEmpty());
    QVERIFY(m_service->logText().contains(QStringLiteral("设备已重新连接，已重新打开 COM7")));
    m_t.expectNoProblems();
}

// The user has no Downloads folder (a kiosk or server account), so the page
// proposes the home folder; the main board's record is named ".bashrc". After
// "连接" and "导出参数" into the folder the page chose, the user's .bashrc is
// as it was, and the record is in "_bashrc", as the page says.
void TestHc32ParamPage::aRecordNamedLikeAStartFileLeavesTheUsersFileAlone()
{
    const QString home = m_t.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    const QByteArray mine = "alias ll='ls -l'\n";
    QFile bashrc(home + QStringLiteral("/.bashrc"));
    QVERIFY(bashrc.open(QIODevice::WriteOnly));
    QCOMPARE(bashrc.write(mine), qint64(mine.size()));
    bashrc.close();
    const QByteArray homeBefore = qgetenv("HOME");
    qputenv("HOME", home.toUtf8());
    const auto restore = qScopeGuard([&] { qputenv("HOME", homeBefore); });
    QByteArray body;
    onBoard(0, [&](SimParamBoard &b) {
        b.bodyFileName = ".bashrc";
        body = b.body;
    });
    QVERIFY(!body.isEmpty());

    connectOnTheMainBoard();
    // An empty save path lets the page choose again; a read makes it choose.
    m_t.typeInto("paramSavePathBox", QString());
    m_t.click("paramRefreshParamsButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramSavePathBox"), home, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), kWaitMs);
    QCOMPARE(m_t.text("paramRow_文件名"), QStringLiteral(".bashrc"));

    m_t.click("paramExportButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramLastOperationText"), QStringLiteral("导出成功：_bashrc"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QVERIFY(bashrc.open(QIODevice::ReadOnly));
    QCOMPARE(bashrc.readAll(), mine);
    QFile exported(home + QStringLiteral("/_bashrc"));
    QVERIFY(exported.open(QIODevice::ReadOnly));
    QCOMPARE(exported.readAll(), body);
    QCOMPARE(QDir(home).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{QStringLiteral(".bashrc"), QStringLiteral("_bashrc")}));
    m_t.expectNoProblems();
}

void TestHc32ParamPage::watchTheWait(QTimer &watch, QElapsedTimer &clock, WaitSeen &seen, const QString &clicked,
                                     const std::function<bool()> &served)
{
    watch.setInterval(20);
    const auto look = [&seen, &clock, served] {
        if (seen.clickedMs >= 0 && seen.servedMs < 0 && served())
            seen.servedMs = clock.elapsed();
    };
    // The click goes where a frame drew its target: "停止" made visible is
    // placed by its row's layout, and what lies below it moved, only when the
    // next frame is polished.
    auto frames = std::make_shared<WindowTest::DrawnFrames>(m_t.window());
    connect(&watch, &QTimer::timeout, this, [this, &seen, &clock, clicked, look, frames] {
        QQuickItem *stop = m_t.item(QStringLiteral("paramStopWaitButton"));
        QQuickItem *target = m_t.item(clicked);
        if (seen.shownMs < 0 && stop && stop->isVisible()) {
            seen.shownMs = clock.elapsed();
            seen.status = m_t.text(QStringLiteral("paramStatusText"));
            WindowTest::scrollIntoView(m_t.page(), target);
            seen.shownScene = frames->mark();
        } else if (seen.shownMs >= 0 && seen.clickedMs < 0 && seen.error.isEmpty() && stop && stop->isVisible()
                   && frames->drawn(seen.shownScene)) {
            if (WindowTest::xServerClick(target, &seen.error))
                seen.clickedMs = clock.elapsed();
        } else {
            look();
        }
    });
    // Also as it happens, between two ticks: the click's effect may end the
    // operation before the next tick comes.
    connect(m_service, &Hc32ParamService::waitingTextChanged, &watch, look);
    connect(m_service, &Hc32ParamService::logTextChanged, &watch, look);
}

// The first part number write's acknowledgement is lost: it fails by its
// wait. The next write waits out the lost one's reach before it sends (its
// acknowledgement could pass for the next one's): the page says so at once
// and shows "停止"; the person's click on it, given through the X server, is
// served within a second, and nothing is sent.
void TestHc32ParamPage::aWaitForALostAcknowledgementIsShownAndStopped()
{
    connectOnTheMainBoard();
    m_glove->call([](GloveSimulator &sim) {
        sim.setLineRules({SimLineRule::frame(SimParam::MainPnWrite, SimLineRule::Action::LoseAnswer, 1, 1)});
    });
    writePartNumber(QStringLiteral("PN-LATE-1"));
    QCOMPARE(m_t.text("paramLastOperationText"), QStringLiteral("PN写入失败：设备未确认保存"));
    QVERIFY(!m_t.item("paramStopWaitButton")->isVisible());

    m_t.typeInto("paramPnBox", QStringLiteral("PN-LATE-2"));
    QTimer watch;
    QElapsedTimer clock;
    WaitSeen seen;
    watchTheWait(watch, clock, seen, QStringLiteral("paramStopWaitButton"),
                 [this] { return m_service->waitingText().isEmpty(); });
    m_glove->clearRecord();
    watch.start();
    clock.start();
    m_t.click("paramPnButton"); // the write runs inside the click
    const qint64 endedMs = clock.elapsed();
    watch.stop();
    qInfo("the wait was shown after %lld ms, the stop clicked at %lld ms, served at %lld ms, the write ended at %lld ms",
          seen.shownMs, seen.clickedMs, seen.servedMs, endedMs);

    QVERIFY2(seen.error.isEmpty(), qPrintable(seen.error));
    QVERIFY2(seen.shownMs >= 0, "no wait was shown");
    QVERIFY2(seen.status.startsWith(QStringLiteral("状态：等待先前的PN写入请求可能迟到的应答，最多")),
             qPrintable(seen.status));
    // At most the ledger's 10 s past the lost write's wait, less what has passed since.
    const int seconds = secondsNamed(seen.status);
    QVERIFY2(seconds >= 1 && seconds <= kLatestPastWaitMs / 1000, qPrintable(seen.status));
    QVERIFY2(seen.clickedMs >= 0 && seen.servedMs >= 0 && seen.servedMs - seen.clickedMs <= kServedWithinMs,
             qPrintable(QStringLiteral("the stop clicked at %1 ms, served at %2 ms").arg(seen.clickedMs).arg(seen.servedMs)));
    QVERIFY2(endedMs - seen.clickedMs <= kServedWithinMs + 500, qPrintable(QString::number(endedMs)));
    QCOMPARE(m_t.text("paramStatusText"), QStringLiteral("状态：已停止等待：PN写入未发送"));
    QCOMPARE(m_t.text("paramLastOperationText"), QStringLiteral("PN写入失败：已停止"));
    QCOMPARE(m_service->lastOperationOk(), false);
    QVERIFY(!m_service->running());
    QVERIFY(!m_t.item("paramStopWaitButton")->isVisible());
    // Nothing was sent: the board keeps the first part number (its
    // acknowledgement was lost, not its write).
    for (const SimWire::HostUnit &unit : m_glove->record().units())
        QVERIFY(!(unit.kind == SimWire::HostUnit::Frame && unit.command == SimParam::MainPnWrite));
    QCOMPARE(boardPartNumber(), QByteArray("PN-LATE-1"));
    m_glove->call([](GloveSimulator &sim) { sim.setLineRules({}); });
    m_t.expectNoProblems();
}

// The thumb answers nothing (version, record, information): its read ends
// by its waits. The index finger is picked next: its version question waits
// until none of the thumb's can still draw an answer. Meanwhile the page
// says what it waits for, a person's click (the log's "清空日志", given
// through the X server) is served within a second, and the wait ends within
// the thumb's questions' reach; the index finger's own version is shown.
void TestHc32ParamPage::switchingAfterASilentModuleServesThePerson()
{
    connectOnTheMainBoard();
    using Action = SimLineRule::Action;
    constexpr int kThumb = 10;
    constexpr int kIndex = 11;
    m_glove->call([](GloveSimulator &sim) {
        sim.setLineRules({SimLineRule::frame(1, Action::LoseAnswer, 1, -1, kThumb),
                          SimLineRule::frame(SimParam::TargetRecord, Action::LoseAnswer, 1, -1, kThumb),
                          SimLineRule::frame(SimParam::TargetInfo, Action::LoseAnswer, 1, -1, kThumb)});
    });
    m_glove->clearRecord();
    pickTarget(QStringLiteral("大拇指"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->currentPassthroughMode(), kThumb, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：已连接，版本和参数未返回"), 2 * kWaitMs);

    QTimer watch;
    QElapsedTimer clock;
    WaitSeen seen;
    const QString before = QStringLiteral("切换 4A0 透传通道 %1").arg(kIndex);
    watchTheWait(watch, clock, seen, QStringLiteral("paramClearLogButton"),
                 [this, before] { return !m_service->logText().contains(before); });
    watch.start();
    clock.start();
    pickTarget(QStringLiteral("食指"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), 2 * kWaitMs);
    const qint64 readMs = clock.elapsed();
    watch.stop();
    qInfo("switched and read in %lld ms; the wait shown at %lld ms, the click at %lld ms, served at %lld ms", readMs,
          seen.shownMs, seen.clickedMs, seen.servedMs);

    QVERIFY2(seen.error.isEmpty(), qPrintable(seen.error));
    QVERIFY2(seen.shownMs >= 0, "no wait was shown");
    QVERIFY2(seen.status.startsWith(QStringLiteral("状态：等待先前的版本查询请求可能迟到的应答，最多")),
             qPrintable(seen.status));
    QVERIFY2(seen.clickedMs >= 0 && seen.servedMs >= 0 && seen.servedMs - seen.clickedMs <= kServedWithinMs,
             qPrintable(QStringLiteral("clicked at %1 ms, served at %2 ms").arg(seen.clickedMs).arg(seen.servedMs)));
    QCOMPARE(m_t.text("paramSerialText"), QStringLiteral("00330001-4D4E5000-20240000"));
    QCOMPARE(m_t.text("paramRow_设备"), QStringLiteral("食指"));
    // The index finger was asked no later than the thumb's questions could
    // draw an answer (each awaited as long as its read waits, 5 s, and at
    // most 10 s more), or the select before it.
    QList<SimWire::HostUnit> thumb;
    QList<SimWire::HostUnit> index;
    qint64 selectedUs = 0;
    for (const SimWire::HostUnit &unit : m_glove->record().units()) {
        if (unit.kind != SimWire::HostUnit::Frame || !unit.crcOk)
            continue;
        if (unit.command == 1 && unit.target == kThumb)
            thumb << unit;
        if (unit.command == 1 && unit.target == kIndex)
            index << unit;
        if (unit.command == 35000 && index.isEmpty())
            selectedUs = unit.lastUs;
    }
    QCOMPARE(int(thumb.size()), 5);
    QCOMPARE(int(index.size()), 5);
    const qint64 reachEnd = thumb.last().firstUs + (5000 + kLatestPastWaitMs) * 1000;
    QVERIFY2(index.first().firstUs <= std::max(reachEnd, selectedUs) + kSlackUs,
             qPrintable(QStringLiteral("asked %1 ms after the thumb's questions' reach")
                            .arg((index.first().firstUs - reachEnd) / 1000)));
    m_glove->call([](GloveSimulator &sim) { sim.setLineRules({}); });
    pickTarget(QStringLiteral("主控板"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("paramStatusText"), QStringLiteral("状态：参数读取完成"), 2 * kWaitMs);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestHc32ParamPage)

#include "test_hc32_param_page.moc"
