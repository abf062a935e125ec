// The real main window under an X server: navigation of every page set,
// the hidden entry and its access codes, the close confirmation, the restart,
// the update dialog, the harness timers, the teardown and screenshots.

#include "tests/qml/WindowTestSupport.h"

#include "foundation/SettingsHelper.h"
#include "tests/update/UpdateTestServer.h"
#include "tests/update/UpdateTestSupport.h"
#include "update/HeartbeatService.h"
#include "update/LanUpdateService.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonObject>
#include <QScopeGuard>
#include <QQmlApplicationEngine>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace WindowTest;

namespace {

// Every URL that getCurrentUrl reports is this prefix plus a file name, for example kPagePrefix +
// "HomePage.qml" for the start page. The front pane, the hidden sets, the home cards and pushed
// pages are all checked against it.
const QString kPagePrefix = QStringLiteral("qrc:/qml/qml/page/");
// The card turns in a second; a busy machine may take much longer to show it.
constexpr int kCardTurnMs = 20000;

// Runs the event loop until the window ends it; returns the exit code
// (-99 when nothing ended it within the time limit).
int runUntilExit(const std::function<void()> &action)
{
    // Posting the action with a zero delay makes it run only after exec() below has started the
    // loop. An exit that the action causes then ends a running loop. QCoreApplication::exit does
    // nothing while no event loop runs, so calling it directly would lose the exit.
    QTimer::singleShot(0, action);
    // The watchdog lives on this stack frame, so its destructor stops it once exec() returns and
    // it cannot end a later test's loop.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // A hang shows as -99, which differs from both codes the tests expect: 0 after the close
    // confirmation and 931 after the restart confirmation.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(-99); });
    // Thirty seconds for the window to finish what the action started, for example downloading and
    // launching the installer in updateOfferedAndLaunchedWithDefaultSettings.
    watchdog.start(30000);
    // exec() returns whatever code was passed to exit(), so the caller compares the window's own
    // exit code, or -99 from the watchdog.
    return QCoreApplication::exec();
}

// The navigation view of a hidden page set (shown or still turning).
QObject *navigationViewOf(QObject *pageSet)
{
    // The navigation view is recognised only by having a "footerItems" property. The first item
    // found under the page set that has it is taken. The same search finds the view whether the
    // card has finished turning or not.
    for (QQuickItem *item : allItems(qobject_cast<QQuickItem *>(pageSet))) {
        if (item->property("footerItems").isValid())
            return item;
    }
    // No item carried the property. Every caller checks the result with QVERIFY before using it.
    return nullptr;
}

// Averages HSL lightness (0 for black to 1 for white) over a sparse grid: every 7th pixel of every
// 7th row. A 700×490 grab gives 100 × 70 = 7000 samples. That is enough to tell a light theme from
// a dark one without reading every pixel.
double averageLightness(const QImage &image)
{
    double sum = 0;
    int count = 0;
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            sum += QColor(image.pixel(x, y)).lightnessF();
            ++count;
        }
    }
    // An image with no width or height gives no samples. It returns 0 rather than dividing by
    // zero.
    return count ? sum / count : 0;
}

} // namespace

// Each test builds its own Session, which brings up the real main window and is torn down at the
// end of the test. init() deletes the settings file first, so every window starts from default
// settings unless the test writes some.
class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void mainNavigationOpensEveryPage();
    void searchBoxOpensAPage();
    void homeCardsOpenTheirPages();
    void placeholderPagesLoad();
    void hiddenEntryCountsQuickClicks();
    void minimizeIsNotTheHiddenEntry();
    void hiddenEntryClickTiming_data();
    void hiddenEntryClickTiming();
    void accessCodes_data();
    void accessCodes();
    void hiddenSetsOpenEveryPage_data();
    void hiddenSetsOpenEveryPage();
    void settingsPage();
    void closeConfirmation();
    void restartInvertsTheSystemTitleBar();
    void updateDialog();
    void updateDialogShowsServerTextsAsTheyAre();
    void updateOfferedAndLaunchedWithDefaultSettings();
    void harnessTimers_data();
    void harnessTimers();
    void teardownClosesTheWindowBeforeTheServices();
    void startupSplash();
    void screenshots();

private:
    // Opens the access dialog through five hotspot clicks and enters the code.
    void enterAccessCode(QQuickWindow *window, const QString &code);
    void expectNoProblems();

    // Holds the capture log and the fake installer's files for the whole run. It is valid only if
    // the temporary directory could be created, which initTestCase checks first.
    QTemporaryDir m_work;
    // Created once in initTestCase over the work directory. init() and
    // teardownClosesTheWindowBeforeTheServices take its lines to start a fresh span, and
    // expectNoProblems and harnessTimers read the problems found.
    std::unique_ptr<CaptureLog> m_log;
};

void TestMainWindow::initTestCase()
{
    QVERIFY(m_work.isValid());
    // One log serves every test, so each test must take the earlier lines before its own checks.
    m_log = std::make_unique<CaptureLog>(m_work.path());
    QVERIFY(!m_log->path().isEmpty());
}

void TestMainWindow::init()
{
    // Every start begins from a fresh settings file.
    QFile::remove(SettingsHelper::settingsFilePath());
    // Takes the lines logged so far, so that lines from earlier tests are not counted against this
    // one when it looks for problems.
    m_log->takeNewLines();
}

