import QtQuick
import "../component"

// The fingertip and wrist module upgrade; its page comes with the module upgrade.
FeaturePlaceholderPage {
    title: "指尖升级"
}
