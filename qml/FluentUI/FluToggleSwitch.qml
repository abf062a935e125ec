import QtQuick

// An on/off switch. A click runs clickListener (by default inverting `checked`).
FluChoiceButton {
    id: control
    mark: Rectangle {
        id: track
        width: 40
        height: 20
        radius: 10
        color: control.checked ? (control.enabled ? (control.hovered ? FluTheme.primaryHoverColor : FluTheme.primaryColor)
                                                  : FluTheme.fontDisabledColor)
                               : (control.hovered && control.enabled ? FluTheme.controlHoverColor : FluTheme.controlColor)
        border.width: control.checked ? 0 : 1
        border.color: control.visualFocus ? FluTheme.primaryColor
                     : control.enabled ? FluTheme.fontSecondaryColor : FluTheme.controlBorderColor
        Rectangle {
            width: control.down ? 16 : 12
            height: 12
            radius: 6
            anchors.verticalCenter: parent.verticalCenter
            x: control.checked ? track.width - width - 4 : 4
            color: control.checked ? FluTheme.primaryTextColor
                                   : (control.enabled ? FluTheme.fontSecondaryColor : FluTheme.fontDisabledColor)
            Behavior on x { enabled: FluTheme.animationEnabled; NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
            Behavior on width { enabled: FluTheme.animationEnabled; NumberAnimation { duration: 80 } }
        }
    }
}
