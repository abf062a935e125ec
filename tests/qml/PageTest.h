#pragma once
// What a page test needs around one page of the real main window: a scratch
// folder, the capture log, a port folder published to the port catalogue with
// simulated gloves in it, the window session with its published services,
// the page opened as a person opens it, and the reads, clicks and typing
// inside that page.
//
//   WindowTest::PageTest t;              // a member of the test class
//   t.addGlove("COM5");
//   QVERIFY(t.start());
//   t.openFromPane("device_info", "设备信息查询", "deviceInfoPage");
//   t.click("deviceInfoQueryButton");
//   QCOMPARE(t.text("deviceInfoStatus"), ...);
//
// The helpers that check something (open, click, type, screenshot, no
// problems) record a failure with the Qt Test macros like any test function.

#include "tests/common/GlovePorts.h"
#include "tests/qml/WindowTestSupport.h"

#include <QTemporaryDir>
#include <QVariant>

#include <memory>
#include <vector>

namespace WindowTest {

class PageTest
{
public:
    static constexpr int kWaitMs = 20000;

    // Makes the scratch folder, opens the capture log there and publishes a
    // port folder of its own.
    PageTest();
    ~PageTest();

    PageTest(const PageTest &) = delete;
    PageTest &operator=(const PageTest &) = delete;

    bool isValid() const { return m_scratch.isValid(); }
    // A file or folder name inside the scratch folder (the folder itself for
    // an empty name).
    QString filePath(const QString &name = QString()) const;
    QString portDir() const { return m_ports->path(); }
    // Publishes another port folder (one a bench made) instead of its own.
    void usePortDir(const QString &dir);
    CaptureLog &log() { return *m_log; }

    // A simulated glove on <port folder>/<name>, on its own thread; kept
    // until end(). Null (and a failure recorded) when it did not open.
    GloveSimThread *addGlove(const QString &name);

    // Starts the window (ending one that runs); false when it did not come up.
    bool start(const HarnessConfigs &configs = HarnessConfigs());
    // Ends the window only; the gloves stay.
    void endWindow();
    // Ends the window, then the gloves.
    void end();

    Session &session() const { return *m_session; }
    QQuickWindow *window() const { return m_window; }
    QObject *navigationView() const { return m_session ? m_session->navigationView() : nullptr; }
    QObject *publishedObject(const QString &name) const;
    template <typename T>
    T *published(const QString &name) const
    {
        return qobject_cast<T *>(publishedObject(name));
    }

    // Opens a page through its entry in the navigation pane (by the entry's
    // key, checking its title), or pushed by URL on the navigation view; then
    // waits for the page (found by object name or title) and its transition.
    void openFromPane(const QString &key, const QString &title, const QString &pageName);
    void openUrl(const QString &url, const QString &pageName);
    // Waits for a page the window opened by itself.
    void waitForPage(const QString &pageName);
    // Opens a hidden page set as a person does (five clicks on the hidden
    // entry, the access code typed into its dialog) and waits until the set
    // has turned to the front; its first page is then the page.
    void openHiddenSet(const QString &code, const QString &firstPageName);
    QQuickItem *page() const { return m_page; }
    void setPage(QQuickItem *page) { m_page = page; }

    // An item of the page by object name, visible or not (Repeater delegates
    // hang off the page's items only, other objects off its object tree).
    QQuickItem *item(const QString &objectName) const;
    QObject *object(const QString &objectName) const;
    // Its "text", or "<no name>" when there is no such item.
    QString text(const QString &objectName) const;
    bool enabled(const QString &objectName) const;
    // A QML expression in the page's context ("page" is the page's id where
    // the page has one).
    QVariant evaluate(const QString &expression) const;
    // Waits until the item is visible and enabled, brings it into view and
    // clicks its centre.
    void click(const QString &objectName);
    // Clicks the field, waits for its keyboard focus, empties it and types.
    void typeInto(const QString &objectName, const QString &value);
    // Opens the combo box's list by its chevron and clicks the entry that
    // stands for the name (read by listEntryName, so "USB2" picks
    // "USB2 # 占用中"), as a person picks one.
    void pickEntry(const QString &boxName, const QString &name);
    // tests/screenshots/<name>.png in the build tree.
    void screenshot(const QString &name);
    // No warning, error or fatal line in the capture log since the last look.
    void expectNoProblems();

private:
    QTemporaryDir m_scratch;
    std::unique_ptr<GlovePorts> m_ports;
    std::unique_ptr<CaptureLog> m_log;
    std::vector<std::unique_ptr<GloveSimThread>> m_gloves;
    std::unique_ptr<Session> m_session;
    QQuickWindow *m_window = nullptr;
    QQuickItem *m_page = nullptr;
};

// The port names a port box lists, in order.
QStringList listedPorts(QQuickItem *box);
// What a port box shows in its field: the text of an editable box, else the
// selected entry.
QString shownText(QQuickItem *box);

} // namespace WindowTest
