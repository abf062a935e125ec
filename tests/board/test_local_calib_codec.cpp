// The local calibration export as bytes and texts, without a port: the
// reply frames its wait cuts out of a byte stream (frames built by the
// simulator's own frame code), the export reply's header checks, the device
// status texts, the file names records are saved under, the chip serial
// text, the export table's rows from a version report and their text form.

#include "board/Hc32LocalCalibCodec.h"
#include "board/Hc32BatchParamCodec.h"
#include "sim/glove/SimWire.h"

#include <QtTest>

using namespace LocalCalib;

namespace {

// Tests the local calibration export codec without a serial port, using byte streams and payloads
// built with the simulator's wire helpers. The reply-frame cases push bytes into a reader from
// replyFrames, then call takeReplyFrame and check both the payload it returns and the bytes the
// reader keeps for the next call. exportPayload builds export answers, and the decodeExportReply
// rows vary one of its fields at a time. The other slots compare pure functions against fixed
// texts. The last slot runs initialRows and then applyVersionReport twice in a row, to show what a
// second report keeps and what it replaces.
constexpr quint16 kJointType = 0x761C;
// kJointType equals exportMessageType(7) and kThumbType equals exportMessageType(0), as
// requestTypes checks. The reply tests wait for the joint type, so a thumb frame counts as foreign
// there.
constexpr quint16 kThumbType = 0x7616;

// An export answer as the protocol lays it out, the data appended after the header.
QByteArray exportPayload(quint16 status, int channel, const QByteArray &data, const QByteArray &name,
                         quint16 headerLength = 72, quint32 capacity = 16384)
{
    // Header layout: status, the 0x1234 word decoded into field2, channel byte, pad byte, 16-bit
    // header length, then 32-bit data length, CRC32 seeded with 1 and capacity. That is 20 bytes;
    // with the 50-byte name and 2 zero bytes it makes 72, the default headerLength.
    QByteArray p = SimWire::le16(status) + SimWire::le16(0x1234);
    p += char(channel);
    p += char(0);
    // The data length always comes from the real data size, so rows that cut or extend the payload
    // make the declared length disagree with the bytes present.
    p += SimWire::le16(headerLength) + SimWire::le32(quint32(data.size())) + SimWire::le32(SimWire::crc32(1, data))
         + SimWire::le32(capacity);
    // The name is cut to 50 bytes and padded with NULs, so the header keeps its size whatever the
    // name. An empty name gives 50 zero bytes.
    QByteArray field = name.left(50);
    field.append(QByteArray(50 - field.size(), '\0'));
    p += field + QByteArray(2, '\0') + data;
    return p;
}

} // namespace

// Each private slot is one QtTest case, and each *_data slot fills the rows that its partner reads
// with QFETCH.
class TestLocalCalibCodec : public QObject
{
    Q_OBJECT
private slots:
    void replyFrameFromAStream();
    void replyFrameDropsWhatIsNotIt_data();
    void replyFrameDropsWhatIsNotIt();
    void replyFrameKeepsAPossibleStart();
    void exportReplyChecks_data();
    void exportReplyChecks();
    void exportReplyWithData();
    void statusTexts_data();
    void statusTexts();
    void fileNames_data();
    void fileNames();
    void requestTypes();
    void mainRecordName();
    void chipSerials();
    void rowsBeforeAndAfterAReport();
};

void TestLocalCalibCodec::replyFrameFromAStream()
{
    const QByteArray wanted = SimWire::deviceFrame(kJointType, QByteArray("joint"));
    // Noise, a stream frame and the answer with its marker in the host's order before it.
    Aa55FrameReader buffer = replyFrames(16456);
    // None of these bytes is a device frame of the joint type: stray noise ending in AA, a device
    // frame of another type, a host frame of the right type, and the first 7 bytes of the wanted
    // answer.
    buffer.append(QByteArray("\x01\x02\xAA", 3) + SimWire::deviceFrame(0x0A01, QByteArray(24, '\x07'))
                  + SimWire::hostFrame(kJointType, QByteArray("other")) + wanted.left(7));
    QByteArray payload;
    QVERIFY(!takeReplyFrame(buffer, kJointType, &payload));
    // What is left may still become the answer.
    QCOMPARE(buffer.pendingBytes(), wanted.left(7));
    // The trailing AA 55 1C after the complete answer could begin another one.
    buffer.append(wanted.mid(7) + QByteArray("\xAA\x55\x1C", 3));
    QVERIFY(takeReplyFrame(buffer, kJointType, &payload));
    QCOMPARE(payload, QByteArray("joint"));
    // Bytes after a taken frame stay buffered for the next call instead of being dropped with it.
    QCOMPARE(buffer.pendingBytes(), QByteArray("\xAA\x55\x1C", 3));
}

