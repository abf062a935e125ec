import QtQuick

// The invisible root of the program's main QML file: it sets up FluApp,
// FluTheme and FluRouter in Component.onCompleted and opens the first window.
Item {
    visible: false
}
