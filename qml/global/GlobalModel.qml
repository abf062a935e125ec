pragma Singleton
import QtQuick
import FluentUI 1.0

// State shared by the window's navigation views for this run (not saved).
QtObject {
    property int displayMode: FluNavigationViewType.Compact
}
