import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0
import "../component"

// The glove's six-face IMU calibration ("手套多姿态标定"): connect to the main
// board, start the firmware's calibration, hold the glove in each pose while
// the table shows which IMUs have which faces, and watch the firmware compute
// and save the parameters by itself. Everything goes through the service
// published as SixFaceCalib; this page shows it and asks it.
FluScrollablePage {
    id: page
    objectName: "sixFaceCalibPage"
    title: "手套多姿态标定"
    launchMode: FluPageType.SingleTask

    readonly property var service: SixFaceCalib
    readonly property string ownerKey: "six_face_calib"
    readonly property bool connected: page.service.connected
    // Connected to a glove that is there: a gone glove's port stays open but
    // the page shows it off line, as the stream pages do.
    readonly property bool online: page.connected && !page.service.deviceGone
    readonly property bool calibrating: page.service.firmwareCalibrating
    readonly property var columns: ["传感器", "实时ACC", "实时GYRO  (°/s)", "采集状态", "姿态1", "姿态2", "姿态3",
                                    "姿态4", "姿态5", "姿态6", "完成"]
    readonly property var columnWidths: [64, 200, 200, 80, 52, 52, 52, 52, 52, 52, 50]

    // The remembered port (else COM184, else the first listed), as the page
    // opens and on a new list until a port has been chosen: a port the user
    // picked is never replaced by it.
    function preselectPort() {
        const ports = page.service.portOptions
        if (page.online || ports.length === 0 || page.service.portChoice.chosen)
            return
        const index = SerialPortCoordinator.preferredPortIndex(ports, page.ownerKey, ["COM184"])
        if (index >= 0)
            page.service.portChoice.prefer(ports[index])
    }
    function badgeText() {
        if (page.service.startPending)
            return "等待固件确认"
        if (page.service.calibrationValid)
            return "标定有效"
        return page.service.stateText
    }
    function badgeColor() {
        if (page.service.calibrationValid)
            return FluTheme.successColor
        if (page.service.stateCode === 100)
            return FluTheme.errorColor
        if (page.service.startPending || page.calibrating)
            return FluTheme.primaryColor
        return FluTheme.controlTrackColor
    }
    function poseColor(state) {
        switch (state) {
        case 1: return FluTheme.primaryColor
        case 2: return FluTheme.errorColor
        case 3: return FluTheme.successColor
        default: return FluTheme.fontSecondaryColor
        }
    }

    Component.onCompleted: {
        page.service.refreshPorts()
        page.preselectPort()
    }
    Connections {
        target: page.service
        function onPortOptionsChanged() { page.preselectPort() }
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

    component Metric: ColumnLayout {
        id: metric
        property string label: ""
        property string value: ""
        property string name: ""
        spacing: 2
        Layout.preferredWidth: 110
        FluText {
            text: metric.label
            textColor: FluTheme.fontSecondaryColor
        }
        FluText {
            objectName: "sixFaceMetric_" + metric.name
            text: metric.value
            font.pixelSize: 16
            font.weight: Font.DemiBold
        }
    }

    Section {
        Layout.topMargin: 0
        heading: "连接"
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            PortComboBox {
                id: portBox
                objectName: "sixFacePortBox"
                Layout.fillWidth: true
                Layout.minimumWidth: 200
                editable: false
                choice: page.service.portChoice
                model: page.service.portOptions
                disabled: page.online || page.service.busy
            }
            FluButton {
                objectName: "sixFaceRefreshButton"
                text: "刷新"
                disabled: page.online || page.service.busy
                onClicked: page.service.refreshPorts()
            }
            FluComboBox {
                id: baudBox
                objectName: "sixFaceBaudBox"
                Layout.preferredWidth: 120
                model: page.service.baudRates
                // The service's rate (the first of the list at first); a pick writes it.
                currentIndex: page.service.baudRates.indexOf(String(page.service.baudRate))
                onActivated: function(index) {
                    page.service.baudRate = Number(page.service.baudRates[index])
                    baudBox.currentIndex = Qt.binding(function() {
                        return page.service.baudRates.indexOf(String(page.service.baudRate))
                    })
                }
                disabled: page.online || page.service.busy
            }
            FluFilledButton {
                objectName: "sixFaceConnectButton"
                text: page.online ? "断开" : "连接"
                disabled: page.service.busy
                onClicked: {
                    // A gone glove's port is opened again.
                    if (page.online)
                        page.service.close()
                    else
                        page.service.open(portBox.portText, page.service.baudRate)
                }
            }
            Rectangle {
                objectName: "sixFaceOnlinePill"
                readonly property color tint: page.online ? FluTheme.successColor : FluTheme.warningColor
                implicitWidth: onlineText.implicitWidth + 20
                implicitHeight: 24
                radius: 12
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
                border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.45)
                FluText {
                    id: onlineText
                    objectName: "sixFaceOnlineText"
                    anchors.centerIn: parent
                    text: page.online ? "在线" : "离线"
                    textColor: parent.tint
                    font.pixelSize: 12
                    font.bold: true
                }
            }
        }
        FluText {
            objectName: "sixFaceStatus"
            Layout.fillWidth: true
            text: page.service.statusText
            wrapMode: Text.WordWrap
        }
    }

    Section {
        heading: "标定状态"
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Metric { label: "帧率"; name: "frameRate"; value: page.service.frameRate.toFixed(1) + " Hz" }
            Metric { label: "有效帧"; name: "frameCount"; value: String(page.service.frameCount) }
            Metric { label: "CRC错误"; name: "crcErrors"; value: String(page.service.crcErrorCount) }
            Metric { label: "在线IMU"; name: "online"; value: page.service.onlineMaskText }
            Metric { label: "当前姿态"; name: "face"; value: page.service.currentFaceText }
            Metric { label: "进度"; name: "progress"; value: page.service.currentProgress + "%" }
            Item { Layout.fillWidth: true }
            Rectangle {
                radius: 11
                implicitHeight: 24
                implicitWidth: badge.implicitWidth + 22
                color: page.badgeColor()
                FluText {
                    id: badge
                    objectName: "sixFaceBadge"
                    anchors.centerIn: parent
                    text: page.badgeText()
                    textColor: "#FFFFFF"
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            FluFilledButton {
                objectName: "sixFaceStartButton"
                text: page.service.startPending ? "等待固件确认" : (page.calibrating ? "标定中" : "开始标定")
                disabled: !(page.online && page.service.allImusOnline && !page.service.startPending
                            && !page.calibrating)
                onClicked: page.service.startCalibration()
            }
            FluButton {
                objectName: "sixFaceStopButton"
                text: "停止"
                disabled: !(page.online && page.calibrating)
                onClicked: page.service.stopCalibration()
            }
            FluButton {
                objectName: "sixFaceClearButton"
                text: "清除参数"
                disabled: !page.online
                onClicked: clearDialog.open()
            }
            FluText {
                objectName: "sixFaceHint"
                Layout.fillWidth: true
                text: page.service.qualityHint !== "" ? page.service.qualityHint : "错误：" + page.service.errorText
                textColor: page.service.qualityHint !== "" || page.service.stateCode === 100 ? FluTheme.errorColor
                                                                                                : FluTheme.fontSecondaryColor
                elide: Text.ElideRight
            }
        }
    }

    Section {
        heading: "IMU 姿态采集"
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: page.columns
                delegate: FluText {
                    required property string modelData
                    required property int index
                    Layout.preferredWidth: page.columnWidths[index]
                    text: modelData
                    font.weight: Font.DemiBold
                    textColor: FluTheme.fontSecondaryColor
                }
            }
        }
        Repeater {
            model: page.service.imuFaceItems
            delegate: RowLayout {
                id: imuRow
                required property var modelData
                required property int index
                objectName: "sixFaceImu_" + index
                Layout.fillWidth: true
                Layout.preferredHeight: 26
                spacing: 6
                FluText {
                    Layout.preferredWidth: page.columnWidths[0]
                    text: imuRow.modelData.name
                    textColor: imuRow.modelData.online ? FluTheme.fontPrimaryColor : FluTheme.fontTertiaryColor
                }
                FluText {
                    Layout.preferredWidth: page.columnWidths[1]
                    text: imuRow.modelData.accText
                    font.family: "monospace"
                }
                FluText {
                    Layout.preferredWidth: page.columnWidths[2]
                    text: imuRow.modelData.gyroText
                    font.family: "monospace"
                }
                FluText {
                    objectName: "sixFacePose_" + imuRow.index
                    Layout.preferredWidth: page.columnWidths[3]
                    text: imuRow.modelData.poseText
                    textColor: page.poseColor(imuRow.modelData.poseState)
                }
                Repeater {
                    model: imuRow.modelData.faces
                    delegate: FluText {
                        required property bool modelData
                        required property int index
                        Layout.preferredWidth: page.columnWidths[4 + index]
                        text: modelData ? "已采集" : "待采集"
                        textColor: modelData ? FluTheme.successColor : FluTheme.fontTertiaryColor
                    }
                }
                FluText {
                    objectName: "sixFaceDone_" + imuRow.index
                    Layout.preferredWidth: page.columnWidths[10]
                    text: imuRow.modelData.qualityPass ? "通过" : imuRow.modelData.completeCount + "/6"
                    textColor: imuRow.modelData.qualityPass ? FluTheme.successColor : FluTheme.fontPrimaryColor
                }
            }
        }
    }

    FluContentDialog {
        id: clearDialog
        objectName: "sixFaceClearDialog"
        title: "清除标定参数"
        message: "清除后加速度计恢复未补偿状态。"
        negativeText: "取消"
        positiveText: "清除"
        buttonFlags: FluContentDialogType.NegativeButton | FluContentDialogType.PositiveButton
        onPositiveClicked: page.service.clearCalibration()
    }
}
