/*
 * Tests the link layer's frame code: the table-driven CRC-32 against the simulator's bitwise one
 * and fixed values, the byte layout of the fixed, command, program and AA 55 frames, and
 * Aa55FrameReader. The reader is fed one byte at a time through parseAll on good frames, noise,
 * bad lengths and bad CRCs. Each frame checked here ends in a 4-byte little-endian CRC, started
 * from 1 over the bytes before it, which storedCrc reads back. The parser cases are data-driven:
 * each row gives the command, result and detail words of each reply expected.
 */
#include "link/Crc32.h"
#include "link/Frames.h"
#include "sim/glove/SimWire.h"

#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

namespace {

// The simulator's CRC works bit by bit, as the CRC is defined: the oracle
// for the table-driven one.
quint32 bitwiseCrc(quint32 crc, const QByteArray &data)
{
    return SimWire::crc32(crc, data);
}

QByteArray hex(const char *text)
{
    // Blanks are removed first, so byte strings can be written with spaces between bytes.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

quint32 storedCrc(const QByteArray &frame)
{
    // Reads the last 4 bytes of a frame as a little-endian word, where the frames here keep their
    // CRC.
    return qFromLittleEndian<quint32>(frame.constData() + frame.size() - 4);
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// The replies in bytes that arrive one at a time, as a worker reads them.
QList<ReplyFrame> parseAll(Aa55FrameReader &reader, const QByteArray &bytes)
{
    // Appends one byte at a time and drains every complete frame after each one, so the reader
    // must keep its state across partial input. The caller owns the reader, so a test can carry it
    // across calls.
    QList<ReplyFrame> frames;
    for (char c : bytes) {
        reader.append(&c, 1);
        Aa55Frame frame;
        while (reader.next(&frame))
            frames << toReplyFrame(frame);
    }
    return frames;
}

} // namespace

class TestFrames : public QObject
{
    Q_OBJECT
private slots:
    void crcCheckValues();
    void crcMatchesTheBitwiseDefinition();
    void fixedFramesAreByteExact();
    void commandFrameLayout();
    void programPacketLayout();
    void aa55FrameLayout();
    void parserCases_data();
    void parserCases();
    void clearDiscardsPartialFrame();
};

void TestFrames::crcCheckValues()
{
    // Starting values 1 and 0 give different registers. Empty input returns the start value
    // unchanged, and updating byte by byte gives the same register as one call.
    QCOMPARE(crc32Update(1, QByteArrayLiteral("abc")), 0xCBA7F2E7u);
    QCOMPARE(crc32Update(0, QByteArrayLiteral("abc")), 0xCA6598D0u);
    QCOMPARE(crc32Update(0x12345678u, nullptr, 0), 0x12345678u);
    QCOMPARE(crc32Update(7, QByteArray()), 7u);
    quint32 crc = 1;
    for (char c : QByteArrayLiteral("abc"))
        crc = crc32UpdateByte(crc, quint8(c));
    QCOMPARE(crc, 0xCBA7F2E7u);
}

void TestFrames::crcMatchesTheBitwiseDefinition()
{
    // Every length around the 8-byte fold, at every alignment, from several starts.
    QRandomGenerator rng(20240611);
    QByteArray data(300, '\0');
    for (char &c : data)
        c = char(rng.bounded(256));
    // Starts include 0, 1, all ones and one other value, each run over every slice and over the
    // whole data.
    for (quint32 start : {0u, 1u, 0xFFFFFFFFu, 0xDEADBEEFu}) {
        for (int offset = 0; offset < 8; ++offset) {
            for (int length = 0; length <= 40; ++length) {
                const QByteArray slice = data.mid(offset, length);
                QCOMPARE(crc32Update(start, slice), bitwiseCrc(start, slice));
            }
        }
        QCOMPARE(crc32Update(start, data), bitwiseCrc(start, data));
    }
    // Splitting the input anywhere and chaining gives the same register.
    const quint32 whole = crc32Update(1, data);
    // The cuts at 7, 8 and 9 sit around the 8-byte fold, and 1 and 299 sit at the ends.
    for (int cut : {1, 7, 8, 9, 150, 299})
        QCOMPARE(crc32Update(crc32Update(1, data.left(cut)), data.mid(cut)), whole);
}

void TestFrames::fixedFramesAreByteExact()
{
    // 34 bytes: a 6-byte header, a 24-byte payload, and a CRC over the first 30 bytes.
    const QByteArray boot = hex("55 AA BB 88 18 00 00 00 C8 42 00 00 48 43 2C 01 00 00 90 01 00 00 F4 01 00 00 58 02 00 00 40 97 46 6A");
    QCOMPARE(enterBootLoaderFrame(), boot);
    QCOMPARE(storedCrc(boot), crc32Update(1, boot.left(30)));

    QByteArray exit = hex("55 AA B8 88 18 00") + QByteArray(24, '\0') + hex("59 B4 81 93");
    QCOMPARE(passthroughExitFrame, exit);
    QCOMPARE(passthroughExitFrame.size(), 34);
    QCOMPARE(storedCrc(exit), crc32Update(1, exit.left(30)));
    // With 0.0f and the remaining arguments left out, the select frame equals the fixed exit
    // frame, so left-out arguments give zero bytes.
    QCOMPARE(buildCommandFrame(DeviceCommand::PassthroughSelect, 0.0f), exit);

    QCOMPARE(bootHandshakeString(), QByteArrayLiteral("TF85GYB_ZPRSDGYB"));
    QCOMPARE(bootHandshakeString().size(), 16);
}

void TestFrames::commandFrameLayout()
{
    // Command frame: 55 AA, the 16-bit command, length 0x0018 = 24, 24 payload bytes and the CRC,
    // 6 + 24 + 4 = 34 bytes. A version query has an all-zero payload.
    const QByteArray version = buildCommandFrame(DeviceCommand::VersionQuery);
    QCOMPARE(version.size(), 34);
    QVERIFY(version.startsWith(hex("55 AA 01 00 18 00")));
    QCOMPARE(version.mid(6, 24), QByteArray(24, '\0'));
    QCOMPARE(storedCrc(version), crc32Update(1, version.left(30)));

    // Floats are IEEE-754 little-endian, the words little-endian in their slots.
    const QByteArray select = buildCommandFrame(DeviceCommand::PassthroughSelect, 12.0f, -1.5f, 0x01020304u, 5, 6,
                                                0xA0B0C0D0u);
    QCOMPARE(select.mid(0, 6), hex("55 AA B8 88 18 00"));
    QCOMPARE(select.mid(6, 4), hex("00 00 40 41"));
    QCOMPARE(select.mid(10, 4), hex("00 00 C0 BF"));
    QCOMPARE(select.mid(14, 16), hex("04 03 02 01 05 00 00 00 06 00 00 00 D0 C0 B0 A0"));
    QCOMPARE(storedCrc(select), crc32Update(1, select.left(30)));

    const QByteArray resume = buildCommandFrame(DeviceCommand::PcStreamControl, 10000.0f);
    QCOMPARE(resume.mid(2, 2), hex("03 00"));
    // 10000.0f is 0x461C4000, stored as 00 40 1C 46.
    QCOMPARE(resume.mid(6, 4), hex("00 40 1C 46"));
}

void TestFrames::programPacketLayout()
{
    QByteArray data(100, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i + 1);
    // The length field 0x0407 = 1031 = 1024 data bytes + 4-byte address + 2-byte length + 1 flag
    // byte. The address is at 1030, the data length (100 = 0x64) at 1034, the flag at 1036, and
    // the CRC over the first 1037 bytes, 1041 bytes in all.
    const QByteArray packet = buildProgramPacket(kProgramPacketCommand, 0, 0x00012400u, 100, data.constData());
    QCOMPARE(packet.size(), 1041);
    QCOMPARE(packet.left(6), hex("55 AA 27 00 07 04"));
    QCOMPARE(packet.mid(6, 100), data);
    QCOMPARE(packet.mid(106, 1030 - 106), QByteArray(1030 - 106, '\0'));
    QCOMPARE(packet.mid(1030, 4), hex("00 24 01 00"));
    QCOMPARE(packet.mid(1034, 2), hex("64 00"));
    QCOMPARE(packet.at(1036), char(0));
    QCOMPARE(storedCrc(packet), crc32Update(1, packet.left(1037)));

    // Without data, or with length 0, the data area stays zero; the flag lands at 1036.
    const QByteArray empty = buildProgramPacket(kProgramPacketCommand, 0x5A, 0, 100, nullptr);
    QCOMPARE(empty.mid(6, 1024), QByteArray(1024, '\0'));
    QCOMPARE(empty.mid(1034, 2), hex("64 00"));
    QCOMPARE(empty.at(1036), char(0x5A));
    const QByteArray none = buildProgramPacket(kProgramPacketCommand, 0, 0, 0, data.constData());
    QCOMPARE(none.mid(6, 1024), QByteArray(1024, '\0'));

    const QByteArray full(1024, char(0xEE));
    QCOMPARE(buildProgramPacket(kProgramPacketCommand, 0, 0, 1024, full.constData()).mid(6, 1024), full);
}

void TestFrames::aa55FrameLayout()
{
    // AA 55, the command as a little-endian word (0x1234 gives 34 12), a 16-bit length, the
    // payload and the CRC. An empty payload gives 6 + 4 = 10 bytes.
    const QByteArray frame = buildAa55Frame(0x1234, hex("01 02 03"));
    QCOMPARE(frame.size(), 13);
    QCOMPARE(frame.left(9), hex("AA 55 34 12 03 00 01 02 03"));
    QCOMPARE(storedCrc(frame), crc32Update(1, frame.left(9)));
    QCOMPARE(buildAa55Frame(7, QByteArray()).size(), 10);
    // The host's frames of the same layout begin 55 AA; the simulator's own
    // frame code must read the same bytes.
    const QByteArray host = buildHostFrame(10030, hex("01 00 01 00 2A 00 00 00"));
    QCOMPARE(host.left(14), hex("55 AA 2E 27 08 00 01 00 01 00 2A 00 00 00"));
    QCOMPARE(host, SimWire::hostFrame(10030, hex("01 00 01 00 2A 00 00 00")));
}

void TestFrames::parserCases_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<quint16>>("commands");
    QTest::addColumn<QList<quint32>>("results");
    QTest::addColumn<QList<quint32>>("details");

    // The Ack rows expect command 100, with the first payload word as result and the second as
    // detail.
    const QByteArray ack = buildAa55Frame(ReplyCommand::Ack, le32(16) + le32(0x12345678));
    QTest::newRow("ack with 8 bytes") << ack << QList<quint16>{100} << QList<quint32>{16} << QList<quint32>{0x12345678};
    QTest::newRow("ack with 4 bytes reads no words")
        << buildAa55Frame(ReplyCommand::Ack, le32(16)) << QList<quint16>{100} << QList<quint32>{0} << QList<quint32>{0};
    // ProgramAck (30013) takes only the second word as detail; the first word, 9, is not kept as
    // the result.
    QTest::newRow("program ack: detail only")
        << buildAa55Frame(ReplyCommand::ProgramAck, le32(9) + le32(0x00010400) + hex("FF"))
        << QList<quint16>{30013} << QList<quint32>{0} << QList<quint32>{0x00010400};
    QTest::newRow("crc answer: detail only")
        << buildAa55Frame(ReplyCommand::CrcAnswer, le32(1) + le32(0xCAFEF00D)) << QList<quint16>{30012}
        << QList<quint32>{0} << QList<quint32>{0xCAFEF00D};
    QTest::newRow("other command: no words")
        << buildAa55Frame(255, le32(16) + le32(5)) << QList<quint16>{255} << QList<quint32>{0} << QList<quint32>{0};
    // A stray AA before the frame: the reader must start again at the next AA instead of losing
    // the frame.
    QTest::newRow("AA AA 55 starts at the second AA")
        << hex("AA") + ack << QList<quint16>{100} << QList<quint32>{16} << QList<quint32>{0x12345678};
    QTest::newRow("noise before and between")
        << hex("00 55 AA 13 AA 01") + ack + hex("55 55 AA") + ack << QList<quint16>{100, 100} << QList<quint32>{16, 16}
        << QList<quint32>{0x12345678, 0x12345678};

    // A length of 0 or 1024 ends the frame at the length field; the frame
    // behind it is found.
    QByteArray zeroLength = hex("AA 55 64 00 00 00") + ack;
    QTest::newRow("length 0 dropped") << zeroLength << QList<quint16>{100} << QList<quint32>{16}
                                      << QList<quint32>{0x12345678};
    // A 1024-byte payload goes over kReplyFrameLimits, while 1023 bytes are accepted.
    QByteArray longFrame = buildAa55Frame(ReplyCommand::Ack, QByteArray(1024, '\x11'));
    QTest::newRow("length 1024 dropped") << longFrame + ack << QList<quint16>{100} << QList<quint32>{16}
                                         << QList<quint32>{0x12345678};
    QTest::newRow("length 1023 accepted")
        << buildAa55Frame(0x4321, QByteArray(1023, '\x22')) << QList<quint16>{0x4321} << QList<quint32>{0}
        << QList<quint32>{0};

    QByteArray badCrc = ack;
    // Flips one bit in the third CRC byte, so only the CRC check can reject the frame.
    badCrc[badCrc.size() - 2] = char(badCrc.at(badCrc.size() - 2) ^ 0x01);
    QTest::newRow("bad crc then good frame") << badCrc + ack << QList<quint16>{100} << QList<quint32>{16}
                                             << QList<quint32>{0x12345678};
    // A rejected frame is searched again for a frame start inside it.
    QByteArray hidden = buildAa55Frame(0x0101, ack);
    // The outer frame carries a whole ack as its payload, and its CRC is spoiled. The reader must
    // find the inner ack and then the one after the outer frame.
    hidden[hidden.size() - 1] = char(hidden.at(hidden.size() - 1) ^ 0x80);
    QTest::newRow("frame inside a rejected frame is found")
        << hidden + ack << QList<quint16>{100, 100} << QList<quint32>{16, 16}
        << QList<quint32>{0x12345678, 0x12345678};
}

void TestFrames::parserCases()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<quint16>, commands);
    QFETCH(QList<quint32>, results);
    QFETCH(QList<quint32>, details);

    // Replies are read with kReplyFrameLimits, the limits the length rows above probe.
    Aa55FrameReader reader(kReplyFrameLimits);
    const QList<ReplyFrame> frames = parseAll(reader, input);
    QCOMPARE(frames.size(), commands.size());
    for (int i = 0; i < frames.size(); ++i) {
        QCOMPARE(frames[i].command, commands[i]);
        QCOMPARE(frames[i].result, results[i]);
        QCOMPARE(frames[i].detail, details[i]);
    }
    if (!frames.isEmpty()) {
        // The payload is the frame's payload bytes, whatever came before.
        const QByteArray last = input.right(frames.last().payload.size() + 4).left(frames.last().payload.size());
        QCOMPARE(frames.last().payload, last);
    }
}

void TestFrames::clearDiscardsPartialFrame()
{
    Aa55FrameReader reader(kReplyFrameLimits);
    // The ack is 6 + 8 + 4 = 18 bytes, so the first 9 bytes are the header and part of the
    // payload.
    const QByteArray ack = buildAa55Frame(ReplyCommand::Ack, le32(16) + le32(1));
    QVERIFY(parseAll(reader, ack.left(9)).isEmpty());
    reader.clear();
    // After clear the tail alone has no frame start, so nothing comes out. A whole frame after it
    // still parses.
    QVERIFY(parseAll(reader, ack.mid(9)).isEmpty());
    QCOMPARE(parseAll(reader, ack).size(), 1);
    // Without the clear the same tail would complete the frame.
    Aa55FrameReader other(kReplyFrameLimits);
    QVERIFY(parseAll(other, ack.left(9)).isEmpty());
    QCOMPARE(parseAll(other, ack.mid(9)).size(), 1);
}

QTEST_GUILESS_MAIN(TestFrames)
#include "test_frames.moc"
