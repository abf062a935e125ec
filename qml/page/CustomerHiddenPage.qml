import QtQuick
import FluentUI 1.0
import "../global"

// The customer page set, on the back of the main window's card.
Item {
    id: root
    signal flipBackRequested()

    Rectangle {
        anchors.fill: parent
        // Light as the page sets have always been; the dark theme's own
        // background keeps the pane's light icons readable.
        color: FluTheme.dark ? FluTheme.windowBackgroundColor : "#F7FAFC"
    }

    FluNavigationView {
        id: navView
        anchors.fill: parent
        // Below the card's own back and reload buttons.
        topPadding: 36
        pageMode: FluNavigationViewType.Stack
        items: ItemsCustomerHidden
        footerItems: ItemsHiddenFooter
        displayMode: GlobalModel.displayMode
        autoSuggestBox: FluAutoSuggestBox {
            placeholderText: "搜索客户工具"
            items: ItemsCustomerHidden.getSearchData()
            onItemClicked: (data) => ItemsCustomerHidden.startPageByItem(data)
        }

        Component.onCompleted: {
            ItemsCustomerHidden.navigationView = navView
            ItemsHiddenFooter.navigationView = navView
            ItemsHiddenFooter.hostRoot = root
            navView.imageLogo.visible = false
            navView.setCurrentIndex(0)
        }
    }
}
