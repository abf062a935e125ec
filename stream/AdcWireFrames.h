#pragma once
// What the glove's main board sends while the ADC wire status of its coil
// front end is watched: one byte stream that mixes AT replies with AA 55
// frames (AA 55, u16 frame id, u16 payload length, payload, u32 CRC-32 from
// start value 1 over everything before it; little-endian).
//
// Frames read here:
//   60000 + finger  raw ADC waveforms of one finger (0 thumb .. 4 little
//                   finger), 4836 payload bytes: three blocks of 1600 bytes
//                   for the transmit axes x, y and z, then nine f32 voltages
//                   v00, v01, v02, v10, v11, v12, v20, v21, v22. Inside a
//                   block: 400 bytes not read, then 100 i16 samples each of
//                   Tx (sample / 10), Rx0, Rx1 and Rx2, then 400 bytes not read.
//   61000           the ADC parameter list: payload of n f32 values (n >= 0).
//   10002           MAG_HAND with the counter tail (layout in StreamFrames.h):
//                   six groups of nine voltages (sample / 20 here) and the
//                   five fingers' update counters.
// Replies: "+GAIN:" with optional blanks and the gain in decimal digits.
//
// Pure codecs and small value readers; the service moves the bytes.

#include "link/Aa55FrameReader.h"
#include "stream/StreamFrameCutter.h"
#include "stream/StreamFrames.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtGlobal>

#include <array>

namespace AdcWire {

enum : quint16 {
    RawFrameFirst = 60000, // + finger 0..4
    RawFrameLast = 60004,
    ParamList = 61000,
    MagHand = StreamFrameId::MagHand,
};

constexpr int kFingerCount = 5;   // thumb, index, middle, ring, little finger
constexpr int kChannelCount = 6;  // the five fingers and the wrist
constexpr int kVoltageCount = 9;  // v00 .. v22
constexpr int kRawSamples = 100;  // per series
constexpr int kRawPayloadSize = 4836;
static_assert(kRawPayloadSize <= kMainBoardStreamMaxPayload,
              "the main board's stream limits must let a raw ADC frame through");
constexpr int kRawBlockSize = 1600;
constexpr int kRawVoltageOffset = 3 * kRawBlockSize;
constexpr int kMaxPayload = 19990; // a longer announced length is not a frame
constexpr double kTxDivisor = 10.0;
constexpr double kMagHandVoltageDivisor = 20.0;

// The gains the board takes and reports.
const QList<int> &gainValues();
bool isGainValue(int gain);

// "大拇指", "食指", "中指", "无名指", "小拇指"; "-" for any other index.
QString fingerDisplayName(int finger);
// The finger names, and "手腕" for channel 5; "-" otherwise.
QString channelDisplayName(int channel);
// "thumb", "index", "middle", "ring", "little" (CSV column names).
const QStringList &fingerColumnNames();

// The twelve raw series in the order the raw CSV holds them: per transmit
// axis x, y, z the series Tx, Rx0, Rx1, Rx2 ("xTx", "xRx0", ... "zRx2").
const QStringList &rawSeriesKeys();
// Index of axis + series name ("yRx1") in rawSeriesKeys, or -1.
int rawSeriesIndex(const QString &key);

// Axis text trimmed and lower-cased: "y" and "z" stay, anything else is "x".
QString normalizeAxis(const QString &axis);

// count signed little-endian 16-bit samples from offset, each / divisor.
QList<double> readI16Series(const QByteArray &bytes, int offset, int count, double divisor);

struct RawFrame
{
    quint16 id = 0;
    int finger = 0;                          // id - 60000
    std::array<QList<double>, 12> series;    // by rawSeriesKeys
    QList<double> voltages;                  // the nine f32 as doubles
    bool isEmpty() const { return series[0].isEmpty(); }
};

// A payload of exactly kRawPayloadSize bytes (the caller has checked it).
RawFrame decodeRawFrame(quint16 id, const QByteArray &payload);

// {"index": position, "value": the f32} per value of a payload whose length
// is a multiple of 4.
QVariantList decodeParamList(const QByteArray &payload);

struct VoltageFrame
{
    quint32 timeMs = 0;
    quint16 counter = 0;
    std::array<QList<double>, kChannelCount> channels; // nine values each
    std::array<quint16, kFingerCount> fingerCounters{};
};

// A MAG_HAND payload of exactly 224 bytes.
VoltageFrame decodeVoltageFrame(const QByteArray &payload);

// Whether a frame with this id and payload length is one of the frames above.
bool isKnownFrame(quint16 id, int length);

// Cuts the frames above out of the mixed stream, on the shared AA 55 reader:
// frames of these ids are CRC-checked (a mismatch is counted) and handed out
// when their length is right; frames of other ids up to kMaxPayload bytes
// are passed over; a longer announced length is not a frame and the search
// goes on from its next byte. A frame may arrive in any number of chunks.
class FrameScanner
{
public:
    FrameScanner();

    // onFrame(const Aa55Frame &) for every frame of the kinds above.
    template <typename OnFrame>
    void feed(const QByteArray &chunk, OnFrame &&onFrame)
    {
        m_cutter.feed(chunk, [&](const Aa55Frame &frame) {
            if (isKnownFrame(frame.command, int(frame.payload.size())))
                onFrame(frame);
        });
    }

    // Forgets a partial frame and zeroes the counts.
    void reset() { m_cutter.reset(); }
    quint64 crcFailCount() const { return m_cutter.crcFailCount(); }
    quint64 resyncDropBytes() const { return m_cutter.resyncDropBytes(); }

private:
    StreamFrameCutter m_cutter;
};

// Reads "+GAIN:" replies out of a copy of the received bytes. A reply is
// read once the character after its digits has arrived, so one cut anywhere
// (even inside its digits) waits for the rest. What has been searched is
// dropped except the last bytes that may start a reply, so the buffer stays
// small however much stream data passes through, and is never cut before it
// has been searched.
class GainReplyReader
{
public:
    // A reply that has not ended within this many bytes of its start is
    // taken as it stands (or passed over).
    static constexpr int kReplyWindow = 16;
    // What the buffer keeps of searched bytes without a reply.
    static constexpr int kKeptTail = 512;

    void append(const QByteArray &bytes) { m_buffer += bytes; }
    // Every complete reply in the buffer, in order: the gains that are
    // board gains (others are consumed and left out).
    QList<int> takeGains();
    void clear() { m_buffer.clear(); }
    int bufferedBytes() const { return int(m_buffer.size()); }

private:
    QByteArray m_buffer;
};

} // namespace AdcWire