void TestLocalCalibCodec::replyFrameDropsWhatIsNotIt_data()
{
    QTest::addColumn<QByteArray>("before");
    QByteArray badCrc = SimWire::deviceFrame(kJointType, QByteArray("bad"));
    // Flips one bit of the frame's last byte so the frame fails its check.
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 0x01);
    // A header that announces more than the bound: dropped byte by byte, not waited for.
    const QByteArray tooLong = QByteArray("\xAA\x55", 2) + SimWire::le16(kJointType) + SimWire::le16(16457);
    QTest::newRow("bad CRC") << badCrc;
    QTest::newRow("above the bound") << tooLong;
    QTest::newRow("another type") << SimWire::deviceFrame(kThumbType, QByteArray(80, '\x01'));
    QTest::newRow("host marker") << SimWire::hostFrame(kJointType, QByteArray("55AA"));
    QTest::newRow("garbage") << QByteArray("\x55\x00\x12\xAA\x00", 5);
}

void TestLocalCalibCodec::replyFrameDropsWhatIsNotIt()
{
    QFETCH(QByteArray, before);
    Aa55FrameReader buffer = replyFrames(16456);
    // Each row's bytes come before a good frame, which must still be found with nothing left over.
    // This shows the bad bytes are used up without swallowing the good frame's start.
    buffer.append(before + SimWire::deviceFrame(kJointType, QByteArray("good")));
    QByteArray payload;
    QVERIFY(takeReplyFrame(buffer, kJointType, &payload));
    QCOMPARE(payload, QByteArray("good"));
    QVERIFY(buffer.pendingBytes().isEmpty());

    // On their own, the same bytes never yield a frame. The host-marker row shows that the right
    // type under the host marker is refused.
    Aa55FrameReader alone = replyFrames(16456);
    alone.append(before);
    QVERIFY(!takeReplyFrame(alone, kJointType, &payload));
}

void TestLocalCalibCodec::replyFrameKeepsAPossibleStart()
{
    Aa55FrameReader buffer = replyFrames(100);
    // The leading 10 20 is discarded and only the final AA is kept, because it may start a device
    // answer.
    buffer.append(QByteArray("\x10\x20\xAA", 3));
    QVERIFY(!takeReplyFrame(buffer, kJointType, nullptr));
    QCOMPARE(buffer.pendingBytes(), QByteArray("\xAA", 1));
    // clear() resets the reader so each case starts empty.
    buffer.clear();
    buffer.append(QByteArray("\x10\x55", 2));
    QVERIFY(!takeReplyFrame(buffer, kJointType, nullptr));
    QVERIFY(buffer.pendingBytes().isEmpty()); // only AA may begin a device answer
    buffer.clear();
    buffer.append(QByteArray("\x10", 1));
    QVERIFY(!takeReplyFrame(buffer, kJointType, nullptr));
    QCOMPARE(buffer.bufferedBytes(), 1);
}

