#pragma once
// The payload forms a board answers the version query with (reply 255),
// written field by field from the protocol's layout tables.

#include <QByteArray>
#include <QtGlobal>

#include <array>

namespace SimVersionPayload {

using Serial = std::array<quint32, 3>;

// The short form: version, info word, board number (10 bytes); fewer bytes
// when asked (at least 4).
QByteArray shortForm(quint32 version, quint32 infoWord = 0, quint16 boardNumber = 0, int size = 10);

// The identity forms: 42 bytes, or 58 with a serial-number text.
struct Identity
{
    quint32 version = 0;
    quint32 infoWord = 0;
    quint16 boardNumber = 0;
    Serial chipSerial{};
    quint32 boardNumber32 = 0;
    quint16 wordA = 0;
    quint16 wordB = 0;
    std::array<quint8, 4> bytes{};
    quint32 wordC = 0;
    QByteArray serialText; // used by the 58-byte form, at most 20 bytes
};
QByteArray identityForm(const Identity &identity, bool withSerialText);

// The main board's aggregate form: 250 bytes with a board number, or 252
// with a 4-character board code (every later field two bytes further on).
struct Aggregate
{
    quint32 version = 0;
    quint32 infoWord = 0;
    quint16 boardNumber = 0;         // 250-byte form
    QByteArray boardCode;            // 252-byte form, at most 4 characters
    std::array<Serial, 7> serials{}; // modules 10..15, then the main board
    std::array<quint32, 6> moduleVersions{};
    std::array<quint32, 6> moduleValues{};
    std::array<quint16, 6> moduleCodes{};
    QByteArray partNumber;           // at most 16 characters
    std::array<quint32, 6> moduleValues2{};
    std::array<quint32, 7> fcodes{};
    std::array<quint8, 8> calibrated{};
    quint8 handType = 0;
    quint8 extendedFlag = 0;
    quint32 blVersion = 0;
};
QByteArray aggregateForm(const Aggregate &aggregate, bool boardCodeForm);

} // namespace SimVersionPayload
