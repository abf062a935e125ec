// The version reply: cutting command-255 frames out of bytes that arrive in
// pieces (cut anywhere, also right after the marker), and decoding every
// payload form. Payloads come from the simulator's own
// builders, so the layout is checked against an independent writer.

#include "link/DeviceVersion.h"
#include "link/Frames.h"
#include "sim/glove/SimVersionPayload.h"
#include "sim/glove/SimWire.h"

#include <QtTest>

using namespace VelmarixDevice;
namespace Sv = SimVersionPayload;

namespace {

// Wraps a payload as a device-framed reply to command 255, which is the version command that every
// case here parses.
QByteArray versionFrame(const QByteArray &payload)
{
    return SimWire::deviceFrame(255, payload);
}

// Every aggregate field gets its own value, derived from its index, so a field read from the wrong
// offset shows up as a wrong number rather than a lucky match.
Sv::Aggregate sampleAggregate()
{
    Sv::Aggregate a;
    a.version = 251345;
    a.infoWord = 0xA1B2C3D4;
    a.boardNumber = 4321;
    // The board code has blanks on both sides; the 252-byte form must give it back trimmed as
    // "Q9".
    a.boardCode = " Q9 ";
    for (int k = 0; k < 7; ++k)
        a.serials[size_t(k)] = {0x1000u + quint32(k), 0x2000u + quint32(k), 0x3000u + quint32(k)};
    for (int k = 0; k < 6; ++k) {
        a.moduleVersions[size_t(k)] = 250100 + quint32(k);
        a.moduleValues[size_t(k)] = 0x100 + quint32(k);
        // Each module code packs a letter into the low byte and a digit into the high byte; k = 0
        // gives 'A' | '1' << 8.
        a.moduleCodes[size_t(k)] = quint16('A' + k) | quint16('1' + k) << 8;
        a.moduleValues2[size_t(k)] = 0x200 + quint32(k);
    }
    a.partNumber = "  PN-0001-XYZ ";
    for (int j = 0; j < 7; ++j)
        a.fcodes[size_t(j)] = 0xF0000000u + quint32(j);
    a.calibrated = {1, 0, 2, 0, 3, 0, 9, 8};
    a.handType = 1;
    a.extendedFlag = 5;
    a.blVersion = 0x00030002;
    return a;
}

} // namespace

// Each private slot is one case; a slot ending in _data supplies the rows for the slot of the same
// name.
class TestDeviceVersion : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    void queryFrame();
    void consumeCases_data();
    void consumeCases();
    void replyCutAtEveryByte_data();
    void replyCutAtEveryByte();
    void swappedMarker_data();
    void swappedMarker();
    void noiseDoesNotPileUp();
    void loneTrailingMarkerIsKeptForTheRest();
    void incompleteFrameWaitsForMore();
    void secondReplyStaysInTheBuffer();
    void shortForms_data();
    void shortForms();
    void identityForms();
    void aggregateForms();
    void aggregateDetails();
    void displayTexts();
};

void TestDeviceVersion::defaults()
{
    // A default record marks the hand type as unknown with 255, is not aggregate, and prints its
    // zero version as "0".
    const DeviceVersionInfo info;
    QCOMPARE(info.handType, quint8(255));
    QVERIFY(!info.isAggregate);
    QCOMPARE(info.versionText(), QStringLiteral("0"));
    QVERIFY(info.boardText.isEmpty());
}

void TestDeviceVersion::queryFrame()
{
    // The query starts 55 AA, the reverse of the AA 55 marker that device replies start with.
    QCOMPARE(buildVersionQueryFrame(), SimWire::commandFrame(1));
    QCOMPARE(buildVersionQueryFrame().left(6), QByteArray::fromHex("55AA01001800"));
}

