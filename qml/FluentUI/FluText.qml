import QtQuick

Text {
    property color textColor: FluTheme.fontPrimaryColor
    color: enabled ? textColor : FluTheme.fontDisabledColor
    font.family: FluTextStyle.family
    font.pixelSize: 13
    renderType: FluTheme.nativeText ? Text.NativeRendering : Text.QtRendering
    linkColor: FluTheme.primaryColor
}
