/*
 * Builds the host's command frames and decodes the board's status and command-result payloads for
 * the six-face calibration. decodeStatus walks the sixteen IMU slots through the slot-to-record
 * table and turns each 12-byte record's little-endian signed counts into g and °/s. It reads the
 * calibration block only when the word at offset 184 equals the magic. The text helpers map state,
 * error and reason codes to display strings, and isCalibrating picks out the states that count as
 * a calibration in progress.
 */
#include "tools/SixFaceCalibFrames.h"

#include "link/Frames.h"

#include <QtEndian>

#include <algorithm>

namespace SixFaceCalib {

namespace {

// Record number of each slot: slot 0 reads record 16 (at payload 196), slots
// 1-3 records 3-5, slots 4-6 records 0-2, slots 7-15 records 6-14.
constexpr std::array<int, kImuSlots> kRecordOfSlot{16, 3, 4, 5, 0, 1, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// Each record is three int16 accelerometer counts followed by three int16 gyro counts.
constexpr int kRecordSize = 12;
constexpr int kRecord16Offset = 196;
constexpr int kMagicOffset = 184;
// One count is 1/1000 g and 1/16 °/s: a raw 1000 gives 1.0 g, and a raw 160 gives 10.0 °/s.
constexpr double kAccPerCount = 1.0 / 1000.0; // g
constexpr double kGyroPerCount = 0.0625;      // °/s

int recordOffset(int record)
{
    // Records 0-14 follow a 4-byte lead-in, so record 5 starts at 64 and record 14 ends at 184,
    // where the magic begins; record 16 sits after the calibration block, at 196..207.
    return record == 16 ? kRecord16Offset : 4 + kRecordSize * record;
}

} // namespace

QByteArray commandFrame(quint16 command)
{
    return buildHostFrame(command, QByteArray());
}

int recordOfSlot(int slot)
{
    // A slot outside 0..15 gives -1 instead of indexing past the table.
    return slot >= 0 && slot < kImuSlots ? kRecordOfSlot[size_t(slot)] : -1;
}

bool decodeStatus(const QByteArray &payload, Status *status)
{
    // Checking the exact length first keeps every fixed offset below inside the payload; the last
    // face mask ends exactly at byte 220.
    if (payload.size() != kStatusPayload)
        return false;
    const uchar *data = reinterpret_cast<const uchar *>(payload.constData());
    Status decoded;
    for (int slot = 0; slot < kImuSlots; ++slot) {
        const uchar *record = data + recordOffset(kRecordOfSlot[size_t(slot)]);
        ImuSample &sample = decoded.imus[size_t(slot)];
        for (int axis = 0; axis < 3; ++axis) {
            // The values go through qint16, so counts above 0x7FFF come out negative.
            sample.accG[size_t(axis)] = float(qFromLittleEndian<qint16>(record + 2 * axis) * kAccPerCount);
            sample.gyroDps[size_t(axis)] = float(qFromLittleEndian<qint16>(record + 6 + 2 * axis) * kGyroPerCount);
        }
    }
    // The IMU data above is decoded either way; without the magic, the calibration fields keep the
    // defaults of a fresh Status, such as faceIndex -1.
    decoded.hasMagic = qFromLittleEndian<quint16>(data + kMagicOffset) == kStatusMagic;
    if (decoded.hasMagic) {
        decoded.hintLevel = data[186];
        decoded.imuNumber = data[187];
        decoded.stateCode = data[188];
        // Byte 189 packs a 7-bit error code and the valid flag in bit 7: 0x83 gives errorCode 3
        // with calibrationValid true.
        decoded.errorCode = data[189] & 0x7F;
        decoded.calibrationValid = (data[189] & 0x80) != 0;
        const quint16 faceWord = qFromLittleEndian<quint16>(data + 190);
        // The word holds the face in bits 0-2 (1-based, 0 meaning none), progress in bits 3-9 and
        // the reason in bits 10-13; 0x0C9A gives faceIndex 1, progress 19 and reason 3.
        decoded.faceIndex = int(faceWord & 7u) - 1;
        // Seven bits allow up to 127, so the value is capped at 100.
        decoded.progress = std::min(int((faceWord >> 3) & 127u), 100);
        decoded.reasonCode = int((faceWord >> 10) & 15u);
        decoded.onlineMask = qFromLittleEndian<quint16>(data + 192);
        decoded.qualityMask = qFromLittleEndian<quint16>(data + 194);
        // Six words start at 208, one per face, with bit n set when slot n has that face.
        for (int face = 0; face < kFaces; ++face)
            decoded.faceMasks[size_t(face)] = qFromLittleEndian<quint16>(data + 208 + 2 * face);
    }
    *status = decoded;
    // True means only that the length was right; callers must check hasMagic.
    return true;
}

bool decodeResult(const QByteArray &payload, quint16 *command, quint16 *result)
{
    if (payload.size() != kResultPayload)
        return false;
    // The first word is the command answered and the second is its result code, both
    // little-endian.
    const uchar *data = reinterpret_cast<const uchar *>(payload.constData());
    *command = qFromLittleEndian<quint16>(data);
    *result = qFromLittleEndian<quint16>(data + 2);
    return true;
}

QString stateText(int stateCode)
{
    switch (stateCode) {
    case 0: return QStringLiteral("空闲");
    case 1: return QStringLiteral("等待静止");
    case 2: return QStringLiteral("采集中");
    case 3: return QStringLiteral("数据已完整");
    case 4: return QStringLiteral("计算保存中");
    case 5: return QStringLiteral("标定成功");
    case 6: return QStringLiteral("等待姿态");
    case 100: return QStringLiteral("标定错误");
    default: return QStringLiteral("未知状态");
    }
}

QString errorText(int errorCode)
{
    switch (errorCode) {
    case 0: return QStringLiteral("无");
    case 1: return QStringLiteral("六面数据未采满");
    case 2: return QStringLiteral("当前姿态无效");
    case 3: return QStringLiteral("矩阵质量不合格");
    case 4: return QStringLiteral("Flash校验失败");
    case 5: return QStringLiteral("存在离线IMU");
    default: return QStringLiteral("未知错误");
    }
}

QString reasonText(int reasonCode)
{
    switch (reasonCode) {
    case 1: return QStringLiteral("姿态数据未采满");
    case 2: return QStringLiteral("零偏超限");
    case 3: return QStringLiteral("姿态方程不可解");
    case 4: return QStringLiteral("标定参数数值异常");
    case 5: return QStringLiteral("比例系数超限");
    case 6: return QStringLiteral("补偿残差超限");
    case 7: return QStringLiteral("姿态覆盖不足");
    // Unknown reasons keep their number in the text, so they can still be told apart.
    default: return QStringLiteral("未知矩阵原因%1").arg(reasonCode);
    }
}

bool isCalibrating(int stateCode)
{
    // States 0, 5, 100 and any unknown code count as not calibrating.
    return stateCode == 1 || stateCode == 2 || stateCode == 3 || stateCode == 4 || stateCode == 6;
}

} // namespace SixFaceCalib
