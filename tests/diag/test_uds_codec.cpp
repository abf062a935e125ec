// The UDS tables and value rules, the request builders, ISO-TP framing and
// the reassembly of answers, as pure code: tables of cases, and a run of
// random frames through the reassembly that must neither crash nor grow
// without bound.

#include "diag/UdsCodec.h"
#include "diag/UdsTables.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace Uds;

namespace {

// Turns hex text into raw bytes, so each case reads as the bytes on the wire; for example "3E80"
// gives the two bytes 0x3E and 0x80.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// QVariantList::value returns an empty variant for an index past the end, so a missing row reads
// as an empty string and fails the comparison instead of crashing.
QString rowValue(const QVariantList &rows, int index)
{
    return rows.value(index).toMap().value(QStringLiteral("value")).toString();
}

// Same as rowValue but for the "title" field; a missing row again yields an empty string.
QString rowTitle(const QVariantList &rows, int index)
{
    return rows.value(index).toMap().value(QStringLiteral("title")).toString();
}

// Feeds frames until the assembler finishes; counts the flow controls it asked for.
IsoTpResponseAssembler::Step assemble(IsoTpResponseAssembler &assembler, const QList<QByteArray> &frames,
                                      int *flowControls = nullptr)
{
    // Starts at NeedMore, so an empty list of frames returns NeedMore.
    IsoTpResponseAssembler::Step step = IsoTpResponseAssembler::Step::NeedMore;
    for (const QByteArray &frame : frames) {
        step = assembler.feed(frame);
        // SendFlowControl is not an end state: it is counted, then turned into Complete if the
        // assembler already holds the whole payload, or into NeedMore so the next frame is fed.
        if (step == IsoTpResponseAssembler::Step::SendFlowControl) {
            if (flowControls)
                ++*flowControls;
            step = assembler.finished() ? IsoTpResponseAssembler::Step::Complete
                                        : IsoTpResponseAssembler::Step::NeedMore;
        }
        // Only Complete or Failed stop the loop; any frames after that point are never fed.
        if (step != IsoTpResponseAssembler::Step::NeedMore)
            break;
    }
    return step;
}

} // namespace

// Each private slot is one QtTest case; a slot ending in _data supplies the rows, and the slot of
// the same name without the suffix runs once per row.
class TestUdsCodec : public QObject
{
    Q_OBJECT
private slots:
    void didTablesAndLookups();
    void paramNamesAndDedicatedDids();
    void didValueRules_data();
    void didValueRules();
    void statusMask_data();
    void statusMask();
    void structSliceDisplay_data();
    void structSliceDisplay();
    void troubleCodeAnswers();
    void requestBuilders();
    void writeRequests_data();
    void writeRequests();
    void segmentation();
    void reassembly();
    void negativeResponseTexts();
    void randomFramesNeverBreakTheReassembly();
    void answersNameTheirRequest_data();
    void answersNameTheirRequest();
};

void TestUdsCodec::didTablesAndLookups()
{
    const auto identity = identityDidDefinitions();
    const auto config = configDidDefinitions();
    QCOMPARE(identity.size(), 7);
    QCOMPARE(config.size(), 8);
    QStringList keys;
    for (const auto &row : identity) {
        keys << row.key;
        QVERIFY(row.readable && !row.writable && !row.configuration);
    }
    QCOMPARE(keys, QStringList({"app_version", "bootloader_version", "serial_number", "hardware_version",
                                "product_serial", "cpu_usage", "system_clock"}));
    for (const auto &row : config)
        QVERIFY(row.writable && row.configuration);

    // The key lookup ignores surrounding whitespace and letter case, so "  CAN_BaudRate \t" finds
    // 0xF003, but a blank inside the key ("can baudrate") finds nothing.
    const auto baud = findDidDefinition(QStringLiteral("  CAN_BaudRate \t"));
    QVERIFY(baud.has_value());
    QCOMPARE(baud->did, quint16(0xF003));
    const auto save = findDidDefinition(QStringLiteral("flash_save"));
    QVERIFY(save.has_value());
    QVERIFY(save->writable);
    // flash_save can be written but never read, so a read of it must be refused before any request
    // is built.
    QVERIFY(!save->readable);
    QVERIFY(!findDidDefinition(QStringLiteral("can baudrate")).has_value());

    QCOMPARE(didKeyForDid(0xF007), QStringLiteral("output_frequency"));
    QCOMPARE(didKeyForDid(0xF001), QString()); // identity rows are not searched
    QCOMPARE(didDisplayName(0xF001), QStringLiteral("APP版本"));
    QCOMPARE(didDisplayName(0xF150), QStringLiteral("保存到Flash"));
    QCOMPARE(didDisplayName(0xF149), QStringLiteral("其他参数"));
    // An unknown DID falls back to "DID 0x" plus unpadded hex, while formatDidHex always pads to
    // four digits ("0x001A").
    QCOMPARE(didDisplayName(0x1A), QStringLiteral("DID 0x1A"));
    QCOMPARE(formatDidHex(0x1A), QStringLiteral("0x001A"));
    QCOMPARE(sessionName(3), QStringLiteral("扩展会话"));
    // An unknown session number is shown in hex inside the fallback text.
    QCOMPARE(sessionName(0x41), QStringLiteral("未知会话(0x41)"));

    // buildConfigItems gives one map per configuration row: a "not queried" placeholder value, the
    // DID as padded hex, and a "waiting to save" value for the last row, flash_save.
    const QVariantList configItems = buildConfigItems();
    QCOMPARE(configItems.size(), 8);
    QCOMPARE(configItems.last().toMap().value("value").toString(), QStringLiteral("等待保存"));
    QCOMPARE(configItems.first().toMap().value("value").toString(), QStringLiteral("未查询"));
    QCOMPARE(configItems.first().toMap().value("did").toString(), QStringLiteral("0xF003"));
    // Identity items carry writable=false, which the page uses to hide the write control.
    QCOMPARE(buildIdentityItems().first().toMap().value("writable").toBool(), false);
}

