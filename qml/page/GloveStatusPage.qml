import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import QtQuick.Window
import FluentUI 1.0

// The glove's ADC wire status ("手套状态"): the raw waveforms of one finger
// or the 3x3 voltages of one channel as live curves, the per-finger update
// rates, the gain, the parameter request, hand-typed AT lines and the two
// CSV recordings. Everything goes through the service published as
// GloveAdcWire; this page draws what it publishes and asks it.
FluScrollablePage {
    id: page
    objectName: "gloveStatusPage"
    title: "手套状态"
    launchMode: FluPageType.SingleInstance

    readonly property var service: GloveAdcWire
    readonly property string ownerKey: "GloveStatusPage"
    readonly property bool connected: page.service.connected
    readonly property bool voltageMode: page.service.voltageMode
    property bool normalize: false
    property bool smoothCurve: true
    property bool txEnabled: false
    property bool txOnly: false
    property bool portPreferenceApplied: false
    readonly property int voltageSampleMax: Math.max(1, page.service.voltageHistoryCount - 1)
    readonly property var curveColors: ["#2563EB", "#DC2626", "#16A34A", "#D97706", "#7C3AED", "#0891B2",
                                        "#C026D3", "#65A30D", "#475569"]
    readonly property var rawFingerNames: ["拇指", "食指", "中指", "无名指", "小指"]
    readonly property var voltageFingerNames: ["大拇指", "食指", "中指", "无名指", "小拇指"]
    readonly property var voltageValues: page.service.voltageItems
    readonly property var updateItems: page.voltageMode ? page.service.fingerUpdateItems : []

    // ---- what the curves show (also read by the voltage window)

    // Indices of the curves drawn: voltage mode all nine; raw mode Tx (0)
    // only with the Tx curve on, the three Rx curves unless "仅TX".
    function plottedCurveIndices() {
        const indices = []
        if (page.voltageMode) {
            for (let k = 0; k < page.service.curveCount; ++k)
                indices.push(k)
            return indices
        }
        const first = page.txEnabled ? 0 : 1
        const last = page.txEnabled && page.txOnly ? 0 : page.service.curveCount - 1
        for (let k = first; k <= last; ++k)
            indices.push(k)
        return indices
    }
    function isNumber(v) {
        return typeof v === "number" ? isFinite(v) : (v !== undefined && v !== null && v !== "" && isFinite(Number(v)))
    }
    // The value range of a list of series, padded by pad(span) on both
    // sides; a flat or empty set is shown 1 either side of its value.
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
    function plotRange(seriesList) {
        if (page.normalize)
            return { min: -1.2, max: 1.2 }
        return page.valueRange(seriesList, span => span * 0.08)
    }
    // Each value of a series mapped to -1..1 over the series' own range (0 for a flat one).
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
    // Sample indices 0..sampleMax of the raw curves (the first one drawn tells).
    function rawSampleMax(seriesList) {
        const any = seriesList.length > 0 ? seriesList[0] : []
        return any.length > 0 ? Math.max(1, any.length - 1) : 99
    }
    // X ticks over 0..sampleMax: the step by mode and plot width, and a last
    // tick at sampleMax when it is not on the step.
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
    // A step of 1, 2, 5 or 10 times a power of ten for about eight ticks.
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
        const step = page.normalize ? 0.3 : page.niceStep(max - min)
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
    // The legend: text and colour of each curve drawn.
    function legendLabels() {
        const labels = []
        if (page.voltageMode) {
            for (let k = 0; k < 9; ++k)
                labels.push({ text: "v" + Math.floor(k / 3) + (k % 3), color: page.curveColors[k] })
            return labels
        }
        if (page.txEnabled)
            labels.push({ text: "TX-" + page.service.currentTxAxis.toUpperCase(), color: page.curveColors[0] })
        if (!page.txOnly || !page.txEnabled) {
            labels.push({ text: "RX-X", color: page.curveColors[1] })
            labels.push({ text: "RX-Y", color: page.curveColors[2] })
            labels.push({ text: "RX-Z", color: page.curveColors[3] })
        }
        return labels
    }
    function voltageCell(v) {
        return page.isNumber(v) ? Number(v).toFixed(2) : "-"
    }
    function toneColor(tone) {
        switch (tone) {
        case "ok": return "#2D9A86"
        case "warn": return "#D97706"
        case "error": return "#DC2626"
        default: return FluTheme.fontSecondaryColor
        }
    }
    // A file URL from the save dialog as a local path.
    function localPath(url) {
        const text = decodeURIComponent(String(url))
        const windowsDrive = /^file:\/\/\/([A-Za-z]:.*)$/.exec(text)
        return windowsDrive ? windowsDrive[1] : text.replace(/^file:\/\//, "")
    }

    // ---- drawing

    function drawAxes(ctx, plot, range, xs, sampleMax) {
        ctx.strokeStyle = FluTheme.dividerColor
        ctx.fillStyle = FluTheme.fontSecondaryColor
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
        const ys = page.yTicks(range.min, range.max)
        for (let i = 0; i < ys.length; ++i) {
            const v = ys[i]
            const y = plot.y + plot.h * (1 - (v - range.min) / (range.max - range.min))
            ctx.beginPath()
            ctx.moveTo(plot.x, y)
            ctx.lineTo(plot.x + plot.w, y)
            ctx.stroke()
            ctx.fillText(page.tickLabel(v), plot.x - 6, y + 4)
        }
    }
    // One curve through the samples 0..n-1 (values that are no number leave a gap).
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
            let px = plot.x
            let py = bottom - (values[0] - range.min) * sy
            ctx.moveTo(px, py)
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
    function paintWave(canvas) {
        const ctx = canvas.getContext("2d")
        ctx.reset()
        const plot = { x: 58, y: 18, w: canvas.width - 82, h: canvas.height - 66 }
        if (plot.w <= 0 || plot.h <= 0)
            return
        const indices = page.plottedCurveIndices()
        const series = []
        for (let n = 0; n < indices.length; ++n) {
            const values = page.service.curveSeries(indices[n])
            series.push(page.normalize ? page.normalized(values) : values)
        }
        const range = page.plotRange(series)
        const sampleMax = page.voltageMode ? page.voltageSampleMax : page.rawSampleMax(series)
        page.drawAxes(ctx, plot, range, page.xTicks(sampleMax, plot.w, page.voltageMode), sampleMax)
        for (let n = 0; n < indices.length; ++n)
            page.drawSeries(ctx, plot, range, series[n], sampleMax, page.curveColors[indices[n]], 1.2,
                            page.smoothCurve)
        // Legend
        const labels = page.legendLabels()
        ctx.font = "12px sans-serif"
        ctx.textAlign = "left"
        let x = plot.x
        for (let n = 0; n < labels.length; ++n) {
            ctx.fillStyle = labels[n].color
            ctx.fillRect(x, canvas.height - 16, 14, 3)
            ctx.fillText(labels[n].text, x + 18, canvas.height - 11)
            x += 30 + ctx.measureText(labels[n].text).width
        }
    }
    function paintVoltageWindow(canvas) {
        const ctx = canvas.getContext("2d")
        ctx.reset()
        const plot = { x: 58, y: 18, w: canvas.width - 82, h: canvas.height - 66 }
        if (plot.w <= 0 || plot.h <= 0)
            return
        const series = []
        for (let k = 0; k < 9; ++k)
            series.push(page.service.voltageCurveSeries(k))
        const range = page.valueRange(series, span => Math.max(span * 0.08, 0.001))
        const sampleMax = page.voltageSampleMax
        page.drawAxes(ctx, plot, range, page.xTicks(sampleMax, plot.w, true), sampleMax)
        for (let k = 0; k < 9; ++k)
            page.drawSeries(ctx, plot, range, series[k], sampleMax, page.curveColors[k], 1.1, false)
        ctx.font = "12px sans-serif"
        ctx.textAlign = "left"
        for (let k = 0; k < 9; ++k) {
            ctx.fillStyle = page.curveColors[k]
            ctx.fillText("v" + Math.floor(k / 3) + (k % 3), plot.x + 48 * k, canvas.height - 11)
        }
    }

    // ---- port

    function applyPortPreference() {
        if (page.portPreferenceApplied || page.connected || page.service.portOptions.length === 0)
            return
        const index = SerialPortCoordinator.preferredPortIndex(page.service.portOptions, page.ownerKey,
                                                               ["COM5", "COM164"])
        if (index >= 0) {
            portBox.currentIndex = index
            page.portPreferenceApplied = true
        }
    }
    function selectedPort() {
        return portBox.currentIndex >= 0 && portBox.currentText !== "" ? portBox.currentText : "COM5"
    }

    Component.onCompleted: {
        page.service.refreshPorts()
        page.service.voltageMode = true
        Qt.callLater(page.applyPortPreference)
        if (page.service.voltageSavePath === "")
            page.service.voltageSavePath = page.service.defaultVoltageCsvPath()
        if (page.service.rawSavePath === "")
            page.service.rawSavePath = page.service.defaultRawCsvPath()
    }
    Connections {
        target: page.service
        function onSeriesChanged() { page.repaint() }
        function onFrameChanged() { page.repaint() }
        function onCurrentAxisChanged() { page.repaint() }
        function onCurrentTxAxisChanged() { page.repaint() }
        function onPortOptionsChanged() { page.applyPortPreference() }
        function onVoltageModeChanged() {
            manualBox.text = page.voltageMode ? "AT+STREAM_MODE=10000" : "AT+STREAM_MODE=60000"
        }
    }
    // The curves are painted at most every 40 ms however fast frames come;
    // the voltage window, whose nine histories hold up to 2000 samples each,
    // at most every 100 ms, so that it leaves the window's thread free.
    function repaint() {
        if (!repaintTimer.running)
            repaintTimer.start()
        if (voltageWindow.visible && !voltageRepaintTimer.running)
            voltageRepaintTimer.start()
    }
    Timer {
        id: repaintTimer
        interval: 40
        onTriggered: waveCanvas.requestPaint()
    }
    Timer {
        id: voltageRepaintTimer
        interval: 100
        onTriggered: if (voltageWindow.visible) voltageCanvas.requestPaint()
    }
    onNormalizeChanged: waveCanvas.requestPaint()
    onSmoothCurveChanged: waveCanvas.requestPaint()
    onTxEnabledChanged: waveCanvas.requestPaint()
    onTxOnlyChanged: waveCanvas.requestPaint()

    component Section: FluFrame {
        id: section
        default property alias sectionContent: sectionColumn.data
        property string heading: ""
        Layout.fillWidth: true
        Layout.topMargin: 12
        padding: 16
        ColumnLayout {
            id: sectionColumn
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 10
            FluText {
                text: section.heading
                visible: section.heading !== ""
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
        }
    }

    // ---- port and mode

    Section {
        Layout.topMargin: 0
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluComboBox {
                id: portBox
                objectName: "glovePortBox"
                Layout.preferredWidth: 200
                model: page.service.portOptions
                disabled: page.connected
            }
            FluButton {
                objectName: "gloveRefreshButton"
                text: "刷新"
                disabled: page.connected
                onClicked: page.service.refreshPorts()
            }
            FluFilledButton {
                objectName: "gloveConnectButton"
                text: page.connected ? "断开" : "连接"
                disabled: page.service.busy
                onClicked: {
                    if (page.connected)
                        page.service.close()
                    else
                        page.service.open(page.selectedPort(), 921600)
                }
            }
            FluButton {
                objectName: "gloveModeButton"
                text: page.voltageMode ? "电压值" : "原始值"
                disabled: !page.connected
                onClicked: page.service.voltageMode = !page.voltageMode
            }
            FluText {
                objectName: "gloveCurrentText"
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: "当前：" + page.service.latestFingerText
                      + (page.voltageMode ? ""
                                          : " / RX-" + page.service.currentAxis.toUpperCase()
                                            + (page.txEnabled ? " / TX-" + page.service.currentTxAxis.toUpperCase()
                                                              : " / TX-OFF"))
            }
            FluText {
                objectName: "gloveDroppedText"
                visible: page.service.droppedByteCount > 0
                text: "接收过载，已丢弃 " + page.service.droppedByteCount + " 字节"
                textColor: FluTheme.errorColor
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: page.voltageMode ? [] : ["x", "y", "z"]
                delegate: FluButton {
                    objectName: "gloveTxAxis_" + modelData
                    text: (page.service.currentTxAxis === modelData ? "● " : "") + "发射" + modelData.toUpperCase() + "轴"
                    onClicked: page.service.currentTxAxis = modelData
                }
            }
            FluCheckBox {
                objectName: "gloveTxCurveBox"
                visible: !page.voltageMode
                text: "TX曲线"
                checked: page.txEnabled
                clickListener: function() {
                    page.txEnabled = !page.txEnabled
                    if (!page.txEnabled)
                        page.txOnly = false
                }
            }
            FluCheckBox {
                objectName: "gloveTxOnlyBox"
                visible: !page.voltageMode
                text: "仅TX"
                disabled: !page.txEnabled
                checked: page.txOnly
                clickListener: function() { page.txOnly = !page.txOnly }
            }
            FluCheckBox {
                objectName: "gloveNormalizeBox"
                text: "归一化"
                checked: page.normalize
                clickListener: function() { page.normalize = !page.normalize }
            }
            FluButton {
                objectName: "gloveVoltageWindowButton"
                visible: !page.voltageMode
                text: "电压曲线"
                onClicked: {
                    voltageWindow.show()
                    voltageWindow.raise()
                    voltageCanvas.requestPaint()
                }
            }
            Row {
                visible: !page.voltageMode
                spacing: 6
                FluText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "放大倍数"
                }
                FluComboBox {
                    objectName: "gloveGainBox"
                    width: 90
                    model: page.service.gainOptions
                    currentIndex: page.service.gainOptions.indexOf(String(page.service.currentGain))
                    disabled: !page.connected || page.service.gainBusy
                    onActivated: index => page.service.setGain(Number(page.service.gainOptions[index]))
                }
                FluButton {
                    objectName: "gloveGainButton"
                    text: page.service.gainBusy ? "设置中" : page.service.gainStatusText
                    disabled: !page.connected
                    onClicked: page.service.requestGain()
                }
            }
            FluComboBox {
                objectName: "gloveHistoryBox"
                visible: page.voltageMode
                width: 100
                model: page.service.voltageHistoryOptions
                currentIndex: page.service.voltageHistoryOptions.indexOf(String(page.service.voltageHistoryCount))
                onActivated: index => page.service.voltageHistoryCount = Number(page.service.voltageHistoryOptions[index])
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: 5
                delegate: FluButton {
                    required property int index
                    objectName: "gloveFinger_" + index
                    text: (page.voltageMode ? page.voltageFingerNames : page.rawFingerNames)[index]
                    disabled: !page.connected
                    normalColor: (page.voltageMode ? page.service.currentVoltageChannel : page.service.currentFinger) === index
                                 ? FluTheme.itemCheckColor : FluTheme.controlColor
                    onClicked: {
                        if (page.voltageMode)
                            page.service.selectVoltageChannel(index)
                        else
                            page.service.selectFinger(index)
                    }
                }
            }
            FluButton {
                objectName: "gloveFinger_5"
                visible: page.voltageMode
                text: "手腕"
                disabled: !page.connected
                normalColor: page.service.currentVoltageChannel === 5 ? FluTheme.itemCheckColor : FluTheme.controlColor
                onClicked: page.service.selectVoltageChannel(5)
            }
        }
    }

    // ---- curves and the side panel

    Section {
        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            Canvas {
                id: waveCanvas
                objectName: "gloveWaveCanvas"
                Layout.fillWidth: true
                Layout.preferredHeight: 380
                Layout.minimumWidth: 360
                onPaint: page.paintWave(waveCanvas)
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
            }
            ColumnLayout {
                Layout.preferredWidth: 250
                Layout.alignment: Qt.AlignTop
                spacing: 8
                FluText {
                    objectName: "gloveVoltageHeading"
                    text: page.voltageMode ? "IQ电压 3x3" : "电压 3x3"
                    font.weight: Font.DemiBold
                }
                GridLayout {
                    columns: 3
                    columnSpacing: 6
                    rowSpacing: 6
                    Repeater {
                        model: 9
                        delegate: Rectangle {
                            required property int index
                            implicitWidth: 76
                            implicitHeight: 30
                            radius: 4
                            color: FluTheme.controlColor
                            border.color: FluTheme.controlBorderColor
                            FluText {
                                objectName: "gloveVoltageCell_" + parent.index
                                anchors.centerIn: parent
                                text: page.voltageCell(page.voltageValues[parent.index])
                                font.family: "monospace"
                            }
                        }
                    }
                }
                Repeater {
                    // By count, so a frame refreshes the rows rather than making new ones.
                    model: page.updateItems.length
                    delegate: RowLayout {
                        required property int index
                        readonly property var modelData: page.updateItems[index] || ({})
                        spacing: 6
                        Rectangle {
                            objectName: "gloveToneDot_" + index
                            width: 10
                            height: 10
                            radius: 5
                            color: page.toneColor(modelData.tone)
                        }
                        FluText {
                            Layout.preferredWidth: 56
                            text: modelData.name
                        }
                        FluText {
                            objectName: "gloveRate_" + index
                            Layout.preferredWidth: 80
                            text: Number(modelData.hz).toFixed(1) + " Hz"
                        }
                        FluText {
                            text: modelData.loss + "包"
                            textColor: FluTheme.fontSecondaryColor
                        }
                    }
                }
                FluText {
                    objectName: "gloveRateState"
                    visible: page.voltageMode
                    text: "状态: " + (page.updateItems.length > 0 ? "按五路计数实时计算" : "等待MAG_HAND")
                    textColor: FluTheme.fontSecondaryColor
                }
            }
        }
    }

    // ---- recordings, parameters, manual lines

    Section {
        heading: "CSV"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluTextBox {
                id: savePathBox
                objectName: "gloveSavePathBox"
                Layout.fillWidth: true
                text: page.voltageMode ? page.service.voltageSavePath : page.service.rawSavePath
                disabled: page.voltageMode ? page.service.voltageSaving : page.service.rawSaving
                onTextEdited: {
                    if (page.voltageMode)
                        page.service.voltageSavePath = text
                    else
                        page.service.rawSavePath = text
                }
            }
            FluButton {
                objectName: "gloveBrowseButton"
                text: "浏览"
                disabled: page.voltageMode ? page.service.voltageSaving : page.service.rawSaving
                onClicked: saveDialog.open()
            }
            FluFilledButton {
                objectName: "gloveSaveButton"
                readonly property bool saving: page.voltageMode ? page.service.voltageSaving : page.service.rawSaving
                readonly property string path: page.voltageMode ? page.service.voltageSavePath : page.service.rawSavePath
                text: saving ? "停止保存" : "开始保存"
                disabled: !saving && (!page.connected || path === "")
                onClicked: {
                    if (page.voltageMode) {
                        if (saving)
                            page.service.stopVoltageCsvSave()
                        else
                            page.service.startVoltageCsvSave(path)
                    } else {
                        if (saving)
                            page.service.stopRawCsvSave()
                        else
                            page.service.startRawCsvSave(path)
                    }
                }
            }
        }
        FluText {
            objectName: "gloveSaveStatus"
            Layout.fillWidth: true
            elide: Text.ElideRight
            text: page.voltageMode ? page.service.voltageSaveStatusText : page.service.rawSaveStatusText
            textColor: FluTheme.fontSecondaryColor
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "参数帧" }
            FluButton {
                objectName: "gloveConfigButton"
                text: "获取"
                disabled: !page.connected
                onClicked: page.service.requestConfig()
            }
            FluText {
                objectName: "gloveConfigStatus"
                Layout.fillWidth: true
                text: page.service.configStatusText
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "手动发送" }
            FluTextBox {
                id: manualBox
                objectName: "gloveManualBox"
                Layout.fillWidth: true
                text: "AT+STREAM_MODE=10000"
                onCommit: manualSend.clicked()
            }
            FluButton {
                id: manualSend
                objectName: "gloveManualSendButton"
                text: "发送"
                disabled: !page.connected
                onClicked: page.service.sendManual(manualBox.text, true)
            }
        }
    }

    Item {
        Layout.preferredHeight: 16
    }

    FileDialog {
        id: saveDialog
        fileMode: FileDialog.SaveFile
        title: page.voltageMode ? "CSV save path" : "原始波形 CSV 保存路径"
        nameFilters: ["CSV files (*.csv)", "All files (*)"]
        onAccepted: {
            if (page.voltageMode)
                page.service.voltageSavePath = page.localPath(selectedFile)
            else
                page.service.rawSavePath = page.localPath(selectedFile)
        }
    }

    Window {
        id: voltageWindow
        objectName: "gloveVoltageWindow"
        width: 920
        height: 560
        title: "3x3 电压矩阵曲线"
        color: FluTheme.windowBackgroundColor
        onVisibleChanged: if (visible) voltageCanvas.requestPaint()
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                FluText {
                    objectName: "gloveVoltageWindowHeading"
                    text: "当前手指电压 3x3 曲线" + page.service.latestFingerText
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                Item { Layout.fillWidth: true }
                FluText {
                    objectName: "gloveVoltageWindowRate"
                    text: "ID " + page.service.latestIdText + "  " + page.service.fps.toFixed(2) + " Hz"
                    textColor: FluTheme.fontSecondaryColor
                }
            }
            Canvas {
                id: voltageCanvas
                objectName: "gloveVoltageCanvas"
                Layout.fillWidth: true
                Layout.fillHeight: true
                onPaint: page.paintVoltageWindow(voltageCanvas)
            }
        }
    }
}
