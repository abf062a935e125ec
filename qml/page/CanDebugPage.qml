import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The raw CAN and CAN FD console ("CAN/CANFD 调试"): open one channel in
// classic CAN or CAN FD, send single frames, and watch the payloads received,
// filtered by identifier and shown as hexadecimal or text. Everything is done
// by CanDebug; the page only shows its properties and calls its methods. The
// channel, mode and rates are the service's (chosenChannel, bus): the boxes
// show what it holds (while connected: what the open channel uses) and write
// a person's changes into it, and the connect passes what it holds. So is
// the frame sent (bus's identifier and format, sendPayloadText).
FluScrollablePage {
    id: page
    objectName: "canDebugPage"
    title: "CAN/CANFD 调试"
    launchMode: FluPageType.SingleTask

    readonly property bool fdMode: CanDebug.bus.canFd

    Component.onCompleted: CanDebug.refreshDevices()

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
        heading: "通道"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            HeldSettingBox {
                id: modeBox
                objectName: "canDebugModeBox"
                model: ["标准 CAN", "CAN FD"]
                values: [false, true]
                holder: CanDebug.bus
                setting: "canFd"
                disabled: CanDebug.connected
            }
            PcanChannelBox {
                id: channelBox
                objectName: "canDebugChannelBox"
                service: CanDebug
                disabled: CanDebug.connected
            }
            HeldSettingBox {
                id: classicRateBox
                objectName: "canDebugClassicRateBox"
                visible: !page.fdMode
                model: CanDebug.classicBaudRates
                holder: CanDebug.bus
                setting: "bitRate"
                disabled: CanDebug.connected
            }
            HeldSettingBox {
                id: nominalRateBox
                objectName: "canDebugNominalRateBox"
                visible: page.fdMode
                model: CanDebug.fdNominalRates
                holder: CanDebug.bus
                setting: "fdNominalRate"
                disabled: CanDebug.connected
            }
            HeldSettingBox {
                id: dataRateBox
                objectName: "canDebugDataRateBox"
                visible: page.fdMode
                model: CanDebug.fdDataRates
                holder: CanDebug.bus
                setting: "fdDataRate"
                disabled: CanDebug.connected
            }
            FluButton {
                objectName: "canDebugRefreshButton"
                text: "刷新"
                disabled: CanDebug.connected
                onClicked: CanDebug.refreshDevices()
            }
            FluFilledButton {
                objectName: "canDebugConnectButton"
                text: CanDebug.connected ? "断开" : "连接"
                onClicked: {
                    const bus = CanDebug.bus
                    if (CanDebug.connected)
                        CanDebug.disconnectBus()
                    else
                        CanDebug.connectBus(CanDebug.chosenChannel, bus.baudName, bus.canFd,
                                            bus.canFd ? bus.fdDataRate : "")
                }
            }
            Rectangle {
                // On line while the channel is open; off line once it is
                // closed, also when its adapter was pulled (the status says so).
                objectName: "canDebugOnlinePill"
                readonly property color tint: CanDebug.connected ? "#2D9A86" : FluTheme.warningColor
                implicitWidth: canDebugOnlineText.implicitWidth + 20
                implicitHeight: 24
                radius: 12
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
                border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.45)
                FluText {
                    id: canDebugOnlineText
                    objectName: "canDebugOnlineText"
                    anchors.centerIn: parent
                    text: CanDebug.connected ? "在线" : "离线"
                    textColor: parent.tint
                    font.pixelSize: 12
                    font.bold: true
                }
            }
            Item { Layout.fillWidth: true }
        }
        FluText {
            objectName: "canDebugStatusText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "状态：" + CanDebug.statusText
        }
    }

    Section {
        heading: "发送"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "ID (HEX)" }
            FluTextBox {
                id: idBox
                objectName: "canDebugIdBox"
                Layout.preferredWidth: 140
                text: CanDebug.bus.txIdText
                onTextChanged: CanDebug.bus.txIdText = text
            }
            FluText { text: "数据 (HEX)" }
            FluTextBox {
                id: dataBox
                objectName: "canDebugDataBox"
                Layout.fillWidth: true
                text: CanDebug.sendPayloadText
                onTextChanged: CanDebug.sendPayloadText = text
                onCommit: sendButton.clicked()
            }
            FluCheckBox {
                id: extendedBox
                objectName: "canDebugExtendedBox"
                text: "扩展帧"
                checked: CanDebug.bus.extendedFrames
                onClicked: CanDebug.bus.extendedFrames = checked
            }
            FluCheckBox {
                id: brsBox
                objectName: "canDebugBrsBox"
                text: "BRS"
                visible: page.fdMode
                checked: CanDebug.bus.bitRateSwitch
                onClicked: CanDebug.bus.bitRateSwitch = checked
            }
            FluFilledButton {
                id: sendButton
                objectName: "canDebugSendButton"
                text: "发送"
                disabled: !CanDebug.connected
                onClicked: CanDebug.sendFrame(CanDebug.bus.txIdText, CanDebug.sendPayloadText, CanDebug.bus.extendedFrames,
                                              CanDebug.bus.bitRateSwitch)
            }
        }
    }

    Section {
        heading: "接收"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluCheckBox {
                objectName: "canDebugHexBox"
                text: "HEX 显示"
                checked: CanDebug.hexDisplay
                onClicked: CanDebug.hexDisplay = checked
            }
            FluCheckBox {
                objectName: "canDebugFilterBox"
                text: "按 ID 过滤"
                checked: CanDebug.filterEnabled
                onClicked: CanDebug.filterEnabled = checked
            }
            FluTextBox {
                objectName: "canDebugFilterIdBox"
                Layout.preferredWidth: 140
                placeholderText: "ID (HEX)"
                text: CanDebug.filterIdText
                onTextChanged: CanDebug.filterIdText = text
            }
            Item { Layout.fillWidth: true }
            FluButton {
                objectName: "canDebugClearButton"
                text: "清空"
                onClicked: CanDebug.clearLog()
            }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 360
            clip: true
            FluMultilineTextBox {
                id: logBox
                objectName: "canDebugLogBox"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                text: CanDebug.logText
                onTextChanged: logBox.cursorPosition = logBox.length
            }
        }
    }

    Item {
        Layout.preferredHeight: 16
    }
}
