/*
 * Builds the item tables of the two test modes and judges each firmware reply line against fixed
 * limits. Every judge function creates a ReplyFields over its line, reads fields through
 * replyValue, and combines the value checks with complete(), so an unreadable field fails the item
 * even when the 0 it reads as would pass. The status strings later set on items are matched by
 * failsTheRun to decide the whole run.
 */
#include "tools/HardwareTestItems.h"

#include <QVariantMap>

#include <cmath>

namespace HardwareTestItems {

namespace {

// Reads the fields of one reply. A field that is missing, not a number (a
// number with anything after it, a NUL included, is none), not finite or out
// of its type's range reads as 0 and marks the reply as incomplete: an
// incomplete reply fails its item, whatever the values say.
class ReplyFields
{
public:
    // Holds only a reference to the line, so the object must not outlive it; each judge function
    // keeps it local while its line parameter lives.
    explicit ReplyFields(const QString &line)
        : m_line(line)
    {
    }

    // Base 10 only: a text such as "12MHz" is unreadable and reads as 0.
    quint64 unsignedDecimal(const QString &key)
    {
        bool ok = false;
        const quint64 value = text(key).toULongLong(&ok, 10);
        return read(ok, value);
    }
    qint64 signedDecimal(const QString &key)
    {
        bool ok = false;
        const qint64 value = text(key).toLongLong(&ok, 10);
        return read(ok, value);
    }
    // A conversion that succeeds but gives an infinite or NaN value still counts as unreadable.
    double real(const QString &key)
    {
        bool ok = false;
        const double value = text(key).toDouble(&ok);
        return read(ok && std::isfinite(value), value);
    }
    // A value wider than 32 bits fails the conversion and reads as 0.
    quint32 hex32(const QString &key)
    {
        bool ok = false;
        const quint32 value = text(key).toUInt(&ok, 16);
        return read(ok, value);
    }

    bool complete() const { return m_complete; }

private:
    // The field's text, to be read whole. Qt's integer conversions read a
    // text only up to a NUL ("0\0FFFFFFFF" would be 0): a field holding one
    // is given as empty, which no conversion takes.
    QString text(const QString &key) const
    {
        const QString value = replyValue(m_line, key);
        return value.contains(QChar::Null) ? QString() : value;
    }

    template <typename T>
    T read(bool ok, T value)
    {
        // Sticky: once one field fails, complete() stays false for every later read on this
        // object.
        m_complete = m_complete && ok;
        return ok ? value : T(0);
    }

