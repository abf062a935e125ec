// The device-information exchanges as pure code: the main board's version
// record as the page shows it, the wireless chip's answers in both families,
// the re-import request, its acknowledgement and the result lines, and the
// AA 55 frame cutter. Version payloads come from the simulator's own builder.

#include "board/DeviceInfoCodec.h"
#include "board/DeviceInfoLink.h"
#include "link/Aa55FrameReader.h"
#include "link/DeviceVersion.h"
#include "sim/glove/SimDeviceInfo.h"
#include "sim/glove/SimWire.h"

#include <QtTest>

using namespace DeviceInfo;
using VelmarixDevice::DeviceVersionInfo;

namespace {

// Checks the device-information conversions without any port. Version payloads built by
// SimGloveIdentity or SimVersionPayload are decoded by parseVersionPayload and laid onto a
// DeviceInfoQueryResult whose six module rows start as "pending", and then the page texts are
// compared. The wireless chip's text answers go through parseVerRoleReply, parseVerReply,
// parseNameReply and classifyDeviceType. The re-import request and acknowledgement go through
// Hc32Param, and the result lines through reimportFailureText and reimportSuccessText. The frame
// reader from mainBoardFrames is fed raw bytes, and each case checks both the frame it takes and
// the bytes it keeps for the next read.
DeviceVersionInfo decode(const QByteArray &payload)
{
    // A payload that fails to parse only warns, so the test goes on with this default-built
    // record, and the failure shows up as empty or wrong texts in the comparisons rather than as
    // an abort.
    DeviceVersionInfo info;
    if (!VelmarixDevice::parseVersionPayload(payload, &info))
        qWarning("version payload not decoded");
    return info;
}

// Works the way the page does: every module row is first set to the pending status, and then the
// main board's record is applied over the rows. Cases that expect rows to stay pending depend on
// this starting state.
DeviceInfoQueryResult shown(const SimGloveIdentity &identity)
{
    DeviceInfoQueryResult result;
    result.fingers = moduleRows(QStringLiteral("pending"));
    applyMainBoardVersion(decode(identity.versionPayload()), &result);
    return result;
}

// Lays out the acknowledgement little-endian as echoed request command, status, imported mask,
// remaining mask and detail word, which is 2+2+4+4+4 = 16 bytes. The 15-byte row of reimportAck
// shows that 16 is the least the decoder accepts.
QByteArray ackPayload(quint16 echoed, quint16 status, quint32 imported, quint32 remaining, quint32 detail)
{
    return SimWire::le16(echoed) + SimWire::le16(status) + SimWire::le32(imported) + SimWire::le32(remaining)
           + SimWire::le32(detail);
}

} // namespace

// Each slot with a _data partner runs once per row added there and reads that row's columns with
// QFETCH or QTEST.
class TestDeviceInfoCodec : public QObject
{
    Q_OBJECT
private slots:
    void namesAndHex();
    void aggregateRecordFillsEveryText();
    void changedMask_data();
    void changedMask();
    void moduleRowsFromRecord();
    void moduleBoardCodes_data();
    void moduleBoardCodes();
    void bootLoaderVersionNone_data();
    void bootLoaderVersionNone();
    void shortFormFillsOnlyMainTexts();
    void serialTextReplacesHexSerial();
    void boardFamily_data();
    void boardFamily();
    void q9Answer_data();
    void q9Answer();
    void q9AnswerMissingLeavesOutputs();
    void n3Answer_data();
    void n3Answer();
    void nameAnswer_data();
    void nameAnswer();
    void deviceTypes_data();
    void deviceTypes();
    void reimportRequestBytes();
    void reimportAck_data();
    void reimportAck();
    void failureLine_data();
    void failureLine();
    void successLine_data();
    void successLine();
    void frameCutter_data();
    void frameCutter();
    void frameCutterKeepsLoneAaAcrossReads();
};

