import QtQuick
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The fingertip and wrist modules ("指尖升级"): six target cards (thumb to
// wrist, reached through the main board's pass-through 10..15), the upgrade
// of the selected module or of every online module in turn, and a raw
// connection to one module for its version. Everything goes through
// FingerUpgrade; the port list and the serial console come from AppShell.
// The baud rate is always 921600.
FluScrollablePage {
    id: page
    objectName: "fingerUpgradePage"
    title: "指尖升级"
    launchMode: FluPageType.SingleTask

    readonly property var service: FingerUpgrade
    readonly property string baudRate: "921600"
    readonly property string ownerKey: "FingerUpgradePage"
    readonly property var fallbackPorts: ["COM5"]
    readonly property var targetNames: ["大拇指", "食指", "中指", "无名指", "小拇指", "手腕"]
    readonly property color neutralColor: "#6B7280"
    readonly property color successColor: "#16A34A"
    readonly property color failureColor: "#DC2626"

    // The module the actions are for: the service's (it keeps it while the
    // page is made anew); a card's click writes it.
    readonly property int selectedTarget: page.service.targetIndex
    // A connection whose glove has gone stays open but takes no more
    // commands: the glove is off line until the connection is opened again.
    readonly property bool online: page.service.serialConnected && !page.service.deviceGone
    property bool portApplied: false

    // A running service's status as a step the user knows; otherwise the
    // status itself. A wait ("等待": for another board's answer, for the
    // USB cable) is shown as the service says it, so the page tells what
    // it waits for. Words match in any case ("Uploading ..."), and as the
    // upload line names the boot-loader's RAM area, the upload words are
    // looked at before the synchronisation words.
    function statusLine(running, status) {
        if (!running)
            return status === "" ? "等待开始" : status
        const lower = status.toLowerCase()
        const has = function(words) { return words.some(function(w) { return lower.indexOf(w.toLowerCase()) >= 0 }) }
        if (has(["等待"]))
            return status
        if (has(["upload", "发送", "写入"]))
            return "正在传输固件"
        if (has(["sync", "BootLoader"]))
            return "正在同步 BootLoader"
        if (has(["CRC", "校验"]))
            return "正在校验"
        return "升级进行中"
    }
    // The state line of a target card from its targetStates entry (none: pending).
    function targetLine(index, entry) {
        const state = entry ? entry.state : "pending"
        const version = entry && entry.version ? entry.version : ""
        switch (state) {
        case "running": return "升级中…"
        case "success": return "成功 " + version
        case "fail": return "升级失败"
        case "online": return "在线 " + version
        case "offline": return "离线"
        default: return "透传 " + (index + 10)
        }
    }
    function targetColor(entry) {
        const state = entry ? entry.state : "pending"
        if (state === "success" || state === "online")
            return page.successColor
        if (state === "fail")
            return page.failureColor
        if (state === "running")
            return FluTheme.primaryColor
        return FluTheme.fontSecondaryColor
    }
    function portText() {
        return portBox.portText
    }
    // A local-file URL as a path ("file:///C:/x" is "C:/x", "file:///x" is "/x").
    function localPath(url) {
        const text = decodeURIComponent(String(url))
        if (/^file:\/\/\/[A-Za-z]:/.test(text))
            return text.substring(8)
        return text.startsWith("file://") ? text.substring(7) : text
    }
    function fileName(path) {
        const parts = String(path).split(/[\/\\]/)
        return parts[parts.length - 1]
    }
    function applyPortPreference() {
        // Never over a choice: a pick, a typed name, the port the service used.
        if (page.portApplied || page.service.running || page.service.serialConnected
                || page.service.portChoice.chosen)
            return
        const ports = AppShell.availablePorts
        if (ports.length === 0)
            return
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey, page.fallbackPorts)
        if (index >= 0) {
            page.service.portChoice.prefer(ports[index])
            page.portApplied = true
        }
    }
    function toggleConnection() {
        // Connecting again a connection whose glove has gone opens it anew.
        if (page.online) {
            page.service.closeSerial()
            return
        }
        if (AppShell.serialConnected)
            AppShell.closeSerial()
        page.service.openSerial(page.portText(), page.baudRate, page.selectedTarget)
    }

    Component.onCompleted: page.applyPortPreference()

    Connections {
        target: AppShell
        function onAvailablePortsChanged() { page.applyPortPreference() }
    }

    component Card: FluFrame {
        id: card
        default property alias cardContent: cardColumn.data
        property string heading: ""
        Layout.fillWidth: true
        Layout.topMargin: 12
        padding: 16
        ColumnLayout {
            id: cardColumn
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 10
            FluText {
                text: card.heading
                visible: card.heading !== ""
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
        }
    }

    // Header: the step, the progress and its bar.
    FluFrame {
        Layout.fillWidth: true
        padding: 16
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                FluText {
                    objectName: "fingerStatusLine"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: page.statusLine(page.service.running, page.service.statusText)
                    font.pixelSize: 15
                }
                FluText {
                    objectName: "fingerProgressLabel"
                    text: Math.max(0, Math.min(100, page.service.progress)) + "%"
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 6
                radius: 3
                color: FluTheme.controlTrackColor
                Rectangle {
                    objectName: "fingerProgressFill"
                    height: parent.height
                    radius: 3
                    color: FluTheme.primaryColor
                    width: parent.width * Math.max(0, Math.min(100, page.service.progress)) / 100
                }
            }
        }
    }

    Card {
        heading: "目标模块"
        GridLayout {
            Layout.fillWidth: true
            columns: 3
            columnSpacing: 10
            rowSpacing: 10
            Repeater {
                model: 6
                delegate: Rectangle {
                    id: targetCard
                    required property int index
                    readonly property var entry: page.service.targetStates[index]
                    readonly property bool selected: page.selectedTarget === index
                    objectName: "fingerTarget_" + index
                    Layout.fillWidth: true
                    implicitHeight: 64
                    radius: 6
                    color: targetCard.selected ? Qt.rgba(FluTheme.primaryColor.r, FluTheme.primaryColor.g, FluTheme.primaryColor.b, 0.12)
                                               : (FluTheme.dark ? "#22FFFFFF" : "#F6F7F9")
                    border.width: targetCard.selected ? 2 : 1
                    border.color: targetCard.selected ? FluTheme.primaryColor : FluTheme.dividerColor
                    ColumnLayout {
                        anchors.fill: parent
                        anchors.margins: 10
                        spacing: 4
                        FluText {
                            text: page.targetNames[targetCard.index]
                            font.weight: Font.DemiBold
                        }
                        FluText {
                            objectName: "fingerTargetState_" + targetCard.index
                            text: page.targetLine(targetCard.index, targetCard.entry)
                            textColor: page.targetColor(targetCard.entry)
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        enabled: !page.service.running
                        onClicked: page.service.targetIndex = targetCard.index
                    }
                }
            }
        }
    }

    Card {
        heading: "升级配置"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "串口"; Layout.preferredWidth: 40 }
            PortComboBox {
                id: portBox
                objectName: "fingerPortBox"
                Layout.fillWidth: true
                choice: page.service.portChoice
                model: AppShell.availablePorts
                disabled: page.service.running || page.online
            }
            FluText {
                objectName: "fingerSerialStatus"
                text: page.service.serialStatusText
                textColor: page.online ? page.successColor
                                       : (page.service.deviceGone ? page.failureColor : FluTheme.fontSecondaryColor)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "固件"; Layout.preferredWidth: 40 }
            FluText {
                objectName: "fingerFirmwareName"
                Layout.fillWidth: true
                elide: Text.ElideMiddle
                text: page.service.firmwarePath !== "" ? page.fileName(page.service.firmwarePath) : "未选择固件"
                textColor: page.service.firmwarePath !== "" ? FluTheme.fontPrimaryColor : FluTheme.fontSecondaryColor
            }
            FluButton {
                objectName: "fingerChooseFirmware"
                text: "选择"
                disabled: page.service.running
                onClicked: firmwareDialog.open()
            }
        }
        FluText {
            objectName: "fingerVersionLine"
            text: page.service.versionText !== "" ? "APP " + page.service.versionText : "等待版本"
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            FluFilledButton {
                objectName: "fingerSingleButton"
                text: "单个升级"
                disabled: page.service.running
                onClicked: page.service.startUpgrade(page.portText(), page.baudRate, page.service.firmwarePath,
                                                     page.selectedTarget)
            }
            FluFilledButton {
                objectName: "fingerAllButton"
                text: "全部升级"
                disabled: page.service.running
                onClicked: page.service.startUpgradeAll(page.portText(), page.baudRate, page.service.firmwarePath)
            }
            FluButton {
                objectName: "fingerConnectButton"
                text: page.online ? "断开" : "连接"
                disabled: page.service.running
                onClicked: page.toggleConnection()
            }
            FluButton {
                objectName: "fingerVersionButton"
                text: "获取版本"
                disabled: !page.online || page.service.running
                onClicked: page.service.queryVersion(page.portText(), page.baudRate, page.selectedTarget)
            }
            FluButton {
                objectName: "fingerRefreshButton"
                text: "刷新"
                onClicked: AppShell.refreshPorts()
            }
            FluButton {
                objectName: "fingerStopButton"
                text: "停止"
                visible: page.service.running
                onClicked: page.service.stopUpgrade()
            }
        }
    }

    Item { Layout.preferredHeight: 16 }

    FileDialog {
        id: firmwareDialog
        title: "选择指尖固件"
        nameFilters: ["固件文件 (*.firmware)"]
        onAccepted: page.service.firmwarePath = page.localPath(selectedFile)
    }
}