void TestUdsCodec::paramNamesAndDedicatedDids()
{
    // Names come from a fixed table indexed 0..126; index 127 lies past it and gets the generic
    // PARAM_ name instead of a table entry.
    QCOMPARE(paramName(0), QStringLiteral("SW_VERSION"));
    QCOMPARE(paramName(45), QStringLiteral("Node_ID"));
    QCOMPARE(paramName(105), QStringLiteral("EB_RATE"));
    QCOMPARE(paramName(106), QStringLiteral("RESERVED106"));
    QCOMPARE(paramName(126), QStringLiteral("flash_crc32"));
    QCOMPARE(paramName(127), QStringLiteral("PARAM_127"));
    int reserved = 0;
    // Every reserved slot is named RESERVED followed by its own index, and exactly 40 of the
    // kParamCount slots are reserved.
    for (int i = 0; i < kParamCount; ++i) {
        if (paramName(i).startsWith(QLatin1String("RESERVED"))) {
            QCOMPARE(paramName(i), QStringLiteral("RESERVED%1").arg(i));
            ++reserved;
        }
    }
    QCOMPARE(reserved, 40);

    const QVariantList items = buildParamItems();
    // buildParamItems returns 127 items; exactly seven of them are flagged to go through a
    // dedicated DID instead of F149.
    QCOMPARE(items.size(), 127);
    QList<int> dedicated;
    for (const QVariant &item : items) {
        const QVariantMap map = item.toMap();
        if (map.value("useDedicatedDid").toBool())
            dedicated << map.value("index").toInt();
    }
    QCOMPARE(dedicated, QList<int>({4, 21, 31, 42, 81, 82, 83}));
    // value_or(0) turns a missing DID into 0, so a lookup that finds nothing fails the comparison
    // instead of dereferencing an empty optional.
    QCOMPARE(dedicatedDidForParam(42).value_or(0), quint16(0xF003));
    QCOMPARE(dedicatedDidForParam(4).value_or(0), quint16(0xF00A));
    QVERIFY(!dedicatedDidForParam(45).has_value());
}

void TestUdsCodec::didValueRules_data()
{
    // Each row gives the raw answer bytes and the expected shown text and input text; the two
    // differ for rates and percentages.
    QTest::addColumn<int>("did");
    QTest::addColumn<int>("param"); // -1: a DID read, else a parameter read
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("input");

    // The four big-endian bytes 00 07 A1 20 give 0x7A120 = 500000, shown in decimal with the hex
    // after it; the input field gets only the decimal.
    QTest::newRow("F003 rate") << 0xF003 << -1 << hex("0007A120") << "500000 (0x7A120)" << "500000";
    QTest::newRow("F001 version") << 0xF001 << -1 << hex("00050802") << "329730 (0x50802)" << "329730";
    // Identifier DIDs are shown in hex only, without leading zeros.
    QTest::newRow("F004 id") << 0xF004 << -1 << hex("00000181") << "0x181" << "0x181";
    // A value shorter than four bytes is shown as zero instead of being rejected.
    QTest::newRow("F00B short") << 0xF00B << -1 << hex("0102") << "0x0" << "0x0";
    // 0x42480000 read as a big-endian IEEE float is 50.0, shown with two decimals and a percent
    // sign.
    QTest::newRow("F00D percent") << 0xF00D << -1 << hex("42480000") << "50.00 %" << "50.00";
    QTest::newRow("F009 bytes") << 0xF009 << -1 << hex("0102030405060708090A0B0C")
                                << "01 02 03 04 05 06 07 08 09 0A 0B 0C" << "01 02 03 04 05 06 07 08 09 0A 0B 0C";
    QTest::newRow("F009 empty") << 0xF009 << -1 << QByteArray() << "<empty>" << "<empty>";
    // Parameters are big-endian floats with six decimals: 0x3F800000 is 1.0.
    QTest::newRow("param 0 float") << 0 << 0 << hex("3F800000") << "1.000000" << "1.000000";
    // Two bytes are too few for a float, so the value falls back to zero.
    QTest::newRow("param 45 short") << 0 << 45 << hex("3F80") << "0.000000" << "0.000000";
    // A parameter with a dedicated DID is formatted by that DID's rule, here F003's, not as a
    // float.
    QTest::newRow("param 42 as F003") << 0 << 42 << hex("0007A120") << "500000 (0x7A120)" << "500000";
    QTest::newRow("param 81 as F004") << 0 << 81 << hex("00000181") << "0x181" << "0x181";
}

