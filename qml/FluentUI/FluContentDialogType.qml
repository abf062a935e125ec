import QtQml

// Button flags of FluContentDialog.buttonFlags (combine with |).
QtObject {
    enum ButtonFlag {
        NeutralButton = 1,
        NegativeButton = 2,
        PositiveButton = 4
    }
}
