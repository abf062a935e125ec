import QtQuick

Loader {
}
