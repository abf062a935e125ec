// Channel and bit-rate tables, the CAN FD timing string, the bit-rate text
// parser and the hex rendering of bytes.

#include "link/CanTables.h"
#include "link/PcanTransport.h"

#include <QtTest>

// Each private slot runs as one QtTest case; a slot ending in _data fills the rows that its
// namesake then runs once per row through QFETCH.
class TestCanTables : public QObject
{
    Q_OBJECT
private slots:
    void channelTableOrderAndHandles();
    void bitRateTable();
    void lookupsIgnoreCaseAndBlanks();
    void offeredRates();
    void codeOr500K_data();
    void codeOr500K();
    void channelName_data();
    void channelName();
    void parseBitRateText_data();
    void parseBitRateText();
    void canFdTiming_data();
    void canFdTiming();
    void canFdTimingOutputsAreOptional();
    void hexBytes_data();
    void hexBytes();
};

void TestCanTables::channelTableOrderAndHandles()
{
    // The table is reached statically, without a transport object, and holds 16 USB entries and
    // then 8 PCI entries, 24 in all.
    const auto &table = PcanTransport::channelTable();
    QCOMPARE(table.size(), 24);
    QStringList expectedNames;
    // Names are built in table order, USB1 to USB16 and then PCI1 to PCI8, so a reordered table
    // fails the comparisons below.
    for (int i = 1; i <= 16; ++i)
        expectedNames << QStringLiteral("USB%1").arg(i);
    for (int i = 1; i <= 8; ++i)
        expectedNames << QStringLiteral("PCI%1").arg(i);
    QCOMPARE(pcanChannelNames(), expectedNames);
    // The free function and a default-built transport must both give the same names in the same
    // order.
    QCOMPARE(PcanTransport().channelNames(), expectedNames);
    // Handles are checked only at the ends of each run: USB1 to USB8 are 0x51 to 0x58, USB9 starts
    // again at 0x509 and USB16 ends at 0x510, and PCI1 to PCI8 are 0x41 to 0x48.
    QCOMPARE(table.at(0).handle, quint16(0x51));
    QCOMPARE(table.at(7).handle, quint16(0x58));
    QCOMPARE(table.at(8).handle, quint16(0x509));
    QCOMPARE(table.at(15).handle, quint16(0x510));
    QCOMPARE(table.at(16).handle, quint16(0x41));
    QCOMPARE(table.at(23).handle, quint16(0x48));
}

void TestCanTables::bitRateTable()
{
    // There are fourteen names, fastest first; the codes and rates below pair with them by
    // position, so a row moved in the table breaks every list.
    const QStringList names = {"1M", "800K", "500K", "250K", "125K", "100K", "95K",
                               "83.3K", "50K", "47.6K", "33.3K", "20K", "10K", "5K"};
    const QList<quint16> codes = {0x0014, 0x0016, 0x001C, 0x011C, 0x031C, 0x432F, 0xC34E,
                                  0x852B, 0x472F, 0x1414, 0x8B2F, 0x532F, 0x672F, 0x7F7F};
    QCOMPARE(PcanTransport().bitRateNames(), names);
    const auto &table = PcanTransport::bitRateTable();
    QCOMPARE(table.size(), codes.size());
    for (int i = 0; i < codes.size(); ++i)
        QCOMPARE(table.at(i).code, codes.at(i));
    // The rates themselves, and the nine the CAN upgrade pages offer.
    const QList<quint32> rates = {1000000, 800000, 500000, 250000, 125000, 100000, 95000,
                                  83333,   50000,  47619,  33333,  20000,  10000,  5000};
    // The 83.3K, 47.6K and 33.3K rows hold the whole rates 83333, 47619 and 33333, not the values
    // their names read as.
    for (int i = 0; i < rates.size(); ++i)
        QCOMPARE(table.at(i).bitsPerSecond, rates.at(i));
    QCOMPARE(pcanUpgradeBitRateNames(),
             QStringList({"1M", "800K", "500K", "250K", "125K", "100K", "50K", "20K", "10K"}));
    // These are the upper bounds in bits for a classic frame with a standard identifier (135) and
    // with an extended one (160); the eight-byte frames counted below stay under them, at 126 and
    // 150.
    QCOMPARE(classicFrameMaxBits(false), 135);
    QCOMPARE(classicFrameMaxBits(true), 160);

    // A frame's own bits, its stuff bits included (worked out apart, bit by
    // bit): never more than the bound, often well below.
    QCOMPARE(classicFrameBits(0x64, false, QByteArray()), 51);
    // All-zero and all-one data give the same 126 bits, since stuffing adds a bit after five equal
    // bits of either value.
    QCOMPARE(classicFrameBits(0x64, false, QByteArray(8, '\0')), 126);
    QCOMPARE(classicFrameBits(0x64, false, QByteArray(8, '\xFF')), 126);
    QCOMPARE(classicFrameBits(0x65, false, QByteArray::fromHex("55AA270007040102")), 117);
    QCOMPARE(classicFrameBits(0x64, false, QByteArrayLiteral("UIXA")), 82);
    QCOMPARE(classicFrameBits(0x1ABCDE, true, QByteArray::fromHex("0102")), 88);
    QCOMPARE(classicFrameBits(0, true, QByteArray(8, '\0')), 150);
    QCOMPARE(classicFrameBits(0x64, false, QByteArray(12, '\0')), 126); // only 8 bytes count
}

