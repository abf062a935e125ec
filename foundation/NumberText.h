#pragma once
// Numbers typed by a user or given on a command line. Blanks around a number
// are ignored; anything else beside its digits (a NUL included) makes the
// text no number.
//
// readCStyleUnsigned reads them the way C writes them: "0x" or "0X" and
// hexadecimal digits, a leading 0 and octal digits, else decimal digits; no
// sign, no "0b" binary, no digit separators, no fraction. readPlainHex reads
// a field that is always hexadecimal (a CAN identifier or a byte typed for a
// raw frame) as hexadecimal digits alone.

#include <QString>
#include <QtGlobal>

#include <optional>

// The unsigned value of the text when it is such a number no larger than
// largest; none otherwise (an empty text, a stray character, a value past
// largest).
std::optional<quint64> readCStyleUnsigned(const QString &text, quint64 largest = 0xFFFFFFFFu);

// Whether a plain hexadecimal text may begin with one "0x" or "0X".
enum class HexPrefix { Allowed, Refused };

// The value of hexadecimal digits alone ("7FF", "ff"; with HexPrefix::Allowed
// also "0x7FF"), blanks around them ignored, no larger than largest; none
// for anything else (a sign, a second prefix, a blank between digits, a
// value past largest, an empty text).
std::optional<quint64> readPlainHex(const QString &text, quint64 largest = 0xFFFFFFFFu,
                                    HexPrefix prefix = HexPrefix::Allowed);

// A decimal number with an optional sign, fraction and exponent, as
// QString::toDouble reads it; none for unreadable text and for values that
// are not finite ("nan", "inf", or too large for a double).
std::optional<double> readFiniteNumber(const QString &text);

// A serial baud rate: decimal digits, optionally after a '+', of a value from
// 1 to the largest int; 0 when the text is none ("", "0", "-1", "0x10",
// "9600 baud", a value past 32 bits).
int readBaudRate(const QString &text);
