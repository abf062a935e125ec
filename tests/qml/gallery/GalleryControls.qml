import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import FluentUI 1.0

FluScrollablePage {
    id: page
    objectName: "controlsPage"
    title: "控件"
    launchMode: FluPageType.SingleTask
    spacing: 14

    component Section: FluFrame {
        property alias heading: headingText.text
        default property alias body: bodyColumn.data
        Layout.fillWidth: true
        padding: 16
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 12
            FluText { id: headingText; font.pixelSize: 14; font.weight: Font.DemiBold }
            ColumnLayout { id: bodyColumn; Layout.fillWidth: true; spacing: 10 }
        }
    }

    Section {
        heading: "按钮"
        RowLayout {
            spacing: 10
            FluButton { text: "刷新" }
            FluFilledButton { objectName: "filledButton"; text: "开始升级" }
            FluTextButton { text: "访问官网" }
            FluButton { text: "停止"; disabled: true }
            FluFilledButton { text: "升级中"; disabled: true }
            FluIconButton { objectName: "tipButton"; iconSource: FluentIcons.Sync; text: "刷新串口" }
            FluIconButton { iconSource: FluentIcons.FolderOpen; text: "选择" ; display: Button.TextBesideIcon }
        }
    }
    Section {
        heading: "文本输入"
        RowLayout {
            spacing: 10
            FluTextBox { objectName: "textBox"; placeholderText: "请输入信道号"; Layout.preferredWidth: 220 }
            FluPasswordBox { placeholderText: "请输入密码"; text: "415"; Layout.preferredWidth: 200 }
            FluTextBox { text: "AT+STREAM_MODE=10000"; iconSource: FluentIcons.Send; Layout.preferredWidth: 240 }
        }
        RowLayout {
            spacing: 10
            FluComboBox { objectName: "portCombo"; editable: true; model: ["COM5", "COM29", "COM174 # USB Serial"]; Layout.preferredWidth: 220 }
            FluComboBox { model: ["获取版本号", "获取信道号", "设置信道号", "软重启设备"]; Layout.preferredWidth: 200 }
            FluComboBox { model: ["500K", "1M"]; disabled: true; Layout.preferredWidth: 120 }
        }
        FluMultilineTextBox {
            Layout.fillWidth: true
            Layout.preferredHeight: 72
            readOnly: true
            text: "[10:32:01.245] 正在打开串口\n[10:32:01.517] 已连接，准备批量导入"
        }
    }
    Section {
        heading: "选择"
        RowLayout {
            spacing: 24
            FluCheckBox { objectName: "checkBox"; text: "使用系统标题栏" }
            FluCheckBox { text: "内容区域贴合标题栏"; checked: true }
            FluCheckBox { text: "仅TX"; disabled: true }
            FluToggleSwitch { objectName: "toggle"; text: "归一化" }
            FluToggleSwitch { text: "TX曲线"; checked: true }
        }
        FluRadioButtons {
            objectName: "radios"
            orientation: Qt.Horizontal
            spacing: 12
            FluRadioButton { text: "展开" }
            FluRadioButton { text: "紧凑"; checked: true }
            FluRadioButton { text: "最小" }
            FluRadioButton { text: "自动" }
        }
    }
    Section {
        heading: "文本与提示"
        FluText { text: "手套升级上位机"; font: FluTextStyle.subtitle }
        FluText { text: "五指与手腕采集芯片串口透传升级 · Version 5.8.2"; textColor: FluTheme.fontSecondaryColor }
        RowLayout {
            spacing: 8
            FluText { text: "SN"; textColor: FluTheme.fontSecondaryColor }
            FluCopyableText { text: "0x3A41F2C0" }
        }
        FluDivider { Layout.fillWidth: true }
        FluText { text: "设置项会立即保存到本地。"; font: FluTextStyle.caption; textColor: FluTheme.fontTertiaryColor }
    }
    Item { Layout.preferredHeight: 8 }
}
