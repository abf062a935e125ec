// Our FluentUI module in a real window (X server): a gallery of every element,
// wired the way the main window uses them, driven with mouse and keys.
#include "app/items/TavQuickItems.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QPointer>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// Depth-first, pre-order search: the root is tested before its children, and children in
// childItems() order, so the first match in that order wins. A null root yields null. Starting
// from the content item it also reaches items in the pop-up layer, which the suggestion lookup
// relies on.
QQuickItem *findItem(QQuickItem *root, const std::function<bool(QQuickItem *)> &match)
{
    if (!root)
        return nullptr;
    if (match(root))
        return root;
    const auto children = root->childItems();
    for (QQuickItem *child : children) {
        if (QQuickItem *found = findItem(child, match))
            return found;
    }
    return nullptr;
}

// Whether the item lies in the window's pop-up layer.
bool inOverlay(QQuickItem *item)
{
    // Walks up the parent chain, starting with the item itself, and compares class names with
    // inherits(). The loop ends at the scene root, where parentItem() is null.
    for (QQuickItem *p = item; p; p = p->parentItem()) {
        if (p->inherits("QQuickOverlay"))
            return true;
    }
    return false;
}

// Uses the same pre-order walk as findItem but never stops early, so the count covers the whole
// subtree, root included. A null root counts 0.
int countItems(QQuickItem *root, const std::function<bool(QQuickItem *)> &match)
{
    if (!root)
        return 0;
    int count = match(root) ? 1 : 0;
    const auto children = root->childItems();
    for (QQuickItem *child : children)
        count += countItems(child, match);
    return count;
}

QObject *objectProperty(QObject *object, const char *name)
{
    // Reads a property that holds an object pointer. A null object gives null, and value<QObject
    // *>() also gives null when the property is missing or holds no object.
    return object ? object->property(name).value<QObject *>() : nullptr;
}

QQuickItem *itemProperty(QObject *object, const char *name)
{
    // qobject_cast gives null when the object is not a QQuickItem, so callers can QVERIFY the
    // result directly.
    return qobject_cast<QQuickItem *>(objectProperty(object, name));
}

// Types text into the window's focused item, one key at a time (any script).
void typeText(QWindow *window, const QString &text)
{
    // Each character becomes one press and release that carries the character as its text. Latin
    // letters map to Key_A..Key_Z through their upper case, and digits map to Key_0..Key_9. Any
    // other character, such as a CJK one, goes out as Key_unknown with only its text. Example: 'c'
    // becomes 'C', which is Key_A + 2 = Key_C, sent with text "c".
    for (const QChar ch : text) {
        Qt::Key key = Qt::Key_unknown;
        const QChar upper = ch.toUpper();
        if (upper >= QLatin1Char('A') && upper <= QLatin1Char('Z'))
            key = static_cast<Qt::Key>(Qt::Key_A + (upper.unicode() - 'A'));
        else if (ch >= QLatin1Char('0') && ch <= QLatin1Char('9'))
            key = static_cast<Qt::Key>(Qt::Key_0 + (ch.unicode() - '0'));
        // No modifier is sent, so a lowercase letter arrives as lowercase text even though its key
        // code is the uppercase key.
        QTest::sendKeyEvent(QTest::Click, window, key, QString(ch), Qt::NoModifier);
    }
}

// Invokes a QML function that returns var. The one-argument form is chosen only when argument is
// valid, so an invalid QVariant can never be passed as the argument. If the call cannot be made,
// result is returned as an invalid QVariant.
QVariant call(QObject *object, const char *method, const QVariant &argument = QVariant())
{
    QVariant result;
    if (argument.isValid())
        QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, argument));
    else
        QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result));
    return result;
}

} // namespace

// QTest runs each private slot as a test in declaration order: initTestCase once, then init before
// every test. All tests share one engine and one gallery window. init resets the theme, display
// mode, size and dialogs, but not the navigation stack, so most tests begin by showing the
// controls page.
class TestFluentUiGallery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    // Reads the navigation state the window had right after loading, so it depends on running
    // before any other test.
    void everyPageAndControlLoadsCleanly();
    void dialogButtonsCloseOrStayOpen();
    void closeRequestsGoThroughTheHook();
    void systemTitleBarWindow();
    void stackNavigationAndBack();
    void pagesFollowTheirLaunchMode();
    void unloadablePageLeavesTheViewAsItWas();
    void noStackModeReplacesThePage();
    void displayModesSwitch();
    void searchFiltersAndOpensThePage();
    void controlsRespondToMouseAndKeys();
    void themeRevealTogglesTheThemeAndGoesAway();
    void screenshotsOfBothThemes();

    // Each _data slot fills the rows that its matching test runs once per row.
    void routerExitEndsTheProgramWithItsCode_data();
    void routerExitEndsTheProgramWithItsCode();
    void moduleLoadsFromResourcesAndFromTheFolder_data();
    void moduleLoadsFromResourcesAndFromTheFolder();

private:
    // Every item search in the tests starts from the window's content item.
    QQuickItem *root() const { return m_window->contentItem(); }
    // Finds the first visible Text item whose text equals the argument exactly.
    QQuickItem *visibleText(const QString &text) const;
    // The default offset (-1, -1) means the item's centre.
    void click(QQuickItem *item, QPointF offset = QPointF(-1, -1));
    // Opens a page by key through the navigation view, as a pane entry would.
    void showPage(const QString &key);
    // Returns the saved file's path, or an empty string when grabbing or saving fails.
    QString saveScreenshot(const QString &name);
    // Looks up the window's navigation view again on each call, so it always reflects the current
    // "nav" property.
    QObject *nav() const { return objectProperty(m_window, "nav"); }

    // The engine is released explicitly in cleanupTestCase, which also destroys the gallery window
    // it loaded.
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    // Not owned: the window is a root object of m_engine.
    QQuickWindow *m_window = nullptr;
    // Filled by the engine's warnings signal, which stays connected for the whole run; it is
    // checked only after loading.
    QList<QQmlError> m_loadWarnings;
    // Folder for screenshots under the build tree; it is created in initTestCase.
    QString m_shotDir;
};

