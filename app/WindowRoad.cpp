/*
 * Builds, runs and tears down the GUI side of the program. The constructor installs the save-file
 * asker, registers the custom QML items, creates the engine and every service in one fixed order,
 * wires the links between services, and publishes each object as a root-context property. load()
 * then loads the main QML file, startBackgroundServices() starts the update check and the
 * heartbeat, and runWindowRoad runs the event loop in that order. All objects live in the private
 * Objects struct, whose member order is their destruction order. The destructor first closes every
 * window of the engine, so pages are gone before the services they bind to.
 */
#include "app/WindowRoad.h"

#include "foundation/SettingsHelper.h"
#include "app/GdNodeIdFetch.h"
#include "app/items/TavQuickItems.h"
#include "ble/InertialGloveBleDataService.h"
#include "ble/InertialGloveBleScanService.h"
#include "board/DeviceInfoQueryService.h"
#include "board/Hc32BatchParamService.h"
#include "board/Hc32LocalCalibExportService.h"
#include "board/Hc32ParamService.h"
#include "diag/CanDebugService.h"
#include "diag/CanUdsService.h"
#include "link/AppShell.h"
#include "link/SerialPortCoordinator.h"
#include "stream/GloveAdcWireStatusService.h"
#include "stream/MagGloveDebugService.h"
#include "stream/TouchSensorDebugService.h"
#include "tools/JLinkAutoDetectDownloadService.h"
#include "tools/Q9HardwareTestService.h"
#include "tools/SixFaceCalibService.h"
#include "update/HeartbeatService.h"
#include "update/LanUpdateService.h"
#include "upgrade/can/GdCanUpgradeService.h"
#include "upgrade/can/HiddenPcanBlUpgradeService.h"
#include "upgrade/can/PcanPointUpgradeService.h"
#include "upgrade/can/PcanUpgradeService.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"
#include "upgrade/serial/FingerUpgradeService.h"
#include "upgrade/serial/InertialGloveUpgradeService.h"
#include "upgrade/serial/SerialUpgradeService.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QQmlEngine>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QWindow>

#include <memory>

// applicationDirPath() is read from the running QCoreApplication, so the application object must
// already exist when this is called.
HarnessConfigs readHarnessConfigs()
{
    return {serialUpgradeStressConfigFromEnvironment(QCoreApplication::applicationDirPath()),
            hc32BatchConnectTestConfigFromEnvironment()};
}

QUrl mainQmlUrl()
{
    // A loose App.qml beside the executable takes precedence over the compiled-in resource; the
    // qrc copy is used only when that file is missing.
    const QString local = QCoreApplication::applicationDirPath() + QStringLiteral("/qml/App.qml");
    if (QFileInfo::exists(local))
        return QUrl::fromLocalFile(local);
    return QUrl(QStringLiteral("qrc:/qml/qml/App.qml"));
}

QString askWithSaveFileDialog(const SaveFileChoice::Question &question)
{
    // The dialog has no parent window. The static dialog returns an empty string when the user
    // cancels, and that empty string is what the asking service receives.
    return QFileDialog::getSaveFileName(nullptr, question.caption, question.startPath, question.filters);
}

