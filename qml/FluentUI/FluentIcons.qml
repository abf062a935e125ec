import QtQml

// The icon set of the module. Every icon is drawn by FluIcon from its own
// outline (see FluIconData.qml); no icon font is involved.
QtObject {
    enum Icon {
        None = 0,
        Home, Settings, Bluetooth, Contact, GridView, DeveloperTools,
        StatusCircleOuter, Document, FolderOpen, Folder, Download, Upload,
        Ruler, ChromeBack, ChromeClose, ChromeMinimize, ChromeMaximize,
        ChromeRestore, GlobalNavButton, Search, Sync, Cancel, Brightness,
        QuietHours, ChevronDown, ChevronUp, ChevronLeft, ChevronRight,
        CheckMark, Info, Warning, ErrorBadge, Completed, Add, Remove, Delete,
        Save, Play, Pause, Stop, Link, View, Hide, Lock, More, Copy, Edit,
        Clock, Send, Help, Globe, Plug, Pin, Filter, Up, Down, LineChart,
        Processing, Record, OpenInNewWindow, Clear, Connected, Disconnected,
        Calendar, Tag, Flag, Mail, People, Reset
    }
}
