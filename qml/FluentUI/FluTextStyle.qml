pragma Singleton
import QtQuick

// The module's type ramp. The family shows Chinese on every platform we ship.
QtObject {
    readonly property string family: Qt.platform.os === "windows" ? "Microsoft YaHei UI"
                                   : (Qt.platform.os === "osx" ? "PingFang SC" : "Noto Sans CJK SC")
    readonly property font caption: Qt.font({ family: family, pixelSize: 12 })
    readonly property font body: Qt.font({ family: family, pixelSize: 13 })
    readonly property font bodyStrong: Qt.font({ family: family, pixelSize: 13, weight: Font.DemiBold })
    readonly property font subtitle: Qt.font({ family: family, pixelSize: 18, weight: Font.DemiBold })
    readonly property font title: Qt.font({ family: family, pixelSize: 24, weight: Font.DemiBold })
    readonly property font titleLarge: Qt.font({ family: family, pixelSize: 32, weight: Font.DemiBold })
    readonly property font display: Qt.font({ family: family, pixelSize: 48, weight: Font.DemiBold })
}
