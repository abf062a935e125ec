// The MAG_HAND stream parser and the frame records: frames cut out of chunks
// of any size, the link statistics (CRC failures, field errors, dropped
// bytes, lost frames by the counter, the frame interval), the two
// time-synchronisation replies, and the texts and display values made from
// a frame. Every frame is built with the simulator's own frame code.

#include "sim/glove/SimWire.h"
#include "stream/MagHandStreamParser.h"
#include "stream/StreamFrames.h"

#include <QtTest>

namespace {

// Fields of the simulated payload that the tests vary; the voltage and IMU blocks always hold the
// fixed pattern that magPayload writes.
struct MagFields
{
    quint32 timeMs = 0;
    quint16 timeCnt = 0;
    quint64 tail = 0; // bytes 212..219
    // Written as raw 16-bit words at offsets 220 and 222, so negative values round-trip through
    // the quint16 cast in magPayload.
    qint16 reserved1 = 0;
    qint16 reserved2 = 0;
};

// Voltage i holds 100 * i - 2000, IMU value i holds 3 - 7 * i.
QByteArray magPayload(const MagFields &f, int size = 224)
{
    // Lays out 4 + 2 bytes of time, 54 voltages (108 bytes) and 49 IMU values (98 bytes), which
    // puts the tail at offset 212; with 8 + 2 + 2 more bytes the natural size is exactly 224.
    QByteArray p = SimWire::le32(f.timeMs) + SimWire::le16(f.timeCnt);
    for (int i = 0; i < 54; ++i)
        p += SimWire::le16(quint16(qint16(100 * i - 2000)));
    for (int i = 0; i < 49; ++i)
        p += SimWire::le16(quint16(qint16(3 - 7 * i)));
    p += SimWire::le64(f.tail) + SimWire::le16(quint16(f.reserved1)) + SimWire::le16(quint16(f.reserved2));
    // Pads with zeros or truncates to the requested size, so a caller can ask for payloads shorter
    // or longer than 224 bytes; every caller here keeps the default.
    p.resize(size, '\0');
    return p;
}

QByteArray magFrame(const MagFields &f)
{
    // Id 10002 is the id whose frames the parser decodes into MagHandFrame; the frame ends in the
    // CRC word that crcOfBytes checks.
    return SimWire::deviceFrame(10002, magPayload(f));
}

// Sets only the counter and the millisecond time, which are all the loss and interval tests vary.
QByteArray magFrame(quint16 counter, quint32 timeMs)
{
    MagFields f;
    f.timeCnt = counter;
    f.timeMs = timeMs;
    return magFrame(f);
}

// A frame header with any announced length, payload and CRC as given.
QByteArray rawFrame(quint16 id, quint16 length, const QByteArray &body)
{
    // No CRC is computed: body is taken verbatim as payload plus CRC bytes, so the announced
    // length need not match what follows, which is how the malformed rows forge bad headers.
    return QByteArray("\xAA\x55", 2) + SimWire::le16(id) + SimWire::le16(length) + body;
}

QList<QByteArray> singleBytes(const QByteArray &stream)
{
    // One chunk per byte, so every header, length and CRC field crosses a feed boundary.
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    return bytes;
}

// Results gathered over several feeds: the lists accumulate, while stats holds the snapshot
// returned with the last chunk.
struct Fed
{
    QList<MagHandFrame> frames;
    QList<TimeSyncMeasureReply> replies;
    QList<TimeSyncReadback> readbacks;
    MagHandStreamStats stats;
};

Fed feedAll(MagHandStreamParser &parser, const QList<QByteArray> &chunks)
{
    Fed fed;
    for (const QByteArray &chunk : chunks) {
        const MagHandFeedResult r = parser.feed(chunk);
        fed.frames += r.frames;
        fed.replies += r.measureReplies;
        fed.readbacks += r.readbacks;
        // Overwritten rather than summed, since each result already carries the parser's running
        // totals (rxBytes after three chunks equals the whole frame).
        fed.stats = r.stats;
    }
    return fed;
}

} // namespace

