#include "tools/HardwareTestItems.h"

#include <QVariantMap>

#include <cmath>

namespace HardwareTestItems {

namespace {

quint64 unsignedField(const QString &line, const QString &key)
{
    bool ok = false;
    const quint64 value = replyValue(line, key).toULongLong(&ok, 10);
    return ok ? value : 0;
}

qint64 signedField(const QString &line, const QString &key)
{
    bool ok = false;
    const qint64 value = replyValue(line, key).toLongLong(&ok, 10);
    return ok ? value : 0;
}

double realField(const QString &line, const QString &key)
{
    bool ok = false;
    const double value = replyValue(line, key).toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.0;
}

QString hex8(quint32 value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

} // namespace

QList<HardwareTestItem> initialItems(int mode)
{
    const QString pending = QStringLiteral("pending");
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
        list << QVariantMap{{QStringLiteral("id"), item.id},
                            {QStringLiteral("name"), item.name},
                            {QStringLiteral("status"), item.status},
                            {QStringLiteral("detail"), item.detail}};
    }
    return list;
}

bool failsTheRun(const QString &status)
{
    return status == QLatin1String("fail") || status == QLatin1String("running")
        || status == QLatin1String("pending");
}

QString replyValue(const QString &line, const QString &key)
{
    const QString marker = key + QLatin1Char('=');
    const int at = line.indexOf(marker);
    if (at < 0)
        return QString();
    const int start = at + int(marker.size());
    const int comma = line.indexOf(QLatin1Char(','), start);
    return line.mid(start, comma < 0 ? -1 : comma - start).trimmed();
}

HardwareTestVerdict judgeClock(const QString &line)
{
    const quint64 sysclk = unsignedField(line, QStringLiteral("sysclk"));
    return {sysclk >= kSysclkMin && sysclk <= kSysclkMax, line};
}

HardwareTestVerdict judgeVersion(const QString &line, int expectSw, int expectHw)
{
    const qint64 sw = signedField(line, QStringLiteral("sw"));
    const qint64 hw = signedField(line, QStringLiteral("hw"));
    return {sw == expectSw && hw == expectHw,
            QStringLiteral("期望 %1/%2 实际 %3/%4").arg(expectSw).arg(expectHw).arg(sw).arg(hw)};
}

HardwareTestVerdict judgeImu(const QString &line)
{
    const qint64 who = signedField(line, QStringLiteral("who"));
    const double amag = realField(line, QStringLiteral("amag"));
    const double temp = realField(line, QStringLiteral("temp"));
    const double gx = realField(line, QStringLiteral("gx"));
    const double gy = realField(line, QStringLiteral("gy"));
    const double gz = realField(line, QStringLiteral("gz"));
    const double gyroNorm = std::sqrt(gx * gx + gy * gy + gz * gz);
    const bool pass = who == kImuWhoAmI && amag >= 0.85 && amag <= 1.15 && temp >= 15.0 && temp <= 45.0
        && gyroNorm < kGyroNormLimit;
    return {pass, line};
}

HardwareTestVerdict judgeTx(const QString &line)
{
    bool pass = true;
    for (const char *peak : {"ppx", "ppy", "ppz"})
        pass = pass && realField(line, QLatin1String(peak)) > kTxPeakMin;
    for (const char *correlation : {"corrx", "corry", "corrz"})
        pass = pass && realField(line, QLatin1String(correlation)) >= kTxCorrelationMin;
    return {pass, line};
}

HardwareTestVerdict judgeCan(const QString &line)
{
    return {signedField(line, QStringLiteral("tx")) >= kCanTxMin, line + QStringLiteral(" (无夹具仅验证TX)")};
}

HardwareTestVerdict judgeFaultCode(const QString &line, bool assembledGlove)
{
    bool ok = false;
    quint32 raw = replyValue(line, QStringLiteral("raw")).toUInt(&ok, 16);
    if (!ok)
        raw = 0;
    const quint32 judged = raw & (assembledGlove ? kGloveFaultMask : kBoardFaultMask);
    QString detail = QStringLiteral("%1 | judge=0x%2 (raw=0x%3)").arg(line, hex8(judged), hex8(raw));
    if (assembledGlove)
        detail += QStringLiteral(" 腕断连已忽略");
    return {judged == 0, detail};
}

} // namespace HardwareTestItems
