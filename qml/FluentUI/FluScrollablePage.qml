import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A page whose children stack in a column (a ColumnLayout whose spacing is
// the page's `spacing`, 0 by default: use Layout.* on the children) that
// scrolls vertically.
FluPage {
    id: control
    default property alias content: container.data
    readonly property alias flickable: flick
    spacing: 0

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.rightMargin: -control.rightPadding
        clip: true
        contentWidth: width
        contentHeight: container.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: FluScrollBar {}
        ColumnLayout {
            id: container
            width: flick.width - control.rightPadding
            spacing: control.spacing
        }
    }
}
