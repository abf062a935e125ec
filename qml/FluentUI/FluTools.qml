pragma Singleton
import QtQuick

QtObject {
    function isMacos() { return Qt.platform.os === "osx" || Qt.platform.os === "macos" }
    function isWin() { return Qt.platform.os === "windows" }
    function isLinux() { return Qt.platform.os === "linux" }
    function currentTimestamp() { return Date.now() }
    function openUrl(url) { return Qt.openUrlExternally(url) }
    function distance(x1, y1, x2, y2) { return Math.sqrt((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2)) }
}
