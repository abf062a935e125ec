#include "link/Aa55FrameReader.h"
#include "sim/glove/SimWire.h"

#include <QtTest>

namespace {

// Frames built by the simulator's own frame code, so the reader is judged
// against an independent writer.
QByteArray frame(quint16 command, const QByteArray &payload)
{
    return SimWire::deviceFrame(command, payload);
}

QList<Aa55Frame> readAll(Aa55FrameReader &reader, const QList<QByteArray> &pieces)
{
    QList<Aa55Frame> frames;
    for (const QByteArray &piece : pieces) {
        reader.append(piece);
        Aa55Frame f;
        while (reader.next(&f))
            frames << f;
    }
    return frames;
}

} // namespace

class TestAa55FrameReader : public QObject
{
    Q_OBJECT
private slots:
    void everyCutPosition();
    void noiseCorruptionAndBounds_data();
    void noiseCorruptionAndBounds();
    void crcStartIsTheOwners();
    void partialFrameWaits();
    void textBetweenFramesKept();
    void endOfBytesAndHeadersPassedOver();
    void longStreamInSmallPieces();
    void headerCheckReadsSkipsAndRejects_data();
    void headerCheckReadsSkipsAndRejects();
};

// Two frames with noise between, cut into two pieces at every position (and
// into single bytes): the same two frames each time, nothing dropped but the
// noise.
void TestAa55FrameReader::everyCutPosition()
{
    const QByteArray a = frame(255, QByteArray("\x01\x02\x03\x04", 4));
    const QByteArray b = frame(30012, QByteArray(8, '\x55'));
    const QByteArray noise("\x00\xAA\x12", 3);
    const QByteArray stream = noise + a + noise + b;
    for (int cut = 0; cut <= stream.size(); ++cut) {
        Aa55FrameReader reader;
        const QList<Aa55Frame> frames = readAll(reader, {stream.left(cut), stream.mid(cut)});
        QCOMPARE(frames.size(), 2);
        QCOMPARE(frames[0].command, quint16(255));
        QCOMPARE(frames[0].payload, QByteArray("\x01\x02\x03\x04", 4));
        QCOMPARE(frames[1].command, quint16(30012));
        QCOMPARE(reader.resyncBytes(), quint64(2 * noise.size()));
        QCOMPARE(reader.crcFailures(), quint64(0));
        QCOMPARE(reader.bufferedBytes(), 0);
    }
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    Aa55FrameReader reader;
    QCOMPARE(readAll(reader, bytes).size(), 2);
}

void TestAa55FrameReader::noiseCorruptionAndBounds_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("maxPayload");
    QTest::addColumn<QList<int>>("commands");
    QTest::addColumn<int>("crcFailures");

    const QByteArray good1 = frame(1, "abc");
    const QByteArray good2 = frame(2, "defg");
    QByteArray badCrc = frame(3, "xyz");
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 0x01);
    QByteArray badPayload = frame(4, "1234");
    badPayload[7] = 'X';
    QTest::newRow("clean") << good1 + good2 << 1024 << QList<int>{1, 2} << 0;
    QTest::newRow("bad crc between") << good1 + badCrc + good2 << 1024 << QList<int>{1, 2} << 1;
    QTest::newRow("changed payload") << badPayload + good2 << 1024 << QList<int>{2} << 1;
    // A frame that holds a real frame: after the outer frame fails its CRC
    // (its length makes it swallow the inner one), the inner one is found.
    QByteArray outer = frame(5, QByteArray(4, 'o') + good1);
    outer[outer.size() - 2] = char(outer.at(outer.size() - 2) ^ 0x10);
    QTest::newRow("frame inside a corrupt frame") << outer << 1024 << QList<int>{1} << 1;
    // Announced length above the bound: skipped without waiting for it.
    QByteArray huge("\xAA\x55\x07\x00\xFF\xFF", 6);
    QTest::newRow("length above bound") << huge + good2 << 1024 << QList<int>{2} << 0;
    QTest::newRow("bound is the owner's") << frame(9, QByteArray(40, 'p')) + good1 << 16 << QList<int>{1} << 0;
    // A false marker whose length field is in bounds waits for its bytes;
    // one out of bounds is skipped at once.
    QTest::newRow("lone markers") << QByteArray("\xAA\xAA\x55\xAA", 4) + good1 << 64 << QList<int>{1} << 0;
    QTest::newRow("false marker, then stream goes on")
        << QByteArray("\xAA\x55\x00\x00\x08\x00", 6) + good1 + good2 << 1024 << QList<int>{1, 2} << 1;
    QTest::newRow("empty payload") << frame(7, QByteArray()) << 1024 << QList<int>{7} << 0;
}