// Each slot builds its own parser, so counters never leak from one case into another.
class TestMagHandParser : public QObject
{
    Q_OBJECT
private slots:
    void frameSplitAnywhereDecodesOnce();
    void decodedFieldsAndTail();
    void malformedInput_data();
    void malformedInput();
    void lossByCounter_data();
    void lossByCounter();
    void frameIntervals();
    void timeSyncReplies();
    void resetForgetsEverything();
    void crcOfBytes();
    void texts();
    void displayValues();
    void counterTail();
};

void TestMagHandParser::frameSplitAnywhereDecodesOnce()
{
    MagFields f;
    f.timeMs = 123456;
    f.timeCnt = 42;
    f.tail = 1700000000123456ULL;
    const QByteArray frame = magFrame(f);
    // Cuts at 0, 7, 14 and so on up to the frame size; near the end frame.mid returns empty
    // chunks, which must neither emit a frame nor change rxBytes.
    for (int cut = 0; cut <= frame.size(); cut += 7) {
        MagHandStreamParser parser;
        const Fed fed = feedAll(parser, {frame.left(cut), frame.mid(cut, 3), frame.mid(cut + 3)});
        QCOMPARE(fed.frames.size(), 1);
        QCOMPARE(fed.frames[0].timeCnt, quint16(42));
        QCOMPARE(fed.stats.successCount, quint64(1));
        // rxBytes counts every byte fed, so it equals the frame size whatever the split.
        QCOMPARE(fed.stats.rxBytes, quint64(frame.size()));
    }
    MagHandStreamParser parser;
    // Two frames back to back, byte by byte: the second header must be found right after the first
    // CRC with nothing dropped.
    const Fed fed = feedAll(parser, singleBytes(frame + frame));
    QCOMPARE(fed.frames.size(), 2);
    QCOMPARE(fed.stats.successCount, quint64(2));
    QCOMPARE(fed.stats.resyncDropBytes, quint64(0));
    QCOMPARE(fed.stats.crcFailCount, quint64(0));
}

void TestMagHandParser::decodedFieldsAndTail()
{
    MagFields f;
    // High bit set and the counter at its maximum check that neither field is read as signed or
    // narrowed.
    f.timeMs = 0xFEDCBA98u;
    f.timeCnt = 65535;
    f.tail = 1700000000000000ULL; // low 16 bits 0x4000
    f.reserved1 = -5;
    f.reserved2 = 321;
    const QByteArray frame = magFrame(f);
    MagHandStreamParser parser;
    const Fed fed = feedAll(parser, {frame});
    QCOMPARE(fed.frames.size(), 1);
    const MagHandFrame &m = fed.frames[0];
    QCOMPARE(m.timeMs, 0xFEDCBA98u);
    QCOMPARE(m.timeCnt, quint16(65535));
    QCOMPARE(m.voltages.size(), 54);
    QCOMPARE(m.voltages.first(), qint16(-2000));
    QCOMPARE(m.voltages.last(), qint16(100 * 53 - 2000));
    QCOMPARE(m.imu.size(), 49);
    QCOMPARE(m.imu.first(), qint16(3));
    QCOMPARE(m.imu.last(), qint16(3 - 7 * 48));
    QCOMPARE(m.timeUs, 1700000000000000ULL);
    // batteryMv is the tail's low 16 bits: the tail is little-endian, so its first two bytes at
    // offset 212 are those bits, the same place counterTail reads the battery from.
    QCOMPARE(m.batteryMv, quint16(0x4000));
    // -5 was written as the word 0xFFFB and must come back signed.
    QCOMPARE(m.reserved, (QList<qint16>{-5, 321}));
    // The parser keeps the received CRC word, the frame's last four bytes.
    QCOMPARE(m.crc, SimWire::readLe32(frame, frame.size() - 4));
    QCOMPARE(fed.stats.lastCnt, quint16(65535));
    QVERIFY(fed.stats.lastCntValid && fed.stats.lastTimeValid);
}

