/*
 * Builds each payload by writing its fields at fixed offsets into a zero-filled buffer of the
 * form's size, with integers little-endian from SimWire. Fields left unset stay zero. A text is
 * cut to its room and, when shorter, leaves the rest of that room zero.
 */
#include "sim/glove/SimVersionPayload.h"

#include "sim/glove/SimWire.h"

namespace SimVersionPayload {

namespace {

void put(QByteArray &payload, int offset, const QByteArray &field)
{
    // Overwrites field.size() bytes in place; every call here fits inside the buffer, so its size
    // stays that of the form.
    payload.replace(offset, field.size(), field);
}

void putSerial(QByteArray &payload, int offset, const Serial &serial)
{
    // The three words go at offset, +4 and +8: 12 bytes per serial.
    for (int i = 0; i < 3; ++i)
        put(payload, offset + 4 * i, SimWire::le32(serial[size_t(i)]));
}

void putText(QByteArray &payload, int offset, const QByteArray &text, int room)
{
    put(payload, offset, text.left(room));
}

} // namespace

QByteArray shortForm(quint32 version, quint32 infoWord, quint16 boardNumber, int size)
{
    QByteArray payload = SimWire::le32(version) + SimWire::le32(infoWord) + SimWire::le16(boardNumber);
    // Cuts or pads the 10 bytes to size, never below 4: size 2 still gives 4 bytes, the version
    // alone; 16 adds six zeros.
    payload.resize(qMax(4, size), '\0');
    return payload;
}

QByteArray identityForm(const Identity &id, bool withSerialText)
{
    QByteArray payload(withSerialText ? 58 : 42, '\0');
    put(payload, 0, SimWire::le32(id.version));
    put(payload, 4, SimWire::le32(id.infoWord));
    put(payload, 8, SimWire::le16(id.boardNumber));
    putSerial(payload, 10, id.chipSerial);
    put(payload, 22, SimWire::le32(id.boardNumber32));
    put(payload, 26, SimWire::le16(id.wordA));
    put(payload, 28, SimWire::le16(id.wordB));
    for (int i = 0; i < 4; ++i)
        payload[30 + i] = char(id.bytes[size_t(i)]);
    put(payload, 34, SimWire::le32(id.wordC));
    if (withSerialText)
        putText(payload, 38, id.serialText, 20);
    return payload;
}

QByteArray aggregateForm(const Aggregate &a, bool boardCodeForm)
{
    // The board code takes 4 bytes where the number takes 2, so every later field moves by s: the
    // serials start at 12 instead of 10.
    const int s = boardCodeForm ? 2 : 0;
    QByteArray payload(250 + s, '\0');
    put(payload, 0, SimWire::le32(a.version));
    put(payload, 4, SimWire::le32(a.infoWord));
    if (boardCodeForm)
        putText(payload, 8, a.boardCode, 4);
    else
        put(payload, 8, SimWire::le16(a.boardNumber));
    // Seven serials of 12 bytes fill 10..93 (plus s), so the module arrays begin at 94.
    for (int k = 0; k < 7; ++k)
        putSerial(payload, 10 + s + 12 * k, a.serials[size_t(k)]);
    for (int k = 0; k < 6; ++k) {
        const auto i = size_t(k);
        put(payload, 94 + s + 4 * k, SimWire::le32(a.moduleVersions[i]));
        put(payload, 118 + s + 4 * k, SimWire::le32(a.moduleValues[i]));
        put(payload, 142 + s + 2 * k, SimWire::le16(a.moduleCodes[i]));
        put(payload, 170 + s + 4 * k, SimWire::le32(a.moduleValues2[i]));
    }
    // Fills the 16 bytes between the module codes (142..153) and moduleValues2 (170..193).
    putText(payload, 154 + s, a.partNumber, 16);
    for (int j = 0; j < 7; ++j)
        put(payload, 194 + s + 4 * j, SimWire::le32(a.fcodes[size_t(j)]));
    for (int i = 0; i < 8; ++i)
        payload[222 + s + i] = char(a.calibrated[size_t(i)]);
    // Bytes 232..245 (plus s) are never written and stay zero.
    payload[230 + s] = char(a.handType);
    payload[231 + s] = char(a.extendedFlag);
    put(payload, 246 + s, SimWire::le32(a.blVersion));
    return payload;
}

} // namespace SimVersionPayload
