import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0

// The glove's Bluetooth LE data stream ("蓝牙数据接收"): pick a glove from the
// scan, connect, pause and resume its 100 Hz stream, record the round trip to
// CSV, and watch the frame rates, the link statistics and the 18 IMU rows of
// the newest frame. Everything comes from InertialGloveBleData, which
// publishes at most five frames a second however fast the glove sends. The
// glove chosen, the connect under way and the link are the service's: the
// menu makes this page anew while the service keeps its link, and the new
// page shows the glove the service chose or connected and connects to it.
FluScrollablePage {
    id: page
    objectName: "bleDataPage"
    title: "蓝牙数据接收"
    launchMode: FluPageType.SingleInstance
    spacing: 12

    readonly property var ble: InertialGloveBleData
    // The glove picked, proposed by the scan's list, or connected.
    readonly property var choice: ble.deviceChoice

    property var currentFrame: ({})
    property var currentStats: ({})
    readonly property string selectedAddress: choice.address
    readonly property string selectedName: choice.address.length > 0 ? nameOf(choice) : ""
    readonly property int selectedRssi: choice.rssi
    readonly property bool manualDeviceSelected: choice.chosen
    // A connect asked for and not ended yet.
    readonly property bool connectBusy: ble.connecting
    property int lastFrameCount: 0
    property int firstFrameCount: 0
    property double lastFrameSampleMs: 0
    property double firstFrameSampleMs: 0
    property real frameRate: 0
    property real averageFrameRate: 0

    readonly property color inkColor: FluTheme.dark ? "#E5E7EB" : "#111827"
    readonly property color mutedColor: FluTheme.dark ? "#9CA3AF" : "#667085"
    readonly property color lineColor: FluTheme.dark ? "#374151" : "#D9E2EC"
    readonly property color altRowColor: FluTheme.dark ? "#17202C" : "#F8FAFC"
    readonly property color chipColor: FluTheme.dark ? "#1F2937" : "#EEF5FC"
    readonly property color blueColor: "#1267A5"
    readonly property color greenColor: "#248A5A"
    readonly property color amberColor: "#B86E23"
    readonly property color redColor: "#C94A4A"
    readonly property string numberFont: "Cascadia Mono"

    readonly property bool busyOrScanning: connectBusy || ble.scanning
    // The glove of the last link has gone: what the page showed of that link
    // (round trip, stream state, signal strength, rates) is off line until
    // the next connect or disconnect.
    readonly property bool deviceGone: ble.deviceGone

    function statNumber(key) {
        const v = Number(currentStats[key])
        return isNaN(v) ? 0 : v
    }

    function listValue(key, index, decimals) {
        const list = currentFrame[key]
        const v = (list && index < list.length) ? Number(list[index]) : 0
        return (isNaN(v) ? 0 : v).toFixed(decimals)
    }

    function nameOf(entry) {
        const name = entry ? String(entry.name || "") : ""
        return name.length > 0 ? name : "未命名设备"
    }

    function deviceLabel() {
        if (selectedAddress.length === 0)
            return "请选择蓝牙设备"
        let label = (selectedName.length > 0 ? selectedName : "未命名设备") + "    "
                    + (deviceGone ? "离线" : selectedRssi + " dBm")
        if (selectedAddress.length >= 5)
            label += "    " + selectedAddress.slice(-5)
        return label
    }

    // The box's row of the glove chosen, as the list is now (none when the
    // list does not hold it; the box's text shows the choice all the same).
    function showChoice() {
        const index = choice.indexIn(ble.devices)
        if (deviceBox.currentIndex !== index)
            deviceBox.currentIndex = index
    }

    // A person's pick in the box; refused while a link is held or being made.
    function chooseDevice(index) {
        const entry = ble.devices[index]
        if (entry)
            choice.pick(String(entry.address || ""))
        showChoice()
    }

    function sampleFrameRates() {
        const count = statNumber("successCount")
        const now = Date.now()
        if (count <= 0 || count < lastFrameCount || deviceGone) {
            lastFrameCount = count
            firstFrameCount = count
            lastFrameSampleMs = now
            firstFrameSampleMs = 0
            frameRate = 0
            averageFrameRate = 0
            return
        }
        if (firstFrameSampleMs <= 0) {
            firstFrameSampleMs = now
            firstFrameCount = count
        }
        if (lastFrameSampleMs > 0)
            frameRate = Math.max(0, (count - lastFrameCount) * 1000 / Math.max(1, now - lastFrameSampleMs))
        if (now > firstFrameSampleMs)
            averageFrameRate = Math.max(0, (count - firstFrameCount) * 1000 / (now - firstFrameSampleMs))
        lastFrameCount = count
        lastFrameSampleMs = now
    }

    Component.onCompleted: {
        FluTheme.darkMode = FluThemeType.Light
        // What the service holds of the last link, until it sends more.
        currentFrame = ble.latestFrame()
        currentStats = ble.latestStats()
        showChoice()
        // A page made anew over a link, or over a connect under way, leaves
        // it and its status alone: the list the service has stays.
        if (!ble.connected && !ble.connecting)
            ble.startScan()
    }

    Connections {
        target: page.ble
        function onFrameUpdated(frame) { page.currentFrame = frame }
        function onStatsUpdated(stats) { page.currentStats = stats }
        function onDevicesChanged() { page.showChoice() }
        // The rates fall with the glove at once, not at the next sample.
        function onDeviceGoneChanged() {
            if (page.ble.deviceGone)
                page.sampleFrameRates()
        }
    }

    Connections {
        target: page.choice
        function onAddressChanged() { page.showChoice() }
    }

    Timer {
        interval: 1000
        repeat: true
        running: true
        onTriggered: page.sampleFrameRates()
    }

    component Dot: Rectangle {
        implicitWidth: 12
        implicitHeight: 12
        radius: 6
    }

    component MetricCard: FluFrame {
        id: card
        property string label: ""
        property string value: ""
        property color valueColor: page.inkColor
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 70
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 10
            spacing: 2
            FluText {
                objectName: card.objectName + "Value"
                text: card.value
                textColor: card.valueColor
                font.pixelSize: 20
                font.bold: true
                font.family: page.numberFont
            }
            FluText {
                text: card.label
                textColor: page.mutedColor
                font.pixelSize: 12
            }
        }
    }

    // 1. Header: state, device choice and the buttons.
    FluFrame {
        Layout.fillWidth: true
        Layout.topMargin: 12
        implicitHeight: headerColumn.implicitHeight + 24
        ColumnLayout {
            id: headerColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 10
            RowLayout {
                spacing: 10
                Dot {
                    objectName: "bleStatusDot"
                    color: page.ble.connected ? page.greenColor
                                              : (page.busyOrScanning ? page.amberColor : page.mutedColor)
                }
                ColumnLayout {
                    spacing: 2
                    FluText {
                        objectName: "bleDeviceTitle"
                        text: page.selectedName.length > 0 ? page.selectedName : "蓝牙数据流"
                        textColor: page.inkColor
                        font.bold: true
                        font.pixelSize: 16
                    }
                    FluText {
                        objectName: "bleStatusText"
                        text: page.connectBusy ? "正在连接，请稍候..." : page.ble.statusText
                        textColor: page.connectBusy ? page.amberColor : page.mutedColor
                    }
                }
                Item { Layout.fillWidth: true }
                FluText {
                    text: "ZA_RODIRA_VIDA  imu[18][6]  length=220"
                    textColor: page.mutedColor
                    font.family: page.numberFont
                    font.pixelSize: 12
                }
            }
            RowLayout {
                spacing: 8
                ComboBox {
                    id: deviceBox
                    objectName: "bleDeviceBox"
                    Layout.fillWidth: true
                    model: page.ble.devices
                    // The glove of a link, or of the connect under way, stays
                    // the one shown: "断开" first, then another may be picked.
                    enabled: !page.choice.locked
                    displayText: page.deviceLabel()
                    // A box whose list is replaced falls back to its first row.
                    onModelChanged: Qt.callLater(page.showChoice)
                    onActivated: function(index) { page.chooseDevice(index) }
                    delegate: ItemDelegate {
                        id: row
                        required property var modelData
                        required property int index
                        width: deviceBox.width
                        highlighted: deviceBox.highlightedIndex === index
                        contentItem: RowLayout {
                            spacing: 12
                            FluText {
                                Layout.fillWidth: true
                                text: page.nameOf(row.modelData)
                                textColor: page.inkColor
                            }
                            FluText {
                                text: Number(row.modelData.rssi) + " dBm"
                                textColor: Number(row.modelData.rssi) > -65 ? page.greenColor : page.amberColor
                                font.family: page.numberFont
                            }
                            FluText {
                                text: String(row.modelData.address || "").slice(-5)
                                textColor: page.mutedColor
                                font.family: page.numberFont
                            }
                        }
                    }
                }
                FluButton {
                    objectName: "bleScanButton"
                    text: page.ble.scanning ? "刷新中" : "扫描"
                    enabled: !page.connectBusy
                    onClicked: page.ble.startScan()
                }
                FluFilledButton {
                    objectName: "bleConnectButton"
                    text: page.connectBusy ? "正在连接" : "连接"
                    enabled: !page.ble.connected && page.selectedAddress.length > 0 && !page.connectBusy
                    onClicked: page.ble.connectByAddress(page.choice.address)
                }
                FluButton {
                    objectName: "bleDisconnectButton"
                    text: "断开"
                    enabled: page.ble.connected || page.connectBusy
                    onClicked: page.ble.disconnectDevice()
                }
                FluButton {
                    objectName: "bleStreamButton"
                    text: page.ble.streamMuted ? "恢复数据流" : "暂停数据流"
                    textColor: page.ble.streamMuted ? page.greenColor : page.redColor
                    enabled: page.ble.connected && !page.connectBusy
                    onClicked: page.ble.setStreamMuted(!page.ble.streamMuted)
                }
            }
        }
    }

    // 2. RTT recording.
    FluFrame {
        Layout.fillWidth: true
        implicitHeight: 52
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 10
            Dot {
                objectName: "bleRttDot"
                color: page.ble.rttCsvSaving ? page.greenColor
                                             : (page.ble.connected ? page.mutedColor : page.lineColor)
            }
            FluText {
                text: "RTT记录"
                textColor: page.inkColor
                font.bold: true
            }
            FluText {
                objectName: "bleRttCsvStatus"
                Layout.fillWidth: true
                elide: Text.ElideMiddle
                text: page.ble.rttCsvStatusText
                      + (page.ble.rttCsvFileName.length > 0 ? " · " + page.ble.rttCsvFileName : "")
                textColor: page.mutedColor
            }
            FluButton {
                objectName: "bleChooseCsvButton"
                text: "选择CSV"
                enabled: page.ble.connected && !page.ble.rttCsvSaving
                onClicked: page.ble.chooseRttCsvFile()
            }
            FluButton {
                objectName: "bleSaveCsvButton"
                text: page.ble.rttCsvSaving ? "停止保存" : "开始保存"
                // A recording can always be stopped, also after the link dropped.
                enabled: page.ble.connected || page.ble.rttCsvSaving
                onClicked: {
                    if (page.ble.rttCsvSaving)
                        page.ble.stopRttCsvSave()
                    else
                        page.ble.startRttCsvSave()
                }
            }
        }
    }

    // 3. Metric cards.
    GridLayout {
        Layout.fillWidth: true
        columns: 5
        columnSpacing: 10
        rowSpacing: 10
        MetricCard {
            objectName: "bleFrameRate"
            label: "近1s帧率"
            value: page.frameRate.toFixed(0) + " Hz"
            valueColor: page.greenColor
        }
        MetricCard {
            objectName: "bleAverageFrameRate"
            label: "平均帧率"
            value: page.averageFrameRate.toFixed(0) + " Hz"
            valueColor: page.greenColor
        }
        MetricCard {
            objectName: "bleRtt"
            label: page.ble.streamMuted ? "RTT延迟(5Hz)" : "RTT延迟"
            value: page.ble.rttValid ? page.ble.rttMs.toFixed(1) + " ms" : "-"
            valueColor: !page.ble.rttValid ? page.mutedColor
                                           : (page.ble.rttMs > 50 ? page.amberColor : page.greenColor)
        }
        MetricCard {
            objectName: "bleStreamState"
            label: "数据流"
            value: page.deviceGone ? "离线" : (page.ble.streamMuted ? "已暂停" : "正常")
            valueColor: page.deviceGone ? page.mutedColor : (page.ble.streamMuted ? page.redColor : page.greenColor)
        }
        MetricCard {
            objectName: "bleSuccessCount"
            label: "成功帧"
            value: String(page.statNumber("successCount"))
            valueColor: page.greenColor
        }
        MetricCard {
            objectName: "bleRssi"
            label: "RSSI(扫描)"
            value: page.selectedRssi !== 0 && !page.deviceGone ? page.selectedRssi + " dBm" : "-"
            valueColor: page.blueColor
        }
        MetricCard {
            objectName: "bleCrcFail"
            label: "CRC"
            value: String(page.statNumber("crcFailCount"))
            valueColor: page.redColor
        }
        MetricCard {
            objectName: "bleFieldErrors"
            label: "字段错误"
            value: String(page.statNumber("fieldErrorCount"))
            valueColor: page.amberColor
        }
        MetricCard {
            objectName: "bleMinInterval"
            label: "最小间隔"
            value: String(page.statNumber("minIntervalUs"))
        }
        MetricCard {
            objectName: "bleMaxInterval"
            label: "最大间隔"
            value: String(page.statNumber("maxIntervalUs"))
        }
    }

    // 4. The newest frame's 18 IMU rows.
    FluFrame {
        Layout.fillWidth: true
        Layout.bottomMargin: 12
        implicitHeight: tableColumn.implicitHeight + 24
        ColumnLayout {
            id: tableColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 0
            RowLayout {
                Layout.bottomMargin: 8
                FluText {
                    text: "IMU 实时数据"
                    textColor: page.inkColor
                    font.bold: true
                    font.pixelSize: 15
                }
                Item { Layout.fillWidth: true }
                FluText {
                    text: "单位：A=g，G=dps"
                    textColor: page.mutedColor
                    font.pixelSize: 12
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 26
                Repeater {
                    model: ["通道", "AX", "AY", "AZ", "GX", "GY", "GZ"]
                    FluText {
                        required property string modelData
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: modelData
                        textColor: page.mutedColor
                        font.bold: true
                    }
                }
            }
            Repeater {
                model: 18
                Rectangle {
                    id: imuRow
                    required property int index
                    readonly property bool statusRow: index === 17
                    Layout.fillWidth: true
                    implicitHeight: 26
                    color: index % 2 === 1 ? page.altRowColor : "transparent"
                    RowLayout {
                        anchors.fill: parent
                        spacing: 0
                        Item {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            implicitHeight: 26
                            RowLayout {
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 6
                                Rectangle {
                                    implicitWidth: 26
                                    implicitHeight: 18
                                    radius: 4
                                    color: imuRow.statusRow ? page.greenColor : page.chipColor
                                    FluText {
                                        anchors.centerIn: parent
                                        text: imuRow.statusRow ? "S" : String(imuRow.index)
                                        textColor: imuRow.statusRow ? "#FFFFFF" : page.inkColor
                                        font.pixelSize: 11
                                        font.family: page.numberFont
                                    }
                                }
                                FluText {
                                    text: imuRow.statusRow ? "状态" : "IMU"
                                    textColor: page.mutedColor
                                    font.pixelSize: 12
                                }
                            }
                        }
                        Repeater {
                            model: 6
                            FluText {
                                required property int index
                                objectName: "imuCell_" + imuRow.index + "_" + index
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                font.family: page.numberFont
                                textColor: imuRow.statusRow ? page.inkColor
                                                            : (index < 3 ? page.blueColor : page.amberColor)
                                text: imuRow.statusRow
                                      ? page.listValue("imuValues", 102 + index, 0)
                                      : (index < 3 ? page.listValue("accValues", 3 * imuRow.index + index, 3)
                                                   : page.listValue("gyrValues", 3 * imuRow.index + index - 3, 1))
                            }
                        }
                    }
                }
            }
        }
    }
}
