import QtQuick
import FluentUI 1.0

// Opens one window of the module and ends with 0 once it is shown.
FluLauncher {
    id: launcher
    Component.onCompleted: {
        FluApp.init(launcher)
        FluRouter.routes = { "/": "ModuleProbeWindow.qml" }
        if (!FluRouter.navigate("/"))
            Qt.exit(97)
    }
}
