// The six-face calibration's frames: the host's command frames byte by byte,
// the status frame's fields and IMU slots, and the texts of its codes.

#include "sim/glove/SimSixFaceCalib.h"
#include "tools/SixFaceCalibFrames.h"

#include <QtEndian>
#include <QtTest>

using namespace SixFaceCalib;

namespace {

// Builds a 220-byte status payload and leaves every IMU record zero. It writes the magic word at
// 184, then the hint level 3, IMU number 5 and state 2 at 186–188, the error byte at 189 and the
// face word at 190. The online mask goes at 192, the quality mask at 194, and six face masks
// follow from 208. statusFields checks each of these back.
QByteArray statusPayload(quint16 faceWord, quint8 errorByte = 0)
{
    QByteArray payload(220, '\0');
    uchar *data = reinterpret_cast<uchar *>(payload.data());
    qToLittleEndian<quint16>(0x4341, data + 184);
    data[186] = 3;
    data[187] = 5;
    data[188] = 2;
    data[189] = errorByte;
    qToLittleEndian<quint16>(faceWord, data + 190);
    qToLittleEndian<quint16>(0xFFFE, data + 192);
    qToLittleEndian<quint16>(0x0101, data + 194);
    // Face f's mask lands at 208 + 2f, so face 5 fills bytes 218–219, the last two of the payload.
    for (int f = 0; f < 6; ++f)
        qToLittleEndian<quint16>(quint16(0x1000 + f), data + 208 + 2 * f);
    return payload;
}

} // namespace

class TestSixFaceFrames : public QObject
{
    Q_OBJECT
private slots:
    void commandFrames();
    void statusFields_data();
    void statusFields();
    void imuSlotsReadTheirRecords();
    void withoutTheMagic();
    void wrongLengths();
    void codeTexts();
    void simulatorPayloadReadsBack();
};

void TestSixFaceFrames::commandFrames()
{
    // Each frame is compared whole, so a change in any byte, the trailing ones included, fails its
    // row.
    QCOMPARE(commandFrame(StartCalibration), QByteArray::fromHex("55AAA86100002B5D426C"));
    QCOMPARE(commandFrame(StopCalibration), QByteArray::fromHex("55AAA96100004E3AFED4"));
    QCOMPARE(commandFrame(ComputeAndSave), QByteArray::fromHex("55AAAA610000A0954BC6"));
    QCOMPARE(commandFrame(ClearCalibration), QByteArray::fromHex("55AAAB610000C5F2F77E"));
}

void TestSixFaceFrames::statusFields_data()
{
    QTest::addColumn<quint16>("faceWord");
    QTest::addColumn<quint8>("errorByte");
    QTest::addColumn<int>("face");
    QTest::addColumn<int>("progress");
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("valid");

    // Face word 3 | 40<<3 | 2<<10 = 2371: the face field is the low 3 bits and reads one less (3
    // gives 2), progress is bits 3–9 and reason bits 10–13. The error byte 3 has bit 7 clear, so
    // the calibration is not valid.
    QTest::newRow("face 3, 40 %, reason 2, error 3") << quint16(3 | (40 << 3) | (2 << 10)) << quint8(3) << 2 << 40
                                                     << 2 << 3 << false;
    // A face field of 0 gives -1. Error byte 0x80 sets only the valid bit, leaving error 0.
    QTest::newRow("no face") << quint16(0) << quint8(0x80) << -1 << 0 << 0 << 0 << true;
    // Field 7 still reads one less (6) and is not clamped.
    QTest::newRow("face field 7") << quint16(7) << quint8(0) << 6 << 0 << 0 << 0 << false;
    // A progress field of 127 is capped at 100. Error byte 0x85 gives error 5 and valid.
    QTest::newRow("progress field 127") << quint16(1 | (127 << 3)) << quint8(0x85) << 0 << 100 << 0 << 5 << true;
    // Bits 14–15 (0xC000) change no field. Error byte 0x7F gives error 127 with valid clear.
    QTest::newRow("reason 15, top bits ignored") << quint16((15 << 10) | 0xC000 | 6) << quint8(0x7F) << 5 << 0
                                                 << 15 << 127 << false;
}

