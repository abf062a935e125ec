/*
 * Drives the application's QML pages in a test window. PageTest owns a scratch directory, a
 * capture log, a GlovePorts folder where simulated gloves are published, and a Session that brings
 * the window up. start creates the session and window; the open methods navigate, and waitForPage
 * finds the visible page item that item, text, click and the other lookups then search. m_page is
 * cleared at the start of each navigation so lookups never reach a page left behind. Destruction
 * ends the session, then the gloves, then the log and the port folder.
 */
#include "tests/qml/PageTest.h"

#include "link/ListEntryName.h"
#include "sim/glove/GloveSimThread.h"

#include <QCoreApplication>
#include <QtTest>

namespace WindowTest {

namespace {

// Invisible items never match, so a page still in the tree but hidden is skipped; a page matches
// by objectName or by its title property.
bool isPage(QQuickItem *item, const QString &name)
{
    return item->isVisible()
           && (item->objectName() == name || item->property("title").toString() == name);
}

// The nearest flickable around the item, or the page's own.
QObject *flickableAround(QQuickItem *page, QQuickItem *item)
{
    // The page's own flickable property wins; otherwise ancestors are walked outward and the first
    // QQuickFlickable is returned, or null when there is none.
    if (QObject *own = page ? page->property("flickable").value<QObject *>() : nullptr)
        return own;
    for (QQuickItem *parent = item->parentItem(); parent; parent = parent->parentItem()) {
        if (parent->inherits("QQuickFlickable"))
            return parent;
    }
    return nullptr;
}

} // namespace

PageTest::PageTest()
{
    // The log is written into the scratch directory, and ports are published in its "ports"
    // subfolder.
    m_log = std::make_unique<CaptureLog>(m_scratch.path());
    usePortDir(filePath(QStringLiteral("ports")));
}

PageTest::~PageTest()
{
    // end() destroys the session and the gloves, which were opened from m_ports, before the log
    // and the port folder go.
    end();
    m_log.reset();
    m_ports.reset();
}

QString PageTest::filePath(const QString &name) const
{
    // An empty name gives the scratch directory itself.
    return name.isEmpty() ? m_scratch.path() : m_scratch.filePath(name);
}

void PageTest::usePortDir(const QString &dir)
{
    m_ports.reset(); // the folder before is no longer published
    m_ports = std::make_unique<GlovePorts>(dir);
}

GloveSimThread *PageTest::addGlove(const QString &name)
{
    QString error;
    // On failure, qFail records the test failure with the error text but does not leave the
    // calling test, so callers must check for null.
    auto glove = m_ports->openGlove(name, &error);
    if (!glove) {
        QTest::qFail(qPrintable(error), __FILE__, __LINE__);
        return nullptr;
    }
    // The gloves stay alive in m_gloves until end(), which bounds how long the returned pointer is
    // valid.
    m_gloves.push_back(std::move(glove));
    return m_gloves.back().get();
}

bool PageTest::start(const HarnessConfigs &configs)
{
    // Any previous window is ended first. A session that is not up stays stored while m_window
    // remains null.
    endWindow();
    m_session = std::make_unique<Session>(configs);
    if (!m_session->isUp())
        return false;
    m_window = m_session->window();
    return true;
}

void PageTest::endWindow()
{
    // Both pointers refer into the session's window, so they are cleared before the session is
    // destroyed.
    m_page = nullptr;
    m_window = nullptr;
    m_session.reset();
}

void PageTest::end()
{
    endWindow();
    m_gloves.clear();
}

QObject *PageTest::publishedObject(const QString &name) const
{
    // Null when no session has been started.
    return m_session ? m_session->road().published(name) : nullptr;
}

void PageTest::openFromPane(const QString &key, const QString &title, const QString &pageName)
{
    m_page = nullptr;
    QObject *navigation = navigationView();
    QVERIFY(navigation);
    QObject *entry = nullptr;
    // With no break, the last item carrying the key wins; its title is then checked before the
    // click.
    for (QObject *candidate : paneItems(navigation)) {
        if (candidate->property("key").toString() == key)
            entry = candidate;
    }
    QVERIFY2(entry, qPrintable(key));
    QCOMPARE(entry->property("title").toString(), title);
    QQuickItem *button = paneEntry(navigation, entry);
    QVERIFY2(button, qPrintable(key));
    WindowTest::click(button);
    waitForPage(pageName);
}

void PageTest::openUrl(const QString &url, const QString &pageName)
{
    m_page = nullptr;
    QObject *navigation = navigationView();
    QVERIFY(navigation);
    QVariant pushed;
    // QVERIFY here only checks that push was dispatched, with the URL and an empty second
    // argument; waitForPage confirms the page appeared.
    QVERIFY(QMetaObject::invokeMethod(navigation, "push", Q_RETURN_ARG(QVariant, pushed),
                                      Q_ARG(QVariant, QVariant(QUrl(url))), Q_ARG(QVariant, QVariant())));
    waitForPage(pageName);
}

void PageTest::openHiddenSet(const QString &code, const QString &firstPageName)
{
    QVERIFY(m_window);
    QObject *dialog = findPopup(m_window, QStringLiteral("accessDialog"));
    QVERIFY(dialog);
    QQuickItem *hotspot = findByObjectName(m_window, QStringLiteral("hiddenEntryHotspot"));
    QVERIFY(hotspot);
    // Five clicks, 8 px in from the hotspot's left edge and at half its height, are expected to
    // open the access dialog.
    for (int i = 0; i < 5; ++i)
        QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier,
                          hotspot->mapToScene(QPointF(8, hotspot->height() / 2)).toPoint());
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(dialog), kWaitMs);
    QQuickItem *box = nullptr;
    // The code box is found by its placeholder text, and typing waits for its focus because key
    // events go to the focused item.
    QTRY_VERIFY_WITH_TIMEOUT((box = findItem(m_window->contentItem(), [](QQuickItem *item) {
                                  return item->property("placeholderText").toString() == QStringLiteral("请输入密码");
                              })),
                             kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(box->hasActiveFocus(), kWaitMs);
    typeText(m_window, code);
    WindowTest::click(dialog->property("buttonPositive").value<QQuickItem *>());
    // After confirming, the window must report its hidden side as shown, then the first page must
    // appear and the card come to rest.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->property("hiddenSideShown").toBool(), kWaitMs);
    waitForPage(firstPageName);
    QTRY_VERIFY_WITH_TIMEOUT(cardAtRest(m_window), kWaitMs);
}