QQuickItem *TestFluentUiGallery::visibleText(const QString &text) const
{
    return findItem(root(), [&](QQuickItem *item) {
        // isVisible() is the effective visibility, so text inside a hidden page, pane or dialog
        // does not match.
        return item->inherits("QQuickText") && item->isVisible() && item->property("text").toString() == text;
    });
}

void TestFluentUiGallery::click(QQuickItem *item, QPointF offset)
{
    QVERIFY(item);
    // A negative x picks the centre; for example, a 100x40 item is clicked at (50, 20).
    const QPointF local = offset.x() < 0 ? QPointF(item->width() / 2, item->height() / 2) : offset;
    // Converts item coordinates to window coordinates and rounds them to whole pixels for the
    // mouse event.
    const QPoint point = item->mapToScene(local).toPoint();
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, point);
    // A short wait lets the click's handlers and bindings run before the caller checks their
    // effect without polling.
    QTest::qWait(30);
}

void TestFluentUiGallery::showPage(const QString &key)
{
    QVariantMap data;
    // Only "key" is set, and the map arrives in QML as a JS object.
    data.insert(QStringLiteral("key"), key);
    QMetaObject::invokeMethod(nav(), "startPageByItem", Q_ARG(QVariant, QVariant(data)));
    // Gives the pushed page time to be created before callers read currentPage or depth.
    QTest::qWait(50);
}

QString TestFluentUiGallery::saveScreenshot(const QString &name)
{
    // A fixed pause lets layout and rendering settle so the grab shows the final frame.
    QTest::qWait(250);
    const QImage image = m_window->grabWindow();
    // For example, "gallery_controls_light" becomes <screenshot dir>/gallery_controls_light.png.
    const QString path = m_shotDir + QLatin1Char('/') + name + QStringLiteral(".png");
    // An empty result is the failure signal; callers QVERIFY that the path is non-empty.
    if (image.isNull() || !image.save(path))
        return QString();
    return path;
}

void TestFluentUiGallery::initTestCase()
{
    // Registers the C++ Quick items before the engine exists, so the gallery's QML can resolve
    // them when it loads.
    registerTavQuickItems();
    m_shotDir = TestSupport::binaryDir() + QStringLiteral("/tests/screenshots");
    // mkpath also creates missing parent folders and succeeds if the folder already exists.
    QDir().mkpath(m_shotDir);

    m_engine = std::make_unique<QQmlApplicationEngine>();
    // The same import paths as the program's window road.
    m_engine->addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/qml"));
    // addImportPath puts each new path first, so this qrc path is searched before the folder
    // beside the binary.
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Connected before load() so that warnings raised while loading are captured.
    connect(m_engine.get(), &QQmlEngine::warnings, this,
            [this](const QList<QQmlError> &warnings) { m_loadWarnings.append(warnings); });
    m_engine->load(QUrl::fromLocalFile(TestSupport::sourceDir() + QStringLiteral("/tests/qml/gallery/GalleryApp.qml")));
    // An empty root-object list means the main QML failed to load.
    QVERIFY(!m_engine->rootObjects().isEmpty());

    // The gallery window is picked by objectName among all top-level windows; if several match,
    // the last one wins.
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow *w : windows) {
        if (w->objectName() == QLatin1String("galleryWindow"))
            m_window = qobject_cast<QQuickWindow *>(w);
    }
    QVERIFY(m_window);
    // Waits until the window is actually exposed before any input is sent.
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    // Keyboard input reaches the active window only (the test has an X server of its own).
    m_window->requestActivate();
    // Blocks until the window manager reports the window as active, since keyboard input reaches
    // only the active window.
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    // Only the first warning is printed; the check fails if any warning was collected during load.
    QVERIFY2(m_loadWarnings.isEmpty(), qPrintable(m_loadWarnings.value(0).toString()));
    // Behaviour tests run without animations; the reveal test turns them on.
    call(m_window, "setAnimations", false);
}

void TestFluentUiGallery::init()
{
    // Any QML warning (they carry the file's URL) fails the test.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("(file|qrc):/")));
    // Closes any dialog a previous test left open, then forces the light theme.
    call(m_window, "closeDialogs");
    call(m_window, "setDark", false);
    // Display mode 0 is Open.
    m_window->setProperty("displayMode", 0); // Open
    // Restores the size that the display-mode test changes.
    m_window->resize(1180, 760);
    // Gives the resize and theme change time to apply before the test starts.
    QTest::qWait(50);
}

void TestFluentUiGallery::cleanupTestCase()
{
    // Destroys the engine and all of its QML objects while the application object still exists.
    m_engine.reset();
}

