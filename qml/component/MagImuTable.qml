import QtQuick
import QtQuick.Layouts
import "CellText.js" as CellText

// The seven MAG_HAND IMUs, a row each: temperature (one decimal), angular
// rate and acceleration (two). The cells are named "magImu0".."magImu48"
// (7 a row), the row headings "magImuRow0".."magImuRow6". colors is the page
// that gives the cell colours and the number font.
GridLayout {
    id: table
    required property var colors
    property var imuValues: []

    Layout.fillWidth: true
    columns: 8
    columnSpacing: 4
    rowSpacing: 4
    ValueGridCell { colors: table.colors; heading: true; text: "" }
    Repeater {
        model: ["T", "Gx", "Gy", "Gz", "Ax", "Ay", "Az"]
        ValueGridCell {
            required property string modelData
            colors: table.colors
            heading: true
            text: modelData
        }
    }
    Repeater {
        model: 56
        ValueGridCell {
            required property int index
            readonly property int row: Math.floor(index / 8)
            readonly property int column: index % 8 - 1
            colors: table.colors
            objectName: column < 0 ? "magImuRow" + row : "magImu" + (7 * row + column)
            heading: column < 0
            text: column < 0 ? "IMU" + (row + 1)
                             : CellText.fixed(table.imuValues, 7 * row + column, column === 0 ? 1 : 2)
        }
    }
}
