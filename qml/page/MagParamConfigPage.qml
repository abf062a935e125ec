import QtQuick
import "../component"

// Reserved for the magnetic-tracking device's parameters.
FeaturePlaceholderPage {
    title: "参数配置"
    heading: "磁追踪设备 · 参数配置"
    note: "此界面为功能预留位，后续可在此配置磁追踪相关参数（通信、标定、上报频率等）。当前版本不包含可编辑项。"
}
