import QtQuick
import QtQuick.Layouts
import FluentUI 1.0

// A page whose feature this build does not carry yet: its title, a heading
// and a note, and nothing that reaches a device.
FluScrollablePage {
    id: page
    property string heading: page.title
    property string note: "此功能在当前版本中尚未提供。"
    launchMode: FluPageType.SingleTask

    FluFrame {
        Layout.fillWidth: true
        padding: 24
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 10
            FluText {
                Layout.fillWidth: true
                text: page.heading
                font.pixelSize: 18
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            FluText {
                objectName: "placeholderNote"
                Layout.fillWidth: true
                text: page.note
                wrapMode: Text.Wrap
                textColor: FluTheme.fontSecondaryColor
            }
        }
    }
}
