import QtQuick
import QtQuick.Controls.Basic

// A button that is only its text, in the accent colour.
FluButton {
    id: control
    normalColor: "transparent"
    hoverColor: FluTheme.itemHoverColor
    pressColor: FluTheme.itemPressColor
    disableColor: "transparent"
    borderColor: "transparent"
    textColor: !enabled ? FluTheme.fontDisabledColor : down ? FluTheme.primaryPressColor : FluTheme.primaryColor
    horizontalPadding: 8
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
}
