// The touch-sensor and the BLE data-frame parsers: frames cut out of streams
// split at every byte position, frames corrupted at every byte, wrong
// headers, other streams' frames passed over, the link statistics with the
// per-sensor frame interval, the decoded fields, and the link counts every
// stream parser reports under the same keys. Every frame is built with the
// simulator's own frame code.

#include "sim/glove/SimClock.h"
#include "sim/glove/SimTouchGlove.h"
#include "sim/glove/SimWire.h"
#include "stream/BleDataStreamParser.h"
#include "stream/FrameRateWindow.h"
#include "stream/MagHandStreamParser.h"
#include "stream/TouchStreamParser.h"
#include "tests/stream/TouchStreamFixtures.h"

#include <QtTest>

namespace {

using namespace TouchStreamFixtures;

// BLE data frames use the simulator's own device framing, so the id and payload given here are
// exactly what the parser must decode.
QByteArray bleFrame(quint16 id, const QByteArray &payload)
{
    return SimWire::deviceFrame(id, payload);
}

// One chunk per byte is the hardest way to feed a parser: every frame, header and CRC arrives
// across as many feed calls as it has bytes, so any state kept between calls gets exercised.
QList<QByteArray> singleBytes(const QByteArray &stream)
{
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    return bytes;
}

// Returns the parser's own feed result type, with frames from every call appended in order and the
// stats of the last call.
template <typename Parser>
auto feedAll(Parser &parser, const QList<QByteArray> &chunks)
{
    // The result type is deduced from feed, so one helper serves the touch, BLE and MAG_HAND
    // parsers alike.
    decltype(parser.feed(QByteArray())) all;
    // Seeded from stats() so that an empty chunk list still reports the parser's current counts
    // instead of default values.
    all.stats = parser.stats();
    for (const QByteArray &chunk : chunks) {
        auto r = parser.feed(chunk);
        all.frames += r.frames;
        // Stats are replaced, not summed: the tests compare them with whole-stream totals (rxBytes
        // against stream.size() after several chunks), which holds only if each result carries
        // running totals.
        all.stats = r.stats;
    }
    return all;
}

// What tells two decoded touch frames apart.
QString describe(const TouchFrame &f)
{
    // Every decoded field goes into the string, so comparing lists of these strings catches a
    // single frame that differs anywhere.
    QStringList cells;
    for (quint8 v : f.values)
        cells << QString::number(v);
    // Format is id/sensor/time/reserved0,reserved1/crc/values, with the CRC padded to eight hex
    // digits.
    return QStringLiteral("%1/%2/%3/%4,%5/%6/%7")
        .arg(f.id)
        .arg(f.sensorIndex)
        .arg(f.timeMs)
        .arg(f.reserved[0])
        .arg(f.reserved[1])
        .arg(f.crc, 8, 16, QLatin1Char('0'))
        .arg(cells.join(QLatin1Char(' ')));
}

QStringList describeAll(const QList<TouchFrame> &frames)
{
    QStringList out;
    for (const TouchFrame &f : frames)
        out << describe(f);
    return out;
}

// Unlike the touch form, this includes the decoded length, since BLE payloads vary in size.
QString describe(const BleDataFrame &f)
{
    QStringList values;
    for (quint16 v : f.values)
        values << QString::number(v);
    return QStringLiteral("%1/%2/%3/%4/%5")
        .arg(f.id)
        .arg(f.length)
        .arg(f.timeUs)
        .arg(f.crc, 8, 16, QLatin1Char('0'))
        .arg(values.join(QLatin1Char(' ')));
}

QStringList describeAll(const QList<BleDataFrame> &frames)
{
    QStringList out;
    for (const BleDataFrame &f : frames)
        out << describe(f);
    return out;
}

} // namespace

class TestTouchBleParsers : public QObject
{
    Q_OBJECT
private slots:
    void touchStreamCutAtEveryByte();
    void touchFrameCorruptedAtEveryByte();
    void touchDecodedFields();
    void touchMalformedInput_data();
    void touchMalformedInput();
    void touchIntervalsPerSensor();
    void touchResetForgetsSensors();
    void touchSimulatorStream();

    void bleStreamCutAtEveryByte();
    void bleFrameCorruptedAtEveryByte();
    void blePayloadForms_data();
    void blePayloadForms();
    void bleMalformedInput_data();
    void bleMalformedInput();
    void bleIntervals();

    void linkStatsMapOfEachParser_data();
    void linkStatsMapOfEachParser();

