#include "link/ListEntryName.h"

QString listEntryName(const QString &entry)
{
    const QString text = entry.trimmed();
    // A trimmed text cannot begin with the separator's blank.
    const qsizetype separator = text.indexOf(QLatin1String(" # "));
    return separator < 0 ? text : text.left(separator).trimmed();
}
