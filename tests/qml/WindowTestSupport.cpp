/*
 * Drives the real main window inside the test process. Session builds the settings and the window
 * road, loads the QML, and waits for this engine's mainWindow to be exposed. It can either wait
 * out the start-up splash or hold it. CaptureLog reads the start-up log incrementally so tests can
 * look for warnings. The free functions walk the item tree depth first to find, read, scroll,
 * click and type into items, evaluate QML in a page and grab screenshots. click() hands the event
 * straight to the window, while xServerClick() goes through the X server. DrawnFrames follows
 * render signals, and answerNextFileDialog answers a widget file dialog from a polling timer.
 */
#include "tests/qml/WindowTestSupport.h"

#include "ble/BleSeams.h"
#include "sim/ble/SimBleBackend.h"

#include "foundation/AppIdentity.h"
#include "foundation/PrintableText.h"
#include "foundation/SettingsHelper.h"
#include "foundation/StartupLog.h"
#include "link/ListEntryName.h"
#include "platform/Platform.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibrary>
#include <QLineEdit>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QTimer>
#include <QtTest>

#include <atomic>

namespace WindowTest {

void prepareProcess()
{
    Platform::applyStartupEnvironment();
}

void prepareApplication()
{
    AppIdentity::apply();
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

CaptureLog::CaptureLog(const QString &dir)
{
    // The path is read back from StartupLog after opening, so the capture log is whatever file
    // StartupLog chose in dir.
    StartupLog::open(dir);
    m_path = StartupLog::currentPath();
}

CaptureLog::~CaptureLog()
{
    StartupLog::close();
}

// Reopens the file on each call and reads from the offset the previous call left, so each byte is
// returned once. Example: after a first read of 120 bytes, m_readTo is 120 and the next call
// starts there. A file that cannot be opened gives an empty list and leaves the offset alone.
QStringList CaptureLog::takeNewLines()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    file.seek(m_readTo);
    const QByteArray data = file.readAll();
    // Counted in bytes, not characters, so the offset stays right when lines hold multi-byte UTF-8
    // text.
    m_readTo += data.size();
    return QString::fromUtf8(data).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Consumes the new lines, so lines that are not problems are gone for later callers too. Only
// lines starting with [WARN], [CRIT] or [FATAL] are kept.
QStringList CaptureLog::takeProblems()
{
    QStringList problems;
    for (const QString &line : takeNewLines()) {
        if (line.startsWith(QLatin1String("[WARN]")) || line.startsWith(QLatin1String("[CRIT]"))
            || line.startsWith(QLatin1String("[FATAL]")))
            problems << line;
    }
    return problems;
}

namespace {

// Pauses or resumes the start-up splash's animation; false while the window
// shows no splash.
bool holdSplash(QQuickWindow *window, bool held)
{
    // The splash is the item a Loader named bootSplash has loaded, and the animation sits inside
    // it. Each step gives null when its part is absent. The result is true only when an animation
    // was found and its paused property took the value.
    QQuickItem *loader = findByObjectName(window, QStringLiteral("bootSplash"));
    QObject *splash = loader ? loader->property("item").value<QObject *>() : nullptr;
    QObject *animation = splash ? splash->findChild<QObject *>(QStringLiteral("bootSplashAnimation")) : nullptr;
    return animation && animation->setProperty("paused", held);
}

} // namespace

Session::Session(const HarnessConfigs &configs)
    : Session(configs, true)
{
}

Session::Session(const HarnessConfigs &configs, bool waitForSplash)
{
    // The test machines have no Bluetooth adapter: unless a test brings its
    // own simulated gloves, the window's Bluetooth services hear an empty
    // simulated air (Qt Bluetooth would only warn that BlueZ is missing).
    if (!BleBackends::installed()) {
        // Created once and reused by every later Session. It is installed only when no backend is
        // there yet, so gloves a test installed first are kept.
        static SimBleBackend *const emptyAir = new SimBleBackend; // for the rest of the process
        BleBackends::install(emptyAir);
    }
    // The settings are initialised before the road is built, because the road is handed the
    // SettingsHelper pointer; end() later drops the road before these settings.
    m_settings = std::make_unique<SettingsHelper>();
    m_settings->init();
    m_road = std::make_unique<WindowRoad>(m_settings.get(), configs);
    m_road->load();
    QQmlApplicationEngine *engine = &m_road->engine();
    bool splashHeld = false;
    // Polls every top-level window until this engine's window named mainWindow is exposed, so a
    // window from another engine is never taken. On timeout the macro records a failure and
    // returns from the constructor, leaving m_window null, so isUp() is false.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (QWindow *w : QGuiApplication::allWindows()) {
                auto *quick = qobject_cast<QQuickWindow *>(w);
                if (!quick || quick->objectName() != QLatin1String("mainWindow") || qmlEngine(quick) != engine)
                    continue;
                // Held as soon as the window is there, before it is shown: a
                // busy machine may take longer to show it than the splash lasts.
                if (!waitForSplash && !splashHeld)
                    splashHeld = holdSplash(quick, true);
                if (quick->isExposed()) {
                    m_window = quick;
                    return true;
                }
            }
            return false;
        }(),
        20000);
    // Failing to hold the splash counts as a failure even when the window came up.
    if (!waitForSplash)
        QVERIFY2(splashHeld, "the start-up splash was not there to hold");
    // Without a window there is nothing to wait for. With waitForSplash false the session is ready
    // now, and the splash stays held until releaseSplash().
    if (!m_window || !waitForSplash)
        return;
    // Waits up to 20 s for the window's bootSplashVisible property to turn false.
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->property("bootSplashVisible").toBool(), 20000);
    // Keyboard input reaches the active window only. Each window test has
    // an X server of its own, so nothing takes the activation away again.
    QVERIFY(activate(m_window));
}

