import QtQuick

// Read-only text the user can select and copy.
TextEdit {
    property color textColor: FluTheme.fontPrimaryColor
    readOnly: true
    textFormat: TextEdit.PlainText // it shows what a device gave: never markup
    selectByMouse: true
    selectByKeyboard: true
    activeFocusOnPress: true
    color: textColor
    selectionColor: Qt.rgba(FluTheme.primaryColor.r, FluTheme.primaryColor.g, FluTheme.primaryColor.b, 0.35)
    selectedTextColor: color
    font.family: FluTextStyle.family
    font.pixelSize: 13
    renderType: FluTheme.nativeText ? Text.NativeRendering : Text.QtRendering
    wrapMode: TextEdit.NoWrap
}