void TestCanTables::lookupsIgnoreCaseAndBlanks()
{
    // Blanks around the name and letter case are ignored; the "USB 1" check below shows that a
    // blank inside the name is not.
    const PcanChannelEntry *channel = findPcanChannel(QStringLiteral("  usb1 "));
    QVERIFY(channel);
    QCOMPARE(channel->name, QStringLiteral("USB1"));
    QCOMPARE(findPcanChannel(QStringLiteral("pci8"))->handle, quint16(0x48));
    QVERIFY(!findPcanChannel(QStringLiteral("USB17")));
    QVERIFY(!findPcanChannel(QStringLiteral("USB 1")));
    // Rate names match only as text: "83K" matches no row, and plain digits such as "500000" are
    // not read as a rate here, unlike in pcanBitRateCodeOr500K.
    const PcanBitRateEntry *rate = findPcanBitRate(QStringLiteral("83.3k"));
    QVERIFY(rate);
    QCOMPARE(rate->code, quint16(0x852B));
    QVERIFY(!findPcanBitRate(QStringLiteral("83K")));
    QVERIFY(!findPcanBitRate(QStringLiteral("500000")));
}

void TestCanTables::offeredRates()
{
    // A page's subset: a name it lists, any case, as given; the row is the table's.
    const QStringList offered = {QStringLiteral("250K"), QStringLiteral("500K"), QStringLiteral("1M")};
    // Case is ignored against the offered names, but the row that comes back is the table's own,
    // so its name is "1M" and not "1m".
    const PcanBitRateEntry *rate = findOfferedPcanBitRate(QStringLiteral("1m"), offered);
    QVERIFY(rate);
    QCOMPARE(rate->name, QStringLiteral("1M"));
    QCOMPARE(rate->code, quint16(0x0014));
    QCOMPARE(findOfferedPcanBitRate(QStringLiteral("250K"), offered)->bitsPerSecond, 250000u);
    QVERIFY(!findOfferedPcanBitRate(QStringLiteral("125K"), offered)); // in the table, not offered
    QVERIFY(!findOfferedPcanBitRate(QStringLiteral(" 500K"), offered)); // blanks: the caller trims
    // An empty offer list matches nothing.
    QVERIFY(!findOfferedPcanBitRate(QStringLiteral("500K"), {}));
    QCOMPARE(findOfferedPcanBitRate(QStringLiteral("800k"), pcanUpgradeBitRateNames())->code, quint16(0x0016));
    // 95K is in the full table but not among the nine upgrade rates.
    QVERIFY(!findOfferedPcanBitRate(QStringLiteral("95K"), pcanUpgradeBitRateNames()));

    // The reverse lookup goes from a code back to its row and gives null for a code that no row
    // holds.
    QCOMPARE(findPcanBitRateOfCode(0x852B)->name, QStringLiteral("83.3K"));
    QVERIFY(!findPcanBitRateOfCode(0x1234));
    // CAN FD offers three nominal rates and six data rates, listed slowest first, unlike the
    // classic table.
    QCOMPARE(canFdNominalRateNames(), QStringList({"250K", "500K", "1M"}));
    QCOMPARE(canFdDataRateNames(), QStringList({"500K", "1M", "2M", "4M", "5M", "8M"}));
}

