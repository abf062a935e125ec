import QtQuick
import FluentUI 1.0

// The box of a setting that the page's service keeps (a bit rate, classic CAN
// or CAN FD, ...): it shows the value held, holder[setting], as the page is
// made and whenever the value changes, and writes a person's pick into it.
// The page's actions pass the held value, never the box's own, so a page
// made anew shows, and acts on, what its service holds or last used. A pick
// the holder refuses (the setting is in use) leaves the held value shown; a
// value no entry stands for shows no entry.
FluComboBox {
    id: box

    // The object that keeps the setting, and the setting's property name.
    property QtObject holder: null
    property string setting: ""
    // The value each entry stands for, in the entries' order; by default the
    // entry's text (compared without regard to case).
    property var values: null

    readonly property var heldValue: box.holder && box.setting !== "" ? box.holder[box.setting] : undefined

    function valueAt(index) {
        return box.values ? box.values[index] : box.textAt(index)
    }
    function indexOfValue(value) {
        if (value === undefined || value === null)
            return -1
        if (box.values)
            return box.values.indexOf(value)
        return box.find(String(value), Qt.MatchFixedString)
    }
    function showHeld() {
        box.currentIndex = box.indexOfValue(box.heldValue)
    }

    onActivated: function(index) {
        box.holder[box.setting] = box.valueAt(index)
        box.showHeld()
    }
    onHeldValueChanged: box.showHeld()
    // The entries come with the model, which may be set after the value.
    onCountChanged: box.showHeld()
    Component.onCompleted: box.showHeld()
}
