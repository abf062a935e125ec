#pragma once
// Names of PCAN channels and classic CAN bit rates as the pages spell them
// ("USB1", "500K"), the PCAN-Basic numbers behind them, the CAN FD bit-timing
// string for an 80 MHz clock, and two text helpers the device pages share
// (the hex rendering here, the name of a list entry in link/ListEntryName.h).
// Everything here is a pure function or a constant table.

#include "link/ListEntryName.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

struct PcanChannelEntry
{
    QString name;
    quint16 handle = 0; // PCAN-Basic channel handle
};

struct PcanBitRateEntry
{
    QString name;
    quint16 code = 0;          // PCAN-Basic BTR0BTR1 value
    quint32 bitsPerSecond = 0; // the rate itself
    bool upgradeChoice = false; // offered by the CAN upgrade pages
};

// The BTR0BTR1 code of 500 kbit/s: the rate a channel is opened at when
// nothing else is said (and the classic code a CAN FD job carries).
constexpr quint16 kPcanBitRate500K = 0x001C;

// USB1..USB16 then PCI1..PCI8 (24 rows).
const QVector<PcanChannelEntry> &pcanChannelTable();
// 1M down to 5K, fastest first (14 rows).
const QVector<PcanBitRateEntry> &pcanBitRateTable();

QStringList pcanChannelNames();
QStringList pcanBitRateNames();
// The rates the CAN upgrade pages offer, fastest first: 1M, 800K, 500K,
// 250K, 125K, 100K, 50K, 20K, 10K.
QStringList pcanUpgradeBitRateNames();
// The rate names of the CAN FD timing rows: nominal "250K", "500K", "1M";
// data "500K", "1M", "2M", "4M", "5M", "8M".
QStringList canFdNominalRateNames();
QStringList canFdDataRateNames();

// Looks the trimmed name up ignoring case; null when it is not in the table.
const PcanChannelEntry *findPcanChannel(const QString &name);
const PcanBitRateEntry *findPcanBitRate(const QString &name);
// The row of a name among offered (the subset of the table a page lists, in
// its order), compared ignoring case but as given: a caller whose page
// allows blanks around the name trims it first. Null when it is not offered.
const PcanBitRateEntry *findOfferedPcanBitRate(const QString &name, const QStringList &offered);
// The first row with this code; null when none has it.
const PcanBitRateEntry *findPcanBitRateOfCode(quint16 code);
// For a caller that never refuses a rate: the code of a name of the table
// (trimmed, any case) or of a rate written another way ("1000K", "250000"),
// else kPcanBitRate500K. And back: the table's name of a code, else "500K".
quint16 pcanBitRateCodeOr500K(const QString &name);
QString pcanBitRateNameOr500K(quint16 code);

// The table's name of a handle, else "0x%1" with the handle in upper-case hex.
QString pcanChannelName(quint16 handle);

// The most bits a classic data frame with 8 data bytes can take on the bus:
// start of frame through the CRC with as many stuff bits as those bits can
// call for, then CRC delimiter, acknowledgement, end of frame and the 3-bit
// intermission (135 bits with a standard identifier, 160 with an extended one).
int classicFrameMaxBits(bool extended);

// The bits a classic data frame takes on the bus, exactly: start of frame
// through the CRC (CRC-15 over the frame's own bits) with the stuff bits
// those bits call for, then CRC delimiter, acknowledgement, end of frame and
// the 3-bit intermission. data holds at most 8 bytes (more are not counted).
int classicFrameBits(quint32 id, bool extended, const QByteArray &data);

// "500K", "1.5M", "250000": trimmed, upper-cased, an optional final K or M,
// a positive decimal number; the rate rounded half up into 1..4294967295.
bool parseBitRateText(const QString &text, quint32 *rate = nullptr);

// The PCAN-Basic CAN FD bit-timing string for an 80 MHz clock, from a nominal
// ("250K", "500K", "1M") and a data ("500K" .. "8M") rate name. On failure the
// error says which text was refused and why.
bool buildCanFdBitrateString(const QString &nominalRateText, const QString &dataRateText,
                             QString *timing = nullptr, QString *error = nullptr);

// "01 AB": upper-case byte pairs separated by one blank; "<empty>" for none.
QString formatHexBytes(const QByteArray &bytes);