void TestDeviceVersion::consumeCases_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<bool>("found");
    QTest::addColumn<quint32>("version");
    QTest::addColumn<QByteArray>("left"); // what stays in the buffer

    // A frame for another command and a reply with a damaged last byte are bytes the reader must
    // step over.
    const QByteArray good = versionFrame(Sv::shortForm(251001));
    const QByteArray other = SimWire::deviceFrame(100, SimWire::le32(16) + SimWire::le32(0));
    QByteArray badCrc = versionFrame(Sv::shortForm(999));
    // XOR with 1 flips one bit of the final byte, which is enough to fail the CRC check.
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 1);

    QTest::newRow("plain reply") << good << true << 251001u << QByteArray();
    QTest::newRow("garbage, other command, reply")
        << QByteArray("\x00\x13\x55garbage", 10) + other + good << true << 251001u << QByteArray();
    QTest::newRow("bad crc, then reply") << badCrc + good << true << 251001u << QByteArray();
    QTest::newRow("too short a payload is skipped")
        << versionFrame(QByteArray("\x01\x02", 2)) + good << true << 251001u << QByteArray();
    // A header is six bytes: marker, command and length. AA55FF000000 declares command 255 with
    // length 0, so it is dropped at once.
    QTest::newRow("length 0 header skipped") << QByteArray::fromHex("AA55FF000000") + good << true << 251001u
                                             << QByteArray();
    // The length bytes 01 04 read little-endian as 1025, which is over the 1024-byte limit, so the
    // header is dropped and the search goes on.
    QTest::newRow("length above 1024 skipped") << QByteArray::fromHex("AA55FF000104") + good << true << 251001u
                                               << QByteArray();
    // The 252 aggregate bytes padded with 772 zeros make exactly 1024, the largest length
    // accepted.
    QTest::newRow("1024-byte payload accepted")
        << versionFrame(Sv::aggregateForm(sampleAggregate(), true) + QByteArray(1024 - 252, '\0')) << true << 251345u
        << QByteArray();
    // Bytes with no AA among them can never start a frame, so all 40 are thrown away.
    QTest::newRow("noise only is emptied") << QByteArray(40, '\x11') << false << 0u << QByteArray();
    // A trailing AA may be the first marker byte of a frame still on its way, so it alone is kept.
    QTest::newRow("only a possible frame start stays") << QByteArray("\x11\x22\xAA", 3) << false << 0u
                                                       << QByteArray("\xAA", 1);
    QTest::newRow("noise ending in a lone AA keeps the AA")
        << QByteArray(12, '\x11') + QByteArray(1, '\xAA') << false << 0u << QByteArray(1, '\xAA');
    QTest::newRow("rest after a bad frame keeps its AA")
        << badCrc + QByteArray(11, '\x22') + QByteArray(1, '\xAA') << false << 0u << QByteArray(1, '\xAA');
}

void TestDeviceVersion::consumeCases()
{
    QFETCH(QByteArray, buffer);
    QFETCH(bool, found);
    QFETCH(quint32, version);
    QFETCH(QByteArray, left);
    // Each row gives whether a reply is found, the version it carries (0 when there is none) and
    // the bytes left pending afterwards.
    VersionReplyBuffer reply;
    DeviceVersionInfo info;
    QCOMPARE(consumeVersionReply(reply, buffer, &info), found);
    QCOMPARE(info.version, version);
    QCOMPARE(reply.pendingBytes(), left);

    // Without a record the same buffer gives the same answer.
    VersionReplyBuffer again;
    // A null record must not change whether the buffer yields a reply.
    QCOMPARE(consumeVersionReply(again, buffer, nullptr), found);
}

// A read may end anywhere in a reply, with other bytes before it; above all
// right after its AA 55, where a reader that takes the header too early
// reads past the bytes received and throws the marker away.
void TestDeviceVersion::replyCutAtEveryByte_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<quint32>("version");
    const QByteArray shortReply = versionFrame(Sv::shortForm(251901, 3, 7));
    const QByteArray aggregate = versionFrame(Sv::aggregateForm(sampleAggregate(), true));
    const QByteArray stream = SimWire::deviceFrame(0x0A01, QByteArray(24, '\x05'));
    QTest::newRow("short form alone") << QByteArray() << shortReply << 251901u;
    QTest::newRow("short form behind noise") << QByteArray("\x13\x37\x00\x55", 4) << shortReply << 251901u;
    QTest::newRow("short form behind a stream frame") << stream << shortReply << 251901u;
    QTest::newRow("aggregate behind noise and AA") << QByteArray("\x01\xAA\x02", 3) << aggregate << 251345u;
}

