import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import FluentUI 1.0

FluScrollablePage {
    id: page
    objectName: "settingsPage"
    title: "设置"
    launchMode: FluPageType.SingleInstance
    spacing: 14
    readonly property var hostWindow: Window.window
    FluFrame {
        Layout.fillWidth: true
        padding: 18
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 12
            FluText { text: "导航栏显示模式"; font.weight: Font.DemiBold }
            FluRadioButtons {
                objectName: "displayModeRadios"
                spacing: 10
                Repeater {
                    model: [{ title: "展开", mode: FluNavigationViewType.Open },
                            { title: "紧凑", mode: FluNavigationViewType.Compact },
                            { title: "最小", mode: FluNavigationViewType.Minimal },
                            { title: "自动", mode: FluNavigationViewType.Auto }]
                    FluRadioButton {
                        text: modelData.title
                        checked: page.hostWindow && page.hostWindow.displayMode === modelData.mode
                        clickListener: function() { page.hostWindow.displayMode = modelData.mode }
                    }
                }
            }
            FluDivider { Layout.fillWidth: true }
            FluCheckBox {
                objectName: "systemBarBox"
                text: "使用系统标题栏"
                checked: FluApp.useSystemAppBar
                clickListener: function() { page.hostWindow.plainDialog.open() }
            }
            FluToggleSwitch {
                text: "深色主题"
                checked: FluTheme.dark
                clickListener: function() { FluTheme.darkMode = FluTheme.dark ? FluThemeType.Light : FluThemeType.Dark }
            }
        }
    }
}
