// The parameter protocol's bytes without a port: frames in both marker forms,
// the reader's parse step over noisy buffers, acknowledgements, export chunk
// answers, import headers, part numbers, status texts, the 264-byte record's
// rows and the rules of parameter files.

#include "board/Hc32ParamFiles.h"
#include "board/Hc32ParamProtocol.h"
#include "board/Hc32ParamRecord.h"
#include "link/Crc32.h"
#include "tests/common/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>

#include <cstring>

using namespace Hc32Param;

namespace {

// Writes the value low byte first into two bytes, the order every field of the frames and the
// record takes in these tests; 0x75F8 becomes F8 75.
QByteArray le16(quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    return QByteArray(b, 2);
}

QByteArray le32(quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

// Eight bytes, low byte first; the record's two millisecond times and the main import header's
// time use this width.
QByteArray le64(quint64 v)
{
    char b[8];
    qToLittleEndian(v, b);
    return QByteArray(b, 8);
}

// Copies the float's bits unchanged into an integer with memcpy rather than a pointer cast, then
// writes them low byte first, so 1.0f becomes 00 00 80 3F.
QByteArray f32(float v)
{
    quint32 raw;
    std::memcpy(&raw, &v, 4);
    return le32(raw);
}

// A frame written out by hand from the layout, independent of buildFrame.
QByteArray handFrame(quint8 m0, quint8 m1, quint16 type, const QByteArray &payload)
{
    // Layout: two marker bytes, the type, the payload length, the payload, then a CRC over all of
    // these; with no payload that is 2 + 2 + 2 + 4 = 10 bytes.
    QByteArray f;
    f += char(m0);
    f += char(m1);
    f += le16(type);
    f += le16(quint16(payload.size()));
    f += payload;
    // The CRC is taken over the bytes already appended, markers included, with 1 as crc32Update's
    // first argument, as the expected request bytes in framesCarryTheirMarkerLengthAndCrc also
    // use.
    f += le32(crc32Update(1, f));
    return f;
}

// Uses the AA 55 marker order; the reader cases show the 55 AA order is taken as well.
QByteArray deviceFrame(quint16 type, const QByteArray &payload)
{
    return handFrame(0xAA, 0x55, type, payload);
}

// A 264-byte record with every field set at its offset.
struct RecordFields
{
    quint16 storage = 3;
    quint32 software = 251400;
    quint32 mainHardware = 2;
    quint16 boardVersion = 1;
    quint32 writes = 5;
    quint8 device = 0;
    quint8 position = 0;
    // The three words are expected back as 8-digit upper-case hex joined by dashes:
    // 00330006-4D4E5006-A0240006.
    quint32 sn[3] = {0x00330006, 0x4D4E5006, 0xA0240006};
    // Cut or zero-padded to the 16 bytes at offset 54; "PN-42" is 5 bytes and 11 zeros.
    QByteArray pn = "PN-42";
    quint32 state = 0x1A2B;
    quint8 calib = 1;
    // Left at 0 here; with it 0 and calib 0, recordEdgeCases expects "-" as the calibration time.
    quint64 calibMs = 0;
    quint64 importMs = 0;
    // A fraction, a whole number and a negative, shown as "0.0125, 2, -3.5": whole values come out
    // without decimals.
    float calibError[3] = {0.0125f, 2.0f, -3.5f};
    float retest[3] = {1.0f, 2.0f, 3.0f};
    quint16 range[3] = {16, 2000, 4900};
    float bias[3] = {0.001f, 0.0f, 0.0f};
    float scale[3] = {1.0f, 1.0f, 1.0f};
    quint32 paramVersion = 7;
    // The u16 at offset 149; only the module layout shows it as 硬件版本, where mainHardware at 14
    // shows in the main layout.
    quint16 moduleHardware = 9;
    quint32 calibSoftware = 250901;
    // Padded into the 50 bytes at 155, which end at 205 where the hand byte sits.
    QByteArray fileName = "abc.param";
    // 1 is expected as 右手 and 2 as 左手.
    quint8 hand = 1;

    // Starts from 264 zero bytes, so the bytes no field covers (0-5, 8-9, 20-31, 36-39 and
    // 206-263) stay zero; each put overwrites exactly its own width, so the size stays 264.
    QByteArray bytes() const
    {
        QByteArray r(264, '\0');
        auto put = [&r](int at, const QByteArray &b) { r.replace(at, b.size(), b); };
        put(6, le16(storage));
        put(10, le32(software));
        put(14, le32(mainHardware));
        put(18, le16(boardVersion));
        put(32, le32(writes));
        r[40] = char(device);
        r[41] = char(position);
        put(42, le32(sn[0]) + le32(sn[1]) + le32(sn[2]));
        // leftJustified with truncation both pads with zeros and cuts anything longer, so the
        // field never spills into the state word at 70.
        put(54, pn.leftJustified(16, '\0', true));
        put(70, le32(state));
        r[74] = char(calib);
        put(75, le64(calibMs));
        put(83, le64(importMs));
        put(91, f32(calibError[0]) + f32(calibError[1]) + f32(calibError[2]));
        put(103, f32(retest[0]) + f32(retest[1]) + f32(retest[2]));
        put(115, le16(range[0]) + le16(range[1]) + le16(range[2]));
        put(121, f32(bias[0]) + f32(bias[1]) + f32(bias[2]));
        put(133, f32(scale[0]) + f32(scale[1]) + f32(scale[2]));
        put(145, le32(paramVersion));
        put(149, le16(moduleHardware));
        put(151, le32(calibSoftware));
        put(155, fileName.leftJustified(50, '\0', true));
        r[205] = char(hand);
        return r;
    }
};

// Value of the row with this label, or a marker when there is none.
QString rowValue(const QStringList &rows, const QString &label)
{
    // Rows are text "group|label|value"; a row needs at least three parts, and section from the
    // third field on keeps a value that itself holds '|' whole. "身份|设备|主控板" gives "主控板".
    for (const QString &row : rows) {
        const QStringList parts = row.split(QLatin1Char('|'));
        if (parts.size() >= 3 && parts.at(1) == label)
            return row.section(QLatin1Char('|'), 2);
    }
    // No expected value equals this, so a missing row fails the comparison with a readable
    // difference.
    return QStringLiteral("<no row>");
}

QStringList labels(const QStringList &rows)
{
    QStringList out;
    // Only the second field; order is kept, so tests compare which rows exist and in what order.
    for (const QString &row : rows)
        out << row.section(QLatin1Char('|'), 1, 1);
    return out;
}

} // namespace

// Qt Test runs each private slot as a test; a slot named X_data supplies the rows that QFETCH
// reads in X.
class TestHc32ParamCodec : public QObject
{
    Q_OBJECT
private slots:
    void framesCarryTheirMarkerLengthAndCrc();
    void readerCases_data();
    void readerCases();
    void readerTakesFramesOneByOne();
    void acknowledgementSizes();
    void informationAnswers();
    void mainChunkChecks_data();
    void mainChunkChecks();
    void targetChunkChecks_data();
    void targetChunkChecks();
    void importHeadersAndChunks();
    void partNumberAndHandPayloads_data();
    void partNumberAndHandPayloads();
    void statusTexts_data();
    void statusTexts();
    void mainRecordRows();
    void moduleRecordRows();
    void recordEdgeCases();
    void targetNames();
    void exportPaths();
    void fileSizeLimits();
    void namedPipesAreNeitherReadNorWritten();
    void savingCreatesTheFolderAndOverwrites();
};

// Each frame from buildFrame is compared with one laid out independently by handFrame, so a wrong
// field order or CRC range shows.
void TestHc32ParamCodec::framesCarryTheirMarkerLengthAndCrc()
{
    const QByteArray payload = QByteArray::fromHex("0102030405");
    // The main board's marker is AA 55; the target's is 55 AA.
    QCOMPARE(buildFrame(MainInfo, payload, Marker::MainBoard), handFrame(0xAA, 0x55, 0x75F8, payload));
    QCOMPARE(buildFrame(TargetInfo, payload, Marker::Target), handFrame(0x55, 0xAA, 0x75AC, payload));
    // A request without payload is 10 bytes.
    QCOMPARE(buildFrame(MainRecord, {}, Marker::MainBoard).size(), 10);
    // Compared as hex for a readable failure: aa55 markers, fa75 the type low byte first, 0000 the
    // length, then the CRC of those six bytes.
    QCOMPARE(buildFrame(MainRecord, {}, Marker::MainBoard).toHex(), QByteArray("aa55fa750000")
                                                                     + le32(crc32Update(1, QByteArray::fromHex("aa55fa750000"))).toHex());
}

void TestHc32ParamCodec::readerCases_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<quint16>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("left"); // what stays in the buffer

