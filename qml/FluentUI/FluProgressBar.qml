import QtQuick
import QtQuick.Controls.Basic

// A horizontal progress bar: `value` from `from` to `to` (0..1 by default),
// or a running stripe while `indeterminate`.
ProgressBar {
    id: control
    property real strokeWidth: 4
    property bool progressVisible: false   // show the percentage at the right
    property color color: FluTheme.primaryColor
    property color backgroundColor: FluTheme.controlTrackColor

    implicitWidth: 200
    implicitHeight: Math.max(strokeWidth, progressVisible ? 18 : strokeWidth)
    rightPadding: progressVisible ? 44 : 0
    font.family: FluTextStyle.family
    font.pixelSize: 12

    background: Item {
        implicitWidth: 200
        implicitHeight: control.strokeWidth
        Rectangle {
            width: parent.width - control.rightPadding
            height: control.strokeWidth
            anchors.verticalCenter: parent.verticalCenter
            radius: height / 2
            color: control.backgroundColor
        }
    }
    contentItem: Item {
        implicitHeight: control.strokeWidth
        clip: true
        Rectangle {
            id: fill
            visible: !control.indeterminate
            width: parent.width * control.visualPosition
            height: control.strokeWidth
            anchors.verticalCenter: parent.verticalCenter
            radius: height / 2
            color: control.color
            Behavior on width { enabled: FluTheme.animationEnabled; NumberAnimation { duration: 160 } }
        }
        Rectangle {
            id: stripe
            visible: control.indeterminate
            width: parent.width * 0.36
            height: control.strokeWidth
            anchors.verticalCenter: parent.verticalCenter
            radius: height / 2
            color: control.color
            XAnimator on x {
                running: control.indeterminate && control.visible
                from: -stripe.width
                to: stripe.parent.width
                duration: 1400
                loops: Animation.Infinite
                easing.type: Easing.InOutSine
            }
        }
    }
    FluText {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        visible: control.progressVisible && !control.indeterminate
        text: Math.round(control.visualPosition * 100) + "%"
        font: control.font
        textColor: FluTheme.fontSecondaryColor
    }
}