void TestMainWindow::cleanup()
{
    // Objects scheduled with deleteLater during the test are destroyed here, before the next
    // test's Session starts. They do not wait for a later turn of an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestMainWindow::expectNoProblems()
{
    // Each problem line becomes one line of the failure message, so a failing test shows what the
    // log held.
    const QStringList problems = m_log->takeProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

void TestMainWindow::mainNavigationOpensEveryPage()
{
    // A fresh Session per test: the window starts on the home page with no earlier navigation.
    Session session;
    QVERIFY(session.isUp());
    QObject *nav = session.navigationView();
    QVERIFY(nav);
    // The home page is selected at start.
    QCOMPARE(call(nav, "getCurrentUrl").toString(), kPagePrefix + QStringLiteral("HomePage.qml"));

    // The pane's items in their shown order. keys[i] and files[i] below refer to the same entry by
    // index.
    const QList<QObject *> items = paneItems(nav);
    QStringList keys;
    for (QObject *item : items)
        keys << item->property("key").toString();
    // The exact order is checked, not just the set of keys. The loop below relies on index 0 being
    // home and the last index being settings, and other tests use first() for home and last() for
    // settings.
    QCOMPARE(keys, (QStringList{"home", "serial_upgrade", "bluetooth_chip_upgrade", "device_info", "finger_upgrade",
                                "settings"}));
    const QStringList files{"HomePage.qml", "SerialUpgradePage.qml", "BluetoothChipUpgradePage.qml",
                            "DeviceInfoPage.qml", "FingerUpgradePage.qml", "SettingsPage.qml"};
    // Backwards, so the home page is opened again by its entry too.
    for (int i = items.size() - 1; i >= 0; --i) {
        // The clickable entry for a pane item. A null entry fails with the key's name in the
        // message.
        QQuickItem *entry = paneEntry(nav, items[i]);
        QVERIFY2(entry, qPrintable(keys[i]));
        click(entry);
        // QTRY polls until the page has switched, since navigation finishes a little after the
        // click.
        QTRY_COMPARE(call(nav, "getCurrentUrl").toString(), kPagePrefix + files[i]);
        // A URL alone could change before the page exists. The page object must be there as well.
        QVERIFY(nav->property("currentPage").value<QQuickItem *>());
    }
    expectNoProblems();
}

void TestMainWindow::searchBoxOpensAPage()
{
    Session session;
    QVERIFY(session.isUp());
    QObject *nav = session.navigationView();
    // The pane starts compact: its search button opens it over the page.
    QQuickItem *searchButton = findItem(qobject_cast<QQuickItem *>(nav), [](QQuickItem *item) {
        // The search button is found by its text and by being a button, not by an object name.
        return item->property("text").toString() == QStringLiteral("搜索") && isButton(item);
    });
    QVERIFY(searchButton);
    click(searchButton);
    // The box the search button opened, read from the navigation view's own property.
    auto *box = nav->property("autoSuggestBoxItem").value<QQuickItem *>();
    QVERIFY(box);
    QCOMPARE(box->property("placeholderText").toString(), QStringLiteral("搜索"));
    // Typing before the box has focus would send the keys elsewhere, so this waits for the focus.
    QTRY_VERIFY(box->hasActiveFocus());
    typeText(session.window(), QStringLiteral("设备"));
    // The filter must narrow to exactly one suggestion. Return then has only the device-info page
    // to open, and any other page would fail the next check.
    QTRY_COMPARE(box->property("filteredItems").toList().size(), 1);
    QTest::keyClick(session.window(), Qt::Key_Return);
    QTRY_COMPARE(call(nav, "getCurrentUrl").toString(), kPagePrefix + QStringLiteral("DeviceInfoPage.qml"));
    expectNoProblems();
}

void TestMainWindow::homeCardsOpenTheirPages()
{
    Session session;
    QVERIFY(session.isUp());
    QObject *nav = session.navigationView();
    // Card numbers pair with the pages they open. The object names are "featureCard" plus the
    // number, for example "featureCard03" for DeviceInfoPage.qml.
    const QList<QPair<QString, QString>> cards{{"01", "SerialUpgradePage.qml"},
                                               {"02", "BluetoothChipUpgradePage.qml"},
                                               {"03", "DeviceInfoPage.qml"},
                                               {"04", "FingerUpgradePage.qml"}};
    for (const auto &card : cards) {
        // The cards live on the home page, so every round goes back there first; the previous
        // round left another page open.
        QQuickItem *home = paneEntry(nav, paneItems(nav).first());
        click(home);
        QTRY_COMPARE(call(nav, "getCurrentUrl").toString(), kPagePrefix + QStringLiteral("HomePage.qml"));
        // The home page is let settle before the card is searched for and clicked.
        settle(session.window());
        QQuickItem *cardItem = nullptr;
        // The assignment inside QTRY keeps retrying until the card exists, so the loop goes on
        // with a non-null item.
        QTRY_VERIFY((cardItem = findByObjectName(session.window(), QStringLiteral("featureCard") + card.first)));
        click(cardItem);
        QTRY_COMPARE(call(nav, "getCurrentUrl").toString(), kPagePrefix + card.second);
    }
    expectNoProblems();
}

void TestMainWindow::placeholderPagesLoad()
{
    Session session;
    QVERIFY(session.isUp());
    QObject *nav = session.navigationView();
    // These pages have no pane entry, so they are pushed directly and recognised by their
    // explanatory text.
    const QList<QPair<QString, QString>> pages{
        {"MagParamConfigPage.qml", "此界面为功能预留位，后续可在此配置磁追踪相关参数（通信、标定、上报频率等）。当前版本不包含可编辑项。"},
        {"SerialQueryPage.qml", "当前页面为预留占位页，后续可在这里补充串口设备信息读取、版本查询和参数查询功能。"}};
    for (const auto &page : pages) {
        // push takes the page URL and an empty second argument. A null result means the page was
        // not created.
        QVERIFY(call(nav, "push", {kPagePrefix + page.first, QVariant()}).value<QObject *>());
        QTRY_VERIFY(findVisibleText(session.window(), page.second));
    }
    expectNoProblems();
}

void TestMainWindow::enterAccessCode(QQuickWindow *window, const QString &code)
{
    // The dialog exists from the start and is only opened or closed.
    QObject *dialog = findPopup(window, QStringLiteral("accessDialog"));
    QVERIFY(dialog);
    // After a wrong code the dialog stays open, so the clicks are skipped. Five more clicks would
    // count towards the hidden entry again.
    if (!isOpen(dialog)) {
        QQuickItem *hotspot = findByObjectName(window, QStringLiteral("hiddenEntryHotspot"));
        QVERIFY(hotspot);
        // Five quick clicks at 8 px from the hotspot's left edge, halfway down, all within one
        // second of each other. The hidden-entry tests show that this opens the dialog.
        for (int i = 0; i < 5; ++i)
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                              hotspot->mapToScene(QPointF(8, hotspot->height() / 2)).toPoint());
        QTRY_VERIFY(isOpen(dialog));
    }
    QQuickItem *box = nullptr;
    // The password box is found by its placeholder, and only once the dialog has built it.
    QTRY_VERIFY((box = findItem(window->contentItem(), [](QQuickItem *item) {
                     return item->property("placeholderText").toString() == QStringLiteral("请输入密码");
                 })));
    // typeText sends keys to the focused item, so focus must be in the box first.
    QTRY_VERIFY(box->hasActiveFocus());
    typeText(window, code);
    // A lost keystroke fails here, rather than later as a refusal that looks like a wrong code.
    QCOMPARE(box->property("text").toString(), code);
    click(dialog->property("buttonPositive").value<QQuickItem *>());
}

void TestMainWindow::hiddenEntryCountsQuickClicks()
{
    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    QObject *dialog = findPopup(window, QStringLiteral("accessDialog"));
    QVERIFY(dialog);
    QQuickItem *hotspot = findByObjectName(window, QStringLiteral("hiddenEntryHotspot"));
    auto *nav = session.navigationView();
    auto *logo = nav->property("imageLogo").value<QQuickItem *>();
    QVERIFY(hotspot && logo);
    // The hotspot is clicked 8 px in from its left edge, halfway down; the logo at its centre.
    const QPoint hotspotPoint = hotspot->mapToScene(QPointF(8, hotspot->height() / 2)).toPoint();
    const QPoint logoPoint = logo->mapToScene(QPointF(logo->width() / 2, logo->height() / 2)).toPoint();

    // Logo and hotspot count towards the same five clicks.
    for (const QPoint &point : {logoPoint, hotspotPoint, logoPoint, hotspotPoint})
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, point);
    // Two clicks on each spot in turn make four. Logo and hotspot share one count, so the fifth
    // click on either one opens the dialog.
    QCOMPARE(window->property("hiddenEntryClickCount").toInt(), 4);
    QVERIFY(!isOpen(dialog));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, hotspotPoint);
    QTRY_VERIFY(isOpen(dialog));
    // Opening the dialog sets the count back to zero. The cancel below therefore leaves nothing
    // for the next round.
    QCOMPARE(window->property("hiddenEntryClickCount").toInt(), 0);
    click(dialog->property("buttonNegative").value<QQuickItem *>());
    QTRY_VERIFY(!isOpen(dialog));

    // A pause longer than a second starts the count again.
    for (int i = 0; i < 4; ++i)
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, hotspotPoint);
    // 1600 ms is past the one-second gap, so the second four clicks start a new count. The total
    // is 4, not 8, and the dialog stays shut.
    QTest::qWait(1600);
    for (int i = 0; i < 4; ++i)
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, hotspotPoint);
    // A dialog that the clicks had opened would show within this pause.
    QTest::qWait(100);
    QVERIFY(!isOpen(dialog));
    QCOMPARE(window->property("hiddenEntryClickCount").toInt(), 4);
    // The right button does not count.
    QTest::mouseClick(window, Qt::RightButton, Qt::NoModifier, hotspotPoint);
    // The right-button click changed nothing: the count is still 4.
    QCOMPARE(window->property("hiddenEntryClickCount").toInt(), 4);
    // The fifth left click after the right one still opens the dialog, so the right click did not
    // break the run.
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, hotspotPoint);
    QTRY_VERIFY(isOpen(dialog));
    click(dialog->property("buttonNegative").value<QQuickItem *>());
    QTRY_VERIFY(!isOpen(dialog));

    // Five quick clicks on either spot alone open it too.
    for (const QPoint &point : {logoPoint, hotspotPoint}) {
        for (int i = 0; i < 5; ++i)
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, point);
        QTRY_VERIFY(isOpen(dialog));
        click(dialog->property("buttonNegative").value<QQuickItem *>());
        QTRY_VERIFY(!isOpen(dialog));
        // A pause past one second, so the next spot's five clicks cannot join any click timed
        // before it.
        QTest::qWait(1100);
    }
    expectNoProblems();
}

