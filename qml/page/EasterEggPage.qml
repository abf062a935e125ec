import QtQuick
import FluentUI 1.0
import "../global"

// The engineering page set, on the back of the main window's card.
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
        items: ItemsHidden
        footerItems: ItemsHiddenFooter
        displayMode: GlobalModel.displayMode
        autoSuggestBox: FluAutoSuggestBox {
            placeholderText: "搜索隐藏工具"
            items: ItemsHidden.getSearchData()
            onItemClicked: (data) => ItemsHidden.startPageByItem(data)
        }

        Component.onCompleted: {
            ItemsHidden.navigationView = navView
            ItemsHiddenFooter.navigationView = navView
            ItemsHiddenFooter.hostRoot = root
            navView.imageLogo.visible = false
            navView.setCurrentIndex(0)
            if (Hc32BatchConnectTest.enabled) {
                navView.push(Qt.resolvedUrl(Hc32BatchConnectTest.targetPage === "local_calib_export"
                                            ? "Hc32LocalCalibExportPage.qml" : "Hc32BatchParamPage.qml"))
            }
        }
    }
}
