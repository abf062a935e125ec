.pragma library

// The text of entry index of a list of numbers with the given decimals; "-"
// for an entry that is missing or not a number.
function fixed(list, index, decimals) {
    if (!list || index < 0 || index >= list.length)
        return "-"
    const v = Number(list[index])
    return isNaN(v) ? "-" : v.toFixed(decimals)
}
