pragma Singleton
import QtQuick
import FluentUI 1.0

// The engineering hidden page set.
NavigationList {
    id: list

    FluPaneItem {
        key: "mag_glove_debug"
        title: "磁追踪解析"
        icon: FluentIcons.DeveloperTools
        url: list.pageUrl("MagGloveDebugPage.qml")
    }
    FluPaneItem {
        key: "touch_sensor_data"
        title: "IIC传感器数据"
        icon: FluentIcons.GridView
        url: list.pageUrl("TouchSensorDataPage.qml")
    }
    FluPaneItem {
        key: "glove_status"
        title: "手套状态监控"
        icon: FluentIcons.StatusCircleOuter
        url: list.pageUrl("GloveStatusPage.qml")
    }
    FluPaneItem {
        key: "hc32_param"
        title: "参数管理"
        icon: FluentIcons.Document
        url: list.pageUrl("Hc32ParamPage.qml")
    }
    FluPaneItem {
        key: "hc32_batch_param"
        title: "参数导入"
        icon: FluentIcons.FolderOpen
        url: list.pageUrl("Hc32BatchParamPage.qml")
    }
    FluPaneItem {
        key: "hc32_local_calib_export"
        title: "标定参数导出"
        icon: FluentIcons.Download
        url: list.pageUrl("Hc32LocalCalibExportPage.qml")
    }
    FluPaneItem {
        key: "six_face_calib"
        title: "六面体标定"
        icon: FluentIcons.Ruler
        url: list.pageUrl("SixFaceCalibPage.qml")
    }
    FluPaneItem {
        key: "mc_finger_ble_data"
        title: "蓝牙数据接收"
        icon: FluentIcons.Bluetooth
        url: list.pageUrl("ViRarezeBleDataPage.qml")
    }
    FluPaneItem {
        key: "q9_hardware_test"
        title: "Q9硬件测试"
        icon: FluentIcons.DeveloperTools
        url: list.pageUrl("Q9HardwareTestPage.qml")
    }
}