void TestMagHandParser::malformedInput_data()
{
    // Expected counts per row; rxBytes and zero loss are checked for every row as well.
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("crcFail");
    QTest::addColumn<int>("fieldErrors");
    QTest::addColumn<int>("resyncDrop"); // -1: not checked

    const QByteArray good = magFrame(7, 1000);
    QByteArray badCrc = magFrame(8, 1008);
    // Flipping one bit well inside the frame keeps the header valid, so only the CRC check can
    // reject it.
    badCrc[100] = char(badCrc.at(100) ^ 0x40);
    // The stray AA looks like a sync byte; the parser must drop exactly that one byte and still
    // find the header behind it.
    QTest::newRow("stray AA before a header") << QByteArray(1, '\xAA') + good << 1 << 0 << 0 << 1;
    QTest::newRow("noise between frames") << good + QByteArray("\x01\x02\x03", 3) + good << 2 << 0 << 0 << 3;
    // A stream frame must announce 224 bytes; 223 is one short and a field error, even though 227
    // bytes (223 plus a CRC) follow.
    QTest::newRow("length 223") << rawFrame(10002, 223, QByteArray(227, '\x11')) + good << 1 << 0 << 1 << -1;
    // The length's high byte AA starts the next frame.
    QTest::newRow("length 0xAA00") << rawFrame(10002, 0xAA00, QByteArray()).chopped(1) + good << 1 << 0 << 1 << -1;
    QTest::newRow("touch frame passed over")
        << SimWire::deviceFrame(20001, QByteArray(104, '\x22')) + good << 1 << 0 << 0 << 0;
    // An unknown id announcing 5000 bytes is a field error, while the 4096-byte frame in the next
    // row is skipped cleanly.
    QTest::newRow("unknown id, length 5000") << rawFrame(30000, 5000, QByteArray()) + good << 1 << 0 << 1 << -1;
    QTest::newRow("unknown id, length 4096 passed over")
        << SimWire::deviceFrame(30000, QByteArray(4096, '\x05')) + good << 1 << 0 << 0 << 0;
    QTest::newRow("corrupt frame") << badCrc + good << 1 << 1 << 0 << -1;
    QTest::newRow("reply of wrong length")
        << SimWire::deviceFrame(10031, QByteArray(31, '\0')) + good << 1 << 0 << 1 << -1;
}

void TestMagHandParser::malformedInput()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, frames);
    QFETCH(int, crcFail);
    QFETCH(int, fieldErrors);
    QFETCH(int, resyncDrop);
    // Each row runs twice, whole and byte by byte, and both runs must give the same counts.
    for (const QList<QByteArray> &chunks : {QList<QByteArray>{stream}, singleBytes(stream)}) {
        MagHandStreamParser parser;
        const Fed fed = feedAll(parser, chunks);
        QCOMPARE(fed.frames.size(), frames);
        QCOMPARE(fed.stats.successCount, quint64(frames));
        QCOMPARE(fed.stats.crcFailCount, quint64(crcFail));
        QCOMPARE(fed.stats.fieldErrorCount, quint64(fieldErrors));
        if (resyncDrop >= 0)
            QCOMPARE(fed.stats.resyncDropBytes, quint64(resyncDrop));
        // Every byte counts as received, dropped noise and rejected frames included.
        QCOMPARE(fed.stats.rxBytes, quint64(stream.size()));
        // The good frames in each row either stand alone or repeat counter 7, so no loss may be
        // reported.
        QCOMPARE(fed.stats.packetLossCount, quint64(0));
    }
}

void TestMagHandParser::lossByCounter_data()
{
    QTest::addColumn<QList<int>>("counters");
    QTest::addColumn<int>("lost");
    // Loss is the number of counters skipped modulo 2^16: 11 to 14 skips 12 and 13.
    QTest::newRow("gap of two") << QList<int>{10, 11, 14} << 2;
    QTest::newRow("wrap") << QList<int>{65534, 65535, 0, 1} << 0;
    // 65535 to 2 skips 0 and 1.
    QTest::newRow("wrap with a gap") << QList<int>{65535, 2} << 2;
    // A repeated counter counts nothing, not 65535.
    QTest::newRow("repeated counter") << QList<int>{5, 5, 6} << 0;
    // A step back counts as a forward wrap: (98 - 100 - 1) mod 65536 = 65533.
    QTest::newRow("step back by 2") << QList<int>{100, 98} << 65533;
    QTest::newRow("single frame") << QList<int>{9} << 0;
}