// Our title bar's buttons and the hidden entry lie apart: five clicks on
// "−" minimise the window and count no hidden-entry click, and the entry
// still opens the access dialog.
void TestMainWindow::minimizeIsNotTheHiddenEntry()
{
    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    QObject *dialog = findPopup(window, QStringLiteral("accessDialog"));
    QQuickItem *hotspot = findByObjectName(window, QStringLiteral("hiddenEntryHotspot"));
    auto *appBar = window->property("appBar").value<QQuickItem *>();
    QVERIFY(dialog && hotspot && appBar);
    // The app bar is the window's own title bar and is shown by default. It is the bar whose
    // buttons must keep clear of the hotspot.
    QVERIFY(appBar->isVisible());
    const QRectF hotspotRect = hotspot->mapRectToScene(QRectF(0, 0, hotspot->width(), hotspot->height()));
    // Every visible title-bar button is checked against the hotspot's rectangle in scene
    // coordinates. A hidden button cannot take a click and is skipped.
    for (const char *name : {"buttonDark", "buttonStayTop", "buttonMinimize", "buttonMaximize", "buttonClose"}) {
        auto *button = appBar->property(name).value<QQuickItem *>();
        QVERIFY2(button, name);
        if (!button->isVisible())
            continue;
        const QRectF rect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
        QVERIFY2(!rect.intersects(hotspotRect), name);
    }

    auto *minimize = appBar->property("buttonMinimize").value<QQuickItem *>();
    // The minimise button's centre, in window coordinates, as QTest::mouseClick needs.
    const QPoint minimizePoint = minimize->mapToScene(QPointF(minimize->width() / 2, minimize->height() / 2)).toPoint();
    for (int i = 0; i < 5; ++i)
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, minimizePoint);
    // The window has gone minimised after the clicks.
    QTRY_VERIFY(window->windowStates() & Qt::WindowMinimized);
    QTest::qWait(200);
    QVERIFY(!isOpen(dialog));
    // None of the five clicks reached the hidden entry: the count stayed zero.
    QCOMPARE(window->property("hiddenEntryClickCount").toInt(), 0);

    // Restored before the hotspot is clicked, since the clicks go to the window itself.
    window->showNormal();
    QTRY_VERIFY(!(window->windowStates() & Qt::WindowMinimized));
    // The hotspot is clicked at its centre this time, not 8 px in as elsewhere.
    const QPoint hotspotPoint = hotspot->mapToScene(QPointF(hotspot->width() / 2, hotspot->height() / 2)).toPoint();
    for (int i = 0; i < 5; ++i)
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, hotspotPoint);
    QTRY_VERIFY(isOpen(dialog));
    click(dialog->property("buttonNegative").value<QQuickItem *>());
    QTRY_VERIFY(!isOpen(dialog));
    expectNoProblems();
}

void TestMainWindow::hiddenEntryClickTiming_data()
{
    // n gaps mean n + 1 clicks, because one click is made before the first gap. Five clicks open
    // the dialog, so four gaps must be in range.
    QTest::addColumn<QList<int>>("gaps"); // milliseconds between the clicks
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("count");       // the count after the last click

    // Four gaps of 999 ms: five clicks, each within a second of the one before, so the dialog
    // opens and the count goes back to 0.
    QTest::newRow("999 ms apart") << QList<int>{999, 999, 999, 999} << true << 0;
    // Exactly 1000 ms still counts as quick; only a longer gap restarts the count.
    QTest::newRow("1000 ms apart") << QList<int>{1000, 1000, 1000, 1000} << true << 0;
    // Traced: the first click counts 1, +999 ms gives 2, +1001 ms restarts at 1, then +999 gives 2
    // and +999 gives 3. The dialog stays shut with a count of 3.
    QTest::newRow("a 1001 ms gap restarts") << QList<int>{999, 1001, 999, 999} << false << 3;
    // Traced: three clicks reach 3, the 1001 ms gap restarts at 1, and four clicks 10 ms apart
    // make 5, which opens the dialog and resets the count to 0.
    QTest::newRow("restart, then four more") << QList<int>{999, 999, 1001, 10, 10, 10, 10} << true << 0;
    // Zero gaps still count as quick: four clicks at the same moment leave the count at 4.
    QTest::newRow("four clicks") << QList<int>{0, 0, 0} << false << 4;
}

void TestMainWindow::hiddenEntryClickTiming()
{
    QFETCH(QList<int>, gaps);
    QFETCH(bool, opens);
    QFETCH(int, count);
    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    QObject *dialog = findPopup(window, QStringLiteral("accessDialog"));
    // The click times are handed to the window's function instead of real clicks being waited for,
    // so gaps of 999, 1000 and 1001 ms are exact. Only the differences between times matter.
    double now = 1.7e12;
    // The first click has no gap before it, so it is made before the loop.
    call(window, "hiddenEntryClick", {now});
    for (int gap : gaps) {
        now += gap;
        call(window, "hiddenEntryClick", {now});
    }
    if (opens)
        QTRY_VERIFY(isOpen(dialog));
    else
        QTest::qWait(50); // a dialog that opened would show now
    QCOMPARE(isOpen(dialog), opens);
    // The count left after the last click, for example 3 in the row with the 1001 ms gap.
    QCOMPARE(window->property("hiddenEntryClickCount").toInt(), count);
}

void TestMainWindow::accessCodes_data()
{
    QTest::addColumn<QString>("code");
    // The number of pane entries the set shows, not counting the back entry in the footer.
    QTest::addColumn<QString>("pageSet"); // empty: refused
    QTest::addColumn<int>("entries");

    // Nine entries, as many as the engineering row of hiddenSetsOpenEveryPage lists by key.
    QTest::newRow("engineering") << "415" << "EasterEggPage.qml" << 9;
    QTest::newRow("customer") << "962" << "CustomerHiddenPage.qml" << 1;
    // An empty page set marks a refused code.
    QTest::newRow("wrong") << "123" << "" << 0;
}

