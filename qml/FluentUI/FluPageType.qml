import QtQml

// Launch modes of a page pushed on a FluNavigationView in stack mode.
QtObject {
    enum LaunchMode {
        Standard = 0,      // every push adds a new page
        SingleTop = 1,     // no second copy on top of itself
        SingleTask = 2,    // an existing page is brought back by popping the pages above it
        SingleInstance = 3 // same as SingleTask
    }
}
