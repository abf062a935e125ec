import QtQml

QtObject {
    enum PageMode {
        Stack = 0,
        NoStack = 1
    }
    enum DisplayMode {
        Open = 0,
        Compact = 1,
        Minimal = 2,
        Auto = 3
    }
}
