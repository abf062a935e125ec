import QtQuick
import FluentUI 1.0

// The serial-port box of every page that acts on a port. Its list changes
// under it (the page's refresh, another page refreshing a shared list, a
// rescan after a gone glove), and a combo box on its own falls back to its
// first entry whenever its list is replaced, which would move the page's
// next action to a port nobody chose. This one keeps the port chosen by its
// name, whatever the list does:
//   - picked from the list, typed (an editable box), chosen by the page
//     (choosePort: its preference step), or held by its service (heldPort);
//   - while nothing was chosen, the entry the box shows as its list comes is
//     taken, as the page opens or once a refresh finds ports;
//   - while the chosen port is not listed the box shows no port (no entry,
//     no text), never another entry; listed again, it is shown again. A
//     typed name that is not listed stays as typed.
//
// The page's actions use portText: the chosen port while it is listed (or
// typed), else the empty text, which each action refuses with the page's own
// words.
FluComboBox {
    id: box
    editable: true

    // The port the page's service holds, when not empty: the box shows that
    // one whatever was chosen before, and keeps it once released.
    property string heldPort: ""
    // The entry or name chosen last; empty while there is none.
    property string chosenPort: ""
    // Whether a choice was made (picked, typed, chosen by the page or held),
    // as against the first entry taken while there was none.
    property bool hasChoice: false
    // Whether the choice stays shown while it is not listed (typed or held).
    property bool keepUnlisted: false

    // What the page's actions use.
    readonly property string portText: box.editable ? String(box.editText).trim()
                                                    : (box.currentIndex >= 0 ? String(box.currentText).trim() : "")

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
    // Chooses a port by its entry or name (the page's preference step):
    // shown now if listed, and kept across later changes of the list.
    function choosePort(text) {
        box.chosenPort = String(text)
        box.hasChoice = true
        box.keepUnlisted = false
        box.showChosen()
    }
    // A name the page writes into the box as if typed: kept, and used, also
    // while it is not listed.
    function typePort(text) {
        box.chosenPort = String(text)
        box.hasChoice = true
        box.keepUnlisted = true
        box.showChosen()
    }
    // Shows the chosen port in the list as it is now.
    function showChosen() {
        if (!box.hasChoice && box.chosenPort === "") {
            // Nothing chosen yet: the entry shown is taken.
            if (box.currentIndex >= 0)
                box.chosenPort = box.textAt(box.currentIndex)
            return
        }
        const index = box.indexOfPort(box.chosenPort)
        if (index >= 0) {
            box.currentIndex = index
            if (box.editable)
                box.editText = box.textAt(index)
        } else {
            box.currentIndex = -1
            if (box.editable)
                box.editText = box.keepUnlisted ? box.chosenPort : ""
        }
    }
    function takeHeldPort() {
        if (box.heldPort === "")
            return
        box.chosenPort = box.heldPort
        box.hasChoice = true
        box.keepUnlisted = true
        box.showChosen()
    }

    onActivated: function(index) {
        box.chosenPort = box.textAt(index)
        box.hasChoice = true
        box.keepUnlisted = false
    }
    // After the box has taken its new list (and fallen back to its first entry).
    onModelChanged: box.showChosen()
    onHeldPortChanged: box.takeHeldPort()
    Component.onCompleted: {
        box.takeHeldPort()
        box.showChosen()
    }

    Connections {
        target: box.contentItem
        function onTextEdited() {
            box.chosenPort = box.contentItem.text
            box.hasChoice = true
            box.keepUnlisted = true
        }
    }
}
