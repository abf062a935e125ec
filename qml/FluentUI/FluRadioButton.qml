import QtQuick
import QtQuick.Controls.Basic

// A radio button. A click runs clickListener, which by default sets
// `checked`; inside FluRadioButtons the group keeps one button checked.
Button {
    id: control
    property bool disabled: false
    property bool textRight: true
    property real textSpacing: 8
    property int size: 18
    property color textColor: FluTheme.fontPrimaryColor
    property var clickListener: function() { control.checked = true }

    enabled: !disabled
    checkable: false
    focusPolicy: Qt.TabFocus
    font.family: FluTextStyle.family
    font.pixelSize: 13
    padding: 0
    implicitHeight: Math.max(size, 24)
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
                anchors.verticalCenter: parent.verticalCenter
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
