import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The device information ("设备信息查询"): pick the glove's port, read the
// main board, its wireless chip and its six modules at 921600 baud, explain
// fault codes bit by bit, and import the parameters of exchanged modules
// into the main board. Everything comes from DeviceInfoQuery.
FluScrollablePage {
    id: page
    objectName: "deviceInfoPage"
    title: ""
    launchMode: FluPageType.SingleInstance

    readonly property string ownerKey: "DeviceInfoPage"
    readonly property string baudRate: "921600"
    readonly property var fallbackPorts: ["COM174", "COM167", "COM165"]

    property string faultDialogTitle: ""
    property string faultDialogMessage: ""
    property bool preferredPortApplied: false

    readonly property color cardColor: "#FFFFFF"
    readonly property color softColor: "#F8FAFC"
    readonly property color lineColor: "#DDE7F0"
    readonly property color quietLineColor: "#EEF3F8"
    readonly property color inkColor: "#071A3A"
    readonly property color textColor: "#2B3D55"
    readonly property color secondaryInkColor: "#718198"
    readonly property color blueColor: "#1E6096"
    readonly property color cyanColor: "#3E8A99"
    readonly property color sandColor: "#8A7452"
    readonly property color greenColor: "#4F8E84"
    readonly property color redColor: "#C2413A"

    // Fault bits of the Q9 main board.
    readonly property var mainFcodeDefs: [
        { mask: 0x00000001, text: "大拇指460未连接，或上电时没有读到该节点参数记录。" },
        { mask: 0x00000002, text: "食指460未连接，或上电时没有读到该节点参数记录。" },
        { mask: 0x00000004, text: "中指460未连接，或上电时没有读到该节点参数记录。" },
        { mask: 0x00000008, text: "无名指460未连接，或上电时没有读到该节点参数记录。" },
        { mask: 0x00000010, text: "小拇指460未连接，或上电时没有读到该节点参数记录。" },
        { mask: 0x00000020, text: "手腕位保留：当前Q9五指版本默认不接手腕，一般不作为必处理故障。" },
        { mask: 0x00000040, text: "4A0主控板本地IMU ID异常。" },
        { mask: 0x00000080, text: "4A0主控板普通参数p[] CRC异常。" },
        { mask: 0x00000100, text: "4A0主控板自身本地标定参数不存在。" },
        { mask: 0x00000200, text: "4A0主控板本地标定记录头CRC错误。" },
        { mask: 0x00000400, text: "4A0主控板本地标定正文CRC错误。" },
        { mask: 0x00000800, text: "4A0主控板本地标定长度异常。" },
        { mask: 0x00001000, text: "4A0主控板本地标定记录头格式异常。" },
        { mask: 0x00002000, text: "4A0主控板本地标定Flash读写异常。" },
        { mask: 0x00010000, text: "大拇指460当前SN与4A0本地保存的历史SN不一致。" },
        { mask: 0x00020000, text: "食指460当前SN与4A0本地保存的历史SN不一致。" },
        { mask: 0x00040000, text: "中指460当前SN与4A0本地保存的历史SN不一致。" },
        { mask: 0x00080000, text: "无名指460当前SN与4A0本地保存的历史SN不一致。" },
        { mask: 0x00100000, text: "小拇指460当前SN与4A0本地保存的历史SN不一致。" },
        { mask: 0x00200000, text: "手腕位保留：当前Q9五指版本默认不接手腕，一般不作为SN不一致故障处理。" }
    ]

    // Fault bits of the N3 main board.
    readonly property var n3MainFcodeDefs: [
        { mask: 0x00000001, text: "大拇指中 IMU故障。" },
        { mask: 0x00000002, text: "大拇指尖 IMU故障。" },
        { mask: 0x00000004, text: "食指根 IMU故障。" },
        { mask: 0x00000008, text: "中指根 IMU故障。" },
        { mask: 0x00000010, text: "无名指根 IMU故障。" },
        { mask: 0x00000020, text: "小拇指根 IMU故障。" },
        { mask: 0x00000040, text: "手背 IMU故障。" },
        { mask: 0x00000080, text: "手腕 IMU故障。" }
    ]

    // Fault bits of a module.
    readonly property var nodeFcodeDefs: [
        { mask: 0x00000001, text: "460模块IMU ID异常。" },
        { mask: 0x00000002, text: "460标定记录头CRC错误。" },
        { mask: 0x00000004, text: "460用户参数p[]异常。" },
        { mask: 0x00000008, text: "460标定正文CRC错误。" },
        { mask: 0x00000010, text: "460标定长度异常。" },
        { mask: 0x00000020, text: "460模块没有标定参数。" },
        { mask: 0x00000040, text: "460标定记录格式异常。" },
        { mask: 0x00000080, text: "460标定Flash读写异常。" },
        { mask: 0x00000100, text: "460当前使用备份区标定参数。" },
        { mask: 0x00000200, text: "460标定备份区写入告警。" }
    ]

    function valueText(v) {
        return (typeof v === "string" && v !== "") ? v : "未获取"
    }

    // A board code sent as a number whose two low bytes are letters shows as them.
    function boardText(v) {
        if (v === undefined || v === null || String(v) === "")
            return "未获取"
        const t = String(v).trim()
        if (/^[1-9][0-9]*$/.test(t)) {
            const n = Number(t)
            const low = n % 256
            const high = Math.floor(n / 256) % 256
            if (low >= 0x20 && low <= 0x7E && high >= 0x20 && high <= 0x7E)
                return String.fromCharCode(low, high).trim()
        }
        return t
    }

    function fcodeColor(v) {
        return v === "0x00000000" ? page.greenColor : page.sandColor
    }

    function parseFcodeNumber(v) {
        if (v === undefined || v === null)
            return 0
        const t = String(v).trim()
        if (t === "" || t === "未获取")
            return 0
        if (/^0[xX][0-9a-fA-F]+$/.test(t))
            return parseInt(t.substring(2), 16) >>> 0
        if (/^[0-9]+$/.test(t))
            return Number(t) >>> 0
        return 0
    }

    function hex8(n) {
        let digits = (n >>> 0).toString(16).toUpperCase()
        while (digits.length < 8)
            digits = "0" + digits
        return "0x" + digits
    }

    function isN3MainBoard() {
        return DeviceInfoQuery.hc32BoardText.trim().toUpperCase().startsWith("N3")
    }

    function isQ9MainBoard() {
        return DeviceInfoQuery.hc32BoardText.trim().toUpperCase().startsWith("Q9")
    }

    function friendlyQueryStatus(text) {
        if (!text)
            return "选择串口后开始查询"
        const words = [
            ["Query done:", "查询完成："], ["main ok", "主控正常"], ["main timeout", "主控超时"],
            ["wireless ok", "无线正常"], ["wireless skipped", "无线跳过"], ["wireless timeout", "无线超时"],
            ["finger/wrist", "指尖/手腕"]
        ]
        let result = text
        for (let i = 0; i < words.length; ++i)
            result = result.replace(words[i][0], words[i][1])
        return result.split(", ").join("，")
    }

    function statusText(t) {
        if (t === "pending")
            return "等待"
        if (t === "online")
            return "在线"
        if (t === "offline")
            return "未连接"
        return t ? t : "未查询"
    }

    function fcodeItems(code, table) {
        const value = code >>> 0
        let known = 0
        const items = []
        for (let i = 0; i < table.length; ++i) {
            known = (known | table[i].mask) >>> 0
            if (((value & table[i].mask) >>> 0) !== 0)
                items.push("· " + table[i].text)
        }
        const unknown = (value & ~known) >>> 0
        if (unknown !== 0)
            items.push("· 存在未识别故障位：" + hex8(unknown) + "，请按固件协议进一步确认。")
        if (items.length === 0)
            items.push("当前未检测到故障。")
        return items
    }

    function openFcodeDialog(title, value, table, hint) {
        page.faultDialogTitle = title
        const t = (value === undefined || value === null) ? "" : String(value).trim()
        if (t === "" || t === "未获取") {
            page.faultDialogMessage = "当前还没有获取到故障码，请先点击获取信息。"
        } else {
            let message = "故障码：" + hex8(parseFcodeNumber(value)) + "\n\n" + fcodeItems(parseFcodeNumber(value), table).join("\n")
            if (hint)
                message += "\n\n" + hint
            page.faultDialogMessage = message
        }
        faultDialog.open()
    }

    function openMainFcodeDialog(value) {
        if (isN3MainBoard())
            openFcodeDialog("主控板故障说明（N3）", value, page.n3MainFcodeDefs,
                            "提示：N3主控故障码来自Send_Version里的fcode[6]，bit为1表示对应IMU故障。")
        else
            openFcodeDialog("主控板故障说明（Q9）", value, page.mainFcodeDefs,
                            "提示：SN不一致时，应确认对应460模块本地有标定参数，再按维护流程导入到4A0本地。")
    }

    function openNodeFcodeDialog(name, value) {
        openFcodeDialog(name + "故障说明", value, page.nodeFcodeDefs, "")
    }

    // Only while nothing is chosen (a pick, a typed name, the port the last
    // query used): a preference step never overrides a choice.
    function applyPreferredPort() {
        if (page.preferredPortApplied || DeviceInfoQuery.running || DeviceInfoQuery.availablePorts.length === 0
                || DeviceInfoQuery.portChoice.chosen)
            return
        const ports = DeviceInfoQuery.availablePorts
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey, page.fallbackPorts)
        if (index >= 0) {
            DeviceInfoQuery.portChoice.prefer(ports[index])
            page.preferredPortApplied = true
        }
    }

    function updateChangedDialog() {
        if (!DeviceInfoQuery.running && DeviceInfoQuery.changedFingerParamsDetected
                && DeviceInfoQuery.changedFingerParamsText !== "")
            changedDialog.open()
        else
            changedDialog.close()
    }

    Component.onCompleted: {
        DeviceInfoQuery.refreshPorts()
        Qt.callLater(page.applyPreferredPort)
    }

    Connections {
        target: DeviceInfoQuery
        function onAvailablePortsChanged() { Qt.callLater(page.applyPreferredPort) }
        function onResultChanged() { page.updateChangedDialog() }
        function onRunningChanged() { page.updateChangedDialog() }
        function onStatusTextChanged() {
            if (!DeviceInfoQuery.changedFingerParamsDetected
                    || DeviceInfoQuery.statusText.indexOf("参数导入成功") >= 0)
                changedDialog.close()
        }
    }

    FluContentDialog {
        id: changedDialog
        objectName: "changedParamsDialog"
        title: "标定参数未导入"
        message: "检测到以下模块标定参数未导入：" + DeviceInfoQuery.changedFingerParamsText + "。是否立即导入到4A0本地Flash？"
        buttonFlags: FluContentDialogType.NegativeButton | FluContentDialogType.PositiveButton
        negativeText: "暂不"
        positiveText: "导入"
        onPositiveClicked: DeviceInfoQuery.refreshChangedFingerParams(portBox.portText, page.baudRate)
    }

    FluContentDialog {
        id: faultDialog
        objectName: "faultDialog"
        title: page.faultDialogTitle
        buttonFlags: FluContentDialogType.PositiveButton
        positiveText: "知道了"
        contentDelegate: Component {
            Flickable {
                implicitHeight: Math.min(faultText.implicitHeight, 320)
                contentHeight: faultText.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: FluScrollBar {}
                FluText {
                    id: faultText
                    objectName: "faultDialogText"
                    x: 20
                    width: parent.width - 40
                    text: page.faultDialogMessage
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                    lineHeight: 1.18
                    textColor: page.textColor
                }
            }
        }
    }

    // A card with a number badge and a heading.
    component Card: Rectangle {
        id: card
        default property alias cardContent: cardColumn.data
        property string badge: ""
        property string heading: ""
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 36
        radius: 10
        color: page.cardColor
        border.color: page.quietLineColor
        border.width: 1
        ColumnLayout {
            id: cardColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 18
            spacing: 10
            RowLayout {
                spacing: 10
                visible: card.heading !== ""
                Rectangle {
                    implicitWidth: 30
                    implicitHeight: 24
                    radius: 6
                    color: page.softColor
                    border.color: page.lineColor
                    FluText {
                        anchors.centerIn: parent
                        text: card.badge
                        textColor: page.blueColor
                        font.pixelSize: 12
                        font.bold: true
                    }
                }
                FluText {
                    text: card.heading
                    textColor: page.inkColor
                    font.pixelSize: 16
                    font.bold: true
                }
            }
        }
    }

    // One labelled value of a card.
    component InfoRow: RowLayout {
        id: row
        property string label: ""
        property string value: ""
        property color valueColor: page.textColor
        property bool selectable: false
        default property alias extra: extraRow.data
        Layout.fillWidth: true
        spacing: 8
        FluText {
            Layout.preferredWidth: 56
            text: row.label
            textColor: page.secondaryInkColor
        }
        FluText {
            Layout.fillWidth: true
            visible: !row.selectable
            text: row.value
            textColor: row.valueColor
            elide: Text.ElideRight
        }
        FluCopyableText {
            Layout.fillWidth: true
            visible: row.selectable
            text: row.value
            textColor: row.valueColor
        }
        RowLayout {
            id: extraRow
            spacing: 4
        }
    }

    // 1. Port, query and status.
    Card {
        Layout.topMargin: 16
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                implicitWidth: 40
                implicitHeight: 40
                radius: 10
                color: page.blueColor
                FluText {
                    anchors.centerIn: parent
                    text: "ID"
                    textColor: "#FFFFFF"
                    font.pixelSize: 15
                    font.bold: true
                }
            }
            FluText {
                text: "设备信息查询"
                textColor: page.inkColor
                font.pixelSize: 22
                font.bold: true
            }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            PortComboBox {
                id: portBox
                objectName: "deviceInfoPortBox"
                Layout.fillWidth: true
                choice: DeviceInfoQuery.portChoice
                Layout.minimumWidth: 240
                model: DeviceInfoQuery.availablePorts
                disabled: DeviceInfoQuery.running
            }
            FluButton {
                objectName: "deviceInfoRefreshButton"
                text: "刷新"
                disabled: DeviceInfoQuery.running
                onClicked: DeviceInfoQuery.refreshPorts()
            }
            FluFilledButton {
                objectName: "deviceInfoQueryButton"
                text: DeviceInfoQuery.running ? "查询中" : "获取信息"
                disabled: DeviceInfoQuery.running
                normalColor: page.greenColor
                hoverColor: Qt.lighter(page.greenColor, 1.1)
                pressColor: Qt.darker(page.greenColor, 1.1)
                onClicked: DeviceInfoQuery.query(portBox.portText, page.baudRate)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            // The outcome of the last query or import: green only when it succeeded.
            Rectangle {
                objectName: "deviceInfoStatusDot"
                implicitWidth: 8
                implicitHeight: 8
                radius: 4
                color: DeviceInfoQuery.running ? page.blueColor
                       : DeviceInfoQuery.statusText === "" ? page.secondaryInkColor
                       : DeviceInfoQuery.lastJobOk ? page.greenColor : page.redColor
            }
            FluText {
                objectName: "deviceInfoStatusText"
                Layout.fillWidth: true
                text: page.friendlyQueryStatus(DeviceInfoQuery.statusText)
                textColor: page.textColor
                wrapMode: Text.Wrap
            }
        }
    }

    // 2. Main board and wireless chip.
    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        spacing: 12
        Card {
            objectName: "mainBoardCard"
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 1
            badge: "01"
            heading: "主控板"
            InfoRow { label: "软件"; value: page.valueText(DeviceInfoQuery.hc32VersionText) }
            InfoRow { label: "BL"; value: page.valueText(DeviceInfoQuery.hc32BlVersionText) }
            InfoRow { label: "底板"; value: page.boardText(DeviceInfoQuery.hc32BoardText) }
            InfoRow { label: "手型"; value: page.valueText(DeviceInfoQuery.hc32HandText) }
            InfoRow { label: "PN"; value: page.valueText(DeviceInfoQuery.hc32PnText); selectable: true }
            InfoRow { label: "SN"; value: page.valueText(DeviceInfoQuery.hc32SnText); selectable: true }
            InfoRow {
                label: "故障码"
                value: page.valueText(DeviceInfoQuery.hc32FcodeText)
                valueColor: page.fcodeColor(DeviceInfoQuery.hc32FcodeText)
                FluButton {
                    objectName: "mainFcodeButton"
                    text: "说明"
                    implicitHeight: 26
                    onClicked: page.openMainFcodeDialog(DeviceInfoQuery.hc32FcodeText)
                }
            }
        }
        Card {
            objectName: "wirelessCard"
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 1
            badge: "02"
            heading: "无线芯片"
            InfoRow { label: "版本"; value: page.valueText(DeviceInfoQuery.bluetoothVersionText) }
            InfoRow {
                visible: page.isQ9MainBoard()
                label: "信道"
                value: page.valueText(DeviceInfoQuery.channelText)
            }
            InfoRow {
                visible: page.isQ9MainBoard()
                label: "手型"
                value: page.valueText(DeviceInfoQuery.deviceTypeText)
            }
            InfoRow {
                visible: !page.isQ9MainBoard()
                label: "蓝牙名"
                value: page.valueText(DeviceInfoQuery.bluetoothNameText)
            }
        }
    }

    // 3. The six modules.
    Card {
        Layout.topMargin: 12
        heading: "指尖与手腕"
        badge: "03"
        GridLayout {
            Layout.fillWidth: true
            columns: 3
            columnSpacing: 10
            rowSpacing: 10
            Repeater {
                model: DeviceInfoQuery.fingerDevices
                delegate: Rectangle {
                    id: tile
                    objectName: "fingerTile_" + index
                    required property var modelData
                    required property int index
                    readonly property bool online: modelData.online === true
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: tileColumn.implicitHeight + 24
                    radius: 8
                    color: tile.online ? "#F4FBF8" : page.softColor
                    border.color: page.quietLineColor
                    Rectangle {
                        visible: tile.online
                        width: 4
                        radius: 2
                        anchors.left: parent.left
                        anchors.top: parent.top
                        anchors.bottom: parent.bottom
                        anchors.margins: 6
                        color: page.greenColor
                    }
                    ColumnLayout {
                        id: tileColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 12
                        anchors.leftMargin: 16
                        spacing: 6
                        RowLayout {
                            Layout.fillWidth: true
                            FluText {
                                Layout.fillWidth: true
                                text: tile.modelData.name
                                textColor: page.inkColor
                                font.pixelSize: 14
                                font.bold: true
                            }
                            Rectangle {
                                implicitWidth: chipText.implicitWidth + 16
                                implicitHeight: 22
                                radius: 11
                                color: tile.online ? "#EAF7F1" : "#F3F6FA"
                                border.color: tile.online ? "#B9DED3" : page.quietLineColor
                                FluText {
                                    id: chipText
                                    anchors.centerIn: parent
                                    text: page.statusText(tile.modelData.statusText)
                                    textColor: tile.online ? page.greenColor : page.secondaryInkColor
                                    font.pixelSize: 12
                                }
                            }
                        }
                        InfoRow { label: "软件"; value: page.valueText(tile.modelData.versionText) }
                        InfoRow {
                            label: "底板"
                            value: page.boardText(tile.modelData.boardText)
                            valueColor: page.blueColor
                        }
                        InfoRow { label: "SN"; value: page.valueText(tile.modelData.snText); selectable: true }
                        InfoRow {
                            label: "故障码"
                            value: page.valueText(tile.modelData.fcodeText)
                            valueColor: page.fcodeColor(tile.modelData.fcodeText)
                            FluButton {
                                objectName: "nodeFcodeButton_" + tile.index
                                text: "说明"
                                implicitHeight: 26
                                onClicked: page.openNodeFcodeDialog(tile.modelData.name, tile.modelData.fcodeText)
                            }
                        }
                        InfoRow {
                            label: "标定"
                            value: page.valueText(tile.modelData.calibText)
                            valueColor: tile.modelData.calibText === "已标定" ? page.greenColor : page.sandColor
                        }
                    }
                }
            }
        }
    }
}
