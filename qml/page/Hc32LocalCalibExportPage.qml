import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The export of the calibration records the glove's main board keeps in its
// own flash ("标定参数导出"): connect to the main board, see which records it
// reports in the export table, and write them (or the joint record alone)
// into a folder. Everything goes through the service published as
// Hc32LocalCalibExport; this page only shows it and asks it.
FluScrollablePage {
    id: page
    objectName: "localCalibExportPage"
    title: "标定参数导出"
    launchMode: FluPageType.SingleTask

    readonly property var service: Hc32LocalCalibExport
    readonly property string ownerKey: "Hc32LocalCalibExportPage"
    readonly property var columns: ["项目", "SN", "导入状态", "文件", "导出状态", "详情"]
    readonly property var columnWidths: [110, 210, 100, 190, 80, 0]
    readonly property bool canExport: page.service.connected && !page.service.running
                                      && page.service.exportFolder !== "" && !exportDelay.running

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
    // As the page opens, while nothing is chosen (a pick, a typed name, the
    // port the last connect used): the port remembered for the page, else
    // the first listed.
    function selectPreferredPort() {
        const ports = page.service.availablePorts
        if (page.service.portChoice.chosen)
            return
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey)
        if (index >= 0)
            page.service.portChoice.prefer(ports[index])
    }
    function stateColor(state) {
        if (state === "成功")
            return FluTheme.successColor
        if (state === "失败")
            return FluTheme.errorColor
        return FluTheme.fontPrimaryColor
    }

    Component.onCompleted: {
        page.service.refreshPorts()
        page.selectPreferredPort()
        folderBox.text = page.service.exportFolder
    }
    Connections {
        target: page.service
        function onExportFolderChanged() {
            if (folderBox.text !== page.service.exportFolder)
                folderBox.text = page.service.exportFolder
        }
    }

    // The exports run to their end before they return: they start once the
    // click that asked for them has been handled.
    Timer {
        id: exportDelay
        property bool jointOnly: false
        interval: 40
        onTriggered: {
            if (jointOnly)
                page.service.exportOther()
            else
                page.service.exportAll()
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
        heading: "连接4A0主控"
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            FluText {
                objectName: "exportStatus"
                Layout.fillWidth: true
                text: page.service.statusText
                elide: Text.ElideRight
            }
            Rectangle {
                radius: 10
                implicitHeight: 22
                implicitWidth: chipText.implicitWidth + 20
                color: page.service.connected ? FluTheme.successColor : FluTheme.controlTrackColor
                FluText {
                    id: chipText
                    objectName: "exportConnectionChip"
                    anchors.centerIn: parent
                    text: page.service.connected ? "已连接" : "未连接"
                    font.pixelSize: 12
                    textColor: page.service.connected ? "#FFFFFF" : FluTheme.fontSecondaryColor
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            PortComboBox {
                id: portBox
                objectName: "exportPortBox"
                Layout.fillWidth: true
                choice: page.service.portChoice
                Layout.minimumWidth: 240
                model: page.service.availablePorts
                disabled: page.service.running || page.service.connected
            }
            FluButton {
                objectName: "exportRefreshButton"
                text: "刷新串口"
                disabled: page.service.running || page.service.connected
                onClicked: page.service.refreshPorts()
            }
            FluComboBox {
                id: exportBaudBox
                objectName: "exportBaudBox"
                Layout.preferredWidth: 120
                model: page.service.baudRates
                // The service's rate; a pick writes it.
                currentIndex: page.service.baudRates.indexOf(String(page.service.baudRate))
                onActivated: function(index) {
                    page.service.baudRate = Number(page.service.baudRates[index])
                    exportBaudBox.currentIndex = Qt.binding(function() {
                        return page.service.baudRates.indexOf(String(page.service.baudRate))
                    })
                }
                disabled: page.service.running || page.service.connected
            }
            FluFilledButton {
                objectName: "exportConnectButton"
                text: page.service.running && !page.service.connected ? "连接中..."
                                                                      : (page.service.connected ? "断开" : "连接")
                disabled: page.service.running || exportDelay.running
                onClicked: {
                    if (page.service.connected)
                        page.service.disconnectDevice()
                    else
                        page.service.connectDevice(page.currentPortText(), String(page.service.baudRate))
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            FluProgressBar {
                objectName: "exportProgressBar"
                Layout.fillWidth: true
                from: 0
                to: 100
                value: page.service.progress
            }
            FluText {
                objectName: "exportProgressText"
                Layout.preferredWidth: 40
                horizontalAlignment: Text.AlignRight
                text: page.service.progress + "%"
            }
        }
    }

    Section {
        heading: "导出"
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            FluTextBox {
                id: folderBox
                objectName: "exportFolderBox"
                Layout.fillWidth: true
                placeholderText: "导出文件夹"
                disabled: page.service.running
                onTextChanged: {
                    if (text !== page.service.exportFolder)
                        page.service.exportFolder = text
                }
            }
            FluButton {
                objectName: "exportChooseFolderButton"
                text: "选择文件夹"
                disabled: page.service.running
                onClicked: folderDialog.open()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            FluFilledButton {
                objectName: "exportAllButton"
                text: "导出全部"
                disabled: !page.canExport
                onClicked: {
                    exportDelay.jointOnly = false
                    exportDelay.start()
                }
            }
            FluButton {
                objectName: "exportJointButton"
                text: "导出联合参数"
                disabled: !page.canExport
                onClicked: {
                    exportDelay.jointOnly = true
                    exportDelay.start()
                }
            }
            FluText {
                Layout.fillWidth: true
                text: page.service.connected ? "" : "请先连接4A0，读取本地标定状态后再导出"
                textColor: FluTheme.fontSecondaryColor
                elide: Text.ElideRight
            }
        }
    }

    Section {
        heading: "导出项目"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: page.columns
                delegate: FluText {
                    required property string modelData
                    required property int index
                    Layout.preferredWidth: page.columnWidths[index]
                    Layout.fillWidth: index === page.columns.length - 1
                    text: modelData
                    font.weight: Font.DemiBold
                    textColor: FluTheme.fontSecondaryColor
                }
            }
        }
        Repeater {
            model: page.service.nodeRows
            delegate: RowLayout {
                id: tableRow
                required property string modelData
                required property int index
                readonly property var fields: modelData.split("|")
                objectName: "exportRow_" + index
                Layout.fillWidth: true
                Layout.preferredHeight: 30
                spacing: 8
                Repeater {
                    model: page.columns.length
                    delegate: FluText {
                        required property int index
                        objectName: "exportRow_" + tableRow.index + "_" + index
                        Layout.preferredWidth: page.columnWidths[index]
                        Layout.fillWidth: index === page.columns.length - 1
                        text: tableRow.fields[index] !== undefined ? tableRow.fields[index] : ""
                        elide: Text.ElideMiddle
                        textColor: index === 4 ? page.stateColor(text) : FluTheme.fontPrimaryColor
                    }
                }
            }
        }
    }

    Section {
        RowLayout {
            Layout.fillWidth: true
            FluText {
                Layout.fillWidth: true
                text: "日志"
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
            FluButton {
                objectName: "exportClearLogButton"
                text: "清空"
                disabled: page.service.running
                onClicked: page.service.clearLog()
            }
        }
        FluMultilineTextBox {
            objectName: "exportLog"
            Layout.fillWidth: true
            Layout.preferredHeight: 200
            readOnly: true
            text: page.service.logText
            font.family: "monospace"
        }
    }

    FolderDialog {
        id: folderDialog
        title: "选择导出文件夹"
        onAccepted: page.service.exportFolder = page.localPath(selectedFolder)
    }
}
