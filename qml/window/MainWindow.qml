import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import FluentUI 1.0
import tav 1.0
import "../global"
import "../component"
import "../component/TextFill.js" as TextFill

// The main window: the navigation card with the hidden page sets on its
// back, the close confirmation, the update dialog, the start-up splash and
// the frame-rate read-out.
FluWindow {
    id: window
    objectName: "mainWindow"

    property bool allowImmediateClose: false
    property int hiddenEntryClickCount: 0
    property double hiddenEntryLastClickAt: 0
    property string hiddenEntryErrorText: ""
    property string activeHiddenPageUrl: "EasterEggPage.qml"
    property bool bootSplashVisible: true
    readonly property int hiddenEntryRequiredClicks: 5
    readonly property int hiddenEntryMaxIntervalMs: 1000
    // The hidden-entry hotspot ends this far from the right edge.
    readonly property int hiddenEntryRightMargin: 104
    readonly property alias navigationView: navView
    readonly property alias hiddenSideShown: flipable.flipped
    readonly property alias hiddenPageSet: hiddenLoader.item

    title: "\u200B"
    width: Math.min(1480, Math.max(1260, 0.82 * Screen.width))
    height: Math.min(900, Math.max(760, 0.84 * Screen.height))
    minimumWidth: 980
    minimumHeight: 640
    launchMode: FluWindowType.Standard
    fitsAppBarWindows: true
    // Read once: a changed switch takes effect with the next start.
    useSystemAppBar: SettingsHelper.getUseSystemAppBar()
    appBar: FluAppBar {
        height: 30
        showDark: false
        // Minimise, maximise and close share the corner right of the hidden
        // entry, so that no button lies under its hotspot.
        buttonWidth: Math.floor(window.hiddenEntryRightMargin / 3)
        closeClickListener: function() { window.close() }
    }
    closeListener: function(event) {
        if (window.allowImmediateClose)
            return
        event.accepted = false
        closeDialog.open()
    }

    // ---- hidden entry ----

    // One hidden-entry click at nowMs (milliseconds since the epoch).
    function hiddenEntryClick(nowMs) {
        if (nowMs - window.hiddenEntryLastClickAt > window.hiddenEntryMaxIntervalMs)
            window.hiddenEntryClickCount = 0
        window.hiddenEntryLastClickAt = nowMs
        window.hiddenEntryClickCount += 1
        if (window.hiddenEntryClickCount < window.hiddenEntryRequiredClicks)
            return
        window.hiddenEntryClickCount = 0
        window.hiddenEntryLastClickAt = 0
        window.hiddenEntryErrorText = ""
        accessDialog.open()
    }
    function handleHiddenEntryClick() {
        window.hiddenEntryClick(Date.now())
    }

    function findPasswordBox(item) {
        if (!item)
            return null
        if (item.placeholderText === "请输入密码")
            return item
        const children = item.children
        for (let i = 0; i < children.length; ++i) {
            const found = window.findPasswordBox(children[i])
            if (found)
                return found
        }
        return null
    }
    function checkAccessCode() {
        const box = window.findPasswordBox(accessDialog.contentItem)
        if (!box)
            return
        const set = SettingsHelper.hiddenPageSetForCode(box.text)
        if (set === "") {
            window.hiddenEntryErrorText = "密码错误"
            box.text = ""
            box.forceActiveFocus()
            return
        }
        box.text = ""
        window.hiddenEntryErrorText = ""
        accessDialog.close()
        window.loadHiddenPageSet(set === "customer" ? "CustomerHiddenPage.qml" : "EasterEggPage.qml")
        flipable.flipped = true
    }

    // ---- hidden side ----

    // Creates the page set anew, even when it is already the active one.
    function loadHiddenPageSet(fileName) {
        window.activeHiddenPageUrl = fileName
        hiddenLoader.source = ""
        hiddenLoader.source = Qt.resolvedUrl("../page/" + fileName)
    }
    function reloadHiddenPageSet() {
        window.loadHiddenPageSet(window.activeHiddenPageUrl)
    }
    function showFrontSide() {
        flipable.flipped = false
    }

    // ---- theme ----

    function toggleTheme() {
        FluTheme.darkMode = FluTheme.dark ? FluThemeType.Light : FluThemeType.Dark
    }
    // Switches the theme behind a circle growing from (or shrinking to) the button.
    function handleDarkChanged(button) {
        if (FluTools.isMacos() || !FluTheme.animationEnabled) {
            window.toggleTheme()
            return
        }
        revealLoader.sourceComponent = revealComponent
        const reveal = revealLoader.item
        const content = window.contentItem
        const center = button.mapToItem(content, button.width / 2, button.height / 2)
        const radius = Math.max(FluTools.distance(center.x, center.y, 0, 0),
                                FluTools.distance(center.x, center.y, content.width, 0),
                                FluTools.distance(center.x, center.y, 0, content.height),
                                FluTools.distance(center.x, center.y, content.width, content.height))
        const ratio = Screen.devicePixelRatio
        reveal.start(reveal.width * ratio, reveal.height * ratio, Qt.point(Math.round(center.x), Math.round(center.y)),
                     Math.round(radius))
    }

    // ---- the card: navigation in front, hidden page sets behind ----

    Flipable {
        id: flipable
        anchors.fill: parent
        property bool flipped: false
        property real angle: flipped ? 180 : 0
        Behavior on angle { NumberAnimation { duration: 1000; easing.type: Easing.OutCubic } }
        transform: Rotation {
            origin.x: flipable.width / 2
            origin.y: flipable.height / 2
            axis { x: 0; y: 1; z: 0 }
            angle: flipable.angle
        }

        front: Item {
            anchors.fill: parent
            visible: flipable.angle !== 180

            FluNavigationView {
                id: navView
                anchors.fill: parent
                pageMode: FluNavigationViewType.Stack
                items: ItemsOriginal
                footerItems: ItemsFooter
                topPadding: window.useSystemAppBar ? 0 : (FluTools.isMacos() ? 20 : 0)
                displayMode: GlobalModel.displayMode
                logo: "qrc:/res/image/nav_logo_clean.png"
                title: "Velmarix Host"
                autoSuggestBox: FluAutoSuggestBox {
                    placeholderText: "搜索"
                    items: ItemsOriginal.getSearchData()
                    onItemClicked: (data) => ItemsOriginal.startPageByItem(data)
                }
                onLogoClicked: window.handleHiddenEntryClick()

                Component.onCompleted: {
                    ItemsOriginal.navigationView = navView
                    ItemsFooter.navigationView = navView
                    window.setHitTestVisible(navView.buttonMenu)
                    window.setHitTestVisible(navView.buttonBack)
                    window.setHitTestVisible(navView.imageLogo)
                    navView.setCurrentIndex(0)
                    if (StressHarness.enabled)
                        stressStartTimer.start()
                    if (Hc32BatchConnectTest.enabled)
                        batchConnectStartTimer.start()
                }
            }
        }

        back: Item {
            anchors.fill: parent
            visible: flipable.angle !== 0

            Loader {
                id: hiddenLoader
                anchors.fill: parent
            }
            Connections {
                target: hiddenLoader.item
                ignoreUnknownSignals: true
                function onFlipBackRequested() {
                    window.showFrontSide()
                }
            }
            Row {
                x: 5
                y: FluTools.isMacos() ? 20 : 5
                spacing: 4
                z: 10
                FluIconButton {
                    id: hiddenBackButton
                    width: 30
                    height: 30
                    iconSize: 13
                    iconSource: FluentIcons.ChromeBack
                    text: "返回"
                    onClicked: window.showFrontSide()
                    Component.onCompleted: window.setHitTestVisible(hiddenBackButton)
                }
                FluIconButton {
                    id: hiddenReloadButton
                    width: 30
                    height: 30
                    iconSize: 13
                    iconSource: FluentIcons.Sync
                    text: "重新加载"
                    onClicked: window.reloadHiddenPageSet()
                    Component.onCompleted: window.setHitTestVisible(hiddenReloadButton)
                }
            }
        }
    }

    Shortcut {
        sequence: "F5"
        enabled: flipable.flipped
        onActivated: window.reloadHiddenPageSet()
    }

    // ---- harness timers ----

    Timer {
        id: stressStartTimer
        interval: Math.max(200, StressHarness.startDelayMs)
        onTriggered: ItemsOriginal.startPageByKey("serial_upgrade")
    }
    Timer {
        id: batchConnectStartTimer
        interval: Math.max(200, Hc32BatchConnectTest.startDelayMs)
        onTriggered: {
            window.loadHiddenPageSet("EasterEggPage.qml")
            flipable.flipped = true
        }
    }

    // ---- hidden-entry hotspot ----

    // Above the title bar too: it lies in the window's own content item.
    MouseArea {
        id: hiddenEntryHotspot
        objectName: "hiddenEntryHotspot"
        parent: window.contentItem
        width: 72
        height: 30
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.rightMargin: window.hiddenEntryRightMargin
        z: 900
        acceptedButtons: Qt.LeftButton
        onClicked: window.handleHiddenEntryClick()
    }

    // ---- frame rate ----

    FpsItem {
        id: fpsItem
    }
    FluText {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 5
        z: 950
        opacity: 0.3
        text: "fps %1".arg(fpsItem.fps)
    }

    // ---- theme reveal ----

    Component {
        id: revealComponent
        CircularReveal {
            id: reveal
            target: window.contentItem
            anchors.fill: parent
            darkToLight: FluTheme.dark
            onImageChanged: window.toggleTheme()
            onAnimationFinished: revealLoader.sourceComponent = undefined
        }
    }
    Loader {
        id: revealLoader
        parent: window.contentItem
        anchors.fill: parent
        z: 980
    }

    // ---- dialogs ----

    FluContentDialog {
        id: accessDialog
        objectName: "accessDialog"
        title: "验证"
        width: 280
        negativeText: "取消"
        positiveText: "进入"
        buttonFlags: FluContentDialogType.NegativeButton | FluContentDialogType.PositiveButton
        contentDelegate: Component {
            Column {
                spacing: 6
                FluPasswordBox {
                    id: passwordBox
                    width: parent.width
                    placeholderText: "请输入密码"
                    onCommit: window.checkAccessCode()
                    Component.onCompleted: passwordBox.forceActiveFocus()
                }
                FluText {
                    width: parent.width
                    visible: window.hiddenEntryErrorText !== ""
                    text: window.hiddenEntryErrorText
                    textColor: "#EF4444"
                    font.pixelSize: 12
                }
            }
        }
        onPositiveClickListener: function() { window.checkAccessCode() }
        onNegativeClicked: window.hiddenEntryErrorText = ""
        onAboutToShow: window.hiddenEntryErrorText = ""
        onOpened: {
            const box = window.findPasswordBox(accessDialog.contentItem)
            if (box)
                box.forceActiveFocus()
        }
    }

    FluContentDialog {
        id: closeDialog
        objectName: "closeDialog"
        title: "退出确认"
        message: "确定要退出当前上位机吗？"
        negativeText: "取消"
        positiveText: "退出"
        buttonFlags: FluContentDialogType.NegativeButton | FluContentDialogType.PositiveButton
        onNegativeClicked: {
            window.show()
            window.raise()
            window.requestActivate()
        }
        onPositiveClicked: {
            window.allowImmediateClose = true
            FluRouter.exit(0)
        }
    }

    FluContentDialog {
        id: updateDialog
        objectName: "updateDialog"
        title: "发现新上位机"
        width: 520
        message: TextFill.fill("检测到新版本 %1，当前安装版本为 %2。", LanUpdate.remoteVersion, LanUpdate.currentVersion)
        negativeText: "暂不更新"
        positiveText: LanUpdate.updateBusy ? "准备中" : "立即更新"
        buttonFlags: FluContentDialogType.NegativeButton | FluContentDialogType.PositiveButton
        contentDelegate: Component {
            Column {
                spacing: 10
                ScrollView {
                    id: notesView
                    width: parent.width
                    height: Math.min(210, Math.max(96, notesText.implicitHeight + 24))
                    clip: true
                    background: Rectangle {
                        radius: 6
                        color: FluTheme.dark ? "#24282E" : "#F6F8FA"
                        border.color: FluTheme.dividerColor
                    }
                    FluText {
                        id: notesText
                        objectName: "updateNotes"
                        width: notesView.availableWidth
                        padding: 12
                        wrapMode: Text.Wrap
                        text: LanUpdate.releaseNotes !== "" ? LanUpdate.releaseNotes : "未填写更新内容"
                    }
                }
                FluText {
                    objectName: "updateStatus"
                    width: parent.width
                    wrapMode: Text.Wrap
                    visible: LanUpdate.updateStatusText !== ""
                    text: LanUpdate.updateStatusText
                    textColor: LanUpdate.updateBusy ? "#2563EB" : FluTheme.fontSecondaryColor
                }
            }
        }
        onNegativeClicked: LanUpdate.declineUpdate()
        onPositiveClickListener: function() {
            if (!LanUpdate.updateBusy)
                LanUpdate.acceptUpdate()
        }
    }

    Connections {
        target: LanUpdate
        function onUpdateAvailable(version, notes) {
            window.show()
            window.raise()
            window.requestActivate()
            updateDialog.open()
        }
        function onUpdateFailed(reason) {
            updateDialog.open()
        }
    }

    // ---- start-up splash, above everything ----

    Loader {
        objectName: "bootSplash"
        parent: window.contentItem
        anchors.fill: parent
        z: 1000
        active: window.bootSplashVisible
        sourceComponent: BootSplash {
            onFinished: window.bootSplashVisible = false
        }
    }
}
