import QtQuick
import "../component"

// The touch-sensor stream; its page comes with the touch-sensor service.
FeaturePlaceholderPage {
    title: "IIC传感器数据"
}
