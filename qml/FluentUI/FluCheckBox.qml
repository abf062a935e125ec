import QtQuick
import QtQuick.Controls.Basic

// A check box. A click runs clickListener, which by default inverts
// `checked`; give it your own function to keep `checked` bound to a model.
Button {
    id: control
    property bool disabled: false
    property bool textRight: true
    property real textSpacing: 8
    property int size: 18
    property color textColor: FluTheme.fontPrimaryColor
    property var clickListener: function() { control.checked = !control.checked }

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
                id: box
                anchors.verticalCenter: parent.verticalCenter
                width: control.size
                height: control.size
                radius: 4
                color: control.checked ? (control.enabled ? (control.hovered ? FluTheme.primaryHoverColor : FluTheme.primaryColor)
                                                          : FluTheme.fontDisabledColor)
                                       : (control.hovered && control.enabled ? FluTheme.controlHoverColor : FluTheme.controlColor)
                border.width: control.checked ? 0 : 1
                border.color: control.visualFocus ? FluTheme.primaryColor
                             : control.enabled ? FluTheme.controlBorderHoverColor : FluTheme.controlBorderColor
                FluIcon {
                    anchors.centerIn: parent
                    iconSource: FluentIcons.CheckMark
                    iconSize: Math.round(control.size * 0.72)
                    iconColor: FluTheme.primaryTextColor
                    strokeWidth: 2.4
                    visible: control.checked
                }
                Behavior on color { enabled: FluTheme.animationEnabled; ColorAnimation { duration: 100 } }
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
