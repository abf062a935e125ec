import QtQuick
import "../component"

// The glove main-board upgrade; its page comes with the serial upgrade.
FeaturePlaceholderPage {
    title: "手套升级"
}
