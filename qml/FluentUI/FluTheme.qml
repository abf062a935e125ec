pragma Singleton
import QtQuick

// One set of colours for the whole module, in a light and a dark variant.
QtObject {
    id: theme

    property int darkMode: FluThemeType.Light
    readonly property bool dark: darkMode === FluThemeType.Dark
    property bool animationEnabled: true
    property bool nativeText: false

    property color primaryColor: dark ? "#5AA2DB" : "#1E6096"
    readonly property color primaryHoverColor: dark ? Qt.lighter(primaryColor, 1.12) : Qt.lighter(primaryColor, 1.15)
    readonly property color primaryPressColor: dark ? Qt.darker(primaryColor, 1.15) : Qt.darker(primaryColor, 1.15)
    readonly property color primaryTextColor: dark ? "#0E1A24" : "#FFFFFF"

    readonly property color fontPrimaryColor: dark ? "#E6E9ED" : "#1A2330"
    readonly property color fontSecondaryColor: dark ? "#A7AFBA" : "#566273"
    readonly property color fontTertiaryColor: dark ? "#7A838F" : "#8B95A3"
    readonly property color fontDisabledColor: dark ? "#5E656F" : "#B0B7C1"

    readonly property color windowBackgroundColor: dark ? "#1C1E22" : "#EEF1F5"
    readonly property color windowActiveBackgroundColor: windowBackgroundColor
    readonly property color contentBackgroundColor: dark ? "#23262B" : "#F8FAFC"
    readonly property color contentBorderColor: dark ? "#30343A" : "#DFE5EC"

    readonly property color frameColor: dark ? "#2A2E34" : "#FFFFFF"
    readonly property color frameActiveColor: dark ? "#30353C" : "#F6F8FA"
    readonly property color frameBorderColor: dark ? "#373C44" : "#E0E6ED"
    readonly property color dividerColor: dark ? "#383D45" : "#E3E8EE"

    readonly property color popupColor: dark ? "#2B2F35" : "#FFFFFF"
    readonly property color popupBorderColor: dark ? "#40464F" : "#D9E0E8"
    readonly property color overlayColor: dark ? Qt.rgba(0, 0, 0, 0.5) : Qt.rgba(0.06, 0.09, 0.14, 0.32)

    readonly property color itemNormalColor: "transparent"
    readonly property color itemHoverColor: dark ? Qt.rgba(1, 1, 1, 0.06) : Qt.rgba(0.1, 0.15, 0.25, 0.05)
    readonly property color itemPressColor: dark ? Qt.rgba(1, 1, 1, 0.09) : Qt.rgba(0.1, 0.15, 0.25, 0.09)
    readonly property color itemCheckColor: dark ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(0.1, 0.2, 0.35, 0.07)

    readonly property color controlColor: dark ? "#31353C" : "#FFFFFF"
    readonly property color controlHoverColor: dark ? "#383D45" : "#F5F7FA"
    readonly property color controlPressColor: dark ? "#2C3036" : "#EDF0F4"
    readonly property color controlDisabledColor: dark ? "#2A2D32" : "#F1F3F6"
    readonly property color controlBorderColor: dark ? "#464C55" : "#CDD5DF"
    readonly property color controlBorderHoverColor: dark ? "#59606A" : "#B6C0CC"
    readonly property color controlTrackColor: dark ? "#3D424A" : "#DDE3EA"

    readonly property color successColor: dark ? "#4CC38A" : "#2E8B57"
    readonly property color warningColor: dark ? "#E0A84A" : "#B7791F"
    readonly property color errorColor: dark ? "#F07171" : "#D14343"
    readonly property color infoColor: primaryColor
}
