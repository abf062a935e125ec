#pragma once
// A click as a person makes it: the X server the window runs on is told,
// through its test extension, to move its pointer and press and release its
// first button, and delivers the click to the program like any other input.
// A click sent straight into the window (QTest::mouseClick) reaches the item
// even while the program serves its events with the person's input shut out;
// this one waits, as a person's would, until the program reads its input.
//
// The libraries are loaded at run time (libX11, libXtst: scripts/setup.sh
// installs them), so the tests need no headers of their own.

#include <QString>

class QQuickItem;

namespace WindowTest {

// Asks the X server to click the item's centre and returns at once (the
// program reads the click when it next serves its input). False, with the
// reason in *why, when no server or no test extension was found.
bool clickThroughServer(QQuickItem *item, QString *why);

} // namespace WindowTest
