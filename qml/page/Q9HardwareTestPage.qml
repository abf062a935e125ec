import QtQuick
import "../component"

// The glove hardware test; its page comes with the hardware test.
FeaturePlaceholderPage {
    title: "Q9硬件测试"
}
