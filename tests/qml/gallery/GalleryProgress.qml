import QtQuick
import QtQuick.Layouts
import FluentUI 1.0

FluScrollablePage {
    objectName: "progressPage"
    title: "Progress 进度"
    spacing: 14
    FluFrame {
        Layout.fillWidth: true
        padding: 20
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 16
            RowLayout {
                FluText { text: "整体进度"; font.weight: Font.DemiBold }
                Item { Layout.fillWidth: true }
                FluText { text: "62%"; textColor: FluTheme.primaryColor; font.weight: Font.DemiBold }
            }
            FluProgressBar { Layout.fillWidth: true; value: 0.62 }
            FluProgressBar { Layout.fillWidth: true; value: 0.35; progressVisible: true }
            FluProgressBar { objectName: "busyBar"; Layout.fillWidth: true; indeterminate: true }
            RowLayout {
                spacing: 28
                FluProgressRing { value: 0.62; progressVisible: true }
                FluProgressRing { objectName: "busyRing"; indeterminate: true }
                FluProgressRing { value: 1.0; width: 32; height: 32; strokeWidth: 4 }
            }
        }
    }
}
