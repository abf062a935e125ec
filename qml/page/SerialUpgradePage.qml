import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The glove main-board upgrade ("手套升级"): pick the glove's port and a
// ".firmware" package and upgrade at 921600 baud through SerialUpgrade. The
// port list, the connected state and a quick version read come from the
// serial console (AppShell), whose port is closed before an upgrade starts.
// The version shown is the service's: the main board's of the glove on the
// page's port (the link's answer reaches the service, not the page).
// When the serial-upgrade stress harness is on, it runs one upgrade after
// another through the same service; the page shows each run.
FluScrollablePage {
    id: page
    objectName: "serialUpgradePage"
    title: ""
    launchMode: FluPageType.SingleInstance

    // The console's port is open and its glove still there.
    readonly property bool serialOnline: AppShell.serialConnected && !AppShell.serialDeviceGone
    readonly property string pageTitle: "手套升级"
    readonly property string ownerKey: "SerialUpgradePage"
    readonly property string baudRate: "921600"

    readonly property bool running: SerialUpgrade.running
    readonly property bool completed: !SerialUpgrade.running && SerialUpgrade.progress >= 100
                                      && SerialUpgrade.statusText.indexOf("完成") >= 0
    readonly property string shownStatus: page.friendlyStatus(
        (SerialUpgrade.running || SerialUpgrade.statusText !== "Idle") ? SerialUpgrade.statusText
                                                                       : AppShell.serialStatusText,
        SerialUpgrade.running, page.completed)
    // The main board's version on the page's port, as the service holds it
    // (what the console's line says is the console's).
    readonly property string shownVersion: SerialUpgrade.versionText !== "" ? SerialUpgrade.versionText : "—"
    // The link's state beside the page's box: it names the port the link
    // holds when that is another.
    readonly property string connectionText: {
        const state = page.serialOnline ? "已连接" : (AppShell.serialConnected ? "离线" : "未连接")
        return AppShell.serialConnected && SerialUpgrade.otherLinkPort !== ""
                ? state + "（" + SerialUpgrade.otherLinkPort + "）" : state
    }

    readonly property color cardColor: "#FFFFFF"
    readonly property color softColor: "#F8FAFC"
    readonly property color lineColor: "#DDE7F0"
    readonly property color inkColor: "#071A3A"
    readonly property color textColor: "#2B3D55"
    readonly property color secondaryInkColor: "#718198"
    readonly property color blueColor: "#1E6096"
    readonly property color greenColor: "#4F8E84"
    readonly property color sandColor: "#8A7452"
    readonly property color redColor: "#B0463C"

    // ---- what the page shows

    // The status line: the worker's step while running, the outcome after.
    function friendlyStatus(text, running, completed) {
        const t = text === undefined || text === null ? "" : String(text)
        const has = function(word) { return t.indexOf(word) >= 0 }
        if (running) {
            if (has("重新插拔") || has("守候"))
                return t
            if (has("Waiting for APP version"))
                return "等待 APP 启动"
            if (has("Preparing") || has("erasing"))
                return "正在准备 Flash"
            if (has("Uploading firmware") || has("staging area"))
                return "正在写入固件"
            if (has("Verifying firmware CRC"))
                return "正在校验 CRC"
            if (has("CRC passed") || has("committing"))
                return "正在提交 APP"
            if (has("BootLoader sync") || has("GetSync"))
                return "正在同步 BootLoader"
            return "升级进行中"
        }
        if (completed)
            return "升级完成"
        if (has("failed") || has("失败"))
            return "升级失败"
        if (has("cancel") || has("取消"))
            return "已取消"
        return (t !== "" && t !== "Idle") ? t : "等待开始"
    }

    function stateChipText() {
        if (page.running)
            return "升级中"
        return page.completed ? "完成" : "待命"
    }

    function stateColor() {
        if (page.running)
            return page.blueColor
        if (page.completed)
            return page.greenColor
        return page.secondaryInkColor
    }

    function statusColor() {
        if (page.completed)
            return page.greenColor
        if (!page.running && (page.shownStatus === "升级失败"))
            return page.redColor
        if (!page.running && page.shownStatus === "已取消")
            return page.sandColor
        return page.textColor
    }

    function fileName(path) {
        const text = String(path)
        const cut = Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\"))
        return cut >= 0 ? text.substring(cut + 1) : text
    }

    // A local-file URL as a path ("file:///C:/x" is "C:/x", "file:///x" is "/x").
    function localPath(url) {
        const text = decodeURIComponent(String(url))
        if (/^file:\/\/\/[A-Za-z]:/.test(text))
            return text.substring(8)
        return text.startsWith("file://") ? text.substring(7) : text
    }

    // ---- what the page does

    // The port the box shows: the service's choice (typed, or the entry
    // while it is listed).
    function currentPortText() {
        return portBox.portText
    }

    // Once, as the page opens: the port remembered for the page, while the
    // console's link is closed, ports are listed and nothing is chosen (a
    // pick, a typed name, the port the service or the shared link used).
    function applyPreferredPort() {
        const ports = AppShell.availablePorts
        if (AppShell.serialConnected || ports.length === 0 || SerialUpgrade.portChoice.chosen)
            return
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey, [])
        if (index >= 0)
            SerialUpgrade.portChoice.prefer(ports[index])
    }

    function startUpgrade() {
        if (AppShell.serialConnected)
            AppShell.closeSerial()
        return SerialUpgrade.startUpgrade(page.currentPortText(), page.baudRate, SerialUpgrade.firmwarePath)
    }

    function toggleConnection() {
        if (page.serialOnline) {
            AppShell.closeSerial()
            return
        }
        if (BluetoothChipUpgrade.serialConnected)
            BluetoothChipUpgrade.closeSerial()
        if (AppShell.openSerialForUpgrade(page.currentPortText(), page.baudRate)) {
            SerialUpgrade.clearVersionText()
            AppShell.querySerialVersionForUpgrade()
        }
    }

    function chooseFirmware() {
        if (!page.running)
            firmwareDialog.open()
    }

    Component.onCompleted: {
        AppShell.refreshPorts()
        page.applyPreferredPort()
        if (page.stressEnabled())
            StressHarness.pageOpened(page.pageTitle)
    }

    FileDialog {
        id: firmwareDialog
        objectName: "firmwareDialog"
        title: "选择固件"
        nameFilters: ["固件文件 (*.firmware)"]
        onAccepted: SerialUpgrade.firmwarePath = page.localPath(selectedFile)
    }

    // ---- the serial-upgrade stress harness

    // The harness runs the iterations itself (its run outlives this page,
    // which the navigation makes anew); the page says it has opened, and
    // shows the run through the service: its port, progress and log.
    function stressEnabled() {
        return typeof StressHarness !== "undefined" && StressHarness !== null && StressHarness.enabled
    }

    // ---- layout

    component Card: Rectangle {
        id: card
        default property alias cardContent: cardColumn.data
        property string heading: ""
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 36
        radius: 10
        color: page.cardColor
        border.color: page.lineColor
        border.width: 1
        ColumnLayout {
            id: cardColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 18
            spacing: 12
            FluText {
                visible: card.heading !== ""
                text: card.heading
                textColor: page.inkColor
                font.pixelSize: 16
                font.bold: true
            }
        }
    }

    component FieldLabel: FluText {
        Layout.preferredWidth: 40
        textColor: page.secondaryInkColor
    }

    // 1. Title, state, progress and status.
    Card {
        Layout.topMargin: 16
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            FluText {
                objectName: "upgradeTitle"
                text: page.pageTitle
                textColor: page.inkColor
                font.pixelSize: 22
                font.bold: true
            }
            Rectangle {
                implicitWidth: stateChipText.implicitWidth + 20
                implicitHeight: 24
                radius: 12
                color: Qt.rgba(page.stateColor().r, page.stateColor().g, page.stateColor().b, 0.12)
                border.color: page.stateColor()
                FluText {
                    id: stateChipText
                    objectName: "upgradeStateChip"
                    anchors.centerIn: parent
                    text: page.stateChipText()
                    textColor: page.stateColor()
                    font.pixelSize: 12
                    font.bold: true
                }
            }
            Item { Layout.fillWidth: true }
            ColumnLayout {
                spacing: 0
                FluText {
                    objectName: "upgradeProgressLabel"
                    Layout.alignment: Qt.AlignRight
                    text: page.completed ? "升级完成" : "进度"
                    textColor: page.secondaryInkColor
                    font.pixelSize: 12
                }
                FluText {
                    objectName: "upgradeProgressText"
                    Layout.alignment: Qt.AlignRight
                    text: SerialUpgrade.progress + "%"
                    textColor: page.completed ? page.greenColor : page.blueColor
                    font.pixelSize: 26
                    font.bold: true
                }
            }
        }
        Rectangle {
            id: progressTrack
            Layout.fillWidth: true
            implicitHeight: 8
            radius: 4
            color: page.softColor
            border.color: page.lineColor
            Rectangle {
                objectName: "upgradeProgressFill"
                height: parent.height
                radius: 4
                width: parent.width * Math.max(0, Math.min(100, SerialUpgrade.progress)) / 100
                color: page.completed ? page.greenColor : page.blueColor
                Behavior on width {
                    NumberAnimation { duration: 160 }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                implicitWidth: 8
                implicitHeight: 8
                radius: 4
                color: page.statusColor()
            }
            FluText {
                objectName: "upgradeStatusText"
                Layout.fillWidth: true
                text: page.shownStatus
                textColor: page.statusColor()
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
        }
    }

    // 2. Port, firmware and the actions.
    Card {
        Layout.topMargin: 12
        heading: "升级配置"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                implicitWidth: 10
                implicitHeight: 10
                radius: 5
                color: page.serialOnline ? page.greenColor : "#B8C3D1"
            }
            FluText {
                objectName: "upgradeConnectionText"
                text: page.connectionText
                textColor: page.serialOnline ? page.greenColor : page.secondaryInkColor
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                implicitWidth: versionRow.implicitWidth + 16
                implicitHeight: 26
                radius: 13
                color: page.softColor
                border.color: page.lineColor
                RowLayout {
                    id: versionRow
                    anchors.centerIn: parent
                    spacing: 6
                    FluText {
                        text: "APP"
                        textColor: page.blueColor
                        font.pixelSize: 12
                        font.bold: true
                    }
                    FluText {
                        objectName: "upgradeVersionText"
                        text: page.shownVersion
                        textColor: page.textColor
                        font.pixelSize: 12
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FieldLabel { text: "串口" }
            PortComboBox {
                id: portBox
                objectName: "upgradePortBox"
                Layout.fillWidth: true
                Layout.minimumWidth: 220
                choice: SerialUpgrade.portChoice
                model: AppShell.availablePorts
                disabled: page.running
            }
            FluButton {
                objectName: "upgradeRefreshButton"
                text: "刷新"
                disabled: page.running
                onClicked: AppShell.refreshPorts()
            }
            FluButton {
                objectName: "upgradeConnectButton"
                text: page.serialOnline ? "断开" : "连接"
                disabled: page.running
                onClicked: page.toggleConnection()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FieldLabel { text: "固件" }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 32
                radius: 4
                color: page.softColor
                border.color: page.lineColor
                opacity: page.running ? 0.6 : 1
                FluText {
                    id: firmwareName
                    objectName: "upgradeFirmwareName"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    text: SerialUpgrade.firmwarePath !== "" ? page.fileName(SerialUpgrade.firmwarePath) : "未选择固件"
                    textColor: SerialUpgrade.firmwarePath !== "" ? page.textColor : page.secondaryInkColor
                    elide: Text.ElideMiddle
                }
                MouseArea {
                    id: firmwareArea
                    objectName: "upgradeFirmwareArea"
                    anchors.fill: parent
                    hoverEnabled: true
                    enabled: !page.running
                    cursorShape: Qt.PointingHandCursor
                    onClicked: page.chooseFirmware()
                }
                FluTooltip {
                    visible: firmwareArea.containsMouse && SerialUpgrade.firmwarePath !== ""
                    text: SerialUpgrade.firmwarePath
                }
            }
            FluButton {
                objectName: "upgradeChooseButton"
                text: "选择"
                disabled: page.running
                onClicked: page.chooseFirmware()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText {
                Layout.fillWidth: true
                text: "波特率 " + page.baudRate
                textColor: page.secondaryInkColor
                font.pixelSize: 12
            }
            FluButton {
                objectName: "upgradeStopButton"
                text: "停止"
                visible: page.running
                onClicked: SerialUpgrade.stopUpgrade()
            }
            FluFilledButton {
                objectName: "upgradeStartButton"
                text: page.running ? "升级中" : "开始升级"
                disabled: page.running
                onClicked: page.startUpgrade()
            }
        }
    }

    // 3. The log.
    Card {
        Layout.topMargin: 12
        heading: "升级日志"
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 260
            clip: true
            FluMultilineTextBox {
                id: logBox
                objectName: "upgradeLogBox"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                text: SerialUpgrade.logText
                onTextChanged: logBox.cursorPosition = logBox.length
            }
        }
    }

    Item {
        Layout.preferredHeight: 16
    }
}
