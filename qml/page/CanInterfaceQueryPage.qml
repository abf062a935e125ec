import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// UDS diagnosis of one CAN node ("can接口查询"): connect a PCAN channel in
// classic CAN or CAN FD, then sessions, identifiers, parameters, trouble
// codes, the hardware self-test and structure reads. Everything is done by
// CanUds; the page only shows its properties and calls its methods. The
// channel, mode, rates and identifiers are the service's (chosenChannel,
// bus): the boxes show what it holds (while connected: what the connection
// uses) and write a person's changes into it, and the connect passes what it
// holds.
FluScrollablePage {
    id: page
    objectName: "canInterfaceQueryPage"
    title: "can接口查询"
    launchMode: FluPageType.SingleTask

    readonly property bool commandsEnabled: CanUds.connected && !CanUds.busy
    readonly property bool setupEnabled: !CanUds.busy && !CanUds.connected
    readonly property bool fdMode: CanUds.bus.canFd

    function sessionText(id) {
        if (id === 1) return "默认会话"
        if (id === 2) return "编程会话"
        if (id === 3) return "扩展会话"
        return "未知会话 (0x" + id.toString(16).toUpperCase() + ")"
    }
    function numberOr(text, fallback) {
        const value = parseInt(text, 10)
        return isNaN(value) ? fallback : value
    }

    Component.onCompleted: CanUds.refreshDevices()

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
        heading: "连接"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "模式" }
            HeldSettingBox {
                id: modeBox
                objectName: "udsModeBox"
                model: ["标准 CAN", "CAN FD"]
                values: [false, true]
                holder: CanUds.bus
                setting: "canFd"
                disabled: !page.setupEnabled
            }
            FluText { text: "通道" }
            PcanChannelBox {
                id: channelBox
                objectName: "udsChannelBox"
                service: CanUds
                disabled: !page.setupEnabled
            }
            FluButton {
                objectName: "udsRefreshButton"
                text: "刷新"
                disabled: !page.setupEnabled
                onClicked: CanUds.refreshDevices()
            }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: page.fdMode ? "仲裁域" : "波特率" }
            HeldSettingBox {
                id: classicRateBox
                objectName: "udsClassicRateBox"
                visible: !page.fdMode
                model: CanUds.baudRates
                holder: CanUds.bus
                setting: "bitRate"
                disabled: !page.setupEnabled
            }
            HeldSettingBox {
                id: nominalRateBox
                objectName: "udsNominalRateBox"
                visible: page.fdMode
                model: CanUds.fdNominalRates
                holder: CanUds.bus
                setting: "fdNominalRate"
                disabled: !page.setupEnabled
            }
            FluText { text: "数据域"; visible: page.fdMode }
            HeldSettingBox {
                id: dataRateBox
                objectName: "udsDataRateBox"
                visible: page.fdMode
                model: CanUds.fdDataRates
                holder: CanUds.bus
                setting: "fdDataRate"
                disabled: !page.setupEnabled
            }
            FluText { text: "TX ID" }
            FluTextBox {
                id: txBox
                objectName: "udsTxBox"
                Layout.preferredWidth: 110
                text: CanUds.bus.txIdText
                disabled: !page.setupEnabled
                onTextChanged: CanUds.bus.txIdText = text
            }
            FluText { text: "RX ID" }
            FluTextBox {
                id: rxBox
                objectName: "udsRxBox"
                Layout.preferredWidth: 110
                text: CanUds.bus.rxIdText
                disabled: !page.setupEnabled
                onTextChanged: CanUds.bus.rxIdText = text
            }
            FluFilledButton {
                objectName: "udsConnectButton"
                text: CanUds.connected ? "断开" : "连接"
                disabled: CanUds.busy
                onClicked: {
                    if (CanUds.connected) {
                        CanUds.disconnectDevice()
                        return
                    }
                    AppShell.closePcan()
                    const bus = CanUds.bus
                    CanUds.connectDevice(CanUds.chosenChannel, bus.baudName, bus.modeKey,
                                         bus.canFd ? bus.fdDataRate : "", bus.txIdText, bus.rxIdText)
                }
            }
            Rectangle {
                // On line while the channel is open; off line once it is
                // closed, also when its adapter was pulled (the status says so).
                objectName: "udsOnlinePill"
                readonly property color tint: CanUds.connected ? "#2D9A86" : FluTheme.warningColor
                implicitWidth: udsOnlineText.implicitWidth + 20
                implicitHeight: 24
                radius: 12
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
                border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.45)
                FluText {
                    id: udsOnlineText
                    objectName: "udsOnlineText"
                    anchors.centerIn: parent
                    text: CanUds.connected ? "在线" : "离线"
                    textColor: parent.tint
                    font.pixelSize: 12
                    font.bold: true
                }
            }
            Item { Layout.fillWidth: true }
        }
        FluText {
            objectName: "udsStatusText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "状态：" + CanUds.statusText
        }
    }

    Section {
        heading: "会话与自检"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText {
                objectName: "udsSessionText"
                text: "当前会话：" + page.sessionText(CanUds.currentSession)
            }
            FluButton { objectName: "udsDefaultSessionButton"; text: "默认会话"; disabled: !page.commandsEnabled; onClicked: CanUds.requestSession(1) }
            FluButton { objectName: "udsProgramSessionButton"; text: "编程会话"; disabled: !page.commandsEnabled; onClicked: CanUds.requestSession(2) }
            FluButton { objectName: "udsExtendedSessionButton"; text: "扩展会话"; disabled: !page.commandsEnabled; onClicked: CanUds.requestSession(3) }
            FluButton { objectName: "udsTesterPresentButton"; text: "TesterPresent"; disabled: !page.commandsEnabled; onClicked: CanUds.sendTesterPresent(false) }
            FluButton { objectName: "udsSelfTestButton"; text: "自检序列"; disabled: !page.commandsEnabled; onClicked: CanUds.runSelfTest() }
            Item { Layout.fillWidth: true }
        }
        FluText {
            objectName: "udsHardwareSummary"
            text: "硬件自检：" + (CanUds.hardwareTestResult.summary !== undefined ? CanUds.hardwareTestResult.summary : "未执行")
        }
    }

    Section {
        heading: "基础信息"
        FluButton {
            objectName: "udsIdentityGroupButton"
            text: "全部读取"
            disabled: !page.commandsEnabled
            onClicked: CanUds.queryIdentityGroup()
        }
        Repeater {
            model: CanUds.identityItemModel
            delegate: RowLayout {
                Layout.fillWidth: true
                spacing: 8
                FluText { text: entry.title; Layout.preferredWidth: 110 }
                FluText { text: entry.did; Layout.preferredWidth: 70; textColor: FluTheme.fontSecondaryColor }
                FluText {
                    objectName: "udsIdentityValue_" + entry.key
                    text: entry.value
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                }
                FluButton {
                    objectName: "udsIdentityRead_" + entry.key
                    text: "读取"
                    disabled: !page.commandsEnabled
                    onClicked: CanUds.queryDid(entry.key)
                }
            }
        }
    }

    Section {
        heading: "配置"
        FluButton {
            objectName: "udsConfigGroupButton"
            text: "全部读取"
            disabled: !page.commandsEnabled
            onClicked: CanUds.queryConfigGroup()
        }
        Repeater {
            model: CanUds.configItemModel
            delegate: RowLayout {
                id: configRow
                readonly property bool saveRow: entry.key === "flash_save"
                Layout.fillWidth: true
                spacing: 8
                FluText { text: entry.title; Layout.preferredWidth: 110 }
                FluText { text: entry.did; Layout.preferredWidth: 70; textColor: FluTheme.fontSecondaryColor }
                FluText {
                    objectName: "udsConfigValue_" + entry.key
                    text: entry.value
                    Layout.preferredWidth: 160
                    elide: Text.ElideRight
                }
                FluTextBox {
                    id: inputBox
                    // The row's input as the service last announced it: taken
                    // over unless the field is being typed into.
                    readonly property string modelInput: entry.inputValue
                    objectName: "udsConfigInput_" + entry.key
                    visible: !configRow.saveRow
                    Layout.fillWidth: true
                    disabled: !entry.writable
                    Component.onCompleted: text = modelInput
                    onModelInputChanged: if (!activeFocus) text = modelInput
                    onTextChanged: if (activeFocus) CanUds.setDidInputValue(entry.key, text)
                }
                FluButton {
                    objectName: "udsConfigRead_" + entry.key
                    visible: !configRow.saveRow
                    text: "读取"
                    disabled: !page.commandsEnabled || !entry.writable
                    onClicked: CanUds.queryDid(entry.key)
                }
                FluFilledButton {
                    objectName: "udsConfigWrite_" + entry.key
                    visible: !configRow.saveRow
                    text: "写入"
                    disabled: !page.commandsEnabled || !entry.writable
                    onClicked: CanUds.writeDid(entry.key, inputBox.text)
                }
                FluFilledButton {
                    objectName: configRow.saveRow ? "udsSaveButton" : ""
                    visible: configRow.saveRow
                    text: "保存到Flash"
                    disabled: !page.commandsEnabled
                    onClicked: CanUds.saveConfigToFlash()
                }
                Item { Layout.fillWidth: configRow.saveRow }
            }
        }
    }

    Section {
        heading: "其他参数"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "索引" }
            FluTextBox {
                id: paramIndexBox
                objectName: "udsParamIndexBox"
                Layout.preferredWidth: 80
                text: "42"
                validator: IntValidator { bottom: 0; top: 126 }
            }
            FluText { text: "值" }
            FluTextBox {
                id: paramValueBox
                objectName: "udsParamValueBox"
                Layout.fillWidth: true
            }
            FluButton {
                objectName: "udsParamReadButton"
                text: "读取"
                disabled: !page.commandsEnabled || !paramIndexBox.acceptableInput
                onClicked: CanUds.queryOtherParam(parseInt(paramIndexBox.text, 10))
            }
            FluFilledButton {
                objectName: "udsParamWriteButton"
                text: "写入"
                disabled: !page.commandsEnabled || !paramIndexBox.acceptableInput || paramValueBox.text === ""
                onClicked: CanUds.writeOtherParam(parseInt(paramIndexBox.text, 10), paramValueBox.text)
            }
            FluButton {
                objectName: "udsParamReadAllButton"
                text: "全部读取"
                disabled: !page.commandsEnabled
                onClicked: CanUds.queryAllOtherParams()
            }
        }
        ListView {
            id: paramList
            objectName: "udsParamList"
            Layout.fillWidth: true
            Layout.preferredHeight: 260
            clip: true
            model: CanUds.otherParamItemModel
            ScrollBar.vertical: FluScrollBar {}
            delegate: RowLayout {
                width: paramList.width - 12
                spacing: 8
                FluText { text: "[" + entry.index + "] " + entry.name; Layout.preferredWidth: 260 }
                FluText {
                    text: entry.useDedicatedDid ? "专用 DID" : "F149"
                    Layout.preferredWidth: 70
                    textColor: FluTheme.fontSecondaryColor
                }
                FluText {
                    objectName: "udsParamValue_" + entry.index
                    text: entry.value
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                }
                FluButton {
                    text: "选择"
                    onClicked: {
                        paramIndexBox.text = String(entry.index)
                        paramValueBox.text = entry.inputValue
                    }
                }
                FluButton {
                    text: "读取"
                    disabled: !page.commandsEnabled
                    onClicked: CanUds.queryOtherParam(entry.index)
                }
            }
        }
    }

    Section {
        heading: "故障码与例程"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluText { text: "状态掩码" }
            FluTextBox {
                id: maskBox
                objectName: "udsMaskBox"
                Layout.preferredWidth: 100
                text: "0xFF"
            }
            FluButton { objectName: "udsDtcCountButton"; text: "DTC 数量"; disabled: !page.commandsEnabled; onClicked: CanUds.queryDtcCount(maskBox.text) }
            FluButton { objectName: "udsDtcListButton"; text: "DTC 列表"; disabled: !page.commandsEnabled; onClicked: CanUds.queryDtcList(maskBox.text) }
            FluButton { objectName: "udsDtcExtButton"; text: "DTC 扩展"; disabled: !page.commandsEnabled; onClicked: CanUds.queryDtcExt(maskBox.text) }
            FluButton { objectName: "udsHwTestStartButton"; text: "启动硬件自检"; disabled: !page.commandsEnabled; onClicked: CanUds.startHardwareSelfTest() }
            FluButton { objectName: "udsHwTestResultButton"; text: "读取自检结果"; disabled: !page.commandsEnabled; onClicked: CanUds.requestHardwareSelfTestResult() }
            Item { Layout.fillWidth: true }
        }
        Repeater {
            objectName: "udsDtcRows"
            model: CanUds.dtcItems
            delegate: RowLayout {
                spacing: 8
                FluText { text: modelData.title; Layout.preferredWidth: 120 }
                FluText { objectName: "udsDtcValue_" + index; text: modelData.value }
            }
        }
    }

    Section {
        heading: "结构体读取"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FluComboBox {
                id: structBox
                objectName: "udsStructBox"
                model: ["IMUCALIB_PARAM", "IMUTEST_PARAM"]
            }
            FluText { text: "偏移" }
            FluTextBox {
                id: offsetBox
                objectName: "udsOffsetBox"
                Layout.preferredWidth: 90
                text: "0"
            }
            FluText { text: "长度" }
            FluTextBox {
                id: sizeBox
                objectName: "udsSizeBox"
                Layout.preferredWidth: 90
                text: "4"
            }
            FluComboBox {
                id: displayBox
                objectName: "udsDisplayBox"
                model: ["uint8_t", "uint16_t", "uint32_t", "float", "hex"]
            }
            FluFilledButton {
                objectName: "udsStructReadButton"
                text: "读取"
                disabled: !page.commandsEnabled
                onClicked: {
                    const name = structBox.currentIndex === 0 ? "imucalib" : "imutest"
                    const offset = Math.max(0, page.numberOr(offsetBox.text, 0))
                    let size = page.numberOr(sizeBox.text, 4)
                    if (size <= 0 || size > 1024)
                        size = 4
                    CanUds.readStructSlice(name, offset, size, displayBox.currentText)
                }
            }
            FluButton {
                objectName: "udsStructSizeButton"
                text: "读取大小"
                disabled: !page.commandsEnabled
                onClicked: CanUds.readStructSlice(structBox.currentIndex === 0 ? "imucalib" : "imutest", 0, 2, "uint16_t")
            }
            Item { Layout.fillWidth: true }
        }
        FluMultilineTextBox {
            objectName: "udsStructResult"
            Layout.fillWidth: true
            Layout.preferredHeight: 120
            readOnly: true
            font.family: "monospace"
            text: CanUds.structSliceResult
        }
    }

    Section {
        heading: "日志"
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            FluButton {
                objectName: "udsClearLogButton"
                text: "清空日志"
                disabled: CanUds.busy
                onClicked: CanUds.clearLog()
            }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 300
            clip: true
            FluMultilineTextBox {
                id: logBox
                objectName: "udsLogBox"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                text: CanUds.logText
                onTextChanged: logBox.cursorPosition = logBox.length
            }
        }
    }

    Item {
        Layout.preferredHeight: 16
    }
}
