import QtQuick
import QtQuick.Controls.Basic

// The standard push button: light surface, thin border.
Button {
    id: control
    property bool disabled: false
    property color normalColor: FluTheme.controlColor
    property color hoverColor: FluTheme.controlHoverColor
    property color pressColor: FluTheme.controlPressColor
    property color disableColor: FluTheme.controlDisabledColor
    property color borderColor: hovered && enabled ? FluTheme.controlBorderHoverColor : FluTheme.controlBorderColor
    property color textColor: enabled ? FluTheme.fontPrimaryColor : FluTheme.fontDisabledColor
    property int radius: 4
    enabled: !disabled
    focusPolicy: Qt.TabFocus
    font.family: FluTextStyle.family
    font.pixelSize: 13
    horizontalPadding: 14
    verticalPadding: 0
    implicitHeight: 32
    implicitWidth: Math.max(72, implicitContentWidth + leftPadding + rightPadding)
    background: Rectangle {
        radius: control.radius
        color: !control.enabled ? control.disableColor : control.down ? control.pressColor
                                 : control.hovered ? control.hoverColor : control.normalColor
        border.width: 1
        border.color: control.visualFocus ? FluTheme.primaryColor : control.borderColor
    }
    contentItem: FluText {
        text: control.text
        font: control.font
        textColor: control.textColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
