import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The navigation frame of a window: a top bar (back, menu, logo, title),
// a pane with a search box, the `items` and the `footerItems` (FluObjects
// holding FluPaneItem, FluPaneItemSeparator and FluPaneItemHeader), and the
// page area. In stack mode pages are pushed on a stack and the back button
// pops them; in no-stack mode a push replaces the page.
Item {
    id: control
    property var items
    property var footerItems
    property int pageMode: FluNavigationViewType.Stack
    property int displayMode: FluNavigationViewType.Auto
    property url logo
    property string title: ""
    property Component autoSuggestBox
    property Component actionItem          // shown at the right end of the top bar
    property int topPadding: 0
    property int navWidth: 280
    property int navCompactWidth: 48
    property int cellHeight: 38
    property int topBarHeight: 44
    readonly property alias buttonBack: btnBack
    readonly property alias buttonMenu: btnMenu
    readonly property alias imageLogo: imageLogo
    readonly property alias textTitle: textTitle
    readonly property int currentDisplayMode: displayMode !== FluNavigationViewType.Auto ? displayMode
        : (width >= 1008 ? FluNavigationViewType.Open
                         : (width >= 641 ? FluNavigationViewType.Compact : FluNavigationViewType.Minimal))
    readonly property bool paneOpen: currentDisplayMode === FluNavigationViewType.Open || d.overlayOpen
    readonly property int depth: d.urls.length
    readonly property var currentPage: pageMode === FluNavigationViewType.Stack ? stack.currentItem : pageLoader.item
    readonly property var autoSuggestBoxItem: searchLoader.item
    signal logoClicked()

    // ---- public functions ----

    // Opens the page at url (a full URL: use Qt.resolvedUrl for files beside yours).
    // Returns the page, or null when it cannot be loaded.
    function push(url, argument) {
        const key = d.urlKey(url)
        if (control.pageMode === FluNavigationViewType.NoStack) {
            const props = argument === undefined ? {} : { argument: argument }
            pageLoader.setSource(key, props)
            if (pageLoader.status === Loader.Error || !pageLoader.item) {
                console.warn("FluNavigationView: cannot load page " + key)
                return null
            }
            d.urls = [key]
            d.syncSelection()
            return pageLoader.item
        }
        const existing = d.urls.lastIndexOf(key)
        if (existing >= 0) {
            const page = stack.get(existing, StackView.DontLoad)
            const mode = page && page.launchMode !== undefined ? page.launchMode : FluPageType.Standard
            if (existing === d.urls.length - 1 && mode !== FluPageType.Standard) {
                d.syncSelection()
                return page
            }
            if (mode === FluPageType.SingleTask || mode === FluPageType.SingleInstance) {
                stack.pop(page)   // the depth handler below trims the url list
                return page
            }
        }
        const component = Qt.createComponent(key, Component.PreferSynchronous)
        if (component.status !== Component.Ready) {
            console.warn("FluNavigationView: cannot load page " + key + ": " + component.errorString())
            return null
        }
        const props = argument === undefined ? {} : { argument: argument }
        const page = stack.push(component, props)
        if (!page) {
            console.warn("FluNavigationView: cannot create page " + key)
            return null
        }
        d.urls = d.urls.concat([key])
        d.syncSelection()
        return page
    }
    // Goes one page back (stack mode).
    function back() {
        if (control.pageMode !== FluNavigationViewType.Stack || stack.depth <= 1)
            return false
        stack.pop()   // the depth handler below trims the url list
        return true
    }
    // Taps the entry at index: the entries of `items` first, then those of
    // `footerItems`, separators and headers counted too.
    function setCurrentIndex(index) {
        const all = d.mainEntries.concat(d.footerEntries)
        if (index < 0 || index >= all.length)
            return
        const entry = all[index]
        if (entry && entry.paneKind === "item")
            d.activate(entry)
    }
    // Index (as for setCurrentIndex) of the marked entry, -1 when none.
    function getCurrentIndex() {
        const all = d.mainEntries.concat(d.footerEntries)
        return d.selected ? all.indexOf(d.selected) : -1
    }
    function getCurrentUrl() {
        return d.urls.length > 0 ? d.urls[d.urls.length - 1] : ""
    }
    // Every FluPaneItem of `items`, then of `footerItems`.
    function getItems() {
        return d.mainEntries.concat(d.footerEntries).filter(e => e && e.paneKind === "item")
    }
    // Taps the item whose key equals data.key (data as given by a search box entry).
    function startPageByItem(data) {
        if (!data)
            return
        const list = control.getItems()
        for (let i = 0; i < list.length; ++i) {
            if (list[i].key === data.key) {
                d.activate(list[i])
                return
            }
        }
    }
    // Opens or closes the pane over the page in compact and minimal mode.
    function setPaneOverlay(open) {
        d.overlayOpen = open && control.currentDisplayMode !== FluNavigationViewType.Open
    }

    // ---- internals ----

    QtObject {
        id: d
        property var urls: []
        property var selected: null
        property bool overlayOpen: false
        readonly property var mainEntries: control.items ? control._entriesOf(control.items) : []
        readonly property var footerEntries: control.footerItems ? control._entriesOf(control.footerItems) : []
        readonly property int basePaneWidth: control.currentDisplayMode === FluNavigationViewType.Open ? control.navWidth
                                           : control.currentDisplayMode === FluNavigationViewType.Compact ? control.navCompactWidth : 0

        function urlKey(url) {
            return String(url)
        }
        function activate(item) {
            if (!item || item.disabled)
                return
            if (typeof item.onTapListener === "function") {
                item.onTapListener()
            } else {
                if (String(item.url) !== "")
                    d.selected = item
                item.tap()
            }
            if (control.currentDisplayMode !== FluNavigationViewType.Open)
                d.overlayOpen = false
        }
        function syncSelection() {
            const top = control.getCurrentUrl()
            if (top === "")
                return
            const list = control.getItems()
            for (let i = 0; i < list.length; ++i) {
                if (String(list[i].url) === top) {
                    d.selected = list[i]
                    return
                }
            }
        }
    }
    function _entriesOf(holder) {
        const result = []
        const children = holder.children
        for (let i = 0; i < children.length; ++i) {
            if (children[i] && children[i].paneKind !== undefined)
                result.push(children[i])
        }
        return result
    }
    onCurrentDisplayModeChanged: d.overlayOpen = false
    Connections {
        // a page that pops itself through its StackView keeps the url list in step
        target: stack
        function onDepthChanged() {
            if (d.urls.length > stack.depth) {
                d.urls = d.urls.slice(0, stack.depth)
                d.syncSelection()
            }
        }
    }

    // ---- top bar ----
    Item {
        id: topBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: control.topBarHeight + control.topPadding
        z: 3
        Row {
            anchors.left: parent.left
            anchors.leftMargin: 8
            y: control.topPadding + Math.round((control.topBarHeight - 30) / 2)
            spacing: 4
            FluIconButton {
                id: btnBack
                width: 32
                height: 30
                iconSource: FluentIcons.ChromeBack
                iconSize: 14
                text: "返回"
                visible: control.pageMode === FluNavigationViewType.Stack
                disabled: control.depth <= 1
                onClicked: control.back()
            }
            FluIconButton {
                id: btnMenu
                width: 32
                height: 30
                iconSource: FluentIcons.GlobalNavButton
                iconSize: 15
                text: "导航"
                visible: control.currentDisplayMode !== FluNavigationViewType.Open
                onClicked: d.overlayOpen = !d.overlayOpen
            }
            Item {
                // No `visible: imageLogo.visible` here: the logo sits inside this
                // item, so once an ancestor hid them both neither came back.
                width: imageLogo.visible ? 28 : 0
                height: 30
                Image {
                    id: imageLogo
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    sourceSize: Qt.size(40, 40)
                    fillMode: Image.PreserveAspectFit
                    source: control.logo
                    visible: String(control.logo) !== ""
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -4
                        cursorShape: Qt.PointingHandCursor
                        onClicked: control.logoClicked()
                    }
                }
            }
            FluText {
                id: textTitle
                anchors.verticalCenter: parent.verticalCenter
                leftPadding: 2
                text: control.title
                visible: text !== ""
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
        }
        Loader {
            anchors.right: parent.right
            anchors.rightMargin: 8
            y: control.topPadding + Math.round((control.topBarHeight - height) / 2)
            sourceComponent: control.actionItem
        }
    }

    // ---- page area ----
    Rectangle {
        id: pageArea
        anchors.left: parent.left
        anchors.leftMargin: d.basePaneWidth
        anchors.right: parent.right
        anchors.top: topBar.bottom
        anchors.bottom: parent.bottom
        color: FluTheme.contentBackgroundColor
        radius: 8
        border.color: FluTheme.contentBorderColor
        border.width: 1
        Behavior on anchors.leftMargin { enabled: FluTheme.animationEnabled; NumberAnimation { duration: 160; easing.type: Easing.OutCubic } }
        // square off every corner but the top-left one
        Rectangle { anchors.right: parent.right; anchors.top: parent.top; width: 10; height: 10; color: parent.color
            Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: FluTheme.contentBorderColor } }
        Rectangle { anchors.left: parent.left; anchors.bottom: parent.bottom; width: 10; height: 10; color: parent.color
            Rectangle { anchors.left: parent.left; width: 1; height: parent.height; color: FluTheme.contentBorderColor } }
        Rectangle { anchors.right: parent.right; anchors.bottom: parent.bottom; width: 10; height: 10; color: parent.color }

        StackView {
            id: stack
            anchors.fill: parent
            anchors.topMargin: 1
            anchors.leftMargin: 1
            clip: true
            visible: control.pageMode === FluNavigationViewType.Stack
            readonly property int enterDuration: FluTheme.animationEnabled && !(currentItem && currentItem.animationEnabled === false) ? 220 : 0
            pushEnter: Transition {
                NumberAnimation { property: "opacity"; from: 0; to: 1; duration: stack.enterDuration; easing.type: Easing.OutCubic }
                NumberAnimation { property: "y"; from: 24; to: 0; duration: stack.enterDuration; easing.type: Easing.OutCubic }
            }
            pushExit: Transition {
                NumberAnimation { property: "opacity"; from: 1; to: 0; duration: stack.enterDuration > 0 ? 90 : 0 }
            }
            popEnter: Transition {
                NumberAnimation { property: "opacity"; from: 0; to: 1; duration: stack.enterDuration; easing.type: Easing.OutCubic }
            }
            popExit: Transition {
                NumberAnimation { property: "opacity"; from: 1; to: 0; duration: stack.enterDuration > 0 ? 90 : 0 }
            }
            replaceEnter: pushEnter
            replaceExit: pushExit
        }
        Loader {
            id: pageLoader
            anchors.fill: parent
            anchors.topMargin: 1
            anchors.leftMargin: 1
            clip: true
            visible: control.pageMode === FluNavigationViewType.NoStack
        }
    }

    // ---- pane ----
    MouseArea {
        // a click beside the opened overlay pane closes it
        anchors.fill: parent
        anchors.topMargin: topBar.height
        visible: d.overlayOpen
        z: 4
        onClicked: d.overlayOpen = false
    }
    Rectangle {
        id: pane
        anchors.left: parent.left
        anchors.top: topBar.bottom
        anchors.bottom: parent.bottom
        width: d.overlayOpen ? control.navWidth : d.basePaneWidth
        visible: width > 0
        z: 5
        clip: true
        radius: d.overlayOpen ? 8 : 0
        color: d.overlayOpen ? FluTheme.popupColor : "transparent"
        border.width: d.overlayOpen ? 1 : 0
        border.color: FluTheme.popupBorderColor
        readonly property bool expanded: width >= 120
        Behavior on width { enabled: FluTheme.animationEnabled; NumberAnimation { duration: 160; easing.type: Easing.OutCubic } }

        ColumnLayout {
            anchors.fill: parent
            anchors.topMargin: 2
            anchors.bottomMargin: 8
            spacing: 4
            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: 40
                visible: control.autoSuggestBox !== null
                Loader {
                    id: searchLoader
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    sourceComponent: control.autoSuggestBox
                    visible: pane.expanded
                }
                FluIconButton {
                    anchors.horizontalCenter: parent.left
                    anchors.horizontalCenterOffset: control.navCompactWidth / 2
                    anchors.verticalCenter: parent.verticalCenter
                    width: 36
                    height: 34
                    visible: !pane.expanded
                    iconSource: FluentIcons.Search
                    iconSize: 15
                    text: "搜索"
                    onClicked: {
                        d.overlayOpen = true
                        if (searchLoader.item)
                            searchLoader.item.forceActiveFocus()
                    }
                }
            }
            Flickable {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                contentWidth: width
                contentHeight: mainColumn.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: FluScrollBar {}
                Column {
                    id: mainColumn
                    width: parent.width
                    Repeater {
                        model: d.mainEntries
                        delegate: entryDelegate
                    }
                }
            }
            Column {
                Layout.fillWidth: true
                Repeater {
                    model: d.footerEntries
                    delegate: entryDelegate
                }
            }
        }
    }

    Component {
        id: entryDelegate
        Loader {
            required property var modelData
            width: pane.width
            sourceComponent: modelData.paneKind === "separator" ? separatorComponent
                           : modelData.paneKind === "header" ? headerComponent : itemComponent
            onLoaded: item.entry = modelData
        }
    }
    Component {
        id: separatorComponent
        Item {
            property var entry
            width: pane.width
            height: (entry ? entry.spacing * 2 + entry.size : 13)
            Rectangle {
                anchors.centerIn: parent
                width: parent.width - 24
                height: entry ? entry.size : 1
                color: FluTheme.dividerColor
            }
        }
    }
    Component {
        id: headerComponent
        Item {
            property var entry
            width: pane.width
            height: pane.expanded ? 30 : 8
            FluText {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 6
                visible: pane.expanded
                text: entry ? entry.title : ""
                font.pixelSize: 12
                font.weight: Font.DemiBold
                textColor: FluTheme.fontSecondaryColor
            }
        }
    }
    Component {
        id: itemComponent
        Item {
            id: cell
            property var entry
            readonly property bool selected: entry !== undefined && d.selected === entry
            width: pane.width
            height: control.cellHeight + 2
            opacity: entry && entry.disabled ? 0.45 : 1
            Rectangle {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                anchors.topMargin: 1
                anchors.bottomMargin: 1
                radius: 5
                color: mouse.pressed ? FluTheme.itemPressColor
                      : cell.selected ? FluTheme.itemCheckColor
                      : mouse.containsMouse ? FluTheme.itemHoverColor : "transparent"
                Rectangle {
                    width: 3
                    height: cell.selected ? 16 : 0
                    radius: 1.5
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    color: FluTheme.primaryColor
                    Behavior on height { enabled: FluTheme.animationEnabled; NumberAnimation { duration: 120 } }
                }
            }
            Item {
                id: iconBox
                x: 4
                width: control.navCompactWidth - 8
                height: parent.height
                visible: entry ? entry.iconVisible : false
                FluIcon {
                    anchors.centerIn: parent
                    visible: entry ? (entry.iconDelegate === null && entry.icon !== 0) : false
                    iconSource: entry ? entry.icon : 0
                    iconSize: 16
                    iconColor: cell.selected ? FluTheme.primaryColor : FluTheme.fontPrimaryColor
                }
                Loader {
                    anchors.centerIn: parent
                    sourceComponent: entry ? entry.iconDelegate : null
                }
            }
            FluText {
                anchors.left: parent.left
                anchors.leftMargin: control.navCompactWidth + 2
                anchors.right: parent.right
                anchors.rightMargin: badge.visible ? 44 : 12
                anchors.verticalCenter: parent.verticalCenter
                visible: pane.expanded
                text: entry ? entry.title : ""
                elide: Text.ElideRight
                font.weight: cell.selected ? Font.DemiBold : Font.Normal
            }
            Rectangle {
                // a number at the right end of an open pane, a dot on the icon otherwise
                id: badge
                visible: entry ? entry.count > 0 : false
                x: pane.expanded ? cell.width - width - 16 : iconBox.x + iconBox.width / 2 + 4
                y: pane.expanded ? Math.round((cell.height - height) / 2) : 7
                width: pane.expanded ? Math.max(16, badgeText.implicitWidth + 8) : 8
                height: pane.expanded ? 16 : 8
                radius: height / 2
                color: FluTheme.errorColor
                FluText {
                    id: badgeText
                    anchors.centerIn: parent
                    visible: pane.expanded
                    text: entry ? (entry.count > 99 ? "99+" : String(entry.count)) : ""
                    font.pixelSize: 10
                    textColor: "#FFFFFF"
                }
            }
            MouseArea {
                id: mouse
                anchors.fill: parent
                hoverEnabled: true
                enabled: entry ? !entry.disabled : false
                onClicked: d.activate(entry)
            }
            FluTooltip {
                visible: !pane.expanded && mouse.containsMouse
                text: entry ? entry.title : ""
                x: control.navCompactWidth + 4
                y: (cell.height - implicitHeight) / 2
            }
        }
    }
}
