#pragma once
// The real main window in the test process: the window road with its
// services and the embedded QML, the capture log it writes to, and helpers
// to find, read and click its items.

#include "app/WindowRoad.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class SettingsHelper;

namespace WindowTest {

// Start-up steps the program takes before the application object exists.
void prepareProcess();
// The identity steps after it (settings path, version); the test process does
// not quit when its last window closes.
void prepareApplication();

// The capture log of this test process: every Qt message goes there.
class CaptureLog
{
public:
    explicit CaptureLog(const QString &dir);
    ~CaptureLog();
    QString path() const { return m_path; }
    // Lines written since the last call.
    QStringList takeNewLines();
    // Of those, the warnings, errors and fatal lines.
    QStringList takeProblems();

private:
    QString m_path;
    qint64 m_readTo = 0;
};

// One start of the window: settings, the window road, the main QML loaded,
// and the main window up with its splash gone.
class Session
{
public:
    explicit Session(const HarnessConfigs &configs = HarnessConfigs());
    // With waitForSplash false the session is up as soon as the window shows,
    // while its start-up splash still covers it: the splash is held at its
    // start (a busy machine may take longer to show the window than the
    // splash lasts) until releaseSplash().
    Session(const HarnessConfigs &configs, bool waitForSplash);
    ~Session();

    // Whether the main window came up within the time limit.
    bool isUp() const { return m_window != nullptr; }
    QQuickWindow *window() const { return m_window; }
    QObject *navigationView() const;
    // Lets a held splash run on to its end.
    void releaseSplash();
    WindowRoad &road() const { return *m_road; }
    // Closes the window and tears everything down now.
    void end();

private:
    std::unique_ptr<SettingsHelper> m_settings;
    std::unique_ptr<WindowRoad> m_road;
    QPointer<QQuickWindow> m_window;
};

// Makes the window the active one (keyboard input needs it); false when it
// did not become active in time.
bool activate(QQuickWindow *window);

// The index of the port-list entry of this port name (read by
// listEntryName), or -1.
int portEntryIndex(const QStringList &entries, const QString &name);

// The items under root, depth first.
QList<QQuickItem *> allItems(QQuickItem *root);
// The first visible item that matches.
QQuickItem *findItem(QQuickItem *root, const std::function<bool(QQuickItem *)> &match);
QQuickItem *findVisibleText(QQuickWindow *window, const QString &text);
QQuickItem *findByObjectName(QQuickWindow *window, const QString &name);
// Types the text into the window's focus item, one key event per character.
void typeText(QQuickWindow *window, const QString &text);
// A button of any kind (it has a clicked() signal and a text).
bool isButton(QQuickItem *item);
// Clicks the centre of the item with the left button.
void click(QQuickItem *item);
// The navigation-pane entry that shows this pane item.
QQuickItem *paneEntry(QObject *navigationView, QObject *paneItem);
// The pane items of a navigation view (items, then footer items).
QList<QObject *> paneItems(QObject *navigationView);
QVariant call(QObject *object, const char *method, const QVariantList &arguments = {});
// A popup by its object name (dialogs of the window and its pages).
QObject *findPopup(QQuickWindow *window, const QString &objectName);
// Shown (also while its opening transition runs).
bool isOpen(QObject *popup);
// Lets the transitions run out: a fixed pause, or with a window until no
// page stack of it moves pages any more.
void settle(QQuickWindow *window = nullptr);

// Whether the window's card (the navigation in front, the hidden page sets
// behind) lies still on the side it was last turned to: its turn has run out.
bool cardAtRest(QQuickWindow *window);

// A page's item by object name, Repeater delegates included (they hang off
// the page's items only, not its objects).
QQuickItem *findInPage(QQuickItem *page, const QString &objectName);
// Scrolls a scrollable page (its "flickable") until the item is in view,
// then clicks it.
void clickInPage(QQuickItem *page, QQuickItem *item);
// Scrolls a scrollable page until the item is in view; nothing else runs.
void scrollIntoView(QQuickItem *page, QQuickItem *item);
// A click as a person's reaches the program: the X server is told (its XTEST
// extension, on the display the test runs on) to move the pointer to the
// item's centre and press and release the left button. The program then
// takes it from the window system's queue, like any input a person gives:
// only when its event processing admits input (a wait that shuts input out
// holds it back), unlike click(), which hands the click to the window at
// once. Nothing else runs meanwhile. False, *error saying why, where the
// display or its extension cannot be reached.
bool xServerClick(QQuickItem *item, QString *error);

// Which state of the scene the window has drawn: a person clicks an item
// where a frame showed it, and an item just made visible is placed by its
// layout only when the next frame is polished (until then it lies where the
// layout last left it, over another item). mark() names the scene as it is
// now; drawn(mark) says whether a frame synchronised from it (or a later
// one) has been swapped to the screen since.
class DrawnFrames
{
public:
    explicit DrawnFrames(QQuickWindow *window);
    ~DrawnFrames();
    DrawnFrames(const DrawnFrames &) = delete;
    DrawnFrames &operator=(const DrawnFrames &) = delete;

    int mark() const;
    bool drawn(int mark) const;

private:
    struct Counts;
    std::shared_ptr<Counts> m_counts;
    std::unique_ptr<QObject> m_context;
};
// A QML expression evaluated in the page's context; a script error is
// printed as a warning (the capture log sees it).
QVariant evaluateInPage(QQuickItem *page, const QString &expression);
// Saves the window as tests/screenshots/<name>.png in the build tree.
bool saveScreenshot(QQuickWindow *window, const QString &name);
// How a text item lays its text out, beside how a plain Text of the same
// font, padding, line height, wrapping, eliding and width lays out the same
// characters: empty when the two agree (the item shows its text as written:
// no tag swallowed or turned into bold, no line break folded, no image put
// in), else what each gave.
QString differenceFromPlainText(QQuickItem *shown);

// What a file dialog of the program showed, filled in once it showed.
struct FileDialogAnswer
{
    bool shown = false;
    QString caption;
    QString startFile; // the file it proposed
    QStringList filters;
    QPointer<QObject> poll;
    // Answers no dialog any more.
    void stop();
};
// Answers the next (modal, widget) file dialog the program opens: types path
// into its name field and accepts it, or cancels it when path is empty. A
// file that exists is taken without the question whether to replace it.
std::shared_ptr<FileDialogAnswer> answerNextFileDialog(const QString &path);

} // namespace WindowTest

// The main of a window test: the program's start-up steps around the
// application object, then the test object.
#define VMX_WINDOW_TEST_MAIN(TestObject)                                                                              \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        WindowTest::prepareProcess();                                                                                  \
        QApplication app(argc, argv);                                                                                  \
        WindowTest::prepareApplication();                                                                              \
        TestObject test;                                                                                               \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