    void frameRateBySecond();
};

// -- touch frames --------------------------------------------------------------

void TestTouchBleParsers::touchStreamCutAtEveryByte()
{
    // Every sensor, another stream's frame between them, a corrupt frame and
    // a wrong header: the same frames and counts wherever the stream is cut.
    QByteArray corrupt = touchFrame(0, 500, 9);
    // Byte 60 lies past the six-byte header, so this frame fails only its CRC, which gives the
    // expected crcFailCount of 1.
    corrupt[60] = char(corrupt.at(60) ^ 0x01);
    QByteArray stream;
    for (int s = 0; s < 5; ++s)
        stream += touchFrame(s, 1000 + 8 * quint32(s), 17 * s);
    // The MAG_HAND frame is passed over, the length-103 header is the one field error, and the
    // trailing 00 AA is noise before the next header. That leaves 7 good frames: 5 here and 2
    // below.
    stream += magFrame(1) + corrupt + rawFrame(20002, 103, QByteArray(107, '\x01')) + QByteArray("\x00\xAA", 2);
    stream += touchFrame(2, 1040, 99) + touchFrame(0, 1040, 100);

    TouchStreamParser whole;
    const auto expected = feedAll(whole, {stream});
    QCOMPARE(expected.frames.size(), 7);
    QCOMPARE(expected.stats.successCount, quint64(7));
    QCOMPARE(expected.stats.crcFailCount, quint64(1));
    QCOMPARE(expected.stats.fieldErrorCount, quint64(1));
    const QStringList wanted = describeAll(expected.frames);

    // Cuts run from 0 to size inclusive, so the cases where all bytes are in the first chunk and
    // where all bytes are in the second are both covered.
    for (int cut = 0; cut <= stream.size(); ++cut) {
        TouchStreamParser parser;
        const auto fed = feedAll(parser, {stream.left(cut), stream.mid(cut)});
        QCOMPARE(describeAll(fed.frames), wanted);
        QCOMPARE(fed.stats.successCount, expected.stats.successCount);
        QCOMPARE(fed.stats.crcFailCount, expected.stats.crcFailCount);
        QCOMPARE(fed.stats.fieldErrorCount, expected.stats.fieldErrorCount);
        // Even the dropped-byte count must not depend on where the cut falls, so a resync cannot
        // discard bytes that a later chunk would have completed.
        QCOMPARE(fed.stats.resyncDropBytes, expected.stats.resyncDropBytes);
        QCOMPARE(fed.stats.rxBytes, quint64(stream.size()));
    }
    TouchStreamParser bytewise;
    const auto fed = feedAll(bytewise, singleBytes(stream));
    QCOMPARE(describeAll(fed.frames), wanted);
    QCOMPARE(fed.stats.resyncDropBytes, expected.stats.resyncDropBytes);
}

void TestTouchBleParsers::touchFrameCorruptedAtEveryByte()
{
    // Whatever byte of a frame is damaged, that frame yields nothing and the
    // good frame behind it is still read, exactly once (once enough of the
    // stream has followed to show that a damaged length was wrong).
    const QByteArray victim = touchFrame(3, 7000, 5);
    const QByteArray good = touchFrame(1, 7008, 6);
    const QByteArray after(300, '\0');
    for (int at = 0; at < victim.size(); ++at) {
        // The three masks flip the lowest bit, the highest bit, and every bit of the chosen byte.
        for (const quint8 mask : {quint8(0x01), quint8(0x80), quint8(0xFF)}) {
            QByteArray damaged = victim;
            damaged[at] = char(quint8(damaged.at(at)) ^ mask);
            TouchStreamParser parser;
            const auto fed = feedAll(parser, {damaged + good + after});
            // The message names the byte and mask, so a failure points at the exact damaged case.
            QVERIFY2(fed.frames.size() == 1, qPrintable(QStringLiteral("byte %1 ^ %2").arg(at).arg(mask)));
            QCOMPARE(fed.frames[0].timeMs, 7008u);
            QCOMPARE(fed.frames[0].sensorIndex, 1);
            QCOMPARE(fed.stats.successCount, quint64(1));
            // Damage past the header is a CRC failure, nothing else.
            if (at >= 6)
                QCOMPARE(fed.stats.crcFailCount, quint64(1));
            // Below byte 6 the damage hits the header, where the counter it lands in is left
            // unchecked.
            if (at >= 6)
                QCOMPARE(fed.stats.fieldErrorCount, quint64(0));
        }
    }
}

