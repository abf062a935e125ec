import QtQuick
import FluentUI 1.0

// Ends the program through the close confirmation with the exit code given
// as the last command-line argument.
FluLauncher {
    id: launcher
    Component.onCompleted: {
        FluApp.init(launcher)
        FluTheme.animationEnabled = false
        FluRouter.routes = { "/": "ExitProbeWindow.qml" }
        if (!FluRouter.navigate("/"))
            Qt.exit(97)
    }
}
