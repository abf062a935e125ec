import QtQuick
import "../component"

// The wireless-chip upgrade; its page comes with the wireless-chip service.
FeaturePlaceholderPage {
    title: "Q9无线芯片升级"
}