void TestFluentUiGallery::everyPageAndControlLoadsCleanly()
{
    // The first item was selected on completion: the controls page.
    QCOMPARE(nav()->property("depth").toInt(), 1);
    // Index 0 is the first pane entry.
    QCOMPARE(call(nav(), "getCurrentIndex").toInt(), 0);
    // The check passes only if the visible text exists; its pointer must be non-null.
    QVERIFY(visibleText(QStringLiteral("控件")));
    const QStringList pages{QStringLiteral("forms"), QStringLiteral("progress"), QStringLiteral("icons"),
                            QStringLiteral("settings"), QStringLiteral("controls")};
    // controls comes last, and showing it unwinds the stack to the first page again, as
    // pagesFollowTheirLaunchMode checks.
    for (const QString &key : pages) {
        showPage(key);
        // The page key is used as the failure message.
        QVERIFY2(itemProperty(nav(), "currentPage"), qPrintable(key));
    }
    // Every control of the controls page is there and drawn.
    auto *page = itemProperty(nav(), "currentPage");
    QCOMPARE(page->objectName(), QStringLiteral("controlsPage"));
    // Each named control must exist, be visible and have a non-zero size, or the test fails with
    // its name.
    for (const char *name : {"filledButton", "tipButton", "textBox", "portCombo", "checkBox", "toggle", "radios"}) {
        auto *item = page->findChild<QQuickItem *>(QLatin1String(name));
        QVERIFY2(item && item->isVisible() && item->width() > 0 && item->height() > 0, name);
    }
    // The drawn icons of the icon page are all different from an empty icon.
    showPage(QStringLiteral("icons"));
    auto *iconsPage = itemProperty(nav(), "currentPage");
    QVERIFY(iconsPage);
    // The page's list of icon names; the number of drawn icons must equal its length.
    const int names = iconsPage->property("names").toList().size();
    // Polled because icon delegates may be created after the page appears. An item counts when it
    // has a positive iconSource and an iconSize of 20.
    QTRY_COMPARE(countItems(iconsPage, [](QQuickItem *item) {
                     return item->property("iconSource").isValid() && item->property("iconSource").toInt() > 0
                            && item->inherits("QQuickItem") && item->property("iconSize").toInt() == 20;
                 }),
                 names);
    // Pins the list length, so a shortened list cannot pass the count check with fewer icons.
    QCOMPARE(names, 69);
    // Leaves the stack on the controls page for the tests that follow.
    showPage(QStringLiteral("controls"));
}

void TestFluentUiGallery::dialogButtonsCloseOrStayOpen()
{
    // A dialog without listeners closes on any button and says which.
    QObject *plain = objectProperty(m_window, "plainDialog");
    // The dialog is exposed as a window property named plainDialog.
    QVERIFY(plain);
    // The string-based SIGNAL macro is used because these signals are declared in QML and have no
    // C++ signature.
    QSignalSpy positive(plain, SIGNAL(positiveClicked()));
    QSignalSpy neutral(plain, SIGNAL(neutralClicked()));
    QMetaObject::invokeMethod(plain, "open");
    // Polls until the open transition has finished and the dialog reports opened.
    QTRY_VERIFY(plain->property("opened").toBool());
    click(itemProperty(plain, "buttonPositive"));
    // Closing is checked through visible, which drops once the dialog is fully hidden.
    QTRY_VERIFY(!plain->property("visible").toBool());
    QCOMPARE(positive.count(), 1);
    // Counted on the QML side, proving the window's handler ran as well as the signal.
    QCOMPARE(m_window->property("plainPositiveClicks").toInt(), 1);
    QMetaObject::invokeMethod(plain, "open");
    QTRY_VERIFY(plain->property("opened").toBool());
    click(itemProperty(plain, "buttonNeutral"));
    QTRY_VERIFY(!plain->property("visible").toBool());
    QCOMPARE(neutral.count(), 1);
    // The neutral button must not emit positiveClicked; the count stays at 1 from the first round.
    QCOMPARE(positive.count(), 1);

    // The access dialog's positive button runs a check and stays open on a wrong code.
    QObject *access = objectProperty(m_window, "accessDialog");
    QVERIFY(access);
    QSignalSpy accessPositive(access, SIGNAL(positiveClicked()));
    // This key opens the access dialog instead of pushing a page.
    showPage(QStringLiteral("access")); // an item with a tap listener
    QTRY_VERIFY(access->property("opened").toBool());
    QCOMPARE(nav()->property("depth").toInt(), 1); // nothing was pushed
    // The password field lives in the dialog in the pop-up layer, which the search from the
    // content item reaches.
    auto *password = findItem(root(), [](QQuickItem *i) { return i->objectName() == QLatin1String("accessPassword"); });
    QVERIFY(password);
    // The dialog gives the field focus on opening; typeText needs that focus.
    QTRY_VERIFY(password->hasActiveFocus());
    typeText(m_window, QStringLiteral("123"));
    // Digits go through the Key_0..Key_9 mapping in typeText.
    QCOMPARE(password->property("text").toString(), QStringLiteral("123"));
    click(itemProperty(access, "buttonPositive"));
    // A fixed wait instead of polling, because the expectation is that nothing changes: the dialog
    // stays open.
    QTest::qWait(100);
    QVERIFY(access->property("visible").toBool());
    QCOMPARE(m_window->property("accessError").toString(), QStringLiteral("密码错误"));
    QVERIFY(visibleText(QStringLiteral("密码错误")));
    // A failed check empties the field and gives it focus again for the next attempt.
    QCOMPARE(password->property("text").toString(), QString());
    QTRY_VERIFY(password->hasActiveFocus());
    // positiveClicked is not emitted when the check fails.
    QCOMPARE(accessPositive.count(), 0);

    // The right code, committed with Enter, closes it.
    typeText(m_window, QStringLiteral("415"));
    // Return submits the code the same way the positive button does.
    QTest::keyClick(m_window, Qt::Key_Return);
    QTRY_VERIFY(!access->property("visible").toBool());
    // Success stores the result and clears the earlier error message.
    QCOMPARE(m_window->property("accessResult").toString(), QStringLiteral("engineering"));
    QCOMPARE(m_window->property("accessError").toString(), QString());
}

