#pragma once
// Role codes of the wireless chip of each glove arm and receiver dongle, and
// the translation between the pairing channel users think in and the air
// channel the chip stores.
//
//   "A" left arm       air channel = pairing channel
//   "B" right arm      air channel = pairing channel + 9
//   "C" left receiver  air channel = pairing channel
//   "D" right receiver air channel = pairing channel (without the 9 of "B")
//   "NONE"             no role assigned; never a target
//
// A channel read back from a chip is shown in pairing terms, the inverse of
// what was written: 9 lower for a right arm ("B"), as it stands otherwise.

#include <QChar>
#include <QString>

namespace NrfRole {

inline constexpr int kMinPairingChannel = 2;  // pairing channels: even, 2..90
inline constexpr int kMaxPairingChannel = 90;
inline constexpr int kMinAirChannel = 2;      // what "AT+SET_CH=" may carry
inline constexpr int kMaxAirChannel = 100;
inline constexpr int kRightArmOffset = 9;

// An even number in 2..90.
bool isValidPairingChannel(int channel);
bool isValidAirChannel(int channel);

} // namespace NrfRole

// "A", "B", "C", "D", "NONE" or empty; accepts letters and Chinese names.
QString normalizeRoleCode(const QString &text);

// Role "B" or "D".
bool isRightHandRole(const QString &text);

// "NONE", a letter "A".."D" or empty: the "NONE" prefix, else the first
// character only (Chinese names give empty).
QString roleCodeFromField(const QString &text);

// The target letter "A".."D", or a null character ("NONE" is no target).
QChar roleLetterFromTarget(const QString &text);

// The Chinese label of a role code, or empty.
QString roleLabel(const QString &text);

// The channel written to a chip of this role for a pairing channel.
int airChannelFor(const QString &role, int pairingChannel);

// A channel read from a chip of this role, in pairing terms (the inverse of
// airChannelFor); a text that is not a decimal integer comes back trimmed.
QString pairingChannelText(const QString &role, const QString &channelText);
