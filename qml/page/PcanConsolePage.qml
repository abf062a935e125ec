import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The PCAN console ("PCAN 监视"): load PCAN-Basic, open one channel at a
// classic bit rate, send classic frames and watch what the bus brings. The
// channel and bit rate are AppShell's (pcanChannel, pcanBus): the boxes show
// what it holds (while a channel is open: the one open) and write a person's
// picks into it, and "打开通道" passes what it holds. So is the frame sent
// (pcanBus's identifier and format, pcanSendPayloadText).
FluScrollablePage {
    id: page
    title: "PCAN 监视"
    launchMode: FluPageType.SingleTask

    Component.onCompleted: {
        libraryBox.text = AppShell.pcanLibraryPath !== "" ? AppShell.pcanLibraryPath : "PCANBasic.dll"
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
        heading: "PCAN-Basic 库"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluTextBox {
                id: libraryBox
                objectName: "pcanLibraryBox"
                Layout.fillWidth: true
                placeholderText: "库文件名或完整路径"
                onCommit: loadButton.clicked()
            }
            FluButton {
                id: loadButton
                objectName: "pcanLoadButton"
                text: "加载"
                onClicked: AppShell.loadPcanLibrary(libraryBox.text)
            }
        }
        FluText {
            objectName: "pcanAvailableText"
            text: AppShell.pcanAvailable ? "库已加载" : "库未加载"
            textColor: AppShell.pcanAvailable ? FluTheme.fontPrimaryColor : FluTheme.fontSecondaryColor
        }
    }

    Section {
        heading: "通道"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            HeldSettingBox {
                id: channelBox
                objectName: "pcanChannelBox"
                model: AppShell.pcanChannels
                holder: AppShell
                setting: "pcanChannel"
                disabled: AppShell.pcanConnected
            }
            HeldSettingBox {
                id: baudBox
                objectName: "pcanBaudBox"
                model: AppShell.pcanBaudRates
                holder: AppShell.pcanBus
                setting: "bitRate"
                disabled: AppShell.pcanConnected
            }
            FluFilledButton {
                objectName: "pcanOpenButton"
                text: AppShell.pcanConnected ? "关闭通道" : "打开通道"
                onClicked: {
                    if (AppShell.pcanConnected)
                        AppShell.closePcan()
                    else
                        AppShell.openPcan(AppShell.pcanChannel, AppShell.pcanBus.bitRate)
                }
            }
            Rectangle {
                // On line while the channel is open; off line once it is
                // closed, also when its adapter was pulled (the status says so).
                objectName: "pcanOnlinePill"
                readonly property color tint: AppShell.pcanConnected ? "#2D9A86" : FluTheme.warningColor
                implicitWidth: pcanOnlineText.implicitWidth + 20
                implicitHeight: 24
                radius: 12
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
                border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.45)
                FluText {
                    id: pcanOnlineText
                    objectName: "pcanOnlineText"
                    anchors.centerIn: parent
                    text: AppShell.pcanConnected ? "在线" : "离线"
                    textColor: parent.tint
                    font.pixelSize: 12
                    font.bold: true
                }
            }
            Item { Layout.fillWidth: true }
        }
        FluText {
            objectName: "pcanStatusText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "状态：" + AppShell.pcanStatusText
        }
        FluText {
            objectName: "pcanConnectedText"
            text: AppShell.pcanConnected ? "通道已打开" : "通道未打开"
            textColor: FluTheme.fontSecondaryColor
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
                objectName: "pcanIdBox"
                Layout.preferredWidth: 140
                text: AppShell.pcanBus.txIdText
                onTextChanged: AppShell.pcanBus.txIdText = text
            }
            FluText { text: "数据 (HEX)" }
            FluTextBox {
                id: dataBox
                objectName: "pcanDataBox"
                Layout.fillWidth: true
                text: AppShell.pcanSendPayloadText
                onTextChanged: AppShell.pcanSendPayloadText = text
                onCommit: sendButton.clicked()
            }
            FluCheckBox {
                id: extendedBox
                objectName: "pcanExtendedBox"
                text: "扩展帧"
                checked: AppShell.pcanBus.extendedFrames
                onClicked: AppShell.pcanBus.extendedFrames = checked
            }
            FluFilledButton {
                id: sendButton
                objectName: "pcanSendButton"
                text: "发送"
                disabled: !AppShell.pcanConnected
                onClicked: AppShell.sendPcan(AppShell.pcanBus.txIdText, AppShell.pcanSendPayloadText,
                                             AppShell.pcanBus.extendedFrames)
            }
        }
    }

    Section {
        heading: "收发记录"
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            FluButton {
                objectName: "pcanClearLogButton"
                text: "清空记录"
                onClicked: AppShell.clearPcanLog()
            }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 360
            clip: true
            FluMultilineTextBox {
                id: logBox
                objectName: "pcanLogBox"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                text: AppShell.pcanLogText
                onTextChanged: logBox.cursorPosition = logBox.length
            }
        }
    }

    Item {
        Layout.preferredHeight: 16
    }
}
