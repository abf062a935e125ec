import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0

// Firmware download to first-generation magnetic-tracking boards through
// J-Link ("第一代磁追踪下载"). Opening the page starts a run at once: the
// attached probes are scanned, each chip identified and programmed with its
// image from the firmware share. Everything goes through the service
// published as JLinkDownload; this page shows it and asks it. A page made
// anew while a run goes on shows that run and starts none of its own.
FluScrollablePage {
    id: page
    objectName: "gen1MagDownloadPage"
    title: "第一代磁追踪下载"
    launchMode: FluPageType.SingleInstance

    readonly property var service: JLinkDownload
    signal flipBackRequested()

    Component.onCompleted: {
        if (!page.service.running)
            page.service.startAutoDownload()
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
            spacing: 8
            FluText {
                text: card.heading
                visible: card.heading !== ""
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        FluButton {
            objectName: "gen1BackButton"
            text: "返回主界面"
            onClicked: page.flipBackRequested()
        }
    }

    Card {
        heading: "局域网自动下载入口"
        FluText {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "进入页面后自动扫描已连接的 J-Link，按芯片寄存器识别 HC32F4A0、HC32F460 和 NRF52840，再从局域网复制固件到本地临时目录后执行下载。"
        }
    }

    Card {
        heading: "当前状态"
        FluText {
            objectName: "gen1RunState"
            text: page.service.running ? "自动下载进行中" : "等待开始"
            textColor: page.service.running ? "#0f7b0f" : "#9b3d00"
            font.pixelSize: 16
            font.weight: Font.DemiBold
        }
        FluText {
            objectName: "gen1Status"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: page.service.statusText
        }
    }

    Card {
        heading: "整体进度"
        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            FluText {
                objectName: "gen1Progress"
                text: page.service.progress + "%"
                font.pixelSize: 16
            }
            FluProgressBar {
                objectName: "gen1ProgressBar"
                Layout.fillWidth: true
                value: page.service.progress / 100
                indeterminate: page.service.running && page.service.progress === 0
            }
            FluProgressRing {
                objectName: "gen1ProgressRing"
                value: page.service.progress / 100
                indeterminate: page.service.running && page.service.progress === 0
            }
        }
    }

    Card {
        heading: "探针与固件"
        FluText {
            objectName: "gen1Detected"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "扫描结果：" + page.service.detectedTargetsText
        }
        FluText {
            objectName: "gen1CurrentTarget"
            Layout.fillWidth: true
            text: page.service.currentTarget !== "" ? "当前目标：" + page.service.currentTarget : "当前目标：尚未开始"
        }
        FluText {
            Layout.fillWidth: true
            elide: Text.ElideMiddle
            text: "J-Link 共享目录：" + page.service.jlinkRoot
        }
        FluText {
            Layout.fillWidth: true
            elide: Text.ElideMiddle
            text: "固件共享目录：" + page.service.firmwareRoot
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        spacing: 10
        FluFilledButton {
            objectName: "gen1StartButton"
            text: page.service.running ? "自动下载中" : "重新扫描并下载"
            disabled: page.service.running
            onClicked: page.service.startAutoDownload()
        }
        FluButton {
            objectName: "gen1StopButton"
            text: "停止"
            disabled: !page.service.running
            onClicked: page.service.stop()
        }
        FluButton {
            objectName: "gen1ClearLogButton"
            text: "清空日志"
            disabled: page.service.running
            onClicked: page.service.clearLog()
        }
    }

    Card {
        heading: "J-Link 下载日志"
        ScrollView {
            id: logScroll
            Layout.fillWidth: true
            Layout.preferredHeight: 260
            FluMultilineTextBox {
                id: logBox
                objectName: "gen1Log"
                readOnly: true
                wrapMode: TextEdit.NoWrap
                font.family: "monospace"
                text: page.service.logText
                placeholderText: "这里会显示探针扫描、芯片识别、固件复制、J-Link 命令输出以及每个目标的下载结果。"
                onTextChanged: logBox.cursorPosition = logBox.length
            }
        }
    }
}
