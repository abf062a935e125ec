import QtQuick
import QtQuick.Controls.Basic

// A circular progress indicator: an arc for `value`, or a spinning arc
// while `indeterminate`.
ProgressBar {
    id: control
    property real strokeWidth: 5
    property bool progressVisible: false   // show the percentage in the middle
    property color color: FluTheme.primaryColor
    property color backgroundColor: FluTheme.controlTrackColor

    implicitWidth: 48
    implicitHeight: 48
    padding: 0
    font.family: FluTextStyle.family
    font.pixelSize: 12
    background: Item {}

    contentItem: Item {
        Canvas {
            id: ring
            anchors.fill: parent
            antialiasing: true
            property real position: control.indeterminate ? 0.25 : control.visualPosition
            property color arcColor: control.color
            property color trackColor: control.backgroundColor
            onPositionChanged: requestPaint()
            onArcColorChanged: requestPaint()
            onTrackColorChanged: requestPaint()
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.clearRect(0, 0, width, height)
                const r = Math.min(width, height) / 2 - control.strokeWidth / 2
                const cx = width / 2
                const cy = height / 2
                ctx.lineWidth = control.strokeWidth
                ctx.lineCap = "round"
                if (!control.indeterminate) {
                    ctx.strokeStyle = trackColor
                    ctx.beginPath()
                    ctx.arc(cx, cy, r, 0, 2 * Math.PI)
                    ctx.stroke()
                }
                if (position > 0) {
                    ctx.strokeStyle = arcColor
                    ctx.beginPath()
                    ctx.arc(cx, cy, r, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * position)
                    ctx.stroke()
                }
            }
            RotationAnimator on rotation {
                running: control.indeterminate && control.visible
                from: 0
                to: 360
                duration: 1000
                loops: Animation.Infinite
            }
            Connections {
                target: control
                function onIndeterminateChanged() {
                    if (!control.indeterminate)
                        ring.rotation = 0
                    ring.requestPaint()
                }
            }
        }
        FluText {
            anchors.centerIn: parent
            visible: control.progressVisible && !control.indeterminate
            text: Math.round(control.visualPosition * 100) + "%"
            font: control.font
            textColor: FluTheme.fontSecondaryColor
        }
    }
}
