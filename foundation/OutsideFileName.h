#pragma once
// A file name taken from outside: the name a device keeps for a record it
// hands over (an exported parameter or calibration record), the installer a
// server's manifest names. Such a name is joined to a folder of the user's
// (the home folder, when it has no Downloads), so one rule holds for every
// one of them, on every platform the program runs on (a file made here is
// copied to Windows and back):
// - no separator and no other character Windows refuses in a name
//   (\ / : * ? " < > |), no character a log line shows escaped (a control
//   character, a line or paragraph separator, a direction control:
//   isEscapedCharacter), no half of a surrogate pair;
// - not "." or "..", and no leading dot: no hidden file, and none that a
//   shell or a desktop reads at start (".bashrc", ".profile");
// - no Windows device name (CON, PRN, AUX, NUL, COM0-9 and LPT0-9 with the
//   superscripts one to three, CONIN$, CONOUT$) in any letter case, alone,
//   with an extension or with blanks before it: on Windows it names the
//   device, not a file;
// - no trailing dot or blank, which Windows drops ("x.param." is "x.param");
// - at most kMostFileNameBytes bytes in UTF-8, the most a file system takes.

#include <QString>

inline constexpr int kMostFileNameBytes = 255;

// The name made safe, a character in place of each fault, so that an
// ordinary name comes back exactly as it is: trimmed; each refused
// character, a leading dot and a trailing dot or blank replaced by "_"; a
// device name's stem followed by "_" ("NUL.param" is "NUL_.param"); a longer
// name cut to kMostFileNameBytes, its extension kept, no character split.
// Empty when the name names no file at all: empty, "." or "..".
QString safeFileName(const QString &name);

// Whether safeFileName keeps the name exactly as it is (an empty name is
// not): for a name that is refused, not made safe.
bool isSafeFileName(const QString &name);