void TestLocalCalibCodec::exportReplyChecks_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("status");

    // 300 data bytes set up the capacity rows: a capacity of 299 is refused and 300 is accepted,
    // so data may fill the capacity but not exceed it.
    const QByteArray data(300, '\x3C');
    const QByteArray good = exportPayload(0, 2, data, "middle.param");
    QTest::newRow("good") << good << 2 << int(ReplyCheck::Ok) << 0;
    // 71 bytes is one short of the 72-byte header.
    QTest::newRow("71 bytes") << good.left(71) << 2 << int(ReplyCheck::Invalid) << 0;
    // The header length field itself must read 72, even though every byte is present.
    QTest::newRow("header length 70") << exportPayload(0, 2, data, "m", 70) << 2 << int(ReplyCheck::Invalid) << 0;
    QTest::newRow("another channel") << good << 3 << int(ReplyCheck::Invalid) << 0;
    QTest::newRow("data length 0") << exportPayload(0, 2, QByteArray(), "m") << 2 << int(ReplyCheck::Invalid) << 0;
    QTest::newRow("above the capacity") << exportPayload(0, 2, data, "m", 72, 299) << 2 << int(ReplyCheck::Invalid)
                                        << 0;
    QTest::newRow("at the capacity") << exportPayload(0, 2, data, "m", 72, 300) << 2 << int(ReplyCheck::Ok) << 0;
    // The payload size must be exactly 72 plus the declared data length; one byte more or less is
    // Invalid.
    QTest::newRow("one byte more") << good + QByteArray(1, '\0') << 2 << int(ReplyCheck::Invalid) << 0;
    QTest::newRow("one byte less") << good.left(good.size() - 1) << 2 << int(ReplyCheck::Invalid) << 0;
    QByteArray badCrc = good;
    // Offset 100 lies inside the data, which starts at 72. The header stays valid, so the result
    // is CrcMismatch rather than Invalid.
    badCrc[100] = char(badCrc.at(100) ^ 0x40);
    QTest::newRow("data CRC") << badCrc << 2 << int(ReplyCheck::CrcMismatch) << 0;
    // A device status other than 0 is a valid answer without data.
    QTest::newRow("EMPTY") << exportPayload(1, 7, QByteArray(), "") << 7 << int(ReplyCheck::Ok) << 1;
    // The channel is still checked when the status is nonzero, and status 8 is still decoded even
    // though the result is Invalid.
    QTest::newRow("BUSY on the wrong channel") << exportPayload(8, 6, QByteArray(), "") << 7
                                               << int(ReplyCheck::Invalid) << 8;
}

void TestLocalCalibCodec::exportReplyChecks()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, channel);
    QFETCH(int, check);
    QFETCH(int, status);
    LocalCalibExportReply reply;
    // The message type is derived from the channel, so each row only needs to give the channel.
    QCOMPARE(int(decodeExportReply(exportMessageType(channel), payload, channel, &reply)), check);
    // Status is compared only when the payload holds a full 72-byte header; the 71-byte row skips
    // it.
    if (payload.size() >= 72)
        QCOMPARE(int(reply.statusCode), status);
    // A nonzero device status must leave reply.data empty.
    if (status != 0)
        QVERIFY(reply.data.isEmpty());
}

void TestLocalCalibCodec::exportReplyWithData()
{
    QByteArray data;
    // 16384 bytes fill the whole default capacity, and the i*5 pattern makes neighbouring bytes
    // differ, so a shifted copy would not compare equal.
    for (int i = 0; i < 16384; ++i)
        data += char(i * 5);
    // Spaces around the name and a NUL before "tail" show the decoded name stops at the first NUL
    // and is trimmed. The colon is kept, because cleaning names for saving is exportFileName's
    // job.
    const QByteArray payload = exportPayload(0, 5, data, QByteArray("  wrist:calib.param  \0tail", 26));
    LocalCalibExportReply reply;
    QCOMPARE(decodeExportReply(0x761B, payload, 5, &reply), ReplyCheck::Ok);
    QCOMPARE(reply.messageType, quint16(0x761B));
    QCOMPARE(reply.statusCode, quint16(0));
    QCOMPARE(reply.field2, quint16(0x1234));
    QCOMPARE(int(reply.channel), 5);
    QCOMPARE(reply.headerLength, quint16(72));
    QCOMPARE(reply.dataLength, quint32(16384));
    QCOMPARE(reply.capacity, quint32(16384));
    QCOMPARE(reply.dataCrc, SimWire::crc32(1, data));
    QCOMPARE(reply.fileName, QStringLiteral("wrist:calib.param"));
    QCOMPARE(reply.data, data);
}

void TestLocalCalibCodec::statusTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "OK";
    QTest::newRow("1") << 1 << "EMPTY，本地无有效标定参数";
    QTest::newRow("2") << 2 << "RECORD_CRC_ERR，记录头CRC错误";
    QTest::newRow("3") << 3 << "DATA_CRC_ERR，参数正文CRC错误";
    QTest::newRow("4") << 4 << "LEN_ERR，参数长度异常";
    QTest::newRow("5") << 5 << "MAGIC_ERR，记录头格式异常";
    QTest::newRow("6") << 6 << "PARAM_ERR，命令或参数非法";
    QTest::newRow("7") << 7 << "FLASH_ERR，Flash读取失败";
    QTest::newRow("8") << 8 << "BUSY，设备忙";
    // Codes outside 0 to 8 get a generic text with the number appended, up to 65535.
    QTest::newRow("9") << 9 << "未知状态9";
    QTest::newRow("65535") << 65535 << "未知状态65535";
}

