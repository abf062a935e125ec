import QtQuick
import FluentUI 1.0

FluPage {
    title: "broken"
    NoSuchElement {}
}
