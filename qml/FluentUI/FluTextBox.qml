import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// A one-line text field. Enter (or Return) emits commit(text).
// Built on the template, with a placeholder of its own: the style's
// placeholder would guess rich text from placeholderText.
T.TextField {
    id: control
    property bool disabled: false
    property int iconSource: 0            // icon at the right end; a click emits iconClicked
    property bool cleanEnabled: true       // a small clear button while there is text
    property color textColor: FluTheme.fontPrimaryColor
    readonly property alias iconPressed: iconButton.pressed
    signal commit(string text)
    signal iconClicked()

    enabled: !disabled
    font.family: FluTextStyle.family
    font.pixelSize: 13
    color: enabled ? textColor : FluTheme.fontDisabledColor
    placeholderTextColor: enabled ? FluTheme.fontTertiaryColor : FluTheme.fontDisabledColor
    selectionColor: Qt.rgba(FluTheme.primaryColor.r, FluTheme.primaryColor.g, FluTheme.primaryColor.b, 0.35)
    selectedTextColor: color
    selectByMouse: true
    verticalAlignment: TextInput.AlignVCenter
    leftPadding: 10
    rightPadding: 10 + (clearButton.visible ? 26 : 0) + (iconButton.visible ? 26 : 0)
    topPadding: 0
    bottomPadding: 0
    implicitWidth: 240
    implicitHeight: 32
    background: FluInputBackground { inputItem: control }
    onAccepted: control.commit(control.text)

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

    FluIconButton {
        id: clearButton
        anchors.right: iconButton.visible ? iconButton.left : parent.right
        anchors.rightMargin: iconButton.visible ? 0 : 4
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        iconSize: 10
        iconSource: FluentIcons.ChromeClose
        iconColor: FluTheme.fontSecondaryColor
        focusPolicy: Qt.NoFocus
        visible: control.cleanEnabled && control.enabled && !control.readOnly && control.text !== ""
                 && (control.activeFocus || control.hovered)
        onClicked: {
            control.clear()
            control.forceActiveFocus()
        }
    }
    FluIconButton {
        id: iconButton
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        iconSize: 13
        iconSource: control.iconSource
        iconColor: FluTheme.fontSecondaryColor
        focusPolicy: Qt.NoFocus
        visible: control.iconSource !== 0
        onClicked: control.iconClicked()
    }
}
