#pragma once
// The records a device-information job hands to its service and page: one
// row per fingertip or wrist module, and the result of a query or of a
// refresh of changed module parameters. Plain values, copied across threads.

#include <QList>
#include <QString>
#include <QtGlobal>

// One module of the glove: index 0 thumb, 1 index, 2 middle, 3 ring,
// 4 little finger, 5 wrist (pass-through targets 10..15).
struct FingerDeviceInfo
{
    QString name;
    QString statusText; // "pending", "online", "offline"; the service shows "未查询" / "等待查询" before a query
    QString versionText;
    QString boardText;
    QString snText;
    QString fcodeText;
    QString calibText;  // "已标定" or "未标定"
    bool online = false;

    bool operator==(const FingerDeviceInfo &other) const;
    bool operator!=(const FingerDeviceInfo &other) const { return !(*this == other); }
};

struct DeviceInfoQueryResult
{
    bool opened = false;     // the query opened the port (a refresh: it finished)
    bool ok = false;         // the main board answered (a refresh: it succeeded)
    bool wirelessOk = false; // the wireless chip answered "AT+VER?"
    QString statusText;

    QString hc32VersionText;
    QString hc32BlVersionText;
    QString hc32BoardText;
    QString hc32SnText;
    QString hc32PnText;
    QString hc32HandText;
    QString hc32FcodeText;
    QString bluetoothVersionText;
    QString bluetoothNameText;
    QString deviceTypeText;
    QString channelText;

    QList<FingerDeviceInfo> fingers;
    quint8 changedMask = 0;       // bits 0..5: module calibration not yet imported into the main board
    quint8 noCalibrationMask = 0; // bits 0..5: modules reported without calibration (refresh only)
    QString changedText;          // joinModuleNames(changedMask)
};

namespace DeviceInfo {

constexpr int kModuleCount = 6;
constexpr quint8 kModuleBits = 0x3F;

// "大拇指", "食指", "中指", "无名指", "小拇指", "手腕" for 0..5; "未知" otherwise.
QString moduleName(int index);

// The names of the set bits 0..5 in ascending order, joined by "、".
QString joinModuleNames(quint32 mask);

// "0x" and 8 upper-case hexadecimal digits.
QString hex8Text(quint32 value);

// Six rows named after their modules, each with this status and nothing else.
QList<FingerDeviceInfo> moduleRows(const QString &statusText);

// Bits 0..5 of a mask that are set.
int moduleCount(quint32 mask);

} // namespace DeviceInfo