Session::~Session()
{
    end();
}

// Resetting an empty pointer does nothing, so end() may run again from the destructor. m_window is
// a QPointer and reads null once the window object is destroyed.
void Session::end()
{
    m_road.reset();
    m_settings.reset();
}

// Does nothing useful once the splash has gone: holdSplash then finds no animation and its false
// result is ignored.
void Session::releaseSplash()
{
    if (m_window)
        holdSplash(m_window, false);
}

// navigationView is a property the main QML sets on the window; null before the window is up.
QObject *Session::navigationView() const
{
    return m_window ? m_window->property("navigationView").value<QObject *>() : nullptr;
}

bool activate(QQuickWindow *window)
{
    // requestActivate only asks the window system; qWaitForWindowActive then waits up to 2 s for
    // the activation to arrive.
    window->requestActivate();
    return QTest::qWaitForWindowActive(window, 2000);
}

// Entries carry more than the name, so each is reduced with listEntryName before comparing, and
// the first match wins: "USB2" finds "USB2 # 占用中".
int portEntryIndex(const QStringList &entries, const QString &name)
{
    for (int i = 0; i < entries.size(); ++i)
        if (listEntryName(entries.at(i)) == name)
            return i;
    return -1;
}

// Pre-order recursion: a parent comes before its children, and children come in childItems()
// order; hidden items are included.
QList<QQuickItem *> allItems(QQuickItem *root)
{
    QList<QQuickItem *> items;
    if (!root)
        return items;
    items << root;
    for (QQuickItem *child : root->childItems())
        items << allItems(child);
    return items;
}

// The whole tree is collected first, then match is tried only on visible items, so the first
// visible match in depth-first order is returned.
QQuickItem *findItem(QQuickItem *root, const std::function<bool(QQuickItem *)> &match)
{
    for (QQuickItem *item : allItems(root)) {
        if (item->isVisible() && match(item))
            return item;
    }
    return nullptr;
}

// Also requires a width above zero and an opacity above zero, so text laid out to nothing or faded
// out is passed over.
QQuickItem *findVisibleText(QQuickWindow *window, const QString &text)
{
    return findItem(window->contentItem(), [&](QQuickItem *item) {
        const QVariant value = item->property("text");
        return value.isValid() && value.toString() == text && item->width() > 0 && item->opacity() > 0;
    });
}

QQuickItem *findByObjectName(QQuickWindow *window, const QString &name)
{
    return findItem(window->contentItem(), [&](QQuickItem *item) { return item->objectName() == name; });
}

// A digit gets its own key code (for '7', Key_0 + 7 is Key_7) for fields that react to key codes.
// Any other character goes as Key_unknown carrying its text. Each character is one press and one
// release sent to the window, which routes them to its focus item.
void typeText(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text) {
        const Qt::Key key = c.isDigit() ? Qt::Key(Qt::Key_0 + c.digitValue()) : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Press, window, key, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, window, key, QString(c), Qt::NoModifier);
    }
}

// Decided by shape only: an item lacking a text or checkable property is not a button, even if it
// has a clicked() signal.
bool isButton(QQuickItem *item)
{
    return item->metaObject()->indexOfSignal("clicked()") >= 0 && item->property("text").isValid()
           && item->property("checkable").isValid();
}

