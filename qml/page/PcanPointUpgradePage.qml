import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The point-to-point CAN upgrade of one node: pick a PCAN channel, a bit rate
// and the node's identifier (replies come on the same one), listen on the
// channel (every frame and the node's version), and upgrade the node with a
// ".firmware" file whose name carries its CRC (PcanPointUpgrade). The PCAN
// console's channel is closed before an upgrade starts, so the adapter is
// free for it. The channel, bit rate and identifier are the service's
// (chosenChannel, bus): the boxes show what it holds and write a person's
// changes into it, and the actions pass what it holds.
FluScrollablePage {
    id: page
    objectName: "pcanPointUpgradePage"
    title: "AHRS系列点对点升级"
    launchMode: FluPageType.SingleTask

    readonly property bool busy: PcanPointUpgrade.running

    function startUpgrade() {
        PcanPointUpgrade.disconnectDevice()
        AppShell.closePcan()
        const bus = PcanPointUpgrade.bus
        // Replies come on the send identifier: it is the receive identifier too.
        return PcanPointUpgrade.startUpgrade(firmwareBox.text, "", PcanPointUpgrade.chosenChannel, bus.bitRate,
                                             bus.txIdText, bus.txIdText)
    }

    function toggleConnection() {
        if (PcanPointUpgrade.connected) {
            PcanPointUpgrade.disconnectDevice()
            return
        }
        PcanPointUpgrade.connectDevice(PcanPointUpgrade.chosenChannel, PcanPointUpgrade.bus.bitRate)
    }

    // A local-file URL as a path ("file:///C:/x" is "C:/x", "file:///x" is "/x").
    function localPath(url) {
        const text = decodeURIComponent(String(url))
        if (/^file:\/\/\/[A-Za-z]:/.test(text))
            return text.substring(8)
        return text.startsWith("file://") ? text.substring(7) : text
    }

    Component.onCompleted: {
        PcanPointUpgrade.refreshDevices()
        firmwareBox.text = PcanPointUpgrade.firmwarePath
    }

    FileDialog {
        id: firmwareDialog
        objectName: "pcanPointUpgradeFirmwareDialog"
        title: "选择固件"
        nameFilters: ["固件文件 (*.firmware)"]
        onAccepted: {
            PcanPointUpgrade.firmwarePath = page.localPath(selectedFile)
            firmwareBox.text = PcanPointUpgrade.firmwarePath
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
        heading: "PCAN 设备"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "通道" }
            PcanChannelBox {
                id: channelBox
                objectName: "pcanPointUpgradeChannelBox"
                Layout.preferredWidth: 180
                service: PcanPointUpgrade
                disabled: page.busy || PcanPointUpgrade.connected
            }
            FluButton {
                objectName: "pcanPointUpgradeRefreshButton"
                text: "刷新"
                disabled: page.busy
                onClicked: PcanPointUpgrade.refreshDevices()
            }
            FluText { text: "波特率" }
            HeldSettingBox {
                id: baudBox
                objectName: "pcanPointUpgradeBaudBox"
                Layout.preferredWidth: 110
                model: PcanPointUpgrade.baudRates
                holder: PcanPointUpgrade.bus
                setting: "bitRate"
                disabled: page.busy || PcanPointUpgrade.connected
            }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "发送 ID" }
            FluTextBox {
                id: txIdBox
                objectName: "pcanPointUpgradeTxIdBox"
                Layout.preferredWidth: 120
                text: PcanPointUpgrade.bus.txIdText
                disabled: page.busy
                onTextChanged: PcanPointUpgrade.bus.txIdText = text
            }
            FluText { text: "接收 ID" }
            FluTextBox {
                id: rxIdBox
                objectName: "pcanPointUpgradeRxIdBox"
                Layout.preferredWidth: 120
                text: PcanPointUpgrade.bus.txIdText
                readOnly: true
                disabled: page.busy
            }
            FluFilledButton {
                objectName: "pcanPointUpgradeConnectButton"
                text: PcanPointUpgrade.connected ? "断开监听" : "连接监听"
                disabled: PcanPointUpgrade.running
                onClicked: page.toggleConnection()
            }
            Item { Layout.fillWidth: true }
        }
        FluText {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textColor: FluTheme.fontSecondaryColor
            text: "点对点升级中，接收 ID 与发送 ID 保持严格一致。"
        }
        FluText {
            objectName: "pcanPointUpgradeLibraryText"
            Layout.fillWidth: true
            wrapMode: Text.WrapAnywhere
            textColor: FluTheme.fontSecondaryColor
            text: PcanPointUpgrade.libraryPath !== "" ? "已自动加载 DLL：" + PcanPointUpgrade.libraryPath
                                                 : "未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动。"
        }
        FluText {
            objectName: "pcanPointUpgradeVersionText"
            visible: PcanPointUpgrade.versionText !== ""
            text: "版本号：" + PcanPointUpgrade.versionText
        }
    }

    Section {
        heading: "固件升级"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluTextBox {
                id: firmwareBox
                objectName: "pcanPointUpgradeFirmwareBox"
                Layout.fillWidth: true
                placeholderText: "选择文件名含 #CRC<值> 的 .firmware 固件文件"
                disabled: page.busy
                onTextChanged: PcanPointUpgrade.firmwarePath = text
            }
            FluButton {
                objectName: "pcanPointUpgradeChooseButton"
                text: "选择"
                disabled: page.busy
                onClicked: firmwareDialog.open()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluFilledButton {
                objectName: "pcanPointUpgradeStartButton"
                text: "开始升级"
                disabled: page.busy
                onClicked: page.startUpgrade()
            }
            FluButton {
                objectName: "pcanPointUpgradeStopButton"
                text: "停止升级"
                disabled: !PcanPointUpgrade.running
                onClicked: PcanPointUpgrade.stopUpgrade()
            }
            FluButton {
                objectName: "pcanPointUpgradeClearButton"
                text: "清空日志"
                onClicked: PcanPointUpgrade.clearLog()
            }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluProgressBar {
                objectName: "pcanPointUpgradeProgress"
                Layout.fillWidth: true
                from: 0
                to: 100
                value: PcanPointUpgrade.progress
                indeterminate: PcanPointUpgrade.running && PcanPointUpgrade.progress === 0
                progressVisible: true
            }
        }
        FluText {
            objectName: "pcanPointUpgradeStatusText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: PcanPointUpgrade.statusText
        }
    }

    Section {
        heading: "日志"
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 360
            clip: true
            FluMultilineTextBox {
                id: logBox
                objectName: "pcanPointUpgradeLogBox"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                text: PcanPointUpgrade.logText
                onTextChanged: logBox.cursorPosition = logBox.length
            }
        }
    }

    Item {
        Layout.preferredHeight: 16
    }
}
