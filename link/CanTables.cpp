/*
 * Holds the constant tables behind the CAN pages' channel and bit-rate names, the lookups over
 * them, bit counts for classic frames and the CAN FD timing string. The channel and classic rate
 * tables are function-local statics built on first use, so the pointers the find functions return
 * stay valid for the program's life. Rates typed another way pass through parseBitRateText before
 * a lookup by rate. The CAN FD builder parses both rates, then requires each name to match a
 * timing row exactly, then checks their order. Frame bit counts come either from a worst-case
 * formula or from WireBitCount, which replays the frame bit by bit.
 */
#include "link/CanTables.h"

#include "link/HexText.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

// One timing row: the name a page shows and the values written into the CAN FD string.
struct FdTimingRow
{
    const char *name;
    quint32 prescaler;
    quint32 segment1;
    quint32 segment2;
    quint32 jumpWidth;
};

// bit rate = 80 MHz / (prescaler x (1 + segment 1 + segment 2))
const FdTimingRow kNominalRows[] = {
    {"250K", 20, 12, 3, 3},
    {"500K", 10, 12, 3, 3},
    {"1M", 5, 12, 3, 3},
};

// Same formula as the nominal rows: 500K is 80 MHz / (10 x 16), 2M is 80 MHz / (2 x 20), 8M is 80
// MHz / (1 x 10).
const FdTimingRow kDataRows[] = {
    {"500K", 10, 12, 3, 3},
    {"1M", 5, 12, 3, 3},
    {"2M", 2, 15, 4, 4},
    {"4M", 1, 15, 4, 4},
    {"5M", 1, 11, 4, 4},
    {"8M", 1, 7, 2, 2},
};

// Written unchanged as ssp_offset into every timing string, whatever the data row.
constexpr int kSecondarySamplePointOffset = 12;

// An exact, case-sensitive match; buildCanFdBitrateString trims and upper-cases the name first, so
// "2m" finds the "2M" row.
template <std::size_t N>
const FdTimingRow *findFdRow(const FdTimingRow (&rows)[N], const QString &name)
{
    for (const FdTimingRow &row : rows) {
        if (name == QLatin1String(row.name))
            return &row;
    }
    return nullptr;
}

// Lets callers pass null for outputs they do not want.
void setIfGiven(QString *out, const QString &value)
{
    if (out)
        *out = value;
}

} // namespace

const QVector<PcanChannelEntry> &pcanChannelTable()
{
    // Built once on the first call, 24 rows: USB1..USB8 with handles 0x51..0x58, USB9..USB16 with
    // 0x509..0x510, PCI1..PCI8 with 0x41..0x48.
    static const QVector<PcanChannelEntry> table = [] {
        QVector<PcanChannelEntry> rows;
        for (quint16 i = 0; i < 8; ++i)
            rows.append({QStringLiteral("USB%1").arg(i + 1), quint16(0x51 + i)});
        for (quint16 i = 0; i < 8; ++i)
            rows.append({QStringLiteral("USB%1").arg(i + 9), quint16(0x509 + i)});
        for (quint16 i = 0; i < 8; ++i)
            rows.append({QStringLiteral("PCI%1").arg(i + 1), quint16(0x41 + i)});
        return rows;
    }();
    return table;
}

const QVector<PcanBitRateEntry> &pcanBitRateTable()
{
    // Row order sets the order of every name list, and the first match wins in the lookups by code
    // and by rate; only rows with upgradeChoice reach pcanUpgradeBitRateNames.
    static const QVector<PcanBitRateEntry> table = {
        {QStringLiteral("1M"), 0x0014, 1000000, true},   {QStringLiteral("800K"), 0x0016, 800000, true},
        {QStringLiteral("500K"), kPcanBitRate500K, 500000, true}, {QStringLiteral("250K"), 0x011C, 250000, true},
        {QStringLiteral("125K"), 0x031C, 125000, true},  {QStringLiteral("100K"), 0x432F, 100000, true},
        {QStringLiteral("95K"), 0xC34E, 95000, false},   {QStringLiteral("83.3K"), 0x852B, 83333, false},
        {QStringLiteral("50K"), 0x472F, 50000, true},    {QStringLiteral("47.6K"), 0x1414, 47619, false},
        {QStringLiteral("33.3K"), 0x8B2F, 33333, false}, {QStringLiteral("20K"), 0x532F, 20000, true},
        {QStringLiteral("10K"), 0x672F, 10000, true},    {QStringLiteral("5K"), 0x7F7F, 5000, false},
    };
    return table;
}

QStringList pcanChannelNames()
{
    QStringList names;
    for (const PcanChannelEntry &entry : pcanChannelTable())
        names.append(entry.name);
    return names;
}

QStringList pcanBitRateNames()
{
    QStringList names;
    for (const PcanBitRateEntry &entry : pcanBitRateTable())
        names.append(entry.name);
    return names;
}

QStringList pcanUpgradeBitRateNames()
{
    QStringList names;
    for (const PcanBitRateEntry &entry : pcanBitRateTable()) {
        if (entry.upgradeChoice)
            names.append(entry.name);
    }
    return names;
}

