#pragma once
// The name a list entry stands for. The port and channel lists the pages
// show read "<name> # <note>" ("COM3 # USB Serial Device", "USB2 # 占用中"),
// or the bare name; a name typed by the user or given to a job is read the
// same way, so an entry picked from a list and a name typed alone meet.

#include <QString>

// The entry trimmed; when it holds " # ", the part before the first one,
// trimmed again; else the whole trimmed entry. A text of blanks gives the
// empty text, and "#" without blanks around it is part of the name.
QString listEntryName(const QString &entry);