void TestDeviceInfoCodec::namesAndHex()
{
    // Module indexes run from 0 (thumb) to 5 (wrist). Any index outside that range, on either
    // side, gets the unknown-module text.
    QCOMPARE(moduleName(0), QStringLiteral("大拇指"));
    QCOMPARE(moduleName(5), QStringLiteral("手腕"));
    QCOMPARE(moduleName(6), QStringLiteral("未知"));
    QCOMPARE(moduleName(-1), QStringLiteral("未知"));
    // The names of the set bits 0..5 are joined in ascending order, so 0x05 gives bit 0 and then
    // bit 2. A mask with none of those bits set gives an empty string.
    QCOMPARE(joinModuleNames(0x05), QStringLiteral("大拇指、中指"));
    QCOMPARE(joinModuleNames(0x3F),
             QStringLiteral("大拇指、食指、中指、无名指、小拇指、手腕"));
    QCOMPARE(joinModuleNames(0xC0), QString()); // bits 6 and 7 name nothing
    QCOMPARE(joinModuleNames(0), QString());
    // Always 0x followed by eight upper-case hex digits, zero-padded, so 0 becomes 0x00000000.
    QCOMPARE(hex8Text(0), QStringLiteral("0x00000000"));
    QCOMPARE(hex8Text(0x00050081), QStringLiteral("0x00050081"));
    QCOMPARE(hex8Text(0xABCDEF12), QStringLiteral("0xABCDEF12"));
    // Counts only the six module bits, so 0xFF gives 6, not 8.
    QCOMPARE(moduleCount(0xFF), 6);
}

void TestDeviceInfoCodec::aggregateRecordFillsEveryText()
{
    SimGloveIdentity id = SimGloveIdentity::q9();
    // A fault of 0x81 is shown verbatim as hex, yet changedMask stays 0 because the change bits
    // start at bit 16 (see changedMask_data).
    id.mainFault() = 0x00000081;
    const DeviceInfoQueryResult r = shown(id);
    QCOMPARE(r.hc32VersionText, QStringLiteral("251512"));
    QCOMPARE(r.hc32BlVersionText, QStringLiteral("131075"));
    QCOMPARE(r.hc32BoardText, QStringLiteral("Q9R2"));
    QCOMPARE(r.hc32SnText, QStringLiteral("0041A001-31335712-20250601"));
    QCOMPARE(r.hc32PnText, QStringLiteral("VMX-Q9-R-0102"));
    QCOMPARE(r.hc32HandText, QStringLiteral("右手"));
    QCOMPARE(r.hc32FcodeText, QStringLiteral("0x00000081"));
    QCOMPARE(r.changedMask, quint8(0));
    QCOMPARE(r.fingers.size(), 6);

    id = SimGloveIdentity::n3();
    // The N3 identity reports the other hand. A hand type of 255 matches neither hand and leaves
    // the text empty.
    QCOMPARE(shown(id).hc32HandText, QStringLiteral("左手"));
    id.main.handType = 255;
    QCOMPARE(shown(id).hc32HandText, QString());
}

void TestDeviceInfoCodec::changedMask_data()
{
    // Rule shown by the rows: mask = ((fault >> 16) & 0x3F) & calibrated modules. For example,
    // 0x00050000 gives 0x05, and with only the thumb calibrated it gives 0x01.
    QTest::addColumn<quint32>("fault");
    QTest::addColumn<QByteArray>("calibrated");
    QTest::addColumn<quint8>("mask");
    QTest::addColumn<QString>("text");
    QTest::newRow("thumb and middle changed")
        << 0x00050000u << QByteArray("\1\0\1\0\0\0", 6) << quint8(0x05) << QStringLiteral("大拇指、中指");
    QTest::newRow("changed but none calibrated") << 0x00050000u << QByteArray(6, '\0') << quint8(0) << QString();
    QTest::newRow("uncalibrated changed module left out")
        << 0x00050000u << QByteArray("\1\0\0\0\0\0", 6) << quint8(0x01) << QStringLiteral("大拇指");
    // The low six bits (0x3F) mark modules that are not connected and never count as a change.
    QTest::newRow("not-connected bits are no change") << 0x0000003Fu << QByteArray(6, '\1') << quint8(0) << QString();
    QTest::newRow("wrist") << 0x00200000u << QByteArray(6, '\1') << quint8(0x20) << QStringLiteral("手腕");
    // 0x00C00000 sets bits 22 and 23, above the wrist's bit 21, so the mask ignores them.
    QTest::newRow("bits above the wrist ignored") << 0x00C00000u << QByteArray(6, '\1') << quint8(0) << QString();
}

