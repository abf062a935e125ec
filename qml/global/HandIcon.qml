import QtQuick
import FluentUI 1.0

// The drawn icon of the glove upgrade entry: an open hand.
Canvas {
    id: canvas
    width: 24
    height: 24
    readonly property color strokeColor: FluTheme.dark ? "#BCBCC6" : "#4F5B6A"
    onStrokeColorChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.strokeStyle = canvas.strokeColor
        ctx.lineWidth = 1.45
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.beginPath()
        // palm
        ctx.moveTo(7.2, 12.5)
        ctx.lineTo(7.2, 16.2)
        ctx.quadraticCurveTo(7.6, 20.6, 12.2, 20.8)
        ctx.quadraticCurveTo(16.8, 20.8, 17.6, 16.4)
        ctx.lineTo(17.6, 10.2)
        // four fingers
        ctx.moveTo(8.6, 11.6); ctx.lineTo(8.6, 5.4)
        ctx.moveTo(11.1, 10.8); ctx.lineTo(11.1, 3.6)
        ctx.moveTo(13.6, 10.8); ctx.lineTo(13.6, 4.2)
        ctx.moveTo(16.1, 11.2); ctx.lineTo(16.1, 6.2)
        // thumb
        ctx.moveTo(7.2, 14.0)
        ctx.quadraticCurveTo(5.4, 11.6, 4.2, 10.6)
        ctx.stroke()
    }
}
