// The glove ADC monitor's readers of the mixed stream: the frame scanner on
// the shared AA 55 reader (frames cut anywhere, CRC failures counted, wrong
// lengths and other streams' frames passed over, resynchronisation), the
// decoders of the raw, parameter-list and MAG_HAND voltage frames, and the
// "+GAIN:" reply reader (replies cut anywhere, never lost among stream
// bytes). Frames are built with the simulator's own frame code.

#include "sim/glove/SimWire.h"
#include "stream/AdcWireFrames.h"

#include <QtTest>

using namespace AdcWire;

namespace {

// Raw payload of a finger: in axis block a, Tx sample i is -(37 * i + a) (so
// the value is that / 10), Rx s sample i is 1000 * s - 300 * i + a; the
// filler bytes hold AA 55 pairs; voltage k is k - 4.25 + finger.
QByteArray rawPayload(int finger)
{
    // The payload starts all zero, then every byte but the last 36 gets AA 55 pairs. Any place the
    // axis blocks and voltages leave untouched still looks like a frame start, so the scanner has
    // to go by the announced length, not by markers inside a payload.
    QByteArray p(kRawPayloadSize, '\0');
    for (int i = 0; i < kRawPayloadSize - 36; i += 2) {
        p[i] = char(0xAA);
        p[i + 1] = char(0x55);
    }
    for (int a = 0; a < 3; ++a) {
        // Each axis block starts 400 bytes into its kRawBlockSize stride. Inside it, Tx takes
        // two-byte samples from offset 0 and Rx s takes them from offset s * 200.
        const int block = a * kRawBlockSize + 400;
        for (int i = 0; i < kRawSamples; ++i) {
            // Tx is stored negated and signed: for a = 2, i = 99 the word holds -3665, which the
            // decoder gives back as -366.5.
            p.replace(block + 2 * i, 2, SimWire::le16(quint16(qint16(-(37 * i + a)))));
            // Rx values run from 3000 + a down to 1000 - 29700 + a = -28700 + a at s = 1, i = 99.
            // All of them stay inside the signed 16-bit range, so the decoder's sign extension is
            // tested without overflow.
            for (int s = 1; s <= 3; ++s)
                p.replace(block + s * 200 + 2 * i, 2, SimWire::le16(quint16(qint16(1000 * s - 300 * i + a))));
        }
    }
    // k - 4.25 + finger is always a multiple of a quarter, so it is exact in float and decoded
    // doubles can be compared for equality; finger 3 gives -1.25 at k = 0 and 6.75 at k = 8.
    for (int k = 0; k < 9; ++k)
        p.replace(kRawVoltageOffset + 4 * k, 4, SimWire::leFloat(float(k) - 4.25f + float(finger)));
    return p;
}

// The id is RawFrameFirst plus the finger, which is 60002 for finger 2 as the tests expect.
QByteArray rawFrame(int finger)
{
    return SimWire::deviceFrame(quint16(RawFrameFirst + finger), rawPayload(finger));
}

// Parameter-list payloads are plain runs of little-endian floats, four bytes each, with no count
// in front.
QByteArray floats(const QList<float> &values)
{
    QByteArray bytes;
    for (float v : values)
        bytes += SimWire::leFloat(v);
    return bytes;
}

// MAG_HAND with the counter tail: voltage i holds 40 * i - 1000, update
// counters 100 * (finger + 1) + counter.
QByteArray magPayload(quint32 timeMs, quint16 counter)
{
    // Layout: 4-byte time, 2-byte counter, then 54 signed 16-bit voltages (six channels of nine)
    // in bytes 6 to 113.
    QByteArray p = SimWire::le32(timeMs) + SimWire::le16(counter);
    for (int i = 0; i < 54; ++i)
        p += SimWire::le16(quint16(qint16(40 * i - 1000)));
    // Zero padding runs to byte 212. One 16-bit word and five finger counters then fill bytes 212
    // to 223, giving the 224 bytes a MAG_HAND payload has.
    p.resize(212, '\0');
    p += SimWire::le16(3900);
    for (int f = 0; f < 5; ++f)
        p += SimWire::le16(quint16(100 * (f + 1) + counter));
    return p;
}

// Gives only the six header bytes (marker, id, length) with no payload or CRC, so a test can
// announce a length it never delivers.
QByteArray header(quint16 id, quint16 length)
{
    return QByteArray("\xAA\x55", 2) + SimWire::le16(id) + SimWire::le16(length);
}

QByteArray withBadCrc(QByteArray frame)
{
    // Flipping the lowest bit of the last CRC byte keeps the frame's length but makes its checksum
    // disagree.
    frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0x01);
    return frame;
}

