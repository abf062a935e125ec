import QtQuick
import QtQuick.Layouts
import FluentUI 1.0
import "CellText.js" as CellText

// The MAG_HAND coil voltages: six receiver groups of 3 x 3, each headed by
// "CH1".."CH6" and a note. The cells are named "magVolt0".."magVolt53", the
// notes noteName + group. colors is the page that gives the card colours and
// the number font.
GridLayout {
    id: grid
    required property var colors
    property var voltages: []
    property int decimals: 2
    property string noteName: ""
    // The note of group g (0..5).
    property var noteText: function (g) { return "" }

    // The text of voltage index as its cell shows it.
    function cellText(index) {
        return CellText.fixed(grid.voltages, index, grid.decimals)
    }

    Layout.fillWidth: true
    columns: 3
    columnSpacing: 12
    rowSpacing: 12
    Repeater {
        model: 6
        Rectangle {
            id: group
            required property int index
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            implicitHeight: groupColumn.implicitHeight + 20
            radius: 8
            color: grid.colors.cardColor
            border.color: grid.colors.lineColor
            ColumnLayout {
                id: groupColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 10
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    FluText {
                        text: "CH" + (group.index + 1)
                        textColor: grid.colors.blueColor
                        font.bold: true
                    }
                    Item { Layout.fillWidth: true }
                    FluText {
                        objectName: grid.noteName + group.index
                        text: grid.noteText(group.index)
                        textColor: grid.colors.mutedColor
                        font.family: grid.colors.numberFont
                        font.pixelSize: 12
                    }
                }
                GridLayout {
                    Layout.fillWidth: true
                    columns: 3
                    columnSpacing: 4
                    rowSpacing: 4
                    Repeater {
                        model: 9
                        ValueGridCell {
                            required property int index
                            colors: grid.colors
                            objectName: "magVolt" + (9 * group.index + index)
                            text: grid.cellText(9 * group.index + index)
                        }
                    }
                }
            }
        }
    }
}
