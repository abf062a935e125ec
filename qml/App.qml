import QtQuick
import FluentUI 1.0

// The launcher: restores the window settings and opens the main window.
FluLauncher {
    id: launcher

    Component.onCompleted: {
        FluApp.init(launcher, Qt.locale())
        FluApp.windowIcon = "qrc:/res/image/favicon.ico"
        FluApp.useSystemAppBar = SettingsHelper.getUseSystemAppBar()
        FluTheme.darkMode = FluThemeType.Light
        SettingsHelper.saveDarkMode(FluThemeType.Light)
        FluTheme.animationEnabled = true
        FluRouter.routes = { "/": "window/MainWindow.qml" }
        FluRouter.navigate("/")
    }

    Connections {
        target: FluApp
        function onUseSystemAppBarChanged() {
            SettingsHelper.saveUseSystemAppBar(FluApp.useSystemAppBar)
        }
    }
    Connections {
        // The theme of a run is not kept: every start is light.
        target: FluTheme
        function onDarkModeChanged() {
            SettingsHelper.saveDarkMode(FluThemeType.Light)
        }
    }
}
