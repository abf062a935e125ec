import QtQuick

// A check box. A click runs clickListener, which by default inverts
// `checked`; give it your own function to keep `checked` bound to a model.
FluChoiceButton {
    id: control
    property int size: 18
    implicitHeight: Math.max(size, 24)
    mark: Rectangle {
        width: control.size
        height: control.size
        radius: 4
        color: control.checked ? (control.enabled ? (control.hovered ? FluTheme.primaryHoverColor : FluTheme.primaryColor)
                                                  : FluTheme.fontDisabledColor)
                               : (control.hovered && control.enabled ? FluTheme.controlHoverColor : FluTheme.controlColor)
        border.width: control.checked ? 0 : 1
        border.color: control.visualFocus ? FluTheme.primaryColor
                     : control.enabled ? FluTheme.controlBorderHoverColor : FluTheme.controlBorderColor
        Behavior on color { enabled: FluTheme.animationEnabled; ColorAnimation { duration: 100 } }
        FluIcon {
            anchors.centerIn: parent
            iconSource: FluentIcons.CheckMark
            iconSize: Math.round(control.size * 0.72)
            iconColor: FluTheme.primaryTextColor
            strokeWidth: 2.4
            visible: control.checked
        }
    }
}