    // A 14-byte frame: 6 header bytes, a 4-byte payload and a 4-byte CRC.
    const QByteArray good = deviceFrame(0x75FC, le16(0x7601) + le16(0));
    const QByteArray p = le16(0x7601) + le16(0);
    QTest::newRow("AA 55 answer") << good << true << quint16(0x75FC) << p << QByteArray();
    QTest::newRow("55 AA answer") << handFrame(0x55, 0xAA, 0x75FC, p) << true << quint16(0x75FC) << p << QByteArray();
    // The lone AA is followed by 03, not 55, so it starts no frame and is skipped along with the
    // rest.
    QTest::newRow("garbage before") << QByteArray::fromHex("0102AA0333") + good << true << quint16(0x75FC) << p
                                    << QByteArray();
    // A length above 1200 drops one byte at once; the frame right behind is found without waiting.
    QTest::newRow("length above 1200") << QByteArray::fromHex("AA550100B104") + good << true << quint16(0x75FC)
                                       << p << QByteArray();
    // Flipping bit 0 of the last CRC byte makes the frame fail its check; the reader must drop it
    // and still take the good frame behind it in the same call.
    QByteArray badCrc = good;
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 1);
    QTest::newRow("bad CRC then good") << badCrc + good << true << quint16(0x75FC) << p << QByteArray();
    // A trailing AA may start an AA 55 marker, so it is kept for the next append.
    QTest::newRow("garbage ending AA") << QByteArray::fromHex("01020304AA") << false << quint16(0) << QByteArray()
                                       << QByteArray::fromHex("AA");
    // Likewise a trailing 55 may start 55 AA.
    QTest::newRow("garbage ending 55") << QByteArray::fromHex("0102030455") << false << quint16(0) << QByteArray()
                                       << QByteArray::fromHex("55");
    // No byte can start a marker, so the buffer is emptied.
    QTest::newRow("garbage only") << QByteArray::fromHex("0102030405") << false << quint16(0) << QByteArray()
                                  << QByteArray();
    // The 99 is dropped, but 9 of the frame's 14 bytes are too few to check, so they wait and no
    // frame is taken.
    QTest::newRow("partial frame waits") << QByteArray::fromHex("99") + good.left(9) << false << quint16(0)
                                         << QByteArray() << good.left(9);
    // The limit is inclusive: 1200 payload bytes are taken, while the "length above 1200" row's
    // header AA 55 01 00 B1 04 declares 0x04B1 = 1201 bytes.
    QTest::newRow("1200-byte payload") << deviceFrame(0x75F9, QByteArray(1200, 'x')) << true << quint16(0x75F9)
                                       << QByteArray(1200, 'x') << QByteArray();
}

