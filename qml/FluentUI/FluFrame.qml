import QtQuick
import QtQuick.Controls.Basic

// A card: a white (dark: raised grey) surface with a thin border.
Frame {
    id: control
    property color color: FluTheme.frameColor
    property color borderColor: FluTheme.frameBorderColor
    property int borderWidth: 1
    property int radius: 6
    padding: 0
    font.family: FluTextStyle.family
    font.pixelSize: 13
    background: Rectangle {
        color: control.color
        radius: control.radius
        border.color: control.borderColor
        border.width: control.borderWidth
    }
}
