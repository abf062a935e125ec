import QtQuick
import QtQuick.Controls.Basic

ScrollBar {
    id: control
    padding: 2
    minimumSize: 0.08
    contentItem: Rectangle {
        implicitWidth: control.interactive ? 6 : 2
        implicitHeight: control.interactive ? 6 : 2
        radius: 3
        color: control.pressed ? FluTheme.fontSecondaryColor : FluTheme.fontTertiaryColor
        opacity: control.policy === ScrollBar.AlwaysOn || (control.size < 1.0 && (control.active || control.hovered)) ? 0.75 : 0.0
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
    background: Item {}
}
