import QtQuick
import FluentUI 1.0

// The gallery's main file: set up like the program's launcher.
FluLauncher {
    id: launcher
    Component.onCompleted: {
        FluApp.init(launcher, Qt.locale())
        FluApp.windowIcon = Qt.resolvedUrl("../../../app/res/image/favicon.ico")
        FluApp.useSystemAppBar = false
        FluTheme.darkMode = FluThemeType.Light
        FluTheme.animationEnabled = true
        FluRouter.routes = { "/": "GalleryWindow.qml" }
        FluRouter.navigate("/")
    }
}