void TestAa55FrameReader::noiseCorruptionAndBounds()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, maxPayload);
    QFETCH(QList<int>, commands);
    QFETCH(int, crcFailures);
    Aa55FrameReader::Limits limits;
    limits.maxPayload = maxPayload;
    Aa55FrameReader reader(limits);
    QList<int> seen;
    for (const Aa55Frame &f : readAll(reader, {stream}))
        seen << f.command;
    QCOMPARE(seen, commands);
    QCOMPARE(reader.crcFailures(), quint64(crcFailures));
    QCOMPARE(reader.frameCount(), quint64(commands.size()));
}

void TestAa55FrameReader::crcStartIsTheOwners()
{
    // Frames checked from start value 0 are refused by a reader that starts
    // from 1, and read by one that starts from 0.
    QByteArray f("\xAA\x55\x01\x00\x02\x00hi", 8);
    const quint32 crc0 = SimWire::crc32(0, f);
    f.append(char(crc0 & 0xFF)).append(char((crc0 >> 8) & 0xFF)).append(char((crc0 >> 16) & 0xFF)).append(char(crc0 >> 24));
    Aa55FrameReader one;
    QCOMPARE(readAll(one, {f}).size(), 0);
    Aa55FrameReader::Limits limits;
    limits.crcStart = 0;
    Aa55FrameReader zero(limits);
    QCOMPARE(readAll(zero, {f}).size(), 1);
}

void TestAa55FrameReader::partialFrameWaits()
{
    const QByteArray f = frame(255, QByteArray(20, 'v'));
    Aa55FrameReader reader;
    reader.append(QByteArray("junk") + f.left(2)); // ends right after the marker
    Aa55Frame out;
    QVERIFY(!reader.next(&out));
    QCOMPARE(reader.bufferedBytes(), 2);
    reader.append(f.mid(2, 10));
    QVERIFY(!reader.next(&out));
    reader.append(f.mid(12));
    QVERIFY(reader.next(&out));
    QCOMPARE(out.payload, QByteArray(20, 'v'));
    reader.append(f.left(5));
    reader.clear();
    QCOMPARE(reader.bufferedBytes(), 0);
    QCOMPARE(reader.frameCount(), quint64(1));
    reader.resetCounts();
    QCOMPARE(reader.frameCount(), quint64(0));
    QCOMPARE(reader.resyncBytes(), quint64(0));
}

void TestAa55FrameReader::textBetweenFramesKept()
{
    // A chip's answer amid a main board's stream, in pieces of three bytes.
    const QByteArray f1 = frame(10002, QByteArray(30, '\x11'));
    const QByteArray f2 = frame(10002, QByteArray(30, '\x22'));
    const QByteArray stream = f1 + "+VER:1.0\r\n" + f2 + "OK\r\n" + f1 + f2.left(9);
    QList<QByteArray> pieces;
    for (int i = 0; i < stream.size(); i += 3)
        pieces << stream.mid(i, 3);
    Aa55FrameReader::Limits limits;
    limits.keepResyncBytes = true;
    Aa55FrameReader reader(limits);
    const QList<Aa55Frame> frames = readAll(reader, pieces);
    QCOMPARE(frames.size(), 3);
    QCOMPARE(reader.takeResyncBytes(), QByteArray("+VER:1.0\r\nOK\r\n"));
    QVERIFY(reader.takeResyncBytes().isEmpty()); // taken once
    QCOMPARE(reader.bufferedBytes(), 9);         // the cut frame waits
    QCOMPARE(reader.resyncBytes(), quint64(14));

    // Dropping what was received drops the kept text too: text read before
    // never shows up after it.
    reader.clear();
    reader.append("stale");
    QVERIFY(!reader.next(nullptr)); // passed over, kept
    reader.clear();
    QVERIFY(reader.takeResyncBytes().isEmpty());
    reader.append(QByteArray("new") + f1);
    QVERIFY(reader.next(nullptr));
    QCOMPARE(reader.takeResyncBytes(), QByteArray("new"));

    // Without the option nothing is kept.
    Aa55FrameReader plain;
    QCOMPARE(readAll(plain, pieces).size(), 3);
    QVERIFY(plain.takeResyncBytes().isEmpty());
}

void TestAa55FrameReader::endOfBytesAndHeadersPassedOver()
{
    // A header found inside a frame cut by the start announces a frame that
    // would run past the end; the frame after it is whole.
    const QByteArray whole = frame(10002, QByteArray(30, '\x33'));
    const QByteArray bogus = QByteArrayLiteral("\xAA\x55\x01\x00\x00\x01"); // 256 payload bytes
    const QByteArray bytes = bogus + "OK\r\n" + whole + "tail";
    Aa55FrameReader::Limits limits;
    limits.keepResyncBytes = true;

    // Reading on: the header waits for bytes that never come.
    Aa55FrameReader waiting(limits);
    waiting.append(bytes);
    QVERIFY(!waiting.next(nullptr));
    QCOMPARE(waiting.bufferedBytes(), int(bytes.size()));
    // The owner passes over it: the whole frame is read.
    waiting.passOverOne();
    QVERIFY(waiting.next(nullptr));
    QCOMPARE(waiting.takeResyncBytes(), bogus + "OK\r\n");

    // At the end of the bytes nothing waits: every byte is in a frame or passed over.
    Aa55FrameReader finished(limits);
    finished.append(bytes + whole.left(20));
    finished.finish();
    QVERIFY(finished.next(nullptr));
    QCOMPARE(finished.takeResyncBytes(), bogus + "OK\r\n");
    QVERIFY(!finished.next(nullptr));
    QCOMPARE(finished.bufferedBytes(), 0);
    QCOMPARE(finished.takeResyncBytes(), "tail" + whole.left(20));
    QCOMPARE(finished.frameCount(), quint64(1));
    // After clear the reader waits again.
    finished.clear();
    finished.append(whole.left(20));
    QVERIFY(!finished.next(nullptr));
    QCOMPARE(finished.bufferedBytes(), 20);
}

