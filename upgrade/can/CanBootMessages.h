#pragma once
// The serial boot-loader messages (command frames, program packets, the
// handshake text, AA 55 replies) carried over classic CAN: cutting a message
// into 8-byte frames and putting the replies back together from the frames'
// data. Pure: no channel, no clock.

#include "link/Frames.h"
#include "link/PcanBasicApi.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// The 81-byte program packet of the CAN boot-loaders that take 64-byte
// pieces: 55 AA, the command, 0, payload length 71, 64 data bytes (the
// piece, zero-filled behind it), the address, the data length (bytes of the
// piece), the flag, and the CRC-32 from 1 over bytes 0..76.
constexpr int kSmallProgramPacketSize = 81;
constexpr int kSmallProgramPacketDataSize = 64;
QByteArray buildSmallProgramPacket(quint8 command, quint8 flag, quint32 address, quint16 dataLength,
                                   const QByteArray &data);

// The message in consecutive pieces of at most 8 bytes (the last one the
// remainder): 34 bytes give 5 pieces, 16 give 2, 1041 give 131, 81 give 11.
QList<QByteArray> cutIntoCanPieces(const QByteArray &message);

// A classic data frame carrying one piece: data length 8 with the bytes after
// the piece 0xFF, or (padded false) the piece's own length; an extended
// identifier when asked.
TPCANMsg canPieceFrame(quint32 id, const QByteArray &piece, bool extended, bool padded = true);

// An identifier text read with automatic base ("0x" hexadecimal, a leading
// "0" octal, else decimal) after trimming; 0 when it is not a number or is
// above largest (largestCanId of the frame type it is meant for).
quint32 parseCanIdText(const QString &text, quint32 largest);

// A received frame for a log: "ID=0x%1 LEN=%2 DATA=%3" with the identifier in
// upper-case hexadecimal, the data length and the data as hex pairs
// ("<empty>" for none), then " [EXT|RTR|STATUS|ERR]" with the type bits
// present when there are any, then " BUS=%1us" with the receive time when it
// is not 0.
QString formatCanFrameLine(quint32 id, quint8 type, const QByteArray &data, quint64 timestampMicros);

// The replies of a boot-loader as they come in: the data of every accepted
// frame goes into one AA 55 reply reader, whatever its identifier, so one
// reply may span frames of several accepted identifiers.
// Status frames and frames of other identifiers are ignored. A complete
// reply updates what the worker waits for: reply 100 the last result (and
// the first since the result was cleared), 30012 the device's CRC, 30013 the
// last programmed address; and it is handed to the observer, if one is set.
class CanBootReplies
{
public:
    // Told of every complete reply 100, 30012 or 30013 as it is taken: its
    // command and its two words.
    using Observer = std::function<void(quint16 command, quint32 word0, quint32 word1)>;

    // ignoredTypes: frames with any of these type bits are not read (error
    // and status frames never are); maxPayload: a reply announcing a longer
    // payload is dropped at its length bytes.
    explicit CanBootReplies(const QList<quint32> &acceptedIds = {}, quint8 ignoredTypes = 0,
                            int maxPayload = kReplyFrameLimits.maxPayload);

    // The fixed reply identifiers of the broadcast boot-loader (0x64, 0xC8,
    // 0x518, 0x51C), then rxId when it is not 0 and not among them.
    static QList<quint32> broadcastAcceptedIds(quint32 rxId);

    void setObserver(Observer observer) { m_observer = std::move(observer); }

    const QList<quint32> &acceptedIds() const { return m_acceptedIds; }
    bool accepts(quint32 id) const { return m_acceptedIds.contains(id); }

    // Takes a received frame (at most 8 data bytes are read); true when it
    // completed a reply with a good CRC. A reply 100, 30012 or 30013 with
    // fewer than 8 payload bytes carries no words and changes nothing.
    bool take(const TPCANMsg &message);
    // The same for a frame of any length (a CAN FD frame's data): error and
    // status frames (type bits 0x40, 0x80) and other identifiers are ignored.
    bool takeData(quint32 id, quint8 type, const QByteArray &data);

    quint32 lastResult() const { return m_lastResult; }
    // The result of the first reply 100 since clearResult (0: none yet): a
    // step's verdict, which no later reply changes; resultCame tells whether
    // one came.
    quint32 firstResult() const { return m_firstResult; }
    bool resultCame() const { return m_resultCame; }
    // Replies 100, 30012 and 30013 taken so far.
    quint64 wordReplies() const { return m_wordReplies; }
    qint64 lastProgrammedAddress() const { return m_lastProgrammedAddress; }
    quint32 deviceCrc() const { return m_deviceCrc; }
    // A CRC reply came since the last clearDeviceCrc (its value may be 0).
    bool crcReceived() const { return m_crcReceived; }
    void clearResult()
    {
        m_lastResult = 0;
        m_firstResult = 0;
        m_resultCame = false;
    }
    void clearProgrammedAddress() { m_lastProgrammedAddress = -1; }
    void clearDeviceCrc()
    {
        m_deviceCrc = 0;
        m_crcReceived = false;
    }
    // Drops a partly received reply; what was received stays.
    void resetParser() { m_parser.clear(); }
    // Back to the start: no partial reply, nothing received.
    void reset();

private:
    QList<quint32> m_acceptedIds;
    quint8 m_ignoredTypes;
    Observer m_observer;
    Aa55FrameReader m_parser;
    quint32 m_lastResult = 0;
    quint32 m_firstResult = 0;
    bool m_resultCame = false;
    quint64 m_wordReplies = 0;
    qint64 m_lastProgrammedAddress = -1;
    quint32 m_deviceCrc = 0;
    bool m_crcReceived = false;
};