void TestUdsCodec::didValueRules()
{
    QFETCH(int, did);
    QFETCH(int, param);
    QFETCH(QByteArray, value);
    // A negative param column selects the DID formatter; otherwise the DID column is ignored and
    // the parameter index decides the formatting.
    const FormattedValue shown = param < 0 ? formatDidValue(quint16(did), value) : formatParamValue(param, value);
    QTEST(shown.display, "display");
    QTEST(shown.input, "input");
}

void TestUdsCodec::statusMask_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("mask"); // -1: refused
    // Empty or blank text falls back to the all-bits mask 0xFF instead of being refused.
    QTest::newRow("empty") << "" << 0xFF;
    QTest::newRow("blank") << "   " << 0xFF;
    QTest::newRow("hex") << "0x08" << 8;
    // A leading zero means octal, so "010" is 8, and "09" is refused because 9 is no octal digit.
    QTest::newRow("octal") << "010" << 8;
    QTest::newRow("decimal") << " 255 " << 255;
    // A mask must fit in one byte, so 256 and 0x100 are refused.
    QTest::newRow("too big") << "256" << -1;
    QTest::newRow("0x100") << "0x100" << -1;
    // Hex digits need the 0x prefix; bare "ff" is refused.
    QTest::newRow("junk") << "ff" << -1;
    QTest::newRow("negative") << "-1" << -1;
    // Only C's forms: no sign, no binary, nothing after the digits.
    QTest::newRow("plus sign") << "+5" << -1;
    QTest::newRow("binary") << "0b11" << -1;
    QTest::newRow("bare 0x") << "0x" << -1;
    QTest::newRow("octal with 9") << "09" << -1;
    QTest::newRow("trailing junk") << "8h" << -1;
    QTest::newRow("zero") << "0" << 0;
}

void TestUdsCodec::statusMask()
{
    QFETCH(QString, text);
    QFETCH(int, mask);
    const auto parsed = parseStatusMask(text);
    // A row with mask -1 expects an empty optional; any other row expects that exact value.
    QCOMPARE(parsed.has_value(), mask >= 0);
    if (mask >= 0)
        QCOMPARE(int(*parsed), mask);
}

void TestUdsCodec::structSliceDisplay_data()
{
    // Elements are read little-endian, one line each as "[offset] value", where the offset is the
    // base plus the element's position times its size.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("base");
    QTest::addColumn<QString>("text");
    // The type name is trimmed and case-insensitive. Five bytes hold two uint16 elements, at 10
    // and 12; the odd trailing byte is dropped.
    QTest::newRow("uint16 with a tail") << hex("0100020003") << " UINT16 " << 10 << "[10] 1 (0x1)\n[12] 2 (0x2)";
    QTest::newRow("uint8") << hex("00FF") << "uint8_t" << 4 << "[4] 0\n[5] 255";
    // The bytes 78 56 34 12 read little-endian give 0x12345678 = 305419896.
    QTest::newRow("uint32 little-endian") << hex("78563412") << "uint32_t" << 0 << "[0] 305419896 (0x12345678)";
    // 0000803F is 1.0 and 0000C0BF is -1.5; floats are shown without fixed decimals, unlike
    // parameter values.
    QTest::newRow("float") << hex("0000803F0000C0BF") << "float" << 8 << "[8] 1\n[12] -1.5";
    // Too few bytes for one element give an empty string, while no bytes at all give "<empty>".
    QTest::newRow("shorter than one element") << hex("0102") << "uint32" << 0 << "";
    QTest::newRow("hex") << hex("0A0B") << "hex" << 0 << "0A 0B";
    // "hex" and any unknown type fall back to a spaced hex dump.
    QTest::newRow("other type") << hex("0A") << "double" << 0 << "0A";
    QTest::newRow("empty") << QByteArray() << "uint8" << 0 << "<empty>";
}

void TestUdsCodec::structSliceDisplay()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, type);
    QFETCH(int, base);
    QTEST(formatStructSlice(bytes, type, base), "text");
}

