import QtQuick
import QtQuick.Controls.Basic

// A multi-line text area (logs, notes). Put it in a ScrollView to scroll.
TextArea {
    id: control
    property bool disabled: false
    property color textColor: FluTheme.fontPrimaryColor
    signal commit(string text)

    enabled: !disabled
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
    Keys.onPressed: (event) => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && (event.modifiers & Qt.ControlModifier)) {
            control.commit(control.text)
            event.accepted = true
        }
    }
}