    const QString &m_line;
    bool m_complete = true;
};

QString hex8(quint32 value)
{
    // Eight lowercase hex digits, zero padded: 0x1F gives "0000001f".
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

} // namespace

QList<HardwareTestItem> initialItems(int mode)
{
    const QString pending = QStringLiteral("pending");
    // Any mode other than AssembledGlove, unknown values included, gets the single-board table.
    if (mode == AssembledGlove) {
        return {
            {QStringLiteral("B1"), QStringLiteral("五指丢包(=0)"), pending, QString()},
            {QStringLiteral("B2"), QStringLiteral("帧率稳定120Hz"), pending, QString()},
            {QStringLiteral("B3"), QStringLiteral("五指更新率"), pending, QString()},
            {QStringLiteral("B4"), QStringLiteral("3×3能量"), pending, QString()},
            {QStringLiteral("B6"), QStringLiteral("本地+五指IMU"), pending, QString()},
            {QStringLiteral("B7"), QStringLiteral("版本匹配"), pending, QString()},
            {QStringLiteral("B8"), QStringLiteral("fcode(忽略腕)"), pending, QString()},
        };
    }
    // The four fixture items start as pending_fixture, which failsTheRun does not count as
    // failing, so a run without the fixture can still pass with them untouched.
    const QString fixture = QStringLiteral("pending_fixture");
    return {
        {QStringLiteral("A1"), QStringLiteral("系统时钟"), pending, QString()},
        {QStringLiteral("A2"), QStringLiteral("版本匹配"), pending, QString()},
        {QStringLiteral("A3"), QStringLiteral("本地IMU"), pending, QString()},
        {QStringLiteral("A4"), QStringLiteral("三色LED"), pending, QString()},
        {QStringLiteral("A5"), QStringLiteral("TX驱动+监测"), pending, QString()},
        {QStringLiteral("A6"), QStringLiteral("PPS×6"), fixture, QString()},
        {QStringLiteral("A7"), QStringLiteral("手指座UART×6"), fixture, QString()},
        {QStringLiteral("A8"), QStringLiteral("USART6回环"), fixture, QString()},
        {QStringLiteral("A9"), QStringLiteral("USART4焊盘"), fixture, QString()},
        {QStringLiteral("A10"), QStringLiteral("CANFD"), pending, QString()},
        {QStringLiteral("A11"), QStringLiteral("本地fcode"), pending, QString()},
    };
}

QVariantList toVariantList(const QList<HardwareTestItem> &items)
{
    QVariantList list;
    for (const HardwareTestItem &item : items) {
        // One map per item, in list order, keyed id, name, status and detail.
        list << QVariantMap{{QStringLiteral("id"), item.id},
                            {QStringLiteral("name"), item.name},
                            {QStringLiteral("status"), item.status},
                            {QStringLiteral("detail"), item.detail}};
    }
    return list;
}

bool failsTheRun(const QString &status)
{
    // Exact, case-sensitive match: any other status, an unknown one included, leaves the run
    // passing.
    return status == QLatin1String("fail") || status == QLatin1String("running")
        || status == QLatin1String("pending");
}

QString replyValue(const QString &line, const QString &key)
{
    const QString marker = key + QLatin1Char('=');
    // When a key appears twice, its first occurrence wins.
    const int at = line.indexOf(marker);
    if (at < 0)
        return QString();
    const int start = at + int(marker.size());
    const int comma = line.indexOf(QLatin1Char(','), start);
    // Example: "Q9HW,CLK,sysclk= 240000000 ,x=1" with key sysclk gives "240000000"; with no later
    // comma, a length of -1 takes the rest of the line.
    return line.mid(start, comma < 0 ? -1 : comma - start).trimmed();
}

HardwareTestVerdict judgeClock(const QString &line)
{
    ReplyFields fields(line);
    const quint64 sysclk = fields.unsignedDecimal(QStringLiteral("sysclk"));
    // Both bounds are inclusive; an unreadable sysclk reads 0 and fails through complete() as
    // well.
    return {fields.complete() && sysclk >= kSysclkMin && sysclk <= kSysclkMax, line};
}

HardwareTestVerdict judgeVersion(const QString &line, int expectSw, int expectHw)
{
    ReplyFields fields(line);
    const qint64 sw = fields.signedDecimal(QStringLiteral("sw"));
    const qint64 hw = fields.signedDecimal(QStringLiteral("hw"));
    // The detail shows 0 for a version that could not be read, and such a reply fails even when 0
    // is expected.
    return {fields.complete() && sw == expectSw && hw == expectHw,
            QStringLiteral("期望 %1/%2 实际 %3/%4")
                .arg(QString::number(expectSw), QString::number(expectHw), QString::number(sw), QString::number(hw))};
}

HardwareTestVerdict judgeImu(const QString &line)
{
    ReplyFields fields(line);
    const qint64 who = fields.signedDecimal(QStringLiteral("who"));
    const double amag = fields.real(QStringLiteral("amag"));
    const double temp = fields.real(QStringLiteral("temp"));
    const double gx = fields.real(QStringLiteral("gx"));
    const double gy = fields.real(QStringLiteral("gy"));
    const double gz = fields.real(QStringLiteral("gz"));
    // Missing axes read 0 and may shrink the norm, but complete() then fails the item anyway.
    const double gyroNorm = std::sqrt(gx * gx + gy * gy + gz * gz);
    // The amag and temp bounds are inclusive; the gyroscope limit is strict.
    const bool pass = fields.complete() && who == kImuWhoAmI && amag >= 0.85 && amag <= 1.15 && temp >= 15.0
        && temp <= 45.0 && gyroNorm < kGyroNormLimit;
    return {pass, line};
}

HardwareTestVerdict judgeTx(const QString &line)
{
    ReplyFields fields(line);
    bool pass = true;
    for (const char *peak : {"ppx", "ppy", "ppz"})
        pass = fields.real(QLatin1String(peak)) > kTxPeakMin && pass;
    for (const char *correlation : {"corrx", "corry", "corrz"})
        pass = fields.real(QLatin1String(correlation)) >= kTxCorrelationMin && pass;
    return {fields.complete() && pass, line};
}

HardwareTestVerdict judgeCan(const QString &line)
{
    ReplyFields fields(line);
    const qint64 tx = fields.signedDecimal(QStringLiteral("tx"));
    return {fields.complete() && tx >= kCanTxMin, line + QStringLiteral(" (无夹具仅验证TX)")};
}

HardwareTestVerdict judgeFaultCode(const QString &line, bool assembledGlove)
{
    ReplyFields fields(line);
    const quint32 raw = fields.hex32(QStringLiteral("raw"));
    // Example: raw 0x00000021 judges as 0x00000001 under the glove mask and as 0 under the board
    // mask; raw 0x00400000 fails in both modes.
    const quint32 judged = raw & (assembledGlove ? kGloveFaultMask : kBoardFaultMask);
    QString detail = QStringLiteral("%1 | judge=0x%2 (raw=0x%3)").arg(line, hex8(judged), hex8(raw));
    if (assembledGlove)
        detail += QStringLiteral(" 腕断连已忽略");
    // An unreadable raw reads 0, so complete() alone fails it.
    return {fields.complete() && judged == 0, detail};
}

} // namespace HardwareTestItems