// One next() call per row, so a row shows what a single parse step takes and what it leaves
// pending.
void TestHc32ParamCodec::readerCases()
{
    QFETCH(QByteArray, buffer);
    QFETCH(bool, taken);
    QFETCH(quint16, type);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, left);
    Aa55FrameReader reader(kFrameLimits);
    reader.append(buffer);
    Aa55Frame frame;
    QCOMPARE(reader.next(&frame), taken);
    if (taken) {
        QCOMPARE(frame.command, type);
        QCOMPARE(frame.payload, payload);
    }
    QCOMPARE(reader.pendingBytes().toHex(), left.toHex());
}

// Two frames in both marker orders and a trailing AA in one append: each next() yields one frame
// in order, the third finds none, and the AA stays pending.
void TestHc32ParamCodec::readerTakesFramesOneByOne()
{
    const QByteArray a = deviceFrame(1, "a");
    const QByteArray b = handFrame(0x55, 0xAA, 2, "bb");
    Aa55FrameReader reader(kFrameLimits);
    reader.append(a + b + QByteArray::fromHex("AA"));
    Aa55Frame frame;
    QVERIFY(reader.next(&frame));
    QCOMPARE(frame.command, quint16(1));
    QVERIFY(reader.next(&frame));
    QCOMPARE(frame.command, quint16(2));
    QCOMPARE(frame.payload, QByteArray("bb"));
    QVERIFY(!reader.next(&frame));
    QCOMPARE(reader.pendingBytes(), QByteArray::fromHex("AA"));
}

// Which minimum length is passed decides the decoding: 4 bytes pass as a main acknowledgement but
// not as a target one.
void TestHc32ParamCodec::acknowledgementSizes()
{
    ParamAck ack;
    // A 4-byte MainAck carries type and status; its words count as 0.
    QVERIFY(decodeAck(le16(0x75FD) + le16(0), kMainAckMinPayload, &ack));
    QCOMPARE(ack.echoedType, quint16(0x75FD));
    QCOMPARE(ack.status, quint16(0));
    QCOMPARE(ack.receivedLength, 0u);
    // The same 4 bytes are not a TargetAck.
    QVERIFY(!decodeAck(le16(0x75A8) + le16(0), kTargetAckMinPayload, &ack));
    // Two bytes are under the main minimum.
    QVERIFY(!decodeAck(le16(0x75FD), kMainAckMinPayload, &ack));
    // A 16-byte target acknowledgement: type at 0, status at 2, received length at 4, CRC at 8 and
    // the word read as word12 at 12.
    QVERIFY(decodeAck(le16(0x75AA) + le16(16) + le32(1025) + le32(0xDEADBEEF) + le32(7), kTargetAckMinPayload, &ack));
    QCOMPARE(ack.status, quint16(16));
    QCOMPARE(ack.receivedLength, 1025u);
    QCOMPARE(ack.crc, 0xDEADBEEFu);
    QCOMPARE(ack.word12, 7u);
}