void TestLocalCalibCodec::statusTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(statusCodeText(quint16(code)), text);
}

void TestLocalCalibCodec::fileNames_data()
{
    QTest::addColumn<QString>("deviceName");
    QTest::addColumn<QString>("defaultName");
    QTest::addColumn<QString>("saved");
    QTest::newRow("as given") << "thumb_0601.param" << "x" << "thumb_0601.param";
    // Each of the nine characters below becomes an underscore, so "C:/cal/thumb.param" turns into
    // "C__cal_thumb.param".
    QTest::newRow("slash and colon") << "C:/cal/thumb.param" << "x" << "C__cal_thumb.param";
    QTest::newRow("all nine") << "a\\b/c:d*e?f\"g<h>i|j" << "x" << "a_b_c_d_e_f_g_h_i_j";
    // Spaces are trimmed before any replacement.
    QTest::newRow("trimmed") << "  joint.param " << "x" << "joint.param";
    // A blank or all-space name falls back to the default name passed in, here the module defaults
    // for channels 0 and 5.
    QTest::newRow("thumb default") << "" << moduleDefaultFileName(0) << "大拇指_local_calib.param";
    QTest::newRow("wrist default") << "   " << moduleDefaultFileName(5) << "手腕_local_calib.param";
    QTest::newRow("joint default") << "" << kJointDefaultFileName << "joint_calib.param";
    // ".." also falls back to the default rather than being kept.
    QTest::newRow("parent folder") << ".." << kJointDefaultFileName << "joint_calib.param";
    // After slashes become underscores the text is ".._.._etc_passwd", and only the leading dot
    // becomes an underscore, giving "_._.._etc_passwd".
    QTest::newRow("up and out") << "../../etc/passwd" << "x" << "_._.._etc_passwd";
    QTest::newRow("a start file of the home folder") << ".profile" << "x" << "_profile";
    // A reserved device base name gets an underscore before its extension.
    QTest::newRow("a device on Windows") << "NUL.param" << "x" << "NUL_.param";
}

void TestLocalCalibCodec::fileNames()
{
    QFETCH(QString, deviceName);
    QFETCH(QString, defaultName);
    QFETCH(QString, saved);
    QCOMPARE(exportFileName(deviceName, defaultName), saved);
}

void TestLocalCalibCodec::requestTypes()
{
    QCOMPARE(exportMessageType(0), quint16(0x7616));
    QCOMPARE(exportMessageType(5), quint16(0x761B));
    QCOMPARE(exportMessageType(7), quint16(0x761C));
    // Channel 6 and negative channels return 0.
    QCOMPARE(exportMessageType(6), quint16(0));
    QCOMPARE(exportMessageType(-1), quint16(0));
    QCOMPARE(exportItemNames().size(), kItemCount);
    QCOMPARE(exportItemNames().at(kMainBoardRow), QStringLiteral("4A0参数导出"));
    QCOMPARE(exportItemNames().at(kJointRow), QStringLiteral("联合参数"));
}

void TestLocalCalibCodec::mainRecordName()
{
    QByteArray record(264, '\0');
    // The name field starts at offset 155: leading spaces, then the name, then a NUL at 170. The
    // "junk" at 171 comes after that NUL and must be ignored.
    record.replace(155, 16, QByteArray("  f4a0_0601.par\0", 16));
    record.replace(171, 4, "junk");
    QCOMPARE(mainRecordFileName(record), QStringLiteral("f4a0_0601.par"));
    // 205 bytes, that is 155 plus 50, is the shortest record that yields the name; 204 bytes gives
    // an empty string.
    QCOMPARE(mainRecordFileName(record.left(205)), QStringLiteral("f4a0_0601.par"));
    QCOMPARE(mainRecordFileName(record.left(204)), QString());
    QByteArray full(264, 'N');
    // With no NUL, the name is capped at the 50-byte field.
    QCOMPARE(mainRecordFileName(full).size(), 50);
}

