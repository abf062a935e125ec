import QtQml

// Launch modes of a FluWindow opened through FluRouter.navigate.
QtObject {
    enum LaunchMode {
        Standard = 0,      // every navigate opens a new window
        SingleTask = 1,    // an open window of the route is shown again
        SingleInstance = 2 // same as SingleTask
    }
}
