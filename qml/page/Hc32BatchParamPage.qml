import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The batch parameter import ("参数导入"): connect to the glove's main board,
// see the seven devices with their chip serial numbers, match a folder of
// parameter files to them, import all matched files (the main board then
// copies the modules' calibration into its own flash), and import one
// joint-calibration file. Everything goes through the service published as
// Hc32BatchParam; this page only shows it and asks it.
FluScrollablePage {
    id: page
    objectName: "batchParamPage"
    title: "参数导入"
    launchMode: FluPageType.SingleTask

    readonly property var service: Hc32BatchParam
    readonly property var harness: Hc32BatchConnectTest
    readonly property string ownerKey: "Hc32BatchParamPage"
    readonly property var fallbackPorts: ["COM165", "COM174", "COM167"]
    readonly property var columns: ["设备", "类型", "SN", "文件", "状态", "结果"]
    readonly property var columnWidths: [80, 50, 230, 260, 70, 0]
    property bool portChosen: false

    function currentPortText() {
        return portBox.portText
    }
    // A local-file URL as a path ("file:///C:/x" is "C:/x", "file:///x" is "/x").
    function localPath(url) {
        const text = decodeURIComponent(String(url))
        if (/^file:\/\/\/[A-Za-z]:/.test(text))
            return text.substring(8)
        return text.startsWith("file://") ? text.substring(7) : text
    }
    function fileNameOf(path) {
        const slash = path.lastIndexOf("/")
        return slash >= 0 ? path.substring(slash + 1) : path
    }
    // Only while nothing is chosen (a pick, a typed name, the port the
    // service holds or used last): a preference step never overrides a choice.
    function selectPreferredPort() {
        if (page.portChosen || page.service.connected || page.service.availablePorts.length === 0
                || page.service.portChoice.chosen)
            return
        const index = SerialPortCoordinator.preferredPortIndex(page.service.availablePorts, page.ownerKey,
                                                               page.fallbackPorts)
        if (index >= 0) {
            page.service.portChoice.prefer(page.service.availablePorts[index])
            page.portChosen = true
        }
    }
    function statusColor(status) {
        if (status === "成功" || status === "已匹配")
            return FluTheme.successColor
        if (status === "失败")
            return FluTheme.errorColor
        if (status === "导入中")
            return FluTheme.primaryColor
        return FluTheme.warningColor
    }

    Component.onCompleted: {
        page.service.refreshPorts()
        page.selectPreferredPort()
        if (page.harness.enabled) {
            if (page.harness.autoImport && page.harness.paramFolder !== "")
                page.service.folderPath = page.harness.paramFolder
            harnessConnectTimer.start()
            if (page.harness.autoImport)
                harnessImportTimer.start()
        }
    }
    Connections {
        target: page.service
        function onAvailablePortsChanged() { page.selectPreferredPort() }
        function onConnectedChanged() {
            if (page.harness.enabled && page.harness.autoImport)
                harnessImportTimer.restart()
        }
        function onF4a0RefreshStarted(text) {
            refreshDialog.title = "正在写入4A0本地"
            refreshDialog.open()
        }
        function onF4a0RefreshFinished(text) {
            refreshDialog.title = "4A0本地写入结果"
            refreshDialog.open()
        }
    }

    // The imports run to their end before they return: they start once the
    // click that asked for them has been handled.
    Timer {
        id: importDelay
        property bool joint: false
        interval: 40
        onTriggered: {
            if (joint)
                page.service.importOtherParam()
            else
                page.service.importAll()
        }
    }

    // ---- the window test harness ----
    Timer {
        id: harnessConnectTimer
        interval: Math.max(200, page.harness.startDelayMs)
        // Once a harness run: a page made anew does not connect again.
        onTriggered: {
            if (page.harness.connectBegun)
                return
            page.harness.connectBegun = true
            if (!page.service.connected && !page.service.running)
                page.service.connectDevice(page.harness.portName, page.harness.baudRateText)
        }
    }
    Timer {
        id: harnessImportTimer
        interval: Math.max(200, page.harness.importDelayMs)
        repeat: true
        // A tick that finds no folder yet is skipped: one chosen later is imported.
        // The import begun is the harness's: a page made anew does not import again.
        onTriggered: {
            if (!page.harness.autoImport || page.harness.importBegun) {
                stop()
                return
            }
            if (!page.service.connected || page.service.running)
                return
            if (page.harness.paramFolder !== "")
                page.service.folderPath = page.harness.paramFolder
            if (page.service.folderPath === "")
                return
            page.harness.importBegun = true
            stop()
            page.service.importAll()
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

    Section {
        Layout.topMargin: 0
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            FluText {
                text: "参数导入"
                font.pixelSize: 18
                font.weight: Font.DemiBold
            }
            FluText {
                objectName: "batchStatus"
                Layout.fillWidth: true
                text: page.service.statusText
                elide: Text.ElideRight
            }
            Rectangle {
                radius: 10
                implicitHeight: 22
                implicitWidth: chipText.implicitWidth + 20
                color: page.service.connected ? FluTheme.successColor : FluTheme.controlTrackColor
                FluText {
                    id: chipText
                    objectName: "batchConnectionChip"
                    anchors.centerIn: parent
                    text: page.service.connected ? "已连接" : "未连接"
                    font.pixelSize: 12
                    textColor: page.service.connected ? "#FFFFFF" : FluTheme.fontSecondaryColor
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            PortComboBox {
                id: portBox
                objectName: "batchPortBox"
                Layout.fillWidth: true
                Layout.minimumWidth: 240
                model: page.service.availablePorts
                // The service's choice: connected, the port it holds.
                choice: page.service.portChoice
                disabled: page.service.running || page.service.connected
            }
            FluButton {
                objectName: "batchRefreshButton"
                text: "刷新串口"
                disabled: page.service.running || page.service.connected
                onClicked: {
                    page.service.refreshPorts()
                    page.selectPreferredPort()
                }
            }
            FluFilledButton {
                objectName: "batchConnectButton"
                text: page.service.running ? "连接中..." : (page.service.connected ? "断开" : "连接")
                disabled: page.service.running || importDelay.running
                onClicked: {
                    if (page.service.connected)
                        page.service.disconnectDevice()
                    else
                        page.service.connectDevice(page.currentPortText(), "921600")
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            FluText {
                objectName: "batchFolder"
                Layout.fillWidth: true
                text: page.service.folderPath !== "" ? page.service.folderPath : "未选择文件夹"
                elide: Text.ElideMiddle
            }
            FluButton {
                objectName: "batchChooseFolderButton"
                text: "选择文件夹"
                disabled: page.service.running
                onClicked: folderDialog.open()
            }
            FluFilledButton {
                objectName: "batchImportAllButton"
                text: "导入全部"
                disabled: !page.service.connected || page.service.running || page.service.folderPath === ""
                          || importDelay.running
                onClicked: {
                    importDelay.joint = false
                    importDelay.start()
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            visible: page.service.running
            FluProgressBar {
                objectName: "batchProgressBar"
                Layout.fillWidth: true
                from: 0
                to: 100
                value: page.service.progress
            }
            FluText {
                objectName: "batchProgressText"
                Layout.preferredWidth: 40
                horizontalAlignment: Text.AlignRight
                text: page.service.progress + "%"
            }
            // While the import waits out an earlier request's late answers
            // (the status says which): the wait can be ended, and the import
            // ends there.
            FluButton {
                objectName: "batchStopWaitButton"
                text: "停止"
                visible: page.service.waitingText !== ""
                onClicked: page.service.stopWaiting()
            }
        }
    }

    Section {
        heading: "设备"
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
            model: page.service.deviceRows
            delegate: RowLayout {
                id: tableRow
                required property string modelData
                required property int index
                readonly property var fields: modelData.split("|")
                objectName: "batchRow_" + index
                Layout.fillWidth: true
                Layout.preferredHeight: 30
                spacing: 8
                Repeater {
                    model: page.columns.length
                    delegate: FluText {
                        required property int index
                        objectName: "batchRow_" + tableRow.index + "_" + index
                        Layout.preferredWidth: page.columnWidths[index]
                        Layout.fillWidth: index === page.columns.length - 1
                        text: tableRow.fields[index] !== undefined ? tableRow.fields[index] : ""
                        elide: Text.ElideMiddle
                        font.family: index === 2 ? "monospace" : FluTextStyle.family
                        textColor: index === 4 ? page.statusColor(text) : FluTheme.fontPrimaryColor
                    }
                }
            }
        }
    }

    Section {
        heading: "联合参数导入"
        FluText {
            objectName: "batchJointStatus"
            Layout.fillWidth: true
            text: page.service.otherParamStatusText
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            FluText {
                objectName: "batchJointFile"
                Layout.fillWidth: true
                text: page.service.otherParamFilePath !== "" ? page.fileNameOf(page.service.otherParamFilePath)
                                                             : "未选择联合标定参数"
                elide: Text.ElideMiddle
            }
            FluButton {
                objectName: "batchChooseJointButton"
                text: "选择联合标定参数"
                disabled: page.service.running
                onClicked: jointDialog.open()
            }
            FluFilledButton {
                objectName: "batchJointImportButton"
                text: "导入"
                disabled: !page.service.connected || page.service.running || page.service.otherParamFilePath === ""
                          || importDelay.running
                onClicked: {
                    importDelay.joint = true
                    importDelay.start()
                }
            }
        }
    }

    Section {
        RowLayout {
            Layout.fillWidth: true
            FluText {
                Layout.fillWidth: true
                text: "日志"
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
            FluButton {
                objectName: "batchClearLogButton"
                text: "清空"
                disabled: page.service.running
                onClicked: page.service.clearLog()
            }
        }
        FluMultilineTextBox {
            objectName: "batchLog"
            Layout.fillWidth: true
            Layout.preferredHeight: 220
            readOnly: true
            text: page.service.logText
            font.family: "monospace"
        }
    }

    FolderDialog {
        id: folderDialog
        title: "选择参数文件夹"
        onAccepted: page.service.folderPath = page.localPath(selectedFolder)
    }
    FileDialog {
        id: jointDialog
        title: "选择联合标定参数"
        nameFilters: ["参数文件 (*.param)", "所有文件 (*)"]
        onAccepted: page.service.otherParamFilePath = page.localPath(selectedFile)
    }

    FluContentDialog {
        id: refreshDialog
        objectName: "batchRefreshDialog"
        title: "正在写入4A0本地"
        message: page.service.f4a0RefreshText
        buttonFlags: FluContentDialogType.PositiveButton
        positiveText: "知道了"
    }
}
