import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import FluentUI 1.0

// The export of the calibration records the main board keeps in its flash,
// driven by the local calibration export service.
FluScrollablePage {
    id: page
    title: "标定参数导出"
    launchMode: FluPageType.SingleTask

    readonly property var service: Hc32LocalCalibExport
    readonly property string ownerKey: "Hc32LocalCalibExportPage"
    property bool portPreferenceApplied: false

    function currentPortText() {
        const typed = portBox.editText.trim()
        return typed !== "" ? typed : (portBox.currentIndex >= 0 ? String(portBox.currentText) : "")
    }
    // A local-file URL as a path ("file:///C:/x" is "C:/x", "file:///x" is "/x").
    function localPath(url) {
        const text = decodeURIComponent(String(url))
        if (/^file:\/\/\/[A-Za-z]:/.test(text))
            return text.substring(8)
        return text.startsWith("file://") ? text.substring(7) : text
    }
    function applyPreferredPort() {
        if (page.portPreferenceApplied || page.service.connected || page.service.availablePorts.length === 0)
            return
        const index = SerialPortCoordinator.preferredPortIndex(page.service.availablePorts, page.ownerKey)
        if (index >= 0) {
            portBox.currentIndex = index
            page.portPreferenceApplied = true
        }
    }

    Component.onCompleted: {
        page.service.refreshPorts()
        page.applyPreferredPort()
    }
    Connections {
        target: page.service
        function onAvailablePortsChanged() { page.applyPreferredPort() }
    }

    FluFrame {
        Layout.fillWidth: true
        padding: 16
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 12
            RowLayout {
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
                        anchors.centerIn: parent
                        text: page.service.connected ? "已连接" : "未连接"
                        font.pixelSize: 12
                        textColor: page.service.connected ? "#FFFFFF" : FluTheme.fontSecondaryColor
                    }
                }
            }
            RowLayout {
                spacing: 10
                FluComboBox {
                    id: portBox
                    Layout.preferredWidth: 260
                    editable: true
                    model: page.service.availablePorts
                    disabled: page.service.running || page.service.connected
                }
                FluButton {
                    text: "刷新串口"
                    disabled: page.service.running
                    onClicked: page.service.refreshPorts()
                }
                FluFilledButton {
                    objectName: "connectButton"
                    text: page.service.running ? "连接中..." : (page.service.connected ? "断开" : "连接")
                    disabled: page.service.running
                    onClicked: {
                        if (page.service.connected)
                            page.service.disconnectDevice()
                        else
                            page.service.connectDevice(page.currentPortText(), "921600")
                    }
                }
            }
            RowLayout {
                spacing: 10
                FluTextBox {
                    Layout.fillWidth: true
                    placeholderText: "导出文件夹"
                    text: page.service.exportFolder
                    onTextChanged: page.service.exportFolder = text
                }
                FluButton {
                    text: "选择文件夹"
                    onClicked: folderDialog.open()
                }
                FluFilledButton {
                    text: "导出全部"
                    disabled: !page.service.connected || page.service.running || page.service.exportFolder === ""
                    onClicked: page.service.exportAll()
                }
                FluButton {
                    text: "导出联合参数"
                    disabled: !page.service.connected || page.service.running || page.service.exportFolder === ""
                    onClicked: page.service.exportOther()
                }
            }
            RowLayout {
                visible: page.service.running
                spacing: 10
                FluProgressBar {
                    Layout.fillWidth: true
                    from: 0
                    to: 100
                    value: page.service.progress
                }
                FluText {
                    text: page.service.progress + "%"
                }
            }
        }
    }

    FluFrame {
        Layout.fillWidth: true
        Layout.topMargin: 12
        padding: 12
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 0
            Repeater {
                model: [["项目", "SN", "导入状态", "文件", "导出状态", "详情"]].concat(
                           page.service.nodeRows.map(row => row.split("|")))
                delegate: RowLayout {
                    id: tableRow
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    Layout.preferredHeight: 32
                    spacing: 8
                    Repeater {
                        model: tableRow.modelData
                        delegate: FluText {
                            required property var modelData
                            required property int index
                            Layout.preferredWidth: [110, 220, 100, 160, 80, 200][index]
                            Layout.fillWidth: index === 5
                            text: modelData
                            elide: Text.ElideRight
                            font.weight: tableRow.index === 0 ? Font.DemiBold : Font.Normal
                            textColor: tableRow.index === 0 ? FluTheme.fontSecondaryColor : FluTheme.fontPrimaryColor
                        }
                    }
                }
            }
        }
    }

    FluFrame {
        Layout.fillWidth: true
        Layout.topMargin: 12
        padding: 12
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 8
            RowLayout {
                FluText {
                    Layout.fillWidth: true
                    text: "日志"
                    font.weight: Font.DemiBold
                }
                FluButton {
                    text: "清空"
                    disabled: page.service.running
                    onClicked: page.service.clearLog()
                }
            }
            FluMultilineTextBox {
                Layout.fillWidth: true
                Layout.preferredHeight: 180
                readOnly: true
                text: page.service.logText
                font.family: "monospace"
            }
        }
    }

    FolderDialog {
        id: folderDialog
        title: "选择导出文件夹"
        onAccepted: page.service.exportFolder = page.localPath(selectedFolder)
    }
}
