import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0

// The scan service on its own ("蓝牙数据获取"): start, stop and clear a
// Bluetooth LE scan and list what it found. On no navigation list; the data
// page is what engineers use.
FluScrollablePage {
    id: page
    objectName: "bleScanPage"
    title: "蓝牙数据获取"
    spacing: 12

    readonly property var scan: InertialGloveBleScan

    FluFrame {
        Layout.fillWidth: true
        Layout.topMargin: 12
        implicitHeight: scanColumn.implicitHeight + 24
        ColumnLayout {
            id: scanColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 8
            FluText {
                text: "BLE 设备扫描（基础）"
                font.bold: true
                font.pixelSize: 15
            }
            FluText {
                objectName: "bleScanStatus"
                text: page.scan.statusText
            }
            RowLayout {
                spacing: 8
                FluFilledButton {
                    objectName: "bleScanStart"
                    text: page.scan.scanning ? "扫描中..." : "开始扫描"
                    enabled: !page.scan.scanning
                    onClicked: page.scan.startScan()
                }
                FluButton {
                    objectName: "bleScanStop"
                    text: "停止扫描"
                    enabled: page.scan.scanning
                    onClicked: page.scan.stopScan()
                }
                FluButton {
                    objectName: "bleScanClear"
                    text: "清空列表"
                    enabled: !page.scan.scanning && page.scan.devices.length > 0
                    onClicked: page.scan.clearDevices()
                }
            }
        }
    }

    FluFrame {
        Layout.fillWidth: true
        Layout.bottomMargin: 12
        implicitHeight: listColumn.implicitHeight + 24
        ColumnLayout {
            id: listColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 6
            FluText {
                objectName: "bleScanListTitle"
                text: "已发现设备" + " (" + page.scan.devices.length + ")"
                font.bold: true
                font.pixelSize: 15
            }
            Repeater {
                model: page.scan.devices
                ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 2
                    FluText {
                        text: parent.modelData.name
                        font.bold: true
                    }
                    FluText {
                        text: parent.modelData.address + "    " + "RSSI: " + parent.modelData.rssi
                    }
                    FluText {
                        visible: String(parent.modelData.uuids).length > 0
                        text: parent.modelData.uuids
                        font.pixelSize: 11
                    }
                }
            }
        }
    }
}
