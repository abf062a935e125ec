import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import QtQuick.Window
import FluentUI 1.0
import tav 1.0
import "../component"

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
    // A port whose device has gone stays open but takes no more commands:
    // the glove is off line until the port is opened again.
    readonly property bool online: page.connected && !page.service.deviceGone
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
    // The texts that change with every frame, as last taken from the service
    // (see textPacer): the nine voltages, the update rates, the finger or
    // channel name, the frame id and rate, the dropped bytes.
    property var shownVoltageItems: []
    property var shownUpdateItems: []
    property string shownFingerText: ""
    property string shownIdText: ""
    property real shownFps: 0
    property real shownDroppedBytes: 0
    readonly property var voltageValues: page.shownVoltageItems
    readonly property var updateItems: page.voltageMode ? page.shownUpdateItems : []

    function takeShownTexts() {
        page.shownVoltageItems = page.service.voltageItems
        page.shownUpdateItems = page.service.fingerUpdateItems
        page.shownFingerText = page.service.latestFingerText
        page.shownIdText = page.service.latestIdText
        page.shownFps = page.service.fps
        page.shownDroppedBytes = page.service.droppedByteCount
    }
    // A stream changes them with every frame (120 a second); they reach the
    // page when the curves are refreshed (in the same frame of the window),
    // at most every 40 ms, and always after the last frame.
    RefreshPacer {
        id: refreshPacer
        source: page.service
        signalNames: ["frameChanged", "statsChanged"]
        interval: 40
        onDue: page.takeShownTexts()
    }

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

    // ---- port

    // Only while nothing is chosen (a pick, the port the service used): a
    // preference step never overrides a choice.
    function applyPortPreference() {
        if (page.portPreferenceApplied || page.connected || page.service.portOptions.length === 0
                || page.service.portChoice.chosen)
            return
        const ports = page.service.portOptions
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey, ["COM5", "COM164"])
        if (index >= 0) {
            page.service.portChoice.prefer(ports[index])
            page.portPreferenceApplied = true
        }
    }
    // The port chosen; "COM5" while none ever was (no port listed since the
    // service began). A chosen port that is not listed now gives no port.
    function selectedPort() {
        const choice = page.service.portChoice
        return choice.chosen || choice.port !== "" ? portBox.portText : "COM5"
    }

    Component.onCompleted: {
        page.takeShownTexts()
        page.service.refreshPorts()
        // The page opens in voltage mode; a page made anew over a live
        // connection leaves the stream (and a recording) as the service has it.
        if (!page.service.connected)
            page.service.voltageMode = true
        // The manual line preset for the mode the stream is in.
        manualBox.text = page.voltageMode ? "AT+STREAM_MODE=10000" : "AT+STREAM_MODE=60000"
        Qt.callLater(page.applyPortPreference)
        if (page.service.voltageSavePath === "")
            page.service.voltageSavePath = page.service.defaultVoltageCsvPath()
        if (page.service.rawSavePath === "")
            page.service.rawSavePath = page.service.defaultRawCsvPath()
    }
    Connections {
        target: page.service
        function onPortOptionsChanged() { page.applyPortPreference() }
        function onVoltageModeChanged() {
            manualBox.text = page.voltageMode ? "AT+STREAM_MODE=10000" : "AT+STREAM_MODE=60000"
        }
    }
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
            PortComboBox {
                id: portBox
                objectName: "glovePortBox"
                Layout.preferredWidth: 200
                editable: false
                choice: page.service.portChoice
                model: page.service.portOptions
                disabled: page.online
            }
            FluButton {
                objectName: "gloveRefreshButton"
                text: "刷新"
                disabled: page.online
                onClicked: page.service.refreshPorts()
            }
            FluFilledButton {
                objectName: "gloveConnectButton"
                text: page.online ? "断开" : "连接"
                disabled: page.service.busy
                onClicked: {
                    if (page.online)
                        page.service.close()
                    else
                        page.service.open(page.selectedPort(), 921600)
                }
            }
            Rectangle {
                objectName: "gloveOnlinePill"
                readonly property color tint: page.online ? "#2D9A86" : FluTheme.warningColor
                implicitWidth: onlineText.implicitWidth + 20
                implicitHeight: 24
                radius: 12
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
                border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.45)
                FluText {
                    id: onlineText
                    objectName: "gloveOnlineText"
                    anchors.centerIn: parent
                    text: page.online ? "在线" : "离线"
                    textColor: parent.tint
                    font.pixelSize: 12
                    font.bold: true
                }
            }
            FluButton {
                objectName: "gloveModeButton"
                text: page.voltageMode ? "电压值" : "原始值"
                disabled: !page.online
                onClicked: page.service.voltageMode = !page.voltageMode
            }
            FluText {
                objectName: "gloveCurrentText"
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: "当前：" + page.shownFingerText
                      + (page.voltageMode ? ""
                                          : " / RX-" + page.service.currentAxis.toUpperCase()
                                            + (page.txEnabled ? " / TX-" + page.service.currentTxAxis.toUpperCase()
                                                              : " / TX-OFF"))
            }
            FluText {
                // Why the glove is off line while its port is still open.
                objectName: "gloveGoneText"
                visible: page.connected && page.service.deviceGone
                text: page.service.statusText
                textColor: FluTheme.errorColor
            }
            FluText {
                objectName: "gloveDroppedText"
                visible: page.shownDroppedBytes > 0
                text: "接收过载，已丢弃 " + page.shownDroppedBytes + " 字节"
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
                    disabled: !page.online || page.service.gainBusy
                    onActivated: index => page.service.setGain(Number(page.service.gainOptions[index]))
                }
                FluButton {
                    objectName: "gloveGainButton"
                    text: page.service.gainBusy ? "设置中" : page.service.gainStatusText
                    disabled: !page.online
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
                    disabled: !page.online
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
                disabled: !page.online
                normalColor: page.service.currentVoltageChannel === 5 ? FluTheme.itemCheckColor : FluTheme.controlColor
                onClicked: page.service.selectVoltageChannel(5)
            }
        }
    }

    // ---- curves and the side panel

    Section {
        id: curveSection
        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            // The curves, drawn by the plot item straight from the service's
            // series, with the page's texts (refreshPacer) however fast frames come.
            CurvePlot {
                id: wavePlot
                objectName: "gloveWavePlot"
                Layout.fillWidth: true
                Layout.preferredHeight: 380
                Layout.minimumWidth: 360
                source: page.service
                curves: page.plottedCurveIndices()
                colors: page.curveColors
                sampleMax: page.voltageMode ? page.voltageSampleMax : 0
                longHistoryTicks: page.voltageMode
                normalize: page.normalize
                smoothing: page.smoothCurve
                lineWidth: 1.2
                gridColor: FluTheme.dividerColor
                labelColor: FluTheme.fontSecondaryColor
                backgroundColor: curveSection.color // it lies on the card
                pacer: refreshPacer
                Row {
                    x: wavePlot.plotRect.x
                    y: wavePlot.height - 20
                    spacing: 12
                    Repeater {
                        model: page.legendLabels()
                        delegate: Row {
                            required property var modelData
                            spacing: 4
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 14
                                height: 3
                                color: parent.modelData.color
                            }
                            Text {
                                textFormat: Text.PlainText
                                text: parent.modelData.text
                                color: parent.modelData.color
                                font.pixelSize: 12
                            }
                        }
                    }
                }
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
                disabled: !saving && (!page.online || path === "")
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
                disabled: !page.online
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
                disabled: !page.online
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
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                FluText {
                    objectName: "gloveVoltageWindowHeading"
                    text: "当前手指电压 3x3 曲线" + page.shownFingerText
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                Item { Layout.fillWidth: true }
                FluText {
                    objectName: "gloveVoltageWindowRate"
                    text: "ID " + page.shownIdText + "  " + page.shownFps.toFixed(2) + " Hz"
                    textColor: FluTheme.fontSecondaryColor
                }
            }
            // The nine voltage histories, straight lines, at most every 100 ms.
            CurvePlot {
                id: voltagePlot
                objectName: "gloveVoltagePlot"
                Layout.fillWidth: true
                Layout.fillHeight: true
                source: page.service
                seriesMethod: "voltageCurveSeries"
                curves: [0, 1, 2, 3, 4, 5, 6, 7, 8]
                colors: page.curveColors
                sampleMax: page.voltageSampleMax
                longHistoryTicks: true
                minimumPadding: 0.001
                lineWidth: 1.1
                gridColor: FluTheme.dividerColor
                labelColor: FluTheme.fontSecondaryColor
                backgroundColor: voltageWindow.color
                refreshInterval: 100
                Repeater {
                    model: 9
                    delegate: Text {
                        required property int index
                        textFormat: Text.PlainText
                        x: voltagePlot.plotRect.x + 48 * index
                        y: voltagePlot.height - 22
                        text: "v" + Math.floor(index / 3) + (index % 3)
                        color: page.curveColors[index]
                        font.pixelSize: 12
                    }
                }
            }
        }
    }
}