void TestHc32ParamCodec::informationAnswers()
{
    MainParamInfo main;
    // 24 bytes: status, a zero byte, a u16, then five words; length sits at 4, CRC at 8 and
    // capacity at 12.
    const QByteArray mainPayload = QByteArray(1, char(0x10)) + QByteArray(1, 0) + le16(9) + le32(3000) + le32(0x1234)
        + le32(32504) + le32(1) + le32(2);
    // One byte short of 24 is refused.
    QVERIFY(!decodeMainParamInfo(mainPayload.left(23), &main));
    QVERIFY(decodeMainParamInfo(mainPayload, &main));
    QCOMPARE(main.status, quint8(0x10));
    // 0x10 counts as a valid status while the target's status 1 does not, as the compares assert.
    QVERIFY(paramStatusValid(main.status));
    QCOMPARE(main.length, 3000u);
    QCOMPARE(main.crc, 0x1234u);
    QCOMPARE(main.capacity, 32504u);

    // 164 bytes: status byte at 0, length at 4, CRC at 8, file name at 36, operator name at 132;
    // 163 bytes are refused.
    QByteArray t(164, '\0');
    t[0] = char(1);
    t.replace(4, 4, le32(1500));
    t.replace(8, 4, le32(0xCAFE));
    t.replace(36, 12, QByteArray("  name.param"));
    // In this UTF-8 source the three characters are 9 bytes, so left(9) keeps them whole; they
    // must come back as the same text.
    t.replace(132, 9, QByteArray("操作员").left(9));
    TargetParamInfo target;
    QVERIFY(!decodeTargetParamInfo(t.left(163), &target));
    QVERIFY(decodeTargetParamInfo(t, &target));
    QCOMPARE(target.length, 1500u);
    QCOMPARE(target.crc, 0xCAFEu);
    QVERIFY(!paramStatusValid(target.status));
    // The leading spaces written at 36 are expected to be trimmed away.
    QCOMPARE(target.fileName, QStringLiteral("name.param"));
    QCOMPARE(target.operatorName, QStringLiteral("操作员"));
}

void TestHc32ParamCodec::mainChunkChecks_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("result");
    const QByteArray data(300, 'd');
    // A 16-byte answer header: offset u32, length u16, a u16 that must be 0, total u32 and CRC
    // u32, then the data.
    auto answer = [&](quint32 off, quint16 len, quint16 zero, quint32 total, quint32 crc, const QByteArray &d) {
        return le32(off) + le16(len) + le16(zero) + le32(total) + le32(crc) + d;
    };
    // 1024 + 300 = 1324, so the request is the last chunk of a 1324-byte body.
    QTest::newRow("ok") << answer(1024, 300, 0, 1324, 0xAB, data) << int(ChunkCheck::Ok);
    QTest::newRow("other offset") << answer(0, 300, 0, 1324, 0xAB, data) << int(ChunkCheck::BadLength);
    // Every mismatch of a header field or of the data length gives BadLength; only a header
    // shorter than 16 bytes gives BadResponse.
    QTest::newRow("reserved not 0") << answer(1024, 300, 1, 1324, 0xAB, data) << int(ChunkCheck::BadLength);
    QTest::newRow("other total") << answer(1024, 300, 0, 1325, 0xAB, data) << int(ChunkCheck::BadLength);
    QTest::newRow("other CRC") << answer(1024, 300, 0, 1324, 0xAC, data) << int(ChunkCheck::BadLength);
    QTest::newRow("length 0") << answer(1024, 0, 0, 1324, 0xAB, {}) << int(ChunkCheck::BadLength);
    QTest::newRow("longer than asked") << answer(1024, 301, 0, 1324, 0xAB, data + "x") << int(ChunkCheck::BadLength);
    QTest::newRow("data missing") << answer(1024, 300, 0, 1324, 0xAB, data.left(299)) << int(ChunkCheck::BadLength);
    QTest::newRow("15 bytes") << answer(1024, 300, 0, 1324, 0xAB, {}).left(15) << int(ChunkCheck::BadResponse);
}

void TestHc32ParamCodec::mainChunkChecks()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, result);
    QByteArray data;
    // Asks for offset 1024, 300 bytes, total 1324 and CRC 0xAB; the data is compared only when the
    // check passes.
    QCOMPARE(int(checkMainChunk(payload, 1024, 300, 1324, 0xAB, &data)), result);
    if (result == int(ChunkCheck::Ok))
        QCOMPARE(data, QByteArray(300, 'd'));
}

