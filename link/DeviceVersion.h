#pragma once
// The version query and the device's answer: a command-1 frame out, an AA 55
// frame with command 255 back, whose payload size decides its layout (short
// forms, the 42- and 58-byte identity forms, the main board's aggregate form
// of 250 bytes or more).

#include "link/Aa55FrameReader.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>

namespace VelmarixDevice {

constexpr quint32 kExtendedFlagFromVersion = 251345;
constexpr quint8 kHandTypeUnknown = 255;

using ChipSerial = std::array<quint32, 3>;

// One device's answer to the version query. Plain value; default is all
// numbers 0, texts empty, handType 255, isAggregate false.
struct DeviceVersionInfo
{
    quint32 version = 0;
    quint32 infoWord = 0;
    quint16 boardNumber = 0;
    QString boardText;                   // decimal boardNumber, or the aggregate form's board code
    ChipSerial mainChipSerial{};
    std::array<ChipSerial, 7> chipSerials{}; // rows 0..5: targets 10..15; row 6: main board
    std::array<quint32, 6> moduleVersions{};
    std::array<quint32, 6> moduleValues{};
    std::array<quint16, 6> moduleCodes{};
    std::array<quint32, 6> moduleValues2{};
    std::array<quint32, 7> fcodes{};     // 0..5 modules, 6 main board
    std::array<quint8, 8> calibrated{};  // 0..5 modules; 6, 7 as received
    quint8 handType = kHandTypeUnknown;  // 0 left, 1 right, 255 not reported
    quint8 extendedFlag = 0;             // joint-calibration parameters held (from version 251345)
    quint32 blVersion = 0;               // 0 and 0xFFFFFFFF: none
    QByteArray partNumberText;           // up to 16 Latin-1 characters
    quint32 boardNumber32 = 0;
    quint16 shortWordA = 0;
    quint16 shortWordB = 0;
    std::array<quint8, 4> shortBytes{};  // low 4 bits of [3]: parameter-storage state
    quint32 shortWordC = 0;
    QByteArray serialText;               // 58-byte form only; replaces the hex serial when set
    bool isAggregate = false;

    // The decimal version number.
    QString versionText() const;
};

// Three serial words as 8 upper-case hexadecimal digits each, joined by "-".
QString chipSerialText(const ChipSerial &serial);

// A module's board code: two characters (low byte first) when both bytes are
// printable ASCII, else the decimal number, empty when 0.
QString moduleCodeText(quint16 code);

// A fault code as "0x" and 8 upper-case hexadecimal digits.
QString faultCodeText(quint32 code);

// Command frame 1 with every parameter 0.
QByteArray buildVersionQueryFrame();

// The bytes a port delivered while a version reply is awaited: whole AA 55
// frames are cut out of them as they arrive (payloads of 1 to 1024 bytes, CRC
// from 1); a reply cut anywhere, even right after its marker, waits until the
// rest has come. A reader of its own per port; cleared when a new exchange
// begins.
class VersionReplyBuffer
{
public:
    // With swappedMarker, replies framed 55 AA are read as well.
    explicit VersionReplyBuffer(bool swappedMarker = false);

    void clear() { m_frames.clear(); }
    // Bytes received and not yet consumed.
    QByteArray pendingBytes() const { return m_frames.pendingBytes(); }
    const Aa55FrameReader &frames() const { return m_frames; }

private:
    friend bool consumeVersionReply(VersionReplyBuffer &, const QByteArray &, DeviceVersionInfo *, int *);
    Aa55FrameReader m_frames;
};

// Appends newBytes to buffer and takes frames out of it until a command-255
// frame with an accepted payload is found (true, info filled when given,
// payloadSize set to the payload's size when given). Frames of other
// commands, bad CRCs and noise are dropped; a partial frame stays.
bool consumeVersionReply(VersionReplyBuffer &buffer, const QByteArray &newBytes, DeviceVersionInfo *info,
                         int *payloadSize = nullptr);

// Decodes a version payload by its size; false below 4 bytes.
bool parseVersionPayload(const QByteArray &payload, DeviceVersionInfo *info);

// Whether a version answer can be the answer to a question of the main board
// (moduleAsked false) or of a module behind the pass-through (true): a module
// answers in its own form, so the main board's aggregate record answers only
// the main board's questions (one that reached it instead of a module, or a
// late one), and is no module's version.
bool answersBoard(const DeviceVersionInfo &answer, bool moduleAsked);

void clearReceiveBuffer(VersionReplyBuffer &buffer);

} // namespace VelmarixDevice