void TestTouchBleParsers::touchDecodedFields()
{
    const QByteArray payload = touchPayload(0xC0FFEE01u, 250, -2, 32767);
    const QByteArray frame = SimWire::deviceFrame(20003, payload);
    TouchStreamParser parser;
    const auto fed = feedAll(parser, {frame});
    QCOMPARE(fed.frames.size(), 1);
    const TouchFrame &f = fed.frames[0];
    QCOMPARE(f.id, quint16(20003));
    // Id 20003 decodes to sensor index 2. Ids 20001 to 20005 map to indices 0 to 4, as checked
    // below.
    QCOMPARE(f.sensorIndex, 2);
    QCOMPARE(f.timeMs, 0xC0FFEE01u);
    for (int k = 0; k < 96; ++k)
        QCOMPARE(int(f.values[size_t(k)]), (250 + 3 * k) & 0xFF);
    QCOMPARE(f.reserved[0], qint16(-2));
    QCOMPARE(f.reserved[1], qint16(32767));
    // The CRC field is the frame's last four bytes read little-endian.
    QCOMPARE(f.crc, SimWire::readLe32(frame, frame.size() - 4));
    QVERIFY(fed.stats.lastTimeValid);
    QCOMPARE(fed.stats.lastTimeMs, 0xC0FFEE01u);
    // One frame gives a last time but no interval, because an interval needs two frames from the
    // same sensor.
    QVERIFY(!fed.stats.intervalValid);

    // Sensors 1 and 5 are the ids' ends.
    TouchStreamParser ends;
    const auto both = feedAll(ends, {touchFrame(0, 1) + touchFrame(4, 2)});
    QCOMPARE(both.frames.size(), 2);
    QCOMPARE(both.frames[0].id, quint16(20001));
    QCOMPARE(both.frames[0].sensorIndex, 0);
    QCOMPARE(both.frames[1].id, quint16(20005));
    QCOMPARE(both.frames[1].sensorIndex, 4);
}

void TestTouchBleParsers::touchMalformedInput_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("crcFail");
    QTest::addColumn<int>("fieldErrors");
    QTest::addColumn<int>("resyncDrop"); // -1: not checked

    const QByteArray good = touchFrame(2, 4000, 1);
    // The first AA has no 55 after it and is dropped. The second AA starts the frame, so exactly
    // one resync byte is counted.
    QTest::newRow("stray AA before a header") << QByteArray("\xAA\xAA\x55", 3) + good.mid(2) << 1 << 0 << 0 << 1;
    // All three noise bytes are dropped, including the lone 55, which is not a header without an
    // AA in front of it.
    QTest::newRow("noise before a frame") << QByteArray("\x01\x02\x55", 3) + good << 1 << 0 << 0 << 3;
    // Lengths 103 and 105 sit one either side of 104, the touch payload size (4 time bytes, 96
    // values, two 16-bit reserved values). Either one is refused as a field error. The body is
    // length plus 4 CRC bytes.
    QTest::newRow("length 103") << rawFrame(20001, 103, QByteArray(107, '\x10')) + good << 1 << 0 << 1 << -1;
    QTest::newRow("length 105") << rawFrame(20005, 105, QByteArray(109, '\x10')) + good << 1 << 0 << 1 << -1;
    QTest::newRow("MAG_HAND passed over") << magFrame(7) + good << 1 << 0 << 0 << 0;
    // An unknown id with a 4096-byte payload is skipped whole, counting neither as an error nor as
    // dropped bytes. Compare the length-5000 row, which is refused.
    QTest::newRow("unknown id, 4096 bytes passed over")
        << SimWire::deviceFrame(20006, QByteArray(4096, '\x33')) + good << 1 << 0 << 0 << 0;
    QTest::newRow("unknown id, length 5000") << rawFrame(20000, 5000, QByteArray()) + good << 1 << 0 << 1 << -1;
    QByteArray badCrc = touchFrame(4, 3992, 2);
    // Flipping bits in the last byte damages only the CRC field, so the payload still reads as a
    // valid touch frame.
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 0x5A);
    QTest::newRow("wrong CRC") << badCrc + good << 1 << 1 << 0 << -1;
    // The frame it seems to be fails its CRC; the frame inside it is still found.
    QTest::newRow("frame cut short by the next") << touchFrame(0, 1).left(50) + good << 1 << 1 << 0 << -1;
}

