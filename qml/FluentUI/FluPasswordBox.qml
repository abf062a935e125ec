import QtQuick

// A text box that hides what is typed; the eye button shows it while pressed.
FluTextBox {
    id: control
    echoMode: iconPressed ? TextInput.Normal : TextInput.Password
    cleanEnabled: false
    iconSource: enabled && text !== "" ? FluentIcons.View : FluentIcons.None
    inputMethodHints: Qt.ImhHiddenText | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
}