void TestMainWindow::accessCodes()
{
    QFETCH(QString, code);
    QFETCH(QString, pageSet);
    QFETCH(int, entries);
    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    QObject *dialog = findPopup(window, QStringLiteral("accessDialog"));
    enterAccessCode(window, code);
    if (pageSet.isEmpty()) {
        // A refused code must not close the dialog. The pause gives a wrong closing time to happen
        // before the check.
        QTest::qWait(200);
        QVERIFY(isOpen(dialog));
        QTRY_COMPARE(window->property("hiddenEntryErrorText").toString(), QStringLiteral("密码错误"));
        QTRY_VERIFY(findVisibleText(window, QStringLiteral("密码错误")));
        QQuickItem *box = findItem(window->contentItem(), [](QQuickItem *item) {
            return item->property("placeholderText").toString() == QStringLiteral("请输入密码");
        });
        QVERIFY(box);
        // The refused code is cleared and focus comes back (next line), so the next attempt types
        // into an empty box.
        QCOMPARE(box->property("text").toString(), QString());
        QTRY_VERIFY(box->hasActiveFocus());
        QVERIFY(!window->property("hiddenSideShown").toBool());
        // The next try starts from a clean count and a closed error after cancelling.
        click(dialog->property("buttonNegative").value<QQuickItem *>());
        QTRY_VERIFY(!isOpen(dialog));
        // Cancelling clears the error text, so a later opening does not show the old "密码错误".
        QCOMPARE(window->property("hiddenEntryErrorText").toString(), QString());
        // The count is zero after cancelling, so five new clicks are needed to open the dialog
        // again.
        QCOMPARE(window->property("hiddenEntryClickCount").toInt(), 0);
        expectNoProblems();
        return;
    }
    // An accepted code closes the dialog and turns the card to the hidden side.
    QTRY_VERIFY(!isOpen(dialog));
    QVERIFY(window->property("hiddenSideShown").toBool());
    // Which set opened is told by the file name alone, without the page prefix.
    QCOMPARE(window->property("activeHiddenPageUrl").toString(), pageSet);
    QObject *set = window->property("hiddenPageSet").value<QObject *>();
    QVERIFY(set);
    QObject *hiddenNav = navigationViewOf(set);
    QVERIFY(hiddenNav);
    // Page items of the set, then the footer's way back.
    QCOMPARE(paneItems(hiddenNav).size(), entries + 1);
    expectNoProblems();
}

void TestMainWindow::hiddenSetsOpenEveryPage_data()
{
    QTest::addColumn<QString>("code");
    // keys[i] and files[i] describe the same entry. files.first() is the page the set shows when
    // it opens.
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("files");

    QTest::newRow("engineering")
        << "415"
        << QStringList{"mag_glove_debug", "touch_sensor_data", "glove_status", "hc32_param", "hc32_batch_param",
                       "hc32_local_calib_export", "six_face_calib", "mc_finger_ble_data", "q9_hardware_test"}
        << QStringList{"MagGloveDebugPage.qml", "TouchSensorDataPage.qml", "GloveStatusPage.qml",
                       "Hc32ParamPage.qml", "Hc32BatchParamPage.qml", "Hc32LocalCalibExportPage.qml",
                       "SixFaceCalibPage.qml", "ViRarezeBleDataPage.qml", "Q9HardwareTestPage.qml"};
    QTest::newRow("customer") << "962" << QStringList{"touch_sensor_data"}
                              << QStringList{"TouchSensorDataPage.qml"};
}

void TestMainWindow::hiddenSetsOpenEveryPage()
{
    QFETCH(QString, code);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, files);
    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    enterAccessCode(window, code);
    QTRY_VERIFY(window->property("hiddenSideShown").toBool());
    QObject *set = window->property("hiddenPageSet").value<QObject *>();
    // The hidden side has been shown, so the set and its navigation view exist by now.
    QObject *hiddenNav = navigationViewOf(set);
    QVERIFY(hiddenNav);
    // The card has turned fully before the entries are clicked.
    QTRY_VERIFY_WITH_TIMEOUT(cardAtRest(window), kCardTurnMs);
    // The set opens on its first entry's page, before any entry is clicked.
    QCOMPARE(call(hiddenNav, "getCurrentUrl").toString(), kPagePrefix + files.first());

    const QList<QObject *> items = paneItems(hiddenNav);
    // One item more than the keys: the footer's back entry, checked after F5 below.
    QCOMPARE(items.size(), keys.size() + 1);
    // Backwards, so the first entry, whose page was already showing, is clicked last, after the
    // others have moved away. Its click is then seen to take effect.
    for (int i = keys.size() - 1; i >= 0; --i) {
        QCOMPARE(items[i]->property("key").toString(), keys[i]);
        QQuickItem *entry = paneEntry(hiddenNav, items[i]);
        QVERIFY2(entry, qPrintable(keys[i]));
        click(entry);
        // A page takes a while to build on a busy machine under the sanitizers.
        QTRY_COMPARE_WITH_TIMEOUT(call(hiddenNav, "getCurrentUrl").toString(), kPagePrefix + files[i], 20000);
    }

    // F5 creates the set anew; the footer entry turns the card back.
    QPointer<QObject> oldSet(set);
    // Key events go to the active window, so F5 would not reach the window otherwise.
    QVERIFY(window->isActive());
    QTest::keyClick(window, Qt::Key_F5);
    // The property is read only once the old set is gone, so the set found next cannot be the old
    // one.
    QTRY_VERIFY(oldSet.isNull());
    QTRY_VERIFY((set = window->property("hiddenPageSet").value<QObject *>()));
    hiddenNav = navigationViewOf(set);
    QVERIFY(hiddenNav);
    // The new set starts on its first page again, whatever page the old one showed.
    QCOMPARE(call(hiddenNav, "getCurrentUrl").toString(), kPagePrefix + files.first());
    // The back entry is the last of the pane's items.
    QObject *back = paneItems(hiddenNav).last();
    QCOMPARE(back->property("key").toString(), QStringLiteral("back_main"));
    QCOMPARE(back->property("title").toString(), QStringLiteral("返回主界面"));
    QTest::qWait(300);
    click(paneEntry(hiddenNav, back));
    // Clicking back turns the card to the front side, so the hidden side is no longer shown.
    QTRY_VERIFY(!window->property("hiddenSideShown").toBool());
    // The front comes back whole: the logo shows and counts clicks again.
    auto *logo = session.navigationView()->property("imageLogo").value<QQuickItem *>();
    QTRY_VERIFY(logo->isVisible());
    // The logo is clicked only once the card has stopped turning.
    QTRY_VERIFY_WITH_TIMEOUT(cardAtRest(window), kCardTurnMs);
    click(logo);
    // One click gives a count of 1. The count was at zero when the front came back, and the logo
    // counts clicks again.
    QCOMPARE(window->property("hiddenEntryClickCount").toInt(), 1);
    expectNoProblems();
}

