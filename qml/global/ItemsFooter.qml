pragma Singleton
import QtQuick
import FluentUI 1.0

// The footer of the main navigation list.
NavigationList {
    id: list

    FluPaneItemSeparator {}
    FluPaneItem {
        key: "settings"
        title: "设置"
        icon: FluentIcons.Settings
        url: list.pageUrl("SettingsPage.qml")
    }
}
