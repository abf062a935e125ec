import QtQml

// A small caption between entries of a navigation list (shown when the pane is open).
QtObject {
    readonly property string paneKind: "header"
    property string title: ""
}
