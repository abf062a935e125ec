#pragma once
// The records of the glove's sensor stream. The main board streams AA 55
// frames (AA 55, u16 frame id, u16 payload length, payload, u32 CRC-32 from
// start value 1 over everything before it; little-endian) over its serial
// link; this file holds what their payloads mean, as pure decoders, and the
// texts and display values made from them.
//
// MAG_HAND (frame id 10002, 224 payload bytes):
//   0   u32 timeMs   device time in milliseconds
//   4   u16 timeCnt  frame counter, one step per frame, wrapping at 65536
//   6   54 x 16-bit  magnetic voltages: 6 receiver groups x 3 rx x 3 tx,
//                    index = group * 9 + rx * 3 + tx
//   114 49 x 16-bit  IMU values: 7 blocks of 7
//   212 12 bytes     tail, read two ways: time-stamped (u64 UTC time in
//                    microseconds at 212, its low 16 bits also read as the
//                    battery; two reserved 16-bit values at 220 and 222) or
//                    with counters (battery in mV at 212, five per-finger
//                    update counters at 214..222)
// The 16-bit values are kept as received and read as signed everywhere.
//
// Time synchronisation replies on the same stream: 10031 (32 bytes, the
// answer to a measurement request) and 10034 (48 bytes, the read-back of a
// downloaded offset).

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QtGlobal>

#include <array>

namespace StreamFrameId {
enum : quint16 {
    MagHand = 10002,
    TimeSyncMeasureRequest = 10030,  // host to glove
    TimeSyncMeasureReply = 10031,    // glove to host
    TimeSyncSetOffset = 10032,       // host to glove
    TimeSyncReadbackQuery = 10033,   // host to glove
    TimeSyncReadback = 10034,        // glove to host
};
} // namespace StreamFrameId

constexpr int kMagHandPayloadSize = 224;
constexpr int kMagHandVoltageCount = 54; // 6 groups x 3 rx x 3 tx
constexpr int kMagHandImuCount = 49;     // 7 blocks x 7 values
constexpr int kMagHandReservedCount = 2;
constexpr int kTimeSyncMeasureReplySize = 32;
constexpr int kTimeSyncReadbackSize = 48;

// CRC-32 of the stream frames over a whole array, from start value 1 (an
// empty array gives 1).
quint32 crc32OfBytes(const QByteArray &bytes);

struct MagHandFrame
{
    quint32 timeMs = 0;
    quint16 timeCnt = 0;
    QList<qint16> voltages; // 54
    QList<qint16> imu;      // 49
    quint16 batteryMv = 0;  // the low 16 bits of timeUs
    quint64 timeUs = 0;     // the glove's UTC time in microseconds
    QList<qint16> reserved; // 2
    quint32 crc = 0;        // the CRC the frame carried
};

// The counter reading of the tail (glove ADC monitor, hardware test).
struct MagHandCounterTail
{
    quint16 batteryMv = 0;
    std::array<quint16, 5> fingerCounters{}; // thumb .. little finger
};

struct TimeSyncMeasureReply
{
    quint16 version = 0;
    quint16 status = 0;
    quint32 seq = 0;
    quint64 t1Echo = 0; // the request's host send time, echoed
    quint64 t2 = 0;     // glove receive time
    quint64 t3 = 0;     // glove send time
};

struct TimeSyncReadback
{
    quint16 version = 0;
    quint16 status = 0;
    quint32 seq = 0;
    quint16 flag = 0;
    qint64 offsetEchoUs = 0;
    quint32 rttEchoUs = 0;
    quint64 deviceTimeUs = 0; // the glove's UTC time now
};

// Decoders of payloads of exactly the right size (the caller has checked it).
MagHandFrame decodeMagHandFrame(const QByteArray &payload, quint32 receivedCrc);
MagHandCounterTail decodeMagHandCounterTail(const QByteArray &payload);
TimeSyncMeasureReply decodeTimeSyncMeasureReply(const QByteArray &payload);
TimeSyncReadback decodeTimeSyncReadback(const QByteArray &payload);

// Display values: each voltage x 0.05; per IMU block of 7 raw values
// (0..6): value 6 / 256 + 25 (temperature, degrees Celsius), values 3, 4, 5
// x 0.14 (angular rate, degrees per second), values 0, 1, 2 x 0.244
// (acceleration, mg); 49 numbers in that order.
QVariantList magHandVoltageDisplayValues(const QList<qint16> &voltages);
QVariantList magHandImuDisplayValues(const QList<qint16> &imu);

// Texts of a frame's values; each value a signed decimal right-aligned in 6
// characters, a missing one printed as 0.
// "CH1", then per rx "  v  v  v" with the three tx values, for groups 1..6.
QString formatMagHandVoltageText(const QList<qint16> &voltages);
// Seven lines of seven values joined by two blanks.
QString formatMagHandImuText(const QList<qint16> &imu);
// "R1=<v>   R2=<v>"
QString formatMagHandReservedText(const QList<qint16> &reserved);