// The engine first and the harnesses last: members are destroyed in reverse
// order of declaration, which is the teardown order of the window.
struct WindowRoad::Objects
{
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<AppShell> appShell;
    std::unique_ptr<HiddenPcanBlUpgradeService> hiddenPcanBl;
    std::unique_ptr<SerialUpgradeService> serialUpgrade;
    std::unique_ptr<FingerUpgradeService> fingerUpgrade;
    std::unique_ptr<BluetoothChipUpgradeService> bluetoothChipUpgrade;
    std::unique_ptr<DeviceInfoQueryService> deviceInfoQuery;
    std::unique_ptr<InertialGloveUpgradeService> inertialGloveUpgrade;
    std::unique_ptr<InertialGloveBleScanService> bleScan;
    std::unique_ptr<InertialGloveBleDataService> bleData;
    std::unique_ptr<PcanUpgradeService> pcanUpgrade;
    std::unique_ptr<PcanPointUpgradeService> pcanPointUpgrade;
    std::unique_ptr<GdCanUpgradeService> gdCanUpgrade;
    std::unique_ptr<CanDebugService> canDebug;
    std::unique_ptr<JLinkAutoDetectDownloadService> jlinkDownload;
    std::unique_ptr<MagGloveDebugService> magGloveDebug;
    std::unique_ptr<Q9HardwareTestService> q9HardwareTest;
    std::unique_ptr<TouchSensorDebugService> touchSensorDebug;
    std::unique_ptr<GloveAdcWireStatusService> gloveAdcWire;
    std::unique_ptr<SixFaceCalibService> sixFaceCalib;
    std::unique_ptr<Hc32BatchParamService> hc32BatchParam;
    std::unique_ptr<Hc32LocalCalibExportService> hc32LocalCalibExport;
    std::unique_ptr<Hc32ParamService> hc32Param;
    std::unique_ptr<CanUdsService> canUds;
    // After both services it joins, so it goes before them.
    std::unique_ptr<GdNodeIdFetch> gdNodeIdFetch;
    std::unique_ptr<LanUpdateService> lanUpdate;
    std::unique_ptr<HeartbeatService> heartbeat;
    // The two harnesses are declared last, so they are destroyed first. The stress harness holds
    // the upgrade service and the shell it drives, so it must go before them.
    std::unique_ptr<SerialUpgradeStressHarness> stressHarness;
    std::unique_ptr<Hc32BatchConnectTestHarness> batchConnectHarness;

    // Not owned by the road: the caller keeps the settings object, and the road only publishes it.
    SettingsHelper *settings = nullptr;
    // The URL that load() last handed to the engine.
    QUrl loadedUrl;
    SaveFileChoice::Asker askerBefore; // given back when the window road goes
};

// The list order is the order of the setContextProperty calls in the constructor. Every name must
// also be a key in published(); a name missing there would be published as null.
const QStringList &WindowRoad::publishedNames()
{
    static const QStringList names{
        QStringLiteral("SerialPortCoordinator"), QStringLiteral("AppShell"),
        QStringLiteral("CanUds"),                QStringLiteral("HiddenPcanBl"),
        QStringLiteral("SerialUpgrade"),         QStringLiteral("FingerUpgrade"),
        QStringLiteral("BluetoothChipUpgrade"),  QStringLiteral("DeviceInfoQuery"),
        QStringLiteral("InertialGloveUpgrade"),  QStringLiteral("InertialGloveBleScan"),
        QStringLiteral("InertialGloveBleData"),  QStringLiteral("PcanUpgrade"),
        QStringLiteral("PcanPointUpgrade"),      QStringLiteral("GdCanUpgrade"),
        QStringLiteral("CanDebug"),              QStringLiteral("JLinkDownload"),
        QStringLiteral("MagGloveDebug"),         QStringLiteral("Q9HardwareTest"),
        QStringLiteral("TouchSensorDebug"),      QStringLiteral("GloveAdcWire"),
        QStringLiteral("SixFaceCalib"),          QStringLiteral("Hc32BatchParam"),
        QStringLiteral("Hc32LocalCalibExport"),  QStringLiteral("Hc32Param"),
        QStringLiteral("SettingsHelper"),        QStringLiteral("StressHarness"),
        QStringLiteral("Hc32BatchConnectTest"),  QStringLiteral("LanUpdate")};
    return names;
}