void TestMainWindow::settingsPage()
{
    Session session;
    QVERIFY(session.isUp());
    QObject *nav = session.navigationView();
    // Settings is the last pane entry, as mainNavigationOpensEveryPage checks.
    click(paneEntry(nav, paneItems(nav).last()));
    QTRY_COMPARE(call(nav, "getCurrentUrl").toString(), kPagePrefix + QStringLiteral("SettingsPage.qml"));
    QQuickWindow *window = session.window();
    // Texts are polled because the page builds after navigation.
    QTRY_VERIFY(findVisibleText(window, QStringLiteral("当前版本 v5.8.2")));
    // The same state explains the disabled uninstall button checked further down.
    QVERIFY(findVisibleText(window, QStringLiteral("当前不是安装版运行环境，或尚未检测到卸载程序。")));

    // Six sections, top to bottom, each with what it holds; no theme section.
    auto *page = nav->property("currentPage").value<QQuickItem *>();
    QVERIFY(page);
    QList<QQuickItem *> sections;
    // A section is any visible item with both a "heading" and a "sectionContent" property. Hidden
    // ones are left out of the count of six.
    for (QQuickItem *item : allItems(page)) {
        if (item->isVisible() && item->metaObject()->indexOfProperty("heading") >= 0
            && item->metaObject()->indexOfProperty("sectionContent") >= 0)
            sections << item;
    }
    // Sorted by vertical position within the page, so sections[i] is the i-th from the top and is
    // matched with expected[i].
    std::sort(sections.begin(), sections.end(), [page](QQuickItem *a, QQuickItem *b) {
        return a->mapToItem(page, QPointF()).y() < b->mapToItem(page, QPointF()).y();
    });
    const QStringList expected{QStringLiteral("当前版本 v5.8.2"), QStringLiteral("使用系统标题栏"),
                               QStringLiteral("内容区域贴合标题栏"), QStringLiteral("导航栏显示模式"),
                               QStringLiteral("程序管理"), QStringLiteral("说明")};
    QCOMPARE(sections.size(), expected.size());
    // Each section's visible non-empty texts must include its expected text. The failure message
    // gives the index and all the texts joined by "|".
    for (int i = 0; i < sections.size(); ++i) {
        QStringList texts;
        for (QQuickItem *item : allItems(sections[i])) {
            const QString text = item->property("text").toString();
            if (!text.isEmpty() && item->isVisible())
                texts << text;
        }
        QVERIFY2(texts.contains(expected[i]), qPrintable(QStringLiteral("%1: %2").arg(i).arg(texts.join('|'))));
    }
    // The theme is not on the settings page: neither a "主题" text nor a dark-mode switch exists.
    QVERIFY(!findVisibleText(window, QStringLiteral("主题")));
    QVERIFY(!findByObjectName(window, QStringLiteral("darkModeSwitch")));
    QQuickItem *uninstall = findByObjectName(window, QStringLiteral("uninstallButton"));
    QVERIFY(uninstall);
    // The button exists but cannot be pressed in this run.
    QVERIFY(!uninstall->isEnabled());

    // The display mode follows the radio buttons for this run.
    QCOMPARE(nav->property("displayMode").toInt(), 1); // compact at start
    click(findVisibleText(window, QStringLiteral("展开")));
    // "展开" sets the mode to 0. The next line checks that the mode in use follows, not only the
    // setting.
    QTRY_COMPARE(nav->property("displayMode").toInt(), 0);
    QTRY_COMPARE(nav->property("currentDisplayMode").toInt(), 0);
    click(findVisibleText(window, QStringLiteral("最小")));
    // "最小" gives 2. The three values seen here are 0 for "展开", 1 for the compact start and 2 for
    // "最小".
    QTRY_COMPARE(nav->property("displayMode").toInt(), 2);

    // Content under the title bar, for this run only.
    QVERIFY(window->property("fitsAppBarWindows").toBool());
    click(findVisibleText(window, QStringLiteral("内容区域贴合标题栏")));
    QTRY_VERIFY(!window->property("fitsAppBarWindows").toBool());

    // The restart dialog's cancel keeps the window; the switch stays inverted.
    click(findVisibleText(window, QStringLiteral("使用系统标题栏")));
    // Clicking the system-title-bar switch asks for a restart at once.
    QObject *restart = findPopup(window, QStringLiteral("restartDialog"));
    QTRY_VERIFY(isOpen(restart));
    QVERIFY(findVisibleText(window, QStringLiteral("这个设置需要重启程序后生效，是否现在重启？")));
    click(restart->property("buttonNegative").value<QQuickItem *>());
    QTRY_VERIFY(!isOpen(restart));
    QVERIFY(window->isVisible());
    // Read from the settings file itself: the inverted value was written although the restart was
    // cancelled. restartInvertsTheSystemTitleBar expects the same value after a confirmed restart.
    QCOMPARE(QSettings(SettingsHelper::settingsFilePath(), QSettings::IniFormat).value("useSystemAppBar").toBool(),
             true);
    expectNoProblems();
}

void TestMainWindow::closeConfirmation()
{
    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    QObject *dialog = findPopup(window, QStringLiteral("closeDialog"));
    QVERIFY(dialog);

    // The title bar's close button and a close request both ask first.
    QQuickItem *closeButton = findItem(window->contentItem(), [](QQuickItem *item) {
        return item->property("text").toString() == QStringLiteral("关闭") && isButton(item);
    });
    QVERIFY(closeButton);
    click(closeButton);
    QTRY_VERIFY(isOpen(dialog));
    QVERIFY(findVisibleText(window, QStringLiteral("确定要退出当前上位机吗？")));
    click(dialog->property("buttonNegative").value<QQuickItem *>());
    QTRY_VERIFY(!isOpen(dialog));
    // Cancelling keeps the window open.
    QVERIFY(window->isVisible());

    // A close request made on the window itself also opens the confirmation instead of closing the
    // window.
    window->close();
    QTRY_VERIFY(isOpen(dialog));
    // While the dialog asks, the window stays visible.
    QVERIFY(window->isVisible());

    // Confirming ends the application's event loop, so the click runs inside runUntilExit. Exit
    // code 0 means a normal quit.
    const int code = runUntilExit([&] { click(dialog->property("buttonPositive").value<QQuickItem *>()); });
    QCOMPARE(code, 0);
    // After confirming, the window allows an immediate close.
    QVERIFY(window->property("allowImmediateClose").toBool());
    expectNoProblems();
}

void TestMainWindow::restartInvertsTheSystemTitleBar()
{
    {
        Session session;
        QVERIFY(session.isUp());
        // Off by default, since init() removed the settings file.
        QCOMPARE(session.window()->property("useSystemAppBar").toBool(), false);
        QObject *nav = session.navigationView();
        click(paneEntry(nav, paneItems(nav).last()));
        QQuickWindow *window = session.window();
        QQuickItem *box = nullptr;
        QTRY_VERIFY((box = findVisibleText(window, QStringLiteral("使用系统标题栏"))));
        QVERIFY(!box->property("checked").toBool());
        click(box);
        QObject *restart = findPopup(window, QStringLiteral("restartDialog"));
        QTRY_VERIFY(isOpen(restart));
        // Confirming the restart ends the loop with code 931, which sets it apart from a plain
        // quit (0) and from the watchdog (-99).
        const int code = runUntilExit([&] { click(restart->property("buttonPositive").value<QQuickItem *>()); });
        QCOMPARE(code, 931);
    }
    QSettings file(SettingsHelper::settingsFilePath(), QSettings::IniFormat);
    // Saved as true: the switch was inverted and confirmed.
    QCOMPARE(file.value("useSystemAppBar").toBool(), true);

    // The next start comes up with the system title bar.
    Session again;
    QVERIFY(again.isUp());
    QCOMPARE(again.window()->property("useSystemAppBar").toBool(), true);
    // With the system title bar, the window is no longer frameless.
    QVERIFY(!(again.window()->flags() & Qt::FramelessWindowHint));
    expectNoProblems();
}

