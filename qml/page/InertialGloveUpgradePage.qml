import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The inertial glove's nRF52840 wireless chip, always reached through the
// main board's pass-through: connect, read its version and upgrade it from a
// ".bin" image. Everything goes through InertialGloveUpgrade; the port list
// comes from AppShell. The baud rate is always 921600.
FluScrollablePage {
    id: page
    objectName: "inertialGloveUpgradePage"
    title: "惯性手套升级"
    launchMode: FluPageType.SingleTask

    readonly property var service: InertialGloveUpgrade
    readonly property string baudRate: "921600"
    readonly property string ownerKey: "InertialGloveUpgradePage"
    property bool portPreferenceApplied: false
    // A connection whose glove has gone stays open but takes no more
    // commands: the glove is off line until the connection is opened again.
    readonly property bool online: page.service.serialConnected && !page.service.deviceGone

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
    // Only while nothing is chosen (a pick, a typed name, the port the
    // service used): a preference step never overrides a choice. The
    // fallback name put in while nothing is listed is only proposed.
    function applyPortPreference() {
        if (page.portPreferenceApplied || service.running || service.serialConnected || service.portChoice.chosen)
            return
        const ports = AppShell.availablePorts
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey, ["COM29"])
        if (index >= 0) {
            service.portChoice.prefer(ports[index])
            page.portPreferenceApplied = true
        } else if (ports.length === 0) {
            service.portChoice.propose("COM29", true)
        }
    }

    Component.onCompleted: {
        firmwareBox.text = page.service.firmwarePath
        page.applyPortPreference()
    }
    Connections {
        target: AppShell
        function onAvailablePortsChanged() { page.applyPortPreference() }
    }
    Connections {
        target: page.service
        function onFirmwarePathChanged() {
            if (firmwareBox.text.trim() !== page.service.firmwarePath)
                firmwareBox.text = page.service.firmwarePath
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

    Card {
        Layout.topMargin: 0
        heading: "nRF52840 惯性手套串口升级"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            PortComboBox {
                id: portBox
                objectName: "igPortBox"
                Layout.fillWidth: true
                choice: page.service.portChoice
                Layout.minimumWidth: 200
                model: AppShell.availablePorts
                disabled: page.service.running || page.online
            }
            FluFilledButton {
                objectName: "igConnectButton"
                text: page.online ? "断开串口" : "连接串口"
                disabled: page.service.running
                onClicked: {
                    // Connecting again a connection whose glove has gone opens it anew.
                    if (page.online)
                        page.service.closeSerial()
                    else
                        page.service.openSerial(page.currentPortText(), page.baudRate)
                }
            }
            FluButton {
                objectName: "igRefreshButton"
                text: "刷新串口"
                onClicked: AppShell.refreshPorts()
            }
        }
        FluText {
            objectName: "igVersionText"
            Layout.fillWidth: true
            visible: page.service.versionText !== ""
            text: "版本号：" + page.service.versionText
        }
        FluText {
            objectName: "igSerialStatusText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: page.service.serialStatusText
            textColor: FluTheme.fontSecondaryColor
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluTextBox {
                id: firmwareBox
                objectName: "igFirmwareBox"
                Layout.fillWidth: true
                placeholderText: "请选择 nRF52840 APP .bin"
                disabled: page.service.running
                onTextChanged: page.service.firmwarePath = text
            }
            FluButton {
                objectName: "igChooseFirmware"
                text: "选择固件"
                disabled: page.service.running
                onClicked: firmwareDialog.open()
            }
        }
        RowLayout {
            spacing: 8
            FluFilledButton {
                objectName: "igStartButton"
                text: page.service.running ? "升级中" : "开始升级"
                disabled: page.service.running
                onClicked: page.service.startUpgrade(page.currentPortText(), page.baudRate, firmwareBox.text)
            }
            FluButton {
                objectName: "igStopButton"
                text: "停止升级"
                disabled: !page.service.running
                onClicked: page.service.stopUpgrade()
            }
            FluButton {
                objectName: "igClearLogButton"
                text: "清空日志"
                disabled: page.service.running
                onClicked: page.service.clearLog()
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        spacing: 12
        Card {
            Layout.topMargin: 0
            Layout.preferredWidth: 1
            heading: "升级状态"
            FluText {
                objectName: "igStateText"
                text: page.service.running ? "升级中" : "等待开始"
                font.pixelSize: 16
                font.weight: Font.DemiBold
            }
            FluText {
                objectName: "igStatusText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: page.service.statusText
                textColor: FluTheme.fontSecondaryColor
            }
        }
        Card {
            Layout.topMargin: 0
            Layout.preferredWidth: 1
            heading: "升级进度"
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                FluProgressRing {
                    implicitWidth: 44
                    implicitHeight: 44
                    from: 0
                    to: 100
                    value: page.service.progress
                    indeterminate: page.service.running && page.service.progress === 0
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    FluText {
                        objectName: "igProgressText"
                        text: page.service.progress + "%"
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                    }
                    FluProgressBar {
                        Layout.fillWidth: true
                        from: 0
                        to: 100
                        value: page.service.progress
                        indeterminate: page.service.running && page.service.progress === 0
                    }
                }
            }
        }
    }

    Card {
        heading: "升级日志"
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 300
            clip: true
            FluMultilineTextBox {
                id: logBox
                objectName: "igLogBox"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                placeholderText: "这里会显示透传、版本号、AT+DFU、同步、擦除、烧录和 CRC 校验日志"
                text: page.service.logText
                onTextChanged: logBox.cursorPosition = logBox.length
            }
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
