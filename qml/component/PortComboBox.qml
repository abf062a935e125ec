import QtQuick
import FluentUI 1.0

// An editable serial-port box whose list changes under it (a refresh, a glove
// plugged in or pulled out). A combo box falls back to its first entry when
// its list is replaced; this one keeps the port that was chosen - picked from
// the list, typed, or chosen by the page through choosePort() - while that
// port is still listed. A typed name that is not listed stays typed.
//
// heldPort, when not empty, is the port the page's service holds: the box
// shows that one whatever was chosen before, and keeps it once released.
FluComboBox {
    id: box
    editable: true

    property string heldPort: ""
    // The entry or name chosen last, and whether it stays in the box when
    // it is not listed (typed, or held by the service).
    property string chosenPort: ""
    property bool keepUnlisted: false

    // The port name of an entry "NAME # description" (or of a bare name),
    // read exactly as listEntryName (link/ListEntryName.h) reads it.
    function portNameOf(text) {
        const trimmed = String(text).trim()
        const cut = trimmed.indexOf(" # ")
        return cut > 0 ? trimmed.substring(0, cut).trim() : trimmed
    }
    function indexOfPort(text) {
        const name = box.portNameOf(text)
        if (name === "")
            return -1
        for (let i = 0; i < box.count; ++i) {
            if (box.portNameOf(box.textAt(i)) === name)
                return i
        }
        return -1
    }
    // Chooses a port by its entry or name: selected now if listed, and kept
    // across later changes of the list.
    function choosePort(text) {
        box.chosenPort = String(text)
        box.keepUnlisted = false
        box.showChosen()
    }
    function showChosen() {
        if (box.chosenPort === "")
            return
        const index = box.indexOfPort(box.chosenPort)
        if (index >= 0) {
            box.currentIndex = index
            box.editText = box.textAt(index)
        } else if (box.keepUnlisted) {
            box.editText = box.chosenPort
        }
    }

    onActivated: function(index) {
        box.chosenPort = box.textAt(index)
        box.keepUnlisted = false
    }
    function takeHeldPort() {
        if (box.heldPort === "")
            return
        box.chosenPort = box.heldPort
        box.keepUnlisted = true
        box.showChosen()
    }

    onModelChanged: box.showChosen()
    onHeldPortChanged: box.takeHeldPort()
    Component.onCompleted: box.takeHeldPort()

    Connections {
        target: box.contentItem
        function onTextEdited() {
            box.chosenPort = box.contentItem.text
            box.keepUnlisted = true
        }
    }
}
