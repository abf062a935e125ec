#pragma once
// Bytes shown as hexadecimal text, for logs, samples and previews: pairs of
// digits joined by single blanks ("01 AB 5A").

#include <QByteArray>
#include <QString>

enum class HexCase { Upper, Lower };

// The first maxBytes bytes (all of them when maxBytes is negative) as pairs
// joined by blanks, then moreMark when bytes were left out. Empty bytes give
// an empty text.
QString hexPairs(const QByteArray &bytes, int maxBytes = -1, const QString &moreMark = QString(),
                 HexCase letters = HexCase::Upper);
