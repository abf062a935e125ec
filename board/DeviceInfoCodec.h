#pragma once
// The device-information exchanges as pure code: what the wireless chip
// answers to "AT+VER?" and "AT+GETNAME" in the two board families, what the
// main board's version record shows on the page, and the re-import request of
// changed module parameters with its acknowledgement and result texts.

#include "board/DeviceInfoRecords.h"
#include "board/Hc32ParamProtocol.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace VelmarixDevice {
struct DeviceVersionInfo;
}

namespace DeviceInfo {

// The main board's family, from the leading letters of its board text.
enum class BoardFamily { Q9, N3, Other };
BoardFamily boardFamily(const QString &boardText);

// Fills the main-board texts, the module rows and the changed-module mask of
// a result from the main board's version record. Only the version, boot-loader
// version, board and serial texts come from a record that is not aggregate.
void applyMainBoardVersion(const VelmarixDevice::DeviceVersionInfo &info, DeviceInfoQueryResult *result);

// Modules whose serial number no longer matches the main board's copy (fault
// code bits 16..21) and which have calibration parameters to import.
quint8 changedModuleMask(quint32 mainFaultCode, const quint8 *calibrated);

// The Q9 chip's "+VER: <version> <word> ROLE=<r> CH=<n>"; the last match
// counts. The channel is shown in pairing terms. False, outputs untouched,
// without a match.
bool parseVerRoleReply(const QByteArray &bytes, QString *version, QString *role, QString *channel);

// The N3 chip's "+VER: <type>,<version>,channel=<n>" (or "+VER: <version>
// <type> <n>", or a bare "+VER: <version>"). False, outputs untouched, when no
// version was found.
bool parseVerReply(const QByteArray &bytes, QString *version, QString *deviceType, QString *channel);

// The last "AT+NAME=<name>" line; false, output untouched, for none or an
// empty name.
bool parseNameReply(const QByteArray &bytes, QString *name);

// "A_Left_Glove" / "left glove" → "左手套", and so on for the four devices;
// anything else trimmed and unchanged.
QString classifyDeviceType(const QString &text);

// --- re-import of changed module parameters: the main board's flash refresh
// (Hc32Param::flashRefreshFrame, acknowledged by Hc32Param::FlashRefreshAck)

// "读取460参数", "写入4A0 Flash", "保存记录头" or "未知阶段".
QString reimportStageText(quint32 stage);

// The failure line from the last acknowledgement taken (all 0 when none came).
QString reimportFailureText(const Hc32Param::FlashRefreshAck &last);

// The success line. restartSent says whether the soft restart went out.
QString reimportSuccessText(bool upToDate, quint8 noCalibrationMask, quint8 importedMask, bool restartSent);

} // namespace DeviceInfo
