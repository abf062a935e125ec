import QtQuick
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The glove's nRF52840 wireless chip: upgrade it from a ".bin" image, read
// and set its version, channel and role, and configure arms and receivers.
// Everything goes through BluetoothChipUpgrade; the port list and the serial
// console come from AppShell. The baud rate is always 921600.
FluScrollablePage {
    id: page
    objectName: "bluetoothChipUpgradePage"
    title: "Q9无线芯片升级"
    launchMode: FluPageType.SingleTask

    readonly property var service: BluetoothChipUpgrade
    readonly property string baudRate: "921600"
    readonly property string ownerKey: "BluetoothChipUpgradePage"
    readonly property string receiverOwnerKey: "BluetoothChipUpgradeReceiver"
    readonly property color neutralColor: "#6B7280"
    readonly property color successColor: "#22C55E"
    readonly property color failureColor: "#EF4444"

    readonly property var actions: [
        { label: "获取版本号", command: "AT+VER", input: false, button: "获取版本" },
        { label: "获取信道号", command: "AT+GET_CH", input: false, button: "获取信道" },
        { label: "设置信道号", command: "AT+SET_CH=", input: true, button: "设置信道" },
        { label: "软重启设备", command: "AT+REBOOT", input: false, button: "发送重启" }
    ]
    readonly property var devices: [
        { label: "左手手臂", role: "A", receiver: false },
        { label: "右手手臂", role: "B", receiver: false },
        { label: "左手接收器", role: "C", receiver: true },
        { label: "右手接收器", role: "D", receiver: true }
    ]

    // The device action still waiting for the chip's answer: the service's
    // (it stays pending while the page is made anew).
    readonly property string pendingAction: service.pendingAction
    property string resultText: ""
    property color resultColor: neutralColor
    property bool mainPortApplied: false

    readonly property var currentAction: actions[actionBox.currentIndex >= 0 ? actionBox.currentIndex : 0]
    // The arm or receiver of the role and channel actions: the service's.
    readonly property int deviceIndex: page.indexOfRole(service.deviceRole)
    readonly property var currentDevice: devices[page.deviceIndex]
    // The service ends a successful run with "Bluetooth chip upgrade completed".
    readonly property bool upgradeCompleted: !service.running && service.progress >= 100
                                             && (service.statusText.indexOf("完成") >= 0
                                                 || service.statusText.indexOf("completed") >= 0)
    readonly property string shortVersion: {
        const words = service.versionText.trim().split(/\s+/)
        return words.length > 0 ? words[0] : ""
    }
    // A connection whose glove has gone stays open but takes no more
    // commands: the glove is off line until the connection is opened again.
    readonly property bool online: service.serialConnected && !service.deviceGone
    readonly property bool actionsEnabled: page.online && !service.running && pendingAction === ""

    function setResult(text, color) {
        page.resultText = text
        page.resultColor = color === undefined ? page.neutralColor : color
    }
    function comboText(box) {
        return box.portText
    }
    function indexOfRole(role) {
        for (let i = 0; i < page.devices.length; ++i) {
            if (page.devices[i].role === role)
                return i
        }
        return 0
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

    // The preference steps run only while nothing is chosen (a pick, a typed
    // name, the port the service used, the step's own listed port), so they
    // never override a choice. A fallback name put in while nothing is listed
    // is only proposed, as is the receiver's port, which the device's next
    // change proposes anew (a right receiver's fallback differs).
    function applyMainPortPreference() {
        if (page.mainPortApplied || service.running || service.serialConnected || service.portChoice.chosen)
            return
        const ports = AppShell.availablePorts
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey, ["COM29"])
        if (index >= 0) {
            service.portChoice.prefer(ports[index])
            page.mainPortApplied = true
        } else if (ports.length === 0) {
            service.portChoice.propose("COM29", true)
        }
    }
    function applyReceiverPortPreference() {
        const device = page.currentDevice
        if (!device.receiver || service.receiverPortChoice.chosen)
            return
        const fallback = device.role === "D" ? "COM236" : "COM235"
        const ports = AppShell.availablePorts
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.receiverOwnerKey, [fallback])
        if (index >= 0)
            service.receiverPortChoice.propose(ports[index], false)
        else if (ports.length === 0)
            service.receiverPortChoice.propose(fallback, true)
    }

    function friendlyStatus() {
        const s = service.statusText
        const has = function(words) { return words.some(function(w) { return s.indexOf(w) >= 0 }) }
        if (service.running) {
            if (has(["version", "版本"])) return "正在确认版本"
            if (has(["erase", "擦"])) return "正在准备 Flash"
            if (has(["upload", "write", "发送"])) return "正在写入固件"
            if (has(["CRC", "verify", "校验"])) return "正在校验"
            if (has(["reboot", "重启"])) return "等待设备重启"
            return "升级进行中"
        }
        if (page.upgradeCompleted) return "升级完成"
        if (has(["failed", "失败", "ERROR"])) return "升级失败"
        if (has(["cancel", "取消"])) return "已取消"
        return s !== "" ? s : "等待开始"
    }

    function executeAction() {
        if (!page.online || service.running)
            return
        const action = page.currentAction
        const input = actionInput.text.trim()
        if (action.input) {
            if (input === "") {
                page.setResult("请输入信道号")
                return
            }
            if (!/^[0-9]+$/.test(input)) {
                page.setResult("信道号只能输入数字", page.failureColor)
                return
            }
        }
        if (action.command === "AT+GET_CH") {
            if (service.readQ9RfChannel())
                page.setResult("读取成功", page.successColor)
            else
                page.setResult("读取失败：设备未应答", page.failureColor)
            return
        }
        if (action.command === "AT+SET_CH=") {
            const channel = parseInt(input, 10)
            if (channel % 2 !== 0 || channel < 2 || channel > 90) {
                page.setResult("有效范围2~90的偶数", page.failureColor)
                return
            }
            if (service.writeQ9RfChannel(channel))
                page.setResult("设置成功并已保存", page.successColor)
            else
                page.setResult("设置失败：设备未确认", page.failureColor)
            return
        }
        // A result still shown belongs to an earlier action.
        page.setResult("")
        service.sendAction(action.command)
    }

    function readDevice() {
        page.setResult("")
        const device = page.currentDevice
        if (service.queryNrfRoleChannel(device.role, device.receiver ? page.comboText(receiverPortBox) : "")) {
            if (service.q9RfChannelText !== "")
                roleChannelInput.text = service.q9RfChannelText
            page.setResult("已读取 " + device.label, page.successColor)
        } else {
            page.setResult("读取失败：请确认串口与设备", page.failureColor)
        }
    }
    function writeDevice() {
        const text = roleChannelInput.text.trim()
        if (!/^[0-9]+$/.test(text)) {
            page.setResult("信道号只能输入数字", page.failureColor)
            return
        }
        const channel = parseInt(text, 10)
        if (channel % 2 !== 0 || channel < 2 || channel > 90) {
            page.setResult("有效范围2~90的偶数", page.failureColor)
            return
        }
        page.setResult("")
        const device = page.currentDevice
        if (service.configureNrfRoleChannel(device.role, channel,
                                            device.receiver ? page.comboText(receiverPortBox) : ""))
            page.setResult(device.label + " 已写入 ROLE=" + device.role + " CH=" + channel + "，设备将重启",
                           page.successColor)
        else
            page.setResult("写入失败：请确认串口、透传与设备在线", page.failureColor)
    }

    Component.onCompleted: {
        AppShell.refreshPorts()
        page.applyMainPortPreference()
    }

    Connections {
        target: AppShell
        function onAvailablePortsChanged() { page.applyMainPortPreference() }
    }
    Connections {
        target: page.service
        function onSerialConnectedChanged() {
            if (page.service.serialConnected)
                Qt.callLater(function() { page.service.readQ9RfChannel() })
            else
                page.setResult("") // the service dropped a pending action
        }
        function onDeviceGoneChanged() {
            if (page.service.deviceGone)
                page.setResult("")
        }
        function onPendingActionTimedOut() {
            page.setResult("无响应，请确认设备已连接", page.failureColor)
        }
        function onDeviceRoleChanged() {
            page.setResult("")
            page.applyReceiverPortPreference()
        }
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
    component Pill: Rectangle {
        id: pill
        property string label: ""
        property string value: ""
        implicitWidth: pillRow.implicitWidth + 16
        implicitHeight: 24
        radius: 12
        color: FluTheme.dark ? "#33FFFFFF" : "#F1F3F5"
        Row {
            id: pillRow
            anchors.centerIn: parent
            spacing: 6
            FluText { text: pill.label; textColor: FluTheme.fontSecondaryColor; font.pixelSize: 12 }
            FluText { objectName: pill.objectName + "Value"; text: pill.value !== "" ? pill.value : "—"; font.pixelSize: 12 }
        }
    }

    // Header: state, friendly status and progress.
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
                Rectangle {
                    implicitWidth: stateChip.implicitWidth + 16
                    implicitHeight: 22
                    radius: 11
                    color: page.service.running ? FluTheme.primaryColor
                                                : (page.upgradeCompleted ? page.successColor : page.neutralColor)
                    FluText {
                        id: stateChip
                        objectName: "bcStateChip"
                        anchors.centerIn: parent
                        text: page.service.running ? "升级中" : (page.upgradeCompleted ? "完成" : "待命")
                        textColor: "white"
                        font.pixelSize: 12
                    }
                }
                FluText {
                    objectName: "bcStatusLine"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: page.friendlyStatus()
                    textColor: FluTheme.fontSecondaryColor
                }
                FluText {
                    objectName: "bcProgressLabel"
                    text: (page.upgradeCompleted ? "升级完成" : "进度") + " "
                          + Math.max(0, Math.min(100, page.service.progress)) + "%"
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 6
                radius: 3
                color: FluTheme.controlTrackColor
                Rectangle {
                    objectName: "bcProgressFill"
                    height: parent.height
                    radius: 3
                    color: page.upgradeCompleted ? page.successColor : FluTheme.primaryColor
                    width: parent.width * Math.max(0, Math.min(100, page.service.progress)) / 100
                    Behavior on width { NumberAnimation { duration: 160 } }
                }
            }
        }
    }

    Card {
        heading: "升级配置"
        RowLayout {
            spacing: 8
            Rectangle {
                implicitWidth: 10
                implicitHeight: 10
                radius: 5
                color: page.online ? page.successColor : page.neutralColor
            }
            FluText {
                objectName: "bcConnectionText"
                text: page.online ? "已连接" : (page.service.serialConnected ? "离线" : "未连接")
            }
            FluText {
                // What the connection last said: why the glove is off line, too.
                objectName: "bcSerialStatusText"
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: page.service.serialStatusText
                textColor: page.service.deviceGone ? FluTheme.errorColor : FluTheme.fontSecondaryColor
                font.pixelSize: 12
            }
            Pill { objectName: "bcAppPill"; label: "APP"; value: page.shortVersion }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "串口"; Layout.preferredWidth: 40 }
            PortComboBox {
                id: portBox
                objectName: "bcPortBox"
                Layout.fillWidth: true
                choice: page.service.portChoice
                model: AppShell.availablePorts
                disabled: page.service.running || page.online
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "固件"; Layout.preferredWidth: 40 }
            FluText {
                objectName: "bcFirmwareName"
                Layout.fillWidth: true
                elide: Text.ElideMiddle
                text: page.service.firmwarePath !== "" ? page.fileName(page.service.firmwarePath) : "未选择固件"
                textColor: page.service.firmwarePath !== "" ? FluTheme.fontPrimaryColor : FluTheme.fontSecondaryColor
                FluTooltip {
                    visible: firmwareArea.containsMouse && page.service.firmwarePath !== ""
                    text: page.service.firmwarePath
                }
                MouseArea {
                    id: firmwareArea
                    anchors.fill: parent
                    hoverEnabled: true
                    enabled: !page.service.running
                    onClicked: firmwareDialog.open()
                }
            }
            FluButton {
                objectName: "bcChooseFirmware"
                text: "选择"
                disabled: page.service.running
                onClicked: firmwareDialog.open()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluFilledButton {
                objectName: "bcStartButton"
                text: page.service.running ? "升级中" : "开始升级"
                disabled: page.service.running
                onClicked: page.service.startUpgrade(page.comboText(portBox), page.baudRate, page.service.firmwarePath)
            }
            FluButton {
                objectName: "bcConnectButton"
                text: page.online ? "断开" : "连接"
                disabled: page.service.running
                onClicked: {
                    // Connecting again a connection whose glove has gone opens it anew.
                    if (page.online) {
                        page.service.closeSerial()
                        return
                    }
                    if (AppShell.serialConnected)
                        AppShell.closeSerial()
                    page.service.openSerial(page.comboText(portBox), page.baudRate)
                }
            }
            FluButton {
                objectName: "bcRefreshButton"
                text: "刷新"
                disabled: page.service.running
                onClicked: AppShell.refreshPorts()
            }
            FluButton {
                objectName: "bcStopButton"
                text: "停止"
                visible: page.service.running
                onClicked: page.service.stopUpgrade()
            }
        }
    }

    Card {
        heading: "设备操作"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluComboBox {
                id: actionBox
                objectName: "bcActionBox"
                Layout.preferredWidth: 160
                model: page.actions.map(function(a) { return a.label })
                disabled: !page.actionsEnabled
                onCurrentIndexChanged: {
                    actionInput.text = ""
                    if (page.pendingAction === "")
                        page.setResult("")
                }
            }
            FluTextBox {
                id: actionInput
                objectName: "bcActionInput"
                Layout.fillWidth: true
                visible: page.currentAction.input
                placeholderText: "请输入信道号"
                disabled: !page.actionsEnabled
                onCommit: actionButton.clicked()
            }
            Item { Layout.fillWidth: true; visible: !page.currentAction.input }
            FluFilledButton {
                id: actionButton
                objectName: "bcActionButton"
                text: page.pendingAction !== "" ? "处理中..." : page.currentAction.button
                disabled: !page.actionsEnabled || (page.currentAction.input && actionInput.text.trim() === "")
                onClicked: page.executeAction()
            }
        }
        FluText {
            objectName: "bcActionResult"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: page.resultText !== ""
            text: page.resultText
            textColor: page.resultColor
        }
        RowLayout {
            spacing: 8
            Pill { objectName: "bcVersionPill"; label: "版本"; value: page.shortVersion }
            Pill { objectName: "bcChannelPill"; label: "信道"; value: page.service.q9RfChannelText }
            Pill { objectName: "bcRolePill"; label: "角色"; value: page.service.roleText }
        }
    }

    Card {
        heading: "角色与信道"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluComboBox {
                id: deviceBox
                objectName: "bcDeviceBox"
                Layout.preferredWidth: 160
                model: page.devices.map(function(d) { return d.label })
                currentIndex: page.deviceIndex
                disabled: page.service.running
                onActivated: function(index) { page.service.deviceRole = page.devices[index].role }
            }
            FluTextBox {
                id: roleChannelInput
                objectName: "bcRoleChannelInput"
                Layout.fillWidth: true
                placeholderText: "配对信道 2~90 偶数"
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            visible: page.currentDevice.receiver
            FluText { text: "接收器串口" }
            PortComboBox {
                id: receiverPortBox
                objectName: "bcReceiverPortBox"
                Layout.fillWidth: true
                choice: page.service.receiverPortChoice
                model: AppShell.availablePorts
                Component.onCompleted: page.applyReceiverPortPreference()
            }
        }
        RowLayout {
            spacing: 8
            FluButton {
                objectName: "bcReadRoleButton"
                text: "读取"
                disabled: page.service.running || !(page.currentDevice.receiver || page.online)
                onClicked: page.readDevice()
            }
            FluFilledButton {
                objectName: "bcWriteRoleButton"
                text: "写入角色与信道"
                disabled: page.service.running || !(page.currentDevice.receiver || page.online)
                          || roleChannelInput.text.trim() === ""
                onClicked: page.writeDevice()
            }
        }
        FluText {
            objectName: "bcRoleResult"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: page.resultText !== ""
            text: page.resultText
            textColor: page.resultColor
        }
    }

    Item { Layout.preferredHeight: 16 }

    FileDialog {
        id: firmwareDialog
        title: "选择 nRF52840 APP 固件"
        nameFilters: ["nRF52840 APP Binary (*.bin)"]
        onAccepted: page.service.firmwarePath = page.localPath(selectedFile)
    }
}