void TestAa55FrameReader::longStreamInSmallPieces()
{
    // Many frames through the buffer's compaction: none lost or repeated.
    QByteArray stream;
    for (int i = 0; i < 3000; ++i)
        stream += frame(quint16(i), QByteArray(i % 97, char(i)));
    Aa55FrameReader reader;
    int expected = 0;
    for (int pos = 0; pos < stream.size(); pos += 37) {
        reader.append(stream.mid(pos, 37));
        Aa55Frame f;
        while (reader.next(&f)) {
            QCOMPARE(f.command, quint16(expected));
            QCOMPARE(f.payload.size(), expected % 97);
            ++expected;
        }
    }
    QCOMPARE(expected, 3000);
    QCOMPARE(reader.resyncBytes(), quint64(0));
}

namespace {

// An owner of ids 10..19 with a payload of exactly 4 bytes; other ids up to
// 64 payload bytes are someone else's; anything longer is wrong.
Aa55FrameReader::HeaderVerdict tensOfFour(quint16 command, int length)
{
    using V = Aa55FrameReader::HeaderVerdict;
    if (command >= 10 && command <= 19)
        return length == 4 ? V::Read : V::Reject;
    return length <= 64 ? V::Skip : V::Reject;
}

} // namespace

void TestAa55FrameReader::headerCheckReadsSkipsAndRejects_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<int>>("commands");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<int>("rejected");
    QTest::addColumn<int>("crcFailures");

    const QByteArray mine = frame(11, "abcd");
    const QByteArray other = frame(200, QByteArray(30, '\x33'));
    QByteArray otherCorrupt = other;
    otherCorrupt[10] = char(otherCorrupt.at(10) ^ 0x01);
    QByteArray mineCorrupt = frame(12, "wxyz");
    mineCorrupt[7] = 'Q';
    QTest::newRow("mine and another's") << other + mine + other << QList<int>{11} << 2 << 0 << 0;
    // Another's frame holding what looks like one of mine is passed over whole.
    QTest::newRow("mine inside another's") << frame(201, mine) + mine << QList<int>{11} << 1 << 0 << 0;
    QTest::newRow("wrong length of mine") << frame(13, "abc") + mine << QList<int>{11} << 0 << 1 << 0;
    QTest::newRow("another's too long") << frame(300, QByteArray(65, 'x')) + mine << QList<int>{11} << 0 << 1 << 0;
    // A corrupt frame of another's is noise, not a CRC failure of the owner's.
    QTest::newRow("another's corrupt") << otherCorrupt + mine << QList<int>{11} << 0 << 0 << 0;
    QTest::newRow("mine corrupt") << mineCorrupt + mine << QList<int>{11} << 0 << 0 << 1;
    // A rejected header whose last length byte is AA: that byte starts the next frame.
    QTest::newRow("length byte starts a frame")
        << QByteArray("\xAA\x55\x0B\x00\x00", 5) + mine << QList<int>{11} << 0 << 1 << 0;
}

void TestAa55FrameReader::headerCheckReadsSkipsAndRejects()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<int>, commands);
    QFETCH(int, skipped);
    QFETCH(int, rejected);
    QFETCH(int, crcFailures);
    Aa55FrameReader::Limits limits;
    limits.headerCheck = &tensOfFour;
    // Whole and byte by byte: the same verdicts.
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    for (const QList<QByteArray> &pieces : {QList<QByteArray>{stream}, bytes}) {
        Aa55FrameReader reader(limits);
        QList<int> seen;
        for (const Aa55Frame &f : readAll(reader, pieces))
            seen << f.command;
        QCOMPARE(seen, commands);
        QCOMPARE(reader.skippedFrames(), quint64(skipped));
        QCOMPARE(reader.rejectedHeaders(), quint64(rejected));
        QCOMPARE(reader.crcFailures(), quint64(crcFailures));
        QCOMPARE(reader.bufferedBytes(), 0);
    }
}

QTEST_GUILESS_MAIN(TestAa55FrameReader)
#include "test_aa55_frame_reader.moc"