WindowRoad::WindowRoad(SettingsHelper *settings, const HarnessConfigs &configs)
    : d(std::make_unique<Objects>())
{
    // The caller must keep the settings object alive at least as long as the road.
    d->settings = settings;
    // The services ask for save paths through the window's dialog.
    d->askerBefore = SaveFileChoice::install(askWithSaveFileDialog);

    // 1. The custom items of the module "tav" 1.0.
    registerTavQuickItems();

    // 2. The engine and its import paths.
    d->engine = std::make_unique<QQmlApplicationEngine>();
    // Qt puts each newly added import path at the front of the list. After both calls, qrc:/qt/qml
    // is therefore searched before the qml folder beside the executable.
    d->engine->addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/qml"));
    d->engine->addImportPath(QStringLiteral("qrc:/qt/qml"));

    // 3. The objects, in their fixed order.
    d->appShell = std::make_unique<AppShell>();
    d->hiddenPcanBl = std::make_unique<HiddenPcanBlUpgradeService>();
    d->serialUpgrade = std::make_unique<SerialUpgradeService>();
    // The main-board upgrade page shares the serial console's link: the port
    // the link opens (from either page) is the upgrade page's port too,
    // except while the page's own run holds its port.
    QObject::connect(d->appShell.get(), &AppShell::serialPortOpened, d->serialUpgrade.get(),
                     &SerialUpgradeService::useSharedLinkPort);
    // The version the page shows of the link is the main board's answer to
    // the link's question on the page's port; the link's state, and the
    // port it holds, are the page's to name.
    QObject::connect(d->appShell.get(), &AppShell::mainBoardVersionAnswered, d->serialUpgrade.get(),
                     &SerialUpgradeService::takeSharedLinkVersion);
    // On every connection change of the shell, the upgrade page learns the shell's current port
    // name. The page gets false as the second argument once the shell reports the device gone, and
    // true otherwise.
    QObject::connect(d->appShell.get(), &AppShell::serialConnectedChanged, d->serialUpgrade.get(),
                     [shell = d->appShell.get(), upgrade = d->serialUpgrade.get()] {
                         upgrade->setSharedLinkPort(shell->serialPortName(), !shell->serialDeviceGone());
                     });
    d->fingerUpgrade = std::make_unique<FingerUpgradeService>();
    d->bluetoothChipUpgrade = std::make_unique<BluetoothChipUpgradeService>();
    d->deviceInfoQuery = std::make_unique<DeviceInfoQueryService>();
    d->inertialGloveUpgrade = std::make_unique<InertialGloveUpgradeService>();
    d->bleScan = std::make_unique<InertialGloveBleScanService>();
    d->bleData = std::make_unique<InertialGloveBleDataService>();
    // The data service keeps a raw pointer to the scan service. bleScan is declared before
    // bleData, so it is destroyed after it and the pointer stays valid for bleData's whole life.
    d->bleData->setScanService(d->bleScan.get());
    // The PCAN upgrade service is built with a default-constructed profile.
    d->pcanUpgrade = std::make_unique<PcanUpgradeService>(PcanUpgradeProfile{});
    d->pcanPointUpgrade = std::make_unique<PcanPointUpgradeService>();
    d->gdCanUpgrade = std::make_unique<GdCanUpgradeService>();
    d->canDebug = std::make_unique<CanDebugService>();
    d->jlinkDownload = std::make_unique<JLinkAutoDetectDownloadService>();
    d->magGloveDebug = std::make_unique<MagGloveDebugService>();
    d->q9HardwareTest = std::make_unique<Q9HardwareTestService>();
    d->touchSensorDebug = std::make_unique<TouchSensorDebugService>();
    d->gloveAdcWire = std::make_unique<GloveAdcWireStatusService>();
    d->sixFaceCalib = std::make_unique<SixFaceCalibService>();
    d->hc32BatchParam = std::make_unique<Hc32BatchParamService>();
    d->hc32LocalCalibExport = std::make_unique<Hc32LocalCalibExportService>();
    d->hc32Param = std::make_unique<Hc32ParamService>();
    d->canUds = std::make_unique<CanUdsService>();
    // The GD CAN upgrade page fetches its Node_ID through the UDS service.
    d->gdNodeIdFetch = std::make_unique<GdNodeIdFetch>(d->canUds.get(), d->gdCanUpgrade.get());
    // The link runs both ways: the fetch holds both services, and the UDS service holds the fetch.
    d->canUds->setGdNodeIdFetch(d->gdNodeIdFetch.get());
    d->lanUpdate = std::make_unique<LanUpdateService>();
    d->heartbeat = std::make_unique<HeartbeatService>();
    d->stressHarness = std::make_unique<SerialUpgradeStressHarness>(configs.stress);
    // The harness repeats the main-board upgrade by itself, whatever page the
    // window shows, and ends the window after its last iteration.
    d->stressHarness->drive(d->serialUpgrade.get(), d->appShell.get());
    // The harness's quit request becomes the engine's exit signal. QQmlApplicationEngine relays
    // that signal to QCoreApplication::exit, which ends exec() in runWindowRoad.
    QObject::connect(d->stressHarness.get(), &SerialUpgradeStressHarness::quitRequested, d->engine.get(),
                     &QQmlEngine::exit);
    d->batchConnectHarness = std::make_unique<Hc32BatchConnectTestHarness>(configs.batchConnect);

    // The harness object is created whether or not it is enabled; the flag only adds this warning
    // here.
    if (configs.batchConnect.enabled) {
        qWarning("Batch-connect test harness is on (TAV_HC32_BATCH_CONNECT_TEST): the engineering page set "
                 "opens without its access code");
    }

    // 4. Publication, in its fixed order.
    QQmlContext *context = d->engine->rootContext();
    // Each name is looked up through published(), which rebuilds its table on every call; that is
    // 28 lookups, made once per construction.
    for (const QString &name : publishedNames())
        context->setContextProperty(name, published(name));
}