// Holds the accepted frames in arrival order and the scanner's CRC failure count.
struct Scanned
{
    QList<quint16> ids;
    QList<QByteArray> payloads;
    quint64 crcFails = 0;
};

// One scanner gets every chunk in turn, so a frame split across chunks has to be completed from
// state the scanner keeps between feed calls.
Scanned scan(const QList<QByteArray> &chunks)
{
    FrameScanner scanner;
    Scanned out;
    for (const QByteArray &chunk : chunks)
        scanner.feed(chunk, [&](const Aa55Frame &f) {
            out.ids << f.command;
            out.payloads << f.payload;
        });
    out.crcFails = scanner.crcFailCount();
    return out;
}

// takeGains runs after each chunk and the results are concatenated. A reply therefore has to be
// reported by the read that completes it, and only once.
QList<int> gainsOf(GainReplyReader &reader, const QList<QByteArray> &chunks)
{
    QList<int> gains;
    for (const QByteArray &chunk : chunks) {
        reader.append(chunk);
        gains += reader.takeGains();
    }
    return gains;
}

} // namespace

class TestAdcWireFrames : public QObject
{
    Q_OBJECT
private slots:
    void rawFrameInThreeReads_data();
    void rawFrameInThreeReads();
    void mixedStreamCutAtEveryByte();
    void scannerVerdicts_data();
    void scannerVerdicts();
    void rawFrameDecoding();
    void paramListDecoding();
    void voltageFrameDecoding();
    void namesAndAxes();
    void gainReplies_data();
    void gainReplies();
    void gainReplyCutAtEveryByte();
    void gainReplyAmongStreamBytes();
    void replyBufferStaysSmall();
};

void TestAdcWireFrames::rawFrameInThreeReads_data()
{
    QTest::addColumn<int>("cut1");
    QTest::addColumn<int>("cut2");
    // The CRC is the last four bytes, 4842 to 4845, so 4843 falls inside it; cut 1 splits AA from
    // 55.
    QTest::newRow("inside the marker and the CRC") << 1 << 4843;
    QTest::newRow("inside the header and the payload") << 5 << 2000;
    QTest::newRow("inside two axis blocks") << 1000 << 3300;
    // Cut 6 ends the header exactly and 4842 is where the CRC begins, so both boundaries fall
    // between fields.
    QTest::newRow("after the header and before the CRC") << 6 << 4842;
}

void TestAdcWireFrames::rawFrameInThreeReads()
{
    QFETCH(int, cut1);
    QFETCH(int, cut2);
    const QByteArray frame = rawFrame(2);
    // 4846 bytes: six of header, a 4836-byte payload and four of CRC.
    QCOMPARE(frame.size(), 4846);
    const Scanned s = scan({frame.left(cut1), frame.mid(cut1, cut2 - cut1), frame.mid(cut2)});
    QCOMPARE(s.ids, QList<quint16>{60002});
    QCOMPARE(decodeRawFrame(s.ids[0], s.payloads[0]).finger, 2);
    QCOMPARE(s.crcFails, quint64(0));
}

void TestAdcWireFrames::mixedStreamCutAtEveryByte()
{
    // AT text, a parameter list, a MAG_HAND frame, another stream's frame, a
    // raw frame of the little finger and an empty parameter list.
    const QByteArray stream = QByteArray("\r\n+GAIN:20\r\nOK\r\n") + SimWire::deviceFrame(61000, floats({1.0f, 2.0f}))
                              + SimWire::deviceFrame(10002, magPayload(77, 5))
                              + SimWire::deviceFrame(0x4321, QByteArray(300, '\xAA'))
                              + rawFrame(4) + SimWire::deviceFrame(61000, {});
    // The AT text and the 0x4321 frame are absent: the scanner passes them over without reporting
    // them or counting a failure.
    const QList<quint16> expected{61000, 10002, 60004, 61000};
    // Every cut from 0 to the full length, including an empty first or last chunk, has to give the
    // same frames.
    for (int cut = 0; cut <= stream.size(); ++cut) {
        const Scanned s = scan({stream.left(cut), stream.mid(cut)});
        if (s.ids != expected || s.crcFails != 0)
            QFAIL(qPrintable(QStringLiteral("cut at %1").arg(cut)));
    }
    // Then a read of one byte at a time.
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    QCOMPARE(scan(bytes).ids, expected);
}

