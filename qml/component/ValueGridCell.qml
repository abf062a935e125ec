import QtQuick
import QtQuick.Layouts
import FluentUI 1.0

// One cell of a table of numbers: right-aligned on a soft background, or a
// centred heading. colors is the page that gives softColor, mutedColor,
// textColor and numberFont.
Rectangle {
    id: cell
    required property var colors
    property alias text: cellLabel.text
    property bool heading: false
    Layout.fillWidth: true
    Layout.preferredWidth: 1
    implicitHeight: 26
    radius: 4
    color: heading ? "transparent" : colors.softColor
    FluText {
        id: cellLabel
        anchors.fill: parent
        anchors.rightMargin: 6
        horizontalAlignment: cell.heading ? Text.AlignHCenter : Text.AlignRight
        verticalAlignment: Text.AlignVCenter
        textColor: cell.heading ? cell.colors.mutedColor : cell.colors.textColor
        font.family: cell.colors.numberFont
        font.pixelSize: 12
        font.bold: cell.heading
    }
}