void TestMagHandParser::lossByCounter()
{
    QFETCH(QList<int>, counters);
    QFETCH(int, lost);
    QByteArray stream;
    for (int i = 0; i < counters.size(); ++i)
        stream += magFrame(quint16(counters[i]), quint32(8 * i));
    MagHandStreamParser parser;
    const Fed fed = feedAll(parser, {stream});
    QCOMPARE(fed.stats.packetLossCount, quint64(lost));
    QCOMPARE(fed.stats.successCount, quint64(counters.size()));
    // lastCnt follows the latest frame even after a step back.
    QCOMPARE(int(fed.stats.lastCnt), counters.last());
}

void TestMagHandParser::frameIntervals()
{
    MagHandStreamParser parser;
    // One frame gives a time but no interval yet.
    Fed fed = feedAll(parser, {magFrame(0, 1000)});
    QVERIFY(!fed.stats.intervalValid);
    // Stats persist across feeds, so the intervals are 1000 to 1008, 1008 to 1017 and 1017 to
    // 1025: 8, 9 and 8 ms.
    fed = feedAll(parser, {magFrame(1, 1008) + magFrame(2, 1017) + magFrame(3, 1025)});
    QVERIFY(fed.stats.intervalValid);
    QCOMPARE(fed.stats.minIntervalMs, 8u);
    QCOMPARE(fed.stats.maxIntervalMs, 9u);
    QCOMPARE(fed.stats.lastTimeMs, 1025u);

    // The device's millisecond clock wraps at 2^32.
    MagHandStreamParser wrap;
    // From 0xFFFFFFFC it is 4 ms to reach 2^32, plus 5: an interval of 9.
    fed = feedAll(wrap, {magFrame(0, 0xFFFFFFFCu) + magFrame(1, 5)});
    QCOMPARE(fed.stats.minIntervalMs, 9u);
    QCOMPARE(fed.stats.maxIntervalMs, 9u);
}

void TestMagHandParser::timeSyncReplies()
{
    // Measure reply: version, status, seq, then t1 echo, t2 and t3 as 64-bit values, 32 bytes in
    // all.
    const QByteArray measure = SimWire::le16(1) + SimWire::le16(0) + SimWire::le32(77) + SimWire::le64(1000)
                               + SimWire::le64(5000) + SimWire::le64(5100);
    // Read-back, 48 bytes: version, status, seq, flag, a 0xFFFF word, the offset echo in two's
    // complement, a 0x1111 word, the rtt echo in 32 bits, a 0x2222 word and the device time last;
    // the test checks none of the three filler values.
    const QByteArray readback = SimWire::le16(1) + SimWire::le16(2) + SimWire::le32(78) + SimWire::le16(1)
                                + SimWire::le16(0xFFFF) + SimWire::le64(quint64(qint64(-3850)))
                                + SimWire::le64(0x1111) + SimWire::le32(300) + SimWire::le64(0x2222)
                                + SimWire::le64(1700000000000001ULL);
    MagHandStreamParser parser;
    // The stream frame between the two replies must still decode.
    const Fed fed = feedAll(parser, {SimWire::deviceFrame(10031, measure) + magFrame(1, 8)
                                     + SimWire::deviceFrame(10034, readback)});
    QCOMPARE(fed.frames.size(), 1);
    QCOMPARE(fed.stats.successCount, quint64(1)); // replies are not stream frames
    QCOMPARE(fed.replies.size(), 1);
    const TimeSyncMeasureReply &r = fed.replies[0];
    QCOMPARE(r.version, quint16(1));
    QCOMPARE(r.status, quint16(0));
    QCOMPARE(r.seq, 77u);
    QCOMPARE(r.t1Echo, quint64(1000));
    QCOMPARE(r.t2, quint64(5000));
    QCOMPARE(r.t3, quint64(5100));
    QCOMPARE(fed.readbacks.size(), 1);
    const TimeSyncReadback &b = fed.readbacks[0];
    QCOMPARE(b.status, quint16(2));
    QCOMPARE(b.seq, 78u);
    QCOMPARE(b.flag, quint16(1));
    // An offset of -3850 with rtt 300 is what the first exchange row of the time-sync test yields
    // for t1 1000, t2 5000, t3 5100, t4 1400.
    QCOMPARE(b.offsetEchoUs, qint64(-3850));
    QCOMPARE(b.rttEchoUs, 300u);
    QCOMPARE(b.deviceTimeUs, 1700000000000001ULL);

    // Where each read-back stood among the frames of its chunk.
    MagHandStreamParser ordered;
    // One chunk with frames and read-backs interleaved; framesBeforeReadback records, for each
    // read-back, how many of this chunk's frames came before it.
    const MagHandFeedResult chunk = ordered.feed(magFrame(1, 8) + magFrame(2, 18) + SimWire::deviceFrame(10034, readback)
                                                 + magFrame(3, 28) + SimWire::deviceFrame(10034, readback));
    QCOMPARE(chunk.frames.size(), 3);
    // The first read-back follows frames 1 and 2, the second follows frame 3 as well.
    QCOMPARE(chunk.framesBeforeReadback, (QList<qsizetype>{2, 3}));
}

