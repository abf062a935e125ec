import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import FluentUI 1.0
import "../global"

// The home page: the program's header and a card per main feature.
FluPage {
    id: page
    launchMode: FluPageType.SingleTask
    animationEnabled: false
    header: Item {}
    topPadding: 20

    readonly property var features: [
        { badge: "01", title: "手套升级", subtitle: "主控固件", description: "主控 APP 固件升级与版本确认",
          accent: "#1E6096", tint: "#EEF6FC", page: "SerialUpgradePage.qml" },
        { badge: "02", title: "Q9无线芯片升级", subtitle: "无线模组", description: "无线模组升级与信道维护",
          accent: "#3E8A99", tint: "#EEF9FA", page: "BluetoothChipUpgradePage.qml" },
        { badge: "03", title: "设备信息查询", subtitle: "版本 / SN / 信道", description: "一次查询主控、无线、指尖与手腕信息",
          accent: "#4F8E84", tint: "#F0FAF7", page: "DeviceInfoPage.qml" },
        { badge: "04", title: "指尖升级", subtitle: "多节点采集", description: "五指与手腕采集芯片串口透传升级",
          accent: "#8A7452", tint: "#F7F2E9", page: "FingerUpgradePage.qml" }
    ]

    function openFeature(fileName) {
        if (ItemsOriginal.navigationView)
            ItemsOriginal.navigationView.push(Qt.resolvedUrl(fileName))
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 16

        FluFrame {
            Layout.fillWidth: true
            Layout.preferredHeight: 148
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 28
                anchors.rightMargin: 28
                spacing: 20
                Image {
                    Layout.preferredWidth: 72
                    Layout.preferredHeight: 72
                    source: "qrc:/res/image/nav_logo_clean.png"
                    sourceSize: Qt.size(144, 144)
                    fillMode: Image.PreserveAspectFit
                }
                FluText {
                    Layout.fillWidth: true
                    text: "手套升级上位机"
                    font.pixelSize: 30
                    font.bold: true
                }
                FluFilledButton {
                    text: "访问官网"
                    onClicked: Qt.openUrlExternally("https://www.velmarix.com")
                }
            }
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 16
            rowSpacing: 16
            Repeater {
                model: page.features
                delegate: Rectangle {
                    id: card
                    required property var modelData
                    required property int index
                    objectName: "featureCard" + modelData.badge
                    Layout.fillWidth: true
                    Layout.preferredHeight: index === 0 ? 150 : 138
                    Layout.alignment: Qt.AlignTop
                    radius: 8
                    color: FluTheme.dark ? Qt.darker(modelData.accent, 2.6) : modelData.tint
                    border.color: cardMouse.containsMouse ? modelData.accent : (FluTheme.dark ? "#3A4048" : Qt.darker(modelData.tint, 1.06))
                    border.width: cardMouse.containsMouse ? 1.5 : 1

                    Rectangle {
                        x: 20
                        y: 20
                        width: 40
                        height: 40
                        radius: 8
                        color: modelData.accent
                        FluText {
                            anchors.centerIn: parent
                            text: modelData.badge
                            textColor: "#FFFFFF"
                            font.pixelSize: 15
                            font.bold: true
                        }
                    }
                    ColumnLayout {
                        anchors.left: parent.left
                        anchors.leftMargin: 76
                        anchors.right: parent.right
                        anchors.rightMargin: 20
                        anchors.top: parent.top
                        anchors.topMargin: 18
                        spacing: 4
                        FluText {
                            text: modelData.title
                            font.pixelSize: 18
                            font.bold: true
                            textColor: FluTheme.dark ? "#F1F4F7" : modelData.accent
                        }
                        FluText {
                            text: modelData.subtitle
                            font.pixelSize: 12
                            textColor: FluTheme.fontSecondaryColor
                        }
                        FluText {
                            Layout.fillWidth: true
                            Layout.topMargin: 6
                            text: modelData.description
                            wrapMode: Text.Wrap
                        }
                    }
                    Rectangle {
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.margins: 16
                        width: enterText.implicitWidth + 28
                        height: 26
                        radius: 13
                        color: modelData.accent
                        FluText {
                            id: enterText
                            anchors.centerIn: parent
                            text: "进入"
                            textColor: "#FFFFFF"
                            font.pixelSize: 12
                        }
                    }
                    MouseArea {
                        id: cardMouse
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: page.openFeature(modelData.page)
                    }
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
