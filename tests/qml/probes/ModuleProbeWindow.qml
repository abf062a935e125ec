import QtQuick
import FluentUI 1.0

FluWindow {
    width: 400
    height: 300
    title: "module probe"
    FluNavigationView {
        anchors.fill: parent
        title: "probe"
    }
    FluText { anchors.centerIn: parent; text: "你好" }
    Timer { interval: 300; running: true; onTriggered: FluRouter.exit(0) }
}