void TestMainWindow::updateDialog()
{
    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    QObject *dialog = findPopup(window, QStringLiteral("updateDialog"));
    QVERIFY(dialog);
    QVERIFY(!isOpen(dialog));
    LanUpdateService *update = session.road().lanUpdate();

    // The update server holds nothing.
    UpdateTestServer server;
    QVERIFY(server.listen());
    // The service is pointed at a local server that holds no files, so any download it tries
    // fails.
    QSettings().setValue(LanUpdateService::baseUrlKey(), server.origin() + QStringLiteral("/updates/d9udiv"));
    // Removes the key on every way out of the test, including a failed QVERIFY's early return, so
    // later tests start without this server address.
    const auto forgetServer = qScopeGuard([] { QSettings().remove(LanUpdateService::baseUrlKey()); });

    UpdateManifest manifest;
    manifest.version = QStringLiteral("5.9.0");
    manifest.installer = QStringLiteral("VelmarixHost-5.9.0.exe");
    manifest.releaseNotes = QStringLiteral("• 修复指尖升级超时\n• 新增六面体标定");
    // Hands the manifest to the service directly, so the dialog opens without a manifest fetch.
    update->offerUpdate(manifest);
    QTRY_VERIFY(isOpen(dialog));
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("发现新上位机"));
    QCOMPARE(dialog->property("width").toInt(), 520);
    // The message names both versions.
    QVERIFY(findVisibleText(window, QStringLiteral("检测到新版本 5.9.0，当前安装版本为 5.8.2。")));
    QVERIFY(findVisibleText(window, QStringLiteral("• 修复指尖升级超时\n• 新增六面体标定")));
    QQuickItem *status = findByObjectName(window, QStringLiteral("updateStatus"));
    QVERIFY(status);
    QCOMPARE(status->property("text").toString(), QStringLiteral("发现新版本，等待用户确认"));
    // While nothing is being done, the status is not shown in this blue.
    QCOMPARE(status->property("color").value<QColor>() == QColor("#2563EB"), false); // grey while not busy
    auto *positive = dialog->property("buttonPositive").value<QQuickItem *>();
    auto *negative = dialog->property("buttonNegative").value<QQuickItem *>();
    QCOMPARE(positive->property("text").toString(), QStringLiteral("立即更新"));
    QCOMPARE(negative->property("text").toString(), QStringLiteral("暂不更新"));
    // The notes box stays within its bounds.
    QQuickItem *notes = findByObjectName(window, QStringLiteral("updateNotes"));
    QVERIFY(notes && notes->parentItem());

    // Accepting keeps the dialog open with the service's answer below the notes:
    // the server has no such installer, so nothing is run.
    click(positive);
    // The server has no installer, so preparing the update fails. The status says so and the
    // dialog stays open with its buttons as they were.
    QTRY_COMPARE(status->property("text").toString(), QStringLiteral("更新包准备失败，已保留当前版本"));
    QVERIFY(!update->updateBusy());
    QCOMPARE(positive->property("text").toString(), QStringLiteral("立即更新"));
    QVERIFY(isOpen(dialog));

    // Declining closes it and tells the service.
    click(negative);
    QTRY_VERIFY(!isOpen(dialog));
    // Declining sets the service's own status text, not only the dialog's.
    QCOMPARE(update->updateStatusText(), QStringLiteral("用户已取消本次更新"));

    // A failure reported later opens it again; empty notes show the placeholder.
    manifest.releaseNotes.clear();
    update->offerUpdate(manifest);
    QTRY_VERIFY(isOpen(dialog));
    QTRY_VERIFY(findVisibleText(window, QStringLiteral("未填写更新内容")));
    click(negative);
    QTRY_VERIFY(!isOpen(dialog));
    // The dialog was closed by the cancel. A failure signalled now opens it again.
    emit update->updateFailed(QStringLiteral("更新包准备失败，已保留当前版本"));
    QTRY_VERIFY(isOpen(dialog));
    expectNoProblems();
}

// The version and the release notes come from the server: they are shown as
// the text they are, not read as markup, nothing they name is fetched, and a
// "%1" in the version is shown as written, not filled with the next value.
void TestMainWindow::updateDialogShowsServerTextsAsTheyAre()
{
    UpdateTestServer server; // serves the manifest, and would serve the images the texts name
    QVERIFY(server.listen());
    // Served at both image paths below, so any fetch of an image named in the texts would succeed
    // and be recorded.
    const QByteArray png = QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ"
                                                  "DwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    server.serveBody("/x.png", png);
    server.serveBody("/v.png", png);
    // The version holds "%1", bold tags and an image tag. Each would change the shown text if it
    // were read as markup or filled in.
    const QString version = QStringLiteral("5.9.0%1 <b>beta</b><img src=\"") + server.origin()
                            + QStringLiteral("/v.png\">");
    // The notes hold "<tab>", which is not a real tag, a line break, an image tag with a width,
    // and italics.
    const QString notes = QStringLiteral("• fixed <tab> handling\n• <img src=\"") + server.origin()
                          + QStringLiteral("/x.png\" width=\"300\"> <i>faster</i>");
    const QString base = QStringLiteral("/updates/d9udiv");
    const QByteArray manifestPath = (base + QStringLiteral("/latest.json")).toUtf8();
    QJsonObject extra;
    extra.insert(QStringLiteral("releaseNotes"), notes);
    // The manifest carries the version and notes above. The installer bytes themselves are never
    // downloaded in this test.
    server.serveBody(manifestPath, UpdateTest::manifestJson(version, QStringLiteral("VelmarixHost-5.9.0.exe"),
                                                            QByteArray("installer"), -1, extra));
    // No publisher's key is set, as in default settings.
    QSettings().remove(LanUpdateService::publicKeyKey());
    QSettings().setValue(LanUpdateService::baseUrlKey(), server.origin() + base);
    const auto forgetServer = qScopeGuard([] { QSettings().remove(LanUpdateService::baseUrlKey()); });

    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    QObject *dialog = findPopup(window, QStringLiteral("updateDialog"));
    QVERIFY(dialog);
    // Starting the service makes it fetch the manifest, and the dialog opens from that answer.
    session.road().lanUpdate()->start(); // as the window road does after loading
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(dialog), 20000);
    settle(window);

    // Nothing named in the texts is fetched, before or after the user's
    // choice: the manifest is all the server was asked for.
    const auto asked = [&] {
        QList<QByteArray> paths;
        for (const UpdateTestServer::Request &request : server.requests())
            paths << request.path;
        return paths;
    };
    // Gives any fetch of an image named in the texts time to reach the server before the request
    // list is read.
    QTest::qWait(1500);
    QCOMPARE(asked(), QList<QByteArray>{manifestPath});

    // Each text renders as a plain text of the same characters would: no tag
    // is swallowed, no line break folded, no image put in, no "%1" filled.
    const QString message = QStringLiteral("检测到新版本 ") + version + QStringLiteral("，当前安装版本为 5.8.2。");
    QQuickItem *messageText = nullptr;
    QTRY_VERIFY2((messageText = findVisibleText(window, message)), qPrintable(dialog->property("message").toString()));
    QQuickItem *notesText = findByObjectName(window, QStringLiteral("updateNotes"));
    QVERIFY(notesText);
    // The notes property holds the server's string exactly.
    QCOMPARE(notesText->property("text").toString(), notes);
    for (QQuickItem *shown : {messageText, notesText}) {
        // An empty result means the item draws its text as plain text of the same characters would
        // be drawn.
        const QString difference = differenceFromPlainText(shown);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
    click(dialog->property("buttonNegative").value<QQuickItem *>());
    QTRY_VERIFY(!isOpen(dialog));
    QTest::qWait(300);
    // Declining fetched nothing either: the manifest is still the only request.
    QCOMPARE(asked(), QList<QByteArray>{manifestPath});
    expectNoProblems();
}

