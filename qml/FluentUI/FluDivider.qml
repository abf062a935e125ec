import QtQuick

Rectangle {
    property int orientation: Qt.Horizontal
    property int size: 1
    color: FluTheme.dividerColor
    implicitWidth: orientation === Qt.Horizontal ? 100 : size
    implicitHeight: orientation === Qt.Horizontal ? size : 100
}