// Teardown order: windows first, then the previous save asker is restored, and then the members
// are destroyed in reverse declaration order.
WindowRoad::~WindowRoad()
{
    // The window and its pages go first, so no page sees a service die.
    closeWindows();
    // From here on, save-path questions go to whatever asker was installed before this road
    // existed.
    SaveFileChoice::install(std::move(d->askerBefore));
    // The members then go in reverse order of creation, the engine last.
}

// The engine is created in the constructor and only destroyed with d, so this dereference holds
// for the road's whole life.
QQmlApplicationEngine &WindowRoad::engine() const
{
    return *d->engine;
}

QObject *WindowRoad::published(const QString &name) const
{
    // The table is rebuilt on every call. SerialPortCoordinator is a process-wide instance that
    // the road only publishes; it is not one of the road's members.
    const QHash<QString, QObject *> objects{
        {QStringLiteral("SerialPortCoordinator"), SerialPortCoordinator::instance()},
        {QStringLiteral("AppShell"), d->appShell.get()},
        {QStringLiteral("CanUds"), d->canUds.get()},
        {QStringLiteral("HiddenPcanBl"), d->hiddenPcanBl.get()},
        {QStringLiteral("SerialUpgrade"), d->serialUpgrade.get()},
        {QStringLiteral("FingerUpgrade"), d->fingerUpgrade.get()},
        {QStringLiteral("BluetoothChipUpgrade"), d->bluetoothChipUpgrade.get()},
        {QStringLiteral("DeviceInfoQuery"), d->deviceInfoQuery.get()},
        {QStringLiteral("InertialGloveUpgrade"), d->inertialGloveUpgrade.get()},
        {QStringLiteral("InertialGloveBleScan"), d->bleScan.get()},
        {QStringLiteral("InertialGloveBleData"), d->bleData.get()},
        {QStringLiteral("PcanUpgrade"), d->pcanUpgrade.get()},
        {QStringLiteral("PcanPointUpgrade"), d->pcanPointUpgrade.get()},
        {QStringLiteral("GdCanUpgrade"), d->gdCanUpgrade.get()},
        {QStringLiteral("CanDebug"), d->canDebug.get()},
        {QStringLiteral("JLinkDownload"), d->jlinkDownload.get()},
        {QStringLiteral("MagGloveDebug"), d->magGloveDebug.get()},
        {QStringLiteral("Q9HardwareTest"), d->q9HardwareTest.get()},
        {QStringLiteral("TouchSensorDebug"), d->touchSensorDebug.get()},
        {QStringLiteral("GloveAdcWire"), d->gloveAdcWire.get()},
        {QStringLiteral("SixFaceCalib"), d->sixFaceCalib.get()},
        {QStringLiteral("Hc32BatchParam"), d->hc32BatchParam.get()},
        {QStringLiteral("Hc32LocalCalibExport"), d->hc32LocalCalibExport.get()},
        {QStringLiteral("Hc32Param"), d->hc32Param.get()},
        {QStringLiteral("SettingsHelper"), d->settings},
        {QStringLiteral("StressHarness"), d->stressHarness.get()},
        {QStringLiteral("Hc32BatchConnectTest"), d->batchConnectHarness.get()},
        {QStringLiteral("LanUpdate"), d->lanUpdate.get()},
    };
    // QHash::value returns a null pointer for a name that is not in the table.
    return objects.value(name);
}