QStringList canFdNominalRateNames()
{
    QStringList names;
    for (const FdTimingRow &row : kNominalRows)
        names.append(QLatin1String(row.name));
    return names;
}

QStringList canFdDataRateNames()
{
    QStringList names;
    for (const FdTimingRow &row : kDataRows)
        names.append(QLatin1String(row.name));
    return names;
}

// Worked: a standard frame has 1+12+2+4+64+15 = 98 stuffable bits, 97/4 = 24 stuff bits, and
// 98+24+13 = 135; an extended one has 118 + 29 + 13 = 160.
int classicFrameMaxBits(bool extended)
{
    // Start of frame, arbitration and control fields, 64 data bits, 15 CRC bits.
    const int stuffable = extended ? 1 + 32 + 2 + 4 + 64 + 15 : 1 + 12 + 2 + 4 + 64 + 15;
    // At most one stuff bit after the first five bits and after every four
    // bits after that; then the 13 bits after the CRC, never stuffed.
    return stuffable + (stuffable - 1) / 4 + 13;
}

namespace {

// The bits of a classic frame as they go onto the wire, counted as they are
// given: the CRC-15 of the bits before the CRC field, and a stuff bit after
// every five equal bits (it counts towards the next run).
class WireBitCount
{
public:
    void field(quint32 value, int width, bool inCrc = true)
    {
        for (int i = width - 1; i >= 0; --i)
            bit(((value >> i) & 1u) != 0, inCrc);
    }
    quint32 crc() const { return m_crc; }
    int count() const { return m_count; }

private:
    // A bit is folded into the CRC register only when inCrc is set, so the CRC field itself is
    // counted and stuffed but not hashed.
    void bit(bool value, bool inCrc)
    {
        if (inCrc) {
            const bool feedback = value != (((m_crc >> 14) & 1u) != 0);
            m_crc = (m_crc << 1) & 0x7FFFu;
            if (feedback)
                m_crc ^= 0x4599u;
        }
        // The first bit starts a run of 1; each following equal bit lengthens the run, and a
        // different bit restarts it at 1.
        m_run = m_count > 0 && value == m_level ? m_run + 1 : 1;
        m_level = value;
        ++m_count;
        // After five equal bits a stuff bit of the opposite level is counted and becomes the first
        // bit of the next run, so it can lead to a further stuff bit.
        if (m_run == 5) { // the stuff bit, of the other level
            ++m_count;
            m_level = !m_level;
            m_run = 1;
        }
    }

    quint32 m_crc = 0;
    int m_count = 0;
    int m_run = 0;
    bool m_level = false;
};

} // namespace

int classicFrameBits(quint32 id, bool extended, const QByteArray &data)
{
    // Bytes past 8 are not counted, and the 4-bit length field holds the clamped length.
    const int length = std::min<int>(int(data.size()), 8);
    WireBitCount wire;
    wire.field(0, 1); // start of frame
    if (extended) {
        // In an extended frame the top 11 of the 29 identifier bits go first, and the low 18
        // follow the two bits set to 1.
        wire.field((id >> 18) & 0x7FFu, 11);
        wire.field(0x3u, 2); // substitute remote request, identifier extension
        wire.field(id & 0x3FFFFu, 18);
        wire.field(0x0u, 3); // remote request, two reserved bits
    } else {
        wire.field(id & 0x7FFu, 11);
        wire.field(0x0u, 3); // remote request, identifier extension, reserved
    }
    wire.field(quint32(length), 4);
    for (int i = 0; i < length; ++i)
        wire.field(quint8(data.at(i)), 8);
    // The CRC is read after all data bits, then written without feeding back into itself but still
    // subject to stuffing.
    wire.field(wire.crc(), 15, false);
    // CRC delimiter, acknowledgement slot and delimiter, end of frame, intermission.
    return wire.count() + 1 + 2 + 7 + 3;
}

const PcanChannelEntry *findPcanChannel(const QString &name)
{
    // Trimmed and compared ignoring case, so " usb3 " finds USB3.
    const QString wanted = name.trimmed();
    for (const PcanChannelEntry &entry : pcanChannelTable()) {
        if (entry.name.compare(wanted, Qt::CaseInsensitive) == 0)
            return &entry;
    }
    return nullptr;
}

const PcanBitRateEntry *findPcanBitRate(const QString &name)
{
    const QString wanted = name.trimmed();
    for (const PcanBitRateEntry &entry : pcanBitRateTable()) {
        if (entry.name.compare(wanted, Qt::CaseInsensitive) == 0)
            return &entry;
    }
    return nullptr;
}

const PcanBitRateEntry *findOfferedPcanBitRate(const QString &name, const QStringList &offered)
{
    // The name is compared untrimmed; a match is then looked up by the offered spelling, so an
    // offered name missing from the table gives null.
    for (const QString &listed : offered) {
        if (listed.compare(name, Qt::CaseInsensitive) == 0)
            return findPcanBitRate(listed);
    }
    return nullptr;
}