void TestAdcWireFrames::scannerVerdicts_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<quint16>>("ids");
    QTest::addColumn<quint64>("crcFails");

    // This frame carries 4835 bytes, one short of a raw payload, under a valid CRC. A wrong length
    // for its id is dropped without counting as a CRC failure.
    const QByteArray shortRaw = SimWire::deviceFrame(60001, rawPayload(1).left(4835));
    const QByteArray param = SimWire::deviceFrame(61000, floats({7.5f}));
    QTest::newRow("raw frame one byte short, good CRC: ignored, not counted") << shortRaw << QList<quint16>{} << 0ull;
    // After the bad frame, the scanner still finds the parameter list that follows in the same
    // buffer.
    QTest::newRow("wrong last CRC byte, then a good frame in the same read")
        << withBadCrc(rawFrame(0)) + param << QList<quint16>{61000} << 1ull;
    // The first AA is not followed by 55, so the marker is taken one byte later.
    QTest::newRow("AA AA 55 starts at the second AA") << QByteArray("\xAA", 1) + param << QList<quint16>{61000} << 0ull;
    QTest::newRow("empty parameter list") << SimWire::deviceFrame(61000, {}) << QList<quint16>{61000} << 0ull;
    QTest::newRow("parameter list of 10 bytes: ignored") << SimWire::deviceFrame(61000, QByteArray(10, '\1'))
                                                          << QList<quint16>{} << 0ull;
    QTest::newRow("MAG_HAND of 223 bytes: ignored") << SimWire::deviceFrame(10002, magPayload(1, 1).left(223))
                                                   << QList<quint16>{} << 0ull;
    QTest::newRow("another stream's frame passed over")
        << SimWire::deviceFrame(20001, QByteArray(900, '\x55')) + param << QList<quint16>{61000} << 0ull;
    // 19991 is over the largest accepted length, so the header is passed over and scanning goes on
    // to find the parameter list.
    QTest::newRow("announced length above 19990: not a frame") << header(60000, 19991) + param
                                                               << QList<quint16>{61000} << 0ull;
    // At 19990 the header stands for a frame of an undecoded id. Its 19990 zero bytes are skipped
    // as a body, not searched for markers.
    QTest::newRow("length 19990 of another stream waits for its bytes")
        << SimWire::deviceFrame(0x1111, QByteArray(19990, '\0')) + param << QList<quint16>{61000} << 0ull;
    // The bytes 55 AA 01 are the marker reversed and must not start a frame.
    QTest::newRow("noise and AT replies between frames")
        << QByteArray("\r\nOK\r\n\x55\xAA\x01", 9) + param + QByteArray("ERROR\r\n") + param
        << QList<quint16>{61000, 61000} << 0ull;
    QTest::newRow("bad CRC on a MAG_HAND frame") << withBadCrc(SimWire::deviceFrame(10002, magPayload(1, 1)))
                                                 << QList<quint16>{} << 1ull;
}

void TestAdcWireFrames::scannerVerdicts()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<quint16>, ids);
    QFETCH(quint64, crcFails);
    const Scanned s = scan({input});
    QCOMPARE(s.ids, ids);
    QCOMPARE(s.crcFails, crcFails);
}

