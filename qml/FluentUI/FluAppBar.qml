import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window

// Our own title bar: icon and title at the left (not drawn when the window
// fits its content under the bar), theme / stay-on-top /
// minimise / maximise / close buttons at the right. Dragging it moves the
// window, a double click maximises. Items of the content lying under the bar
// get their clicks once the window registered them (setHitTestVisible).
Rectangle {
    id: control
    property string title: d.win ? d.win.title : ""
    property url icon: FluApp.windowIcon
    property color textColor: FluTheme.fontPrimaryColor
    property bool showDark: false
    property bool showStayTop: false
    property bool showMinimize: true
    property bool showMaximize: true
    property bool showClose: true
    // Width of each button at the right; a window with something of its own
    // in that corner makes them narrower.
    property int buttonWidth: 46
    property string darkText: "切换主题"
    property string stayTopText: "置顶"
    property string stayTopCancelText: "取消置顶"
    property string minimizeText: "最小化"
    property string maximizeText: "最大化"
    property string restoreText: "还原"
    property string closeText: "关闭"
    property var darkClickListener: function(button) {
        FluTheme.darkMode = FluTheme.dark ? FluThemeType.Light : FluThemeType.Dark
    }
    property var stayTopClickListener: function() {
        if (d.win && d.win.stayTop !== undefined)
            d.win.stayTop = !d.win.stayTop
    }
    property var minClickListener: function() { if (d.win) d.win.showMinimized() }
    property var maxClickListener: function() {
        if (!d.win)
            return
        if (d.win.visibility === Window.Maximized)
            d.win.showNormal()
        else
            d.win.showMaximized()
    }
    property var closeClickListener: function() { if (d.win) d.win.close() }
    readonly property alias buttonDark: btnDark
    readonly property alias buttonStayTop: btnStayTop
    readonly property alias buttonMinimize: btnMinimize
    readonly property alias buttonMaximize: btnMaximize
    readonly property alias buttonClose: btnClose

    implicitHeight: 30
    height: implicitHeight
    color: "transparent"

    QtObject {
        id: d
        readonly property var win: control.Window.window
        readonly property bool maximized: win ? win.visibility === Window.Maximized : false
        readonly property bool stayTop: win && win.stayTop !== undefined ? win.stayTop : false
        readonly property bool contentUnderBar: win && win.fitsAppBarWindows === true
    }

    // Dragging the bar moves the window, a double click maximises. A press on
    // an item the window registered with setHitTestVisible goes through to it.
    MouseArea {
        id: dragArea
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        property point pressPoint
        property bool moving: false
        onPressed: (mouse) => {
            const scenePoint = dragArea.mapToItem(null, mouse.x, mouse.y)
            if (d.win && typeof d.win.hitTestVisibleAt === "function" && d.win.hitTestVisibleAt(scenePoint.x, scenePoint.y)) {
                mouse.accepted = false
                return
            }
            dragArea.pressPoint = Qt.point(mouse.x, mouse.y)
            dragArea.moving = false
        }
        onPositionChanged: (mouse) => {
            if (!dragArea.pressed || dragArea.moving || !d.win)
                return
            if (Math.abs(mouse.x - dragArea.pressPoint.x) + Math.abs(mouse.y - dragArea.pressPoint.y) >= 4) {
                dragArea.moving = true
                d.win.startSystemMove()
            }
        }
        onDoubleClicked: {
            if (control.showMaximize)
                control.maxClickListener()
        }
    }

    Row {
        // With the content fitted under the bar, that corner belongs to the content.
        visible: !d.contentUnderBar
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Image {
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            sourceSize: Qt.size(32, 32)
            source: control.icon
            visible: status === Image.Ready
        }
        FluText {
            anchors.verticalCenter: parent.verticalCenter
            text: control.title
            font.pixelSize: 12
            textColor: control.textColor
        }
    }

    component BarButton: Button {
        id: barButton
        property int iconSource: 0
        property int iconSize: 11
        property bool danger: false
        width: control.buttonWidth
        height: control.height
        padding: 0
        focusPolicy: Qt.NoFocus
        background: Rectangle {
            color: barButton.danger ? (barButton.down ? "#B22A1F" : barButton.hovered ? "#C42B1C" : "transparent")
                                    : (barButton.down ? FluTheme.itemPressColor : barButton.hovered ? FluTheme.itemHoverColor : "transparent")
        }
        contentItem: Item {
            FluIcon {
                anchors.centerIn: parent
                iconSource: barButton.iconSource
                iconSize: barButton.iconSize
                iconColor: barButton.danger && barButton.hovered ? "#FFFFFF" : control.textColor
            }
        }
        FluTooltip {
            visible: barButton.hovered && barButton.text !== ""
            text: barButton.text
        }
    }

    Row {
        anchors.right: parent.right
        anchors.top: parent.top
        height: parent.height
        BarButton {
            id: btnDark
            visible: control.showDark
            text: control.darkText
            iconSource: FluTheme.dark ? FluentIcons.Brightness : FluentIcons.QuietHours
            iconSize: 14
            onClicked: control.darkClickListener(btnDark)
        }
        BarButton {
            id: btnStayTop
            visible: control.showStayTop
            text: d.stayTop ? control.stayTopCancelText : control.stayTopText
            iconSource: FluentIcons.Pin
            iconSize: 14
            onClicked: control.stayTopClickListener()
        }
        BarButton {
            id: btnMinimize
            visible: control.showMinimize
            text: control.minimizeText
            iconSource: FluentIcons.ChromeMinimize
            onClicked: control.minClickListener()
        }
        BarButton {
            id: btnMaximize
            visible: control.showMaximize
            text: d.maximized ? control.restoreText : control.maximizeText
            iconSource: d.maximized ? FluentIcons.ChromeRestore : FluentIcons.ChromeMaximize
            onClicked: control.maxClickListener()
        }
        BarButton {
            id: btnClose
            visible: control.showClose
            text: control.closeText
            danger: true
            iconSource: FluentIcons.ChromeClose
            onClicked: control.closeClickListener()
        }
    }
}