// Each row pairs a text with the code it should map to and the name that code maps back to; any
// text that yields no table rate falls back to 500K, code 0x001C.
void TestCanTables::codeOr500K_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint16>("code");
    QTest::addColumn<QString>("nameOfCode");
    QTest::newRow("1M") << "1M" << quint16(0x0014) << "1M";
    // This path reads the text as a rate: " 1000k " trims to 1000 kbit/s, which matches the 1M
    // row.
    QTest::newRow("1000K, blanks, lower case") << " 1000k " << quint16(0x0014) << "1M";
    QTest::newRow("800K") << "800K" << quint16(0x0016) << "800K";
    QTest::newRow("a rate not offered by every page") << "95k" << quint16(0xC34E) << "95K";
    // "250000" is read as 250000 bit/s and found by rate, and its code then maps back to the name
    // 250K.
    QTest::newRow("plain digits") << "250000" << quint16(0x011C) << "250K";
    // "77K" parses to 77000 bit/s, which no row holds, so the 500K default applies.
    QTest::newRow("no such rate") << "77K" << quint16(0x001C) << "500K";
    QTest::newRow("empty") << "" << quint16(0x001C) << "500K";
    QTest::newRow("not a rate") << "fast" << quint16(0x001C) << "500K";
}

void TestCanTables::codeOr500K()
{
    QFETCH(QString, name);
    QFETCH(quint16, code);
    QFETCH(QString, nameOfCode);
    QCOMPARE(pcanBitRateCodeOr500K(name), code);
    QCOMPARE(pcanBitRateNameOr500K(code), nameOfCode);
    // A code outside the table also names the 500K default.
    QCOMPARE(pcanBitRateNameOr500K(0x1234), QStringLiteral("500K"));
}

void TestCanTables::channelName_data()
{
    QTest::addColumn<quint16>("handle");
    QTest::addColumn<QString>("name");
    QTest::newRow("USB1") << quint16(0x51) << "USB1";
    QTest::newRow("USB8") << quint16(0x58) << "USB8";
    QTest::newRow("USB9") << quint16(0x509) << "USB9";
    QTest::newRow("USB16") << quint16(0x510) << "USB16";
    QTest::newRow("PCI8") << quint16(0x48) << "PCI8";
    // A handle with no table entry is printed as 0x followed by its hexadecimal digits, in upper
    // case and without padding.
    QTest::newRow("unknown 0x61") << quint16(0x61) << "0x61";
    QTest::newRow("unknown upper-case hex") << quint16(0xABC) << "0xABC";
}

void TestCanTables::channelName()
{
    QFETCH(quint16, handle);
    QFETCH(QString, name);
    QCOMPARE(pcanChannelName(handle), name);
}

