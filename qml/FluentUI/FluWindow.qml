import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window

// A top-level window with our own title bar (appBar) or the system's
// (useSystemAppBar). Every close request goes through closeListener(event):
// set event.accepted = false there to refuse it.
ApplicationWindow {
    id: window
    default property alias windowData: contentHolder.data
    property var argument: ({})
    property int launchMode: FluWindowType.Standard
    property bool fitsAppBarWindows: false      // content starts under the title bar instead of below it
    property bool useSystemAppBar: FluApp.useSystemAppBar
    property bool showDark: false
    property bool showStayTop: false
    property bool showMinimize: true
    property bool showMaximize: true
    property bool showClose: true
    property bool stayTop: false
    property bool autoVisible: true
    property bool autoCenter: true
    property bool autoDestroy: true
    property url windowIcon: FluApp.windowIcon
    property color backgroundColor: FluTheme.windowBackgroundColor
    property Item appBar: FluAppBar {
        showDark: window.showDark
        showStayTop: window.showStayTop
        showMinimize: window.showMinimize
        showMaximize: window.showMaximize
        showClose: window.showClose
        icon: window.windowIcon
    }
    property var closeListener: function(event) {
        if (window.autoDestroy) {
            FluRouter.removeWindow(window)
        } else {
            window.visibility = Window.Hidden
            event.accepted = false
        }
    }
    readonly property int appBarHeight: appBarHolder.height
    signal initArgument(var argument)

    visible: false
    color: backgroundColor
    font.family: FluTextStyle.family
    font.pixelSize: 13
    flags: (useSystemAppBar ? (Qt.Window | Qt.WindowTitleHint | Qt.WindowSystemMenuHint | Qt.WindowMinMaxButtonsHint | Qt.WindowCloseButtonHint)
                            : (Qt.Window | Qt.FramelessWindowHint))
           | (stayTop ? Qt.WindowStaysOnTopHint : 0)
    background: Rectangle { color: window.backgroundColor }

    onClosing: (event) => {
        if (typeof window.closeListener === "function")
            window.closeListener(event)
    }

    // Items of the content that lie under our title bar and must still get
    // their clicks (with fitsAppBarWindows). The system title bar needs none.
    property var _hitTestItems: []
    function setHitTestVisible(item) {
        if (item && window._hitTestItems.indexOf(item) < 0)
            window._hitTestItems = window._hitTestItems.concat([item])
    }
    // Whether a registered, visible and enabled item lies at the point (window coordinates).
    function hitTestVisibleAt(x, y) {
        for (let i = 0; i < window._hitTestItems.length; ++i) {
            const item = window._hitTestItems[i]
            if (!item || !item.visible || !item.enabled)
                continue
            const p = item.mapFromItem(null, x, y)
            if (p.x >= 0 && p.y >= 0 && p.x < item.width && p.y < item.height)
                return true
        }
        return false
    }
    function moveWindowToDesktopCenter() {
        const s = window.screen
        if (!s)
            return
        window.x = s.virtualX + Math.max(0, Math.round((s.width - window.width) / 2))
        window.y = s.virtualY + Math.max(0, Math.round((s.height - window.height) / 2))
    }
    function fixWindowSize() {
        window.minimumWidth = window.width
        window.maximumWidth = window.width
        window.minimumHeight = window.height
        window.maximumHeight = window.height
    }
    function showSuccess(text, duration, moremsg) { return infoBar.show("success", text, duration, moremsg) }
    function showInfo(text, duration, moremsg) { return infoBar.show("info", text, duration, moremsg) }
    function showWarning(text, duration, moremsg) { return infoBar.show("warning", text, duration, moremsg) }
    function showError(text, duration, moremsg) { return infoBar.show("error", text, duration, moremsg) }
    function clearAllInfo() { infoBar.clearAll() }

    Component.onCompleted: {
        if (window.autoCenter)
            window.moveWindowToDesktopCenter()
        if (window.autoVisible)
            window.visible = true
        window.initArgument(window.argument)
    }

    onAppBarChanged: _placeAppBar()
    function _placeAppBar() {
        if (!window.appBar)
            return
        window.appBar.parent = appBarHolder
        window.appBar.anchors.left = appBarHolder.left
        window.appBar.anchors.right = appBarHolder.right
        window.appBar.anchors.top = appBarHolder.top
    }

    Item {
        id: contentHolder
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.top: window.fitsAppBarWindows ? parent.top : appBarHolder.bottom
        clip: true
    }
    Item {
        id: appBarHolder
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: !window.useSystemAppBar && window.appBar !== null
        height: visible && window.appBar ? window.appBar.height : 0
        z: 100
        Component.onCompleted: window._placeAppBar()
    }
    FluInfoBar {
        id: infoBar
        z: 200
        anchors.horizontalCenter: parent.horizontalCenter
        y: appBarHolder.height + 16
        width: Math.min(460, window.width - 40)
    }

    // Resize edges of the frameless window.
    component ResizeEdge: MouseArea {
        property int edges: 0
        enabled: !window.useSystemAppBar && window.visibility === Window.Windowed
        visible: enabled
        z: 300
        acceptedButtons: Qt.LeftButton
        onPressed: window.startSystemResize(edges)
    }
    ResizeEdge { edges: Qt.LeftEdge; anchors.left: parent.left; anchors.top: parent.top; anchors.bottom: parent.bottom; anchors.topMargin: 6; anchors.bottomMargin: 6; width: 4; cursorShape: Qt.SizeHorCursor }
    ResizeEdge { edges: Qt.RightEdge; anchors.right: parent.right; anchors.top: parent.top; anchors.bottom: parent.bottom; anchors.topMargin: 6; anchors.bottomMargin: 6; width: 4; cursorShape: Qt.SizeHorCursor }
    ResizeEdge { edges: Qt.BottomEdge; anchors.bottom: parent.bottom; anchors.left: parent.left; anchors.right: parent.right; anchors.leftMargin: 6; anchors.rightMargin: 6; height: 4; cursorShape: Qt.SizeVerCursor }
    ResizeEdge { edges: Qt.TopEdge; anchors.top: parent.top; anchors.left: parent.left; anchors.right: parent.right; anchors.leftMargin: 6; anchors.rightMargin: 6; height: 3; cursorShape: Qt.SizeVerCursor }
    ResizeEdge { edges: Qt.LeftEdge | Qt.TopEdge; anchors.left: parent.left; anchors.top: parent.top; width: 6; height: 6; cursorShape: Qt.SizeFDiagCursor }
    ResizeEdge { edges: Qt.RightEdge | Qt.TopEdge; anchors.right: parent.right; anchors.top: parent.top; width: 6; height: 6; cursorShape: Qt.SizeBDiagCursor }
    ResizeEdge { edges: Qt.LeftEdge | Qt.BottomEdge; anchors.left: parent.left; anchors.bottom: parent.bottom; width: 6; height: 6; cursorShape: Qt.SizeBDiagCursor }
    ResizeEdge { edges: Qt.RightEdge | Qt.BottomEdge; anchors.right: parent.right; anchors.bottom: parent.bottom; width: 6; height: 6; cursorShape: Qt.SizeFDiagCursor }
}
