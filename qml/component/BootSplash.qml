import QtQuick
import FluentUI 1.0

// The start-up splash: a computer linked to the glove's controller and its
// six sensors, drawn once while the window comes up, then faded out.
Rectangle {
    id: splash
    property real linkProgress: 0
    property real nodePulse: 0
    signal finished()

    color: "#F4F8FB"

    // Nothing under the splash takes input while it shows.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => wheel.accepted = true
    }

    SequentialAnimation {
        objectName: "bootSplashAnimation"
        running: true
        PauseAnimation { duration: 120 }
        ParallelAnimation {
            NumberAnimation { target: splash; property: "linkProgress"; from: 0; to: 1; duration: 760; easing.type: Easing.OutCubic }
            SequentialAnimation {
                PauseAnimation { duration: 260 }
                NumberAnimation { target: splash; property: "nodePulse"; from: 0; to: 1; duration: 620; easing.type: Easing.OutCubic }
            }
        }
        PauseAnimation { duration: 280 }
        NumberAnimation { target: splash; property: "opacity"; from: 1; to: 0; duration: 260; easing.type: Easing.InOutQuad }
        ScriptAction { script: splash.finished() }
    }

    Rectangle {
        id: panel
        anchors.centerIn: parent
        width: Math.min(splash.width - 80, Math.min(820, Math.max(620, 0.58 * splash.width)))
        height: Math.min(splash.height - 80, Math.min(380, Math.max(330, 0.44 * splash.height)))
        radius: 8
        color: "#FFFFFF"
        border.color: "#D8E6EE"
        clip: true

        Rectangle {
            width: 4
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.topMargin: 1
            anchors.bottomMargin: 1
            color: "#0A8FA3"
        }

        Item {
            id: drawing
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: parent.top
            anchors.topMargin: Math.round(panel.height * 0.12)
            width: Math.min(460, panel.width - 120)
            height: 120

            // The computer.
            Rectangle {
                id: computer
                x: 0
                y: 22
                width: 76
                height: 52
                radius: 6
                color: "#EAF4F8"
                border.color: "#7FA9BD"
                border.width: 2
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.top: parent.bottom
                    anchors.topMargin: 4
                    width: 40
                    height: 5
                    radius: 2
                    color: "#7FA9BD"
                }
            }

            // The link, filling from the computer to the controller.
            Rectangle {
                id: linkTrack
                anchors.verticalCenter: computer.verticalCenter
                x: computer.width + 14
                width: controller.x - x - 14
                height: 4
                radius: 2
                color: "#DCE8EE"
                Rectangle {
                    width: parent.width * splash.linkProgress
                    height: parent.height
                    radius: 2
                    color: "#0A8FA3"
                }
            }

            // The controller with two faint rings that grow with the pulse.
            Item {
                id: controller
                x: drawing.width - 150
                anchors.verticalCenter: computer.verticalCenter
                width: 56
                height: 56
                Repeater {
                    model: 2
                    Rectangle {
                        anchors.centerIn: parent
                        readonly property real grow: splash.nodePulse * (index === 0 ? 26 : 48)
                        width: 56 + grow
                        height: width
                        radius: width / 2
                        color: "transparent"
                        border.color: "#0A8FA3"
                        border.width: 1.5
                        opacity: splash.nodePulse > 0 ? (index === 0 ? 0.22 : 0.12) * (1.2 - splash.nodePulse) : 0
                    }
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 12
                    color: "#0A8FA3"
                    Rectangle {
                        anchors.centerIn: parent
                        width: 22
                        height: 22
                        radius: 4
                        color: "transparent"
                        border.color: "#FFFFFF"
                        border.width: 2
                    }
                }
            }

            // The six sensors, lit one after the other as the pulse passes.
            Column {
                anchors.left: controller.right
                anchors.leftMargin: 30
                anchors.verticalCenter: controller.verticalCenter
                spacing: 6
                Repeater {
                    model: [0.10, 0.24, 0.38, 0.52, 0.66, 0.80]
                    Rectangle {
                        width: 10
                        height: 10
                        radius: 5
                        color: splash.nodePulse >= modelData ? "#0A8FA3" : "#D5E1E8"
                    }
                }
            }
        }

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: drawing.bottom
            anchors.topMargin: 28
            spacing: 10
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                textFormat: Text.PlainText
                text: "磁追踪手套升级上位机"
                font.family: FluTextStyle.family
                font.pixelSize: 32
                font.bold: true
                color: "#071D32"
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                textFormat: Text.PlainText
                text: "建立升级链路"
                font.family: FluTextStyle.family
                font.pixelSize: 15
                color: "#6E8195"
            }
        }
    }
}