// The text is a number with an optional K or M suffix, rounded to whole bit/s and accepted only
// from 1 to 4294967295.
void TestCanTables::parseBitRateText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint32>("rate");
    QTest::newRow("500K") << "500K" << true << 500000u;
    QTest::newRow("lower case, blanks") << " 250k " << true << 250000u;
    QTest::newRow("1.5M") << "1.5M" << true << 1500000u;
    QTest::newRow("plain digits") << "250000" << true << 250000u;
    // The suffix scales the text as written, so 83.3K gives 83300 and not the 83333 held by the
    // table's 83.3K row.
    QTest::newRow("83.3K") << "83.3K" << true << 83300u;
    // 0.5 rounds half up to 1 and passes; 0.4 rounds to 0, which is rejected like an explicit
    // zero.
    QTest::newRow("half rounds up") << "0.5" << true << 1u;
    QTest::newRow("below one") << "0.4" << false << 0u;
    QTest::newRow("largest") << "4294967295" << true << 4294967295u;
    QTest::newRow("too large") << "4294967296" << false << 0u;
    // 4295M is 4295000000, above the quint32 maximum of 4294967295, so it fails just like the
    // unsuffixed overflow above.
    QTest::newRow("4295M") << "4295M" << false << 0u;
    QTest::newRow("empty") << "" << false << 0u;
    QTest::newRow("suffix alone") << "K" << false << 0u;
    QTest::newRow("zero") << "0K" << false << 0u;
    QTest::newRow("negative") << "-5K" << false << 0u;
    QTest::newRow("not a number") << "fast" << false << 0u;
    QTest::newRow("exponent") << "1e3" << false << 0u;
    QTest::newRow("two suffixes") << "1KM" << false << 0u;
}

void TestCanTables::parseBitRateText()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(quint32, rate);
    // 12345 is a sentinel: after a failure the output must still hold it, and after a success it
    // must hold the parsed rate.
    quint32 parsed = 12345;
    QCOMPARE(::parseBitRateText(text, &parsed), ok);
    QCOMPARE(parsed, ok ? rate : 12345u); // a failure leaves the result alone
    // Leaving out the output pointer must not change the answer.
    QCOMPARE(::parseBitRateText(text), ok);
}

void TestCanTables::canFdTiming_data()
{
    QTest::addColumn<QString>("nominal");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("timing");
    QTest::addColumn<QString>("error");
    const QString ok;
    // Each expected string is built from eight numbers: the nominal brp, tseg1, tseg2 and sjw,
    // then the same four for the data phase, all on an 80 MHz clock with ssp_offset fixed at 12.
    const auto timing = [](int a, int b, int c, int d, int e, int f, int g, int h) {
        return QStringLiteral("f_clock_mhz=80, nom_brp=%1, nom_tseg1=%2, nom_tseg2=%3, nom_sjw=%4, "
                              "data_brp=%5, data_tseg1=%6, data_tseg2=%7, data_sjw=%8, ssp_offset=12")
            .arg(a).arg(b).arg(c).arg(d).arg(e).arg(f).arg(g).arg(h);
    };
    // Rate is clock / brp / (1 + tseg1 + tseg2): the nominal phase gives 80 MHz / 10 / 16 = 500
    // kbit/s, and the data phase gives 80 MHz / 1 / (1 + 11 + 4) = 5 Mbit/s.
    QTest::newRow("500K/5M") << "500K" << "5M" << timing(10, 12, 3, 3, 1, 11, 4, 4) << ok;
    QTest::newRow("250K/500K") << "250K" << "500K" << timing(20, 12, 3, 3, 10, 12, 3, 3) << ok;
    // The 2M data phase is 80 MHz / 2 / (1 + 15 + 4) = 2 Mbit/s, while the nominal phase keeps its
    // 500K settings.
    QTest::newRow("500K/2M") << "500K" << "2M" << timing(10, 12, 3, 3, 2, 15, 4, 4) << ok;
    QTest::newRow("1M/1M equal") << "1M" << "1M" << timing(5, 12, 3, 3, 5, 12, 3, 3) << ok;
    QTest::newRow("1M/4M") << "1M" << "4M" << timing(5, 12, 3, 3, 1, 15, 4, 4) << ok;
    // The 8M data phase uses the shortest bit here: 80 MHz / 1 / (1 + 7 + 2) = 8 Mbit/s.
    QTest::newRow("250K/8M") << "250K" << "8M" << timing(20, 12, 3, 3, 1, 7, 2, 2) << ok;
    QTest::newRow("lower case, blanks") << " 500k" << "2m " << timing(10, 12, 3, 3, 2, 15, 4, 4) << ok;
    // A failing row expects an empty timing and the exact error text; equal rates, as in the 1M/1M
    // row above, succeed.
    QTest::newRow("data below nominal") << "1M" << "500K" << QString()
                                        << QStringLiteral("CANFD 数据域波特率不能低于仲裁域波特率");
    QTest::newRow("nominal 125K has no row") << "125K" << "2M" << QString()
                                             << QStringLiteral("当前仅支持 250K、500K、1M 作为 CANFD 仲裁域波特率");
    // "500000" passes the format check, but the nominal rate is chosen by name, so it fails as an
    // unsupported rate rather than as a format error.
    QTest::newRow("digits parse but match no name") << "500000" << "2M" << QString()
                                                    << QStringLiteral("当前仅支持 250K、500K、1M 作为 CANFD 仲裁域波特率");
    QTest::newRow("data 3M has no row") << "500K" << "3M" << QString()
                                        << QStringLiteral("当前仅支持 500K、1M、2M、4M、5M、8M 作为 CANFD 数据域波特率");
    QTest::newRow("nominal no number") << "fast" << "2M" << QString()
                                       << QStringLiteral("CANFD 仲裁域波特率格式无效，示例：250K、500K、1M");
    QTest::newRow("data no number") << "500K" << "" << QString()
                                    << QStringLiteral("CANFD 数据域波特率格式无效，示例：500K、1M、2M、4M");
    // The nominal rate is checked before the data rate, so only the nominal error is reported when
    // both are bad.
    QTest::newRow("both bad: nominal error only") << "x" << "y" << QString()
                                                  << QStringLiteral("CANFD 仲裁域波特率格式无效，示例：250K、500K、1M");
}

