pragma Singleton
import QtQuick
import FluentUI 1.0

// The footer of both hidden page sets: back to the main navigation.
NavigationList {
    id: list
    // The hidden set that is showing; it turns the card back.
    property var hostRoot: null

    FluPaneItemSeparator {}
    FluPaneItem {
        key: "back_main"
        title: "返回主界面"
        icon: FluentIcons.ChromeBack
        onTapListener: function() {
            if (list.hostRoot)
                list.hostRoot.flipBackRequested()
        }
    }
}