void PageTest::waitForPage(const QString &pageName)
{
    m_page = nullptr;
    QVERIFY(m_window);
    // Retried until the timeout because the page can appear after an animation; settle then lets
    // the window finish before lookups.
    QTRY_VERIFY2_WITH_TIMEOUT((m_page = findItem(m_window->contentItem(),
                                                 [&](QQuickItem *candidate) { return isPage(candidate, pageName); })),
                              qPrintable(pageName), kWaitMs);
    settle(m_window);
}

QQuickItem *PageTest::item(const QString &objectName) const
{
    // findInPage is tried first; otherwise the page's own QObject children are searched by name.
    if (QQuickItem *found = findInPage(m_page, objectName))
        return found;
    return m_page ? m_page->findChild<QQuickItem *>(objectName) : nullptr;
}

QObject *PageTest::object(const QString &objectName) const
{
    if (QQuickItem *found = item(objectName))
        return found;
    // Falls back to non-item objects, which item() cannot return.
    return m_page ? m_page->findChild<QObject *>(objectName) : nullptr;
}

QString PageTest::text(const QString &objectName) const
{
    QQuickItem *found = item(objectName);
    // A missing item yields "<no name>", so a comparison fails with a readable message instead of
    // crashing.
    return found ? found->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
}

bool PageTest::enabled(const QString &objectName) const
{
    QQuickItem *found = item(objectName);
    return found && found->isEnabled();
}

QVariant PageTest::evaluate(const QString &expression) const
{
    return evaluateInPage(m_page, expression);
}