void TestMagHandParser::resetForgetsEverything()
{
    MagHandStreamParser parser;
    const QByteArray next = magFrame(20, 2000);
    // 10 then 12 loses one frame; "zz" and the first 100 bytes of the next frame leave a partial
    // frame buffered.
    feedAll(parser, {magFrame(10, 1000) + magFrame(12, 1010) + QByteArray("zz") + next.left(100)});
    QCOMPARE(parser.stats().packetLossCount, quint64(1));
    // reset must clear the buffered bytes and the last counter and time, not only the totals.
    parser.reset();
    const MagHandStreamStats zero = parser.stats();
    QCOMPARE(zero.rxBytes, quint64(0));
    QCOMPARE(zero.successCount, quint64(0));
    QCOMPARE(zero.packetLossCount, quint64(0));
    QCOMPARE(zero.resyncDropBytes, quint64(0));
    QVERIFY(!zero.lastCntValid && !zero.lastTimeValid && !zero.intervalValid);
    // The rest of the frame cut off by the reset is noise now, and the next
    // frame counts no loss against the counter before the reset.
    const Fed fed = feedAll(parser, {next.mid(100) + magFrame(30, 3000)});
    // Only frame 30 decodes; the remaining bytes of frame 20 have no header in front of them.
    QCOMPARE(fed.frames.size(), 1);
    // Without the reset, 12 to 30 would count 17 lost frames.
    QCOMPARE(fed.stats.packetLossCount, quint64(0));
    // One frame since the reset gives no interval, although 3000 follows 1010.
    QVERIFY(!fed.stats.intervalValid);
}

void TestMagHandParser::crcOfBytes()
{
    QCOMPARE(crc32OfBytes(QByteArray()), 1u);
    QCOMPARE(crc32OfBytes("abc"), 0xCBA7F2E7u);
    const QByteArray frame = magFrame(3, 4);
    // The frame's CRC word covers every byte before it, header included.
    QCOMPARE(crc32OfBytes(frame.chopped(4)), SimWire::readLe32(frame, frame.size() - 4));
}

