import QtQuick

// A radio button. A click runs clickListener, which by default sets
// `checked`; inside FluRadioButtons the group keeps one button checked.
FluChoiceButton {
    id: control
    property int size: 18
    implicitHeight: Math.max(size, 24)
    clickListener: function() { control.checked = true }
    mark: Rectangle {
        width: control.size
        height: control.size
        radius: width / 2
        color: control.checked ? (control.enabled ? FluTheme.primaryColor : FluTheme.fontDisabledColor)
                               : (control.hovered && control.enabled ? FluTheme.controlHoverColor : FluTheme.controlColor)
        border.width: control.checked ? 0 : 1
        border.color: control.visualFocus ? FluTheme.primaryColor
                     : control.enabled ? FluTheme.controlBorderHoverColor : FluTheme.controlBorderColor
        Rectangle {
            anchors.centerIn: parent
            width: control.checked ? (control.hovered ? control.size * 0.5 : control.size * 0.42) : 0
            height: width
            radius: width / 2
            color: FluTheme.dark ? "#1C1E22" : "#FFFFFF"
            Behavior on width { enabled: FluTheme.animationEnabled; NumberAnimation { duration: 100 } }
        }
    }
}
