import QtQuick

// A soft shadow around its parent, drawn as a few faint outlines.
Item {
    id: control
    property int radius: 6
    property int elevation: 6
    property color color: FluTheme.dark ? "#000000" : "#1A2A40"
    anchors.fill: parent
    z: -1
    Repeater {
        model: control.elevation
        Rectangle {
            anchors.fill: parent
            anchors.margins: -(index + 1)
            anchors.topMargin: -(index + 1) + 1
            radius: control.radius + index + 1
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(control.color.r, control.color.g, control.color.b,
                                  (FluTheme.dark ? 0.16 : 0.05) * (1 - index / control.elevation))
        }
    }
}