void TestDeviceInfoCodec::changedMask()
{
    QFETCH(quint32, fault);
    QFETCH(QByteArray, calibrated);
    QFETCH(quint8, mask);
    QFETCH(QString, text);
    SimGloveIdentity id = SimGloveIdentity::q9();
    id.mainFault() = fault;
    // Calibration is set per module from the row's six bytes, where any non-zero byte means
    // calibrated.
    for (int i = 0; i < 6; ++i)
        id.setCalibrated(i, calibrated.at(i) != 0);
    const DeviceInfoQueryResult r = shown(id);
    QCOMPARE(r.changedMask, mask);
    QCOMPARE(r.changedText, text);
}

void TestDeviceInfoCodec::moduleRowsFromRecord()
{
    SimGloveIdentity id = SimGloveIdentity::q9();
    // Module 3 goes offline, module 1 loses its version, module 2 gets its own fcode and module 4
    // loses its calibration, so every row property is exercised once.
    id.setModuleOffline(3);
    id.main.moduleVersions[1] = 0;        // no version, serial still there: online
    id.main.fcodes[2] = 0x00000C00;
    id.setCalibrated(4, false);
    const DeviceInfoQueryResult r = shown(id);

    const FingerDeviceInfo &thumb = r.fingers.at(0);
    QCOMPARE(thumb.name, QStringLiteral("大拇指"));
    QCOMPARE(thumb.statusText, QStringLiteral("online"));
    QVERIFY(thumb.online);
    QCOMPARE(thumb.versionText, QStringLiteral("251100"));
    QCOMPARE(thumb.boardText, QStringLiteral("T1"));
    QCOMPARE(thumb.snText, QStringLiteral("0052B000-3133570A-20250500"));
    QCOMPARE(thumb.fcodeText, QStringLiteral("0x00000000"));
    QCOMPARE(thumb.calibText, QStringLiteral("已标定"));

    const FingerDeviceInfo &index = r.fingers.at(1);
    QVERIFY(index.online);
    // A version of zero shows as empty text rather than "0", while the row stays online because of
    // its serial.
    QCOMPARE(index.versionText, QString());
    QCOMPARE(index.snText, QStringLiteral("0052B001-3133570D-20250501"));

    QCOMPARE(r.fingers.at(2).fcodeText, QStringLiteral("0x00000C00"));

    // An offline row blanks its version, board and serial, and reports uncalibrated whatever its
    // calibration flag was before.
    const FingerDeviceInfo &ring = r.fingers.at(3);
    QCOMPARE(ring.statusText, QStringLiteral("offline"));
    QVERIFY(!ring.online);
    QCOMPARE(ring.versionText, QString());
    QCOMPARE(ring.boardText, QString());
    QCOMPARE(ring.snText, QString());
    QCOMPARE(ring.calibText, QStringLiteral("未标定"));

    QCOMPARE(r.fingers.at(4).calibText, QStringLiteral("未标定"));
    QCOMPARE(r.fingers.at(5).name, QStringLiteral("手腕"));
}

void TestDeviceInfoCodec::moduleBoardCodes_data()
{
    QTest::addColumn<quint16>("code");
    QTest::addColumn<QString>("text");
    // The board code is two bytes read low first: 0x4241 gives 'A' (0x41) and then 'B' (0x42).
    QTest::newRow("two letters, low byte first") << quint16(0x4241) << QStringLiteral("AB");
    // When the low byte is not printable, the whole value is shown in decimal: 0x0107 = 263.
    QTest::newRow("low byte not printable") << quint16(0x0107) << QStringLiteral("263");
    QTest::newRow("zero") << quint16(0) << QString();
    // 0x2041 reads as "A " and is trimmed to "A".
    QTest::newRow("blank trimmed") << quint16(0x2041) << QStringLiteral("A");
}

void TestDeviceInfoCodec::moduleBoardCodes()
{
    QFETCH(quint16, code);
    QFETCH(QString, text);
    SimGloveIdentity id = SimGloveIdentity::q9();
    // Only module 0's code is changed, so only row 0 needs checking.
    id.main.moduleCodes[0] = code;
    QCOMPARE(shown(id).fingers.at(0).boardText, text);
}

