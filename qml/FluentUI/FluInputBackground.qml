import QtQuick

// The shared surface of text boxes and editable combo boxes: a bordered
// field whose bottom edge turns into an accent line while it has focus.
Rectangle {
    id: control
    property Item inputItem
    property bool hovered: inputItem ? inputItem.hovered : false
    property bool focused: inputItem ? inputItem.activeFocus : false
    readonly property bool itemEnabled: inputItem ? inputItem.enabled : true
    implicitWidth: 200
    implicitHeight: 32
    radius: 4
    color: !itemEnabled ? FluTheme.controlDisabledColor
          : focused ? FluTheme.controlColor
          : hovered ? FluTheme.controlHoverColor : FluTheme.controlColor
    border.width: 1
    border.color: focused ? FluTheme.controlBorderHoverColor
                 : hovered && itemEnabled ? FluTheme.controlBorderHoverColor : FluTheme.controlBorderColor
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 1
        anchors.rightMargin: 1
        height: 2
        radius: 1
        color: FluTheme.primaryColor
        visible: control.focused
    }
}
