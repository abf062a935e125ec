import QtQuick
import QtQuick.Controls.Basic

// A text box that lists the entries of `items` matching what is typed.
// Each entry is an object with at least `title`; choosing one emits
// itemClicked(entry). The default filter keeps the entries whose title
// contains the text, ignoring case.
FluTextBox {
    id: control
    property var items: []
    property string emptyText: "没有找到结果"
    property int autoSuggestBoxReplacement: FluentIcons.Search
    property var filter: function(item) {
        return String(item.title).toLowerCase().indexOf(control.text.toLowerCase()) !== -1
    }
    readonly property var filteredItems: {
        const source = control.items ? control.items : []
        if (control.text === "")
            return []
        const result = []
        for (let i = 0; i < source.length; ++i) {
            if (control.filter(source[i]))
                result.push(source[i])
        }
        return result
    }
    readonly property alias suggestionsVisible: suggestions.visible
    signal itemClicked(var data)
    signal handleClicked()

    iconSource: autoSuggestBoxReplacement
    onIconClicked: control.handleClicked()

    property bool _choosing: false

    function updateText(text) {
        control._choosing = true
        control.text = text
        control._choosing = false
        suggestions.close()
    }
    function choose(index) {
        if (index < 0 || index >= control.filteredItems.length)
            return
        const data = control.filteredItems[index]
        control.updateText(String(data.title))
        control.itemClicked(data)
    }

    onTextChanged: {
        if (control._choosing)
            return
        list.currentIndex = 0
        if (control.text !== "" && control.activeFocus)
            suggestions.open()
        else
            suggestions.close()
    }
    onActiveFocusChanged: {
        if (!control.activeFocus)
            suggestions.close()
    }
    Keys.onDownPressed: {
        if (!suggestions.visible && control.text !== "")
            suggestions.open()
        list.currentIndex = Math.min(list.currentIndex + 1, list.count - 1)
    }
    Keys.onUpPressed: list.currentIndex = Math.max(list.currentIndex - 1, 0)
    Keys.onEscapePressed: suggestions.close()
    onCommit: {
        if (suggestions.visible && list.count > 0)
            control.choose(Math.max(0, list.currentIndex))
    }

    Popup {
        id: suggestions
        y: control.height + 4
        width: control.width
        padding: 4
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
        implicitHeight: Math.min(list.count > 0 ? list.contentHeight : 36, 8 * 34) + topPadding + bottomPadding
        background: Rectangle {
            color: FluTheme.popupColor
            border.color: FluTheme.popupBorderColor
            radius: 6
            FluShadow { radius: 6; elevation: 5 }
        }
        contentItem: Item {
            ListView {
                id: list
                anchors.fill: parent
                clip: true
                model: control.filteredItems
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: FluScrollBar {}
                delegate: ItemDelegate {
                    id: entry
                    width: list.width
                    height: 34
                    hoverEnabled: true
                    padding: 0
                    leftPadding: 12
                    contentItem: FluText {
                        text: modelData.title
                        elide: Text.ElideRight
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 4
                        color: entry.down ? FluTheme.itemPressColor
                              : (entry.hovered || list.currentIndex === index) ? FluTheme.itemHoverColor : "transparent"
                    }
                    onClicked: control.choose(index)
                }
            }
            FluText {
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                visible: list.count === 0
                text: control.emptyText
                textColor: FluTheme.fontSecondaryColor
            }
        }
    }
}