LanUpdateService *WindowRoad::lanUpdate() const
{
    return d->lanUpdate.get();
}

HeartbeatService *WindowRoad::heartbeat() const
{
    return d->heartbeat.get();
}

QUrl WindowRoad::load()
{
    // 5. to 7. A main QML file that yields no root object ends the loop with -1.
    const QUrl url = mainQmlUrl();
    // Only recorded here; this function does not read it back.
    d->loadedUrl = url;
    // The connection is queued, so the check runs from the event loop. QCoreApplication::exit does
    // nothing while no loop is running, so a direct call during load() would be lost before exec()
    // starts.
    QObject::connect(
        d->engine.get(), &QQmlApplicationEngine::objectCreated, d->engine.get(),
        [url](QObject *object, const QUrl &objectUrl) {
            // Only a failure of the main file itself ends the program; objectCreated reports for
            // other URLs are ignored.
            if (!object && objectUrl == url)
                QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    d->engine->load(url);
    return url;
}

// runWindowRoad calls this only after load(), so both services start with the window's QML already
// loaded.
void WindowRoad::startBackgroundServices()
{
    d->lanUpdate->start();
    d->heartbeat->start();
}

// The destructor calls this; it returns at once when no engine exists.
void WindowRoad::closeWindows()
{
    if (!d->engine)
        return;
    QQmlApplicationEngine *engine = d->engine.get();
    // Every window this engine made, the launcher's and the router's alike.
    const auto engineWindows = [engine] {
        QList<QQuickWindow *> windows;
        for (QWindow *window : QGuiApplication::allWindows()) {
            auto *quickWindow = qobject_cast<QQuickWindow *>(window);
            // qmlEngine() names the engine that owns the window's QML context. Plain QWindows, and
            // Quick windows of any other engine, are left alone.
            if (quickWindow && qmlEngine(quickWindow) == engine)
                windows << quickWindow;
        }
        return windows;
    };
    // Every window is hidden before anything is deleted, so no half-destroyed page is shown.
    for (QQuickWindow *window : engineWindows())
        window->hide();
    // The root list is copied first, because deleting a root changes the engine's own list.
    const QList<QObject *> roots = engine->rootObjects();
    for (QObject *root : roots)
        delete root;
    // One at a time: a window may own others, which then go with it.
    for (QList<QQuickWindow *> left = engineWindows(); !left.isEmpty(); left = engineWindows())
        delete left.first();
    // Objects whose deletion the pages deferred go now, not after the services.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The QApplication parameter is unnamed. It is not used here; it only shows that an application
// object must exist before the road is built.
int runWindowRoad(QApplication &, SettingsHelper *settings, const HarnessConfigs &configs)
{
    // The road lives until this function returns. Its teardown therefore runs after exec() has
    // ended, and before the result is returned.
    WindowRoad road(settings, configs);
    road.load();
    road.startBackgroundServices();
    // The loop's result is the value given to exit: -1 from load's check, or the value carried by
    // the harness's quit request.
    return QApplication::exec();
}
