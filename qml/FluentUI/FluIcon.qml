import QtQuick

// One icon of FluentIcons, drawn as an outline in the given colour.
Item {
    id: control
    property int iconSource: 0
    property int iconSize: 16
    property color iconColor: enabled ? FluTheme.fontPrimaryColor : FluTheme.fontDisabledColor
    property real strokeWidth: 1.6   // on the 24-unit grid

    implicitWidth: iconSize
    implicitHeight: iconSize

    Canvas {
        id: canvas
        width: control.iconSize
        height: control.iconSize
        anchors.centerIn: parent
        visible: control.iconSource !== 0
        antialiasing: true
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.clearRect(0, 0, width, height)
            const entry = FluIconData.outlines[control.iconSource]
            if (entry === undefined)
                return
            const d = typeof entry === "string" ? entry : entry.d
            const factor = typeof entry === "string" ? 1 : (entry.w || 1)
            const scale = width / 24
            ctx.save()
            ctx.scale(scale, scale)
            // never thinner than 1.2 device pixels, so small icons stay crisp
            ctx.lineWidth = Math.max(control.strokeWidth, 1.2 / Math.max(scale, 0.01)) * factor
            ctx.lineCap = "round"
            ctx.lineJoin = "round"
            ctx.strokeStyle = control.iconColor
            ctx.fillStyle = control.iconColor
            ctx.beginPath()
            ctx.path = d
            if (typeof entry !== "string" && entry.fill)
                ctx.fill()
            ctx.stroke()
            ctx.restore()
        }
    }
    onIconSourceChanged: canvas.requestPaint()
    onIconColorChanged: canvas.requestPaint()
    onIconSizeChanged: canvas.requestPaint()
    onStrokeWidthChanged: canvas.requestPaint()
}
