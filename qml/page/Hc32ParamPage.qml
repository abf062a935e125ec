import QtQuick
import "../component"

// The parameter records; its page comes with the parameter protocol.
FeaturePlaceholderPage {
    title: "参数管理"
}