void TestSixFaceFrames::statusFields()
{
    QFETCH(quint16, faceWord);
    QFETCH(quint8, errorByte);
    Status status;
    QVERIFY(decodeStatus(statusPayload(faceWord, errorByte), &status));
    QVERIFY(status.hasMagic);
    QTEST(status.faceIndex, "face");
    QTEST(status.progress, "progress");
    QTEST(status.reasonCode, "reason");
    QTEST(status.errorCode, "error");
    QTEST(status.calibrationValid, "valid");
    QCOMPARE(status.hintLevel, 3);
    QCOMPARE(status.imuNumber, 5);
    QCOMPARE(status.stateCode, 2);
    QCOMPARE(status.onlineMask, quint16(0xFFFE));
    QCOMPARE(status.qualityMask, quint16(0x0101));
    QCOMPARE(status.faceMasks[0], quint16(0x1000));
    QCOMPARE(status.faceMasks[5], quint16(0x1005));
}

void TestSixFaceFrames::imuSlotsReadTheirRecords()
{
    // Record r at 4 + 12r (r = 0..14) and record 16 at 196 carry the number
    // r in thousandths of g on x and in sixteenths of °/s on z.
    QByteArray payload = statusPayload(0);
    uchar *data = reinterpret_cast<uchar *>(payload.data());
    for (int record = 0; record <= 16; ++record) {
        if (record == 15)
            continue; // the status fields stand there
        uchar *at = data + (record == 16 ? 196 : 4 + 12 * record);
        // Each record is six little-endian words: accel x at +0, accel z at +4, gyro z at +10.
        // Record 7 writes 70, read back as 0.070 g.
        qToLittleEndian<qint16>(qint16(record * 10), at);
        qToLittleEndian<qint16>(qint16(-1000), at + 4);
        qToLittleEndian<qint16>(qint16(record * 16), at + 10);
    }
    Status status;
    QVERIFY(decodeStatus(payload, &status));
    // Slot 0 reads record 16, slots 1–3 read records 3–5, slots 4–6 read records 0–2, and slots
    // 7–15 read records 6–14.
    const int expected[16] = {16, 3, 4, 5, 0, 1, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    for (int slot = 0; slot < 16; ++slot) {
        QCOMPARE(recordOfSlot(slot), expected[slot]);
        QCOMPARE(status.imus[size_t(slot)].accG[0], float(expected[slot] * 10) / 1000.0f);
        QCOMPARE(status.imus[size_t(slot)].accG[2], -1.0f);
        QCOMPARE(status.imus[size_t(slot)].gyroDps[2], float(expected[slot]));
    }
}

void TestSixFaceFrames::withoutTheMagic()
{
    QByteArray payload = statusPayload(3);
    // Zeroing only the low byte of the magic word is enough for hasMagic to be false. decodeStatus
    // still returns true.
    payload[184] = 0;
    // Offset 196 is record 16, which is slot 0, so 980 thousandths reads as 0.98 g.
    qToLittleEndian<qint16>(qint16(980), payload.data() + 196);
    Status status;
    QVERIFY(decodeStatus(payload, &status));
    QVERIFY(!status.hasMagic);
    QCOMPARE(status.onlineMask, quint16(0));
    QCOMPARE(status.faceIndex, -1);
    QCOMPARE(status.imus[0].accG[0], 0.98f); // the IMU data is read all the same
}

void TestSixFaceFrames::wrongLengths()
{
    Status status;
    // Only exactly 220 bytes decode; one byte short or one over is refused.
    QVERIFY(!decodeStatus(QByteArray(219, '\0'), &status));
    QVERIFY(!decodeStatus(QByteArray(221, '\0'), &status));
    quint16 command = 0;
    quint16 result = 0;
    QVERIFY(!decodeResult(QByteArray(2, '\0'), &command, &result));
    // Two little-endian words: A8 61 gives 0x61A8 = 25000 and 01 00 gives 1.
    QVERIFY(decodeResult(QByteArray::fromHex("A8610100"), &command, &result));
    QCOMPARE(command, quint16(25000));
    QCOMPARE(result, quint16(1));
}

void TestSixFaceFrames::codeTexts()
{
    // State codes 0–6 each have their own text, 100 has the error text, and 7 falls to the unknown
    // text.
    const QStringList states{"空闲", "等待静止", "采集中", "数据已完整", "计算保存中", "标定成功", "等待姿态"};
    for (int code = 0; code < states.size(); ++code)
        QCOMPARE(stateText(code), states[code]);
    QCOMPARE(stateText(100), QStringLiteral("标定错误"));
    QCOMPARE(stateText(7), QStringLiteral("未知状态"));
    const QStringList errors{"无", "六面数据未采满", "当前姿态无效", "矩阵质量不合格", "Flash校验失败", "存在离线IMU"};
    for (int code = 0; code < errors.size(); ++code)
        QCOMPARE(errorText(code), errors[code]);
    QCOMPARE(errorText(6), QStringLiteral("未知错误"));
    // Reason codes start at 1, so code c is reasons[c - 1]. Codes 0 and 12 fall outside and get a
    // text with the number appended.
    const QStringList reasons{"姿态数据未采满", "零偏超限", "姿态方程不可解", "标定参数数值异常",
                              "比例系数超限", "补偿残差超限", "姿态覆盖不足"};
    for (int code = 1; code <= reasons.size(); ++code)
        QCOMPARE(reasonText(code), reasons[code - 1]);
    QCOMPARE(reasonText(0), QStringLiteral("未知矩阵原因0"));
    QCOMPARE(reasonText(12), QStringLiteral("未知矩阵原因12"));
    // Only these listed codes are checked: 1–4 and 6 count as calibrating, while 0, 5, 7 and 100
    // do not.
    for (int code : {1, 2, 3, 4, 6})
        QVERIFY(isCalibrating(code));
    for (int code : {0, 5, 7, 100})
        QVERIFY(!isCalibrating(code));
}

void TestSixFaceFrames::simulatorPayloadReadsBack()
{
    // The simulated firmware writes the layout with its own code; both sides agree.
    SimSixFaceCalibBoard board;
    board.state = 2;
    // The board keeps the face 0-based, and status.faceIndex reads 3 back unchanged.
    board.face = 3;
    board.progress = 50;
    board.hintLevel = 3;
    board.imuNumber = 9;
    board.reason = 7;
    board.valid = true;
    board.error = 0;
    board.quality = 0x00F0;
    board.faceMasks = {0xFFFF, 0xFFFF, 0xFFFF, 0x7FFF, 0, 0};
    // The weak slot is why slot 4 reads -0.8 g on x while slot 0 reads -1.0 g.
    board.weakSlot = 4;
    Status status;
    QVERIFY(decodeStatus(board.statusPayload(), &status));
    QCOMPARE(status.stateCode, 2);
    QCOMPARE(status.faceIndex, 3);
    QCOMPARE(status.progress, 50);
    QCOMPARE(status.imuNumber, 9);
    QCOMPARE(status.reasonCode, 7);
    QVERIFY(status.calibrationValid);
    QCOMPARE(status.qualityMask, quint16(0x00F0));
    QCOMPARE(status.faceMasks[3], quint16(0x7FFF));
    QCOMPARE(status.imus[0].accG[0], -1.0f); // face 4 of 6: gravity along -X
    QCOMPARE(status.imus[4].accG[0], -0.8f);
    // Slot 7's gyro x is 7 sixteenths of a degree per second.
    QCOMPARE(status.imus[7].gyroDps[0], 7 * 0.0625f);
}

QTEST_GUILESS_MAIN(TestSixFaceFrames)
#include "test_six_face_frames.moc"
