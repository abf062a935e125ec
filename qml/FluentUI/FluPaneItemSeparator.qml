import QtQml

// A thin line between entries of a navigation list.
QtObject {
    readonly property string paneKind: "separator"
    property int spacing: 6
    property int size: 1
}