void TestUdsCodec::troubleCodeAnswers()
{
    bool malformed = true;
    // The malformed flag is preset to true so the case shows the function clears it. The answer is
    // 59 01 and then the count byte 3.
    QVariantList rows = dtcCountRows(hex("590103"), &malformed);
    QVERIFY(!malformed);
    QCOMPARE(rowTitle(rows, 0), QStringLiteral("匹配数量"));
    QCOMPARE(rowValue(rows, 0), QStringLiteral("3"));
    // Without the count byte the flag is set and the single row carries the invalid-format text.
    rows = dtcCountRows(hex("5901"), &malformed);
    QVERIFY(malformed);
    QCOMPARE(rowTitle(rows, 0), QStringLiteral("DTC统计"));
    QCOMPARE(rowValue(rows, 0), QStringLiteral("响应格式无效"));

    // An answer with only the mask gives a mask row plus a row explaining that no list came back.
    rows = dtcListRows(hex("5902FF"));
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rowValue(rows, 0), QStringLiteral("0xFF"));
    QCOMPARE(rowTitle(rows, 1), QStringLiteral("说明"));
    QCOMPARE(rowValue(rows, 1), QStringLiteral("设备固件未返回详细 DTC 列表"));
    // After 59 02 FF, each record is three DTC bytes and one status byte. 01 02 03 08 becomes DTC
    // 0x10203 with status 0x8, shown without leading zeros.
    rows = dtcListRows(hex("5902FF01020308C07300"));
    QCOMPARE(rows.size(), 2); // the partial second record is not shown
    QCOMPARE(rowTitle(rows, 1), QStringLiteral("DTC 1"));
    QCOMPARE(rowValue(rows, 1), QStringLiteral("0x10203 / 状态=0x8"));
    // The list parser needs sub-function 02; an answer with 01 is reported as invalid.
    QCOMPARE(rowValue(dtcListRows(hex("5901FF")), 0), QStringLiteral("响应格式无效"));

    // Answers to 0x0A carry no mask byte: the records 01020308 and C0730009 become rows 1 and 2,
    // the second with DTC 0xC07300 and status 0x9.
    rows = dtcSupportedRows(hex("590A01020308C0730009"));
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rowTitle(rows, 1), QStringLiteral("扩展记录 2"));
    QCOMPARE(rowValue(rows, 1), QStringLiteral("DTC=0xC07300 状态=0x9"));
    // An answer holding only part of one record gives no rows, while a bare 0x59 gives one row
    // titled with the heading.
    QVERIFY(dtcSupportedRows(hex("590A0102")).isEmpty());
    QCOMPARE(rowTitle(dtcSupportedRows(hex("59")), 0), QStringLiteral("DTC扩展"));
}

void TestUdsCodec::requestBuilders()
{
    QCOMPARE(buildSessionRequest(3), hex("1003"));
    // The argument sets bit 0x80 of the TesterPresent sub-function.
    QCOMPARE(buildTesterPresentRequest(false), hex("3E00"));
    QCOMPARE(buildTesterPresentRequest(true), hex("3E80"));
    QCOMPARE(buildReadDidRequest(0xF001), hex("22F001"));
    // F149 reads append one index byte (45 = 0x2D); an index of -1 appends nothing.
    QCOMPARE(buildReadDidRequest(0xF149, 45), hex("22F1492D"));
    QCOMPARE(buildReadDidRequest(0xF149, -1), hex("22F149"));
    QCOMPARE(buildReadDidRequest(0xF003, 42), hex("22F003")); // only F149 carries an index
    // Slice reads are 22 F151, then 01, the offset 0x0104 big-endian, then the byte count 04.
    QCOMPARE(buildStructSliceRequest(1, 0x0104, 4), hex("22F15101010404"));
    QCOMPARE(buildDtcCountRequest(0x08), hex("190108"));
    QCOMPARE(buildDtcListRequest(0xFF), hex("1902FF"));
    QCOMPARE(buildDtcSupportedRequest(), hex("190AFF"));
    QCOMPARE(buildSelfTestStartRequest(), hex("31010001"));
    QCOMPARE(buildSelfTestResultRequest(), hex("31030001"));
    // Flow control: status byte 30, block size 00, separation byte F1, padded with AA to eight
    // bytes.
    QCOMPARE(buildFlowControlFrame(), hex("3000F1AAAAAAAAAA"));
}