// A null item records a failure and returns. The event goes straight to the window at the item's
// centre in scene coordinates, without scrolling, so an item out of view is clicked where it lies.
void click(QQuickItem *item)
{
    QVERIFY(item);
    const QPointF center = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, center.toPoint());
}

// Entries drawn by the view expose the pane item they show as their entry property; entries with
// zero width are passed over.
QQuickItem *paneEntry(QObject *navigationView, QObject *paneItem)
{
    auto *view = qobject_cast<QQuickItem *>(navigationView);
    return findItem(view, [&](QQuickItem *item) {
        const QVariant entry = item->property("entry");
        return entry.isValid() && entry.value<QObject *>() == paneItem && item->width() > 0;
    });
}

// At most two arguments are passed and any further ones are dropped. The method must take and
// return QVariant, as QML functions do. On failure a warning is logged and an invalid QVariant is
// returned.
QVariant call(QObject *object, const char *method, const QVariantList &arguments)
{
    QVariant result;
    const QVariant a = arguments.value(0);
    const QVariant b = arguments.value(1);
    bool ok = false;
    switch (arguments.size()) {
    case 0:
        ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result));
        break;
    case 1:
        ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, a));
        break;
    default:
        ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, a),
                                       Q_ARG(QVariant, b));
        break;
    }
    if (!ok)
        qWarning("cannot call %s", method);
    return result;
}

// getItems is called on the view and returns a list; each element becomes its QObject, or null
// when it is none.
QList<QObject *> paneItems(QObject *navigationView)
{
    QList<QObject *> items;
    const QVariant list = call(navigationView, "getItems");
    for (const QVariant &entry : list.toList())
        items << entry.value<QObject *>();
    return items;
}

// The window's own object children are searched first. Every item's children are then searched in
// depth-first order.
QObject *findPopup(QQuickWindow *window, const QString &objectName)
{
    const QList<QObject *> found = window->findChildren<QObject *>(objectName);
    for (QObject *object : found) {
        if (object->inherits("QQuickPopup"))
            return object;
    }
    // Popups of pages hang off the page's items.
    for (QQuickItem *item : allItems(window->contentItem())) {
        for (QObject *child : item->findChildren<QObject *>(objectName)) {
            if (child->inherits("QQuickPopup"))
                return child;
        }
    }
    return nullptr;
}

bool isOpen(QObject *popup)
{
    return popup && popup->property("visible").toBool();
}

// Without a window, only a fixed 400 ms pause is taken. With one, it polls up to 10 s until no
// StackView reports busy, then pauses 150 ms more.
void settle(QQuickWindow *window)
{
    // Page and dialog transitions take input only once they have run.
    if (!window) {
        QTest::qWait(400);
        return;
    }
    // A page stack takes no input while it moves pages.
    QTRY_VERIFY_WITH_TIMEOUT(
        [window] {
            for (QQuickItem *item : allItems(window->contentItem())) {
                if (item->inherits("QQuickStackView") && item->property("busy").toBool())
                    return false;
            }
            return true;
        }(),
        10000);
    QTest::qWait(150);
}

// Only the first Flipable in depth-first order is looked at, and a window without one gives false.
// The angle must equal 0 or 180 exactly, so 179.9 still counts as turning.
bool cardAtRest(QQuickWindow *window)
{
    // The card turns its angle to 180 (hidden side shown) or back to 0.
    for (QQuickItem *item : allItems(window->contentItem())) {
        if (item->inherits("QQuickFlipable")) {
            const double restAngle = item->property("flipped").toBool() ? 180.0 : 0.0;
            return item->property("angle").toDouble() == restAngle;
        }
    }
    return false;
}

// Unlike findItem, visibility is not checked, so hidden items and Repeater delegates are found
// too; a null page gives null.
QQuickItem *findInPage(QQuickItem *page, const QString &objectName)
{
    if (!page)
        return nullptr;
    for (QQuickItem *candidate : allItems(page))
        if (candidate->objectName() == objectName)
            return candidate;
    return nullptr;
}

