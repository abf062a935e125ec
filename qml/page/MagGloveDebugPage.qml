import QtQuick
import "../component"

// The magnetic-tracking stream; its page comes with the stream parsers.
FeaturePlaceholderPage {
    title: "磁追踪解析"
}
