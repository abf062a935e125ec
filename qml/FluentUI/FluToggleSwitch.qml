import QtQuick
import QtQuick.Controls.Basic

// An on/off switch. A click runs clickListener (by default inverting `checked`).
Button {
    id: control
    property bool disabled: false
    property bool textRight: true
    property real textSpacing: 8
    property color textColor: FluTheme.fontPrimaryColor
    property var clickListener: function() { control.checked = !control.checked }

    enabled: !disabled
    checkable: false
    focusPolicy: Qt.TabFocus
    font.family: FluTextStyle.family
    font.pixelSize: 13
    padding: 0
    implicitHeight: 24
    implicitWidth: contentRow.implicitWidth
    onClicked: clickListener()
    background: Item {}
    contentItem: Item {
        implicitWidth: contentRow.implicitWidth
        implicitHeight: contentRow.implicitHeight
        Row {
            id: contentRow
            anchors.verticalCenter: parent.verticalCenter
            spacing: control.text === "" ? 0 : control.textSpacing
            layoutDirection: control.textRight ? Qt.LeftToRight : Qt.RightToLeft
            Rectangle {
                id: track
                anchors.verticalCenter: parent.verticalCenter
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
            FluText {
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                font: control.font
                textColor: control.textColor
                enabled: control.enabled
                visible: text !== ""
            }
        }
    }
}