// Puts the item's top a third of the way down the view, clamped to the scrollable range. Example:
// item at content y 900, view height 600, content height 2000 gives 900 - 200 = 700 within
// 0..1400, so contentY is 700. A page without a flickable property is left as it is.
void scrollIntoView(QQuickItem *page, QQuickItem *item)
{
    QObject *flick = page ? page->property("flickable").value<QObject *>() : nullptr;
    if (!flick || !item)
        return;
    auto *content = flick->property("contentItem").value<QQuickItem *>();
    const QPointF inContent = item->mapToItem(content, QPointF(0, 0));
    const qreal height = flick->property("height").toReal();
    const qreal maxY = qMax(0.0, flick->property("contentHeight").toReal() - height);
    flick->setProperty("contentY", qBound(0.0, inContent.y() - height / 3, maxY));
}

// Events are processed after scrolling so the moved content is in place before the centre is
// mapped. They are processed again after the click so its handlers have run before the caller
// reads the page.
void clickInPage(QQuickItem *page, QQuickItem *item)
{
    scrollIntoView(page, item);
    QCoreApplication::processEvents();
    click(item);
    QCoreApplication::processEvents();
}

struct DrawnFrames::Counts
{
    // The syncs are counted where the renderer runs them (the render thread
    // while the window's thread is held, or the window's thread itself).
    std::atomic<int> synced{0};
    std::atomic<int> swappedFrom{0}; // the sync the last swapped frame was drawn from
};

// The lambdas hold their own shared_ptr to the counts, and the connections belong to m_context, so
// destroying DrawnFrames disconnects them. Direct connections run the handlers on whichever thread
// renders.
DrawnFrames::DrawnFrames(QQuickWindow *window)
    : m_counts(std::make_shared<Counts>())
    , m_context(std::make_unique<QObject>())
{
    const std::shared_ptr<Counts> counts = m_counts;
    QObject::connect(window, &QQuickWindow::afterSynchronizing, m_context.get(), [counts] { ++counts->synced; },
                     Qt::DirectConnection);
    QObject::connect(window, &QQuickWindow::frameSwapped, m_context.get(),
                     [counts] { counts->swappedFrom = counts->synced.load(); }, Qt::DirectConnection);
}

DrawnFrames::~DrawnFrames() = default;

int DrawnFrames::mark() const
{
    return m_counts->synced.load();
}

// Example: mark() returns 5; the next sync makes synced 6, the swap of that frame sets swappedFrom
// to 6, and drawn(5) becomes true.
bool DrawnFrames::drawn(int mark) const
{
    return m_counts->swappedFrom.load() > mark;
}

// Unlike clickThroughServer, it opens and closes a display connection on every call and only
// flushes, so it can return before the server has handled the events. The libraries are static
// QLibrary objects, loaded on the first resolve and kept.
bool xServerClick(QQuickItem *item, QString *error)
{
    // The X library and its test extension, found as the program would find
    // them (no headers needed: the few calls are declared here).
    using OpenDisplay = void *(*)(const char *);
    using CloseDisplay = int (*)(void *);
    using Flush = int (*)(void *);
    using QueryExtension = int (*)(void *, int *, int *, int *, int *);
    using FakeMotion = int (*)(void *, int, int, int, unsigned long);
    using FakeButton = int (*)(void *, unsigned int, int, unsigned long);
    static QLibrary x11(QStringLiteral("X11"), 6);
    static QLibrary xtst(QStringLiteral("Xtst"), 6);
    const auto openDisplay = reinterpret_cast<OpenDisplay>(x11.resolve("XOpenDisplay"));
    const auto closeDisplay = reinterpret_cast<CloseDisplay>(x11.resolve("XCloseDisplay"));
    const auto flush = reinterpret_cast<Flush>(x11.resolve("XFlush"));
    const auto queryExtension = reinterpret_cast<QueryExtension>(xtst.resolve("XTestQueryExtension"));
    const auto fakeMotion = reinterpret_cast<FakeMotion>(xtst.resolve("XTestFakeMotionEvent"));
    const auto fakeButton = reinterpret_cast<FakeButton>(xtst.resolve("XTestFakeButtonEvent"));
    // When a resolve fails, the libraries' errorString values say which one did not load.
    if (!openDisplay || !closeDisplay || !flush || !queryExtension || !fakeMotion || !fakeButton) {
        *error = QStringLiteral("the X library or its test extension is missing: %1 %2")
                     .arg(x11.errorString(), xtst.errorString());
        return false;
    }
    if (!item || !item->window()) {
        *error = QStringLiteral("no item in a window to click");
        return false;
    }
    void *display = openDisplay(nullptr);
    if (!display) {
        *error = QStringLiteral("the display %1 cannot be opened").arg(qEnvironmentVariable("DISPLAY"));
        return false;
    }
    int event = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // The connection is closed on this path and after the click, so none is kept between calls.
    if (!queryExtension(display, &event, &errorBase, &major, &minor)) {
        closeDisplay(display);
        *error = QStringLiteral("the X server has no XTEST extension");
        return false;
    }
    const QPoint at = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    constexpr unsigned int kLeftButton = 1;
    fakeMotion(display, -1, at.x(), at.y(), 0);
    fakeButton(display, kLeftButton, 1, 0);
    fakeButton(display, kLeftButton, 0, 0);
    flush(display);
    closeDisplay(display);
    return true;
}

