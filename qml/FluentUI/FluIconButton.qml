import QtQuick
import QtQuick.Controls.Basic

// A square button showing one icon; `text` becomes its tool tip
// (or stands beside the icon with display: Button.TextBesideIcon).
Button {
    id: control
    property int iconSource: 0
    property int iconSize: 16
    property color iconColor: enabled ? FluTheme.fontPrimaryColor : FluTheme.fontDisabledColor
    property color normalColor: "transparent"
    property color hoverColor: FluTheme.itemHoverColor
    property color pressColor: FluTheme.itemPressColor
    property color textColor: iconColor
    property int radius: 4
    property bool disabled: false
    enabled: !disabled
    display: Button.IconOnly
    focusPolicy: Qt.TabFocus
    font.family: FluTextStyle.family
    font.pixelSize: 13
    padding: 0
    horizontalPadding: display === Button.IconOnly ? 0 : 10
    implicitWidth: display === Button.IconOnly ? 30 : implicitContentWidth + leftPadding + rightPadding
    implicitHeight: 30
    background: Rectangle {
        radius: control.radius
        color: control.down ? control.pressColor : control.hovered ? control.hoverColor : control.normalColor
        border.width: control.visualFocus ? 1 : 0
        border.color: FluTheme.primaryColor
    }
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            FluIcon {
                anchors.verticalCenter: parent.verticalCenter
                iconSource: control.iconSource
                iconSize: control.iconSize
                iconColor: control.iconColor
                visible: control.display !== Button.TextOnly
            }
            FluText {
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                font: control.font
                textColor: control.textColor
                visible: control.display !== Button.IconOnly && control.text !== ""
            }
        }
    }
    FluTooltip {
        visible: control.display === Button.IconOnly && control.text !== "" && control.hovered
        text: control.text
    }
}