void TestDeviceInfoCodec::bootLoaderVersionNone_data()
{
    QTest::addColumn<quint32>("blVersion");
    QTest::addColumn<QString>("text");
    // Both 0xFFFFFFFF and 0 mean no boot loader version and give empty text. Any other value is
    // shown in decimal.
    QTest::newRow("all ones") << 0xFFFFFFFFu << QString();
    QTest::newRow("zero") << 0u << QString();
    QTest::newRow("one") << 1u << QStringLiteral("1");
}

void TestDeviceInfoCodec::bootLoaderVersionNone()
{
    QFETCH(quint32, blVersion);
    QFETCH(QString, text);
    SimGloveIdentity id = SimGloveIdentity::q9();
    id.main.blVersion = blVersion;
    QCOMPARE(shown(id).hc32BlVersionText, text);
}

void TestDeviceInfoCodec::shortFormFillsOnlyMainTexts()
{
    DeviceInfoQueryResult r;
    r.fingers = moduleRows(QStringLiteral("pending"));
    SimVersionPayload::Identity identity;
    identity.version = 250001;
    identity.boardNumber = 7;
    identity.chipSerial = {0xA, 0xB, 0xC};
    // The short form (second argument false) carries only version, board number and chip serial.
    // The board number is shown in decimal, and the three serial words become 8-digit upper-case
    // hex groups joined by '-'.
    applyMainBoardVersion(decode(SimVersionPayload::identityForm(identity, false)), &r);
    QCOMPARE(r.hc32VersionText, QStringLiteral("250001"));
    QCOMPARE(r.hc32BoardText, QStringLiteral("7"));
    QCOMPARE(r.hc32SnText, QStringLiteral("0000000A-0000000B-0000000C"));
    QCOMPARE(r.hc32BlVersionText, QString());
    QCOMPARE(r.hc32PnText, QString());
    QCOMPARE(r.hc32HandText, QString());
    QCOMPARE(r.hc32FcodeText, QString());
    // The short form does not touch the module rows, so they stay exactly as moduleRows made them.
    QCOMPARE(r.fingers, moduleRows(QStringLiteral("pending")));
}

void TestDeviceInfoCodec::serialTextReplacesHexSerial()
{
    SimVersionPayload::Identity identity;
    identity.version = 250001;
    identity.serialText = "SN-Q9-000123";
    DeviceInfoQueryResult r;
    // The long form carries serialText, and that text wins over the hex chip serial.
    applyMainBoardVersion(decode(SimVersionPayload::identityForm(identity, true)), &r);
    QCOMPARE(r.hc32SnText, QStringLiteral("SN-Q9-000123"));
}

void TestDeviceInfoCodec::boardFamily_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<int>("family");
    // The family comes from a case-insensitive "Q9" or "N3" at the very start after leading
    // blanks. "XQ9", a bare number and an empty string all give Other.
    QTest::newRow("Q9") << QStringLiteral("Q9R2") << int(BoardFamily::Q9);
    QTest::newRow("lower-case q9") << QStringLiteral("q9r2") << int(BoardFamily::Q9);
    QTest::newRow("blanks before") << QStringLiteral("  Q9") << int(BoardFamily::Q9);
    QTest::newRow("N3") << QStringLiteral("n3L1") << int(BoardFamily::N3);
    QTest::newRow("Q9 later") << QStringLiteral("XQ9") << int(BoardFamily::Other);
    QTest::newRow("number") << QStringLiteral("7") << int(BoardFamily::Other);
    QTest::newRow("empty") << QString() << int(BoardFamily::Other);
}

void TestDeviceInfoCodec::boardFamily()
{
    QFETCH(QString, board);
    QFETCH(int, family);
    // The enum is compared as int because the data column holds an int.
    QCOMPARE(int(DeviceInfo::boardFamily(board)), family);
}