// The page is both the context and the this object, so ids the page can see resolve. After an
// error the warning is logged and whatever evaluate returned is passed on.
QVariant evaluateInPage(QQuickItem *page, const QString &expression)
{
    QQmlExpression script(qmlContext(page), page, expression);
    const QVariant value = script.evaluate();
    if (script.hasError())
        qWarning("%s", qPrintable(script.error().toString()));
    return value;
}

// The build folder comes from VMX_BINARY_DIR, falling back to the system temp folder, and the
// screenshots folder is created when missing; the result is whether the image was saved.
bool saveScreenshot(QQuickWindow *window, const QString &name)
{
    const QString path = QDir(qEnvironmentVariable("VMX_BINARY_DIR", QDir::tempPath()))
                             .filePath(QStringLiteral("tests/screenshots/%1.png").arg(name));
    QDir().mkpath(QFileInfo(path).path());
    return window->grabWindow().save(path);
}

// Builds a hidden Text in plain format in the shown item's engine and copies over each listed
// property the shown item has; the others keep Text defaults. The size, line count and textFormat
// of both are then compared. The reference is parented into the window's content so it is laid
// out, and the unique_ptr deletes it on return.
QString differenceFromPlainText(QQuickItem *shown)
{
    if (!shown)
        return QStringLiteral("no text item");
    QQmlComponent plain(qmlEngine(shown));
    plain.setData("import QtQuick\nText { textFormat: Text.PlainText; visible: false }", QUrl());
    std::unique_ptr<QObject> made(plain.create());
    auto *reference = qobject_cast<QQuickItem *>(made.get());
    if (!reference)
        return plain.errorString();
    reference->setParentItem(shown->window() ? shown->window()->contentItem() : nullptr);
    for (const char *name : {"font", "padding", "lineHeight", "wrapMode", "elide", "width", "text"}) {
        const QVariant value = shown->property(name);
        if (value.isValid())
            reference->setProperty(name, value);
    }
    const auto layout = [](QQuickItem *text) {
        return QStringLiteral("%1 x %2 in %3 lines, format %4")
            .arg(text->property("contentWidth").toDouble(), 0, 'f', 1)
            .arg(text->property("contentHeight").toDouble(), 0, 'f', 1)
            .arg(text->property("lineCount").toInt())
            .arg(text->property("textFormat").toInt());
    };
    const QString shownLayout = layout(shown);
    const QString plainLayout = layout(reference);
    if (shownLayout == plainLayout)
        return QString();
    return QStringLiteral("\"%1\" shown %2, as plain text %3")
        .arg(escapeControlCharacters(shown->property("text").toString()), shownLayout, plainLayout);
}

// Schedules the timer's deletion so no further dialog is answered. After the timer has answered
// and deleted itself, poll is null and nothing happens.
void FileDialogAnswer::stop()
{
    if (poll)
        poll->deleteLater();
}

// The parentless timer fires every 20 ms from the event loop, including the loop a modal dialog
// runs. Its first tick that finds an active modal QFileDialog stops and deletes the timer. That
// tick records what the dialog showed, then cancels, or fills in the name and accepts. The
// lambda's copy of answer keeps the record alive.
std::shared_ptr<FileDialogAnswer> answerNextFileDialog(const QString &path)
{
    auto answer = std::make_shared<FileDialogAnswer>();
    auto *poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, answer, path] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll->stop();
        poll->deleteLater();
        answer->shown = true;
        answer->caption = dialog->windowTitle();
        answer->startFile = dialog->selectedFiles().value(0);
        answer->filters = dialog->nameFilters();
        if (path.isEmpty()) {
            static_cast<QDialog *>(dialog)->reject();
            return;
        }
        dialog->setOption(QFileDialog::DontConfirmOverwrite);
        // Typed into the name field, as a person would.
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(path);
        static_cast<QDialog *>(dialog)->accept();
    });
    answer->poll = poll;
    poll->start();
    return answer;
}

} // namespace WindowTest
