pragma Singleton
import QtQuick
import FluentUI 1.0

// The main navigation list.
NavigationList {
    id: list

    FluPaneItem {
        key: "home"
        title: "首页"
        icon: FluentIcons.Home
        url: list.pageUrl("HomePage.qml")
    }
    FluPaneItem {
        key: "serial_upgrade"
        title: "手套升级"
        iconDelegate: Component { HandIcon {} }
        url: list.pageUrl("SerialUpgradePage.qml")
    }
    FluPaneItem {
        key: "bluetooth_chip_upgrade"
        title: "Q9无线芯片升级"
        icon: FluentIcons.Bluetooth
        url: list.pageUrl("BluetoothChipUpgradePage.qml")
    }
    FluPaneItem {
        key: "device_info"
        title: "设备信息查询"
        icon: FluentIcons.Contact
        url: list.pageUrl("DeviceInfoPage.qml")
    }
    FluPaneItem {
        key: "finger_upgrade"
        title: "指尖升级"
        icon: FluentIcons.GridView
        url: list.pageUrl("FingerUpgradePage.qml")
    }

    // Opens the page whose item has this key.
    function startPageByKey(key) {
        const items = list.pageItems()
        for (let i = 0; i < items.length; ++i) {
            if (items[i].key === key) {
                list.startPageByItem({ title: items[i].title, key: key })
                return true
            }
        }
        return false
    }
}