void TestUdsCodec::writeRequests_data()
{
    // Unsigned DIDs are written as four big-endian bytes, and parameters as big-endian IEEE floats
    // after the index byte; a refusal gives no bytes and sets the error text.
    QTest::addColumn<int>("did");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("error");
    QTest::newRow("save ignores the text") << 0xF150 << "junk" << -1 << hex("2EF150") << "";
    // The text is trimmed, then 500000 is written as 00 07 A1 20.
    QTest::newRow("F003 decimal") << 0xF003 << " 500000 " << -1 << hex("2EF0030007A120") << "";
    QTest::newRow("F004 hex") << 0xF004 << "0x181" << -1 << hex("2EF00400000181") << "";
    // "010" is octal, so it is written as 8.
    QTest::newRow("F00A octal") << 0xF00A << "010" << -1 << hex("2EF00A00000008") << "";
    // A letter O in place of a zero makes the whole text invalid.
    QTest::newRow("F007 junk") << 0xF007 << "1O0" << -1 << QByteArray() << "请输入合法的无符号整数或十六进制值";
    // 1.5 is 0x3FC00000, written after index 0x2D (45).
    QTest::newRow("param float") << 0xF149 << "1.5" << 45 << hex("2EF1492D3FC00000") << "";
    // Parameter 42 is written to its own DID F003 as an unsigned value, not through F149.
    QTest::newRow("param dedicated") << 0xF149 << "500000" << 42 << hex("2EF0030007A120") << "";
    // Indices run from 0 to 126, so 127 is refused before any value is parsed.
    QTest::newRow("param index too big") << 0xF149 << "1" << 127 << QByteArray() << "其他参数索引超出范围";
    QTest::newRow("param junk") << 0xF149 << "abc" << 45 << QByteArray() << "请输入合法的浮点数";
    // Numbers as C writes them, and only finite values reach the node.
    const char *const noUnsigned = "请输入合法的无符号整数或十六进制值";
    QTest::newRow("F003 binary") << 0xF003 << "0b11" << -1 << QByteArray() << noUnsigned;
    QTest::newRow("F003 plus sign") << 0xF003 << "+5" << -1 << QByteArray() << noUnsigned;
    // 4294967296 is 2^32, one more than the largest four-byte value, which the next row accepts.
    QTest::newRow("F003 past 32 bits") << 0xF003 << "4294967296" << -1 << QByteArray() << noUnsigned;
    QTest::newRow("F004 largest") << 0xF004 << "0xFFFFFFFF" << -1 << hex("2EF004FFFFFFFF") << "";
    QTest::newRow("param dedicated binary") << 0xF149 << "0b11" << 42 << QByteArray() << noUnsigned;
    QTest::newRow("param nan") << 0xF149 << "nan" << 45 << QByteArray() << "请输入合法的浮点数";
    QTest::newRow("param inf") << 0xF149 << "inf" << 45 << QByteArray() << "请输入合法的浮点数";
    QTest::newRow("param -inf") << 0xF149 << " -inf " << 45 << QByteArray() << "请输入合法的浮点数";
    // 1e39 is finite as a double but above the largest float, so it is refused like inf and nan.
    QTest::newRow("param past float") << 0xF149 << "1e39" << 45 << QByteArray() << "请输入合法的浮点数";
    // -2.0 is 0xC0000000, so signs are allowed for floats though not for unsigned values.
    QTest::newRow("param negative") << 0xF149 << "-2" << 45 << hex("2EF1492DC0000000") << "";
    QTest::newRow("identity") << 0xF001 << "1" << -1 << QByteArray() << "当前 DID 不支持写入";
    QTest::newRow("F00B") << 0xF00B << "1" << -1 << QByteArray() << "当前 DID 不支持写入";
}

void TestUdsCodec::writeRequests()
{
    QFETCH(int, did);
    QFETCH(QString, value);
    QFETCH(int, index);
    QString error;
    // The error text is left untouched on success, so those rows compare it with an empty string.
    QTEST(buildWriteDidRequest(quint16(did), value, index, &error), "request");
    QTEST(error, "error");
}

void TestUdsCodec::segmentation()
{
    // An empty payload produces no frames.
    QVERIFY(buildIsoTpFrames({}).isEmpty());
    // Seven bytes: one single frame.
    QCOMPARE(buildIsoTpFrames(hex("2EF00300000064")), QList<QByteArray>({hex("072EF00300000064")}));
    // A single frame puts the length in its first byte and pads with AA up to eight bytes.
    QCOMPARE(buildIsoTpFrames(hex("3E80")), QList<QByteArray>({hex("023E80AAAAAAAAAA")}));
    // Eight bytes: first frame and one consecutive frame, padded.
    QCOMPARE(buildIsoTpFrames(hex("2EF1492D3FC00000")),
             QList<QByteArray>({hex("10082EF1492D3FC0"), hex("210000AAAAAAAAAA")}));
    // A long payload numbers its consecutive frames 1..15 and then 1 again.
    QByteArray payload(6 + 7 * 17, '\x55');
    // 125 bytes = 6 in the first frame + 7 × 17, so 1 + 17 = 18 frames.
    const QList<QByteArray> frames = buildIsoTpFrames(payload);
    QCOMPARE(frames.size(), 18);
    // 125 >> 8 is 0, so the first byte is 0x10, and the second is 125 & 0xFF = 0x7D.
    QCOMPARE(quint8(frames[0][0]), quint8(0x10 | (payload.size() >> 8)));
    QCOMPARE(quint8(frames[0][1]), quint8(payload.size() & 0xFF));
    QCOMPARE(quint8(frames[15][0]), quint8(0x2F));
    QCOMPARE(quint8(frames[16][0]), quint8(0x21));
    for (const QByteArray &frame : frames)
        QCOMPARE(frame.size(), 8);
    // 4096 does not fit the 12-bit length that the first frame's nibble and byte can carry, so no
    // frames are built.
    QVERIFY(buildIsoTpFrames(QByteArray(4096, 'x')).isEmpty());

    // The flow status is the low nibble of a 0x3X byte: 0 continue, 1 wait, 2 and above overflow.
    // The value_or default always differs from the expected value, so a missing result fails.
    QCOMPARE(flowStatusOf(hex("300000")).value_or(FlowStatus::Overflow), FlowStatus::ContinueToSend);
    QCOMPARE(flowStatusOf(hex("31")).value_or(FlowStatus::Overflow), FlowStatus::Wait);
    QCOMPARE(flowStatusOf(hex("32")).value_or(FlowStatus::Wait), FlowStatus::Overflow);
    QCOMPARE(flowStatusOf(hex("35")).value_or(FlowStatus::Wait), FlowStatus::Overflow);
    QVERIFY(!flowStatusOf(hex("21")).has_value());
    QVERIFY(!flowStatusOf({}).has_value());
}

