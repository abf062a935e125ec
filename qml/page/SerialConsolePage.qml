import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The serial console ("串口监视"): open the console's port at 921600 baud,
// watch what comes and goes, send text or hex bytes, and read the main
// board's version, which the console asks for when it opens the port.
FluScrollablePage {
    id: page
    title: "串口监视"
    launchMode: FluPageType.SingleTask

    readonly property string ownerKey: "AppShell.SerialPage"
    readonly property string baudRate: "921600"
    // The port is open and its device still there.
    readonly property bool serialOnline: AppShell.serialConnected && !AppShell.serialDeviceGone

    // As the page opens, while nothing is chosen (a pick, a typed name, the
    // port the link opened last): the port remembered for the console, else
    // the first listed.
    function selectPreferredPort() {
        const ports = AppShell.availablePorts
        if (AppShell.portChoice.chosen)
            return
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey)
        if (index >= 0)
            AppShell.portChoice.prefer(ports[index])
    }

    Component.onCompleted: {
        AppShell.refreshPorts()
        page.selectPreferredPort()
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
        heading: "串口"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            PortComboBox {
                id: portBox
                objectName: "serialPortBox"
                Layout.fillWidth: true
                Layout.minimumWidth: 240
                choice: AppShell.portChoice
                model: AppShell.availablePorts
                disabled: page.serialOnline
            }
            FluButton {
                objectName: "serialRefreshButton"
                text: "刷新"
                disabled: page.serialOnline
                onClicked: AppShell.refreshPorts()
            }
            FluFilledButton {
                objectName: "serialOpenButton"
                text: page.serialOnline ? "关闭串口" : "打开串口"
                onClicked: {
                    if (page.serialOnline)
                        AppShell.closeSerial()
                    else
                        AppShell.openSerial(portBox.portText, page.baudRate)
                }
            }
        }
        FluText {
            // Which port the link holds: where "发送" goes (the main-board
            // upgrade page opens the same link).
            objectName: "serialLinkPortText"
            Layout.fillWidth: true
            text: "已打开：" + (AppShell.serialConnected ? AppShell.serialPortName : "--")
            textColor: FluTheme.fontSecondaryColor
        }
        FluText {
            objectName: "serialStatusText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "状态：" + AppShell.serialStatusText
        }
        FluText {
            objectName: "serialVersionText"
            Layout.fillWidth: true
            text: "版本号：" + (AppShell.serialVersionText !== "" ? AppShell.serialVersionText : "--")
            textColor: FluTheme.fontSecondaryColor
        }
    }

    Section {
        heading: "发送"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluTextBox {
                id: payloadBox
                objectName: "serialPayloadBox"
                Layout.fillWidth: true
                placeholderText: hexSendBox.checked ? "十六进制，例如 55 AA 01 00" : "文本"
                onCommit: sendButton.clicked()
            }
            FluCheckBox {
                id: hexSendBox
                objectName: "serialHexSendBox"
                text: "HEX 发送"
                checked: true
            }
            FluFilledButton {
                id: sendButton
                objectName: "serialSendButton"
                text: "发送"
                disabled: !page.serialOnline
                onClicked: AppShell.sendSerialText(payloadBox.text, hexSendBox.checked)
            }
        }
    }

    Section {
        heading: "收发记录"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluToggleSwitch {
                id: hexDisplaySwitch
                objectName: "serialHexDisplaySwitch"
                text: "HEX 显示"
                checked: AppShell.serialHexDisplay
                clickListener: function() { AppShell.setSerialHexDisplay(!AppShell.serialHexDisplay) }
            }
            Item { Layout.fillWidth: true }
            FluButton {
                objectName: "serialClearLogButton"
                text: "清空记录"
                onClicked: AppShell.clearSerialLog()
            }
        }
        ScrollView {
            id: logView
            Layout.fillWidth: true
            Layout.preferredHeight: 360
            clip: true
            FluMultilineTextBox {
                id: logBox
                objectName: "serialLogBox"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                text: AppShell.serialLogText
                onTextChanged: logBox.cursorPosition = logBox.length
            }
        }
    }

    Item {
        Layout.preferredHeight: 16
    }
}
