#pragma once
// The six-face IMU calibration's own small protocol on the glove's serial
// port. The host sends 10-byte command frames (55 AA, command, length 0, CRC);
// the board answers with AA 55 frames: a command result (25004, 4 bytes) and,
// while connected, a status frame (103, 220 bytes) that carries each IMU's
// live data and, behind the magic 0x4341, the calibration state. CRC-32 from
// 1 both ways, little-endian. Pure functions.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>

namespace SixFaceCalib {

inline constexpr int kImuSlots = 16;
inline constexpr int kFaces = 6;

enum Command : quint16 {
    StartCalibration = 25000,
    StopCalibration = 25001,
    ComputeAndSave = 25002,
    ClearCalibration = 25003,
    CommandResult = 25004, // board -> host
};
inline constexpr quint16 kStatusFrame = 103;
inline constexpr int kStatusPayload = 220;
inline constexpr int kResultPayload = 4;
inline constexpr quint16 kStatusMagic = 0x4341;

// 55 AA, command, 0, CRC over the first six bytes.
QByteArray commandFrame(quint16 command);

// One IMU's live data.
struct ImuSample
{
    std::array<float, 3> accG{};   // g
    std::array<float, 3> gyroDps{}; // °/s
};

// A decoded status frame.
struct Status
{
    std::array<ImuSample, kImuSlots> imus; // by slot, read before the magic is looked at
    bool hasMagic = false;
    // The rest only with the magic.
    int hintLevel = 0;
    int imuNumber = 0;    // 1-based
    int stateCode = 0;
    int errorCode = 0;
    bool calibrationValid = false;
    int faceIndex = -1;   // -1: no face; 6 is possible and means no valid face too
    int progress = 0;     // 0..100
    int reasonCode = 0;
    quint16 onlineMask = 0;
    quint16 qualityMask = 0;
    std::array<quint16, kFaces> faceMasks{};
};

// The payload of a status frame (220 bytes); false when it has another length.
bool decodeStatus(const QByteArray &payload, Status *status);

// The payload of a command result; false when it has another length.
bool decodeResult(const QByteArray &payload, quint16 *command, quint16 *result);

// The record number each IMU slot reads (slot 0 the record at 196, ...).
int recordOfSlot(int slot);

// Texts of the codes.
QString stateText(int stateCode);
QString errorText(int errorCode);
QString reasonText(int reasonCode);
// The states 1, 2, 3, 4 and 6.
bool isCalibrating(int stateCode);

} // namespace SixFaceCalib
