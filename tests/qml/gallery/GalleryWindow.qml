import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import FluentUI 1.0
import tav 1.0

// Every element of the module in one window, wired the way the main window is.
FluWindow {
    id: window
    objectName: "galleryWindow"
    title: "FluentUI 组件"
    width: 1180
    height: 760
    minimumWidth: 560
    minimumHeight: 420
    launchMode: FluWindowType.Standard
    fitsAppBarWindows: true
    appBar: FluAppBar {
        objectName: "appBar"
        height: 30
        showDark: true
        darkClickListener: (button) => window.handleDarkChanged(button)
        closeClickListener: () => closeDialog.open()
    }

    property bool allowImmediateClose: false
    property int displayMode: FluNavigationViewType.Open
    property int plainPositiveClicks: 0
    property string accessResult: ""
    property string accessError: ""
    readonly property alias nav: navView
    readonly property alias closeDialog: closeDialog
    readonly property alias accessDialog: accessDialog
    readonly property alias plainDialog: plainDialog
    readonly property alias fpsItem: fps
    readonly property bool revealLoaded: revealLoader.item !== null

    closeListener: function(event) {
        if (!window.allowImmediateClose) {
            closeDialog.open()
            event.accepted = false
        }
    }

    function setDark(dark) { FluTheme.darkMode = dark ? FluThemeType.Dark : FluThemeType.Light }
    function setAnimations(on) { FluTheme.animationEnabled = on }
    function isDark() { return FluTheme.dark }
    function openAccessDialog() { window.accessError = ""; accessDialog.open() }
    function closeDialogs() { closeDialog.close(); accessDialog.close(); plainDialog.close() }

    FluObject {
        id: navItems
        FluPaneItem {
            key: "controls"; title: "控件"; icon: FluentIcons.Home
            url: Qt.resolvedUrl("GalleryControls.qml")
            onTap: navView.push(url)
        }
        FluPaneItem {
            key: "forms"; title: "表单"; icon: FluentIcons.Contact
            url: Qt.resolvedUrl("GalleryForms.qml")
            onTap: navView.push(url)
        }
        FluPaneItem {
            key: "progress"; title: "Progress 进度"; icon: FluentIcons.Processing
            url: Qt.resolvedUrl("GalleryProgress.qml")
            onTap: navView.push(url)
        }
        FluPaneItemHeader { title: "资源" }
        FluPaneItem {
            key: "icons"; title: "图标"; icon: FluentIcons.GridView; count: 3
            url: Qt.resolvedUrl("GalleryIcons.qml")
            onTap: navView.push(url)
        }
        FluPaneItem {
            key: "hand"; title: "手套升级"
            iconDelegate: Component {
                Canvas {
                    width: 18; height: 18
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.reset()
                        ctx.strokeStyle = FluTheme.dark ? "#BCBCC6" : "#4F5B6A"
                        ctx.lineWidth = 1.45
                        ctx.lineCap = "round"
                        ctx.beginPath()
                        ctx.moveTo(4, 16); ctx.lineTo(4, 8); ctx.moveTo(7, 16); ctx.lineTo(7, 3)
                        ctx.moveTo(10, 16); ctx.lineTo(10, 2); ctx.moveTo(13, 16); ctx.lineTo(13, 4)
                        ctx.stroke()
                    }
                }
            }
            url: Qt.resolvedUrl("GalleryForms.qml")
            onTap: navView.push(url)
        }
        FluPaneItem {
            key: "access"; title: "隐藏入口"; icon: FluentIcons.Lock
            onTapListener: function() { window.openAccessDialog() }
        }
    }
    FluObject {
        id: navFooter
        FluPaneItemSeparator {}
        FluPaneItem {
            key: "settings"; title: "设置"; icon: FluentIcons.Settings
            url: Qt.resolvedUrl("GallerySettings.qml")
            onTap: navView.push(url)
        }
    }

    function searchData() {
        const result = []
        const items = navView.getItems()
        for (let i = 0; i < items.length; ++i)
            result.push({ title: items[i].title, key: items[i].key })
        return result
    }

    FluNavigationView {
        id: navView
        objectName: "nav"
        anchors.fill: parent
        pageMode: FluNavigationViewType.Stack
        items: navItems
        footerItems: navFooter
        displayMode: window.displayMode
        logo: Qt.resolvedUrl("../../../app/res/image/favicon.ico")
        title: "Velmarix Host"
        topPadding: 0
        autoSuggestBox: FluAutoSuggestBox {
            objectName: "search"
            placeholderText: "搜索"
            items: window.searchData()
            onItemClicked: (data) => navView.startPageByItem(data)
        }
        Component.onCompleted: {
            window.setHitTestVisible(navView.buttonMenu)
            window.setHitTestVisible(navView.buttonBack)
            window.setHitTestVisible(navView.imageLogo)
            navView.setCurrentIndex(0)
        }
    }

    // A second view, never shown, in no-stack mode.
    FluNavigationView {
        objectName: "noStackNav"
        visible: false
        width: 800
        height: 600
        pageMode: FluNavigationViewType.NoStack
        displayMode: FluNavigationViewType.Compact
    }

    FluContentDialog {
        id: closeDialog
        objectName: "closeDialog"
        title: "退出确认"
        message: "确定要退出当前上位机吗？"
        negativeText: "取消"
        positiveText: "退出"
        buttonFlags: FluContentDialogType.NegativeButton | FluContentDialogType.PositiveButton
        onNegativeClicked: { window.show(); window.raise(); window.requestActivate() }
        onPositiveClicked: { window.allowImmediateClose = true; FluRouter.exit(0) }
    }

    FluContentDialog {
        id: accessDialog
        objectName: "accessDialog"
        title: "验证"
        width: 280
        negativeText: "取消"
        positiveText: "进入"
        contentDelegate: Component {
            ColumnLayout {
                spacing: 6
                FluPasswordBox {
                    objectName: "accessPassword"
                    Layout.fillWidth: true
                    placeholderText: "请输入密码"
                    onCommit: window.checkAccess()
                }
                FluText {
                    Layout.fillWidth: true
                    visible: window.accessError !== ""
                    text: window.accessError
                    color: "#EF4444"
                    font.pixelSize: 12
                }
            }
        }
        onNegativeClicked: window.accessError = ""
        onPositiveClickListener: function() { window.checkAccess() }
        onOpened: {
            const box = window.findByPlaceholder(accessDialog.contentItem, "请输入密码")
            if (box)
                box.forceActiveFocus()
        }
    }
    function findByPlaceholder(item, text) {
        if (!item)
            return null
        if (item.placeholderText === text)
            return item
        const children = item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findByPlaceholder(children[i], text)
            if (found)
                return found
        }
        return null
    }
    function checkAccess() {
        const box = findByPlaceholder(accessDialog.contentItem, "请输入密码")
        if (!box)
            return
        if (box.text !== "415") {
            window.accessError = "密码错误"
            box.text = ""
            box.forceActiveFocus()
            return
        }
        box.text = ""
        window.accessError = ""
        window.accessResult = "engineering"
        accessDialog.close()
    }

    FluContentDialog {
        id: plainDialog
        objectName: "plainDialog"
        title: "提示"
        message: "这个设置需要重启程序后生效，是否现在重启？"
        buttonFlags: FluContentDialogType.NeutralButton | FluContentDialogType.NegativeButton | FluContentDialogType.PositiveButton
        neutralText: "稍后"
        onPositiveClicked: window.plainPositiveClicks += 1
    }

    // Theme reveal, as the main window runs it.
    Component {
        id: revealComponent
        CircularReveal {
            target: window.contentItem
            anchors.fill: parent
            darkToLight: FluTheme.dark
            onImageChanged: window.toggleDark()
            onAnimationFinished: revealLoader.sourceComponent = undefined
        }
    }
    FluLoader {
        id: revealLoader
        anchors.fill: parent
        z: 1000
    }
    function toggleDark() {
        FluTheme.darkMode = FluTheme.dark ? FluThemeType.Light : FluThemeType.Dark
    }
    function handleDarkChanged(button) {
        if (FluTools.isMacos() || !FluTheme.animationEnabled) {
            toggleDark()
            return
        }
        revealLoader.sourceComponent = revealComponent
        const target = window.contentItem
        const pos = button.mapToItem(target, 0, 0)
        const cx = pos.x + button.width / 2
        const cy = pos.y + button.height / 2
        const radius = Math.max(FluTools.distance(cx, cy, 0, 0), FluTools.distance(cx, cy, target.width, 0),
                                FluTools.distance(cx, cy, 0, target.height), FluTools.distance(cx, cy, target.width, target.height))
        const reveal = revealLoader.item
        reveal.start(reveal.width * Screen.devicePixelRatio, reveal.height * Screen.devicePixelRatio, Qt.point(cx, cy), radius)
    }

    FpsItem { id: fps }
    FluText {
        text: "fps %1".arg(fps.fps)
        opacity: 0.3
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 5
        anchors.bottomMargin: 5
    }
}
