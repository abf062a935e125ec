import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import FluentUI 1.0
import "../global"

// The settings page, six sections: version, system title bar, content under
// the title bar, navigation display mode, the uninstaller, and a note.
FluScrollablePage {
    id: page
    title: "设置"
    launchMode: FluPageType.SingleTask

    readonly property var hostWindow: page.Window.window

    component Section: FluFrame {
        id: section
        default property alias sectionContent: sectionColumn.data
        property string heading: ""
        Layout.fillWidth: true
        Layout.topMargin: 12
        padding: 16
        ColumnLayout {
            id: sectionColumn
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 10
            FluText {
                text: section.heading
                visible: section.heading !== ""
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
        }
    }

    Section {
        Layout.topMargin: 0
        FluText {
            objectName: "versionText"
            text: "当前版本" + " v" + Qt.application.version
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
    }

    Section {
        FluCheckBox {
            objectName: "systemAppBarCheckBox"
            text: "使用系统标题栏"
            checked: FluApp.useSystemAppBar
            clickListener: function() {
                FluApp.useSystemAppBar = !FluApp.useSystemAppBar
                restartDialog.open()
            }
        }
    }

    Section {
        FluCheckBox {
            objectName: "fitsAppBarCheckBox"
            text: "内容区域贴合标题栏"
            checked: page.hostWindow ? page.hostWindow.fitsAppBarWindows : false
            clickListener: function() {
                if (page.hostWindow)
                    page.hostWindow.fitsAppBarWindows = !page.hostWindow.fitsAppBarWindows
            }
        }
    }

    Section {
        heading: "导航栏显示模式"
        FluRadioButtons {
            objectName: "displayModeButtons"
            spacing: 8
            currentIndex: [FluNavigationViewType.Open, FluNavigationViewType.Compact,
                           FluNavigationViewType.Minimal, FluNavigationViewType.Auto].indexOf(GlobalModel.displayMode)
            onCurrentIndexChanged: {
                const modes = [FluNavigationViewType.Open, FluNavigationViewType.Compact,
                               FluNavigationViewType.Minimal, FluNavigationViewType.Auto]
                if (currentIndex >= 0 && currentIndex < modes.length)
                    GlobalModel.displayMode = modes[currentIndex]
            }
            FluRadioButton { text: "展开" }
            FluRadioButton { text: "紧凑" }
            FluRadioButton { text: "最小" }
            FluRadioButton { text: "自动" }
        }
    }

    Section {
        heading: "程序管理"
        FluText {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: AppShell.uninstallAvailable ? "检测到安装版程序，可直接从这里启动卸载。"
                                              : "当前不是安装版运行环境，或尚未检测到卸载程序。"
            textColor: FluTheme.fontSecondaryColor
        }
        FluButton {
            objectName: "uninstallButton"
            text: "卸载当前程序"
            disabled: !AppShell.uninstallAvailable
            onClicked: uninstallDialog.open()
        }
    }

    Section {
        heading: "说明"
        FluText {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "设置项会立即保存到本地。涉及窗口外观的项目，重启应用后会完全生效。"
            textColor: FluTheme.fontSecondaryColor
        }
    }

    Item {
        Layout.preferredHeight: 16
    }

    FluContentDialog {
        id: restartDialog
        objectName: "restartDialog"
        title: "提示"
        message: "这个设置需要重启程序后生效，是否现在重启？"
        negativeText: "取消"
        positiveText: "确定"
        buttonFlags: FluContentDialogType.NegativeButton | FluContentDialogType.PositiveButton
        onPositiveClicked: FluRouter.exit(931)
    }

    FluContentDialog {
        id: uninstallDialog
        objectName: "uninstallDialog"
        title: "卸载确认"
        message: "卸载程序将会关闭当前应用，然后启动系统卸载向导，是否继续？"
        negativeText: "取消"
        positiveText: "继续卸载"
        buttonFlags: FluContentDialogType.NegativeButton | FluContentDialogType.PositiveButton
        onPositiveClicked: AppShell.launchUninstaller()
    }
}