void TestDeviceVersion::replyCutAtEveryByte()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, reply);
    QFETCH(quint32, version);
    const QByteArray all = before + reply;
    // Every cut position from 0 to the full size is tried, each with a fresh buffer, so every
    // split between two reads is covered.
    for (int cut = 0; cut <= all.size(); ++cut) {
        VersionReplyBuffer buffer;
        DeviceVersionInfo info;
        const bool early = consumeVersionReply(buffer, all.left(cut), &info);
        // Only the uncut stream completes the reply in one read; any earlier cut must leave it
        // waiting for the rest.
        QCOMPARE(early, cut == all.size());
        if (!early)
            QVERIFY2(consumeVersionReply(buffer, all.mid(cut), &info), qPrintable(QString::number(cut)));
        QCOMPARE(info.version, version);
        // Once the reply is taken, nothing may stay buffered, including the noise in front of it.
        QCOMPARE(buffer.frames().bufferedBytes(), 0);
    }
    // Cut into three at the marker and just behind the header.
    const int marker = int(before.size());
    VersionReplyBuffer buffer;
    DeviceVersionInfo info;
    // The first read ends just after the two marker bytes and the second after the other four
    // header bytes; only the third, with payload and CRC, completes the reply.
    QVERIFY(!consumeVersionReply(buffer, all.left(marker + 2), &info));
    QVERIFY(!consumeVersionReply(buffer, all.mid(marker + 2, 4), &info));
    QVERIFY(consumeVersionReply(buffer, all.mid(marker + 6), &info));
    QCOMPARE(info.version, version);
}

// Where replies may also come framed 55 AA (the upgrade worker's read-back).
void TestDeviceVersion::swappedMarker_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("aa55Only"); // found without the option as well
    // The payload is a four-byte version followed by a second 32-bit word, eight bytes in all.
    const QByteArray payload = SimWire::le32(251402) + SimWire::le32(7);
    const QByteArray reply = SimWire::deviceFrame(255, payload);
    const QByteArray hostFramed = SimWire::hostFrame(255, payload);
    QByteArray badCrc = reply;
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 1);
    // aa55Only marks the rows that the plain buffer also finds; a reply framed 55 AA is found only
    // by a buffer built with true.
    QTest::newRow("AA 55") << reply << "251402" << true;
    QTest::newRow("55 AA") << hostFramed << "251402" << false;
    QTest::newRow("after noise") << (QByteArray("\x01\xAA\x55\x07", 4) + reply) << "251402" << true;
    QTest::newRow("bad CRC") << badCrc << "" << false;
    // After a bad AA 55 frame, the 55 AA frame behind it is still found, but only with the option.
    QTest::newRow("bad CRC, then good") << (badCrc + hostFramed) << "251402" << false;
    QTest::newRow("other command") << SimWire::deviceFrame(100, payload) << "" << false;
    // A version payload needs at least four bytes: three are rejected, and exactly four give the
    // version alone.
    QTest::newRow("length below 4") << SimWire::deviceFrame(255, QByteArray("\x01\x02\x03", 3)) << "" << false;
    QTest::newRow("length 4") << SimWire::deviceFrame(255, SimWire::le32(99)) << "99" << true;
    QTest::newRow("not complete yet") << reply.left(reply.size() - 1) << "" << false;
    // Four bytes stop short of the six-byte header, so nothing can be decided yet.
    QTest::newRow("too short") << QByteArray("\xAA\x55\xFF\x00", 4) << "" << false;
}

void TestDeviceVersion::swappedMarker()
{
    QFETCH(QByteArray, buffer);
    QFETCH(QString, version);
    QFETCH(bool, aa55Only);
    // Passing true lets the buffer take replies framed in either marker order.
    VersionReplyBuffer either(true);
    DeviceVersionInfo info;
    QCOMPARE(consumeVersionReply(either, buffer, &info), !version.isEmpty());
    if (!version.isEmpty())
        QCOMPARE(info.versionText(), version);
    // Without the option a reply framed 55 AA is noise.
    VersionReplyBuffer plain;
    QCOMPARE(consumeVersionReply(plain, buffer, nullptr), aa55Only);
}

// Noise never piles up in the buffer: only what may still become a frame
// waits there.
void TestDeviceVersion::noiseDoesNotPileUp()
{
    // 5000 bytes of 'x' are followed by the first 8 bytes of a reply; an 'x' can never start a
    // frame, so only those 8 bytes may remain.
    VersionReplyBuffer buffer(true);
    QByteArray bytes(5000, 'x');
    bytes.append(SimWire::deviceFrame(255, SimWire::le32(1)).left(8));
    QVERIFY(!consumeVersionReply(buffer, bytes, nullptr));
    QCOMPARE(buffer.pendingBytes(), bytes.right(8));
}