void TestUdsCodec::reassembly()
{
    {   // single frame, the length clipped to the frame
        IsoTpResponseAssembler assembler;
        // Padding inside the declared length of 3 is kept: 7E 00 AA.
        QCOMPARE(assemble(assembler, {hex("037E00AAAAAAAAAA")}), IsoTpResponseAssembler::Step::Complete);
        QCOMPARE(assembler.payload(), hex("7E00AA"));
        IsoTpResponseAssembler clipped;
        // The frame declares 7 bytes but holds only 3, so the payload is clipped to what is there
        // instead of failing.
        QCOMPARE(assemble(clipped, {hex("07620102")}), IsoTpResponseAssembler::Step::Complete);
        QCOMPARE(clipped.payload(), hex("620102"));
    }
    {   // 20 bytes: first frame, two consecutive frames, padding dropped
        QByteArray response;
        for (int i = 0; i < 20; ++i)
            response.append(char(i + 1));
        IsoTpResponseAssembler assembler;
        int flowControls = 0;
        // 0x014 = 20 bytes: 6 come in the first frame and 7 each in 0x21 and 0x22. The three AA
        // bytes past 20 are dropped, and only the first frame asks for flow control.
        QCOMPARE(assemble(assembler,
                          {QByteArray(hex("1014")) + response.left(6), QByteArray(hex("21")) + response.mid(6, 7),
                           QByteArray(hex("22")) + response.mid(13, 7) + QByteArray(3, '\xAA')},
                          &flowControls),
                 IsoTpResponseAssembler::Step::Complete);
        QCOMPARE(flowControls, 1);
        QCOMPARE(assembler.payload(), response);
        QVERIFY(assembler.takeLogLines().isEmpty());
    }
    {   // more than 111 bytes: the numbers wrap from 0x2F to 0x21 without a complaint
        const QByteArray response(6 + 7 * 17, '\x42');
        // 125 fits the low length byte, so the first byte is plain 0x10.
        QList<QByteArray> frames{QByteArray(1, '\x10') + QByteArray(1, char(response.size())) + response.left(6)};
        quint8 sequence = 1;
        for (int at = 6; at < response.size(); at += 7) {
            frames << QByteArray(1, char(0x20 | sequence)) + response.mid(at, 7);
            // The sequence number runs 1..15 and then back to 1, the same order the segmentation
            // test expects from the builder.
            sequence = sequence == 15 ? 1 : sequence + 1;
        }
        IsoTpResponseAssembler assembler;
        QCOMPARE(assemble(assembler, frames), IsoTpResponseAssembler::Step::Complete);
        QCOMPARE(assembler.payload(), response);
        QVERIFY(assembler.takeLogLines().isEmpty());
    }
    {   // a skipped number is logged and the frame used all the same
        IsoTpResponseAssembler assembler;
        // The length is 16: 6 + 7 bytes, then 0x23 arrives where 0x22 was due. It is logged, and
        // its first three bytes still complete the payload.
        QCOMPARE(assemble(assembler, {hex("1010010203040506"), hex("2107080910111213"), hex("2314151617AAAAAA")}),
                 IsoTpResponseAssembler::Step::Complete);
        QCOMPARE(assembler.payload(), hex("01020304050607080910111213141516"));
        QCOMPARE(assembler.takeLogLines(),
                 QStringList({QStringLiteral("连续帧序号与预期不同：收到 0x23，预期 0x22")}));
    }
    {   // the older firmware's unframed structure answer
        IsoTpResponseAssembler assembler;
        // The unframed answer's seven header bytes end in a count of 04, so the target is 7 + 4 =
        // 11; the four bytes that follow are appended without any sequence byte.
        QCOMPARE(assemble(assembler, {hex("62F15101000004"), hex("0A0B0C0D")}), IsoTpResponseAssembler::Step::Complete);
        QCOMPARE(assembler.payload(), hex("62F151010000040A0B0C0D"));
        QCOMPARE(assembler.takeLogLines().value(0),
                 QStringLiteral("检测到旧版固件返回的未封装 F151 响应，按兼容模式继续拼接，目标长度=11"));
        // Once finished, the given text comes back unchanged; while the tail is still awaited, a
        // compatibility-read prefix is added.
        QCOMPARE(assembler.waitFailureText(QStringLiteral("x")), QStringLiteral("x")); // finished
        IsoTpResponseAssembler waiting;
        QCOMPARE(waiting.feed(hex("62F15101000004")), IsoTpResponseAssembler::Step::NeedMore);
        QCOMPARE(waiting.waitFailureText(QStringLiteral("等待设备响应超时")),
                 QStringLiteral("兼容读取 F151 尾帧失败：等待设备响应超时"));
    }
    // Each row is fed to a new assembler and must fail, with the frame shown as spaced hex or
    // "<empty>".
    const struct
    {
        QList<QByteArray> frames;
        QString error;
    } failures[] = {
        {{QByteArray()}, QStringLiteral("设备返回空响应帧")},
        {{hex("7001")}, QStringLiteral("无法识别的 UDS 传输帧：70 01")},
        {{hex("300000")}, QStringLiteral("无法识别的 UDS 传输帧：30 00 00")},
        {{hex("1010010203040506"), hex("3000")}, QStringLiteral("收到的连续帧无效：30 00")},
        {{hex("1010010203040506"), QByteArray()}, QStringLiteral("收到的连续帧无效：<empty>")},
    };
    for (const auto &failure : failures) {
        IsoTpResponseAssembler assembler;
        QCOMPARE(assemble(assembler, failure.frames), IsoTpResponseAssembler::Step::Failed);
        QCOMPARE(assembler.errorText(), failure.error);
    }
    {   // a first frame that already holds everything still gets its flow control
        IsoTpResponseAssembler assembler;
        // feed still asks for flow control after a first frame whose three bytes already meet the
        // declared length 3, so a caller must check finished() before it waits for more.
        QCOMPARE(assembler.feed(hex("1003620102AAAAAA")), IsoTpResponseAssembler::Step::SendFlowControl);
        QVERIFY(assembler.finished());
        QCOMPARE(assembler.payload(), hex("620102"));
    }
}

