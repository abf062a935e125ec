/*
 * Sends a real left click through the X server. The X11 and XTest libraries are loaded with dlopen
 * on first use and their entry points are looked up by name. One display connection is then opened
 * and kept in a function-local static for the rest of the process. clickThroughServer maps the
 * item's centre to global coordinates, scales it to device pixels, moves the pointer there,
 * presses and releases, then syncs. A failure while building the link is kept as a message and
 * returned by every later call, so loading is attempted only once.
 */
#include "tests/qml/ServerClick.h"

#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>

#include <dlfcn.h>

namespace WindowTest {

namespace {

// The few entry points used, as the libraries export them (a Display is
// passed through as an opaque pointer).
using OpenDisplay = void *(*)(const char *name);
using Flush = int (*)(void *display);
using Sync = int (*)(void *display, int discard);
using QueryTest = int (*)(void *display, int *eventBase, int *errorBase, int *major, int *minor);
using FakeMotion = int (*)(void *display, int screen, int x, int y, unsigned long delay);
using FakeButton = int (*)(void *display, unsigned int button, int isPress, unsigned long delay);

// display is non-null only when the libraries loaded, every entry point resolved, the display
// opened and the server answered the test query; otherwise error says which step failed, and
// callers look at display alone.
struct ServerLink
{
    void *display = nullptr;
    Flush flush = nullptr;
    Sync sync = nullptr;
    FakeMotion motion = nullptr;
    FakeButton button = nullptr;
    QString error;
};

// Opened once for the process (kept to its end: the server goes with it).
const ServerLink &serverLink()
{
    // The lambda runs once under static-local initialisation; a failed result is cached as well,
    // so a missing server is not looked for again.
    static const ServerLink link = [] {
        ServerLink made;
        // RTLD_NOW resolves the library's symbols at load time, so a broken library fails here
        // rather than at the first call; RTLD_LOCAL keeps its symbols out of the global lookup.
        void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void *xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11 || !xtst) {
            made.error = QStringLiteral("libX11.so.6 or libXtst.so.6 did not load: %1")
                             .arg(QString::fromLocal8Bit(dlerror()));
            return made;
        }
        const auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
        made.flush = reinterpret_cast<Flush>(dlsym(x11, "XFlush"));
        made.sync = reinterpret_cast<Sync>(dlsym(x11, "XSync"));
        const auto query = reinterpret_cast<QueryTest>(dlsym(xtst, "XTestQueryExtension"));
        made.motion = reinterpret_cast<FakeMotion>(dlsym(xtst, "XTestFakeMotionEvent"));
        made.button = reinterpret_cast<FakeButton>(dlsym(xtst, "XTestFakeButtonEvent"));
        if (!open || !made.flush || !made.sync || !query || !made.motion || !made.button) {
            made.error = QStringLiteral("the X libraries lack an entry point");
            return made;
        }
        // A null name opens the display named by the DISPLAY environment variable, the one the
        // test's windows are on.
        made.display = open(nullptr);
        if (!made.display) {
            made.error = QStringLiteral("no X server to click on (DISPLAY %1)").arg(qEnvironmentVariable("DISPLAY"));
            return made;
        }
        int eventBase = 0;
        int errorBase = 0;
        int major = 0;
        int minor = 0;
        // Only whether the extension exists matters; the event base, error base and version are
        // filled in but not used.
        if (!query(made.display, &eventBase, &errorBase, &major, &minor)) {
            made.error = QStringLiteral("the X server has no test extension");
            made.display = nullptr;
        }
        return made;
    }();
    return link;
}

} // namespace

bool clickThroughServer(QQuickItem *item, QString *why)
{
    const ServerLink &link = serverLink();
    if (!link.display) {
        *why = link.error;
        return false;
    }
    if (!item || !item->window()) {
        *why = QStringLiteral("no item in a window to click");
        return false;
    }
    // mapToGlobal gives logical coordinates, but the server counts device pixels: with a ratio of
    // 2, a centre at (100.5, 40) becomes (201, 80).
    const QPointF centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
    const qreal scale = item->window()->devicePixelRatio();
    const int x = qRound(centre.x() * scale);
    const int y = qRound(centre.y() * scale);
    constexpr unsigned int kFirstButton = 1;
    // A screen of -1 tells XTestFakeMotionEvent to use the screen the pointer is on now.
    constexpr int kCurrentScreen = -1;
    link.motion(link.display, kCurrentScreen, x, y, 0);
    // Press (1) and then release (0), with no delay, both sent after the motion so they land at
    // the new pointer position.
    link.button(link.display, kFirstButton, 1, 0);
    link.button(link.display, kFirstButton, 0, 0);
    // Out to the server before returning; the program reads it when it serves its input.
    link.sync(link.display, 0);
    return true;
}

} // namespace WindowTest
