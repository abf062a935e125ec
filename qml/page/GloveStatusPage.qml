import QtQuick
import "../component"

// The glove ADC wire status; its page comes with the wire-status monitor.
FeaturePlaceholderPage {
    title: "手套状态监控"
}