void TestUdsCodec::negativeResponseTexts()
{
    // The service is shown as 0x plus two upper-case hex digits; an unknown NRC such as 0x78 falls
    // back to its hex number.
    QCOMPARE(negativeResponseText(0x22, 0x31), QStringLiteral("服务 0x22 返回负响应：请求范围错误"));
    QCOMPARE(negativeResponseText(0x22, 0x78), QStringLiteral("服务 0x22 返回负响应：NRC 0x78"));
    QCOMPARE(negativeResponseText(0x2E, 0x33), QStringLiteral("服务 0x2E 返回负响应：安全访问被拒绝或会话权限不足"));
    QCOMPARE(nrcText(0x05), QStringLiteral("NRC 0x5"));
    QCOMPARE(nrcText(0x11), QStringLiteral("服务不支持"));
    QCOMPARE(nrcText(0x12), QStringLiteral("子功能不支持"));
    QCOMPARE(nrcText(0x13), QStringLiteral("消息长度或格式错误"));
    QCOMPARE(nrcText(0x22), QStringLiteral("条件不正确"));
    QCOMPARE(nrcText(0x24), QStringLiteral("请求顺序错误"));
}

void TestUdsCodec::randomFramesNeverBreakTheReassembly()
{
    // A fixed seed makes every run repeat the same frames, so a failure can be reproduced.
    QRandomGenerator random(20261213);
    int completed = 0;
    int failed = 0;
    for (int run = 0; run < 20000; ++run) {
        IsoTpResponseAssembler assembler;
        int fed = 0;
        IsoTpResponseAssembler::Step step = IsoTpResponseAssembler::Step::NeedMore;
        while (fed < 700 && (step == IsoTpResponseAssembler::Step::NeedMore ||
                             step == IsoTpResponseAssembler::Step::SendFlowControl)) {
            // bounded(9) gives lengths 0..8, so empty frames and full eight-byte frames both
            // occur.
            QByteArray frame(int(random.bounded(9)), '\0');
            for (char &byte : frame)
                byte = char(random.bounded(256));
            // Bias towards frames the assembler takes further than its first
            // check: first frames of short answers, then consecutive frames.
            if (frame.size() >= 2 && random.bounded(2) == 0) {
                if (fed == 0) {
                    frame[0] = char(0x10);
                    // Masking with 0x3F keeps the declared length at most 63 bytes, which is at
                    // most nine consecutive frames after the first.
                    frame[1] = char(frame[1] & 0x3F);
                } else {
                    frame[0] = char(0x20 | (frame[0] & 0x0F));
                }
            }
            step = assembler.feed(frame);
            ++fed;
            // Checked after every feed: the payload never grows past kMaxIsoTpPayload by more than
            // one frame's eight bytes.
            QVERIFY(assembler.payload().size() <= kMaxIsoTpPayload + 8);
        }
        // Runs that used up 700 frames while still waiting count as neither completed nor failed.
        if (step == IsoTpResponseAssembler::Step::Failed) {
            QVERIFY(!assembler.errorText().isEmpty());
            QVERIFY(assembler.finished());
            ++failed;
        } else if (step == IsoTpResponseAssembler::Step::Complete || assembler.finished()) {
            QVERIFY(assembler.errorText().isEmpty());
            ++completed;
        }
    }
    qInfo("random runs: %d completed, %d failed", completed, failed);
    // Both outcomes must occur often, so the biased frames are shown to reach both the success and
    // the failure paths.
    QVERIFY(completed > 1000);
    QVERIFY(failed > 1000);
}

