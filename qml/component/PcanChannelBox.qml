import QtQuick
import FluentUI 1.0

// The PCAN channel box of a CAN page. It lists the service's channels and
// shows the one chosen, which the service keeps by its name (chosenChannel):
// a scan that no longer lists it leaves the box without a choice, one that
// lists it again shows it again. (A combo box on its own falls back to its
// first entry whenever its list is replaced, which would move the page to a
// channel nobody chose.) Picking an entry makes it the chosen channel. While
// there is no choice, the first channel listed is taken, as the page opens
// or once a scan finds one.
//
// The page's actions pass service.chosenChannel, never the box's text.
FluComboBox {
    id: box

    // The page's service: channelOptions, chosenChannel, chosenChannelIndex.
    property QtObject service: null

    model: box.service ? box.service.channelOptions : []

    function showChoice() {
        if (!box.service)
            return
        const options = box.service.channelOptions
        if (box.service.chosenChannel === "" && options.length > 0)
            box.service.chosenChannel = options[0]
        box.currentIndex = box.service.chosenChannelIndex
    }

    onActivated: function(index) { box.service.chosenChannel = box.textAt(index) }
    // After the box has taken its new list (and fallen back to its first entry).
    onModelChanged: box.showChoice()
    Component.onCompleted: box.showChoice()

    Connections {
        target: box.service
        function onChosenChannelIndexChanged() { box.showChoice() }
    }
}
