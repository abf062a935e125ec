.pragma library

// The format with %1, %2, ... replaced by the values that follow it, in one
// pass: a value that holds "%2" (a server's or a device's text) shows it as
// written instead of taking the next value, as a chain of String.arg calls
// would. A placeholder with no value stays as it is.
function fill(format) {
    const values = Array.prototype.slice.call(arguments, 1)
    return String(format).replace(/%(\d{1,2})/g, function (placeholder, digits) {
        const index = Number(digits) - 1
        return index >= 0 && index < values.length ? String(values[index]) : placeholder
    })
}
