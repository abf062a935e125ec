#pragma once
// The node's UDS data identifiers, the names of its 127 numbered parameters,
// and the rules that turn what the node answers into display and input texts.
// Pure functions and constant tables; the requests themselves are built in
// UdsCodec, the exchanges run in CanUdsWorker.
//
// UDS fields are big-endian; the values inside a structure slice are
// little-endian (they are the node's memory as stored).

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

#include <optional>

namespace Uds {

// How a DID's value bytes are shown.
enum class ValueKind : quint32 {
    DecimalWithHex = 0, // "500000 (0x7A120)"
    Hex = 1,            // "0x181"
    Percentage = 2,     // big-endian float, "50.00 %"
    ByteString = 3,     // hex text of the bytes
    Command = 4,        // no value (save to flash)
};

struct UdsDidDefinition
{
    QString key;
    quint16 did = 0;
    QString title;
    QString description;
    ValueKind kind = ValueKind::DecimalWithHex;
    bool readable = false;
    bool writable = false;
    // Set on every configuration row, clear on every identity row; no
    // operation reads it.
    bool configuration = false;
};

// Identifiers outside the two tables.
constexpr quint16 kDidAppVersion = 0xF001;   // also what the probe reads
constexpr quint16 kDidOtherParam = 0xF149;   // 22 F1 49 II / 2E F1 49 II + float
constexpr quint16 kDidFlashSave = 0xF150;    // 2E F1 50
constexpr quint16 kDidStructSlice = 0xF151;  // 22 F1 51 TT OH OL NN
constexpr int kParamCount = 127;             // indexes 0..126
constexpr int kNodeIdParam = 45;             // "Node_ID"

QVector<UdsDidDefinition> identityDidDefinitions();
QVector<UdsDidDefinition> configDidDefinitions();

// Trimmed and lower-cased key, identity rows first.
std::optional<UdsDidDefinition> findDidDefinition(const QString &key);
// Key of the configuration row with that DID, else empty.
QString didKeyForDid(quint16 did);
QString didDisplayName(quint16 did);
QString formatDidHex(quint16 did); // "0xF001"

QString paramName(int index);
std::optional<quint16> dedicatedDidForParam(int index);

// 0 when the offset is negative or the four bytes are not all there.
quint32 readBigEndianU32(const QByteArray &bytes, int offset);
float readBigEndianFloat(const QByteArray &bytes, int offset);

QString sessionName(int sessionId);

// Empty or blank: 0xFF; else C-style base (0x.., 0.., decimal), at most 255.
std::optional<quint8> parseStatusMask(const QString &text);
// C-style base detection for an unsigned 32-bit number ("0x" hex, leading 0
// octal, else decimal; no sign, no "0b"): readCStyleUnsigned.
std::optional<quint32> parseCStyleUnsigned(const QString &text);

QVariantList buildIdentityItems();
QVariantList buildConfigItems();
QVariantList buildParamItems();

struct FormattedValue
{
    QString display;
    QString input; // the text offered for editing
};
// value = the bytes after the echoed DID.
FormattedValue formatDidValue(quint16 did, const QByteArray &value);
FormattedValue formatParamValue(int index, const QByteArray &value);

// Display type "uint8_t", "uint16", "uint32_t", "float", anything else hex.
QString formatStructSlice(const QByteArray &bytes, const QString &displayType, int baseOffset);

// Trouble-code answers as title/value rows.
QVariantMap dtcRow(const QString &title, const QString &value);
// 19 01: one row or the invalid row; *malformed tells the caller to log.
QVariantList dtcCountRows(const QByteArray &response, bool *malformed = nullptr);
QVariantList dtcListRows(const QByteArray &response);
QVariantList dtcSupportedRows(const QByteArray &response);

} // namespace Uds
