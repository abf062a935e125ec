import QtQuick
import QtQuick.Window

Window {
    id: root
    width: 1000
    height: 680
    visible: true
    title: "VelmarixHost"
}