void TestTouchBleParsers::touchMalformedInput()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, frames);
    QFETCH(int, crcFail);
    QFETCH(int, fieldErrors);
    QFETCH(int, resyncDrop);
    // Each row runs twice, once whole and once byte by byte, and both runs must give the same
    // counts.
    for (const QList<QByteArray> &chunks : {QList<QByteArray>{stream}, singleBytes(stream)}) {
        TouchStreamParser parser;
        const auto fed = feedAll(parser, chunks);
        QCOMPARE(fed.frames.size(), frames);
        // The good frame with time 4000 always ends the stream, so it must be the last frame
        // decoded.
        QCOMPARE(fed.frames.last().timeMs, 4000u);
        QCOMPARE(fed.stats.successCount, quint64(frames));
        QCOMPARE(fed.stats.crcFailCount, quint64(crcFail));
        QCOMPARE(fed.stats.fieldErrorCount, quint64(fieldErrors));
        // A value of -1 skips the dropped-byte check for rows where the resync path is not pinned
        // down.
        if (resyncDrop >= 0)
            QCOMPARE(fed.stats.resyncDropBytes, quint64(resyncDrop));
        QCOMPARE(fed.stats.rxBytes, quint64(stream.size()));
    }
}

void TestTouchBleParsers::touchIntervalsPerSensor()
{
    // Sensors 1 and 2 every 40 ms, 20 ms apart from each other: 40, never 20.
    QByteArray stream;
    // Sensor indices 0 and 1 alternate 20 ms apart. Intervals are kept per sensor, so every
    // interval is 40. The last time is 1020+40*3=1140.
    for (int i = 0; i < 4; ++i)
        stream += touchFrame(0, 1000 + 40 * quint32(i)) + touchFrame(1, 1020 + 40 * quint32(i));
    TouchStreamParser parser;
    auto fed = feedAll(parser, {stream});
    QVERIFY(fed.stats.intervalValid);
    QCOMPARE(fed.stats.minIntervalMs, 40u);
    QCOMPARE(fed.stats.maxIntervalMs, 40u);
    QCOMPARE(fed.stats.lastTimeMs, 1140u);

    // The range spans every sensor: sensor 3 late once, sensor 2 early once.
    fed = feedAll(parser, {touchFrame(2, 2000) + touchFrame(2, 2055) + touchFrame(1, 1170)});
    QCOMPARE(fed.stats.minIntervalMs, 30u);
    QCOMPARE(fed.stats.maxIntervalMs, 55u);

    // The glove's millisecond clock wraps at 2^32.
    TouchStreamParser wrap;
    // Differences are taken modulo 2^32: 0xFFFFFFF0 to 24 is 16+24=40.
    fed = feedAll(wrap, {touchFrame(4, 0xFFFFFFF0u) + touchFrame(4, 24)});
    QCOMPARE(fed.stats.minIntervalMs, 40u);
    QCOMPARE(fed.stats.maxIntervalMs, 40u);
}

void TestTouchBleParsers::touchResetForgetsSensors()
{
    TouchStreamParser parser;
    const QByteArray next = touchFrame(3, 5000);
    // The parser is left holding both sensors' last times, a noise pair, and the first 40 bytes of
    // an unfinished frame.
    feedAll(parser, {touchFrame(0, 100) + touchFrame(0, 140) + touchFrame(3, 100) + QByteArray("zz") + next.left(40)});
    QVERIFY(parser.stats().intervalValid);
    parser.reset();
    const TouchStreamStats zero = parser.stats();
    QCOMPARE(zero.rxBytes, quint64(0));
    QCOMPARE(zero.successCount, quint64(0));
    QCOMPARE(zero.resyncDropBytes, quint64(0));
    QVERIFY(!zero.lastTimeValid && !zero.intervalValid);
    // The rest of the frame cut off by the reset is noise now; the first frame
    // of each sensor after it sets no interval.
    auto fed = feedAll(parser, {next.mid(40) + touchFrame(0, 900) + touchFrame(3, 950)});
    QCOMPARE(fed.frames.size(), 2);
    QVERIFY(!fed.stats.intervalValid);
    // 941-900=41 shows that sensor 0's pre-reset time of 140 was forgotten, and that the pre-reset
    // minimum of 40 no longer counts.
    fed = feedAll(parser, {touchFrame(0, 941)});
    QCOMPARE(fed.stats.minIntervalMs, 41u);
}

