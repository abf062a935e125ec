pragma Singleton
import QtQuick
import FluentUI 1.0

// The customer hidden page set.
NavigationList {
    id: list

    FluPaneItem {
        key: "touch_sensor_data"
        title: "触觉传感器数据"
        icon: FluentIcons.GridView
        url: list.pageUrl("TouchSensorDataPage.qml")
    }
}
