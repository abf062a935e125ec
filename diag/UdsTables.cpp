/*
 * Holds the node's two DID tables (identity rows readable and never writable, configuration rows
 * all writable) and the names of its 127 numbered parameters, and turns them into QVariant rows
 * for the page. Lookups search the identity table before the configuration table, by key or by
 * DID. Answers are formatted by rules chosen per DID: numeric values come from the first four
 * big-endian bytes, a parameter with a dedicated DID is shown as that DID, and any other parameter
 * is shown as a float. Structure slices are read as little-endian arrays, and trouble-code
 * responses become title/value rows. Apart from the constant tables nothing is shared, so the
 * functions may be called in any order.
 */
#include "diag/UdsTables.h"

#include "diag/UdsCodec.h"
#include "foundation/NumberText.h"
#include "link/CanTables.h"

#include <QtEndian>

#include <cstring>

namespace Uds {

namespace {

// Keys are read as Latin-1, while titles and descriptions are read as UTF-8 because they hold
// non-ASCII text.
UdsDidDefinition row(const char *key, quint16 did, const char *title, const char *description, ValueKind kind,
                     bool readable, bool writable, bool configuration)
{
    return {QString::fromLatin1(key), did, QString::fromUtf8(title), QString::fromUtf8(description), kind,
            readable, writable, configuration};
}

// A function-local static, built once on the first call and returned by reference so that the
// lookups below do not rebuild it.
const QVector<UdsDidDefinition> &identityTable()
{
    static const QVector<UdsDidDefinition> table = {
        row("app_version", 0xF001, "APP版本", "读取应用固件版本号", ValueKind::DecimalWithHex, true, false, false),
        row("bootloader_version", 0xF002, "BL版本", "读取 Bootloader 版本号", ValueKind::DecimalWithHex, true, false,
            false),
        row("serial_number", 0xF009, "序列号", "读取 12 字节设备序列号", ValueKind::ByteString, true, false, false),
        row("hardware_version", 0xF00B, "硬件版本", "读取硬件版本号", ValueKind::Hex, true, false, false),
        row("product_serial", 0xF00C, "产品SN", "读取 16 字节产品序列号", ValueKind::ByteString, true, false, false),
        row("cpu_usage", 0xF00D, "CPU占用率", "读取主任务 CPU 占用率", ValueKind::Percentage, true, false, false),
        row("system_clock", 0xF00E, "系统时钟", "读取系统时钟值", ValueKind::DecimalWithHex, true, false, false),
    };
    return table;
}

// Every row here is writable. The flash-save row is the only one that is not readable, and its
// Command kind carries no value.
const QVector<UdsDidDefinition> &configTable()
{
    static const QVector<UdsDidDefinition> table = {
        row("can_baudrate", 0xF003, "CAN波特率", "读写标准 CAN 仲裁域波特率", ValueKind::DecimalWithHex, true, true,
            true),
        row("can_acc_id", 0xF004, "加速度ID", "读写加速度输出 CAN ID", ValueKind::Hex, true, true, true),
        row("can_gyro_id", 0xF005, "角速度ID", "读写角速度输出 CAN ID", ValueKind::Hex, true, true, true),
        row("can_att_id", 0xF006, "姿态ID", "读写姿态输出 CAN ID", ValueKind::Hex, true, true, true),
        row("output_frequency", 0xF007, "输出频率", "读写输出频率", ValueKind::DecimalWithHex, true, true, true),
        row("cutoff_frequency", 0xF008, "截止频率", "读写 LPF 截止频率寄存器", ValueKind::Hex, true, true, true),
        row("coordinate_system", 0xF00A, "坐标系", "读写设备坐标系配置", ValueKind::DecimalWithHex, true, true, true),
        row("flash_save", kDidFlashSave, "保存到Flash", "将当前 UDS 设置保存到 Flash", ValueKind::Command, false, true,
            true),
    };
    return table;
}

// Indexes 0..126. "RESERVEDnn" rows are spelled out so the table reads as the node's own list.
const char *const kParamNames[kParamCount] = {
    "SW_VERSION", "T_HW_VERSION", "PARAM_VERSION", "BAUD_RATE", "imu_orientation", "auto_gyro_bias_delete",
    "RESERVED6", "RESERVED7", "RESERVED8", "RESERVED9", "RESERVED10", "ATT_ORIENTATION", "ACC_DIFF_FOR_ZUPT",
    "PPS_ENABLE", "RESERVED14", "ATT_TYPE", "INSTALL_ERR_ALPHA", "INSTALL_ERR_BEAT", "INSTALL_ERR_GAMA",
    "RESERVED19", "RESERVED20", "IMU_ODR", "IIC_OR_DRDY", "RESERVED23", "RESERVED24", "STREAM_MODE", "RESERVED26",
    "SPI_TYPE", "ATT_SOURCE", "TIME_SYNC", "I2C_ADDR", "LP_CONFIG_REG", "SCREENING_FLAG", "SCREENING_FCODE",
    "ACCEL_BIAS_X", "ACCEL_BIAS_Y", "ACCEL_BIAS_Z", "SCREENING_DEMAND_FLAG", "DEBUG_PIN_MODE", "GYRO_THRESHOLD",
    "LOW_POWER_MODE", "CAN_ID_INC", "CAN_BAUD", "CAN_BAUD_DATA", "STREAM_MODE3", "Node_ID", "CAN_CYCLE",
    "CAN_FRAME_TYPE", "CAN_PD_ID", "PPS_MODE", "CAN_PARM_VERIFY", "CAN_BAUD_ID", "CAN_X_DIRECT", "CAN_Y_DIRECT",
    "CAN_PIN_REVERSE", "STREAM_MODE4", "FS16460C_ACC_RANGE", "CAN_LS_ID", "OEM_TYPE", "RESERVED59", "STIM300_PARAM",
    "STIM300_CR_LF", "MODBUS_ID", "QC_CAN_ID", "QC_CAN_BAUD_ID", "STIM300_ACC_UINT", "STIM300_GYRO_UINT",
    "HeadingCalibrationFlag", "HeadingCalibrationData", "ArmDistance", "FlagZeroShenSong",
    "GYRO_MEASUREMENT_THRESHOLD", "ShenSongRollInit", "HeadingCheckAngle", "BL_VERSION", "HW_LPF", "GYROEB",
    "EB_PARM_VERIFY", "QuaternionType", "CAN_AP_SAMPLE_POINT", "CAN_DP_SAMPLE_POINT", "CAN_ACC_ID", "CAN_GYRO_ID",
    "CAN_ATT_ID", "RESERVED84", "RESERVED85", "QEKF_PARM_VERIFY", "GYRO_STD", "GYRO_ZUPT_VALUE", "ACCEL_STD",
    "MEAS_CONSTRAIN_AHRS", "MEAS_CONSTRAIN_AHRS_ZUPT", "SPORTACC_CHECK", "RESERVED93", "RESERVED94", "RESERVED95",
    "RESERVED96", "RESERVED97", "RESERVED98", "Rk_zaru", "Rk_max", "Rk_min", "Low_dynamics_flag",
    "USE_SELF_ADAPTIVE", "SmoothRatio", "EB_RATE", "RESERVED106", "RESERVED107", "RESERVED108", "RESERVED109",
    "RESERVED110", "RESERVED111", "RESERVED112", "RESERVED113", "RESERVED114", "RESERVED115", "RESERVED116",
    "RESERVED117", "RESERVED118", "RESERVED119", "RESERVED120", "RESERVED121", "RESERVED122", "RESERVED123",
    "RESERVED124", "RESERVED125", "flash_crc32",
};

// Pairs a parameter index with the configuration DID that reads and writes the same setting.
struct DedicatedParam
{
    int index;
    quint16 did;
};
// For example, index 42 (CAN_BAUD) maps to 0xF003 (can_baudrate), so its value is shown as that
// DID's number rather than as a float.
const DedicatedParam kDedicatedParams[] = {
    {4, 0xF00A}, {21, 0xF007}, {31, 0xF008}, {42, 0xF003}, {81, 0xF004}, {82, 0xF005}, {83, 0xF006},
};

// The display rule is chosen by DID in shownAs, not by the ValueKind stored in the rows.
enum class Shown { DecimalWithHex, Hex, Percentage, Bytes };

// Any DID not listed, such as 0xF009, 0xF00C or 0xF149, falls through to a hex dump of the bytes.
Shown shownAs(quint16 did)
{
    switch (did) {
    case 0xF001: case 0xF002: case 0xF003: case 0xF007: case 0xF00A: case 0xF00E:
        return Shown::DecimalWithHex;
    case 0xF004: case 0xF005: case 0xF006: case 0xF008: case 0xF00B:
        return Shown::Hex;
    case 0xF00D:
        return Shown::Percentage;
    default:
        return Shown::Bytes;
    }
}

// The "value" field starts as a not-yet-queried placeholder, and the flash-save row gets a
// placeholder of its own. The "inputValue" field starts empty.
QVariantMap didItem(const UdsDidDefinition &definition)
{
    QVariantMap item;
    item.insert(QStringLiteral("key"), definition.key);
    item.insert(QStringLiteral("title"), definition.title);
    item.insert(QStringLiteral("description"), definition.description);
    item.insert(QStringLiteral("did"), formatDidHex(definition.did));
    item.insert(QStringLiteral("value"), definition.did == kDidFlashSave ? QStringLiteral("等待保存")
                                                                          : QStringLiteral("未查询"));
    item.insert(QStringLiteral("inputValue"), QString());
    item.insert(QStringLiteral("writable"), definition.writable);
    return item;
}

QString invalidRowTitle(const char *title)
{
    return QString::fromUtf8(title);
}

} // namespace

// Returns a copy of the static table; QVector's implicit sharing keeps the copy cheap.
QVector<UdsDidDefinition> identityDidDefinitions()
{
    return identityTable();
}

QVector<UdsDidDefinition> configDidDefinitions()
{
    return configTable();
}

std::optional<UdsDidDefinition> findDidDefinition(const QString &key)
{
    // Stored keys are lower case, so " CAN_Baudrate " matches "can_baudrate".
    const QString wanted = key.trimmed().toLower();
    for (const auto *table : {&identityTable(), &configTable()}) {
        for (const UdsDidDefinition &definition : *table) {
            if (definition.key == wanted)
                return definition;
        }
    }
    return std::nullopt;
}

QString didKeyForDid(quint16 did)
{
    // Only the configuration table is searched, so identity DIDs such as 0xF001 give an empty key.
    for (const UdsDidDefinition &definition : configTable()) {
        if (definition.did == did)
            return definition.key;
    }
    return {};
}

QString didDisplayName(quint16 did)
{
    for (const auto *table : {&identityTable(), &configTable()}) {
        for (const UdsDidDefinition &definition : *table) {
            if (definition.did == did)
                return definition.title;
        }
    }
    // 0xF149 is in neither table and gets its own name. Any other unknown DID is named by its hex
    // value.
    if (did == kDidOtherParam)
        return QStringLiteral("其他参数");
    return QStringLiteral("DID 0x%1").arg(upperHex(did));
}

QString formatDidHex(quint16 did)
{
    // Pads to four hex digits: 0xA gives "0x000A" and 0xF001 gives "0xF001".
    return QStringLiteral("0x%1").arg(QString::number(did, 16).toUpper().rightJustified(4, QLatin1Char('0')));
}

QString paramName(int index)
{
    // An index out of range, such as 127 or -1, gives "PARAM_127" or "PARAM_-1".
    if (index >= 0 && index < kParamCount)
        return QString::fromLatin1(kParamNames[index]);
    return QStringLiteral("PARAM_%1").arg(index);
}

std::optional<quint16> dedicatedDidForParam(int index)
{
    for (const DedicatedParam &param : kDedicatedParams) {
        if (param.index == index)
            return param.did;
    }
    return std::nullopt;
}

quint32 readBigEndianU32(const QByteArray &bytes, int offset)
{
    // A short reply yields 0 instead of a read past the buffer. For example, a 3-byte value at
    // offset 0 gives 0.
    if (offset < 0 || bytes.size() < offset + 4)
        return 0;
    return qFromBigEndian<quint32>(bytes.constData() + offset);
}

float readBigEndianFloat(const QByteArray &bytes, int offset)
{
    // The 32 bits are copied into a float with memcpy, so the bit pattern is reinterpreted rather
    // than the number converted. Too few bytes give 0.0f.
    const quint32 raw = readBigEndianU32(bytes, offset);
    float value = 0;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

QString sessionName(int sessionId)
{
    switch (sessionId) {
    // These match the UDS session identifiers for the default (1), programming (2) and extended
    // (3) sessions.
    case 1: return QStringLiteral("默认会话");
    case 2: return QStringLiteral("编程会话");
    case 3: return QStringLiteral("扩展会话");
    default: return QStringLiteral("未知会话(0x%1)").arg(upperHex(quint32(sessionId)));
    }
}

std::optional<quint32> parseCStyleUnsigned(const QString &text)
{
    // The value is capped at 32 bits, so the narrowing cast below cannot lose bits.
    const auto value = readCStyleUnsigned(text, 0xFFFFFFFFu);
    if (!value)
        return std::nullopt;
    return quint32(*value);
}

std::optional<quint8> parseStatusMask(const QString &text)
{
    // A blank mask selects every status bit.
    if (text.trimmed().isEmpty())
        return quint8(0xFF);
    const auto value = parseCStyleUnsigned(text);
    // A parsed value that does not fit a byte is refused: "0x100" gives 256, which is rejected.
    if (!value || *value > 0xFF)
        return std::nullopt;
    return quint8(*value);
}

QVariantList buildIdentityItems()
{
    QVariantList items;
    for (const UdsDidDefinition &definition : identityTable())
        items.append(didItem(definition));
    return items;
}

QVariantList buildConfigItems()
{
    QVariantList items;
    for (const UdsDidDefinition &definition : configTable())
        items.append(didItem(definition));
    return items;
}

// Builds one row per index from 0 to 126. "useDedicatedDid" is true for the seven indexes listed
// in kDedicatedParams.
QVariantList buildParamItems()
{
    QVariantList items;
    for (int index = 0; index < kParamCount; ++index) {
        QVariantMap item;
        item.insert(QStringLiteral("index"), index);
        item.insert(QStringLiteral("name"), paramName(index));
        item.insert(QStringLiteral("value"), QStringLiteral("未查询"));
        item.insert(QStringLiteral("inputValue"), QString());
        item.insert(QStringLiteral("useDedicatedDid"), dedicatedDidForParam(index).has_value());
        items.append(item);
    }
    return items;
}

FormattedValue formatDidValue(quint16 did, const QByteArray &value)
{
    // Only the first four bytes count. A value shorter than four bytes reads as 0 in every numeric
    // mode.
    const quint32 number = readBigEndianU32(value, 0);
    switch (shownAs(did)) {
    case Shown::DecimalWithHex:
        // For example, 0x0007A120 is displayed as "500000 (0x7A120)" and offered for input as
        // "500000".
        return {QStringLiteral("%1 (0x%2)").arg(QString::number(number), upperHex(number)),
                // F001 and F002 offer their number as it stands, the others the decimal too.
                QString::number(number)};
    case Shown::Hex:
        // Display and input share the same hex text, so an edited value keeps its hex form.
        return {QStringLiteral("0x%1").arg(upperHex(number)), QStringLiteral("0x%1").arg(upperHex(number))};
    case Shown::Percentage: {
        // Bytes 42 48 00 00 give the display "50.00 %" and the input "50.00".
        const QString fixed = QString::number(double(readBigEndianFloat(value, 0)), 'f', 2);
        return {fixed + QStringLiteral(" %"), fixed};
    }
    case Shown::Bytes:
        break;
    }
    // The Bytes rule dumps the whole value, not only the first four bytes.
    const QString text = formatHexBytes(value);
    return {text, text};
}

FormattedValue formatParamValue(int index, const QByteArray &value)
{
    // A parameter with a dedicated DID is formatted as that DID. Any other is a big-endian float
    // with six decimals, so bytes 3F 80 00 00 give "1.000000".
    if (const auto did = dedicatedDidForParam(index))
        return formatDidValue(*did, value);
    const QString fixed = QString::number(double(readBigEndianFloat(value, 0)), 'f', 6);
    return {fixed, fixed};
}

// baseOffset labels each entry with its byte offset within the node's structure instead of its
// offset within the slice.
QString formatStructSlice(const QByteArray &bytes, const QString &displayType, int baseOffset)
{
    if (bytes.isEmpty())
        return QStringLiteral("<empty>");
    // The type name is matched after trimming and without regard to case.
    const QString type = displayType.trimmed().toLower();
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    QStringList lines;
    if (type == QLatin1String("uint8_t") || type == QLatin1String("uint8")) {
        for (int i = 0; i < bytes.size(); ++i)
            lines << QStringLiteral("[%1] %2").arg(QString::number(baseOffset + i), QString::number(data[i]));
    } else if (type == QLatin1String("uint16_t") || type == QLatin1String("uint16")) {
        // Trailing bytes that do not fill an element are not shown. With 5 bytes, entries appear
        // for offsets base+0 and base+2, and the last byte is dropped.
        for (int i = 0; i + 2 <= bytes.size(); i += 2) {
            const quint16 v = qFromLittleEndian<quint16>(data + i);
            lines << QStringLiteral("[%1] %2 (0x%3)")
                         .arg(QString::number(baseOffset + i), QString::number(v), upperHex(v));
        }
    } else if (type == QLatin1String("uint32_t") || type == QLatin1String("uint32")) {
        for (int i = 0; i + 4 <= bytes.size(); i += 4) {
            const quint32 v = qFromLittleEndian<quint32>(data + i);
            lines << QStringLiteral("[%1] %2 (0x%3)")
                         .arg(QString::number(baseOffset + i), QString::number(v), upperHex(v));
        }
    } else if (type == QLatin1String("float")) {
        for (int i = 0; i + 4 <= bytes.size(); i += 4) {
            const quint32 raw = qFromLittleEndian<quint32>(data + i);
            float v = 0;
            std::memcpy(&v, &raw, sizeof v);
            // The float is printed with up to eight significant digits.
            lines << QStringLiteral("[%1] %2").arg(QString::number(baseOffset + i), QString::number(double(v), 'g', 8));
        }
    } else {
        // An unknown type name falls back to the hex text of the whole slice.
        return formatHexBytes(bytes);
    }
    return lines.join(QLatin1Char('\n'));
}

QVariantMap dtcRow(const QString &title, const QString &value)
{
    QVariantMap row;
    row.insert(QStringLiteral("title"), title);
    row.insert(QStringLiteral("value"), value);
    return row;
}

QVariantList dtcCountRows(const QByteArray &response, bool *malformed)
{
    // Requires the positive response 0x59 to ReadDTCInformation sub-function 0x01 and at least
    // three bytes. The third byte is shown as the match count.
    const bool good = response.size() >= 3 && uchar(response[0]) == 0x59 && uchar(response[1]) == 0x01;
    // The pointer is optional; when it is given, it is set on both the good and the bad path.
    if (malformed)
        *malformed = !good;
    if (!good)
        return {dtcRow(invalidRowTitle("DTC统计"), QStringLiteral("响应格式无效"))};
    return {dtcRow(QStringLiteral("匹配数量"), QString::number(uchar(response[2])))};
}

QVariantList dtcListRows(const QByteArray &response)
{
    // Byte 2 of a 0x59 0x02 response is the status mask, and the records follow it.
    if (response.size() < 3 || uchar(response[0]) != 0x59 || uchar(response[1]) != 0x02)
        return {dtcRow(invalidRowTitle("DTC列表"), QStringLiteral("响应格式无效"))};
    QVariantList rows{dtcRow(QStringLiteral("状态掩码"), QStringLiteral("0x%1").arg(upperHex(uchar(response[2]))))};
    // A response of exactly three bytes carries no records, so a note row is added. Longer
    // responses get no note, even if they hold less than one whole record.
    if (response.size() == 3)
        rows.append(dtcRow(QStringLiteral("说明"), QStringLiteral("设备固件未返回详细 DTC 列表")));
    int number = 1;
    // Each record is four bytes: a 3-byte code and a status byte. For example, 59 02 FF 12 34 56
    // 08 gives DTC 1 with code 0x123456 and status 0x08. An incomplete tail is ignored.
    for (int at = 3; at + 4 <= response.size(); at += 4, ++number) {
        const quint32 code = (quint32(uchar(response[at])) << 16) | (quint32(uchar(response[at + 1])) << 8) |
                             uchar(response[at + 2]);
        rows.append(dtcRow(QStringLiteral("DTC %1").arg(number),
                           QStringLiteral("0x%1 / 状态=0x%2").arg(upperHex(code), upperHex(uchar(response[at + 3])))));
    }
    return rows;
}

QVariantList dtcSupportedRows(const QByteArray &response)
{
    // A 0x59 0x0A response has no mask byte, so the records start at offset 2. Without records the
    // list is empty and no note row is added.
    if (response.size() < 2 || uchar(response[0]) != 0x59 || uchar(response[1]) != 0x0A)
        return {dtcRow(invalidRowTitle("DTC扩展"), QStringLiteral("响应格式无效"))};
    QVariantList rows;
    int number = 1;
    for (int at = 2; at + 4 <= response.size(); at += 4, ++number) {
        const quint32 code = (quint32(uchar(response[at])) << 16) | (quint32(uchar(response[at + 1])) << 8) |
                             uchar(response[at + 2]);
        rows.append(
            dtcRow(QStringLiteral("扩展记录 %1").arg(number),
                   QStringLiteral("DTC=0x%1 状态=0x%2").arg(upperHex(code), upperHex(uchar(response[at + 3])))));
    }
    return rows;
}

} // namespace Uds