void TestHc32ParamCodec::targetChunkChecks_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("result");
    const QByteArray data(1, 'z');
    // The target header is 12 bytes with no CRC; bytes 6 and 7 may hold anything, here 0xFFFF.
    QTest::newRow("ok, bytes 6 and 7 not checked") << le32(1024) + le16(1) + le16(0xFFFF) + le32(1025) + data
                                                   << int(ChunkCheck::Ok);
    QTest::newRow("other offset") << le32(0) + le16(1) + le16(0) + le32(1025) + data << int(ChunkCheck::BadLength);
    QTest::newRow("other total") << le32(1024) + le16(1) + le16(0) + le32(1024) + data << int(ChunkCheck::BadLength);
    QTest::newRow("length 0") << le32(1024) + le16(0) + le16(0) + le32(1025) << int(ChunkCheck::BadLength);
    QTest::newRow("longer than asked") << le32(1024) + le16(2) + le16(0) + le32(1025) + "zz" << int(ChunkCheck::BadLength);
    QTest::newRow("data missing") << le32(1024) + le16(1) + le16(0) + le32(1025) << int(ChunkCheck::BadLength);
    // 11 bytes are one short of the 12-byte header.
    QTest::newRow("11 bytes") << (le32(1024) + le16(1) + le16(0) + le32(1025)).left(11) << int(ChunkCheck::BadResponse);
}

void TestHc32ParamCodec::targetChunkChecks()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, result);
    QByteArray data;
    QCOMPARE(int(checkTargetChunk(payload, 1024, 1, 1025, &data)), result);
    if (result == int(ChunkCheck::Ok))
        QCOMPARE(data, QByteArray("z"));
}

void TestHc32ParamCodec::importHeadersAndChunks()
{
    // 60 'n's plus ".param" is 66 characters.
    const QString longName = QStringLiteral("n").repeated(60) + QStringLiteral(".param");
    const QByteArray sent = nameAsSent(longName);
    // The suffix goes and the name is cut to 49 bytes, which leaves one zero byte in the 50-byte
    // name field, as the check below shows.
    QCOMPARE(sent, QByteArray(49, 'n'));

    // Length, CRC and a millisecond time as u32, u32 and u64 (16 bytes), then the name padded to
    // 50: 66 bytes in all.
    const QByteArray main = mainImportHeader(1025, 0x11223344, 1735689600123ull, "cal.param");
    QCOMPARE(main.size(), kMainImportHeaderSize);
    QCOMPARE(main.left(16), le32(1025) + le32(0x11223344) + le64(1735689600123ull));
    QCOMPARE(main.mid(16), QByteArray("cal.param").leftJustified(50, '\0'));
    QCOMPARE(mainImportHeader(1, 2, 3, sent).mid(16, 50), sent + QByteArray(1, '\0'));

    // Built in local time, so the seconds and the calendar fields below agree in any time zone.
    const QDateTime when(QDate(2025, 3, 9), QTime(14, 5, 7), Qt::LocalTime);
    const QByteArray target = targetImportHeader(1500, 0xA1B2C3D4, when, "m.param");
    QCOMPARE(target.size(), kTargetImportHeaderSize);
    QCOMPARE(target.left(8), le32(1500) + le32(0xA1B2C3D4));
    QCOMPARE(qFromLittleEndian<quint32>(target.constData() + 8), quint32(when.toSecsSinceEpoch()));
    // Year 2025 is E9 07, month 03, day 09, then hour 0E (14), minute 05, second 07 and a zero
    // byte.
    QCOMPARE(target.mid(12, 8), le16(2025) + QByteArray::fromHex("0309") + QByteArray::fromHex("0E050700"));
    QCOMPARE(target.mid(20, 50), QByteArray("m.param").leftJustified(50, '\0'));
    // The name fills 20-69 and four zero bytes end the 74-byte header.
    QCOMPARE(target.mid(70), QByteArray(4, '\0'));

    // The same 8-byte offset/length/zero header as the export chunk request, followed by the data.
    QCOMPARE(dataChunk(2048, "xyz"), le32(2048) + le16(3) + le16(0) + "xyz");
    QCOMPARE(exportChunkRequest(1024, 1), le32(1024) + le16(1) + le16(0));
    // The given byte, then 01 and two zero bytes.
    QCOMPARE(flashRefreshPayload(0x3F), QByteArray::fromHex("3F010000"));
}

