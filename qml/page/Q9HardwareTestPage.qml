import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The glove's production hardware test ("Q9硬件测试"): connect to the main
// board, pick the single-board or the assembled-glove test, run it, confirm
// the LED by eye, and export the items as a CSV report. Everything goes
// through the service published as Q9HardwareTest; this page shows it and
// asks it.
FluScrollablePage {
    id: page
    objectName: "q9HardwareTestPage"
    title: "Q9硬件测试"
    launchMode: FluPageType.SingleTask

    readonly property var service: Q9HardwareTest
    readonly property string ownerKey: "Q9HardwareTest"
    readonly property bool running: page.service.running
    readonly property bool connected: page.service.connected
    // Connected to a board that is there: a gone board's port stays open but
    // the page shows it off line, as the stream pages do.
    readonly property bool online: page.connected && !page.service.deviceGone
    property bool portPreselected: false
    readonly property var columns: ["编号", "检测项目", "状态", "检测信息"]
    readonly property var columnWidths: [56, 150, 70, 0]

    function statusText(status) {
        switch (status) {
        case "pass": return "通过"
        case "fail": return "失败"
        case "running": return "检测中"
        case "skip": return "已跳过"
        case "pending_fixture": return "待治具"
        default: return "待检测"
        }
    }
    function statusColor(status) {
        if (status === "pass")
            return FluTheme.successColor
        if (status === "fail")
            return FluTheme.errorColor
        if (status === "running")
            return FluTheme.primaryColor
        return FluTheme.fontSecondaryColor
    }
    function doneCount() {
        let done = 0
        const items = page.service.items
        for (let i = 0; i < items.length; ++i) {
            const status = items[i].status
            if (status === "pass" || status === "fail" || status === "skip")
                ++done
        }
        return done
    }
    function overallText() {
        if (page.running)
            return "测试进行中"
        if (page.service.overallResult === "PASS")
            return "全部通过"
        if (page.service.overallResult === "FAIL")
            return "存在异常"
        return "等待测试"
    }
    function overallColor() {
        if (page.running)
            return FluTheme.primaryColor
        if (page.service.overallResult === "PASS")
            return FluTheme.successColor
        if (page.service.overallResult === "FAIL")
            return FluTheme.errorColor
        return FluTheme.fontSecondaryColor
    }
    // A local path as a file URL, and back.
    function fileUrl(path) {
        const text = String(path)
        return text.startsWith("/") ? "file://" + text : "file:///" + text
    }
    function localPath(url) {
        const text = decodeURIComponent(String(url))
        if (/^file:\/\/\/[A-Za-z]:/.test(text))
            return text.substring(8)
        return text.startsWith("file://") ? text.substring(7) : text
    }
    // Preselects the stored port (else COM184, else COM4) until one selection took.
    // Only while nothing is chosen (a pick, the port the service used): a
    // preference step never overrides a choice.
    function preselectPort() {
        if (page.portPreselected || page.online || page.service.portOptions.length === 0
                || page.service.portChoice.chosen)
            return
        const ports = page.service.portOptions
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey, ["COM184", "COM4"])
        if (index >= 0) {
            page.service.portChoice.prefer(ports[index])
            page.portPreselected = true
        }
    }
    function writeNumber(field, text) {
        const value = Number(text)
        if (text.trim() === "" || !isFinite(value))
            return
        if (field === "collect")
            page.service.collectMs = Math.round(value * 1000)
        else if (field === "energy")
            page.service.energyLimitMv = value
        else if (field === "sw")
            page.service.expectSw = Math.round(value)
        else if (field === "hw")
            page.service.expectHw = Math.round(value)
    }

    Component.onCompleted: {
        page.service.refreshPorts()
        page.preselectPort()
    }
    Connections {
        target: page.service
        function onPortOptionsChanged() { page.preselectPort() }
    }

    component Section: FluFrame {
        id: section
        default property alias sectionContent: sectionColumn.data
        property string heading: ""
        property string note: ""
        Layout.fillWidth: true
        Layout.topMargin: 12
        padding: 16
        ColumnLayout {
            id: sectionColumn
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 10
            RowLayout {
                visible: section.heading !== ""
                spacing: 10
                FluText {
                    text: section.heading
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                FluText {
                    text: section.note
                    visible: section.note !== ""
                    textColor: FluTheme.fontSecondaryColor
                }
            }
        }
    }

    component NumberField: RowLayout {
        id: numberField
        property string label: ""
        property string suffix: ""
        property string value: ""
        property string field: ""
        spacing: 6
        FluText { text: numberField.label }
        FluTextBox {
            objectName: "q9Field_" + numberField.field
            Layout.preferredWidth: 110
            text: numberField.value
            cleanEnabled: false
            disabled: page.running
            validator: RegularExpressionValidator { regularExpression: /^\d*\.?\d*$/ }
            onEditingFinished: page.writeNumber(numberField.field, text)
        }
        FluText {
            text: numberField.suffix
            visible: numberField.suffix !== ""
            textColor: FluTheme.fontSecondaryColor
        }
    }

    Section {
        Layout.topMargin: 0
        heading: "连接与设置"
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            PortComboBox {
                id: portBox
                objectName: "q9PortBox"
                Layout.fillWidth: true
                Layout.minimumWidth: 240
                editable: false
                choice: page.service.portChoice
                model: page.service.portOptions
                disabled: page.online || page.running
            }
            FluButton {
                objectName: "q9RefreshButton"
                text: "刷新"
                disabled: page.online || page.running
                onClicked: page.service.refreshPorts()
            }
            FluFilledButton {
                objectName: "q9ConnectButton"
                text: page.online ? "断开" : "连接"
                disabled: page.running
                onClicked: {
                    // A gone board's port is opened again.
                    if (page.online)
                        page.service.closePort()
                    else
                        page.service.openPort(portBox.portText)
                }
            }
            Rectangle {
                objectName: "q9OnlinePill"
                readonly property color tint: page.online ? FluTheme.successColor : FluTheme.warningColor
                implicitWidth: onlineText.implicitWidth + 20
                implicitHeight: 24
                radius: 12
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
                border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.45)
                FluText {
                    id: onlineText
                    objectName: "q9OnlineText"
                    anchors.centerIn: parent
                    text: page.online ? "在线" : "离线"
                    textColor: parent.tint
                    font.pixelSize: 12
                    font.bold: true
                }
            }
            FluComboBox {
                id: modeBox
                objectName: "q9ModeBox"
                Layout.preferredWidth: 130
                model: ["单板测试", "整机五指"]
                currentIndex: page.service.testMode
                disabled: page.running
                onActivated: page.service.testMode = currentIndex
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 16
            NumberField {
                label: "期望软件版本"
                field: "sw"
                value: String(page.service.expectSw)
            }
            NumberField {
                label: "期望硬件版本"
                field: "hw"
                value: String(page.service.expectHw)
            }
            NumberField {
                label: "能量限值"
                suffix: "mV"
                field: "energy"
                value: String(page.service.energyLimitMv)
            }
            NumberField {
                label: "采集时长"
                suffix: "秒"
                field: "collect"
                value: String(page.service.collectMs / 1000)
            }
        }
        FluCheckBox {
            objectName: "q9LedCheck"
            text: "三色 LED 已目视确认（R / G / B 交替）"
            checked: page.service.ledVisualConfirmed
            disabled: page.running && page.service.testMode !== 0
            clickListener: function() { page.service.ledVisualConfirmed = !page.service.ledVisualConfirmed }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            FluFilledButton {
                objectName: "q9StartButton"
                text: page.running ? "停止测试" : "开始测试"
                disabled: !(page.online || page.running)
                onClicked: {
                    if (page.running)
                        page.service.stopTest()
                    else
                        page.service.startTest()
                }
            }
            FluButton {
                objectName: "q9ExportButton"
                text: "导出CSV"
                disabled: page.running
                onClicked: {
                    csvDialog.selectedFile = page.fileUrl(page.service.defaultCsvPath())
                    csvDialog.open()
                }
            }
            FluText {
                objectName: "q9Status"
                Layout.fillWidth: true
                text: page.service.statusText
                elide: Text.ElideRight
            }
        }
        RowLayout {
            visible: page.service.testMode === 1
            spacing: 24
            FluText {
                objectName: "q9Fps"
                text: "FPS " + page.service.fps.toFixed(2)
            }
            FluText {
                objectName: "q9FingerRates"
                Layout.fillWidth: true
                text: "五指更新率 " + (page.service.fingerRateText !== "" ? page.service.fingerRateText : "-")
                elide: Text.ElideRight
            }
        }
    }

    Section {
        heading: "检测项目"
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            FluText {
                objectName: "q9Overall"
                text: page.overallText()
                font.pixelSize: 16
                font.weight: Font.DemiBold
                textColor: page.overallColor()
            }
            FluText {
                objectName: "q9DoneCount"
                text: "已完成 " + page.doneCount() + " / " + page.service.items.length
                textColor: FluTheme.fontSecondaryColor
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: page.columns
                delegate: FluText {
                    required property string modelData
                    required property int index
                    Layout.preferredWidth: page.columnWidths[index]
                    Layout.fillWidth: index === page.columns.length - 1
                    text: modelData
                    font.weight: Font.DemiBold
                    textColor: FluTheme.fontSecondaryColor
                }
            }
        }
        Repeater {
            model: page.service.items
            delegate: RowLayout {
                id: itemRow
                required property var modelData
                required property int index
                objectName: "q9Item_" + modelData.id
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                spacing: 8
                FluText {
                    Layout.preferredWidth: page.columnWidths[0]
                    text: itemRow.modelData.id
                }
                FluText {
                    Layout.preferredWidth: page.columnWidths[1]
                    text: itemRow.modelData.name
                    elide: Text.ElideRight
                }
                FluText {
                    objectName: "q9ItemStatus_" + itemRow.modelData.id
                    Layout.preferredWidth: page.columnWidths[2]
                    text: page.statusText(itemRow.modelData.status)
                    textColor: page.statusColor(itemRow.modelData.status)
                }
                FluText {
                    objectName: "q9ItemDetail_" + itemRow.modelData.id
                    Layout.fillWidth: true
                    text: itemRow.modelData.detail !== "" ? itemRow.modelData.detail : "等待执行"
                    elide: Text.ElideRight
                    textColor: itemRow.modelData.detail !== "" ? FluTheme.fontPrimaryColor : FluTheme.fontTertiaryColor
                }
            }
        }
        FluText {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            textColor: FluTheme.fontSecondaryColor
            text: "A6–A9 等待硬件治具，当前自动跳过；整机默认五指且不接手腕。丢包必须为 0，帧率需稳定在 120 Hz；CAN 项在无夹具时仅验证发送，LED 需人工确认。"
        }
    }

    Section {
        heading: "运行日志"
        note: "保留本轮串口交互与判定过程"
        FluMultilineTextBox {
            objectName: "q9Log"
            Layout.fillWidth: true
            Layout.preferredHeight: 220
            readOnly: true
            text: page.service.logText
            font.family: "monospace"
        }
    }

    FileDialog {
        id: csvDialog
        objectName: "q9CsvDialog"
        title: "导出CSV"
        fileMode: FileDialog.SaveFile
        acceptLabel: "保存"
        nameFilters: ["CSV files (*.csv)"]
        onAccepted: page.service.exportCsv(page.localPath(selectedFile))
    }
}
