import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T

// A modal dialog with a title, a message, optional custom content
// (contentDelegate) and up to three buttons. A button click closes the
// dialog and emits its signal, unless the matching on…ClickListener is set:
// then only the listener runs and the dialog stays open until it calls close().
Popup {
    id: control
    property string title: ""
    property string message: ""
    property int messageTextFormat: Text.PlainText
    property string neutralText: "关闭"
    property string negativeText: "取消"
    property string positiveText: "确定"
    property int buttonFlags: FluContentDialogType.NegativeButton | FluContentDialogType.PositiveButton
    property Component contentDelegate
    property var onNeutralClickListener
    property var onNegativeClickListener
    property var onPositiveClickListener
    readonly property alias customItem: customLoader.item
    readonly property alias buttonNeutral: neutralButton
    readonly property alias buttonNegative: negativeButton
    readonly property alias buttonPositive: positiveButton
    signal neutralClicked()
    signal negativeClicked()
    signal positiveClicked()

    parent: T.Overlay.overlay
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    implicitWidth: 400
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    font.family: FluTextStyle.family
    font.pixelSize: 13

    T.Overlay.modal: Rectangle { color: FluTheme.overlayColor }

    enter: Transition {
        enabled: FluTheme.animationEnabled
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 120 }
        NumberAnimation { property: "scale"; from: 0.96; to: 1; duration: 160; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        enabled: FluTheme.animationEnabled
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 90 }
    }

    background: Rectangle {
        color: FluTheme.popupColor
        radius: 8
        border.color: FluTheme.popupBorderColor
        FluShadow { radius: 8; elevation: 8 }
    }

    function _click(listener, notify) {
        if (typeof listener === "function") {
            listener()
            return
        }
        control.close()
        notify()
    }

    contentItem: ColumnLayout {
        spacing: 0
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 24
            Layout.bottomMargin: 20
            spacing: 12
            FluText {
                Layout.fillWidth: true
                text: control.title
                visible: text !== ""
                font.pixelSize: 18
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            FluText {
                Layout.fillWidth: true
                text: control.message
                visible: text !== ""
                textFormat: control.messageTextFormat
                wrapMode: Text.Wrap
                lineHeight: 1.15
                textColor: FluTheme.fontSecondaryColor
            }
            Loader {
                id: customLoader
                Layout.fillWidth: true
                sourceComponent: control.contentDelegate
                visible: status === Loader.Ready
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 64
            color: FluTheme.dark ? "#25292E" : "#F4F6F9"
            radius: 8
            visible: control.buttonFlags !== 0
            Rectangle {
                // square off the top corners of the button strip
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                height: parent.radius
                color: parent.color
            }
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                height: 1
                color: FluTheme.dividerColor
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                spacing: 10
                FluButton {
                    id: neutralButton
                    Layout.fillWidth: true
                    visible: (control.buttonFlags & FluContentDialogType.NeutralButton) !== 0
                    text: control.neutralText
                    onClicked: control._click(control.onNeutralClickListener, control.neutralClicked)
                }
                FluButton {
                    id: negativeButton
                    Layout.fillWidth: true
                    visible: (control.buttonFlags & FluContentDialogType.NegativeButton) !== 0
                    text: control.negativeText
                    onClicked: control._click(control.onNegativeClickListener, control.negativeClicked)
                }
                FluFilledButton {
                    id: positiveButton
                    Layout.fillWidth: true
                    visible: (control.buttonFlags & FluContentDialogType.PositiveButton) !== 0
                    text: control.positiveText
                    onClicked: control._click(control.onPositiveClickListener, control.positiveClicked)
                }
            }
        }
    }
}
