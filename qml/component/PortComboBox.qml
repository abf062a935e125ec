import QtQuick
import FluentUI 1.0

// The serial-port box of every page that acts on a port. It shows the port
// its service chose (`choice`, the service's SerialPortChoice), and writes a
// person's pick or typed name into it. The choice lives with the service, not
// with the page: the navigation makes a page anew while its service keeps its
// port, and the new page's box shows what the service chose or used.
//
// The box shows the choice whatever its list does (the page's refresh,
// another page refreshing a shared list, a rescan after a gone glove; a combo
// box on its own falls back to its first entry whenever its list is
// replaced):
//   - the entry that stands for the chosen port, while it is listed;
//   - a typed name (or a port an action named) as typed, also while it is
//     not listed;
//   - else no port: no entry, no text, and the page's action gets none.
// While nothing is chosen or proposed, the entry the box shows first is
// proposed (what the pages preselected before): a proposal only, which a
// page's preference step can still replace. A page's preference step writes
// the service's choice itself, only while nothing is chosen.
//
// The page's actions use portText, which is always what the box shows.
FluComboBox {
    id: box
    editable: true

    // The service's SerialPortChoice.
    property QtObject choice: null

    // What the page's actions use: what the box shows.
    readonly property string portText: box.editable ? String(box.editText).trim()
                                                    : (box.currentIndex >= 0 ? String(box.currentText).trim() : "")

    // Set while the box itself writes the choice (a typed name): the field
    // keeps what the person typed as they type it.
    property bool writing: false

    function entries() {
        const list = []
        for (let i = 0; i < box.count; ++i)
            list.push(box.textAt(i))
        return list
    }
    // Shows the choice in the list as it is now.
    function showChoice() {
        if (!box.choice || box.writing)
            return
        const list = box.entries()
        if (!box.choice.chosen && box.choice.port === "" && list.length > 0) {
            // Nothing chosen or proposed: the first entry, as a proposal.
            box.choice.propose(list[0], false)
            return // shown through the choice's change
        }
        const index = box.choice.indexIn(list)
        if (index >= 0) {
            if (box.currentIndex !== index)
                box.currentIndex = index
            if (box.editable && box.editText !== list[index])
                box.editText = list[index]
        } else {
            if (box.currentIndex !== -1)
                box.currentIndex = -1
            const shown = box.choice.typed ? box.choice.port : ""
            if (box.editable && box.editText !== shown)
                box.editText = shown
        }
    }
    // A name the person typed, as the field shows it (an entry Qt's inline
    // completion filled in included).
    function takeTyped() {
        if (!box.choice)
            return
        box.writing = true
        const list = box.entries()
        const text = String(box.editText)
        // A text that is an entry of the list (completed, or typed whole) is
        // that entry, picked; anything else a typed name.
        if (list.indexOf(text) >= 0)
            box.choice.pick(text)
        else
            box.choice.type(text)
        box.writing = false
    }

    onActivated: function(index) {
        if (box.choice)
            box.choice.pick(box.textAt(index))
    }
    // After the box has taken its new list (and fallen back to its first entry).
    onModelChanged: box.showChoice()
    onCountChanged: box.showChoice()
    onChoiceChanged: box.showChoice()
    Component.onCompleted: box.showChoice()

    Connections {
        target: box.choice
        function onPortChanged() { box.showChoice() }
        function onTypedChanged() { box.showChoice() }
        function onChosenChanged() { box.showChoice() }
    }
    // Taken once the keystroke has been handled whole: Qt's inline
    // completion fills the field in around the typed text, and what the
    // field shows then is what is kept.
    Connections {
        target: box.contentItem
        function onTextEdited() { Qt.callLater(box.takeTyped) }
    }
}