void TestUdsCodec::answersNameTheirRequest_data()
{
    // What a response tells of the request it answers: a positive one repeats
    // the sub-function, the identifier (and for F149 the index, for F151 the
    // slice), or the routine; a refusal only the service.
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("response");
    // The enum is stored as int so QTEST compares plain integers.
    QTest::addColumn<int>("match"); // ResponseMatch
    QTest::addColumn<QString>("start"); // positiveAnswerStart of the request
    const int none = int(ResponseMatch::None), service = int(ResponseMatch::Service), whole = int(ResponseMatch::Whole);
    // A positive answer is the service plus 0x40 (0x22 becomes 0x62); it is Whole only when the
    // DID echoed back is the one asked for.
    QTest::newRow("a read, its DID") << "22F001" << "62F00100050802" << whole << "62F001";
    QTest::newRow("a read, another DID") << "22F001" << "62F00200010003" << service << "62F001";
    QTest::newRow("a parameter read, its index") << "22F1492D" << "62F1492D40A00000" << whole << "62F1492D";
    QTest::newRow("a parameter read, another index") << "22F1492D" << "62F1492E40A00000" << service << "62F1492D";
    // For slices the whole seven-byte request header must be echoed; another offset or count
    // matches only the service.
    QTest::newRow("a slice, its offset") << "22F15100001004" << "62F151000010040A0B0C0D" << whole
                                         << "62F15100001004";
    QTest::newRow("a slice, another offset") << "22F15100001004" << "62F151000014040A0B0C0D" << service
                                             << "62F15100001004";
    QTest::newRow("a slice, another count") << "22F15100001004" << "62F151000010030A0B0C" << service
                                            << "62F15100001004";
    QTest::newRow("a write, its DID") << "2EF00700000064" << "6EF007" << whole << "6EF007";
    // A write answer echoes only the DID, so the written value cannot be checked.
    QTest::newRow("a write of another value: the same answer") << "2EF007000000C8" << "6EF007" << whole << "6EF007";
    // For a session, the start is the two bytes 50 03; the bytes after them do not take part in
    // matching.
    QTest::newRow("a session") << "1003" << "5003003201F4" << whole << "5003";
    QTest::newRow("another session") << "1003" << "5001003201F4" << service << "5003";
    QTest::newRow("a trouble-code count") << "1901FF" << "590103" << whole << "5901";
    // The count's start is 59 01 without the mask, so an answer with sub-function 0A matches only
    // the service.
    QTest::newRow("the records for a count") << "1901FF" << "590A010203" << service << "5901";
    QTest::newRow("the routine's start") << "31010001" << "71010001" << whole << "71010001";
    // A routine answer must repeat 01 and the routine number; a results answer (03) matches only
    // the service.
    QTest::newRow("its results for its start") << "31010001" << "710300010101" << service << "71010001";
    QTest::newRow("TesterPresent") << "3E00" << "7E00" << whole << "7E00";
    // A refusal is 7F followed by the refused service: the same service gives Service, another
    // gives None.
    QTest::newRow("a refusal of its service") << "22F001" << "7F2231" << service << "62F001";
    QTest::newRow("a refusal of another") << "22F001" << "7F2E31" << none << "62F001";
    QTest::newRow("another service") << "22F001" << "6EF001" << none << "62F001";
    QTest::newRow("nothing") << "22F001" << "" << none << "62F001";
}

void TestUdsCodec::answersNameTheirRequest()
{
    QFETCH(QString, request);
    QFETCH(QString, response);
    // Both columns are decoded from hex text, and the expected start is compared as upper-case
    // hex.
    const QByteArray asked = QByteArray::fromHex(request.toLatin1());
    QTEST(int(responseMatch(asked, QByteArray::fromHex(response.toLatin1()))), "match");
    QTEST(QString::fromLatin1(positiveAnswerStart(asked).toHex().toUpper()), "start");
}

// Runs the cases with a core application and no GUI; the moc include below supplies the Q_OBJECT
// code for this class.
QTEST_GUILESS_MAIN(TestUdsCodec)
#include "test_uds_codec.moc"