void TestCanTables::canFdTiming()
{
    QFETCH(QString, nominal);
    QFETCH(QString, data);
    QFETCH(QString, timing);
    QFETCH(QString, error);
    // Both outputs start as "untouched" so that the checks can show a success writes only the
    // timing and a failure writes only the error.
    QString gotTiming = QStringLiteral("untouched");
    QString gotError = QStringLiteral("untouched");
    const bool ok = buildCanFdBitrateString(nominal, data, &gotTiming, &gotError);
    QCOMPARE(ok, error.isEmpty());
    if (ok) {
        QCOMPARE(gotTiming, timing);
        QCOMPARE(gotError, QStringLiteral("untouched"));
    } else {
        QCOMPARE(gotError, error);
        QCOMPARE(gotTiming, QStringLiteral("untouched"));
    }
}

void TestCanTables::canFdTimingOutputsAreOptional()
{
    // Both output pointers may be left out; the boolean result alone still tells success from
    // failure.
    QVERIFY(buildCanFdBitrateString(QStringLiteral("500K"), QStringLiteral("2M")));
    QVERIFY(!buildCanFdBitrateString(QStringLiteral("1M"), QStringLiteral("500K")));
}

void TestCanTables::hexBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // Each byte prints as two upper-case hexadecimal digits, with single blanks between bytes and
    // none at the end.
    QTest::newRow("two bytes") << QByteArray("\x01\xAB", 2) << "01 AB";
    QTest::newRow("one byte") << QByteArray("\x00", 1) << "00";
    // An empty array gives the marker text "<empty>" rather than an empty string.
    QTest::newRow("empty") << QByteArray() << "<empty>";
    QTest::newRow("eight") << QByteArray::fromHex("112233445566FF7e") << "11 22 33 44 55 66 FF 7E";
}

void TestCanTables::hexBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(formatHexBytes(bytes), text);
}

// QTEST_GUILESS_MAIN supplies main() with a QCoreApplication, so the cases run without a GUI.
QTEST_GUILESS_MAIN(TestCanTables)
#include "test_can_tables.moc"