void TestLocalCalibCodec::chipSerials()
{
    // Each 32-bit word becomes 8 uppercase hex digits in the given order, keeping leading zeros,
    // for 24 characters.
    QCOMPARE(chipSerialText({0x0041A001u, 0x31335712u, 0x20250601u}), QStringLiteral("0041A0013133571220250601"));
    QCOMPARE(chipSerialText({0, 0, 1}), QStringLiteral("000000000000000000000001"));
    // An all-zero serial gives empty text, but one nonzero word is enough to print all 24 digits.
    QCOMPARE(chipSerialText({0, 0, 0}), QString());
    // One chip reads the same here as on the batch import page and in the
    // parameter files' names: the board's order.
    for (const VelmarixDevice::ChipSerial &serial :
         {VelmarixDevice::ChipSerial{0x0052B000u, 0x3133570Au, 0x20250500u},
          VelmarixDevice::ChipSerial{0x12345678u, 0x9ABCDEF0u, 0x0000FF01u}})
        QCOMPARE(chipSerialText(serial), Hc32Batch::serialText(serial));
}

void TestLocalCalibCodec::rowsBeforeAndAfterAReport()
{
    QList<LocalCalibNodeRow> rows = initialRows();
    // Before any report, each row shows dashes for serial and file, the not-queried state and
    // pending export.
    QCOMPARE(rowText(rows.at(0)), QStringLiteral("大拇指|-|未查询|-|待导出|"));
    QCOMPARE(rowText(rows.at(7)), QStringLiteral("联合参数|-|未查询|-|待导出|"));

    VelmarixDevice::DeviceVersionInfo report;
    report.chipSerials[0] = {0x0052B000u, 0x3133570Au, 0x20250500u};
    report.chipSerials[1] = {0x0052B001u, 0x3133570Du, 0x20250501u};
    report.calibrated[0] = 1;
    report.calibrated[1] = 0;
    // Rows 2, 4 and 5 are left at their defaults, so row 2 is expected to show as offline below.
    report.calibrated[3] = 2; // ring finger offline, yet its record is in the main board
    report.mainChipSerial = {0x0041A001u, 0x31335712u, 0x20250601u};
    report.calibrated[6] = 1;
    report.extendedFlag = 0;
    rows[1].fileName = QStringLiteral("index_old.param");
    // Row 1's earlier file name must survive this call.
    applyVersionReport(rows, report);

    const QStringList texts = [&] {
        QStringList out;
        for (const LocalCalibNodeRow &row : rows)
            out << rowText(row);
        return out;
    }();
    QCOMPARE(texts.at(0), QStringLiteral("大拇指|0052B0003133570A20250500|已导入4A0|-|待导出|"));
    // File names stay through a new report.
    QCOMPARE(texts.at(1), QStringLiteral("食指|0052B0013133570D20250501|未导入4A0|index_old.param|跳过|"));
    QCOMPARE(texts.at(2), QStringLiteral("中指|-|未导入4A0|-|跳过|模块未在线"));
    QCOMPARE(texts.at(3), QStringLiteral("无名指|-|已导入4A0|-|待导出|模块未在线"));
    QCOMPARE(texts.at(6), QStringLiteral("4A0参数导出|0041A0013133571220250601|已导入4A0|-|待导出|"));
    QCOMPARE(texts.at(7), QStringLiteral("联合参数|-|无联合参数|-|跳过|VERSION未标记联合参数"));
    // A row can be exportable while offline, because its record comes from the main board.
    QVERIFY(rows.at(3).exportable && !rows.at(3).online);
    QVERIFY(rows.at(7).online && !rows.at(7).exportable);

    VelmarixDevice::DeviceVersionInfo noMainSerial;
    noMainSerial.extendedFlag = 1;
    // A second report built with default values replaces the earlier serial and flags.
    // extendedFlag 1 now makes the joint row pending, and the missing main serial skips row 6.
    applyVersionReport(rows, noMainSerial);
    QCOMPARE(rowText(rows.at(6)), QStringLiteral("4A0参数导出|-|未导入4A0|-|跳过|主控未返回SN"));
    QCOMPARE(rowText(rows.at(7)), QStringLiteral("联合参数|-|有联合参数|-|待导出|"));
}

// Runs every slot without creating a GUI application.
QTEST_GUILESS_MAIN(TestLocalCalibCodec)
#include "test_local_calib_codec.moc"
