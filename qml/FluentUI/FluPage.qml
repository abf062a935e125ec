import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window

// A page of a FluNavigationView. The header shows `title` (hidden when the
// title is empty); set `header: Item {}` for a page without header.
Page {
    id: control
    property int launchMode: FluPageType.SingleTop
    property bool animationEnabled: FluTheme.animationEnabled
    property var argument: ({})

    leftPadding: 24
    rightPadding: 24
    bottomPadding: 16
    topPadding: 0
    font.family: FluTextStyle.family
    font.pixelSize: 13
    background: Item {}
    header: Item {
        implicitHeight: control.title === "" ? 0 : 60
        visible: control.title !== ""
        FluText {
            anchors.left: parent.left
            anchors.leftMargin: control.leftPadding
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 14
            text: control.title
            font.pixelSize: 24
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
    }

    // Short notices at the top of the window (forwarded to the FluWindow).
    function showSuccess(text, duration, moremsg) { return _notify("showSuccess", text, duration, moremsg) }
    function showInfo(text, duration, moremsg) { return _notify("showInfo", text, duration, moremsg) }
    function showWarning(text, duration, moremsg) { return _notify("showWarning", text, duration, moremsg) }
    function showError(text, duration, moremsg) { return _notify("showError", text, duration, moremsg) }
    function _notify(kind, text, duration, moremsg) {
        const win = control.Window.window
        if (win && typeof win[kind] === "function")
            return win[kind](text, duration, moremsg)
        console.log(text)
        return null
    }
}
