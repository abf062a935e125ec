import QtQml

// A plain holder of child objects, such as the pane items of a navigation list.
QtObject {
    default property list<QtObject> children
}