void TestTouchBleParsers::touchSimulatorStream()
{
    // What the simulated glove sends, MAG_HAND between the touch frames, in
    // chunks of the size a serial read returns: every frame as it was made.
    QByteArray stream;
    QList<QByteArray> payloads;
    SimTouchGlove touch;
    touch.restart();
    // Each frame is due 8000 µs after the last. The 40 ms per-sensor interval checked at the end
    // means each of the five sensors recurs every fifth frame.
    const qint64 start = SimClock::nowUs();
    for (int i = 0; i < 200; ++i) {
        const qint64 due = start + 8000 * qint64(i);
        // A MAG_HAND frame precedes every third touch frame, so the touch parser must skip foreign
        // frames in the middle of real traffic.
        if (i % 3 == 0)
            stream += magFrame(quint16(i));
        stream += touch.nextFrame(due);
    }
    TouchStreamParser parser;
    QList<QByteArray> chunks;
    // 61-byte chunks do not divide a 114-byte touch frame, so the chunk boundaries drift through
    // every part of the frames.
    for (int pos = 0; pos < stream.size(); pos += 61)
        chunks << stream.mid(pos, 61);
    const auto fed = feedAll(parser, chunks);
    QCOMPARE(fed.frames.size(), 200);
    // Summing the three counters asserts all of them are zero in one comparison.
    QCOMPARE(fed.stats.crcFailCount + fed.stats.fieldErrorCount + fed.stats.resyncDropBytes, quint64(0));
    for (int i = 0; i < 200; ++i) {
        const SimTouchSentFrame &sent = touch.sentFrames().at(i);
        const TouchFrame &got = fed.frames.at(i);
        QCOMPARE(got.sensorIndex, sent.sensor);
        QCOMPARE(got.timeMs, sent.timeMs);
        // The 96 decoded values must equal the sent payload after its 4-byte time field.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(got.values.data()), 96), sent.payload.mid(4, 96));
    }
    QCOMPARE(fed.stats.minIntervalMs, 40u);
    QCOMPARE(fed.stats.maxIntervalMs, 40u);
}

// -- BLE data frames -----------------------------------------------------------

void TestTouchBleParsers::bleStreamCutAtEveryByte()
{
    // A 6-byte payload inside a 14-byte frame. Flipping byte 8, which is in the payload, makes it
    // a CRC failure.
    QByteArray corrupt = bleFrame(7, SimWire::le32(50) + SimWire::le16(1));
    corrupt[8] = char(corrupt.at(8) ^ 0x10);
    // The good frames are id 1, id 10002, the 1-byte payload (id 2) and the 256-byte one (id
    // 0xFFFF): four in all, with any id accepted. The header claiming length 300 is the one field
    // error, and 0x13 is a stray byte.
    QByteArray stream = bleFrame(1, SimWire::le32(1000) + SimWire::le16(0xFFFF) + SimWire::le16(2))
                        + bleFrame(10002, QByteArray(224, '\x02')) + corrupt + rawFrame(3, 300, QByteArray())
                        + QByteArray("\x13", 1) + bleFrame(2, QByteArray(1, '\x09'))
                        + bleFrame(0xFFFF, SimWire::le32(2000) + QByteArray(252, '\x7F'));

    BleDataStreamParser whole;
    const auto expected = feedAll(whole, {stream});
    QCOMPARE(expected.frames.size(), 4);
    QCOMPARE(expected.stats.crcFailCount, quint64(1));
    QCOMPARE(expected.stats.fieldErrorCount, quint64(1));
    const QStringList wanted = describeAll(expected.frames);
    // As for touch frames, every cut position must give the same frames, counts and dropped bytes.
    for (int cut = 0; cut <= stream.size(); ++cut) {
        BleDataStreamParser parser;
        const auto fed = feedAll(parser, {stream.left(cut), stream.mid(cut)});
        QCOMPARE(describeAll(fed.frames), wanted);
        QCOMPARE(fed.stats.successCount, quint64(4));
        QCOMPARE(fed.stats.crcFailCount, expected.stats.crcFailCount);
        QCOMPARE(fed.stats.fieldErrorCount, expected.stats.fieldErrorCount);
        QCOMPARE(fed.stats.resyncDropBytes, expected.stats.resyncDropBytes);
        QCOMPARE(fed.stats.rxBytes, quint64(stream.size()));
    }
    BleDataStreamParser bytewise;
    QCOMPARE(describeAll(feedAll(bytewise, singleBytes(stream)).frames), wanted);
}

