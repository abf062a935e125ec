import QtQuick
import "../component"

// The six-face IMU calibration; its page comes with the calibration tool.
FeaturePlaceholderPage {
    title: "六面体标定"
}
