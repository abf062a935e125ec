import QtQuick
import QtQuick.Layouts
import FluentUI 1.0

// A page laid out like the device pages: header card, two cards side by side.
FluScrollablePage {
    objectName: "formsPage"
    title: "表单"
    launchMode: FluPageType.Standard
    spacing: 14
    FluFrame {
        Layout.fillWidth: true
        padding: 18
        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 10
            Rectangle {
                width: 36; height: 36; radius: 8
                color: FluTheme.dark ? "#20374A" : "#EEF6FC"
                FluText { anchors.centerIn: parent; text: "ID"; textColor: FluTheme.primaryColor; font.weight: Font.Bold }
            }
            FluText { text: "设备信息查询"; font.pixelSize: 22; font.bold: true }
            Item { Layout.fillWidth: true }
            FluComboBox { editable: true; model: ["COM174", "COM167", "COM165"]; Layout.preferredWidth: 180 }
            FluButton { text: "刷新" }
            FluFilledButton { text: "获取信息" }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 14
        Repeater {
            model: [["01", "主控板", [["软件", "V2.3.7"], ["BL", "V1.0.4"], ["底板", "Q9"], ["故障码", "0x00000000"]]],
                    ["02", "无线芯片", [["版本", "V1.6.0"], ["信道", "38"], ["手型", "右手"], ["蓝牙名", "未获取"]]]]
            FluFrame {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                padding: 18
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 8
                    RowLayout {
                        spacing: 8
                        FluText { text: modelData[0]; textColor: FluTheme.fontTertiaryColor; font.weight: Font.DemiBold }
                        FluText { text: modelData[1]; font.pixelSize: 15; font.weight: Font.DemiBold }
                    }
                    Repeater {
                        model: modelData[2]
                        RowLayout {
                            Layout.fillWidth: true
                            FluText { text: modelData[0]; textColor: FluTheme.fontSecondaryColor; Layout.preferredWidth: 70 }
                            FluText { text: modelData[1]; Layout.fillWidth: true }
                        }
                    }
                }
            }
        }
    }
}