void TestDeviceVersion::loneTrailingMarkerIsKeptForTheRest()
{
    // A read that ends right after the reply's AA, behind ten bytes of stream
    // noise: the AA must survive the trim, or the reply is lost.
    const QByteArray reply = versionFrame(Sv::shortForm(251777));
    VersionReplyBuffer buffer;
    DeviceVersionInfo info;
    // Only the reply's first byte, its AA, arrives behind the noise; the ten noise bytes go and
    // the AA stays.
    QVERIFY(!consumeVersionReply(buffer, QByteArray(10, '\x33') + reply.left(1), &info));
    QCOMPARE(buffer.pendingBytes(), reply.left(1));
    // The rest of the frame completes the reply, and once it is taken the buffer is empty again.
    QVERIFY(consumeVersionReply(buffer, reply.mid(1), &info));
    QCOMPARE(info.version, 251777u);
    QVERIFY(buffer.pendingBytes().isEmpty());
}

void TestDeviceVersion::incompleteFrameWaitsForMore()
{
    const QByteArray reply = versionFrame(Sv::shortForm(251002, 7, 3));
    VersionReplyBuffer buffer;
    DeviceVersionInfo info;
    // The three noise bytes are dropped, and the first 12 reply bytes, including the whole header,
    // wait because the payload has not yet arrived.
    QVERIFY(!consumeVersionReply(buffer, QByteArray("xyz") + reply.left(12), &info));
    QCOMPARE(buffer.pendingBytes(), reply.left(12));
    // Three more bytes still leave the frame short of its declared length.
    QVERIFY(!consumeVersionReply(buffer, reply.mid(12, 3), &info));
    QVERIFY(consumeVersionReply(buffer, reply.mid(15), &info));
    QCOMPARE(info.version, 251002u);
    // shortForm's third argument becomes the board number, which is 3 here.
    QCOMPARE(info.boardNumber, quint16(3));
    // A new partial frame is kept, and clearReceiveBuffer then throws it away.
    QVERIFY(!consumeVersionReply(buffer, reply.left(5), &info));
    clearReceiveBuffer(buffer);
    QVERIFY(buffer.pendingBytes().isEmpty());
}

void TestDeviceVersion::secondReplyStaysInTheBuffer()
{
    const QByteArray first = versionFrame(Sv::shortForm(1111));
    const QByteArray second = versionFrame(Sv::shortForm(2222));
    VersionReplyBuffer buffer;
    DeviceVersionInfo info;
    // Parsing stops at the first complete reply and leaves the second frame pending, unchanged.
    QVERIFY(consumeVersionReply(buffer, first + second, &info));
    QCOMPARE(info.version, 1111u);
    QCOMPARE(buffer.pendingBytes(), second);
    // An empty read still parses what is already pending and gives the second version.
    QVERIFY(consumeVersionReply(buffer, QByteArray(), &info));
    QCOMPARE(info.version, 2222u);
}

// Each row gives a payload size, whether it is accepted, and the info word and board number
// expected in a record preset to 0xEE; fields past the end of the payload keep their preset.
void TestDeviceVersion::shortForms_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<quint32>("infoWord");
    QTest::addColumn<quint16>("boardNumber");
    // Three bytes cannot hold the 32-bit version, so the payload is rejected and the record keeps
    // version 1.
    QTest::newRow("3 bytes") << 3 << false << 0xEEu << quint16(0xEE);
    QTest::newRow("4 bytes: version only") << 4 << true << 0xEEu << quint16(0xEE);
    QTest::newRow("8 bytes: and the info word") << 8 << true << 0x55u << quint16(0xEE);
    QTest::newRow("10 bytes: and the board") << 10 << true << 0x55u << quint16(17);
    // Up to 249 bytes the payload still reads as the short form; the aggregate forms begin at 250.
    QTest::newRow("249 bytes: still short") << 249 << true << 0x55u << quint16(17);
}

void TestDeviceVersion::shortForms()
{
    QFETCH(int, size);
    QFETCH(bool, accepted);
    QFETCH(quint32, infoWord);
    QFETCH(quint16, boardNumber);
    // The simulator builds at least four bytes, and left() then cuts the result to the row's size,
    // which gives the 3-byte case.
    QByteArray payload = Sv::shortForm(250500, 0x55, 17, qMax(size, 4)).left(size);
    DeviceVersionInfo info;
    info.version = 1;
    info.infoWord = 0xEE;
    info.boardNumber = 0xEE;
    // A preset module version shows that the short form never touches module data.
    info.moduleVersions[0] = 42;
    QCOMPARE(parseVersionPayload(payload, &info), accepted);
    QCOMPARE(info.version, accepted ? 250500u : 1u);
    QCOMPARE(info.infoWord, infoWord);
    QCOMPARE(info.boardNumber, boardNumber);
    if (accepted)
        QCOMPARE(info.boardText, QString::number(boardNumber));
    QCOMPARE(info.moduleVersions[0], 42u); // untouched
    QCOMPARE(parseVersionPayload(payload, nullptr), accepted);
}