const PcanBitRateEntry *findPcanBitRateOfCode(quint16 code)
{
    for (const PcanBitRateEntry &entry : pcanBitRateTable()) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

// Examples: "500k" is found by name; "1000K" parses to 1000000 and matches the 1M row; "abc" and
// "1234" fall back to kPcanBitRate500K.
quint16 pcanBitRateCodeOr500K(const QString &name)
{
    if (const PcanBitRateEntry *entry = findPcanBitRate(name))
        return entry->code;
    quint32 rate = 0;
    if (parseBitRateText(name, &rate)) {
        for (const PcanBitRateEntry &entry : pcanBitRateTable()) {
            if (entry.bitsPerSecond == rate)
                return entry.code;
        }
    }
    return kPcanBitRate500K;
}

QString pcanBitRateNameOr500K(quint16 code)
{
    const PcanBitRateEntry *entry = findPcanBitRateOfCode(code);
    return entry ? entry->name : QStringLiteral("500K");
}

QString pcanChannelName(quint16 handle)
{
    for (const PcanChannelEntry &entry : pcanChannelTable()) {
        if (entry.handle == handle)
            return entry.name;
    }
    // An unknown handle 0x123 becomes "0x123".
    return QStringLiteral("0x%1").arg(QString::number(handle, 16).toUpper());
}

bool parseBitRateText(const QString &text, quint32 *rate)
{
    QString body = text.trimmed().toUpper();
    if (body.isEmpty())
        return false;
    double factor = 1.0;
    // Only one trailing suffix is removed; "KK" leaves "K", which the pattern then refuses.
    if (body.endsWith(QLatin1Char('K'))) {
        factor = 1000.0;
        body.chop(1);
    } else if (body.endsWith(QLatin1Char('M'))) {
        factor = 1000000.0;
        body.chop(1);
    }
    // Plain decimal digits with an optional fraction: no sign, exponent or blanks.
    static const QRegularExpression decimal(QStringLiteral("^(\\d+\\.?\\d*|\\.\\d+)$"));
    // The pattern admits "1." and ".5" but not "-1", "1e3", or the empty body left by "M" alone.
    if (!decimal.match(body).hasMatch())
        return false;
    bool ok = false;
    const double number = body.toDouble(&ok);
    // "0" and "0.0K" match the pattern but are refused as not positive.
    if (!ok || !(number > 0.0))
        return false;
    // Rounds half up: "1.5M" gives 1500000; "0.0004K" gives 0.4, rounds to 0 and is refused by the
    // range check.
    const double value = std::floor(factor * number + 0.5);
    if (value < 1.0 || value > 4294967295.0)
        return false;
    if (rate)
        *rate = quint32(value);
    return true;
}

bool buildCanFdBitrateString(const QString &nominalRateText, const QString &dataRateText,
                             QString *timing, QString *error)
{
    quint32 nominalRate = 0;
    quint32 dataRate = 0;
    if (!parseBitRateText(nominalRateText, &nominalRate)) {
        setIfGiven(error, QStringLiteral("CANFD 仲裁域波特率格式无效，示例：250K、500K、1M"));
        return false;
    }
    if (!parseBitRateText(dataRateText, &dataRate)) {
        setIfGiven(error, QStringLiteral("CANFD 数据域波特率格式无效，示例：500K、1M、2M、4M"));
        return false;
    }
    // The lookup uses the name, not the parsed rate: "1000K" parses but matches no row and is
    // refused here.
    const FdTimingRow *nominal = findFdRow(kNominalRows, nominalRateText.trimmed().toUpper());
    if (!nominal) {
        setIfGiven(error, QStringLiteral("当前仅支持 250K、500K、1M 作为 CANFD 仲裁域波特率"));
        return false;
    }
    const FdTimingRow *data = findFdRow(kDataRows, dataRateText.trimmed().toUpper());
    if (!data) {
        setIfGiven(error, QStringLiteral("当前仅支持 500K、1M、2M、4M、5M、8M 作为 CANFD 数据域波特率"));
        return false;
    }
    // Checked last: nominal "1M" with data "500K" passes both lookups, but 500000 < 1000000 is
    // refused.
    if (dataRate < nominalRate) {
        setIfGiven(error, QStringLiteral("CANFD 数据域波特率不能低于仲裁域波特率"));
        return false;
    }
    setIfGiven(timing,
               QStringLiteral("f_clock_mhz=80, nom_brp=%1, nom_tseg1=%2, nom_tseg2=%3, nom_sjw=%4, "
                              "data_brp=%5, data_tseg1=%6, data_tseg2=%7, data_sjw=%8, ssp_offset=%9")
                   .arg(QString::number(nominal->prescaler), QString::number(nominal->segment1),
                        QString::number(nominal->segment2), QString::number(nominal->jumpWidth),
                        QString::number(data->prescaler), QString::number(data->segment1),
                        QString::number(data->segment2), QString::number(data->jumpWidth),
                        QString::number(kSecondarySamplePointOffset)));
    return true;
}

QString formatHexBytes(const QByteArray &bytes)
{
    // Non-empty bytes are passed to hexPairs as they are.
    if (bytes.isEmpty())
        return QStringLiteral("<empty>");
    return hexPairs(bytes);
}