void TestHc32ParamCodec::partNumberAndHandPayloads_data()
{
    QTest::addColumn<QString>("pn");
    QTest::addColumn<bool>("fits");
    // A part number fits with 1 to 15 Latin-1 characters: 16 is refused, é (U+00E9) is one byte
    // and fits, 中 is outside Latin-1, and empty is refused.
    QTest::newRow("15 ASCII") << QStringLiteral("ABCDEFGHIJKLMNO") << true;
    QTest::newRow("16 ASCII") << QStringLiteral("ABCDEFGHIJKLMNOP") << false;
    QTest::newRow("Latin-1 letter") << QStringLiteral("PN-\u00E9") << true;
    QTest::newRow("outside Latin-1") << QStringLiteral("PN-中") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestHc32ParamCodec::partNumberAndHandPayloads()
{
    QFETCH(QString, pn);
    QFETCH(bool, fits);
    QCOMPARE(partNumberFits(pn), fits);
    if (fits) {
        const QByteArray payload = partNumberPayload(pn);
        QCOMPARE(payload.size(), 16);
        // Always 16 bytes, so 15 characters still leave one zero byte at the end.
        QCOMPARE(payload, pn.toLatin1().leftJustified(16, '\0'));
    }
    QCOMPARE(handTypePayload(true), QByteArray::fromHex("01000000"));
    QCOMPARE(handTypePayload(false), QByteArray::fromHex("00000000"));
}

void TestHc32ParamCodec::statusTexts_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << QStringLiteral("有标定参数");
    QTest::newRow("1") << 1 << QStringLiteral("无标定参数");
    QTest::newRow("2") << 2 << QStringLiteral("文件头CRC异常");
    QTest::newRow("3") << 3 << QStringLiteral("参数CRC异常");
    QTest::newRow("4") << 4 << QStringLiteral("长度异常");
    QTest::newRow("5") << 5 << QStringLiteral("文件头异常");
    QTest::newRow("6") << 6 << QStringLiteral("正在导入");
    QTest::newRow("7") << 7 << QStringLiteral("Flash异常");
    QTest::newRow("8") << 8 << QStringLiteral("状态8");
    // 0x21 gets code 1's text, while 0x3A is printed whole as 58, as these two rows assert.
    QTest::newRow("0x21 low bits 1") << 0x21 << QStringLiteral("无标定参数");
    QTest::newRow("0x3A whole byte") << 0x3A << QStringLiteral("状态58");
}

void TestHc32ParamCodec::statusTexts()
{
    QFETCH(int, status);
    QFETCH(QString, text);
    QCOMPARE(paramStatusText(quint8(status)), text);
}

void TestHc32ParamCodec::mainRecordRows()
{
    RecordFields f;
    // Made from local time so the expected "2025-01-02 03:04:05" holds in any time zone.
    f.calibMs = quint64(QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::LocalTime).toMSecsSinceEpoch());
    RecordView view;
    QVERIFY(decodeRecord(f.bytes(), true, true, &view));
    // The main layout's rows in their order; hand appears only when the fourth argument is true.
    QCOMPARE(labels(view.rows),
             QStringList({"设备", "手型", "逻辑位置", "芯片SN", "存储版本", "软件版本", "硬件版本", "板级版本", "参数版本",
                          "标定时软件版本", "写入次数", "状态码", "标定状态", "标定时间", "导入时间", "文件名", "标定误差",
                          "复测误差", "量程", "零偏", "刻度"}));
    QVERIFY(view.rows.first().startsWith(QStringLiteral("身份|设备|")));
    QCOMPARE(rowValue(view.rows, "设备"), QStringLiteral("主控板"));
    QCOMPARE(rowValue(view.rows, "手型"), QStringLiteral("右手"));
    QCOMPARE(rowValue(view.rows, "芯片SN"), QStringLiteral("00330006-4D4E5006-A0240006"));
    QCOMPARE(rowValue(view.rows, "硬件版本"), QStringLiteral("2"));
    // The state word is shown as eight upper-case hex digits after 0x.
    QCOMPARE(rowValue(view.rows, "状态码"), QStringLiteral("0x00001A2B"));
    QCOMPARE(rowValue(view.rows, "标定状态"), QStringLiteral("有标定"));
    QCOMPARE(rowValue(view.rows, "标定时间"), QStringLiteral("2025-01-02 03:04:05"));
    QCOMPARE(rowValue(view.rows, "标定误差"), QStringLiteral("0.0125, 2, -3.5"));
    QCOMPARE(rowValue(view.rows, "量程"), QStringLiteral("16, 2000, 4900"));
    QCOMPARE(rowValue(view.rows, "文件名"), QStringLiteral("abc.param"));
    QCOMPARE(view.fileName, QStringLiteral("abc.param"));
    QCOMPARE(view.pnText, QStringLiteral("PN-42"));
    QCOMPARE(view.handText, QStringLiteral("右手"));
    // In the main layout the operator name takes the device name.
    QCOMPARE(view.operatorName, QStringLiteral("主控板"));

    // Main layout while on a module: no hand.
    QVERIFY(decodeRecord(f.bytes(), true, false, &view));
    QVERIFY(!labels(view.rows).contains("手型"));
    QVERIFY(view.handText.isEmpty());
}

