import QtQuick

// The glove status page's curves as they were drawn before the plot item:
// JavaScript on a Canvas, every series fetched from the service as a list,
// stroked by the canvas' painter. The benchmark puts this in place of the
// "tav" module's CurvePlot to measure "before"; it takes the item's
// properties and draws what the page drew then. Benchmark only.
Canvas {
    id: root

    property QtObject source: null
    property string seriesMethod: "curveSeries"
    property var curves: []
    property var colors: []
    property int sampleMax: 0
    property bool longHistoryTicks: false
    property bool normalize: false
    property bool smoothing: false
    property real lineWidth: 1.2
    property real minimumPadding: 0
    property color gridColor: "#E0E0E0"
    property color labelColor: "#666666"
    property color backgroundColor: "transparent" // drawn transparent, as before
    property int refreshInterval: 0
    property var pacer: null // the page's: its interval in place of refreshInterval
    readonly property rect plotRect: Qt.rect(58, 18, width - 82, height - 66)

    // As the page did: a repaint on every series or frame change, at most
    // one every refreshInterval ms, and none while the window is hidden.
    Connections {
        target: root.source
        function onSeriesChanged() { root.repaintSoon() }
        function onFrameChanged() { root.repaintSoon() }
        function onCurrentAxisChanged() { root.repaintSoon() }
        function onCurrentTxAxisChanged() { root.repaintSoon() }
    }
    function repaintSoon() {
        if (root.visible && root.Window.window && root.Window.window.visible && !repaintTimer.running)
            repaintTimer.start()
    }
    Timer {
        id: repaintTimer
        interval: Math.max(1, root.pacer ? root.pacer.interval : root.refreshInterval)
        onTriggered: root.requestPaint()
    }
    onCurvesChanged: requestPaint()
    onNormalizeChanged: requestPaint()
    onSmoothingChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: paintCurves()

    function valueRange(seriesList, pad) {
        let min = Infinity
        let max = -Infinity
        for (let s = 0; s < seriesList.length; ++s) {
            const series = seriesList[s]
            for (let i = 0; i < series.length; ++i) {
                const v = series[i]
                if (typeof v !== "number" || !isFinite(v))
                    continue
                if (v < min)
                    min = v
                if (v > max)
                    max = v
            }
        }
        if (min === Infinity)
            return { min: -1, max: 1 }
        const span = max - min
        if (span < 0.000001)
            return { min: min - 1, max: max + 1 }
        const p = pad(span)
        return { min: min - p, max: max + p }
    }
    function normalized(series) {
        let min = Infinity
        let max = -Infinity
        for (let i = 0; i < series.length; ++i) {
            min = Math.min(min, series[i])
            max = Math.max(max, series[i])
        }
        const span = max - min
        const out = new Array(series.length)
        for (let i = 0; i < series.length; ++i)
            out[i] = span > 0 ? -1 + 2 * (series[i] - min) / span : 0
        return out
    }
    function xTicks(sampleMax, plotWidth, voltage) {
        let step
        if (voltage)
            step = sampleMax >= 1000 ? 100 : (sampleMax >= 500 ? 50 : 20)
        else
            step = plotWidth >= 760 ? 20 : (plotWidth >= 520 ? 25 : 50)
        const ticks = []
        for (let t = 0; t <= sampleMax; t += step)
            ticks.push(t)
        if (sampleMax % step !== 0)
            ticks.push(sampleMax)
        return ticks
    }
    function niceStep(span) {
        const raw = span / 8
        if (!(raw >= 0.000001))
            return 1
        const power = Math.pow(10, Math.floor(Math.log10(raw)))
        for (const m of [1, 2, 5, 10]) {
            if (raw <= m * power * (1 + 1e-9))
                return m * power
        }
        return 10 * power
    }
    function yTicks(min, max) {
        const step = root.normalize ? 0.3 : root.niceStep(max - min)
        const ticks = []
        const first = Math.ceil(min / step - 1e-9)
        const last = Math.floor(max / step + 1e-9)
        for (let k = first; k <= last; ++k)
            ticks.push(Math.round(k * step * 1e9) / 1e9)
        return ticks
    }
    function tickLabel(v) {
        const a = Math.abs(v)
        if (a >= 10 || v === 0)
            return String(Math.round(v))
        if (a >= 1)
            return String(Number(v.toFixed(1)))
        return String(Number(v.toFixed(2)))
    }
    function drawAxes(ctx, plot, range, xs, sampleMax) {
        ctx.strokeStyle = root.gridColor
        ctx.fillStyle = root.labelColor
        ctx.lineWidth = 1
        ctx.font = "11px sans-serif"
        ctx.strokeRect(plot.x, plot.y, plot.w, plot.h)
        ctx.textAlign = "center"
        for (let i = 0; i < xs.length; ++i) {
            const t = xs[i]
            const x = plot.x + plot.w * t / sampleMax
            ctx.beginPath()
            ctx.moveTo(x, plot.y + plot.h)
            ctx.lineTo(x, plot.y + plot.h + 4)
            ctx.stroke()
            ctx.fillText(String(t), x, plot.y + plot.h + 16)
        }
        ctx.textAlign = "right"
        const ys = root.yTicks(range.min, range.max)
        for (let i = 0; i < ys.length; ++i) {
            const v = ys[i]
            const y = plot.y + plot.h * (1 - (v - range.min) / (range.max - range.min))
            ctx.beginPath()
            ctx.moveTo(plot.x, y)
            ctx.lineTo(plot.x + plot.w, y)
            ctx.stroke()
            ctx.fillText(root.tickLabel(v), plot.x - 6, y + 4)
        }
    }
    function drawSeries(ctx, plot, range, values, sampleMax, color, width, smooth) {
        const n = values.length
        if (n < 2)
            return
        const sx = plot.w / sampleMax
        const sy = plot.h / (range.max - range.min)
        const bottom = plot.y + plot.h
        ctx.strokeStyle = color
        ctx.lineWidth = width
        ctx.lineJoin = "round"
        ctx.beginPath()
        let open = false
        if (smooth && n > 3) {
            ctx.moveTo(plot.x, bottom - (values[0] - range.min) * sy)
            for (let i = 1; i < n - 1; ++i) {
                const x = plot.x + i * sx
                const y = bottom - (values[i] - range.min) * sy
                const nx = x + sx
                const ny = bottom - (values[i + 1] - range.min) * sy
                ctx.quadraticCurveTo(x, y, (x + nx) / 2, (y + ny) / 2)
            }
            ctx.lineTo(plot.x + (n - 1) * sx, bottom - (values[n - 1] - range.min) * sy)
        } else {
            for (let i = 0; i < n; ++i) {
                const v = values[i]
                if (typeof v !== "number" || !isFinite(v)) {
                    open = false
                    continue
                }
                const x = plot.x + i * sx
                const y = bottom - (v - range.min) * sy
                if (open) {
                    ctx.lineTo(x, y)
                } else {
                    ctx.moveTo(x, y)
                    open = true
                }
            }
        }
        ctx.stroke()
    }
    function paintCurves() {
        const ctx = root.getContext("2d")
        ctx.reset()
        const plot = { x: 58, y: 18, w: root.width - 82, h: root.height - 66 }
        if (plot.w <= 0 || plot.h <= 0 || !root.source)
            return
        const series = []
        for (let n = 0; n < root.curves.length; ++n) {
            const values = root.source[root.seriesMethod](root.curves[n])
            series.push(root.normalize ? root.normalized(values) : values)
        }
        const range = root.normalize ? { min: -1.2, max: 1.2 }
                                     : root.valueRange(series, span => Math.max(span * 0.08, root.minimumPadding))
        const any = series.length > 0 ? series[0] : []
        const sampleMax = root.sampleMax > 0 ? root.sampleMax : (any.length > 0 ? Math.max(1, any.length - 1) : 99)
        root.drawAxes(ctx, plot, range, root.xTicks(sampleMax, plot.w, root.longHistoryTicks), sampleMax)
        for (let n = 0; n < root.curves.length; ++n)
            root.drawSeries(ctx, plot, range, series[n], sampleMax, root.colors[root.curves[n]], root.lineWidth,
                            root.smoothing)
    }
}
