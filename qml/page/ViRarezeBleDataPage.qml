import QtQuick
import "../component"

// The Bluetooth LE data stream; its page comes with the BLE services.
FeaturePlaceholderPage {
    title: "蓝牙数据接收"
}
