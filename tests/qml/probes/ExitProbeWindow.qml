import QtQuick
import FluentUI 1.0

FluWindow {
    id: window
    width: 480
    height: 320
    title: "exit probe"
    property bool allowImmediateClose: false
    readonly property int requestedCode: parseInt(Qt.application.arguments[Qt.application.arguments.length - 1])
    closeListener: function(event) {
        if (!window.allowImmediateClose) {
            dialog.open()
            event.accepted = false
        }
    }
    FluContentDialog {
        id: dialog
        title: "退出确认"
        negativeText: "取消"
        positiveText: "退出"
        onPositiveClicked: {
            window.allowImmediateClose = true
            FluRouter.exit(window.requestedCode)
        }
    }
    Timer {
        interval: 200
        running: true
        onTriggered: {
            window.close()
            // the close was refused: the window stays and the dialog asks
            if (!window.visible || !dialog.visible) {
                Qt.exit(98)
                return
            }
            dialog.buttonPositive.clicked()
        }
    }
    Timer {
        interval: 10000
        running: true
        onTriggered: Qt.exit(99)
    }
}