// Device 6 is 手腕, the name targetNames expects at index 6.
void TestHc32ParamCodec::moduleRecordRows()
{
    RecordFields f;
    f.device = 6;
    f.position = 6;
    RecordView view;
    QVERIFY(decodeRecord(f.bytes(), false, false, &view));
    // The module layout drops the storage, software, board version and write count rows and puts
    // parameter version first.
    QCOMPARE(labels(view.rows), QStringList({"设备", "逻辑位置", "芯片SN", "参数版本", "硬件版本", "标定时软件版本", "状态码",
                                             "标定状态", "标定时间", "导入时间", "文件名", "标定误差", "复测误差", "量程",
                                             "零偏", "刻度"}));
    // Without this row the value 2 at offset 14 would show; 9 proves the layout reads 149.
    QCOMPARE(rowValue(view.rows, "硬件版本"), QStringLiteral("9")); // u16 at 149
    QCOMPARE(rowValue(view.rows, "设备"), QStringLiteral("手腕"));
    QCOMPARE(view.operatorName, QStringLiteral("手腕"));
    QVERIFY(view.handText.isEmpty());
}

void TestHc32ParamCodec::recordEdgeCases()
{
    RecordView view;
    // 263 bytes are one short: decoding fails, the note gives the length, and the calibration flag
    // reads 0.
    QVERIFY(!decodeRecord(RecordFields().bytes().left(263), true, true, &view));
    QCOMPARE(recordTooShortNote(263), QStringLiteral("其他|提示|参数记录长度异常 263"));
    QCOMPARE(recordCalibFlag(RecordFields().bytes().left(263)), quint8(0));

    RecordFields f;
    f.fileName.clear();
    f.pn.clear();
    f.hand = 2;
    f.device = 9;
    f.position = 3;
    f.calib = 0;
    // Empty names show "-" in the rows and pnText, while view.fileName stays empty so no "-"
    // reaches a file name.
    QVERIFY(decodeRecord(f.bytes(), true, true, &view));
    QCOMPARE(rowValue(view.rows, "文件名"), QStringLiteral("-"));
    QVERIFY(view.fileName.isEmpty());
    QCOMPARE(view.pnText, QStringLiteral("-"));
    QCOMPARE(rowValue(view.rows, "手型"), QStringLiteral("左手"));
    // Device 9 is past the seven named targets.
    QCOMPARE(rowValue(view.rows, "设备"), QStringLiteral("未指定"));
    // Position 3 shows the number and hc32TargetName(3).
    QCOMPARE(rowValue(view.rows, "逻辑位置"), QStringLiteral("3 (中指)"));
    QCOMPARE(rowValue(view.rows, "标定时间"), QStringLiteral("-"));
    QCOMPARE(rowValue(view.rows, "标定状态"), QStringLiteral("无标定"));

    RecordFields named;
    // Spaces around the name, a zero byte, then junk: the name ends at the zero byte and is
    // trimmed.
    named.fileName = QByteArray("  spaced.param ") + QByteArray(1, '\0') + "junk";
    QCOMPARE(recordFileName(named.bytes()), QStringLiteral("spaced.param"));
    // Byte 74 holds calib, 1 by default.
    QCOMPARE(recordCalibFlag(named.bytes()), quint8(1));
}

void TestHc32ParamCodec::targetNames()
{
    const QStringList names = {"主控板", "大拇指", "食指", "中指", "无名指", "小拇指", "手腕"};
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(hc32TargetName(i), names.at(i));
    // Any index past 6 is 未指定.
    QCOMPARE(hc32TargetName(7), QStringLiteral("未指定"));
    // Modes 10 to 15 give targets 1 to 6, mode minus 9; 9 and 0 give the main board.
    QCOMPARE(targetIndexForMode(10), 1);
    QCOMPARE(targetIndexForMode(15), 6);
    QCOMPARE(targetIndexForMode(9), 0);
    QCOMPARE(targetNameForMode(12), QStringLiteral("中指"));
    QCOMPARE(targetNameForMode(0), QStringLiteral("主控板"));
}

void TestHc32ParamCodec::exportPaths()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString existing = dir.path();
    QCOMPARE(resolveExportPath(existing, "a.param"), existing + "/a.param");
    // Both texts are trimmed before use.
    QCOMPARE(resolveExportPath(" " + existing + " ", " a.param "), existing + "/a.param");
    // A folder text without a suffix that does not exist yet is the folder.
    QCOMPARE(resolveExportPath(existing + "/new/sub", "a.param"), existing + "/new/sub/a.param");
    // A text naming a file puts the export beside it.
    QCOMPARE(resolveExportPath(existing + "/x.param", "a.param"), existing + "/a.param");
    // An empty name falls back to calibration.param.
    QCOMPARE(resolveExportPath(existing, ""), existing + "/calibration.param");
    QCOMPARE(resolveExportPath("", "a.param"), QDir(defaultSaveFolder()).filePath("a.param"));

    // HOME points at the temporary folder: without a Downloads folder the home folder is chosen,
    // and once Downloads exists, it.
    qputenv("HOME", existing.toUtf8());
    QCOMPARE(defaultSaveFolder(), existing);
    QVERIFY(QDir(existing).mkdir("Downloads"));
    QCOMPARE(defaultSaveFolder(), existing + "/Downloads");
}