void TestTouchBleParsers::bleFrameCorruptedAtEveryByte()
{
    const QByteArray victim = bleFrame(0x0102, SimWire::le32(77) + SimWire::le16(5) + SimWire::le16(6));
    const QByteArray good = bleFrame(0x0103, SimWire::le32(99) + SimWire::le16(7));
    const QByteArray after(300, '\0');
    for (int at = 0; at < victim.size(); ++at) {
        QByteArray damaged = victim;
        // A single mask of 0x24 flips two bits of each byte position in turn.
        damaged[at] = char(quint8(damaged.at(at)) ^ 0x24);
        BleDataStreamParser parser;
        const auto fed = feedAll(parser, {damaged + good + after});
        QVERIFY2(fed.frames.size() == 1, qPrintable(QStringLiteral("byte %1").arg(at)));
        QCOMPARE(fed.frames[0].timeUs, 99u);
        // As in the touch test, header damage is left to whichever counter it reaches, and only
        // payload or CRC damage is pinned to a CRC failure.
        if (at >= 6)
            QCOMPARE(fed.stats.crcFailCount, quint64(1));
    }
}

void TestTouchBleParsers::blePayloadForms_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<quint32>("timeUs");
    QTest::addColumn<QList<quint16>>("values");

    // Payloads shorter than 4 bytes decode with time 0 and no values.
    QTest::newRow("1 byte") << QByteArray(1, '\x11') << 0u << QList<quint16>{};
    QTest::newRow("2 bytes") << QByteArray("\x11\x22", 2) << 0u << QList<quint16>{};
    QTest::newRow("4 bytes") << SimWire::le32(0x01020304u) << 0x01020304u << QList<quint16>{};
    // A 5-byte payload gives the time and drops the odd trailing byte, since values are 16-bit.
    // The 9-byte row checks the same for two values.
    QTest::newRow("5 bytes") << SimWire::le32(5) + QByteArray(1, '\x01') << 5u << QList<quint16>{};
    QTest::newRow("9 bytes") << SimWire::le32(0xFFFFFFFFu) + SimWire::le16(0x8000) + SimWire::le16(1)
                                    + QByteArray(1, '\x7F')
                             << 0xFFFFFFFFu << QList<quint16>{0x8000, 1};
    // 256 bytes is the longest payload accepted (257 is refused below): a 4-byte time plus 126
    // values. i*500 reaches 62500, which still fits in 16 bits.
    QByteArray longest = SimWire::le32(256);
    QList<quint16> all;
    for (int i = 0; i < 126; ++i) {
        longest += SimWire::le16(quint16(i * 500));
        all << quint16(i * 500);
    }
    QTest::newRow("256 bytes") << longest << 256u << all;
}

void TestTouchBleParsers::blePayloadForms()
{
    QFETCH(QByteArray, payload);
    QFETCH(quint32, timeUs);
    QFETCH(QList<quint16>, values);
    const QByteArray frame = bleFrame(0x4242, payload);
    BleDataStreamParser parser;
    const auto fed = feedAll(parser, {frame});
    QCOMPARE(fed.frames.size(), 1);
    const BleDataFrame &f = fed.frames[0];
    QCOMPARE(f.id, quint16(0x4242));
    // The decoded length is the payload size itself, not the value count.
    QCOMPARE(int(f.length), int(payload.size()));
    QCOMPARE(f.timeUs, timeUs);
    QCOMPARE(f.values, values);
    QCOMPARE(f.crc, SimWire::readLe32(frame, frame.size() - 4));
    QCOMPARE(fed.stats.successCount, quint64(1));
}

void TestTouchBleParsers::bleMalformedInput_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("crcFail");
    QTest::addColumn<int>("fieldErrors");
    QTest::addColumn<int>("resyncDrop"); // -1: not checked

    const QByteArray good = bleFrame(9, SimWire::le32(123) + SimWire::le16(4));
    // Lengths 300, 257 and 0 all fall outside the accepted 1 to 256, so each is one field error.
    // Each body is length plus 4 CRC bytes.
    QTest::newRow("length 300") << rawFrame(9, 300, QByteArray(304, '\x01')) + good << 0 << 1 << -1;
    QTest::newRow("length 257") << rawFrame(9, 257, QByteArray(261, '\x01')) + good << 0 << 1 << -1;
    QTest::newRow("length 0") << rawFrame(9, 0, QByteArray(4, '\x01')) + good << 0 << 1 << -1;
    // The length's high byte AA starts the next frame.
    QTest::newRow("length 0xAA00") << rawFrame(9, 0xAA00, QByteArray()).chopped(1) + good << 0 << 1 << -1;
    // A lone AA with no frame behind it is the only dropped byte.
    QTest::newRow("stray AA") << QByteArray(1, '\xAA') + good << 0 << 0 << 1;
    QByteArray badCrc = bleFrame(9, SimWire::le32(100));
    // Byte 7 lies in the 4-byte payload after the 6-byte header, so only the CRC check catches it.
    badCrc[7] = char(badCrc.at(7) ^ 0x01);
    QTest::newRow("wrong CRC") << badCrc + good << 1 << 0 << -1;
}

