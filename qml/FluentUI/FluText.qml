import QtQuick

// Every text of the window: plain text, whatever it holds. A name, version or
// line that a device, a server or a file brings can hold markup ("<img src=…>",
// "<b>…"); laid out as rich text it would fetch what it names and show what it
// pretends. A text the program styles itself sets textFormat and escapes every
// outside part it puts in.
Text {
    textFormat: Text.PlainText
    property color textColor: FluTheme.fontPrimaryColor
    color: enabled ? textColor : FluTheme.fontDisabledColor
    font.family: FluTextStyle.family
    font.pixelSize: 13
    renderType: FluTheme.nativeText ? Text.NativeRendering : Text.QtRendering
    linkColor: FluTheme.primaryColor
}