void TestDeviceInfoCodec::q9Answer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("channel");
    // Q9 chip answers give the version after "+VER:", the ROLE= letter upper-cased ("b" becomes
    // "B"), and the CH= value. For role B, a channel of 29 comes out as 20, while a channel of 5
    // stays 5.
    QTest::newRow("right arm") << QByteArray("+VER: 1.2.3 NRF ROLE=b CH=29\r\nOK\r\n") << "1.2.3" << "B" << "20";
    QTest::newRow("left arm") << QByteArray("+VER: 1.2.3 NRF ROLE=A CH=29\r\n") << "1.2.3" << "A" << "29";
    QTest::newRow("right arm low channel") << QByteArray("+VER: 1.2.3 NRF ROLE=B CH=5") << "1.2.3" << "B" << "5";
    // A right receiver stores its pairing channel as it is: nothing to take off.
    QTest::newRow("right receiver") << QByteArray("+VER:4.0 X ROLE=D CH=49") << "4.0" << "D" << "49";
    // When several +VER lines arrive in one read, the last one sets all three outputs.
    QTest::newRow("last answer counts")
        << QByteArray("+VER: 1.0.0 NRF ROLE=A CH=10\r\n+VER: 1.0.1 NRF ROLE=C CH=12\r\n") << "1.0.1" << "C" << "12";
}

void TestDeviceInfoCodec::q9Answer()
{
    QFETCH(QByteArray, answer);
    QString version, role, channel;
    QVERIFY(parseVerRoleReply(answer, &version, &role, &channel));
    QTEST(version, "version");
    QTEST(role, "role");
    QTEST(channel, "channel");
}

void TestDeviceInfoCodec::q9AnswerMissingLeavesOutputs()
{
    QString version = QStringLiteral("keep");
    QString role = QStringLiteral("keep");
    QString channel = QStringLiteral("keep");
    // Without ROLE= and CH= the call returns false, and that includes the N3 comma form. On false,
    // all three outputs keep what they held.
    QVERIFY(!parseVerRoleReply("+VER: 1.2.3\r\nOK\r\n", &version, &role, &channel));
    QVERIFY(!parseVerRoleReply("+VER: A_Left_Glove,2.0.1,channel=12", &version, &role, &channel));
    QCOMPARE(version + role + channel, QStringLiteral("keepkeepkeep"));
    // Null output pointers are accepted, and a matching answer still returns true.
    QVERIFY(parseVerRoleReply("+VER: 1.2.3 NRF ROLE=A CH=3", nullptr, nullptr, nullptr));
}

void TestDeviceInfoCodec::n3Answer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("channel");
    // N3 comma form: the device type word, then the version, then channel=. The device type is
    // shown through classifyDeviceType's text.
    QTest::newRow("comma form") << QByteArray("+VER: A_Left_Glove,2.0.1,channel=12\r\nOK\r\n") << true << "2.0.1"
                                << "左手套" << "12";
    // Letter case and the blanks around commas and '=' do not matter.
    QTest::newRow("comma form any case") << QByteArray("+VER:b_right_glove , 2.0.2 , CHANNEL = 7") << true
                                         << "2.0.2" << "右手套" << "7";
    // A bare version is still a match, with type and channel left empty.
    QTest::newRow("bare version") << QByteArray("+VER: 2.0.1\r\n") << true << "2.0.1" << "" << "";
    QTest::newRow("spaced form") << QByteArray("+VER: 3.1 B_Right_Glove 33") << true << "3.1"
                                 << QStringLiteral("右手套") << "33";
    // Without a trailing number, the whole rest of the line becomes the version, and type and
    // channel stay empty.
    QTest::newRow("words without a number are a bare version")
        << QByteArray("+VER: 3.1 right receiver") << true << "3.1 right receiver" << "" << "";
    // No "+VER:" line at all returns false.
    QTest::newRow("nothing") << QByteArray("OK\r\n") << false << "" << "" << "";
}

void TestDeviceInfoCodec::n3Answer()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, found);
    QString version, type, channel;
    QCOMPARE(parseVerReply(answer, &version, &type, &channel), found);
    QTEST(version, "version");
    QTEST(type, "type");
    QTEST(channel, "channel");
}

void TestDeviceInfoCodec::nameAnswer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("name");
    QTest::newRow("one") << QByteArray("AT+NAME=VMX-N3-L\r\nOK\r\n") << true << "VMX-N3-L";
    // The last AT+NAME= line wins, and its value is trimmed of blanks.
    QTest::newRow("later wins") << QByteArray("AT+NAME=first\r\nAT+NAME= second \r\n") << true << "second";
    // The name bytes are decoded as UTF-8.
    QTest::newRow("utf-8") << QByteArray("AT+NAME=手套一号\r\n") << true << QStringLiteral("手套一号");
    // A name that is blank after trimming counts as not found, and the output keeps its earlier
    // value.
    QTest::newRow("blank name") << QByteArray("AT+NAME=  \r\n") << false << "untouched";
    QTest::newRow("none") << QByteArray("OK\r\n") << false << "untouched";
}

