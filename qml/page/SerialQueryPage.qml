import QtQuick
import "../component"

// Reserved for serial device queries.
FeaturePlaceholderPage {
    title: "串口查询"
    heading: "串口查询"
    note: "当前页面为预留占位页，后续可在这里补充串口设备信息读取、版本查询和参数查询功能。"
}
