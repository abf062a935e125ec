import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0
import "../component"
import tav 1.0

// The main board's combined stream, live: the five touch sensors (frames
// 20001..20005) as cells and heat maps, and the MAG_HAND frame (10002) beside
// them with its coil voltages and IMUs, plus both links' statistics.
// Everything comes from TouchSensorDebug, which reports a few times a second
// however fast frames arrive.
FluScrollablePage {
    id: page
    objectName: "touchSensorDataPage"
    title: ""
    launchMode: FluPageType.SingleInstance

    readonly property bool online: TouchSensorDebug.connected && !TouchSensorDebug.deviceGone
    // Each list and map read once per change, not once per cell.
    readonly property var cells: TouchSensorDebug.values
    readonly property var magStats: TouchSensorDebug.magStats
    readonly property var magFrame: TouchSensorDebug.magFrame
    readonly property var voltages: magFrame.voltageDisplayValues
    readonly property var imuValues: magFrame.imuDisplayValues
    readonly property bool healthy: TouchSensorDebug.crcFailCount === 0 && TouchSensorDebug.fieldErrorCount === 0
                                    && page.count(magStats.crcFailCount) === 0
                                    && page.count(magStats.fieldErrorCount) === 0

    readonly property color backgroundColor: "#F7FAFC"
    readonly property color cardColor: "#FFFFFF"
    readonly property color softColor: "#F3F7FA"
    readonly property color lineColor: "#D7E3EA"
    readonly property color textColor: "#06192D"
    readonly property color mutedColor: "#6B7E92"
    readonly property color accentColor: "#0D8EA0"
    readonly property color blueColor: "#185A8D"
    readonly property color warningColor: "#C27C1E"
    readonly property color idleCellColor: "#FAFCFD"
    readonly property string numberFont: "Cascadia Mono"

    background: Rectangle { color: page.backgroundColor }

    function count(value) {
        const n = Number(value)
        return isNaN(n) ? 0 : n
    }

    // "-" for a missing entry or an empty text.
    function orDash(value) {
        return (value === undefined || value === null || String(value) === "") ? "-" : String(value)
    }

    function averageText(s) {
        if (!cells || cells.length < (s + 1) * 96)
            return "-"
        let sum = 0
        for (let k = 0; k < 96; ++k)
            sum += Number(cells[s * 96 + k])
        return (sum / 96).toFixed(1)
    }

    function maximumText(s) {
        let most = 0
        if (cells && cells.length >= (s + 1) * 96) {
            for (let k = 0; k < 96; ++k)
                most = Math.max(most, Number(cells[s * 96 + k]))
        }
        return String(most)
    }

    // The preferred port, as the page opens and whenever a new list comes
    // while no port has been chosen (the box keeps a port once chosen, also
    // while it is not listed).
    function selectPreferredPort() {
        const ports = TouchSensorDebug.portOptions
        if (ports.length === 0 || TouchSensorDebug.portChoice.chosen)
            return
        const index = TouchSensorDebug.preferredPortIndex()
        if (index >= 0)
            TouchSensorDebug.portChoice.prefer(ports[index])
    }

    Component.onCompleted: {
        FluTheme.darkMode = FluThemeType.Light
        TouchSensorDebug.refreshPorts()
        page.selectPreferredPort()
    }

    Connections {
        target: TouchSensorDebug
        function onPortOptionsChanged() { page.selectPreferredPort() }
    }

    component Card: Rectangle {
        default property alias cardContent: cardColumn.data
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 32
        radius: 10
        color: page.cardColor
        border.color: page.lineColor
        border.width: 1
        ColumnLayout {
            id: cardColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 16
            spacing: 12
        }
    }

    component CardTitle: RowLayout {
        property string title: ""
        property string subtitle: ""
        spacing: 10
        FluText {
            text: parent.title
            textColor: page.textColor
            font.pixelSize: 16
            font.bold: true
        }
        FluText {
            text: parent.subtitle
            textColor: page.mutedColor
            font.pixelSize: 12
        }
    }

    component Pill: Rectangle {
        property alias text: pillText.text
        property color tint: page.accentColor
        implicitWidth: pillText.implicitWidth + 20
        implicitHeight: 24
        radius: 12
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
        border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.45)
        FluText {
            id: pillText
            anchors.centerIn: parent
            textColor: parent.tint
            font.pixelSize: 12
            font.bold: true
        }
    }

    // A number with its name above and a unit or remark beside it.
    component MetricTile: Rectangle {
        id: tile
        property string label: ""
        property string value: ""
        property string suffix: ""
        property color valueColor: page.textColor
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 74
        radius: 10
        color: page.cardColor
        border.color: page.lineColor
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 4
            FluText {
                text: tile.label
                textColor: page.mutedColor
                font.pixelSize: 12
            }
            RowLayout {
                spacing: 6
                FluText {
                    objectName: tile.objectName + "Value"
                    Layout.maximumWidth: Math.max(0, tile.width - 24 - suffixText.implicitWidth - 6)
                    text: tile.value
                    textColor: tile.valueColor
                    font.pixelSize: 20
                    font.bold: true
                    elide: Text.ElideRight
                }
                FluText {
                    id: suffixText
                    objectName: tile.objectName + "Suffix"
                    Layout.alignment: Qt.AlignBottom
                    bottomPadding: 3
                    text: tile.suffix
                    textColor: tile.valueColor
                    font.pixelSize: 12
                }
            }
        }
    }

    component InfoTile: Rectangle {
        id: info
        property string label: ""
        property string value: ""
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 54
        radius: 8
        color: page.softColor
        border.color: page.lineColor
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 8
            spacing: 2
            FluText {
                text: info.label
                textColor: page.mutedColor
                font.pixelSize: 11
            }
            FluText {
                objectName: info.objectName + "Value"
                Layout.fillWidth: true
                text: page.orDash(info.value)
                textColor: page.textColor
                font.family: page.numberFont
                font.pixelSize: 13
                elide: Text.ElideRight
            }
        }
    }

    // 1. Header: title, state, status, port, baud rate and buttons.
    Card {
        Layout.topMargin: 16
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                RowLayout {
                    spacing: 10
                    FluText {
                        text: "IIC / MAG 完整数据流"
                        textColor: page.textColor
                        font.pixelSize: 22
                        font.bold: true
                    }
                    Pill {
                        text: "ID 10002 + 20001-20005"
                        tint: page.blueColor
                    }
                    Pill {
                        objectName: "touchOnlinePill"
                        text: page.online ? "在线" : "离线"
                        tint: page.online ? page.accentColor : page.mutedColor
                    }
                    Pill {
                        objectName: "touchHealthPill"
                        text: page.healthy ? "链路稳定" : "需检查"
                        tint: page.healthy ? page.blueColor : page.warningColor
                    }
                }
                FluText {
                    objectName: "touchStatusText"
                    Layout.fillWidth: true
                    text: TouchSensorDebug.connected ? TouchSensorDebug.statusText : "选择 COM184 后解析 mag_hand_touch_send 完整数据"
                    textColor: page.mutedColor
                    elide: Text.ElideRight
                }
            }
            PortComboBox {
                id: portBox
                objectName: "touchPortBox"
                Layout.preferredWidth: 160
                editable: false
                choice: TouchSensorDebug.portChoice
                model: TouchSensorDebug.portOptions
            }
            FluComboBox {
                id: baudBox
                objectName: "touchBaudBox"
                Layout.preferredWidth: 110
                model: TouchSensorDebug.baudRates
                // The service's rate (the first of the list at first); a pick writes it.
                currentIndex: TouchSensorDebug.baudRates.indexOf(String(TouchSensorDebug.baudRate))
                onActivated: function(index) {
                    TouchSensorDebug.baudRate = Number(TouchSensorDebug.baudRates[index])
                    baudBox.currentIndex = Qt.binding(function() {
                        return TouchSensorDebug.baudRates.indexOf(String(TouchSensorDebug.baudRate))
                    })
                }
            }
            FluButton {
                objectName: "touchRefreshButton"
                text: "刷新"
                onClicked: TouchSensorDebug.refreshPorts()
            }
            FluButton {
                objectName: "touchResetButton"
                text: "清零"
                onClicked: TouchSensorDebug.resetStats()
            }
            FluFilledButton {
                objectName: "touchConnectButton"
                text: page.online ? "断开" : "连接"
                onClicked: {
                    if (page.online)
                        TouchSensorDebug.close()
                    else
                        TouchSensorDebug.open(portBox.portText, TouchSensorDebug.baudRate)
                }
            }
        }
    }

    // 2. Both links in numbers.
    GridLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        columns: 4
        columnSpacing: 12
        rowSpacing: 12
        MetricTile {
            objectName: "magFpsTile"
            label: "MAG 频率"
            value: page.count(page.magStats.fps).toFixed(1)
            suffix: "Hz"
        }
        MetricTile {
            objectName: "magFramesTile"
            label: "MAG 有效"
            value: String(page.count(page.magStats.successCount))
            suffix: "帧"
        }
        MetricTile {
            objectName: "magLossTile"
            readonly property real lost: page.count(page.magStats.packetLossCount)
            label: "MAG 丢包"
            value: String(lost)
            suffix: lost > 0 ? "包" : "正常"
            valueColor: lost > 0 ? page.warningColor : page.textColor
        }
        MetricTile {
            objectName: "touchFpsTile"
            label: "触觉频率"
            value: TouchSensorDebug.fps.toFixed(1)
            suffix: "Hz/路"
        }
        MetricTile {
            objectName: "touchFramesTile"
            label: "触觉有效"
            value: String(TouchSensorDebug.successCount)
            suffix: "帧"
        }
        MetricTile {
            objectName: "crcErrorsTile"
            label: "CRC 错误"
            value: String(TouchSensorDebug.crcFailCount + page.count(page.magStats.crcFailCount))
            suffix: "次"
        }
        MetricTile {
            objectName: "rxBytesTile"
            label: "RX Bytes"
            value: String(TouchSensorDebug.rxBytes)
        }
        MetricTile {
            objectName: "magTimeTile"
            label: "MAG time"
            value: page.orDash(page.magFrame.timeMs)
        }
    }

    // 3. The coil voltages: six receiver groups of 3 x 3.
    Card {
        Layout.topMargin: 12
        CardTitle {
            title: "磁电压矩阵"
            subtitle: "MAG_HAND 6 组接收线圈，每组 3 x 3"
        }
        MagCoilGrid {
            id: coilGrid
            colors: page
            voltages: page.voltages
            decimals: 1
            noteName: "magGroupFirst"
            noteText: function (g) { return coilGrid.cellText(9 * g) }
        }
    }

    // 4. The seven IMUs: temperature, angular rate, acceleration.
    Card {
        Layout.topMargin: 12
        CardTitle {
            title: "IMU 数据"
            subtitle: "温度 C / 角速度 dps / 加速度 mg"
        }
        MagImuTable {
            colors: page
            imuValues: page.imuValues
        }
    }

    // 5. The five touch sensors: 8 x 12 cells each, the first eight cells
    // along the bottom row.
    Card {
        Layout.topMargin: 12
        CardTitle {
            title: "触觉传感器"
            subtitle: "ID 20001-20005 · 每路 8 x 12 点"
        }
        GridLayout {
            Layout.fillWidth: true
            columns: 5
            columnSpacing: 10
            rowSpacing: 10
            Repeater {
                model: 5
                Rectangle {
                    id: sensorPanel
                    required property int index
                    objectName: "touchPanel" + index
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.minimumWidth: 150
                    implicitHeight: panelColumn.implicitHeight + 16
                    radius: 8
                    color: page.cardColor
                    border.color: page.lineColor
                    ColumnLayout {
                        id: panelColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 8
                        spacing: 6
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            FluText {
                                text: "S" + (sensorPanel.index + 1)
                                textColor: page.blueColor
                                font.bold: true
                            }
                            Item { Layout.fillWidth: true }
                            FluText {
                                objectName: "touchAvg" + sensorPanel.index
                                text: "AVG " + page.averageText(sensorPanel.index)
                                textColor: page.mutedColor
                                font.family: page.numberFont
                                font.pixelSize: 11
                            }
                            FluText {
                                objectName: "touchMax" + sensorPanel.index
                                text: "MAX " + page.maximumText(sensorPanel.index)
                                textColor: page.mutedColor
                                font.family: page.numberFont
                                font.pixelSize: 11
                            }
                        }
                        // Each map is one painted image, drawn again only when its
                        // sensor's cells changed: the cheapest way to show 480
                        // numbered squares a few times a second.
                        TouchHeatMap {
                            objectName: "touchHeatMap" + sensorPanel.index
                            Layout.fillWidth: true
                            sensor: sensorPanel.index
                            values: page.cells
                            gap: 2
                            idleColor: page.idleCellColor
                            textColor: page.textColor
                        }
                    }
                }
            }
        }
    }

    // 6. The newest frames' own fields and the worker's last line.
    GridLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        Layout.bottomMargin: 16
        columns: 3
        columnSpacing: 10
        rowSpacing: 10
        InfoTile {
            objectName: "magCrcInfo"
            label: "MAG CRC"
            value: page.orDash(page.magFrame.crc)
        }
        InfoTile {
            objectName: "touchCrcInfo"
            label: "Touch CRC"
            value: TouchSensorDebug.lastCrcText
        }
        InfoTile {
            objectName: "timeCntInfo"
            label: "time_cnt"
            value: page.orDash(page.magFrame.timeCnt)
        }
        InfoTile {
            objectName: "timeUsInfo"
            label: "time_us"
            value: page.orDash(page.magFrame.timeUsText)
        }
        InfoTile {
            objectName: "touchIntervalInfo"
            label: "Touch Min/Max"
            value: TouchSensorDebug.minIntervalMsText + " / " + TouchSensorDebug.maxIntervalMsText + " ms"
        }
        InfoTile {
            objectName: "logInfo"
            label: "日志"
            value: TouchSensorDebug.logText
        }
    }
}