void TestDeviceVersion::identityForms()
{
    Sv::Identity id;
    id.version = 250321;
    id.infoWord = 0x01020304;
    id.boardNumber = 0;
    id.chipSerial = {0xDEADBEEF, 0x01234567, 0x89ABCDEF};
    id.boardNumber32 = 0x00C0FFEE;
    id.wordA = 0x1111;
    id.wordB = 0x2222;
    id.bytes = {1, 2, 3, 0xF4};
    id.wordC = 0x33333333;
    id.serialText = "  SN-58-TEXT  ";

    DeviceVersionInfo info;
    // Aggregate-only fields are preset so the parse can be shown to leave them alone, while
    // serialText must be cleared when the payload carries no text.
    info.chipSerials[0] = {9, 9, 9};
    info.moduleVersions[1] = 77;
    info.serialText = "old";
    QVERIFY(parseVersionPayload(Sv::identityForm(id, false), &info));
    QCOMPARE(info.version, 250321u);
    QCOMPARE(info.infoWord, 0x01020304u);
    // A board number of 0 leaves the board text empty rather than "0".
    QVERIFY(info.boardText.isEmpty()); // board number 0
    QCOMPARE(info.mainChipSerial, (ChipSerial{0xDEADBEEF, 0x01234567, 0x89ABCDEF}));
    QCOMPARE(info.boardNumber32, 0x00C0FFEEu);
    QCOMPARE(info.shortWordA, quint16(0x1111));
    QCOMPARE(info.shortWordB, quint16(0x2222));
    QCOMPARE(info.shortBytes, (std::array<quint8, 4>{1, 2, 3, 0xF4}));
    QCOMPARE(info.shortWordC, 0x33333333u);
    QVERIFY(info.serialText.isEmpty());
    QCOMPARE(info.chipSerials[0], (ChipSerial{9, 9, 9})); // kept
    QCOMPARE(info.moduleVersions[1], 77u);                // kept
    QVERIFY(!info.isAggregate);

    QVERIFY(parseVersionPayload(Sv::identityForm(id, true), &info));
    // The serial text is trimmed of the blanks around it.
    QCOMPARE(info.serialText, QByteArray("SN-58-TEXT"));
    // The text stops at the first zero byte.
    QByteArray payload = Sv::identityForm(id, true);
    // The text begins at byte 38 with two blanks and then "SN-58", so zeroing byte 38 + 6 (the
    // '8') ends it at "  SN-5", which trims to "SN-5".
    payload[38 + 6] = 0;
    QVERIFY(parseVersionPayload(payload, &info));
    QCOMPARE(info.serialText, QByteArray("SN-5"));
}

