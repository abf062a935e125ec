#pragma once
// The window road: the QML engine, every device service created in a fixed
// order and published to QML under fixed names, the main QML file, the update
// check and heartbeat, the event loop, and the teardown in reverse order.

#include "cli/Hc32BatchConnectTestHarness.h"
#include "cli/SerialUpgradeStressHarness.h"
#include "foundation/SaveFileChoice.h"

#include <QStringList>
#include <QUrl>

#include <memory>

class QApplication;
class QObject;
class QQmlApplicationEngine;
class SettingsHelper;
class LanUpdateService;
class HeartbeatService;

// The configurations of the two window test harnesses, read from the
// environment on every start, before the choice of mode.
struct HarnessConfigs
{
    SerialUpgradeStressConfig stress;
    Hc32BatchConnectTestConfig batchConnect;
};
HarnessConfigs readHarnessConfigs();

// The main QML file: "qml/App.qml" beside the executable when it exists,
// else the copy embedded in the resources.
QUrl mainQmlUrl();

// The window's save-file dialog (QFileDialog), as the services' one asker of
// a save path. The window road installs it for as long as it lives.
QString askWithSaveFileDialog(const SaveFileChoice::Question &question);

class WindowRoad
{
public:
    // The 28 context-property names in their order of publication.
    static const QStringList &publishedNames();

    // Registers the custom items, creates the engine and the 27 objects and
    // publishes them (steps 1 to 4).
    WindowRoad(SettingsHelper *settings, const HarnessConfigs &configs);
    // Closes the window and destroys its QML objects, then the objects in
    // reverse order of creation, the engine last.
    ~WindowRoad();

    WindowRoad(const WindowRoad &) = delete;
    WindowRoad &operator=(const WindowRoad &) = delete;

    // Loads the main QML file; when it produces no root object the event
    // loop ends with -1 (steps 5 to 7). Returns the URL loaded.
    QUrl load();
    // Starts the update check, then the heartbeat (step 8).
    void startBackgroundServices();

    QQmlApplicationEngine &engine() const;
    // A published object by its context-property name (null for others).
    QObject *published(const QString &name) const;
    LanUpdateService *lanUpdate() const;
    HeartbeatService *heartbeat() const;

    // Hides every window of the engine and destroys its QML objects, so no
    // binding or handler of a page runs while the services go away.
    void closeWindows();

private:
    struct Objects;
    std::unique_ptr<Objects> d;
};

// Builds the window road, runs the event loop and tears down; returns the
// loop's result (-1 when the main QML file produced no root object).
int runWindowRoad(QApplication &app, SettingsHelper *settings, const HarnessConfigs &configs);
