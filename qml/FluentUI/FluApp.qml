pragma Singleton
import QtQuick

// Application-wide state of the component module.
QtObject {
    id: app
    property var launcher: null           // the FluLauncher; relative routes resolve against its file
    property var locale: Qt.locale()
    property url windowIcon               // shown at the left of our own title bar
    property bool useSystemAppBar: false  // true: windows use the system title bar

    function init(launcherItem, appLocale) {
        app.launcher = launcherItem
        if (appLocale !== undefined && appLocale !== null)
            app.locale = appLocale
    }
}