void PageTest::click(const QString &objectName)
{
    QQuickItem *target = item(objectName);
    QVERIFY2(target, qPrintable(objectName));
    QTRY_VERIFY2_WITH_TIMEOUT(target->isVisible() && target->isEnabled(), qPrintable(objectName), kWaitMs);
    const auto centre = [target] {
        return target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    };
    // When the centre is outside the window, the nearest flickable scrolls so the target's top
    // sits a third of its height below the top, clamped to [0, contentHeight − height]. Example:
    // height 600, target at content y 1000, contentHeight 1500: 1000 − 200 = 800, within the
    // maximum 900.
    if (!m_window->contentItem()->contains(centre())) {
        if (QObject *flick = flickableAround(m_page, target)) {
            const QPointF inContent =
                target->mapToItem(flick->property("contentItem").value<QQuickItem *>(), QPointF(0, 0));
            const qreal height = flick->property("height").toReal();
            const qreal maxY = qMax(0.0, flick->property("contentHeight").toReal() - height);
            flick->setProperty("contentY", qBound(0.0, inContent.y() - height / 3, maxY));
            QCoreApplication::processEvents();
        }
    }
    QVERIFY2(m_window->contentItem()->contains(centre()), qPrintable(objectName + QStringLiteral(" is off screen")));
    WindowTest::click(target);
    QCoreApplication::processEvents();
}

void PageTest::pickEntry(const QString &boxName, const QString &name)
{
    QQuickItem *box = item(boxName);
    QVERIFY2(box, qPrintable(boxName));
    QObject *popup = box->property("popup").value<QObject *>();
    QVERIFY(popup);
    // The chevron opens the list (the rest of an editable box is its text field).
    QQuickItem *chevron = box->property("indicator").value<QQuickItem *>();
    QVERIFY(chevron);
    clickInPage(m_page, chevron);
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(popup), kWaitMs);
    QQuickItem *list = popup->property("contentItem").value<QQuickItem *>();
    QVERIFY(list);
    QQuickItem *entry = nullptr;
    QTRY_VERIFY2_WITH_TIMEOUT((entry = findItem(list, [&](QQuickItem *candidate) {
                                   // Matches by listed name, and a zero width skips delegates that
                                   // are not yet laid out.
                                   return listEntryName(candidate->property("text").toString()) == name
                                          && candidate->width() > 0;
                               })) != nullptr,
                              qPrintable(boxName + QStringLiteral(" lists no ") + name), kWaitMs);
    QTest::qWait(200); // the list's opening animation
    // A long list shows a part of its entries (scrolled to the one shown in
    // the box): the entry is brought into view first, as a person scrolls.
    const qreal top = entry->mapToItem(list, QPointF(0, 0)).y();
    // An entry outside the list is centred: contentY grows by top − (listHeight − entryHeight)/2,
    // clamped to [originY, originY + max(0, contentHeight − height)]. Example: list 400, entry 40,
    // top 500, contentY 0: 0 + 500 − 180 = 320, leaving the entry's top at 180.
    if (top < 0 || top + entry->height() > list->height()) {
        const qreal originY = list->property("originY").toReal();
        const qreal lowest = originY + qMax(0.0, list->property("contentHeight").toReal() - list->height());
        const qreal contentY = list->property("contentY").toReal() + top - (list->height() - entry->height()) / 2;
        list->setProperty("contentY", qBound(originY, contentY, lowest));
        QCoreApplication::processEvents();
    }
    WindowTest::click(entry);
    QTRY_VERIFY_WITH_TIMEOUT(!isOpen(popup), kWaitMs);
}

void PageTest::typeInto(const QString &objectName, const QString &value)
{
    click(objectName);
    QQuickItem *field = item(objectName);
    QVERIFY2(field, qPrintable(objectName));
    QTRY_VERIFY2(field->hasActiveFocus(), qPrintable(objectName));
    // Ctrl+A then Delete clear any existing text, so the final comparison expects exactly the
    // typed value.
    QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_window, Qt::Key_Delete);
    typeText(m_window, value);
    QCOMPARE(field->property("text").toString(), value);
}

void PageTest::screenshot(const QString &name)
{
    QVERIFY(m_window);
    QVERIFY(saveScreenshot(m_window, name));
}

void PageTest::expectNoProblems()
{
    const QStringList problems = m_log->takeProblems();
    // Fails with every captured problem listed, one per line.
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

QStringList listedPorts(QQuickItem *box)
{
    QStringList names;
    // Each row's text comes from textAt and is reduced to its port name with listEntryName.
    const int count = box->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QString text;
        QMetaObject::invokeMethod(box, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, i));
        names << listEntryName(text);
    }
    return names;
}

QString shownText(QQuickItem *box)
{
    // An editable box shows its edit text, while a non-editable one shows its display text.
    return box->property(box->property("editable").toBool() ? "editText" : "displayText").toString();
}

} // namespace WindowTest
