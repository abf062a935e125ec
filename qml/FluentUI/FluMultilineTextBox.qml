import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// A multi-line text area (logs, notes). Put it in a ScrollView to scroll.
// Built on the template, with a placeholder of its own: the style's
// placeholder would guess rich text from placeholderText.
T.TextArea {
    id: control
    property bool disabled: false
    property color textColor: FluTheme.fontPrimaryColor
    signal commit(string text)

    enabled: !disabled
    textFormat: TextEdit.PlainText // logs and lines a device gave: never markup
    font.family: FluTextStyle.family
    font.pixelSize: 13
    color: enabled ? textColor : FluTheme.fontDisabledColor
    placeholderTextColor: enabled ? FluTheme.fontTertiaryColor : FluTheme.fontDisabledColor
    selectionColor: Qt.rgba(FluTheme.primaryColor.r, FluTheme.primaryColor.g, FluTheme.primaryColor.b, 0.35)
    selectedTextColor: color
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    padding: 8
    leftPadding: 10
    rightPadding: 10
    implicitWidth: 240
    implicitHeight: 80
    background: FluInputBackground { inputItem: control }

    FluText {
        x: control.leftPadding
        y: control.topPadding
        width: control.width - (control.leftPadding + control.rightPadding)
        height: control.height - (control.topPadding + control.bottomPadding)
        text: control.placeholderText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: control.verticalAlignment
        visible: !control.length && !control.preeditText && (!control.activeFocus || control.horizontalAlignment !== Qt.AlignHCenter)
        elide: Text.ElideRight
        renderType: control.renderType
    }
    Keys.onPressed: (event) => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && (event.modifiers & Qt.ControlModifier)) {
            control.commit(control.text)
            event.accepted = true
        }
    }
}
