import QtQml

// Theme modes for FluTheme.darkMode. System follows the desktop where the
// desktop tells us; otherwise it reads as Light.
QtObject {
    enum DarkMode {
        System = 0,
        Light = 1,
        Dark = 2
    }
}
