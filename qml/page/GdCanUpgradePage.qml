import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The GD-series CAN / CAN FD upgrade: pick a PCAN channel, classic CAN or
// CAN FD with its bit rates, the node's Node_ID (which sets the receive
// identifier), watch the bus for the node's replies and its boot-loader's
// announcement, and upgrade the node with a ".firmware" package
// (GdCanUpgrade). The PCAN console's channel is closed before an upgrade
// starts, so the adapter is free for it. The channel, mode, bit rates,
// identifiers and Node_ID are the service's (chosenChannel, bus, nodeIdText):
// the boxes show what it holds and write a person's changes into it, and
// the actions pass what it holds, so a page made anew while the monitor
// listens shows, and acts on, what the monitor uses.
//
// The Node_ID can be fetched from the node's application over UDS: the
// fetch (CanUds.gdNodeIdFetch) connects with the service's channel, mode
// and rates, reads the node's parameter 45 and writes the service's Node_ID.
// It lives with the UDS service, so a page made anew while it runs shows its
// step and text, and keeps the boxes locked until it has ended.
FluScrollablePage {
    id: page
    objectName: "gdCanUpgradePage"
    title: "GD系列CAN升级"
    launchMode: FluPageType.SingleTask

    readonly property bool busy: GdCanUpgrade.running || GdCanUpgrade.connected || page.fetchingNodeId
    readonly property bool fdMode: GdCanUpgrade.bus.canFd
    readonly property string txId: GdCanUpgrade.bus.txIdText
    // The receive identifier the Node_ID calls for; empty while the Node_ID is not valid.
    readonly property string rxId: GdCanUpgrade.bus.rxIdText

    // The Node_ID fetch, when the window publishes the UDS service.
    readonly property var nodeIdFetch: typeof CanUds !== "undefined" ? CanUds.gdNodeIdFetch : null
    readonly property bool fetchingNodeId: page.nodeIdFetch !== null && page.nodeIdFetch.running

    function startUpgrade() {
        GdCanUpgrade.disconnectDevice()
        AppShell.closePcan()
        const bus = GdCanUpgrade.bus
        return GdCanUpgrade.startUpgrade(firmwareBox.text, "", GdCanUpgrade.chosenChannel, bus.baudName, bus.modeKey,
                                         bus.fdDataRate, bus.txIdText, bus.rxIdText)
    }

    function toggleConnection() {
        if (GdCanUpgrade.connected) {
            GdCanUpgrade.disconnectDevice()
            return
        }
        const bus = GdCanUpgrade.bus
        GdCanUpgrade.connectDevice(GdCanUpgrade.chosenChannel, bus.baudName, bus.modeKey, bus.fdDataRate,
                                   bus.txIdText, bus.rxIdText)
    }

    // A local-file URL as a path ("file:///C:/x" is "C:/x", "file:///x" is "/x").
    function localPath(url) {
        const text = decodeURIComponent(String(url))
        if (/^file:\/\/\/[A-Za-z]:/.test(text))
            return text.substring(8)
        return text.startsWith("file://") ? text.substring(7) : text
    }

    Component.onCompleted: {
        GdCanUpgrade.refreshDevices()
        firmwareBox.text = GdCanUpgrade.firmwarePath
    }

    FileDialog {
        id: firmwareDialog
        objectName: "gdCanUpgradeFirmwareDialog"
        title: "选择固件"
        nameFilters: ["固件文件 (*.firmware)"]
        onAccepted: {
            GdCanUpgrade.firmwarePath = page.localPath(selectedFile)
            firmwareBox.text = GdCanUpgrade.firmwarePath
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
                objectName: "gdCanUpgradeChannelBox"
                Layout.preferredWidth: 180
                service: GdCanUpgrade
                disabled: page.busy
            }
            FluButton {
                objectName: "gdCanUpgradeRefreshButton"
                text: "刷新"
                disabled: page.busy
                onClicked: GdCanUpgrade.refreshDevices()
            }
            FluText { text: "模式" }
            HeldSettingBox {
                id: modeBox
                objectName: "gdCanUpgradeModeBox"
                Layout.preferredWidth: 120
                model: ["标准 CAN", "CANFD"]
                values: [false, true]
                holder: GdCanUpgrade.bus
                setting: "canFd"
                disabled: page.busy
            }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText {
                text: "波特率"
                visible: !page.fdMode
            }
            HeldSettingBox {
                id: baudBox
                objectName: "gdCanUpgradeBaudBox"
                Layout.preferredWidth: 110
                visible: !page.fdMode
                model: GdCanUpgrade.baudRates
                holder: GdCanUpgrade.bus
                setting: "bitRate"
                disabled: page.busy
            }
            FluText {
                text: "仲裁域"
                visible: page.fdMode
            }
            HeldSettingBox {
                id: nominalBox
                objectName: "gdCanUpgradeNominalBox"
                Layout.preferredWidth: 110
                visible: page.fdMode
                model: ["250K", "500K", "1M"]
                holder: GdCanUpgrade.bus
                setting: "fdNominalRate"
                disabled: page.busy
            }
            FluText {
                text: "数据域"
                visible: page.fdMode
            }
            HeldSettingBox {
                id: dataBox
                objectName: "gdCanUpgradeDataBox"
                Layout.preferredWidth: 110
                visible: page.fdMode
                model: ["500K", "1M", "2M", "4M", "5M", "8M"]
                holder: GdCanUpgrade.bus
                setting: "fdDataRate"
                disabled: page.busy
            }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "发送 ID" }
            FluText {
                objectName: "gdCanUpgradeTxIdText"
                text: page.txId
            }
            FluText { text: "Node_ID" }
            FluTextBox {
                id: nodeIdBox
                objectName: "gdCanUpgradeNodeIdBox"
                Layout.preferredWidth: 120
                placeholderText: "0"
                text: GdCanUpgrade.nodeIdText
                disabled: page.busy
                onTextChanged: GdCanUpgrade.nodeIdText = text
            }
            FluButton {
                objectName: "gdCanUpgradeNodeIdFetchButton"
                text: "读取 Node_ID"
                visible: page.nodeIdFetch !== null
                disabled: page.busy || channelBox.currentIndex < 0
                onClicked: page.nodeIdFetch.start()
            }
            FluText { text: "接收 ID" }
            FluText {
                objectName: "gdCanUpgradeRxIdText"
                text: page.rxId !== "" ? page.rxId : "无效"
            }
            FluFilledButton {
                objectName: "gdCanUpgradeConnectButton"
                text: GdCanUpgrade.connected ? "断开监听" : "连接监听"
                disabled: GdCanUpgrade.running || page.fetchingNodeId || (!GdCanUpgrade.connected && page.rxId === "")
                onClicked: page.toggleConnection()
            }
            Item { Layout.fillWidth: true }
        }
        FluText {
            objectName: "gdCanUpgradeNodeIdFetchText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: text !== ""
            text: page.nodeIdFetch !== null ? page.nodeIdFetch.text : ""
        }
        FluText {
            objectName: "gdCanUpgradeHintText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textColor: FluTheme.fontSecondaryColor
            text: "GD系列CAN升级使用扩展帧。默认上位机发=0x64、收=0xC8；当 Node_ID>0 时，设备端同时兼容接收 0x64 与 0x64+Node_ID，回包自动切换为 0x64+Node_ID，因此上位机保持发=0x64、收=0x64+Node_ID。"
        }
        FluText {
            objectName: "gdCanUpgradeLibraryText"
            Layout.fillWidth: true
            wrapMode: Text.WrapAnywhere
            textColor: FluTheme.fontSecondaryColor
            text: GdCanUpgrade.libraryPath !== "" ? "已自动加载 DLL：" + GdCanUpgrade.libraryPath
                                                  : "未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动。"
        }
    }

    Section {
        heading: "固件升级"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluTextBox {
                id: firmwareBox
                objectName: "gdCanUpgradeFirmwareBox"
                Layout.fillWidth: true
                placeholderText: "选择 .firmware 固件文件"
                disabled: page.busy
                onTextChanged: GdCanUpgrade.firmwarePath = text
            }
            FluButton {
                objectName: "gdCanUpgradeChooseButton"
                text: "选择"
                disabled: page.busy
                onClicked: firmwareDialog.open()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluFilledButton {
                objectName: "gdCanUpgradeStartButton"
                text: "开始升级"
                disabled: GdCanUpgrade.running || page.fetchingNodeId || page.rxId === ""
                onClicked: page.startUpgrade()
            }
            FluButton {
                objectName: "gdCanUpgradeStopButton"
                text: "停止升级"
                disabled: !GdCanUpgrade.running
                onClicked: GdCanUpgrade.stopUpgrade()
            }
            FluButton {
                objectName: "gdCanUpgradeClearButton"
                text: "清空日志"
                onClicked: GdCanUpgrade.clearLog()
            }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluProgressBar {
                objectName: "gdCanUpgradeProgress"
                Layout.fillWidth: true
                from: 0
                to: 100
                value: GdCanUpgrade.progress
                indeterminate: GdCanUpgrade.running && GdCanUpgrade.progress === 0
                progressVisible: true
            }
        }
        FluText {
            objectName: "gdCanUpgradeStatusText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: GdCanUpgrade.statusText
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
                objectName: "gdCanUpgradeLogBox"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                text: GdCanUpgrade.logText
                onTextChanged: logBox.cursorPosition = logBox.length
            }
        }
    }

    Item {
        Layout.preferredHeight: 16
    }
}