void TestDeviceInfoCodec::nameAnswer()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, found);
    QString name = QStringLiteral("untouched");
    QCOMPARE(parseNameReply(answer, &name), found);
    QTEST(name, "name");
}

void TestDeviceInfoCodec::deviceTypes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("type");
    // The types are recognised by a leading A/B/C/D with underscore, or by the words left/right
    // glove/receiver, in any case and with blanks trimmed. Extra text after the prefix, such as
    // "_v2", is still accepted.
    QTest::newRow("A") << "A_Left_Glove" << QStringLiteral("左手套");
    QTest::newRow("A longer") << "a_left_glove_v2" << QStringLiteral("左手套");
    QTest::newRow("left glove") << " Left Glove " << QStringLiteral("左手套");
    QTest::newRow("B") << "B_Right_Glove" << QStringLiteral("右手套");
    QTest::newRow("right glove") << "right glove" << QStringLiteral("右手套");
    QTest::newRow("C") << "C_Left_Receiver" << QStringLiteral("左手接收器");
    QTest::newRow("left receiver") << "LEFT RECEIVER" << QStringLiteral("左手接收器");
    QTest::newRow("D") << "D_Right_Receiver" << QStringLiteral("右手接收器");
    QTest::newRow("right receiver") << "right receiver" << QStringLiteral("右手接收器");
    // Anything unrecognised comes back trimmed and otherwise unchanged.
    QTest::newRow("other") << "  Dongle  " << "Dongle";
}

void TestDeviceInfoCodec::deviceTypes()
{
    QFETCH(QString, text);
    QTEST(classifyDeviceType(text), "type");
}

void TestDeviceInfoCodec::reimportRequestBytes()
{
    const QByteArray head = QByteArray::fromHex("aa550376040021010000");
    const QByteArray request = Hc32Param::flashRefreshFrame(0x21);
    // The request is a 10-byte head followed by crc32 seeded with 1 over that head, appended
    // little-endian.
    QCOMPARE(request, head + SimWire::le32(SimWire::crc32(1, head)));
    // The mask argument lands at offset 6, followed by the bytes 01 00 00, for 0x05 just as for
    // 0x21.
    QCOMPARE(Hc32Param::flashRefreshFrame(0x05).mid(6, 4), QByteArray::fromHex("05010000"));
}

void TestDeviceInfoCodec::reimportAck_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("taken");
    // Detail 0x12040302 splits into: byte 0 = 0x02 for the no-calibration mask, byte 1 = 0x03 for
    // the internal state, byte 2 = 0x04 for the failed mask, and byte 3 = 0x12, whose low nibble
    // is stage 2 and whose high nibble is retry count 1.
    QTest::newRow("answer") << ackPayload(0x7603, 5, 0x01, 0x04, 0x1204'0302u) << true;
    // Bytes beyond the 16 needed are accepted and ignored.
    QTest::newRow("longer answer") << ackPayload(0x7603, 0, 0x01, 0, 0) + QByteArray(8, '\xEE') << true;
    // The echoed command must be 0x7603, or the acknowledgement belongs to another request.
    QTest::newRow("other request") << ackPayload(0x7602, 0, 0, 0, 0) << false;
    QTest::newRow("15 bytes") << ackPayload(0x7603, 0, 0, 0, 0).left(15) << false;
}

void TestDeviceInfoCodec::reimportAck()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, taken);
    Hc32Param::FlashRefreshAck ack;
    QCOMPARE(Hc32Param::decodeFlashRefreshAck(payload, &ack), taken);
    if (!taken)
        return;
    // Only the status-5 row checks the fields. The other accepted row is all zeros apart from the
    // command and imported mask.
    if (ack.status == 5) {
        QCOMPARE(ack.importedMask, 0x01u);
        QCOMPARE(ack.remainingMask, 0x04u);
        QCOMPARE(ack.noCalibrationMask(), quint8(0x02));
        QCOMPARE(ack.internalState(), 0x03u);
        QCOMPARE(ack.failedMask(), quint8(0x04));
        QCOMPARE(ack.stage(), 2u);
        QCOMPARE(ack.retryCount(), 1u);
    }
}