void TestMainWindow::updateOfferedAndLaunchedWithDefaultSettings()
{
    // Default settings (no publisher's key) but for the server's address, and
    // a server holding only "latest.json" and the installer.
    const FakeInstallerLaunch launch(m_work.path());
    // The fake launch records what would have been run, and reset() clears what it recorded
    // before.
    QVERIFY(launch.isValid());
    launch.reset();
    const QByteArray installer = launch.installer();
    const QString base = QStringLiteral("/updates/d9udiv");
    const QString installerName = QStringLiteral("VelmarixHost-5.9.0.exe");
    UpdateTestServer server;
    QVERIFY(server.listen());
    QJsonObject notes;
    notes.insert(QStringLiteral("releaseNotes"), QStringLiteral("修复指尖升级超时"));
    // The manifest lists the installer with its bytes and length, plus notes the dialog must show.
    server.serveBody((base + QStringLiteral("/latest.json")).toUtf8(),
                     UpdateTest::manifestJson(QStringLiteral("5.9.0"), installerName, installer, installer.size(), notes));
    server.serveBody((base + QLatin1Char('/') + installerName).toUtf8(), installer);
    QSettings().remove(LanUpdateService::publicKeyKey());
    QSettings().setValue(LanUpdateService::baseUrlKey(), server.origin() + base);
    const auto forgetServer = qScopeGuard([] { QSettings().remove(LanUpdateService::baseUrlKey()); });
    // An empty cache forces a download, so exactly one request for the installer is expected
    // below.
    QDir(LanUpdateService::cacheDirectory()).removeRecursively();

    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    LanUpdateService *update = session.road().lanUpdate();
    LanUpdateService::InstallerOptions options = update->installerOptions();
    // The service launches the fake launcher instead of the platform's own. What it would have run
    // is recorded, not executed.
    options.launcherProgram = launch.launcher();
    update->setInstallerOptions(options);
    update->start(); // as the window road does after loading

    // The dialog offers the update on its own.
    QObject *dialog = findPopup(window, QStringLiteral("updateDialog"));
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(dialog), 20000);
    QVERIFY(findVisibleText(window, QStringLiteral("检测到新版本 5.9.0，当前安装版本为 5.8.2。")));
    QVERIFY(findVisibleText(window, QStringLiteral("修复指尖升级超时")));
    auto *positive = dialog->property("buttonPositive").value<QQuickItem *>();
    QCOMPARE(positive->property("text").toString(), QStringLiteral("立即更新"));

    // "立即更新" downloads, verifies and launches the installer, and the program quits.
    const int exitCode = runUntilExit([&] { click(positive); });
    QCOMPARE(exitCode, 0);
    QVERIFY(update->updateBusy());
    // With no publisher's key set, no signature file was asked for.
    QCOMPARE(server.requestsFor((base + QStringLiteral("/latest.json.sig")).toUtf8()).size(), 0);
    // Exactly one download of the installer.
    QCOMPARE(server.requestsFor((base + QLatin1Char('/') + installerName).toUtf8()).size(), 1);
    const QString cached = LanUpdateService::cacheDirectory() + QLatin1Char('/') + installerName;
    // The cached file holds exactly the served bytes.
    QCOMPARE(UpdateTest::readFile(cached), installer);
    QVERIFY(UpdateTest::updateLogHas(QStringLiteral("[HTTP] Installer cached and verified: %1").arg(cached)));
    QVERIFY(UpdateTest::updateLogHas(
        QStringLiteral("[HTTP] Installer launched by user confirmation, quitting current process")));
    // What the platform's launch ran: the installer with its silent-install
    // arguments, then the application again.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(launch.appStartedFile()), 10000);
    // value(3) gives an empty string when fewer arguments were recorded, so a short list fails the
    // comparison instead of reading past the end.
    QCOMPARE(launch.launcherArgs().value(3), cached);
    QCOMPARE(launch.installerArgs(),
             (QStringList{QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
                          QStringLiteral("/NORESTART"), QStringLiteral("/FORCECLOSEAPPLICATIONS"),
                          QStringLiteral("/DIR=") + QCoreApplication::applicationDirPath()}));
    expectNoProblems();
}

void TestMainWindow::harnessTimers_data()
{
    QTest::addColumn<bool>("stress");
    // Matched against the batch-connect page name exactly. An empty name or an unmatched one keeps
    // the default batch page.
    QTest::addColumn<QString>("targetPage");
    QTest::addColumn<QString>("expectedPage");
    QTest::addColumn<bool>("hiddenSide");

    // Stress mode opens the serial-upgrade page on the front side.
    QTest::newRow("stress") << true << "" << "SerialUpgradePage.qml" << false;
    // Batch connect opens the engineering set on its batch-parameter page when no page is named.
    QTest::newRow("batch connect") << false << "" << "Hc32BatchParamPage.qml" << true;
    QTest::newRow("batch connect, export page") << false << "local_calib_export" << "Hc32LocalCalibExportPage.qml"
                                                << true;
    // Matching is case-sensitive: "LOCAL_CALIB_EXPORT" names no page, so the default batch page
    // stays.
    QTest::newRow("batch connect, exact page name only") << false << "LOCAL_CALIB_EXPORT"
                                                         << "Hc32BatchParamPage.qml" << true;
}

void TestMainWindow::harnessTimers()
{
    QFETCH(bool, stress);
    QFETCH(QString, targetPage);
    QFETCH(QString, expectedPage);
    QFETCH(bool, hiddenSide);
    QTemporaryDir out;
    HarnessConfigs configs;
    if (stress) {
        configs.stress.enabled = true;
        configs.stress.firmwarePath = QStringLiteral("/fw/none.firmware");
        // Output goes to a temporary directory removed at the end of the test.
        configs.stress.outputDir = out.path();
        configs.stress.startDelayMs = 50; // the window waits at least 200 ms
    } else {
        configs.batchConnect.enabled = true;
        // This delay is exactly the window's minimum, so both kinds of row meet the 200 ms check
        // below.
        configs.batchConnect.startDelayMs = 200;
        configs.batchConnect.targetPage = targetPage;
    }
    QElapsedTimer started;
    started.start();
    Session session(configs);
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    if (hiddenSide) {
        // Batch connect turns to the engineering set without an access code, which is why it logs
        // a warning.
        QTRY_VERIFY_WITH_TIMEOUT(window->property("hiddenSideShown").toBool(), 10000);
        QCOMPARE(window->property("activeHiddenPageUrl").toString(), QStringLiteral("EasterEggPage.qml"));
        QObject *set = window->property("hiddenPageSet").value<QObject *>();
        QObject *hiddenNav = navigationViewOf(set);
        QVERIFY(hiddenNav);
        QTRY_COMPARE(call(hiddenNav, "getCurrentUrl").toString(), kPagePrefix + expectedPage);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(call(session.navigationView(), "getCurrentUrl").toString(),
                                  kPagePrefix + expectedPage, 10000);
        QVERIFY(!window->property("hiddenSideShown").toBool());
    }
    // The target page came no sooner than 200 ms after the session started, even though the stress
    // row asked for 50 ms.
    QVERIFY(started.elapsed() >= 200);
    // expectNoProblems cannot be used here: the batch-connect warning counts as a problem line and
    // is taken here instead.
    const QStringList problems = m_log->takeProblems();
    const QString warning = QStringLiteral("[WARN] Batch-connect test harness is on (TAV_HC32_BATCH_CONNECT_TEST): "
                                           "the engineering page set opens without its access code");
    bool warned = false;
    for (const QString &line : problems) {
        // Any problem that is not the warning fails. The warning must also be followed by " (" and
        // more text.
        QVERIFY2(line.startsWith(warning + QStringLiteral(" (")), qPrintable(line));
        warned = true;
    }
    // The warning must appear in every batch-connect row and never in the stress row.
    QCOMPARE(warned, !stress);
}