void TestTouchBleParsers::bleMalformedInput()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, crcFail);
    QFETCH(int, fieldErrors);
    QFETCH(int, resyncDrop);
    for (const QList<QByteArray> &chunks : {QList<QByteArray>{stream}, singleBytes(stream)}) {
        BleDataStreamParser parser;
        const auto fed = feedAll(parser, chunks);
        QCOMPARE(fed.frames.size(), 1);
        QCOMPARE(fed.frames[0].timeUs, 123u);
        QCOMPARE(fed.stats.successCount, quint64(1));
        QCOMPARE(fed.stats.crcFailCount, quint64(crcFail));
        QCOMPARE(fed.stats.fieldErrorCount, quint64(fieldErrors));
        if (resyncDrop >= 0)
            QCOMPARE(fed.stats.resyncDropBytes, quint64(resyncDrop));
        QCOMPARE(fed.stats.rxBytes, quint64(stream.size()));
    }
}

void TestTouchBleParsers::bleIntervals()
{
    BleDataStreamParser parser;
    // The first frame sets lastTimeUs but no interval.
    auto fed = feedAll(parser, {bleFrame(1, SimWire::le32(10000))});
    QVERIFY(fed.stats.lastTimeValid);
    QVERIFY(!fed.stats.intervalValid);
    // BLE intervals ignore the id: 17500-10000=7500, 25100-17500=7600, and 32600-25100=7500,
    // giving a range of 7500 to 7600.
    fed = feedAll(parser, {bleFrame(1, SimWire::le32(17500)) + bleFrame(2, SimWire::le32(25100))
                           + bleFrame(3, SimWire::le32(32600))});
    QVERIFY(fed.stats.intervalValid);
    QCOMPARE(fed.stats.minIntervalUs, 7500u);
    QCOMPARE(fed.stats.maxIntervalUs, 7600u);
    QCOMPARE(fed.stats.lastTimeUs, 32600u);
    // A short payload has time 0: the interval to it wraps.
    fed = feedAll(parser, {bleFrame(4, QByteArray(2, '\0'))});
    // A 2-byte payload decodes as time 0. 0-32600 as unsigned is 4294934696, which becomes the new
    // maximum.
    QCOMPARE(fed.stats.maxIntervalUs, quint32(0u - 32600u));
    QCOMPARE(fed.stats.lastTimeUs, 0u);

    parser.reset();
    const BleDataStreamStats zero = parser.stats();
    QVERIFY(!zero.lastTimeValid && !zero.intervalValid);
    QCOMPARE(zero.successCount + zero.rxBytes, quint64(0));
    // After reset the next frame is a first frame again, so no interval is formed from the
    // pre-reset time.
    fed = feedAll(parser, {bleFrame(1, SimWire::le32(5))});
    QVERIFY(!fed.stats.intervalValid);
}

// -- link counts -----------------------------------------------------------------

void TestTouchBleParsers::linkStatsMapOfEachParser_data()
{
    QTest::addColumn<QString>("parser");
    QTest::newRow("touch") << "touch";
    QTest::newRow("BLE data") << "ble";
    QTest::newRow("MAG_HAND") << "mag";
}

