import QtQuick
import QtQuick.Controls.Basic

// The accent button for the main action of a view.
FluButton {
    id: control
    normalColor: FluTheme.primaryColor
    hoverColor: FluTheme.primaryHoverColor
    pressColor: FluTheme.primaryPressColor
    disableColor: FluTheme.dark ? "#3A3F46" : "#C9D1DB"
    borderColor: "transparent"
    textColor: enabled ? FluTheme.primaryTextColor : (FluTheme.dark ? "#7A838F" : "#FFFFFF")
}
