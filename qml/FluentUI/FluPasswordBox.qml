import QtQuick
import QtQuick.Controls.Basic

// A text field that hides what is typed; the eye button shows it while pressed.
TextField {
    id: control
    property bool disabled: false
    property color textColor: FluTheme.fontPrimaryColor
    signal commit(string text)

    enabled: !disabled
    echoMode: revealButton.pressed ? TextInput.Normal : TextInput.Password
    passwordCharacter: "\u2022"
    font.family: FluTextStyle.family
    font.pixelSize: 13
    color: enabled ? textColor : FluTheme.fontDisabledColor
    placeholderTextColor: enabled ? FluTheme.fontTertiaryColor : FluTheme.fontDisabledColor
    selectionColor: Qt.rgba(FluTheme.primaryColor.r, FluTheme.primaryColor.g, FluTheme.primaryColor.b, 0.35)
    selectedTextColor: color
    selectByMouse: true
    verticalAlignment: TextInput.AlignVCenter
    leftPadding: 10
    rightPadding: 10 + (revealButton.visible ? 26 : 0)
    topPadding: 0
    bottomPadding: 0
    implicitWidth: 240
    implicitHeight: 32
    background: FluInputBackground { inputItem: control }
    onAccepted: control.commit(control.text)

    FluIconButton {
        id: revealButton
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        iconSize: 14
        iconSource: FluentIcons.View
        iconColor: FluTheme.fontSecondaryColor
        focusPolicy: Qt.NoFocus
        visible: control.enabled && control.text !== ""
    }
}