void TestAdcWireFrames::rawFrameDecoding()
{
    const RawFrame f = decodeRawFrame(60003, rawPayload(3));
    QCOMPARE(f.id, quint16(60003));
    QCOMPARE(f.finger, 3);
    // A series index is a * 4 + s: axis first, then Tx and Rx0 to Rx2 within it, the order
    // f.series is indexed by below.
    QCOMPARE(rawSeriesKeys(), (QStringList{"xTx", "xRx0", "xRx1", "xRx2", "yTx", "yRx0", "yRx1", "yRx2", "zTx", "zRx0",
                                           "zRx1", "zRx2"}));
    for (int a = 0; a < 3; ++a) {
        const QList<double> &tx = f.series[size_t(a * 4)];
        QCOMPARE(tx.size(), 100);
        for (int i : {0, 1, 57, 99})
            QCOMPARE(tx[i], -(37.0 * i + a) / 10.0);
        for (int s = 1; s <= 3; ++s) {
            const QList<double> &rx = f.series[size_t(a * 4 + s)];
            QCOMPARE(rx.size(), 100);
            for (int i : {0, 13, 99})
                QCOMPARE(rx[i], double(1000 * s - 300 * i + a)); // negative ones too
        }
    }
    QCOMPARE(f.voltages.size(), 9);
    for (int k = 0; k < 9; ++k)
        QCOMPARE(f.voltages[k], double(float(k) - 4.25f + 3.0f));

    // The divisor 2.0 halves each signed word: 0x8000 is -32768 and gives -16384, 0x7FFF gives
    // 16383.5, and 0xFFFF is -1 and gives -0.5.
    QCOMPARE(readI16Series(SimWire::le16(0x8000) + SimWire::le16(0x7FFF) + SimWire::le16(0xFFFF), 0, 3, 2.0),
             (QList<double>{-16384.0, 16383.5, -0.5}));
    // Two samples from offset 2 need bytes 2 to 5 of a 4-byte buffer; the result is empty, not one
    // sample.
    QCOMPARE(readI16Series(QByteArray(4, '\0'), 2, 2, 1.0), QList<double>{}); // past the end
}

void TestAdcWireFrames::paramListDecoding()
{
    const QVariantList items = decodeParamList(floats({1.5f, -2.25f, 1.0e6f}));
    QCOMPARE(items.size(), 3);
    QCOMPARE(items[0].toMap().value("index").toInt(), 0);
    QCOMPARE(items[2].toMap().value("index").toInt(), 2);
    QCOMPARE(items[1].toMap().value("value").toDouble(), -2.25);
    QCOMPARE(items[2].toMap().value("value").toDouble(), 1.0e6);
    QVERIFY(decodeParamList({}).isEmpty());
}

void TestAdcWireFrames::voltageFrameDecoding()
{
    // A time with the top bit set checks that the 32-bit field is read unsigned; counter 65535
    // makes every finger counter wrap.
    const VoltageFrame f = decodeVoltageFrame(magPayload(0xA0B0C0D0u, 65535));
    QCOMPARE(f.timeMs, 0xA0B0C0D0u);
    QCOMPARE(f.counter, quint16(65535));
    for (int c = 0; c < 6; ++c) {
        QCOMPARE(f.channels[size_t(c)].size(), 9);
        // Voltage word c * 9 + k is divided by 20: channel 5, k = 8 is word 53, 1120 raw and 56.0
        // decoded.
        for (int k = 0; k < 9; ++k)
            QCOMPARE(f.channels[size_t(c)][k], (40.0 * (c * 9 + k) - 1000.0) / 20.0);
    }
    for (int finger = 0; finger < 5; ++finger)
        QCOMPARE(f.fingerCounters[size_t(finger)], quint16(100 * (finger + 1) + 65535));
}

void TestAdcWireFrames::namesAndAxes()
{
    QCOMPARE(fingerDisplayName(0), QStringLiteral("大拇指"));
    QCOMPARE(fingerDisplayName(4), QStringLiteral("小拇指"));
    // An index outside 0 to 4 gives "-", on either side.
    QCOMPARE(fingerDisplayName(5), QStringLiteral("-"));
    QCOMPARE(fingerDisplayName(-1), QStringLiteral("-"));
    QCOMPARE(channelDisplayName(2), QStringLiteral("中指"));
    QCOMPARE(channelDisplayName(5), QStringLiteral("手腕"));
    QCOMPARE(channelDisplayName(6), QStringLiteral("-"));
    // Axes are trimmed and lower-cased. Anything that is not a single x, y or z, including empty
    // text, falls back to "x".
    const QList<QPair<QString, QString>> axes{{" Y ", "y"}, {"Z", "z"}, {"q", "x"}, {"", "x"}, {"yy", "x"}};
    for (const auto &axis : axes)
        QCOMPARE(normalizeAxis(axis.first), axis.second);
}

