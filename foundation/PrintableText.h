#pragma once
// Values that come from outside (file and folder names, names and texts a
// device gives) go into report and log lines shown escaped: a control
// character in them could otherwise end the line and start a forged one
// ("…比对通过"), move the cursor or recolour a terminal.

#include <QChar>
#include <QString>

// A C0 or C1 control character, or DEL.
bool isControlCharacter(QChar c);

// The text with each control character written out: "\n", "\r", "\t" for
// those three, "\x1B" style (two upper-case hexadecimal digits) for the other
// C0 and C1 controls and DEL, "\u2028" style for the line and paragraph
// separators. Everything else, the backslash included, stays as it is, so a
// Windows path keeps its separators.
QString escapeControlCharacters(const QString &text);

// The same for a text of several lines: each line escaped on its own, the
// line feeds between them kept.
QString escapeControlCharactersPerLine(const QString &text);
