import QtQuick
import QtQuick.Controls.Basic

// The shared frame of check box, radio button and toggle switch: a mark
// (`mark`, drawn by each control) beside the text. A click runs
// clickListener; `checked` changes only through it.
Button {
    id: control
    property bool disabled: false
    property bool textRight: true
    property real textSpacing: 8
    property color textColor: FluTheme.fontPrimaryColor
    property var clickListener: function() { control.checked = !control.checked }
    property Component mark

    enabled: !disabled
    checkable: false
    focusPolicy: Qt.TabFocus
    font.family: FluTextStyle.family
    font.pixelSize: 13
    padding: 0
    implicitHeight: Math.max(contentRow.implicitHeight, 24)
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
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: control.mark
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