void TestAdcWireFrames::gainReplies_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QList<int>>("gains");
    using Chunks = QList<QByteArray>;
    QTest::newRow("blank, 50, CR LF") << Chunks{"+GAIN: 50\r\n"} << QList<int>{50};
    QTest::newRow("with the AT framing") << Chunks{"\r\n+GAIN:100\r\n\r\nOK\r\n"} << QList<int>{100};
    // The reply with 7 yields no gain but is still removed, so the 5 after it is read instead of
    // waiting behind it.
    QTest::newRow("7 is no gain, consumed") << Chunks{"+GAIN:7\r\n", "+GAIN:5\r\n"} << QList<int>{5};
    QTest::newRow("marker at the end waits") << Chunks{"xx+GAIN:", "  2\r\n"} << QList<int>{2};
    // A number at the end of a read is not taken until a line end follows, so 10 then 0 gives 100,
    // not 10.
    QTest::newRow("digits at the end wait for their end") << Chunks{"+GAIN:10", "0\r\n"} << QList<int>{100};
    QTest::newRow("a digit cut off is not another gain") << Chunks{"+GAIN:2", "0", "\r\n"} << QList<int>{20};
    QTest::newRow("1000 is no gain") << Chunks{"+GAIN:1000\r\n"} << QList<int>{};
    QTest::newRow("no digits: passed over") << Chunks{"+GAIN:abc\r\n+GAIN:1\r\n"} << QList<int>{1};
    QTest::newRow("two replies in one read") << Chunks{"+GAIN:0\r\nOK\r\n+GAIN:50\r\n"} << QList<int>{0, 50};
    // Digits past the integer range give nothing, not a wrapped value.
    QTest::newRow("overflowing digits") << Chunks{"+GAIN:99999999999999999999\r\n"} << QList<int>{};
}

void TestAdcWireFrames::gainReplies()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QList<int>, gains);
    GainReplyReader reader;
    QCOMPARE(gainsOf(reader, chunks), gains);
}

void TestAdcWireFrames::gainReplyCutAtEveryByte()
{
    // The cuts fall in the leading CR LF, the marker, the digits and the OK tail; each has to give
    // exactly one gain of 100.
    const QByteArray reply = "\r\n+GAIN:100\r\n\r\nOK\r\n";
    for (int cut = 0; cut <= reply.size(); ++cut) {
        GainReplyReader reader;
        QList<int> seen = gainsOf(reader, {reply.left(cut), reply.mid(cut)});
        if (seen != QList<int>{100})
            QFAIL(qPrintable(QStringLiteral("cut at %1 gave %2 replies").arg(cut).arg(seen.size())));
    }
    GainReplyReader reader;
    QList<QByteArray> bytes;
    for (char c : reply)
        bytes << QByteArray(1, c);
    QCOMPARE(gainsOf(reader, bytes), QList<int>{100});
}

void TestAdcWireFrames::gainReplyAmongStreamBytes()
{
    // A reply in the middle of one large read of frames is read, however much
    // stream data surrounds it.
    QByteArray frames;
    for (int finger = 0; finger < 5; ++finger)
        frames += rawFrame(finger);
    GainReplyReader reader;
    // Five raw frames (24230 bytes) come before the reply and twice that after it. Afterwards at
    // most kKeptTail bytes stay buffered.
    reader.append(frames + "\r\n+GAIN:50\r\n" + frames + frames);
    QCOMPARE(reader.takeGains(), QList<int>{50});
    QVERIFY(reader.bufferedBytes() <= GainReplyReader::kKeptTail);

    // A reply cut between two large reads.
    reader.append(frames + "\r\n+GA");
    // The partial marker "+GA" at the end of the read has to survive the trimming to kKeptTail.
    QCOMPARE(reader.takeGains(), QList<int>{});
    reader.append("IN:5\r\n" + frames);
    QCOMPARE(reader.takeGains(), QList<int>{5});
}

void TestAdcWireFrames::replyBufferStaysSmall()
{
    GainReplyReader reader;
    for (int i = 0; i < 50; ++i) {
        // Each read is one letter from 'a' to 't', never '+', so no reply is awaited and the
        // buffer is cut back every time.
        reader.append(QByteArray(3000, char('a' + i % 20)));
        QCOMPARE(reader.takeGains(), QList<int>{});
        QVERIFY(reader.bufferedBytes() <= GainReplyReader::kKeptTail);
    }
    // An awaited reply keeps only itself.
    reader.append("+GAIN:");
    QCOMPARE(reader.takeGains(), QList<int>{});
    // Only the six bytes of "+GAIN:" stay while its number is awaited.
    QCOMPARE(reader.bufferedBytes(), 6);
    // clear drops even an awaited reply.
    reader.clear();
    QCOMPARE(reader.bufferedBytes(), 0);
}

QTEST_GUILESS_MAIN(TestAdcWireFrames)
#include "test_adc_wire_frames.moc"