void TestDeviceInfoCodec::failureLine_data()
{
    QTest::addColumn<quint16>("status");
    QTest::addColumn<quint32>("remaining");
    QTest::addColumn<quint32>("detail");
    QTest::addColumn<QString>("line");
    QTest::newRow("middle finger writing the flash")
        << quint16(5) << 0x04u << (1u << 18 | 2u << 24 | 3u << 8 | 1u << 28)
        << QStringLiteral("重新导入失败，模块 中指，阶段 写入4A0 Flash，错误码 5，内部状态 3，重试 1 次，剩余0x4");
    // A failed mask of 0x21 names thumb and wrist. The remaining mask 0x3F is printed in hex
    // without padding.
    QTest::newRow("two modules reading")
        << quint16(7) << 0x3Fu << (0x21u << 16 | 1u << 24 | 255u << 8 | 15u << 28)
        << QStringLiteral("重新导入失败，模块 大拇指、手腕，阶段 读取460参数，错误码 7，内部状态 255，重试 15 次，剩余0x3F");
    // The remaining mask 0xC2 prints as 0x2, since only the six module bits are kept. The failed
    // mask 0x02 is the index finger.
    QTest::newRow("saving the header, upper mask bits ignored")
        << quint16(2) << 0xC2u << (0x02u << 16 | 3u << 24)
        << QStringLiteral("重新导入失败，模块 食指，阶段 保存记录头，错误码 2，内部状态 0，重试 0 次，剩余0x2");
    // Stage 9 has no name of its own. An empty failed mask leaves the module list blank, but the
    // separators stay in place.
    QTest::newRow("unknown stage") << quint16(1) << 0u << (9u << 24)
                                   << QStringLiteral("重新导入失败，模块 ，阶段 未知阶段，错误码 1，内部状态 0，重试 0 次，剩余0x0");
    // An all-zero acknowledgement, as left when no answer ever came, also falls under the unknown
    // stage, because stage 0 has no name.
    QTest::newRow("no answer ever") << quint16(0) << 0u << 0u
                                    << QStringLiteral("重新导入失败，模块 ，阶段 未知阶段，错误码 0，内部状态 0，重试 0 次，剩余0x0");
}

void TestDeviceInfoCodec::failureLine()
{
    QFETCH(quint16, status);
    QFETCH(quint32, remaining);
    QFETCH(quint32, detail);
    Hc32Param::FlashRefreshAck ack;
    // Only status, remaining mask and detail are set; the other fields keep their defaults.
    ack.status = status;
    ack.remainingMask = remaining;
    ack.detail = detail;
    QTEST(reimportFailureText(ack), "line");
}

void TestDeviceInfoCodec::successLine_data()
{
    QTest::addColumn<bool>("upToDate");
    QTest::addColumn<quint8>("noCalibration");
    QTest::addColumn<quint8>("imported");
    QTest::addColumn<bool>("restartSent");
    QTest::addColumn<QString>("line");
    // The count is the number of set bits in the imported mask, so 0x05 counts 2 and 0x3F counts
    // 6.
    QTest::newRow("imported two") << false << quint8(0) << quint8(0x05) << true
                                  << QStringLiteral("参数导入成功，已发送软重启，共导入2条");
    // Up to date replaces the whole line, whatever the other arguments are.
    QTest::newRow("up to date") << true << quint8(0) << quint8(0) << true
                                << QStringLiteral("4A0本地参数已是最新，无需重复导入");
    // Any non-zero no-calibration mask adds its clause before the restart clause.
    QTest::newRow("some without calibration") << false << quint8(0x02) << quint8(0x01) << true
                                              << QStringLiteral("参数导入成功，部分模块没有标定参数，已发送软重启，共导入1条");
    QTest::newRow("restart not sent") << false << quint8(0) << quint8(0x3F) << false
                                      << QStringLiteral("参数导入成功，软重启发送失败，共导入6条");
    QTest::newRow("restart not sent, some without calibration")
        << false << quint8(0x01) << quint8(0x02) << false
        << QStringLiteral("参数导入成功，部分模块没有标定参数，软重启发送失败，共导入1条");
}