void TestHc32ParamCodec::fileSizeLimits()
{
    QTemporaryDir dir;
    // Writes size bytes of 'p' and returns the path.
    auto write = [&](const QString &name, int size) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(size, 'p'));
        return f.fileName();
    };
    QByteArray body;
    QString error;
    // The limits are inclusive: 32504 bytes pass for the main board, 32505 fail; 16384 and 16385
    // for a target.
    QVERIFY(readParamFile(write("main.param", 32504), kMainBodyMax, &body, &error));
    QCOMPARE(body.size(), 32504);
    QVERIFY(!readParamFile(write("big.param", 32505), kMainBodyMax, &body, &error));
    QCOMPARE(error, QStringLiteral("File size must be 1~32504 bytes"));
    QVERIFY(readParamFile(write("mod.param", 16384), kTargetBodyMax, &body, &error));
    QVERIFY(!readParamFile(write("mod2.param", 16385), kTargetBodyMax, &body, &error));
    QCOMPARE(error, QStringLiteral("File size must be 1~16384 bytes"));
    // An empty file fails with the same range message as an oversized one.
    QVERIFY(!readParamFile(write("empty.param", 0), kTargetBodyMax, &body, &error));
    QCOMPARE(error, QStringLiteral("File size must be 1~16384 bytes"));
    QVERIFY(!readParamFile(dir.filePath("missing.param"), kTargetBodyMax, &body, &error));
    QCOMPARE(error, QStringLiteral("Cannot open file: %1").arg(dir.filePath("missing.param")));
    // An empty path fails as a file that cannot be opened, with nothing after the colon.
    QVERIFY(!readParamFile(QString(), kTargetBodyMax, &body, &error));
    QCOMPARE(error, QStringLiteral("Cannot open file: "));
}

void TestHc32ParamCodec::namedPipesAreNeitherReadNorWritten()
{
    // Opening a named pipe blocks until its other end comes: the reader and
    // the writer must refuse it at once instead. A writer opened here ends a
    // hang, so the test itself never hangs.
    QTemporaryDir dir;
    const QString pipe = dir.filePath(QStringLiteral("pipe.param"));
    // Creates a FIFO readable and writable by the owner; 0 means it was made.
    QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
    // Held open both ways (which never blocks) until the test ends, it frees
    // a blocked open now and keeps any later one from blocking.
    QFile otherEnd(pipe);
    const auto unblock = [&] { otherEnd.open(QIODevice::ReadWrite | QIODevice::Unbuffered); };
    // Start true, so a body that never assigns them fails the checks below.
    bool read = true;
    bool saved = true;
    QString readError;
    QString saveError;
    // Runs the reads and saves with unblock and 3000 passed alongside; a true result is reported
    // below as a hang.
    const bool hung = ::runWithWatchdog(
        [&] {
            QByteArray body;
            read = readParamFile(pipe, kTargetBodyMax, &body, &readError);
            saved = saveParamFile(pipe, QByteArray(8, 'p'), &saveError);
        },
        unblock, 3000);
    QVERIFY2(!hung, "a named pipe blocked the parameter file routines");
    QVERIFY(!read);
    // Reading refuses a file that is not regular; saving reports only the general write failure.
    QCOMPARE(readError, QStringLiteral("%1 is not a regular file").arg(pipe));
    QVERIFY(!saved);
    QCOMPARE(saveError, QStringLiteral("Cannot write file: %1").arg(pipe));
}

void TestHc32ParamCodec::savingCreatesTheFolderAndOverwrites()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a/b/c.param");
    QString error;
    // The folders a and b do not exist yet.
    QVERIFY(saveParamFile(path, QByteArray(100, 'x'), &error));
    QVERIFY(saveParamFile(path, "short", &error));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Only "short" remains, so the second save truncated the earlier 100 bytes rather than writing
    // over their start.
    QCOMPARE(f.readAll(), QByteArray("short"));

    // A folder where the file should be cannot be written.
    QVERIFY(QDir().mkpath(dir.filePath("taken.param")));
    QVERIFY(!saveParamFile(dir.filePath("taken.param"), "x", &error));
    QCOMPARE(error, QStringLiteral("Cannot write file: %1").arg(dir.filePath("taken.param")));
    // A file where the folder should be.
    QVERIFY(!saveParamFile(dir.filePath("a/b/c.param/d.param"), "x", &error));
    QCOMPARE(error, QStringLiteral("Cannot create save directory"));
}

// Creates a QCoreApplication with no GUI and runs every slot; the moc include is needed because
// the Q_OBJECT class lives in this .cpp.
QTEST_GUILESS_MAIN(TestHc32ParamCodec)
#include "test_hc32_param_codec.moc"