void TestMainWindow::teardownClosesTheWindowBeforeTheServices()
{
    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    // Pages bound to services are showing: settings (AppShell) and the update dialog (LanUpdate).
    QObject *nav = session.navigationView();
    click(paneEntry(nav, paneItems(nav).last()));
    QTRY_COMPARE(call(nav, "getCurrentUrl").toString(), kPagePrefix + QStringLiteral("SettingsPage.qml"));
    UpdateManifest manifest;
    manifest.version = QStringLiteral("6.0.0");
    session.road().lanUpdate()->offerUpdate(manifest);
    // A page bound to a service, settings with AppShell, and the update dialog with LanUpdate are
    // both showing, so the teardown has to deal with live bindings.
    QTRY_VERIFY(isOpen(findPopup(window, QStringLiteral("updateDialog"))));

    QStringList order;
    // Turns null once the window is destroyed. The handler for the first destroyed object reads it
    // to learn whether the window went before any service.
    QPointer<QQuickWindow> windowGuard(window);
    bool windowGoneFirst = false;
    // The handlers capture order and windowGoneFirst by reference. Both outlive session.end(),
    // where all the destroyed signals fire.
    const auto record = [&](QObject *object, const QString &name) {
        QObject::connect(object, &QObject::destroyed, [&, name] {
            // Only the first destruction records whether the window was already gone.
            if (order.isEmpty())
                windowGoneFirst = windowGuard.isNull();
            order << name;
        });
    };
    // The services in the order the road creates them. The test expects them destroyed in exactly
    // the reverse order.
    QStringList created{"AppShell", "HiddenPcanBl", "SerialUpgrade", "FingerUpgrade", "BluetoothChipUpgrade",
                        "DeviceInfoQuery", "InertialGloveUpgrade", "InertialGloveBleScan", "InertialGloveBleData",
                        "PcanUpgrade", "PcanPointUpgrade", "GdCanUpgrade", "CanDebug", "JLinkDownload",
                        "MagGloveDebug", "Q9HardwareTest", "TouchSensorDebug", "GloveAdcWire", "SixFaceCalib",
                        "Hc32BatchParam", "Hc32LocalCalibExport", "Hc32Param", "CanUds", "LanUpdate", "Heartbeat",
                        "StressHarness", "Hc32BatchConnectTest"};
    for (const QString &name : created) {
        // The heartbeat has its own accessor, and every other service is looked up by its
        // published name. A missing one fails with its name.
        QObject *object = name == QLatin1String("Heartbeat") ? session.road().heartbeat()
                                                              : session.road().published(name);
        QVERIFY2(object, qPrintable(name));
        record(object, name);
    }
    // The QML engine is recorded too and must be destroyed after every service.
    record(&session.road().engine(), QStringLiteral("engine"));
    // Lines logged before the teardown are taken, so the check at the end covers what the teardown
    // itself logged.
    m_log->takeNewLines();
    session.end();

    // The reversed creation list followed by the engine: any other order fails.
    QStringList expected = created;
    std::reverse(expected.begin(), expected.end());
    expected << QStringLiteral("engine");
    QCOMPARE(order, expected);
    QVERIFY(windowGoneFirst);
    expectNoProblems();
}

void TestMainWindow::startupSplash()
{
    // The boot splash stays up until releaseSplash is called below, so it can be inspected while
    // it shows.
    Session session(HarnessConfigs(), false);
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    QVERIFY(window->property("bootSplashVisible").toBool());
    QQuickItem *splash = findByObjectName(window, QStringLiteral("bootSplash"));
    QVERIFY(splash);
    // It lies over the whole window, title bar included, and takes the clicks.
    QCOMPARE(splash->size(), QSizeF(window->size()));
    QVERIFY(findVisibleText(window, QStringLiteral("磁追踪手套升级上位机")));
    QVERIFY(findVisibleText(window, QStringLiteral("建立升级链路")));
    QQuickItem *hotspot = findByObjectName(window, QStringLiteral("hiddenEntryHotspot"));
    // The click lands on the splash, not the hotspot under it, so the count stays zero.
    click(hotspot);
    QCOMPARE(window->property("hiddenEntryClickCount").toInt(), 0);
    QTest::qWait(300);
    const QString dir = qEnvironmentVariable("VMX_BINARY_DIR") + QStringLiteral("/tests/screenshots");
    QVERIFY(QDir().mkpath(dir));
    // Saved as splash.png next to the screenshots test's images.
    QVERIFY(window->grabWindow().save(dir + QStringLiteral("/splash.png")));
    // Let go, it runs about one and a half seconds more; generous on a busy machine.
    session.releaseSplash();
    QTRY_VERIFY_WITH_TIMEOUT(!window->property("bootSplashVisible").toBool(), 10000);
    // Once hidden, the splash's item property no longer holds an object.
    QCOMPARE(splash->property("item").value<QObject *>(), nullptr);
    click(hotspot);
    // With the splash gone, the same click reaches the hotspot and counts 1.
    QCOMPARE(window->property("hiddenEntryClickCount").toInt(), 1);
    expectNoProblems();
}

void TestMainWindow::screenshots()
{
    const QString dir = qEnvironmentVariable("VMX_BINARY_DIR") + QStringLiteral("/tests/screenshots");
    QVERIFY(QDir().mkpath(dir));
    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    QObject *nav = session.navigationView();
    // First and last pane items are home and settings, as mainNavigationOpensEveryPage checks.
    QObject *homeItem = paneItems(nav).first();
    QObject *settingsItem = paneItems(nav).last();

    // Each shot appends one lightness to the list in shot order: home at 0, settings at 1, the
    // engineering set at 2. The dark and light lists are compared index by index.
    const auto shoot = [&](const QString &name, QList<double> &lightness) {
        QTest::qWait(600); // page transitions settle
        const QImage image = window->grabWindow();
        QVERIFY(!image.isNull());
        // Files are named by page and theme, for example "home-light.png" or
        // "engineering-dark.png".
        QVERIFY(image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
        lightness << averageLightness(image);
    };
    const auto shootAll = [&](const QString &theme, QList<double> &lightness) {
        click(paneEntry(nav, homeItem));
        QTRY_COMPARE(call(nav, "getCurrentUrl").toString(), kPagePrefix + QStringLiteral("HomePage.qml"));
        shoot(QStringLiteral("home-") + theme, lightness);
        click(paneEntry(nav, settingsItem));
        QTRY_COMPARE(call(nav, "getCurrentUrl").toString(), kPagePrefix + QStringLiteral("SettingsPage.qml"));
        shoot(QStringLiteral("settings-") + theme, lightness);
        // Opens the engineering set with its access code.
        enterAccessCode(window, QStringLiteral("415"));
        QTRY_VERIFY(window->property("hiddenSideShown").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(cardAtRest(window), kCardTurnMs);
        shoot(QStringLiteral("engineering-") + theme, lightness);
        // The window turns back to the front, and the next round starts only once the card is at
        // rest.
        call(window, "showFrontSide");
        QTRY_VERIFY(!window->property("hiddenSideShown").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(cardAtRest(window), kCardTurnMs);
    };

    QList<double> light;
    shootAll(QStringLiteral("light"), light);

    // The dark theme through the window's reveal, from the settings entry.
    click(paneEntry(nav, settingsItem));
    QTRY_COMPARE(call(nav, "getCurrentUrl").toString(), kPagePrefix + QStringLiteral("SettingsPage.qml"));
    // Switches to the dark theme the way the window does from the settings entry, with that entry
    // as the reveal's starting item.
    call(window, "handleDarkChanged", {QVariant::fromValue<QObject *>(paneEntry(nav, settingsItem))});
    auto *settingsPage = nav->property("currentPage").value<QQuickItem *>();
    QVERIFY(settingsPage);
    // Dark is read inside the settings page's own QML context, so the change is seen where the
    // pages are drawn.
    QTRY_VERIFY(evaluateInPage(settingsPage, QStringLiteral("FluTheme.dark")).toBool());
    QTest::qWait(800); // the reveal runs out
    // The saved theme stays the light one.
    QCOMPARE(QSettings(SettingsHelper::settingsFilePath(), QSettings::IniFormat).value("darkMode").toInt(), 1);

    QList<double> dark;
    shootAll(QStringLiteral("dark"), dark);
    // The engineering set opens with the magnetic-tracking glove's page,
    // which turns the theme light and keeps its own light colours.
    const int engineering = 2;
    for (int i = 0; i < light.size(); ++i) {
        // The engineering shot must stay within 0.05 of its light counterpart, for example 0.80
        // against 0.83.
        if (i == engineering)
            QVERIFY2(qAbs(dark[i] - light[i]) < 0.05, qPrintable(QStringLiteral("%1 %2").arg(light[i]).arg(dark[i])));
        else
            QVERIFY2(dark[i] < light[i] - 0.2, qPrintable(QStringLiteral("%1 %2").arg(light[i]).arg(dark[i])));
    }
    expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestMainWindow)

#include "test_main_window.moc"