void TestDeviceInfoCodec::successLine()
{
    QFETCH(bool, upToDate);
    QFETCH(quint8, noCalibration);
    QFETCH(quint8, imported);
    QFETCH(bool, restartSent);
    QTEST(reimportSuccessText(upToDate, noCalibration, imported, restartSent), "line");
}

void TestDeviceInfoCodec::frameCutter_data()
{
    // A device-direction frame under command 0x75FC carrying an acknowledgement. The same content
    // sent as a host frame must not be taken.
    const QByteArray ackFrame = SimWire::deviceFrame(0x75FC, ackPayload(0x7603, 0, 1, 0, 0));
    QByteArray badCrc = ackFrame;
    // Flipping the lowest bit of the last byte is enough to break the CRC.
    badCrc[badCrc.size() - 1] = char(badCrc.back() ^ 1);
    QByteArray huge = QByteArray::fromHex("aa55fc75b104"); // length 1201

    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QByteArray>("left");
    QTest::newRow("frame") << ackFrame << true << QByteArray();
    // Leading noise is dropped, including a stray AA that does not begin a frame. A header begun
    // after the frame stays pending for the next read.
    QTest::newRow("noise before, next begun after") << QByteArray("\x01\x02\xAA") + ackFrame + "\xAA\x55\x01"
                                                    << true << QByteArray("\xAA\x55\x01");
    // The bad frame is discarded, and the next good frame is found within the same call.
    QTest::newRow("bad crc skipped to the next frame") << badCrc + ackFrame << true << QByteArray();
    // A header announcing 1201 bytes is given up on at once instead of being waited for.
    QTest::newRow("too long skipped") << huge + ackFrame << true << QByteArray();
    QTest::newRow("host frame is noise") << SimWire::hostFrame(0x75FC, ackPayload(0x7603, 0, 1, 0, 0)) << false
                                         << QByteArray();
    // Nine bytes are not a whole frame, so all of them are kept.
    QTest::newRow("half a frame waits") << ackFrame.left(9) << false << ackFrame.left(9);
    // A trailing AA may begin a header, so it is kept. A lone 55 cannot begin one and is dropped.
    QTest::newRow("noise ending in AA keeps it") << QByteArray("\x12\xAA") << false << QByteArray("\xAA");
    QTest::newRow("noise ending in 55 goes") << QByteArray("\x12\x55") << false << QByteArray();
}

void TestDeviceInfoCodec::frameCutter()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, taken);
    QFETCH(QByteArray, left);
    // The reader used is the one configured for main board frames, the same one the service's jobs
    // use.
    Aa55FrameReader frames = mainBoardFrames();
    frames.append(bytes);
    Aa55Frame frame;
    QCOMPARE(frames.next(&frame), taken);
    if (taken) {
        QCOMPARE(frame.command, quint16(0x75FC));
        QCOMPARE(frame.payload, ackPayload(0x7603, 0, 1, 0, 0));
    }
    // pendingBytes is what the next append will be joined to.
    QCOMPARE(frames.pendingBytes(), left);
}

void TestDeviceInfoCodec::frameCutterKeepsLoneAaAcrossReads()
{
    const QByteArray frame = SimWire::deviceFrame(0x75FC, ackPayload(0x7603, 0, 2, 0, 0));
    Aa55FrameReader frames = mainBoardFrames();
    frames.append(QByteArray("\x12\xAA"));
    // A null frame pointer is allowed when nothing is found.
    QVERIFY(!frames.next(nullptr));
    QCOMPARE(frames.pendingBytes(), QByteArray("\xAA"));
    // The frame minus its first byte joins the kept AA, which completes the header.
    frames.append(frame.mid(1));
    Aa55Frame taken;
    QVERIFY(frames.next(&taken));
    // Offset 4 of the payload is the imported mask field, so it reads 2.
    QCOMPARE(Hc32Param::readU32(taken.payload, 4), 2u);
    QVERIFY(frames.pendingBytes().isEmpty());
}

QTEST_GUILESS_MAIN(TestDeviceInfoCodec)
#include "test_device_info_codec.moc"
