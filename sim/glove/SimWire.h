#pragma once
// The simulator's own view of the wire, written from the protocol and never
// from the program's code, so the two can disagree when the program is wrong:
// its CRC-32, the frames a board sends, and the splitter that cuts what the
// host sends into AT lines, frames (55 AA or AA 55) and other bytes.

#include <QByteArray>
#include <QList>
#include <QVector>
#include <QtGlobal>

namespace SimWire {

// Reflected 0xEDB88320, bit by bit, no final XOR, start value from the caller.
quint32 crc32(quint32 start, const QByteArray &bytes);

QByteArray le16(quint16 value);
QByteArray le32(quint32 value);
QByteArray le64(quint64 value);
QByteArray leFloat(float value);
quint16 readLe16(const QByteArray &bytes, int offset);
quint32 readLe32(const QByteArray &bytes, int offset);
quint64 readLe64(const QByteArray &bytes, int offset);
float readLeFloat(const QByteArray &bytes, int offset);

// A frame from a board: AA 55, command, length, payload, CRC from 1.
QByteArray deviceFrame(quint16 command, const QByteArray &payload);

// A frame with the host's marker 55 AA and the same layout.
QByteArray hostFrame(quint16 command, const QByteArray &payload);

// The host's 34-byte command frame: 24 bytes of parameters.
QByteArray commandFrame(quint16 command, float p0 = 0.0f, float p1 = 0.0f, quint32 p2 = 0, quint32 p3 = 0,
                        quint32 p4 = 0, quint32 p5 = 0);

// One piece of what the host sent, as the splitter cut it.
struct HostUnit
{
    enum Kind { AtLine, Frame, Other };
    Kind kind = Other;
    QByteArray bytes;     // exactly as received
    qint64 firstUs = 0;   // arrival of the first and the last byte (SimClock)
    qint64 lastUs = 0;
    int target = 0;       // the board the bytes went to (0 main board, 1, 10..15 behind pass-through)

    // Frames only.
    bool hostMarker = false; // 55 AA; false for AA 55
    quint16 command = 0;
    QByteArray payload;
    bool crcOk = false;

    bool isAt(const QByteArray &lineWithoutEnd) const;
    bool isCommand(quint16 number) const; // a frame with the host marker, this command and a good CRC
    // Parameters of a 34-byte command frame.
    float p0() const { return readLeFloat(payload, 0); }
    float p1() const { return readLeFloat(payload, 4); }
    quint32 word(int index) const { return readLe32(payload, 8 + 4 * (index - 2)); } // p2..p5
};

// Cuts the host's byte stream into units, byte by byte as it arrives.
class HostStreamSplitter
{
public:
    static constexpr int kMaxFrameBody = 4096;
    static constexpr int kMaxAtLine = 512;

    void feed(const QByteArray &bytes, qint64 timeUs);
    QList<HostUnit> takeUnits();
    void clear();
    bool idle() const { return m_pending.isEmpty(); }
    // Bytes fed but not yet in a unit (the start of one still incomplete):
    // the last bytes fed, in front of whatever comes next.
    int pendingSize() const { return int(m_pending.size()); }

private:
    void extract();
    void emitUnit(HostUnit::Kind kind, int length);
    void pushOther(int length);
    void flushOther();

    QByteArray m_pending;
    QVector<qint64> m_times;
    HostUnit m_other;
    QList<HostUnit> m_units;
};

} // namespace SimWire
