#pragma once

class QApplication;
class SettingsHelper;

// The window: the QML engine, every device service published to QML, the
// main QML file and the event loop. Returns the event loop's result (-1 when
// the main QML file produced no root object).
int runWindowRoad(QApplication &app, SettingsHelper *settings);
