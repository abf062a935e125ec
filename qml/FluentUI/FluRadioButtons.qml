import QtQuick

// Lays out FluRadioButton children in a column (or a row) and keeps exactly
// one of them checked. currentIndex follows clicks and can be set.
Item {
    id: control
    default property alias buttons: layout.data
    property int currentIndex: -1
    property int spacing: 8
    property int orientation: Qt.Vertical
    property bool disabled: false
    property var _hooked: []

    implicitWidth: layout.implicitWidth
    implicitHeight: layout.implicitHeight

    function _buttons() {
        const result = []
        for (let i = 0; i < layout.children.length; ++i) {
            const child = layout.children[i]
            if (child && child.clickListener !== undefined && child.checked !== undefined)
                result.push(child)
        }
        return result
    }
    function _sync() {
        const list = _buttons()
        for (let i = 0; i < list.length; ++i) {
            if (list[i].checked !== (i === control.currentIndex))
                list[i].checked = (i === control.currentIndex)
            if (control.disabled)
                list[i].disabled = true
        }
    }
    function _hook() {
        const list = _buttons()
        let firstChecked = -1
        for (let i = 0; i < list.length; ++i) {
            const button = list[i]
            if (firstChecked < 0 && button.checked)
                firstChecked = i
            if (control._hooked.indexOf(button) >= 0)
                continue
            control._hooked = control._hooked.concat([button])
            button.clicked.connect(function() {
                const index = control._buttons().indexOf(button)
                if (index >= 0)
                    control.currentIndex = index
                control._sync()
            })
        }
        if (control.currentIndex < 0 && firstChecked >= 0)
            control.currentIndex = firstChecked
        _sync()
    }
    onCurrentIndexChanged: _sync()
    onDisabledChanged: _sync()
    Component.onCompleted: _hook()

    Grid {
        id: layout
        columns: control.orientation === Qt.Vertical ? 1 : Math.max(1, children.length)
        rowSpacing: control.spacing
        columnSpacing: control.orientation === Qt.Vertical ? 0 : control.spacing * 2
        onChildrenChanged: Qt.callLater(control._hook)
    }
}