void TestMagHandParser::texts()
{
    QList<qint16> voltages;
    // Values equal their index, except index 1 at the qint16 minimum to test the widest field.
    for (int i = 0; i < 54; ++i)
        voltages << qint16(i == 1 ? -32768 : i);
    const QStringList lines = formatMagHandVoltageText(voltages).split(QLatin1Char('\n'));
    // 54 values make 6 channels of 9, each a CHn line plus 3 rows of 3: 6 × 4 = 24 lines.
    QCOMPARE(lines.size(), 24);
    QCOMPARE(lines[0], QStringLiteral("CH1"));
    // Each value is right-aligned in 8 characters; -32768 fills six of them.
    QCOMPARE(lines[1], QStringLiteral("       0  -32768       2"));
    QCOMPARE(lines[2], QStringLiteral("       3       4       5"));
    QCOMPARE(lines[20], QStringLiteral("CH6"));
    QCOMPARE(lines[23], QStringLiteral("      51      52      53"));
    // Values that are missing print as 0.
    QCOMPARE(formatMagHandVoltageText({7}).split(QLatin1Char('\n'))[1], QStringLiteral("       7       0       0"));

    QList<qint16> imu;
    for (int i = 0; i < 49; ++i)
        imu << qint16(-i);
    // 49 IMU values print as 7 rows of 7.
    const QStringList imuLines = formatMagHandImuText(imu).split(QLatin1Char('\n'));
    QCOMPARE(imuLines.size(), 7);
    // The first value of a row takes 6 characters, each following one 8.
    QCOMPARE(imuLines[0], QStringLiteral("     0      -1      -2      -3      -4      -5      -6"));
    QCOMPARE(imuLines[6], QStringLiteral("   -42     -43     -44     -45     -46     -47     -48"));
    // Reserved values are right-aligned in 6 characters after R1= and R2=.
    QCOMPARE(formatMagHandReservedText({-5, 321}), QStringLiteral("R1=    -5   R2=   321"));
}

void TestMagHandParser::displayValues()
{
    QList<qint16> imu(49, 0);
    // Block 0: accelerations 1000, -1000, 0; rates 100, 200, -300; temperature raw 0.
    imu[0] = 1000;
    imu[1] = -1000;
    imu[3] = 100;
    imu[4] = 200;
    imu[5] = -300;
    imu[6] = 0;
    imu[13] = -256; // block 1 temperature
    imu[48] = 512;  // block 6 temperature
    const QVariantList v = magHandImuDisplayValues(imu);
    // One display value for each raw IMU value.
    QCOMPARE(v.size(), 49);
    QCOMPARE(v[0].toDouble(), 25.0);
    QCOMPARE(v[1].toDouble(), 14.0);
    QCOMPARE(v[2].toDouble(), 28.0);
    QCOMPARE(v[3].toDouble(), -42.0);
    QCOMPARE(v[4].toDouble(), 244.0);
    QCOMPARE(v[5].toDouble(), -244.0);
    QCOMPARE(v[6].toDouble(), 0.0);
    // Blocks 1 and 6 differ only in their temperature word, yet v[7] and v[42] differ, so a
    // block's first display value depends on that block's temperature.
    QCOMPARE(v[7].toDouble(), 24.0);
    QCOMPARE(v[42].toDouble(), 27.0);

    const QVariantList volts = magHandVoltageDisplayValues({-20, 0, 1000});
    // Voltages scale by 1/20: 1000 gives 50 and -20 gives -1.
    QCOMPARE(volts, (QVariantList{-1.0, 0.0, 50.0}));
}

void TestMagHandParser::counterTail()
{
    // Overwrites the 12 bytes at 212 that hold the tail and the reserved words in a stream frame.
    QByteArray payload = magPayload({});
    payload.replace(212, 12,
                    SimWire::le16(3987) + SimWire::le16(1) + SimWire::le16(2) + SimWire::le16(3) + SimWire::le16(4)
                        + SimWire::le16(65535));
    // Decodes straight from the payload, without frame header or CRC.
    const MagHandCounterTail tail = decodeMagHandCounterTail(payload);
    QCOMPARE(tail.batteryMv, quint16(3987));
    // 65535 checks that the counters are read unsigned.
    QCOMPARE(tail.fingerCounters, (std::array<quint16, 5>{1, 2, 3, 4, 65535}));
}

QTEST_GUILESS_MAIN(TestMagHandParser)
#include "test_mag_hand_parser.moc"
