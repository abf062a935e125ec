import QtQuick
import FluentUI 1.0

// A navigation list: the pane items of one navigation view. Tapping an item
// pushes its page on that view.
FluObject {
    id: list
    property var navigationView: null

    function pageUrl(fileName) {
        return Qt.resolvedUrl("../page/" + fileName)
    }
    function openPage(item) {
        if (list.navigationView && String(item.url) !== "")
            list.navigationView.push(item.url)
    }
    function pageItems() {
        const result = []
        for (let i = 0; i < list.children.length; ++i) {
            const child = list.children[i]
            if (child && child.paneKind === "item" && String(child.url) !== "")
                result.push(child)
        }
        return result
    }
    Component.onCompleted: {
        const items = list.pageItems()
        for (let i = 0; i < items.length; ++i) {
            const item = items[i]
            item.tap.connect(() => list.openPage(item))
        }
    }

    // Title and key of every page item of the list's view, for the search box.
    function getSearchData() {
        if (!list.navigationView)
            return []
        return list.navigationView.getItems()
            .filter(item => String(item.url) !== "")
            .map(item => ({ title: item.title, key: item.key }))
    }
    // Opens the page of a search result.
    function startPageByItem(data) {
        if (list.navigationView)
            list.navigationView.startPageByItem(data)
    }
}