void TestDeviceVersion::aggregateForms()
{
    const Sv::Aggregate a = sampleAggregate();
    DeviceVersionInfo narrow;
    narrow.serialText = "stale";
    narrow.shortWordA = 5;
    // Stale values left in the record must be cleared by an aggregate parse.
    QVERIFY(parseVersionPayload(Sv::aggregateForm(a, false), &narrow));
    DeviceVersionInfo wide;
    QVERIFY(parseVersionPayload(Sv::aggregateForm(a, true), &wide));

    // The 250-byte form names the board by number, the 252-byte form by code.
    QCOMPARE(narrow.boardNumber, quint16(4321));
    QCOMPARE(narrow.boardText, QStringLiteral("4321"));
    QCOMPARE(narrow.boardNumber32, 4321u);
    // The wide form names the board by code, so both of its board number fields read 0.
    QCOMPARE(wide.boardNumber, quint16(0));
    QCOMPARE(wide.boardText, QStringLiteral("Q9"));
    QCOMPARE(wide.boardNumber32, 0u);

    // Every later field is the same in both: read two bytes further on in the wider one.
    for (const DeviceVersionInfo *info : {&narrow, &wide}) {
        QVERIFY(info->isAggregate);
        QCOMPARE(info->version, 251345u);
        QCOMPARE(info->infoWord, 0xA1B2C3D4u);
        for (int k = 0; k < 7; ++k)
            QCOMPARE(info->chipSerials[size_t(k)], (ChipSerial{0x1000u + k, 0x2000u + k, 0x3000u + k}));
        // The main chip serial is the last of the seven chip serials.
        QCOMPARE(info->mainChipSerial, info->chipSerials[6]);
        for (int k = 0; k < 6; ++k) {
            QCOMPARE(info->moduleVersions[size_t(k)], 250100u + k);
            QCOMPARE(info->moduleValues[size_t(k)], 0x100u + k);
            QCOMPARE(info->moduleCodes[size_t(k)], quint16(quint16('A' + k) | quint16('1' + k) << 8));
            QCOMPARE(info->moduleValues2[size_t(k)], 0x200u + k);
        }
        // The part number is trimmed of blanks, like the board code.
        QCOMPARE(info->partNumberText, QByteArray("PN-0001-XYZ"));
        for (int j = 0; j < 7; ++j)
            QCOMPARE(info->fcodes[size_t(j)], 0xF0000000u + j);
        QCOMPARE(info->calibrated, (std::array<quint8, 8>{1, 0, 2, 0, 3, 0, 9, 8}));
        QCOMPARE(info->handType, quint8(1));
        QCOMPARE(info->extendedFlag, quint8(5));
        QCOMPARE(info->blVersion, 0x00030002u);
        QVERIFY(info->serialText.isEmpty());
        // shortWordA, preset to 5 in the narrow record, reads 0 afterwards.
        QCOMPARE(info->shortWordA, quint16(0)); // the record starts afresh
    }
    // 251 bytes still read as the narrow form.
    DeviceVersionInfo odd;
    // Only 252 bytes or more select the wide form; a 251-byte payload is read with the 250-byte
    // layout and its last byte is ignored.
    QVERIFY(parseVersionPayload(Sv::aggregateForm(a, false) + QByteArray(1, '\0'), &odd));
    QCOMPARE(odd.boardNumber, quint16(4321));
    QCOMPARE(odd.blVersion, 0x00030002u);
}

void TestDeviceVersion::aggregateDetails()
{
    Sv::Aggregate a = sampleAggregate();
    // A hand type of 7 is not kept: it reads as 255, the unknown value, and replaces the preset 0.
    a.handType = 7;
    a.version = 251344; // below the version that carries the joint-parameter flag
    // The flag 1 is zeroed because the version is 251344, while the sample's version 251345 keeps
    // its flag of 5.
    a.extendedFlag = 1;
    DeviceVersionInfo info;
    info.handType = 0;
    QVERIFY(parseVersionPayload(Sv::aggregateForm(a, true), &info));
    QCOMPARE(info.handType, quint8(255));
    QCOMPARE(info.extendedFlag, quint8(0));

    // A hand type of 0 is kept as it is, and the narrow form reads it at the same place.
    a.handType = 0;
    QVERIFY(parseVersionPayload(Sv::aggregateForm(a, false), &info));
    QCOMPARE(info.handType, quint8(0));
}

void TestDeviceVersion::displayTexts()
{
    // Each of the three words prints as eight zero-padded upper-case hexadecimal digits, joined by
    // hyphens.
    QCOMPARE(chipSerialText({0x00AB, 0xFFFFFFFF, 0}), QStringLiteral("000000AB-FFFFFFFF-00000000"));
    QCOMPARE(moduleCodeText(0), QString());
    // Two printable bytes print as characters, low byte first: 'F' and then '3'.
    QCOMPARE(moduleCodeText(quint16('F' | '3' << 8)), QStringLiteral("F3"));
    // The bytes 0x05 and 0x01 are not printable, so the code prints as the decimal 261, which is
    // 0x0105.
    QCOMPARE(moduleCodeText(0x0105), QStringLiteral("261"));
    // A single byte that is not printable, here 0x7F, is enough to fall back to decimal.
    QCOMPARE(moduleCodeText(quint16('F' | 0x7F << 8)), QString::number('F' | 0x7F << 8));
    // A fault code prints as 0x followed by eight zero-padded upper-case hexadecimal digits.
    QCOMPARE(faultCodeText(0x3F0000), QStringLiteral("0x003F0000"));
    QCOMPARE(faultCodeText(0xABCDEF12), QStringLiteral("0xABCDEF12"));
    DeviceVersionInfo info;
    info.version = 251345;
    QCOMPARE(info.versionText(), QStringLiteral("251345"));
}

QTEST_GUILESS_MAIN(TestDeviceVersion)
#include "test_device_version.moc"