void TestTouchBleParsers::linkStatsMapOfEachParser()
{
    QFETCH(QString, parser);
    // Each count differs from the others, so a value under the wrong key shows.
    constexpr int kGood = 5;
    constexpr int kBadCrc = 2;
    const QByteArray noise("\x01\x02\x03\x04\x05\x06\x07", 7);
    // Frame k of the chosen parser's kind. Touch frames cycle through the five sensors at 10 ms
    // steps.
    const auto frame = [&](int k) {
        if (parser == QLatin1String("touch"))
            return touchFrame(k % 5, 1000u + 10u * quint32(k), k);
        if (parser == QLatin1String("ble"))
            return bleFrame(quint16(k), SimWire::le32(100u * quint32(k)));
        return magFrame(quint16(k + 1));
    };
    // A header its parser refuses for its length: one field error.
    const QByteArray refused = parser == QLatin1String("ble") ? rawFrame(9, 300, QByteArray())
                                                              : rawFrame(30000, 5000, QByteArray());
    // The refused header leads, followed by noise, so the parser must resync twice before the
    // first good frame.
    QByteArray stream = refused + noise;
    for (int k = 0; k < kGood; ++k)
        stream += frame(k);
    for (int k = 0; k < kBadCrc; ++k)
        stream += withBadCrc(frame(kGood + k));
    stream += frame(kGood + kBadCrc); // after the last bad one: its CRC is judged

    StreamLinkStats stats;
    if (parser == QLatin1String("touch")) {
        TouchStreamParser p;
        stats = feedAll(p, {stream}).stats;
    } else if (parser == QLatin1String("ble")) {
        BleDataStreamParser p;
        stats = feedAll(p, {stream}).stats;
    } else {
        MagHandStreamParser p;
        // The MAG_HAND parser is fed directly in one call rather than through feedAll.
        stats = p.feed(stream).stats;
    }
    QCOMPARE(stats.successCount, quint64(kGood + 1));
    QCOMPARE(stats.crcFailCount, quint64(kBadCrc));
    QCOMPARE(stats.fieldErrorCount, quint64(1));
    // "At least" because bytes around the refused header may be dropped in addition to the noise.
    QVERIFY(stats.resyncDropBytes >= quint64(noise.size()));
    QCOMPARE(stats.rxBytes, quint64(stream.size()));

    const QVariantMap map = linkStatsMap(stats);
    // QVariantMap keeps its keys sorted. This checks that there are exactly five keys, in
    // alphabetical order.
    QCOMPARE(map.keys(), (QStringList{"crcFailCount", "fieldErrorCount", "resyncDropBytes", "rxBytes", "successCount"}));
    for (const QVariant &value : map)
        QCOMPARE(value.metaType(), QMetaType::fromType<qulonglong>());
    QCOMPARE(map.value(QStringLiteral("rxBytes")).toULongLong(), stats.rxBytes);
    QCOMPARE(map.value(QStringLiteral("successCount")).toULongLong(), stats.successCount);
    QCOMPARE(map.value(QStringLiteral("crcFailCount")).toULongLong(), stats.crcFailCount);
    QCOMPARE(map.value(QStringLiteral("fieldErrorCount")).toULongLong(), stats.fieldErrorCount);
    QCOMPARE(map.value(QStringLiteral("resyncDropBytes")).toULongLong(), stats.resyncDropBytes);
}

// -- frame rate ----------------------------------------------------------------

void TestTouchBleParsers::frameRateBySecond()
{
    FrameRateWindow rate;
    // After roll, lastSecondCount reports the last completed second. Here that is second 0 itself,
    // which has not yet finished.
    rate.roll(300); // starts in second 0
    QCOMPARE(rate.lastSecondCount(), 0u);
    for (int i = 0; i < 250; ++i) {
        // Times 1000 to 1747 all fall in second 1.
        rate.roll(1000 + 3 * i); // 250 frames in second 1
        rate.count();
    }
    QCOMPARE(rate.lastSecondCount(), 0u); // second 0 had none
    rate.roll(2001);
    // Moving into second 2 closes second 1, whose 250 frames are now reported.
    QCOMPARE(rate.lastSecondCount(), 250u); // read in the next second
    rate.roll(2999);
    // Rolling within the same second changes nothing.
    QCOMPARE(rate.lastSecondCount(), 250u);
    rate.count();
    // Seconds 3 and 4 pass with no frames, so the single frame counted in second 2 is never
    // reported: the last whole second, 4, had none.
    rate.roll(5000); // a pause of two seconds and more
    QCOMPARE(rate.lastSecondCount(), 0u);
    rate.count();
    rate.count();
    // Second 5's two frames are reported once second 6 begins.
    rate.roll(6000);
    QCOMPARE(rate.lastSecondCount(), 2u);
    rate.reset();
    // After reset the earlier counts are gone, so the first roll reports 0.
    rate.roll(9000);
    QCOMPARE(rate.lastSecondCount(), 0u);
}

// Runs the slots without a GUI application, since only parser objects are used.
QTEST_GUILESS_MAIN(TestTouchBleParsers)
#include "test_touch_ble_parsers.moc"
