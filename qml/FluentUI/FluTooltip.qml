import QtQuick
import QtQuick.Controls.Basic

ToolTip {
    id: control
    delay: 600
    padding: 8
    topPadding: 5
    bottomPadding: 5
    font.family: FluTextStyle.family
    font.pixelSize: 12
    contentItem: FluText {
        text: control.text
        font: control.font
        wrapMode: Text.Wrap
        textColor: FluTheme.fontPrimaryColor
    }
    background: Rectangle {
        color: FluTheme.popupColor
        border.color: FluTheme.popupBorderColor
        radius: 4
        FluShadow { radius: 4; elevation: 3 }
    }
}
