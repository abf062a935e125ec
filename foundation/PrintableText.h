#pragma once
// Values that come from outside (file and folder names, names and texts a
// device gives) go into report and log lines shown escaped: a control
// character in them could otherwise end the line and start a forged one
// ("…比对通过"), move the cursor or recolour a terminal.
//
// And bounded: a text from outside (a device, a server, a file, a child
// process) can be of any length, and laying out one long line costs the
// window's thread more than its length (a line of a million characters
// holds it for minutes); a log or a report line of megabytes helps nobody.
// Every line a service logs, every status it shows and every line a job
// writes is cut at kLineChars (ServiceState, the jobs' report lines); a
// text laid out elsewhere (a dialog's text) is cut by its owner with
// boundedText before it is published.

#include <QChar>
#include <QString>

// A C0 or C1 control character, or DEL.
bool isControlCharacter(QChar c);

// A character escapeControlCharacters writes out: a control character, the
// line or paragraph separator (U+2028, U+2029), or a direction control
// (U+202A to U+202E, U+2066 to U+2069), which would reorder how the rest of
// a line reads. The same characters never reach a file name.
bool isEscapedCharacter(QChar c);

// The text with each control character written out: "\n", "\r", "\t" for
// those three, "\x1B" style (two upper-case hexadecimal digits) for the other
// C0 and C1 controls and DEL, "\u2028" style for the line and paragraph
// separators and the direction controls. Everything else, the backslash
// included, stays as it is, so a Windows path keeps its separators.
QString escapeControlCharacters(const QString &text);

// The same for a text of several lines: each line escaped on its own, the
// line feeds between them kept.
QString escapeControlCharactersPerLine(const QString &text);

// The most characters of one log, status or report line.
inline constexpr int kLineChars = 16384;

// The text when it has at most maxChars characters; else its first maxChars
// (a surrogate pair is not split) followed by kCutMarker with the length of
// the whole text.
QString boundedText(const QString &text, int maxChars = kLineChars);
// " …[已截断，共 %1 个字符]"
QString cutMarker(qsizetype wholeLength);

// A line of a log or report: bounded (boundedText), then escaped
// (escapeControlCharacters).
QString printableLine(const QString &text, int maxChars = kLineChars);

// A text from outside written as the text of a CSV cell: printableLine, led
// by "'" when the text starts with "=", "+", "-", "@", a tab or a carriage
// return, which a spreadsheet opening the file would take for a formula
// (=HYPERLINK(...)). Quoting the cell is its writer's. Numbers and the
// program's own texts are written as they are.
QString csvOutsideText(const QString &text);
