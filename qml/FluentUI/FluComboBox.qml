import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// A drop-down list; with `editable` the field also takes typed text
// (read it from editText). Enter in an editable box emits commit(editText).
ComboBox {
    id: control
    property bool disabled: false
    property color textColor: FluTheme.fontPrimaryColor
    signal commit(string text)

    enabled: !disabled
    font.family: FluTextStyle.family
    font.pixelSize: 13
    implicitWidth: 200
    implicitHeight: 32
    leftPadding: 10
    rightPadding: 32
    onAccepted: control.commit(control.editText)

    delegate: ItemDelegate {
        id: entry
        width: ListView.view ? ListView.view.width : control.width
        height: 32
        highlighted: control.highlightedIndex === index
        hoverEnabled: true
        padding: 0
        leftPadding: 12
        contentItem: FluText {
            text: control.textRole ? (Array.isArray(control.model) ? modelData[control.textRole] : model[control.textRole])
                                   : modelData
            font: control.font
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            textColor: FluTheme.fontPrimaryColor
        }
        background: Rectangle {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 4
            radius: 4
            color: entry.down ? FluTheme.itemPressColor
                  : (entry.highlighted || entry.hovered) ? FluTheme.itemHoverColor : "transparent"
            Rectangle {
                width: 3
                height: 14
                radius: 1.5
                anchors.verticalCenter: parent.verticalCenter
                color: FluTheme.primaryColor
                visible: control.currentIndex === index
            }
        }
    }

    indicator: FluIcon {
        x: control.width - width - 10
        anchors.verticalCenter: parent.verticalCenter
        iconSource: FluentIcons.ChevronDown
        iconSize: 13
        iconColor: control.enabled ? FluTheme.fontSecondaryColor : FluTheme.fontDisabledColor
    }

    contentItem: T.TextField {
        leftPadding: 0
        rightPadding: 0
        topPadding: 0
        bottomPadding: 0
        text: control.editable ? control.editText : control.displayText
        enabled: control.editable
        autoScroll: control.editable
        readOnly: control.down
        inputMethodHints: control.inputMethodHints
        validator: control.validator
        selectByMouse: control.selectTextByMouse
        font: control.font
        color: control.enabled ? control.textColor : FluTheme.fontDisabledColor
        selectionColor: Qt.rgba(FluTheme.primaryColor.r, FluTheme.primaryColor.g, FluTheme.primaryColor.b, 0.35)
        selectedTextColor: color
        verticalAlignment: Text.AlignVCenter
        renderType: FluTheme.nativeText ? Text.NativeRendering : Text.QtRendering
    }

    background: FluInputBackground {
        inputItem: control
        focused: control.editable && control.activeFocus
        color: !control.enabled ? FluTheme.controlDisabledColor
              : control.pressed ? FluTheme.controlPressColor
              : control.hovered ? FluTheme.controlHoverColor : FluTheme.controlColor
    }

    popup: Popup {
        y: control.height + 2
        width: control.width
        implicitHeight: Math.min(contentItem.implicitHeight + topPadding + bottomPadding, 320)
        padding: 4
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.delegateModel
            currentIndex: control.highlightedIndex
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: FluScrollBar {}
        }
        background: Rectangle {
            color: FluTheme.popupColor
            border.color: FluTheme.popupBorderColor
            radius: 6
            FluShadow { radius: 6; elevation: 5 }
        }
        enter: Transition {
            enabled: FluTheme.animationEnabled
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 100 }
        }
    }
}
