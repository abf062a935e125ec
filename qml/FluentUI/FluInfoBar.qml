import QtQuick
import QtQuick.Layouts

// The column of short notices at the top of a FluWindow.
Item {
    id: control
    property int spacing: 8
    width: 420
    height: column.implicitHeight

    function show(kind, text, duration, moremsg) {
        const entry = { kind: kind, text: String(text), more: moremsg ? String(moremsg) : "",
                        duration: duration === undefined ? 1800 : duration }
        notices.append(entry)
        return entry
    }
    function clearAll() { notices.clear() }

    ListModel { id: notices }

    Column {
        id: column
        width: parent.width
        spacing: control.spacing
        Repeater {
            model: notices
            delegate: Rectangle {
                id: notice
                required property int index
                required property string kind
                required property string text
                required property string more
                required property int duration
                readonly property color accent: kind === "success" ? FluTheme.successColor
                                               : kind === "warning" ? FluTheme.warningColor
                                               : kind === "error" ? FluTheme.errorColor : FluTheme.infoColor
                width: column.width
                height: Math.max(44, row.implicitHeight + 20)
                radius: 6
                color: FluTheme.popupColor
                border.color: Qt.rgba(accent.r, accent.g, accent.b, 0.45)
                FluShadow { radius: 6; elevation: 4 }
                Rectangle {
                    anchors.fill: parent
                    radius: parent.radius
                    color: Qt.rgba(notice.accent.r, notice.accent.g, notice.accent.b, FluTheme.dark ? 0.12 : 0.07)
                }
                RowLayout {
                    id: row
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 14
                    spacing: 10
                    FluIcon {
                        iconSource: notice.kind === "success" ? FluentIcons.Completed
                                  : notice.kind === "warning" ? FluentIcons.Warning
                                  : notice.kind === "error" ? FluentIcons.ErrorBadge : FluentIcons.Info
                        iconColor: notice.accent
                        iconSize: 18
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        FluText { Layout.fillWidth: true; text: notice.text; wrapMode: Text.Wrap }
                        FluText {
                            Layout.fillWidth: true
                            text: notice.more
                            visible: text !== ""
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            textColor: FluTheme.fontSecondaryColor
                        }
                    }
                }
                Timer {
                    running: notice.duration > 0
                    interval: notice.duration
                    onTriggered: notices.remove(notice.index)
                }
            }
        }
    }
}
