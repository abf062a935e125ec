import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The F460-series CAN upgrade: pick a PCAN channel, a bit rate and the
// identifiers, listen on the channel (frames of interest and the node's
// version), and upgrade the node with a ".firmware" package through the
// broadcast boot-loader (PcanUpgrade). The PCAN console's channel is closed
// before an upgrade starts, so the adapter is free for it. The channel, bit
// rate, identifiers and frame format are the service's (chosenChannel, bus):
// the boxes show what it holds and write a person's changes into it, and the
// actions pass what it holds.
FluScrollablePage {
    id: page
    objectName: "pcanUpgradePage"
    title: "F460系列CAN升级"
    launchMode: FluPageType.SingleTask

    readonly property bool busy: PcanUpgrade.running || PcanUpgrade.connected

    function startUpgrade() {
        PcanUpgrade.disconnectDevice()
        AppShell.closePcan()
        const bus = PcanUpgrade.bus
        return PcanUpgrade.startUpgrade(firmwareBox.text, "", PcanUpgrade.chosenChannel, bus.bitRate, bus.txIdText,
                                        bus.rxIdText, bus.extendedFrames)
    }

    function toggleConnection() {
        if (PcanUpgrade.connected) {
            PcanUpgrade.disconnectDevice()
            return
        }
        const bus = PcanUpgrade.bus
        PcanUpgrade.connectDevice(PcanUpgrade.chosenChannel, bus.bitRate, bus.txIdText, bus.rxIdText,
                                  bus.extendedFrames)
    }

    // A local-file URL as a path ("file:///C:/x" is "C:/x", "file:///x" is "/x").
    function localPath(url) {
        const text = decodeURIComponent(String(url))
        if (/^file:\/\/\/[A-Za-z]:/.test(text))
            return text.substring(8)
        return text.startsWith("file://") ? text.substring(7) : text
    }

    Component.onCompleted: {
        PcanUpgrade.refreshDevices()
        firmwareBox.text = PcanUpgrade.firmwarePath
    }

    FileDialog {
        id: firmwareDialog
        objectName: "pcanUpgradeFirmwareDialog"
        title: "选择固件"
        nameFilters: ["固件文件 (*.firmware)"]
        onAccepted: {
            PcanUpgrade.firmwarePath = page.localPath(selectedFile)
            firmwareBox.text = PcanUpgrade.firmwarePath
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
                objectName: "pcanUpgradeChannelBox"
                Layout.preferredWidth: 180
                service: PcanUpgrade
                disabled: page.busy
            }
            FluButton {
                objectName: "pcanUpgradeRefreshButton"
                text: "刷新"
                disabled: page.busy
                onClicked: PcanUpgrade.refreshDevices()
            }
            FluText { text: "波特率" }
            HeldSettingBox {
                id: baudBox
                objectName: "pcanUpgradeBaudBox"
                Layout.preferredWidth: 110
                model: PcanUpgrade.baudRates
                holder: PcanUpgrade.bus
                setting: "bitRate"
                disabled: page.busy
            }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "发送 ID" }
            FluTextBox {
                id: txIdBox
                objectName: "pcanUpgradeTxIdBox"
                Layout.preferredWidth: 120
                text: PcanUpgrade.bus.txIdText
                disabled: page.busy
                onTextChanged: PcanUpgrade.bus.txIdText = text
            }
            FluText { text: "接收 ID" }
            FluTextBox {
                id: rxIdBox
                objectName: "pcanUpgradeRxIdBox"
                Layout.preferredWidth: 120
                text: PcanUpgrade.bus.rxIdText
                disabled: page.busy
                onTextChanged: PcanUpgrade.bus.rxIdText = text
            }
            FluCheckBox {
                id: extendedBox
                objectName: "pcanUpgradeExtendedBox"
                text: "扩展帧"
                enabled: !page.busy
                checked: PcanUpgrade.bus.extendedFrames
                onClicked: PcanUpgrade.bus.extendedFrames = checked
            }
            FluFilledButton {
                objectName: "pcanUpgradeConnectButton"
                text: PcanUpgrade.connected ? "断开监听" : "连接监听"
                disabled: PcanUpgrade.running
                onClicked: page.toggleConnection()
            }
            Item { Layout.fillWidth: true }
        }
        FluText {
            objectName: "pcanUpgradeLibraryText"
            Layout.fillWidth: true
            wrapMode: Text.WrapAnywhere
            textColor: FluTheme.fontSecondaryColor
            text: PcanUpgrade.libraryPath !== "" ? "已自动加载 DLL：" + PcanUpgrade.libraryPath
                                                 : "未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动。"
        }
        FluText {
            objectName: "pcanUpgradeVersionText"
            visible: PcanUpgrade.versionText !== ""
            text: "版本号：" + PcanUpgrade.versionText
        }
    }

    Section {
        heading: "固件升级"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluTextBox {
                id: firmwareBox
                objectName: "pcanUpgradeFirmwareBox"
                Layout.fillWidth: true
                placeholderText: "选择 .firmware 固件文件"
                disabled: page.busy
                onTextChanged: PcanUpgrade.firmwarePath = text
            }
            FluButton {
                objectName: "pcanUpgradeChooseButton"
                text: "选择"
                disabled: page.busy
                onClicked: firmwareDialog.open()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluFilledButton {
                objectName: "pcanUpgradeStartButton"
                text: "开始升级"
                disabled: page.busy
                onClicked: page.startUpgrade()
            }
            FluButton {
                objectName: "pcanUpgradeStopButton"
                text: "停止升级"
                disabled: !PcanUpgrade.running
                onClicked: PcanUpgrade.stopUpgrade()
            }
            FluButton {
                objectName: "pcanUpgradeClearButton"
                text: "清空日志"
                onClicked: PcanUpgrade.clearLog()
            }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluProgressBar {
                objectName: "pcanUpgradeProgress"
                Layout.fillWidth: true
                from: 0
                to: 100
                value: PcanUpgrade.progress
                indeterminate: PcanUpgrade.running && PcanUpgrade.progress === 0
                progressVisible: true
            }
        }
        FluText {
            objectName: "pcanUpgradeStatusText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: PcanUpgrade.statusText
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
                objectName: "pcanUpgradeLogBox"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                text: PcanUpgrade.logText
                onTextChanged: logBox.cursorPosition = logBox.length
            }
        }
    }

    Item {
        Layout.preferredHeight: 16
    }
}
