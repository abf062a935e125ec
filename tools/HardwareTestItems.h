#pragma once
// The items of the glove hardware test and the rule that judges each reply
// of the board's test firmware. A reply is one line "Q9HW,<KEY>" followed by
// comma-separated fields name=value. A reply whose field is missing, not a
// number (anything after the number, a NUL byte included, makes it none),
// not finite or too large for its type fails its item (the field shows as 0
// in the detail). Pure functions; the service sends, waits and
// sets the items.

#include <QList>
#include <QString>
#include <QVariantList>

// One row of the item list.
struct HardwareTestItem
{
    QString id;     // "A1".."A11" (single board), "B1".."B8" without B5 (assembled glove)
    QString name;
    QString status; // "pending", "running", "pass", "fail", "skip", "pending_fixture"
    QString detail;
};

// A judged reply: the verdict and the item's detail text.
struct HardwareTestVerdict
{
    bool pass = false;
    QString detail;
};

namespace HardwareTestItems {

enum Mode { SingleBoard = 0, AssembledGlove = 1 };

// The items of a mode in table order, each at its initial status with an
// empty detail.
QList<HardwareTestItem> initialItems(int mode);
QVariantList toVariantList(const QList<HardwareTestItem> &items);

// "pass" etc. leave the run passing; "fail", "running" and "pending" fail it.
bool failsTheRun(const QString &status);

// The value of name=... in a reply line: from after the first "<key>=" to the
// next comma or the end of the line, trimmed; empty when the key is missing.
QString replyValue(const QString &line, const QString &key);

// Fixed limits of the rules.
inline constexpr quint64 kSysclkMin = 200000000;
inline constexpr quint64 kSysclkMax = 260000000;
inline constexpr int kImuWhoAmI = 112;
inline constexpr double kGyroNormLimit = 0.5;   // °/s, strictly below
inline constexpr double kTxPeakMin = 50.0;      // strictly above
inline constexpr double kTxCorrelationMin = 0.9;
inline constexpr int kCanTxMin = 10;
inline constexpr quint32 kBoardFaultMask = 0xFFC0C0C0u;  // single board: bits 0-5, 8-13, 16-21 never fail
inline constexpr quint32 kGloveFaultMask = 0xFFC0C0DFu;  // assembled glove: bit 5 (the wrist) left out too

// "Q9HW,CLK": sysclk within 200 MHz .. 260 MHz; detail the line.
HardwareTestVerdict judgeClock(const QString &line);
// "Q9HW,VER": sw and hw equal the expected versions; detail
// "期望 <sw>/<hw> 实际 <sw>/<hw>" (the glove's item appends its own note).
HardwareTestVerdict judgeVersion(const QString &line, int expectSw, int expectHw);
// "Q9HW,IMU": who = 112, 0.85 ≤ amag ≤ 1.15 g, 15 ≤ temp ≤ 45 °C and a gyroscope
// norm below 0.5; detail the line.
HardwareTestVerdict judgeImu(const QString &line);
// "Q9HW,TX": each peak above 50.0 and each correlation at least 0.9; detail the line.
HardwareTestVerdict judgeTx(const QString &line);
// "Q9HW,CAN": tx ≥ 10; detail the line and " (无夹具仅验证TX)".
HardwareTestVerdict judgeCan(const QString &line);
// "Q9HW,FCODE": the hexadecimal raw code (32 bits) under the mode's mask is 0; detail
// "<line> | judge=0x<judged> (raw=0x<raw>)", the glove's with " 腕断连已忽略".
HardwareTestVerdict judgeFaultCode(const QString &line, bool assembledGlove);

} // namespace HardwareTestItems
