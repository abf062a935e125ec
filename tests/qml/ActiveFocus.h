#pragma once
// Keyboard focus in a test window. The test windows share one X server, and
// another test's window can take the activation at any time.

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace WindowTest {

// Waits until the item has the keyboard focus, asking for its window to be
// activated again while it is not.
inline bool waitForActiveFocus(QQuickItem *item, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (item && !item->hasActiveFocus() && clock.elapsed() < timeoutMs) {
        QQuickWindow *window = item->window();
        if (window && !window->isActive())
            window->requestActivate();
        QTest::qWait(20);
    }
    return item && item->hasActiveFocus();
}

} // namespace WindowTest
