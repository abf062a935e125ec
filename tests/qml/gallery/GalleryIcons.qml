import QtQuick
import QtQuick.Layouts
import FluentUI 1.0

FluScrollablePage {
    objectName: "iconsPage"
    title: "图标"
    readonly property var names: [
        "Home", "Settings", "Bluetooth", "Contact", "GridView", "DeveloperTools", "StatusCircleOuter",
        "Document", "FolderOpen", "Folder", "Download", "Upload", "Ruler", "ChromeBack", "ChromeClose",
        "ChromeMinimize", "ChromeMaximize", "ChromeRestore", "GlobalNavButton", "Search", "Sync", "Reset",
        "Cancel", "Clear", "Brightness", "QuietHours", "ChevronDown", "ChevronUp", "ChevronLeft",
        "ChevronRight", "CheckMark", "Info", "Warning", "ErrorBadge", "Completed", "Add", "Remove",
        "Delete", "Save", "Play", "Pause", "Stop", "Link", "View", "Hide", "Lock", "More", "Copy", "Edit",
        "Clock", "Send", "Help", "Globe", "Plug", "Connected", "Disconnected", "Pin", "Filter", "Up",
        "Down", "LineChart", "Processing", "Record", "OpenInNewWindow", "Calendar", "Tag", "Flag", "Mail",
        "People"]
    FluFrame {
        Layout.fillWidth: true
        padding: 12
        Flow {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 6
            Repeater {
                model: names
                Rectangle {
                    width: 92; height: 64; radius: 6
                    color: area.containsMouse ? FluTheme.itemHoverColor : "transparent"
                    FluIcon { anchors.horizontalCenter: parent.horizontalCenter; y: 12; iconSource: FluentIcons[modelData]; iconSize: 20 }
                    FluText {
                        anchors.horizontalCenter: parent.horizontalCenter; y: 40; width: parent.width - 6
                        horizontalAlignment: Text.AlignHCenter; elide: Text.ElideRight
                        text: modelData; font.pixelSize: 11; textColor: FluTheme.fontSecondaryColor
                    }
                    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true }
                }
            }
        }
    }
}
