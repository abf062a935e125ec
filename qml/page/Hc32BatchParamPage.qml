import QtQuick
import "../component"

// The batch parameter import; its page comes with the batch import.
FeaturePlaceholderPage {
    title: "参数导入"
}
