import QtQuick

// One entry of a navigation list. Tapping it emits tap(), unless
// onTapListener is set, in which case only the listener runs.
QtObject {
    id: control
    readonly property string paneKind: "item"
    property string key: ""
    property string title: ""
    property int icon: 0                 // a FluentIcons value; 0 shows none
    property Component iconDelegate      // drawn icon used instead of `icon`
    property bool iconVisible: true
    property url url                     // page opened by the item (used to mark the item of the current page)
    property bool disabled: false
    property int count: 0                // small badge number, hidden at 0
    property var extra
    property var onTapListener
    signal tap()

    Component.onCompleted: {
        if (control.key === "")
            control.key = "item-" + Math.random().toString(36).slice(2, 10)
    }
}