void TestFluentUiGallery::closeRequestsGoThroughTheHook()
{
    QObject *dialog = objectProperty(m_window, "closeDialog");
    QVERIFY(dialog);
    // A close request from the system (or the keyboard) is refused and asks.
    QVERIFY(!m_window->close());
    QTRY_VERIFY(dialog->property("opened").toBool());
    QVERIFY(m_window->isVisible());
    // The negative answer dismisses the dialog and keeps the window open.
    click(itemProperty(dialog, "buttonNegative"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(m_window->isVisible());

    // The close button of our title bar asks too.
    QObject *appBar = objectProperty(m_window, "appBar");
    QVERIFY(appBar);
    // The close button belongs to the window's own app bar, not to a system frame.
    auto *closeButton = itemProperty(appBar, "buttonClose");
    QVERIFY(closeButton && closeButton->isVisible());
    // The button's right edge must reach the window's right edge within 1 pixel; for a 1180-wide
    // window, it must map to x >= 1179.
    QVERIFY(closeButton->mapToScene(QPointF(closeButton->width(), 0)).x() >= m_window->width() - 1);
    click(closeButton);
    QTRY_VERIFY(dialog->property("opened").toBool());
    // Escape is delivered only to the active window, so the window must still be active while the
    // dialog is open.
    QVERIFY(m_window->isActive());
    // Escape dismisses the dialog without closing the window.
    QTest::keyClick(m_window, Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(m_window->isVisible());
}

void TestFluentUiGallery::systemTitleBarWindow()
{
    // Our own bar: frameless, the bar takes its height.
    QVERIFY(m_window->flags() & Qt::FramelessWindowHint);
    // With its own bar, the window reports that bar's height of 30.
    QCOMPARE(m_window->property("appBarHeight").toInt(), 30);

    QQmlComponent component(m_engine.get());
    component.setData(R"(
        import QtQuick
        import FluentUI 1.0
        FluWindow {
            width: 420; height: 300
            title: "系统标题栏"
            useSystemAppBar: true
            autoDestroy: false
            property int closeRequests: 0
            closeListener: function(event) { closeRequests += 1; event.accepted = false }
            FluText { anchors.centerIn: parent; text: "内容" }
        }
    )", QUrl(QStringLiteral("file:///system_bar.qml")));
    // The unique_ptr deletes the extra window when the test ends.
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    auto *window = qobject_cast<QQuickWindow *>(object.get());
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // With useSystemAppBar, the system frame is back.
    QVERIFY(!(window->flags() & Qt::FramelessWindowHint));
    // Without its own bar, the window reserves no height for it, and the bar item is hidden.
    QCOMPARE(window->property("appBarHeight").toInt(), 0);
    auto *appBar = itemProperty(window, "appBar");
    QVERIFY(appBar && !appBar->isVisible());
    // The close hook runs for the system's close request too.
    QVERIFY(!window->close());
    QCOMPARE(window->property("closeRequests").toInt(), 1);
    QVERIFY(window->isVisible());
}

void TestFluentUiGallery::stackNavigationAndBack()
{
    // Starts from a one-page stack, since init does not reset navigation.
    showPage(QStringLiteral("controls"));
    QCOMPARE(nav()->property("depth").toInt(), 1);
    auto *back = itemProperty(nav(), "buttonBack");
    QVERIFY(back && back->isVisible());
    // Back is visible but disabled while only one page is on the stack.
    QVERIFY(!back->isEnabled());

    // A click on a pane entry pushes its page and marks the entry.
    click(visibleText(QStringLiteral("表单")));
    QTRY_COMPARE(nav()->property("depth").toInt(), 2);
    QCOMPARE(itemProperty(nav(), "currentPage")->objectName(), QStringLiteral("formsPage"));
    QCOMPARE(call(nav(), "getCurrentIndex").toInt(), 1);
    // getCurrentUrl returns the pushed page's file URL.
    QVERIFY(call(nav(), "getCurrentUrl").toString().endsWith(QLatin1String("GalleryForms.qml")));
    click(visibleText(QStringLiteral("Progress 进度")));
    // A second push from the pane raises the depth to 3 and moves the mark to index 2.
    QTRY_COMPARE(nav()->property("depth").toInt(), 3);
    QCOMPARE(call(nav(), "getCurrentIndex").toInt(), 2);

    // Back pops one page at a time and the mark follows the page on top.
    QVERIFY(back->isEnabled());
    click(back);
    QTRY_COMPARE(nav()->property("depth").toInt(), 2);
    QCOMPARE(itemProperty(nav(), "currentPage")->objectName(), QStringLiteral("formsPage"));
    QCOMPARE(call(nav(), "getCurrentIndex").toInt(), 1);
    click(back);
    QTRY_COMPARE(nav()->property("depth").toInt(), 1);
    QCOMPARE(itemProperty(nav(), "currentPage")->objectName(), QStringLiteral("controlsPage"));
    QCOMPARE(call(nav(), "getCurrentIndex").toInt(), 0);
    QVERIFY(!back->isEnabled());
    // A click on the disabled button changes nothing.
    click(back); // nothing below the first page
    QCOMPARE(nav()->property("depth").toInt(), 1);

    // The footer's entry counts after the list's entries (separators included).
    QMetaObject::invokeMethod(nav(), "setCurrentIndex", Q_ARG(QVariant, 8));
    QTRY_COMPARE(itemProperty(nav(), "currentPage")->objectName(), QStringLiteral("settingsPage"));
    QCOMPARE(call(nav(), "getCurrentIndex").toInt(), 8);
    // The settings page sits on top of the controls page, so one back press returns to depth 1.
    click(back);
    QTRY_COMPARE(nav()->property("depth").toInt(), 1);
}

void TestFluentUiGallery::pagesFollowTheirLaunchMode()
{
    showPage(QStringLiteral("controls"));
    QCOMPARE(nav()->property("depth").toInt(), 1);
    // Kept to prove that the SingleTask return reuses this exact instance rather than creating a
    // new one.
    auto *first = itemProperty(nav(), "currentPage");
    // A Standard page opens anew on every push.
    showPage(QStringLiteral("forms"));
    showPage(QStringLiteral("forms"));
    // Two pushes of forms on top of controls: depth goes 1 → 2 → 3.
    QCOMPARE(nav()->property("depth").toInt(), 3);
    // A SingleTop page is not stacked on itself.
    showPage(QStringLiteral("progress"));
    showPage(QStringLiteral("progress"));
    // The first progress push raises the depth to 4; the second leaves it at 4.
    QCOMPARE(nav()->property("depth").toInt(), 4);
    // A SingleTask page further down comes back, the pages above it go.
    showPage(QStringLiteral("controls"));
    // Polled because removing several pages may not finish at once.
    QTRY_COMPARE(nav()->property("depth").toInt(), 1);
    // The same object pointer, not just the same objectName.
    QCOMPARE(itemProperty(nav(), "currentPage"), first);
}

void TestFluentUiGallery::unloadablePageLeavesTheViewAsItWas()
{
    showPage(QStringLiteral("controls"));
    auto *before = itemProperty(nav(), "currentPage");
    // A page file that cannot load.
    const QUrl broken = QUrl::fromLocalFile(TestSupport::sourceDir() + QStringLiteral("/tests/qml/gallery/BrokenPage.qml"));
    // The expected warning is swallowed; if it is never emitted, QTest reports the test as failed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("FluNavigationView: cannot load page .*BrokenPage.qml")));
    QVariant page;
    // push returns the created page, if any.
    QMetaObject::invokeMethod(nav(), "push", Q_RETURN_ARG(QVariant, page), Q_ARG(QVariant, broken), Q_ARG(QVariant, QVariant()));
    // Either a null QVariant or a QVariant holding a null object counts as "no page".
    QVERIFY(page.isNull() || page.value<QObject *>() == nullptr);
    // The stack, the current page and the pane mark are all unchanged.
    QCOMPARE(nav()->property("depth").toInt(), 1);
    QCOMPARE(itemProperty(nav(), "currentPage"), before);
    QCOMPARE(call(nav(), "getCurrentIndex").toInt(), 0);
    // The view still works.
    showPage(QStringLiteral("forms"));
    QTRY_COMPARE(nav()->property("depth").toInt(), 2);
    showPage(QStringLiteral("controls"));
    QTRY_COMPARE(nav()->property("depth").toInt(), 1);
}

void TestFluentUiGallery::noStackModeReplacesThePage()
{
    // A second navigation view in the gallery, found by objectName anywhere under the window.
    QObject *view = m_window->findChild<QObject *>(QStringLiteral("noStackNav"));
    QVERIFY(view);
    const QString dir = TestSupport::sourceDir() + QStringLiteral("/tests/qml/gallery/");
    // Pushes one file onto the view and returns the page object, or null.
    auto push = [view](const QString &file) {
        QVariant page;
        QMetaObject::invokeMethod(view, "push", Q_RETURN_ARG(QVariant, page),
                                  Q_ARG(QVariant, QUrl::fromLocalFile(file)), Q_ARG(QVariant, QVariant()));
        return page.value<QObject *>();
    };
    QObject *forms = push(dir + QStringLiteral("GalleryForms.qml"));
    QVERIFY(forms);
    QCOMPARE(forms->objectName(), QStringLiteral("formsPage"));
    QCOMPARE(view->property("depth").toInt(), 1);
    // The QPointer turns null when the forms page is destroyed, so its deletion can be observed
    // without a dangling pointer.
    QPointer<QObject> formsAlive(forms);
    QObject *progress = push(dir + QStringLiteral("GalleryProgress.qml"));
    QVERIFY(progress);
    QCOMPARE(view->property("currentPage").value<QObject *>(), progress);
    QCOMPARE(view->property("depth").toInt(), 1);
    // Polled, because the replaced page may be deleted later in the event loop.
    QTRY_VERIFY(formsAlive.isNull()); // the replaced page is gone
    QVERIFY(call(view, "getCurrentUrl").toString().endsWith(QLatin1String("GalleryProgress.qml")));
    // With a single page, back has nothing to return to and reports false.
    QVERIFY(!call(view, "back").toBool());
}

void TestFluentUiGallery::displayModesSwitch()
{
    showPage(QStringLiteral("controls"));
    auto *menu = itemProperty(nav(), "buttonMenu");
    QVERIFY(menu);
    // The x of the current page's left edge in window coordinates, or -1 when there is no page.
    auto pageLeft = [this]() {
        auto *page = itemProperty(nav(), "currentPage");
        return page ? page->mapToScene(QPointF(0, 0)).x() : -1.0;
    };
    // Each case has: the requested mode, the window width, the expected effective mode, the
    // allowed range for the page's left edge, whether pane titles are visible, and whether the
    // menu button is shown.
    struct Case { int mode; int width; int effective; double minLeft; double maxLeft; bool titles; bool menuShown; };
    // Auto (3) resolves by width in this table: 1180 gives Open (0), 800 gives Compact (1) and 600
    // gives Minimal (2).
    const Case cases[] = {
        {0, 1180, 0, 279, 290, true, false},  // Open: pane with titles
        {1, 1180, 1, 47, 60, false, true},    // Compact: icon strip
        {2, 1180, 2, -1, 3, false, true},     // Minimal: no pane
        {3, 1180, 0, 279, 290, true, false},  // Auto, wide
        {3, 800, 1, 47, 60, false, true},     // Auto, medium
        {3, 600, 2, -1, 3, false, true},      // Auto, narrow
    };
    for (const Case &c : cases) {
        // A label such as "3@800" names the failing case in messages.
        const QByteArray label = QByteArray::number(c.mode) + "@" + QByteArray::number(c.width);
        m_window->setProperty("displayMode", c.mode);
        m_window->resize(c.width, 700);
        // The window system may apply the resize later, so the width is polled for up to 3
        // seconds.
        QTRY_COMPARE_WITH_TIMEOUT(m_window->width(), c.width, 3000);
        QTRY_COMPARE(nav()->property("currentDisplayMode").toInt(), c.effective);
        // The failure message includes the measured x.
        QTRY_VERIFY2(pageLeft() >= c.minLeft && pageLeft() <= c.maxLeft,
                     qPrintable(QString::fromLatin1(label) + QStringLiteral(" page at x=%1").arg(pageLeft())));
        // The entry title is visible only when the pane shows labels.
        QCOMPARE(static_cast<bool>(visibleText(QStringLiteral("表单"))), c.titles);
        QVERIFY2(menu->isVisible() == c.menuShown, label.constData());
        // Open shows no menu button, so the overlay check is skipped.
        if (!c.menuShown)
            continue;
        // The menu button opens the whole pane over the page; an entry closes it.
        const double leftBefore = pageLeft();
        click(menu);
        QTRY_VERIFY2(visibleText(QStringLiteral("表单")), label.constData());
        QVERIFY(nav()->property("paneOpen").toBool());
        // The page must not move: the pane opens over it instead of pushing it aside.
        QCOMPARE(pageLeft(), leftBefore);
        click(visibleText(QStringLiteral("表单")));
        QTRY_COMPARE(nav()->property("depth").toInt(), 2);
        QTRY_VERIFY(!nav()->property("paneOpen").toBool());
        // Pops the forms page directly to restore depth 1 for the next case.
        QMetaObject::invokeMethod(nav(), "back");
        QTRY_COMPARE(nav()->property("depth").toInt(), 1);
    }

    // The settings page's radio buttons drive the same property.
    m_window->resize(1180, 760);
    showPage(QStringLiteral("settings"));
    // Clicks the radio's label text; the mode and the effective mode both follow.
    click(visibleText(QStringLiteral("紧凑")));
    QTRY_COMPARE(m_window->property("displayMode").toInt(), 1);
    QTRY_COMPARE(nav()->property("currentDisplayMode").toInt(), 1);
    auto *radios = findItem(root(), [](QQuickItem *i) { return i->objectName() == QLatin1String("displayModeRadios"); });
    QVERIFY(radios);
    // The radio group reflects the window's displayMode.
    QCOMPARE(radios->property("currentIndex").toInt(), 1);
    click(visibleText(QStringLiteral("展开")));
    QTRY_COMPARE(m_window->property("displayMode").toInt(), 0);
    QCOMPARE(radios->property("currentIndex").toInt(), 0);
    // Leaves the stack on the controls page again.
    showPage(QStringLiteral("controls"));
}

void TestFluentUiGallery::searchFiltersAndOpensThePage()
{
    showPage(QStringLiteral("controls"));
    auto *search = itemProperty(nav(), "autoSuggestBoxItem");
    QVERIFY(search && search->isVisible());
    // The box is fed with this many entries.
    QCOMPARE(search->property("items").toList().size(), 7);

    click(search);
    // The box must have focus before typeText's keys reach it.
    QTRY_VERIFY(search->hasActiveFocus());
    // Case does not matter.
    typeText(m_window, QStringLiteral("PROGRESS"));
    QTRY_VERIFY(search->property("suggestionsVisible").toBool());
    QVariantList shown = search->property("filteredItems").toList();
    QCOMPARE(shown.size(), 1);
    // The single match is identified by its key.
    QCOMPARE(shown.first().toMap().value(QStringLiteral("key")).toString(), QStringLiteral("progress"));

    // Narrowing and widening follow the text.
    search->setProperty("text", QString());
    // A CJK character is sent as Key_unknown carrying only its text.
    typeText(m_window, QStringLiteral("表"));
    QTRY_COMPARE(search->property("filteredItems").toList().size(), 1);
    search->setProperty("text", QString());
    typeText(m_window, QStringLiteral("zz"));
    QTRY_COMPARE(search->property("filteredItems").toList().size(), 0);
    // With no match, the list shows its empty-state text.
    QVERIFY(visibleText(QStringLiteral("没有找到结果")));

    // A click on a suggestion opens its page.
    search->setProperty("text", QString());
    typeText(m_window, QStringLiteral("pro"));
    QTRY_VERIFY(visibleText(QStringLiteral("Progress 进度")));
    QQuickItem *suggestion = nullptr;
    // The assignment inside the poll repeats the search each time and keeps the item found. The
    // overlay restriction skips the pane entry that has the same text.
    QTRY_VERIFY((suggestion = findItem(root(), [&](QQuickItem *i) {
                     return i->inherits("QQuickText") && i->isVisible() && i->property("text").toString() == QStringLiteral("Progress 进度")
                            && inOverlay(i);
                 })));
    click(suggestion);
    QTRY_COMPARE(itemProperty(nav(), "currentPage")->objectName(), QStringLiteral("progressPage"));
    // Choosing a suggestion hides the list and puts the entry's title in the box.
    QVERIFY(!search->property("suggestionsVisible").toBool());
    QCOMPARE(search->property("text").toString(), QStringLiteral("Progress 进度"));

    // Enter takes the first match.
    search->setProperty("text", QString());
    // Focuses the box again after the previous selection.
    click(search);
    typeText(m_window, QStringLiteral("设"));
    QTRY_VERIFY(search->property("suggestionsVisible").toBool());
    // Return opens the first filtered entry.
    QTest::keyClick(m_window, Qt::Key_Return);
    QTRY_COMPARE(itemProperty(nav(), "currentPage")->objectName(), QStringLiteral("settingsPage"));
    search->setProperty("text", QString());
    showPage(QStringLiteral("controls"));
    // Showing controls unwinds the stack to depth 1 for later tests.
    QTRY_COMPARE(nav()->property("depth").toInt(), 1);
}

void TestFluentUiGallery::controlsRespondToMouseAndKeys()
{
    showPage(QStringLiteral("controls"));
    auto *page = itemProperty(nav(), "currentPage");
    QVERIFY(page);
    auto *check = page->findChild<QQuickItem *>(QStringLiteral("checkBox"));
    auto *toggle = page->findChild<QQuickItem *>(QStringLiteral("toggle"));
    auto *radios = page->findChild<QQuickItem *>(QStringLiteral("radios"));
    auto *combo = page->findChild<QQuickItem *>(QStringLiteral("portCombo"));
    auto *textBox = page->findChild<QQuickItem *>(QStringLiteral("textBox"));
    QVERIFY(check && toggle && radios && combo && textBox);

    // Each click toggles the box, and the state is read at once because click() already waited.
    click(check);
    QVERIFY(check->property("checked").toBool());
    click(check);
    QVERIFY(!check->property("checked").toBool());
    click(toggle);
    QVERIFY(toggle->property("checked").toBool());

    // One radio button at a time.
    QCOMPARE(radios->property("currentIndex").toInt(), 1);
    click(visibleText(QStringLiteral("最小")));
    QTRY_COMPARE(radios->property("currentIndex").toInt(), 2);
    // Items with a clickListener property count as radio buttons; exactly one of them may be
    // checked.
    int checkedCount = countItems(radios, [](QQuickItem *i) {
        return i->property("clickListener").isValid() && i->property("checked").toBool();
    });
    QCOMPARE(checkedCount, 1);

    // The editable combo box takes typed text and offers its list.
    click(combo, QPointF(20, combo->height() / 2));
    // Ctrl+A selects the existing text, so the typed text replaces it.
    QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
    typeText(m_window, QStringLiteral("COM77"));
    QTRY_COMPARE(combo->property("editText").toString(), QStringLiteral("COM77"));
    // A click 12 px from the right edge hits the drop-down indicator; for a 200-wide combo that is
    // x = 188.
    click(combo, QPointF(combo->width() - 12, combo->height() / 2));
    QTRY_VERIFY(visibleText(QStringLiteral("COM174 # USB Serial")));
    click(visibleText(QStringLiteral("COM29")));
    QTRY_COMPARE(combo->property("currentText").toString(), QStringLiteral("COM29"));

    // A text box commits on Enter.
    QSignalSpy commit(textBox, SIGNAL(commit(QString)));
    click(textBox);
    typeText(m_window, QStringLiteral("38"));
    QTest::keyClick(m_window, Qt::Key_Return);
    // The signal is emitted during the key click, so its count is checked without polling.
    QCOMPARE(commit.count(), 1);
    QCOMPARE(commit.first().first().toString(), QStringLiteral("38"));

    // The tool tip of an icon button shows on hover.
    auto *tipButton = page->findChild<QQuickItem *>(QStringLiteral("tipButton"));
    QVERIFY(tipButton);
    const QPoint over = tipButton->mapToScene(QPointF(tipButton->width() / 2, tipButton->height() / 2)).toPoint();
    // Starting 40 px above the button makes the pointer enter it with a real hover transition.
    QTest::mouseMove(m_window, over - QPoint(0, 40));
    QTest::mouseMove(m_window, over);
    // The tool tip appears after a delay, so the check polls for up to 3 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(visibleText(QStringLiteral("刷新串口")), 3000);
    saveScreenshot(QStringLiteral("gallery_tooltip"));
    // Moves 200 px below the button to end the hover.
    QTest::mouseMove(m_window, over + QPoint(0, 200));
    QTRY_VERIFY_WITH_TIMEOUT(!visibleText(QStringLiteral("刷新串口")), 3000);
}

void TestFluentUiGallery::themeRevealTogglesTheThemeAndGoesAway()
{
    QObject *appBar = objectProperty(m_window, "appBar");
    // The theme button belongs to the window's app bar.
    auto *darkButton = itemProperty(appBar, "buttonDark");
    QVERIFY(darkButton && darkButton->isVisible());
    // The reveal runs only with animations on.
    call(m_window, "setAnimations", true);
    // init left the light theme, so the first click goes to dark.
    QVERIFY(!call(m_window, "isDark").toBool());

    // Two rounds: light to dark, then dark back to light, which leaves the light theme.
    for (bool expectDark : {true, false}) {
        // A fresh spy each round; the property changes once when the overlay loads and once when
        // it goes away.
        QSignalSpy loaded(m_window, SIGNAL(revealLoadedChanged()));
        click(darkButton);
        // Passes if the overlay is still loaded, or if it has already loaded and gone away before
        // the poll.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->property("revealLoaded").toBool() || loaded.count() >= 2, 2000);
        // The theme changes once the snapshot is taken; the overlay then goes away.
        QTRY_COMPARE_WITH_TIMEOUT(call(m_window, "isDark").toBool(), expectDark, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->property("revealLoaded").toBool(), 3000);
        // At least two changes confirm that it appeared and then went away.
        QVERIFY(loaded.count() >= 2);
    }
    call(m_window, "setAnimations", false);
    // Parks the pointer near the bottom centre, away from the app bar's buttons.
    QTest::mouseMove(m_window, QPoint(m_window->width() / 2, m_window->height() - 20));
}

void TestFluentUiGallery::screenshotsOfBothThemes()
{
    // The light theme comes first, then the dark one.
    const struct { bool dark; const char *suffix; } themes[] = {{false, "light"}, {true, "dark"}};
    // One sampled pixel per theme, compared after the loop.
    QRgb backgrounds[2] = {0, 0};
    int index = 0;
    for (const auto &theme : themes) {
        call(m_window, "setDark", theme.dark);
        // Open mode draws the pane under the sampled point.
        m_window->setProperty("displayMode", 0);
        showPage(QStringLiteral("controls"));
        const QString suffix = QLatin1String(theme.suffix);
        const QString controls = saveScreenshot(QStringLiteral("gallery_controls_") + suffix);
        QVERIFY(!controls.isEmpty());
        const QImage shot(controls);
        // The image is in device pixels; a 1180x760 window at ratio 2 gives 2360x1520.
        QCOMPARE(shot.size(), m_window->size() * m_window->devicePixelRatio());
        // The pixel 10 px in from the left and bottom edges lies inside the pane in Open mode.
        backgrounds[index++] = shot.pixel(10, shot.height() - 10); // pane background
        showPage(QStringLiteral("forms"));
        QVERIFY(!saveScreenshot(QStringLiteral("gallery_forms_") + suffix).isEmpty());
        showPage(QStringLiteral("progress"));
        QVERIFY(!saveScreenshot(QStringLiteral("gallery_progress_") + suffix).isEmpty());
        showPage(QStringLiteral("icons"));
        QVERIFY(!saveScreenshot(QStringLiteral("gallery_icons_") + suffix).isEmpty());
        showPage(QStringLiteral("settings"));
        // Switches to Compact for the compact screenshot.
        m_window->setProperty("displayMode", 1);
        QVERIFY(!saveScreenshot(QStringLiteral("gallery_compact_") + suffix).isEmpty());
        // Opens the whole pane over the page for the overlay screenshot.
        QMetaObject::invokeMethod(nav(), "setPaneOverlay", Q_ARG(QVariant, true));
        QTRY_VERIFY(nav()->property("paneOpen").toBool());
        QVERIFY(!saveScreenshot(QStringLiteral("gallery_overlay_") + suffix).isEmpty());
        QMetaObject::invokeMethod(nav(), "setPaneOverlay", Q_ARG(QVariant, false));
        QObject *dialog = objectProperty(m_window, "accessDialog");
        // Opens the access dialog through the window's own function rather than through
        // navigation.
        call(m_window, "openAccessDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QVERIFY(!saveScreenshot(QStringLiteral("gallery_dialog_") + suffix).isEmpty());
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QObject *plain = objectProperty(m_window, "plainDialog");
        QMetaObject::invokeMethod(plain, "open");
        QTRY_VERIFY(plain->property("opened").toBool());
        QVERIFY(!saveScreenshot(QStringLiteral("gallery_dialog3_") + suffix).isEmpty());
        QMetaObject::invokeMethod(plain, "close");
        QTRY_VERIFY(!plain->property("visible").toBool());
        // Back to Open with the controls page, so the next theme starts from the same view.
        m_window->setProperty("displayMode", 0);
        showPage(QStringLiteral("controls"));
        QTRY_COMPARE(nav()->property("depth").toInt(), 1);
    }
    // The two themes really differ: the light background is light, the dark one dark.
    QVERIFY(qGray(backgrounds[0]) > 200);
    QVERIFY(qGray(backgrounds[1]) < 60);
    // Restores the light theme for any later test.
    call(m_window, "setDark", false);
}

void TestFluentUiGallery::routerExitEndsTheProgramWithItsCode_data()
{
    // code is the value given to the child process; seen is the exit status the test expects.
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("seen");
    QTest::newRow("closed normally") << 0 << 0;
    QTest::newRow("some code") << 7 << 7;
    // Only the low 8 bits of an exit status reach the parent: 931 = 3 × 256 + 163.
    QTest::newRow("restart (931 is 163 in 8 bits)") << 931 << 163;
}

void TestFluentUiGallery::routerExitEndsTheProgramWithItsCode()
{
    QFETCH(int, code);
    QFETCH(int, seen);
    // The child refuses a close, asks, and its positive answer ends the
    // program through FluRouter.exit(code).
    const auto result = TestSupport::runProcess(
        QCoreApplication::applicationDirPath() + QStringLiteral("/fluentui_runner"),
        {TestSupport::sourceDir() + QStringLiteral("/tests/qml/probes/ExitProbe.qml"), QString::number(code)}, 30000);
    // finished is false when the runner did not end within 30000 ms; its stderr becomes the
    // message.
    QVERIFY2(result.finished, result.standardError.constData());
    QCOMPARE(result.exitCode, seen);
}

void TestFluentUiGallery::moduleLoadsFromResourcesAndFromTheFolder_data()
{
    // filesOnly makes the runner load the module from a folder; prefix is the URL every loaded
    // file must start with.
    QTest::addColumn<bool>("filesOnly");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("embedded (no folder beside the runner)") << false << QStringLiteral("qrc:/qt/qml/FluentUI/");
    QTest::newRow("folder beside the program")
        << true << QUrl::fromLocalFile(TestSupport::binaryDir() + QStringLiteral("/bin/qml/FluentUI/")).toString();
}

void TestFluentUiGallery::moduleLoadsFromResourcesAndFromTheFolder()
{
    QFETCH(bool, filesOnly);
    QFETCH(QString, prefix);
    const QString runnerDir = QCoreApplication::applicationDirPath();
    // Precondition: no FluentUI folder sits beside the runner, so the embedded case cannot be
    // served from disk.
    QVERIFY(!QFileInfo::exists(runnerDir + QStringLiteral("/qml/FluentUI")));
    QStringList args{TestSupport::sourceDir() + QStringLiteral("/tests/qml/probes/ModuleProbe.qml")};
    // Points the runner at the build's bin/qml folder in files-only mode.
    if (filesOnly)
        args << QStringLiteral("--files-only") << TestSupport::binaryDir() + QStringLiteral("/bin/qml");
    const auto result = TestSupport::runProcess(runnerDir + QStringLiteral("/fluentui_runner"), args, 30000);
    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY2(result.exitCode == 0, result.standardError.constData());
    // The runner's stdout is split into lines, and empty lines are dropped.
    const QStringList lines = QString::fromUtf8(result.standardOutput).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList loaded;
    for (const QString &line : lines) {
        // Only lines with the 11-character "[fluentui] " prefix name a loaded URL; mid(11) removes
        // it, so "[fluentui] qrc:/qt/qml/FluentUI/FluWindow.qml" yields
        // "qrc:/qt/qml/FluentUI/FluWindow.qml".
        if (line.startsWith(QLatin1String("[fluentui] ")))
            loaded << line.mid(11);
    }
    // Both core files must have been loaded.
    QVERIFY(loaded.contains(prefix + QStringLiteral("FluWindow.qml")));
    QVERIFY(loaded.contains(prefix + QStringLiteral("FluNavigationView.qml")));
    // Every loaded URL must come from the expected source, so the two sources are never mixed.
    for (const QString &url : loaded)
        QVERIFY2(url.startsWith(prefix), qPrintable(url));
}

// QTEST_MAIN supplies main(), creating the application object and running the slots; the moc
// include is needed because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestFluentUiGallery)
#include "test_fluentui_gallery.moc"
