import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The magnetic-tracking glove's MAG_HAND stream, live ("磁追踪解析"): pick
// the glove's port, watch the link's statistics, the time synchronisation,
// the 54 coil voltages and the seven IMUs, and record the frames to CSV.
// Everything comes from MagGloveDebug and its channel MagGloveDebug.left,
// which update at most a few times a second however fast frames arrive.
FluScrollablePage {
    id: page
    objectName: "magGloveDebugPage"
    title: ""
    launchMode: FluPageType.SingleInstance

    readonly property var channel: MagGloveDebug.left
    readonly property int baudRate: 921600

    // A port whose device has gone stays open but is no longer usable: the
    // page shows it off line and offers to open it again.
    readonly property bool online: channel.connected && !channel.deviceGone
    readonly property bool healthy: channel.crcFailCount === 0 && channel.packetLossCount === 0
    // Each list read once per change, not once per cell.
    readonly property var voltages: channel.lastVoltageDisplayValues
    readonly property var imuValues: channel.lastImuDisplayValues

    readonly property color backgroundColor: "#F7FAFC"
    readonly property color cardColor: "#FFFFFF"
    readonly property color softColor: "#F3F7FA"
    readonly property color lineColor: "#D7E3EA"
    readonly property color textColor: "#06192D"
    readonly property color mutedColor: "#6B7E92"
    readonly property color accentColor: "#0D8EA0"
    readonly property color blueColor: "#185A8D"
    readonly property color warningColor: "#9A6C2D"
    readonly property color dangerColor: "#C95757"
    readonly property string numberFont: "Cascadia Mono"

    background: Rectangle { color: page.backgroundColor }

    function orDash(text) {
        return (text === undefined || text === null || String(text) === "") ? "-" : String(text)
    }

    // E = the root of the sum of the squares of group g's nine values.
    function energyText(list, g) {
        if (!list || list.length < 9 * (g + 1))
            return "-"
        let sum = 0
        for (let k = 0; k < 9; ++k) {
            const v = Number(list[9 * g + k])
            if (isNaN(v))
                return "-"
            sum += v * v
        }
        return "E=" + Math.sqrt(sum).toFixed(2)
    }

    // The preferred port, as the list is made and whenever a new list comes
    // while no port has been chosen (a pick, the port the channel used, this
    // step's own): never over a choice.
    function selectPreferredPort() {
        const ports = MagGloveDebug.portOptions
        if (ports.length === 0 || page.channel.portChoice.chosen)
            return
        const index = MagGloveDebug.preferredPortIndex()
        if (index >= 0)
            page.channel.portChoice.prefer(ports[index])
    }

    Component.onCompleted: {
        FluTheme.darkMode = FluThemeType.Light
        MagGloveDebug.refreshPorts()
    }

    Connections {
        target: MagGloveDebug
        function onPortOptionsChanged() { page.selectPreferredPort() }
    }

    component Card: Rectangle {
        default property alias cardContent: cardColumn.data
        property alias spacing: cardColumn.spacing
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
        implicitHeight: 78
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
                    // What the tile leaves beside the unit (its margins are 12 each side).
                    Layout.maximumWidth: Math.max(0, tile.width - 24 - suffixText.implicitWidth - 6)
                    text: tile.value
                    textColor: tile.valueColor
                    font.pixelSize: 22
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
        id: tile
        property string label: ""
        property string value: ""
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 56
        radius: 8
        color: page.softColor
        border.color: page.lineColor
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 8
            spacing: 2
            FluText {
                text: tile.label
                textColor: page.mutedColor
                font.pixelSize: 11
            }
            FluText {
                objectName: tile.objectName + "Value"
                Layout.fillWidth: true
                text: page.orDash(tile.value)
                textColor: page.textColor
                font.family: page.numberFont
                font.pixelSize: 14
                elide: Text.ElideRight
            }
        }
    }

    // 1. Header: title, state, status, port and buttons.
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
                        text: "Q9磁追踪手套"
                        textColor: page.textColor
                        font.pixelSize: 22
                        font.bold: true
                    }
                    Pill {
                        text: "MAG_HAND"
                        tint: page.blueColor
                    }
                    Pill {
                        objectName: "magOnlinePill"
                        text: page.online ? "在线" : "离线"
                        tint: page.online ? page.accentColor : page.warningColor
                    }
                    Pill {
                        objectName: "magHealthPill"
                        text: page.healthy ? "链路稳定" : "需检查"
                        tint: page.healthy ? page.blueColor : page.warningColor
                    }
                }
                FluText {
                    objectName: "magStatusText"
                    Layout.fillWidth: true
                    text: page.channel.connected ? page.channel.statusText : "选择串口后开始解析 MAG_HAND 数据帧"
                    textColor: page.mutedColor
                    elide: Text.ElideRight
                }
            }
            PortComboBox {
                id: portBox
                objectName: "magPortBox"
                Layout.preferredWidth: 180
                editable: false
                choice: page.channel.portChoice
                model: MagGloveDebug.portOptions
                Component.onCompleted: page.selectPreferredPort()
            }
            FluButton {
                objectName: "magRefreshButton"
                text: "刷新"
                onClicked: MagGloveDebug.refreshPorts()
            }
            FluButton {
                objectName: "magResetButton"
                text: "清零"
                onClicked: page.channel.resetStats()
            }
            FluFilledButton {
                objectName: "magConnectButton"
                text: page.online ? "断开" : "连接"
                onClicked: {
                    if (page.online)
                        page.channel.close()
                    else
                        page.channel.open(portBox.portText, page.baudRate)
                }
            }
        }
    }

    // 2. The link in numbers.
    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        spacing: 12
        MetricTile {
            objectName: "magFpsTile"
            label: "频率"
            value: page.channel.fps.toFixed(1)
            suffix: "Hz"
        }
        MetricTile {
            objectName: "magFramesTile"
            label: "有效帧"
            value: String(page.channel.successCount)
            suffix: "帧"
        }
        MetricTile {
            objectName: "magCrcTile"
            label: "CRC 错误"
            value: String(page.channel.crcFailCount)
            suffix: "次"
            valueColor: page.channel.crcFailCount > 0 ? page.dangerColor : page.textColor
        }
        MetricTile {
            objectName: "magLossTile"
            label: "丢包"
            value: String(page.channel.packetLossCount)
            suffix: page.channel.packetLossCount > 0 ? "包" : "正常"
            valueColor: page.channel.packetLossCount > 0 ? page.dangerColor : page.textColor
        }
        MetricTile {
            objectName: "magUtcTile"
            label: "UTC 时间戳"
            value: page.channel.lastTimeUsText
            suffix: "us"
            valueColor: page.channel.syncValid ? page.accentColor : page.warningColor
        }
    }

    // 3. Time synchronisation.
    Rectangle {
        objectName: "magSyncBar"
        Layout.fillWidth: true
        Layout.topMargin: 12
        implicitHeight: 40
        radius: 8
        color: page.channel.syncValid ? "#E8F7F4" : "#FFF6E8"
        FluText {
            objectName: "magSyncText"
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 16
            text: "时间同步：%1".arg(page.channel.syncStatusText)
            textColor: page.channel.syncValid ? page.accentColor : page.warningColor
            font.bold: true
        }
    }

    // 4. The newest frame's own fields.
    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        spacing: 10
        InfoTile {
            objectName: "magTimeMsTile"
            label: "time_ms"
            value: page.channel.lastTimeMsText
        }
        InfoTile {
            objectName: "magTimeCntTile"
            label: "time_cnt"
            value: page.channel.lastTimeCntText
        }
        InfoTile {
            objectName: "magTimeUsTile"
            label: "time_us"
            value: page.channel.lastTimeUsText
        }
        InfoTile {
            objectName: "magCrcValueTile"
            label: "CRC"
            value: page.channel.lastCrcText
        }
        InfoTile {
            objectName: "magBatteryTile"
            label: "电池"
            value: page.channel.lastBatteryMvText
        }
    }

    // 5. The coil voltages: six receiver groups of 3 x 3.
    Card {
        Layout.topMargin: 12
        RowLayout {
            spacing: 10
            FluText {
                text: "磁电压阵列"
                textColor: page.textColor
                font.pixelSize: 16
                font.bold: true
            }
            FluText {
                text: "6 组接收线圈 · 每组 3 x 3"
                textColor: page.mutedColor
                font.pixelSize: 12
            }
        }
        MagCoilGrid {
            colors: page
            voltages: page.voltages
            decimals: 2
            noteName: "magEnergy"
            noteText: function (g) { return page.energyText(page.voltages, g) }
        }
    }

    // 6. The seven IMUs: temperature, angular rate, acceleration.
    Card {
        Layout.topMargin: 12
        RowLayout {
            spacing: 10
            FluText {
                text: "IMU 数据"
                textColor: page.textColor
                font.pixelSize: 16
                font.bold: true
            }
            FluText {
                text: "温度 °C / 角速度 °/s / 加速度 mg"
                textColor: page.mutedColor
                font.pixelSize: 12
            }
        }
        MagImuTable {
            colors: page
            imuValues: page.imuValues
        }
    }

    // 7. Recording.
    Card {
        Layout.topMargin: 12
        Layout.bottomMargin: 16
        RowLayout {
            spacing: 10
            FluText {
                text: "解析数据保存"
                textColor: page.textColor
                font.pixelSize: 16
                font.bold: true
            }
            Pill {
                objectName: "magSaveStatePill"
                text: page.channel.saving ? "保存中" : "CSV"
                tint: page.channel.saving ? page.accentColor : page.blueColor
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                objectName: "magSavePathField"
                Layout.fillWidth: true
                implicitHeight: 32
                radius: 6
                color: page.softColor
                border.color: page.lineColor
                enabled: !page.channel.saving
                FluText {
                    objectName: "magSavePathText"
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    verticalAlignment: Text.AlignVCenter
                    text: page.channel.saveFilePath !== "" ? page.channel.saveFilePath : "点击选择解析数据 CSV 保存路径"
                    textColor: page.channel.saveFilePath !== "" ? page.textColor : page.mutedColor
                    elide: Text.ElideMiddle
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: page.channel.chooseSaveFilePath()
                }
            }
            FluButton {
                objectName: "magChoosePathButton"
                text: "选择路径"
                disabled: page.channel.saving
                onClicked: page.channel.chooseSaveFilePath()
            }
            FluFilledButton {
                objectName: "magSaveButton"
                text: page.channel.saving ? "停止" : "保存"
                disabled: !(page.online || page.channel.saving)
                onClicked: page.channel.toggleSave()
            }
        }
    }
}
