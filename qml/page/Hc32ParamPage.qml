import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The parameter page ("参数管理") of the glove's main board and its modules:
// connect over a serial port, pick the board to talk to (the main board or a
// module behind its pass-through channel), see its version, serial number and
// parameter record, write the main board's part number and hand type, and
// export or import its calibration parameters. Everything goes through the
// service published as Hc32Param; this page only shows it and asks it.
FluScrollablePage {
    id: page
    title: "参数管理"
    launchMode: FluPageType.SingleTask

    readonly property string ownerKey: "Hc32ParamPage"
    readonly property var fallbackPorts: ["COM163", "COM174", "COM136", "COM4"]
    readonly property string baudRate: "921600"
    readonly property var targets: [
        { name: "主控板", mode: 0 },
        { name: "大拇指", mode: 10 },
        { name: "食指", mode: 11 },
        { name: "中指", mode: 12 },
        { name: "无名指", mode: 13 },
        { name: "小拇指", mode: 14 },
        { name: "手腕", mode: 15 }
    ]
    // The record rows the page lists (the part number has its own line).
    readonly property var shownLabels: ["设备", "芯片SN", "软件版本", "硬件版本", "板级版本", "手型", "状态码",
                                        "标定状态", "导入时间", "文件名"]
    // The board the actions are for: the service's (the board it talks to
    // while connected), kept while the page is made anew.
    readonly property int selectedMode: Hc32Param.targetMode
    readonly property int targetIndex: page.indexOfMode(page.selectedMode)
    // A port whose device has gone stays open but takes no more requests:
    // the glove is off line until the port is opened again.
    readonly property bool online: Hc32Param.connected && !Hc32Param.deviceGone
    readonly property bool idle: page.online && !Hc32Param.running

    // As the page opens, while nothing is chosen (a pick, a typed name, the
    // port the last connect used): the port remembered for the page, else a
    // fallback, else the first listed.
    function selectPreferredPort() {
        const ports = Hc32Param.availablePorts
        if (Hc32Param.portChoice.chosen)
            return
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey, page.fallbackPorts)
        if (index >= 0)
            Hc32Param.portChoice.prefer(ports[index])
    }

    function indexOfMode(mode) {
        for (let i = 0; i < page.targets.length; ++i) {
            if (page.targets[i].mode === mode)
                return i
        }
        return 0
    }

    // Connected: another board than the service's is switched to, the same
    // one read again. Not connected: the board of the next connect.
    function pickTarget(index) {
        const mode = page.targets[index].mode
        if (!page.online || Hc32Param.running) {
            Hc32Param.targetMode = mode
            targetBox.currentIndex = Qt.binding(function() { return page.targetIndex })
            return
        }
        if (mode === Hc32Param.targetMode)
            Hc32Param.refreshParams()
        else
            Hc32Param.switchTarget(mode)
        // The box shows the board the service talks to.
        targetBox.currentIndex = Qt.binding(function() { return page.targetIndex })
    }

    // "group|label|value" rows, split as the record gives them, the listed
    // labels only, grouped in the order the groups first appear.
    function groupedRows(rows) {
        const groups = []
        const byGroup = {}
        for (let i = 0; i < rows.length; ++i) {
            const parts = rows[i].split("|")
            let group, label, value
            if (parts.length >= 3) {
                group = parts[0]
                label = parts[1]
                value = parts.slice(2).join("|")
            } else {
                const at = rows[i].indexOf(": ")
                group = "其他"
                label = at >= 0 ? rows[i].substring(0, at) : rows[i]
                value = at >= 0 ? rows[i].substring(at + 2) : ""
            }
            if (page.shownLabels.indexOf(label) < 0)
                continue
            if (byGroup[group] === undefined) {
                byGroup[group] = { group: group, entries: [] }
                groups.push(byGroup[group])
            }
            byGroup[group].entries.push({ label: label, value: value })
        }
        return groups
    }

    Component.onCompleted: {
        Hc32Param.refreshPorts()
        page.selectPreferredPort()
    }

    Timer {
        id: connectDelay
        interval: 40
        onTriggered: Hc32Param.connectDevice(portBox.portText, page.baudRate, page.selectedMode)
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

    component Field: RowLayout {
        property string label: ""
        property string value: ""
        property string valueName: ""
        Layout.fillWidth: true
        spacing: 8
        FluText {
            Layout.preferredWidth: 110
            text: parent.label
            textColor: FluTheme.fontSecondaryColor
        }
        FluText {
            objectName: parent.valueName
            Layout.fillWidth: true
            wrapMode: Text.WrapAnywhere
            text: parent.value !== "" ? parent.value : "--"
        }
    }

    Section {
        Layout.topMargin: 0
        heading: "连接"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            PortComboBox {
                id: portBox
                objectName: "paramPortBox"
                Layout.fillWidth: true
                choice: Hc32Param.portChoice
                Layout.minimumWidth: 240
                model: Hc32Param.availablePorts
                disabled: page.online || Hc32Param.running
            }
            FluButton {
                objectName: "paramRefreshButton"
                text: "刷新"
                disabled: page.online || Hc32Param.running
                onClicked: Hc32Param.refreshPorts()
            }
            FluFilledButton {
                objectName: "paramConnectButton"
                text: page.online ? "断开" : "连接"
                disabled: Hc32Param.running || connectDelay.running
                onClicked: {
                    if (page.online)
                        Hc32Param.disconnectDevice()
                    else
                        connectDelay.start()
                }
            }
            FluText {
                objectName: "paramOnlineText"
                text: page.online ? "在线" : "离线"
                textColor: page.online ? FluTheme.successColor : FluTheme.warningColor
                font.bold: true
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText {
                text: "目标板"
                textColor: FluTheme.fontSecondaryColor
            }
            FluComboBox {
                id: targetBox
                objectName: "paramTargetBox"
                Layout.preferredWidth: 160
                model: page.targets.map(function(t) { return t.name })
                currentIndex: page.targetIndex
                disabled: Hc32Param.running
                onActivated: function(index) { page.pickTarget(index) }
            }
            FluButton {
                objectName: "paramRefreshParamsButton"
                text: "读取参数"
                // Also on a glove gone off line: the read opens its port
                // again when it is back, else says it is gone.
                disabled: !Hc32Param.connected || Hc32Param.running
                onClicked: Hc32Param.refreshParams()
            }
            Item { Layout.fillWidth: true }
        }
        FluProgressBar {
            objectName: "paramProgressBar"
            Layout.fillWidth: true
            from: 0
            to: 100
            value: Hc32Param.progress
            progressVisible: true
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText {
                objectName: "paramStatusText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "状态：" + Hc32Param.statusText
            }
            // While an operation waits out an earlier request's late answers
            // (the status says which): the wait can be ended, and the request
            // it waited to send is then not sent.
            FluButton {
                objectName: "paramStopWaitButton"
                text: "停止"
                visible: Hc32Param.waitingText !== ""
                onClicked: Hc32Param.stopWaiting()
            }
        }
        FluText {
            objectName: "paramLastOperationText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: Hc32Param.lastOperationText !== ""
            text: Hc32Param.lastOperationText
            textColor: Hc32Param.lastOperationOk ? FluTheme.successColor : FluTheme.errorColor
        }
    }

    Section {
        heading: "设备信息"
        Field { label: "版本号"; value: Hc32Param.versionText; valueName: "paramVersionText" }
        Field { label: "芯片SN"; value: Hc32Param.serialNumberText; valueName: "paramSerialText" }
        Field { label: "标定参数"; value: Hc32Param.calibParamStatusText; valueName: "paramCalibStatusText" }
        Field { label: "参数文件"; value: Hc32Param.calibParamFileName; valueName: "paramFileNameText" }
        Field { label: "设备/操作员"; value: Hc32Param.calibParamOperatorName; valueName: "paramOperatorText" }
        Field { label: "PN"; value: Hc32Param.calibParamPnText; valueName: "paramPnText" }
        Field {
            label: "手型"
            value: Hc32Param.calibParamHandText
            valueName: "paramHandText"
            visible: page.selectedMode === 0
        }
    }

    Section {
        heading: "参数记录"
        Repeater {
            objectName: "paramRecordGroups"
            model: page.groupedRows(Hc32Param.productionRecordRows)
            delegate: ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 4
                FluText {
                    text: modelData.group
                    font.weight: Font.DemiBold
                }
                Repeater {
                    model: modelData.entries
                    delegate: Field {
                        required property var modelData
                        label: modelData.label
                        value: modelData.value
                        valueName: "paramRow_" + modelData.label
                    }
                }
            }
        }
        FluText {
            visible: Hc32Param.productionRecordRows.length === 0
            text: "暂无参数记录"
            textColor: FluTheme.fontSecondaryColor
        }
    }

    Section {
        heading: "主控板配置"
        visible: page.selectedMode === 0
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluTextBox {
                id: pnBox
                objectName: "paramPnBox"
                Layout.fillWidth: true
                placeholderText: "PN，最多15个ASCII字符"
                onCommit: pnButton.clicked()
            }
            FluFilledButton {
                id: pnButton
                objectName: "paramPnButton"
                text: "写入PN"
                disabled: !page.idle
                onClicked: Hc32Param.setMainBoardPn(pnBox.text)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluButton {
                objectName: "paramLeftHandButton"
                text: "设为左手"
                disabled: !page.idle
                onClicked: Hc32Param.setMainBoardHandType(0)
            }
            FluButton {
                objectName: "paramRightHandButton"
                text: "设为右手"
                disabled: !page.idle
                onClicked: Hc32Param.setMainBoardHandType(1)
            }
            Item { Layout.fillWidth: true }
        }
    }

    Section {
        heading: "标定参数导入导出"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluTextBox {
                objectName: "paramFilePathBox"
                Layout.fillWidth: true
                placeholderText: "导入文件（.param）"
                text: Hc32Param.filePath
                onTextEdited: Hc32Param.filePath = text
            }
            FluFilledButton {
                objectName: "paramImportButton"
                text: "导入参数"
                disabled: !page.idle
                onClicked: Hc32Param.importParams()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluTextBox {
                objectName: "paramSavePathBox"
                Layout.fillWidth: true
                placeholderText: "导出文件夹"
                text: Hc32Param.savePath
                onTextEdited: Hc32Param.savePath = text
            }
            FluFilledButton {
                objectName: "paramExportButton"
                text: "导出参数"
                disabled: !page.idle
                onClicked: Hc32Param.exportParams()
            }
        }
    }

    Section {
        heading: "日志"
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            FluButton {
                objectName: "paramClearLogButton"
                text: "清空日志"
                onClicked: Hc32Param.clearLog()
            }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 260
            clip: true
            FluMultilineTextBox {
                id: logBox
                objectName: "paramLogBox"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                text: Hc32Param.logText
                onTextChanged: logBox.cursorPosition = logBox.length
            }
        }
    }

    Item {
        Layout.preferredHeight: 16
    }
}
