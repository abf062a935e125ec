// The wireless chip's pure codecs: role codes and channels, the AT replies of
// its application, and the frames, pieces and image rules of its UART
// boot-loader.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimAdcGlove.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimTouchGlove.h"
#include "sim/glove/SimWire.h"
#include "upgrade/serial/Nrf52840BootProtocol.h"
#include "upgrade/serial/NrfAtReplies.h"
#include "upgrade/serial/NrfChipSerial.h"
#include "link/NrfRoleCodes.h"

#include <QtTest>

// Expected bytes come from the glove simulator's own frame code, written
// from the protocol and not from the program's.
namespace {

// The start value is passed through, so each caller picks its own seed. imageCrcCoversPadding
// seeds it with 1 and compares Nrf52840Boot::expectedImageCrc against the result.
quint32 referenceCrc(quint32 start, const QByteArray &bytes)
{
    return SimWire::crc32(start, bytes);
}

// Every reply word and programPayload field below is checked against this encoding. The pieces
// test compares it with payload.left(4) and payload.mid(4, 4), so it assumes four bytes per value.
QByteArray le32(quint32 v)
{
    return SimWire::le32(v);
}

// bootFrameLayout compares Nrf52840Boot::bootFrame against this byte for byte, and the reader
// tests feed it to Aa55FrameReader. The boot codec's sending side and its reading side are
// therefore judged against one reference layout.
QByteArray replyFrame(quint16 command, const QByteArray &payload)
{
    return SimWire::deviceFrame(command, payload);
}

} // namespace

// None of these slots touch a port. There is no init or cleanup, so each test builds everything it
// needs itself, and each *_data slot's rows run its partner once per row.
class TestNrfCodecs : public QObject
{
    Q_OBJECT
private slots:
    // Role-code and channel conversions, checked on plain strings and integers.
    void normalizeRoleCodeCases_data();
    void normalizeRoleCodeCases();
    void fieldTargetAndLabel_data();
    void fieldTargetAndLabel();
    void airAndPairingChannels_data();
    void airAndPairingChannels();
    void pairingRoundTripForEveryRoleAndChannel();
    void channelRanges();

    // AT reply parsing, fed whole collected buffers, including ones that stop inside a line.
    void verReplyForms_data();
    void verReplyForms();
    void channelReplies_data();
    void channelReplies();
    void versionLineAndCompleteness();
    void settingVerdicts_data();
    void settingVerdicts();
    void printableReplies_data();
    void printableReplies();
    void chipTextAmongStreamFrames_data();
    void chipTextAmongStreamFrames();

    // Boot-loader codecs: fixed passthrough bytes, frame layout, image pieces, image CRC and the
    // frame reader.
    void passthroughFramesAreTheFixedBytes();
    void bootFrameLayout();
    void pieces_data();
    void pieces();
    void imageCrcCoversPadding();
    void readerTakesFramesOutOfNoise();
    void readerSkipsOverlongLengths();
    void readerWaitsForTheWholeFrame();
};

// The rows show what normalization does. Case and surrounding blanks are dropped (" b  " gives
// "B"), "none" becomes "NONE", and an unknown letter or empty text gives an empty code. Only the B
// and D rows count as right hand.
void TestNrfCodecs::normalizeRoleCodeCases_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("rightHand");
    QTest::newRow("right receiver") << QStringLiteral("右手接收器") << "D" << true;
    QTest::newRow("right arm") << QStringLiteral("右手手臂") << "B" << true;
    QTest::newRow("left receiver") << QStringLiteral("左手接收器") << "C" << false;
    QTest::newRow("left arm") << QStringLiteral("左手手臂") << "A" << false;
    QTest::newRow("lower b with blanks") << " b  " << "B" << true;
    QTest::newRow("letter d") << "D" << "D" << true;
    QTest::newRow("lower none") << "none" << "NONE" << false;
    QTest::newRow("X") << "X" << "" << false;
    QTest::newRow("empty") << "" << "" << false;
}

// Both functions are fed the same text, so one row fixes the code and the hand together.
void TestNrfCodecs::normalizeRoleCodeCases()
{
    QFETCH(QString, text);
    QFETCH(QString, code);
    QFETCH(bool, rightHand);
    QCOMPARE(normalizeRoleCode(text), code);
    QCOMPARE(isRightHandRole(text), rightHand);
}

// Unlike normalizeRoleCode, roleCodeFromField gives nothing for the Chinese name, yet it finds B
// in " b_right". NONE is a field code but no target letter, and it still has a label of its own.
void TestNrfCodecs::fieldTargetAndLabel_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("label");
    QTest::newRow("A") << "A" << "A" << "A" << QStringLiteral("左手手臂");
    QTest::newRow("b word") << " b_right" << "B" << "B" << QStringLiteral("右手手臂");
    QTest::newRow("C") << "C" << "C" << "C" << QStringLiteral("左手接收器");
    QTest::newRow("D") << "d" << "D" << "D" << QStringLiteral("右手接收器");
    QTest::newRow("NONE is no target") << "NONE" << "NONE" << "" << QStringLiteral("未授权");
    QTest::newRow("Chinese name") << QStringLiteral("左手手臂") << "" << "" << "";
    QTest::newRow("E") << "E" << "" << "" << "";
}

void TestNrfCodecs::fieldTargetAndLabel()
{
    QFETCH(QString, text);
    QFETCH(QString, field);
    QFETCH(QString, target);
    QFETCH(QString, label);
    QCOMPARE(roleCodeFromField(text), field);
    // A null QChar means no target. It is turned into an empty QString so that it can match the
    // empty target column.
    const QChar letter = roleLetterFromTarget(text);
    QCOMPARE(letter.isNull() ? QString() : QString(letter), target);
    QCOMPARE(roleLabel(text), label);
}

// For B, the air channel is the pairing channel plus 9 (40 gives 49, 90 gives 99, 2 gives 11); A,
// C and D use it unchanged. Going back, only B's report is lowered: 49 shows as 40. A's reported
// 49 and right arm's " 5 " show as they stand, trimmed, and so does text that is no number.
void TestNrfCodecs::airAndPairingChannels_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<int>("pairing");
    QTest::addColumn<int>("air");
    QTest::addColumn<QString>("reported");
    QTest::addColumn<QString>("shown");
    QTest::newRow("B 40") << "B" << 40 << 49 << "49" << "40";
    QTest::newRow("B 90 sends 99") << "B" << 90 << 99 << "99" << "90";
    QTest::newRow("A 40") << "A" << 40 << 40 << "49" << "49";
    QTest::newRow("C 40") << "C" << 40 << 40 << "40" << "40";
    // A right receiver is written the pairing channel itself; what it
    // reports back is shown as it stands.
    QTest::newRow("D 40") << "D" << 40 << 40 << "40" << "40";
    QTest::newRow("right arm reporting 5") << QStringLiteral("右手手臂") << 2 << 11 << " 5 " << "5";
    QTest::newRow("not a number") << "B" << 2 << 11 << " ch?  " << "ch?";
}

// The two calls are independent: the reported column is not derived from air, so the rows check
// each direction on its own.
void TestNrfCodecs::airAndPairingChannels()
{
    QFETCH(QString, role);
    QFETCH(int, pairing);
    QFETCH(int, air);
    QFETCH(QString, reported);
    QFETCH(QString, shown);
    QCOMPARE(airChannelFor(role, pairing), air);
    QCOMPARE(pairingChannelText(role, reported), shown);
}

// Every role and every even pairing channel from 2 to 90 is tried. The air channel must be valid
// and must convert back to the same channel. For B, 90 gives 99, which stays inside the air range
// whose top, 100, channelRanges checks.
void TestNrfCodecs::pairingRoundTripForEveryRoleAndChannel()
{
    for (const QString &role : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")}) {
        for (int channel = 2; channel <= 90; channel += 2) {
            const int air = airChannelFor(role, channel);
            QVERIFY(NrfRole::isValidAirChannel(air));
            QCOMPARE(pairingChannelText(role, QString::number(air)), QString::number(channel));
        }
    }
}

// 2, 40 and 90 are accepted, while 1, 3, 91 and 92 are refused. The pairing range is thus bounded
// at 2 and 90, and the odd values next to the accepted ones are refused.
void TestNrfCodecs::channelRanges()
{
    for (int c : {2, 40, 90})
        QVERIFY(NrfRole::isValidPairingChannel(c));
    for (int c : {0, 1, 3, 91, 92, -2})
        QVERIFY(!NrfRole::isValidPairingChannel(c));
    QVERIFY(NrfRole::isValidAirChannel(100));
    QVERIFY(!NrfRole::isValidAirChannel(101));
    QVERIFY(!NrfRole::isValidAirChannel(1));
}

// How parseVerReply chooses among +VER lines. A lower-case role is written upper-case in the
// version text, a later role form beats an earlier one, and a comma form beats any role form and
// loses its blanks. Among bare lines the longest wins, and a single word carries no role or
// channel. A blank marker, or only OK/ERROR, is no version.
void TestNrfCodecs::verReplyForms_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("channel");
    QTest::newRow("role form") << QByteArray("\r\n+VER:Q9RF 1.3.0 ROLE=b CH=49\r\nOK\r\n") << true
                               << "Q9RF 1.3.0 ROLE=B CH=49" << "B" << "49";
    QTest::newRow("last role form wins")
        << QByteArray("+VER:Q9RF 1.0 ROLE=A CH=2\r\n+VER:Q9RF 1.1 ROLE=C CH=8\r\n") << true << "Q9RF 1.1 ROLE=C CH=8"
        << "C" << "8";
    QTest::newRow("comma form wins over role form")
        << QByteArray("+VER:Q9RF 1.3.0 ROLE=A CH=40\r\n+VER: D_RX , 2.0.1 , channel = 31\r\nOK\r\n") << true
        << "D_RX,2.0.1,channel=31" << "D" << "31";
    QTest::newRow("single word") << QByteArray("+VER:2.0.7\r\nOK\r\n") << true << "2.0.7" << "" << "";
    // The version text stops at the control byte \x01, yet role and channel are still read from
    // lower-case role= and ch=.
    QTest::newRow("bare with CH in it") << QByteArray("+VER: v3 ch=12 role=c\x01junk\r\n") << true << "v3 ch=12 role=c"
                                        << "C" << "12";
    QTest::newRow("longest bare line") << QByteArray("+VER:1\r\n+VER:1.2.3\r\n+VER:9.9\r\n") << true << "1.2.3" << ""
                                       << "";
    QTest::newRow("nothing") << QByteArray("OK\r\nERROR\r\n") << false << "" << "" << "";
    QTest::newRow("empty marker") << QByteArray("+VER:   \r\n") << false << "" << "" << "";
    // A line its line feed has not ended may stop anywhere (CH=7 of CH=71, or
    // a CR the LF has not followed yet): no version is read from it.
    QTest::newRow("version line not ended") << QByteArray("OK\r\n+VER:Q9RF 1.3.0 ROLE=B CH=7\r") << false << ""
                                            << "" << "";
    QTest::newRow("an ended version, then one cut")
        << QByteArray("+VER:Q9RF 1.3.0 ROLE=B CH=49\r\nOK\r\n+VER:Q9RF 1.3.0 ROLE=A CH=7") << true
        << "Q9RF 1.3.0 ROLE=B CH=49" << "B" << "49";
}

// The rows that expect found == false also expect all three fields empty, so a failed parse must
// leave the default-constructed reply untouched.
void TestNrfCodecs::verReplyForms()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, found);
    QFETCH(QString, version);
    QFETCH(QString, role);
    QFETCH(QString, channel);
    NrfVerReply reply;
    QCOMPARE(parseVerReply(bytes, &reply), found);
    QCOMPARE(reply.version, version);
    QCOMPARE(reply.role, role);
    QCOMPARE(reply.channel, channel);
}

// A channel comes either from a bare number line or from the CH= of a version line. 0 and 101 are
// refused, like isValidAirChannel refusing 101. Noise bytes around an ended number line do not
// hide it, and a number or version still without its line feed is not read.
void TestNrfCodecs::channelReplies_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("channel");
    QTest::newRow("number line") << QByteArray("\r\n40\r\nOK\r\n") << true << "40";
    QTest::newRow("from version") << QByteArray("+VER:a b ROLE=A CH=12\r\n") << true << "12";
    QTest::newRow("only 0") << QByteArray("0\r\nOK\r\n") << false << "";
    QTest::newRow("only 101") << QByteArray("\r\n101\r\nOK\r\n") << false << "";
    QTest::newRow("binary noise around") << QByteArray("\x01\x02\n 7 \n\xFFOK") << true << "7";
    QTest::newRow("no number") << QByteArray("OK\r\n") << false << "";
    QTest::newRow("number not ended") << QByteArray("OK\r\n4") << false << "";
    QTest::newRow("an ended number, then one cut") << QByteArray("\r\n40\r\nOK\r\n4") << true << "40";
    QTest::newRow("version not ended") << QByteArray("+VER:a b ROLE=A CH=12") << false << "";
}

void TestNrfCodecs::channelReplies()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, found);
    QFETCH(QString, channel);
    QString got;
    QCOMPARE(parseChannelReply(bytes, &got), found);
    QCOMPARE(got, channel);
}

// The first +VER line counts even after junk and leading blanks, and the later "+VER:other" is
// ignored. complete is set because that line's end has arrived.
void TestNrfCodecs::versionLineAndCompleteness()
{
    QString version;
    bool complete = true;
    QVERIFY(findVersionLine("junk\r\n  +VER: 1.2 ROLE=A\r\nOK\r\n+VER:other\r\n", &version, &complete));
    QCOMPARE(version, QStringLiteral("1.2 ROLE=A"));
    QVERIFY(complete);

    // A line still arriving is found, but not yet complete.
    QVERIFY(findVersionLine("OK\r\n+VER:1.2.", &version, &complete));
    QCOMPARE(version, QStringLiteral("1.2."));
    QVERIFY(!complete);

    QVERIFY(!findVersionLine("OK\r\n", &version, &complete));
    QVERIFY(!complete);
}

void TestNrfCodecs::settingVerdicts_data()
{
    // The chip's text after a setting, the answers it ends, and what it says of the setting.
    QTest::addColumn<QByteArray>("text");
    // Only lines ended by a line feed count as answers: "ERROR\r\nER" holds one and "O" none.
    QTest::addColumn<int>("ended");
    QTest::addColumn<int>("verdict");  // LineVerdict
    QTest::addColumn<bool>("accepted"); // some answer accepts
    // LineVerdict values travel as ints because the column is int; the test compares
    // int(lineVerdict(...)) against them.
    const int none = int(LineVerdict::None);
    const int accepted = int(LineVerdict::Accepted);
    const int refused = int(LineVerdict::Refused);
    QTest::newRow("nothing") << QByteArray() << 0 << none << false;
    QTest::newRow("OK") << QByteArray("OK\r\n") << 1 << accepted << true;
    QTest::newRow("the main board's OK") << QByteArray("\r\nOK\r\n") << 1 << accepted << true;
    QTest::newRow("ERROR") << QByteArray("ERROR\r\n") << 1 << refused << false;
    // A refusal is the verdict: an acceptance after it overturns nothing.
    QTest::newRow("refused, then an OK") << QByteArray("ERROR\r\nOK\r\n") << 2 << refused << true;
    QTest::newRow("an answer still coming in") << QByteArray("ERROR\r\nER") << 1 << refused << false;
    QTest::newRow("an OK not yet ended") << QByteArray("O") << 0 << none << false;
    // A version answer answers the version question alone.
    QTest::newRow("a version answer") << QByteArray("+VER:Q9RF 1.3.0 ROLE=B CH=49\r\nOK\r\n") << 1 << none << false;
    // The version's OK is counted as its answer but gives no verdict, so the ERROR after it
    // decides.
    QTest::newRow("a version answer, then a refusal")
        << QByteArray("+VER:Q9RF 1.3.0 ROLE=B CH=49\r\nOK\r\nERROR\r\n") << 2 << refused << false;
    // A channel number line followed by OK is accepted, unlike a version answer.
    QTest::newRow("a channel answer") << QByteArray("49\r\nOK\r\n") << 1 << accepted << true;
}

// acceptedIn differs from lineVerdict: for "ERROR then OK" the verdict is refused, while
// acceptedIn is true because one answer accepts.
void TestNrfCodecs::settingVerdicts()
{
    QFETCH(QByteArray, text);
    QFETCH(int, ended);
    QFETCH(int, verdict);
    QFETCH(bool, accepted);
    QCOMPARE(int(answersIn(text).size()), ended);
    QCOMPARE(int(lineVerdict(text)), verdict);
    QCOMPARE(acceptedIn(text), accepted);
    // Only ended lines: a version or channel the text stops inside of is none.
    QCOMPARE(endedLines(QByteArray("+VER:Q9RF 1.3.0 ROLE=B CH=4")), QByteArray());
    // endedLines keeps the text up to its last line feed, so the trailing "4" is dropped and a
    // line with no feed at all leaves nothing.
    QCOMPARE(endedLines(QByteArray("OK\r\n49\r\nOK\r\n4")), QByteArray("OK\r\n49\r\nOK\r\n"));
}

// printableReply trims blanks, writes CR and LF as \r and \n, and drops a trailing line end. Blank
// input or frames alone show as <empty>, and bytes that are neither text nor frames show as HEX.
void TestNrfCodecs::printableReplies_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("text") << QByteArray(" +VER:1\r\nOK\r\n") << QStringLiteral("+VER:1\\r\\nOK");
    QTest::newRow("blank") << QByteArray("\r\n \t") << QStringLiteral("<empty>");
    QTest::newRow("a frame's start only") << QByteArray("\xAA\x55\x01") << QStringLiteral("<empty>");
    // The main board streams while the chip answers: the answer is found
    // between its data frames, whatever frame the collection cut off.
    const QByteArray streamFrame = SimWire::deviceFrame(10002, QByteArray(224, '\xAA'));
    // The answer is split by a stream frame and followed by a frame cut at byte 100. Its two parts
    // are still joined in the shown text.
    QTest::newRow("answer among stream frames")
        << streamFrame + streamFrame + QByteArray("+VER:Q9RF 1.3.0\r\n") + streamFrame + QByteArray("OK\r\n")
               + streamFrame.left(100)
        << QStringLiteral("+VER:Q9RF 1.3.0\\r\\nOK");
    QTest::newRow("stream frames only") << streamFrame + streamFrame.left(7) << QStringLiteral("<empty>");
    // Bytes beside the frames that cannot be text are not the chip's.
    QTest::newRow("noise beside a frame") << QByteArray("\x01\x02") + streamFrame << QStringLiteral("<empty>");
    QTest::newRow("answer after noise and a frame") << QByteArray("\x01\x02") + streamFrame + QByteArray("OK\r\n")
                                                    << QStringLiteral("OK");
    QTest::newRow("binary answer, no stream") << QByteArray("\x01\x02\x03") << QStringLiteral("HEX 01 02 03");
}

namespace {

// The main board's stream frames, made by the simulated glove's own code.
QByteArray magHandFrame(quint16 counter)
{
    // Static, so every call builds its frame from one simulated glove.
    static SimMagGlove glove;
    // Due times counted from the glove's start: the same frames in every run.
    const qint64 now = SimClock::nowUs();
    // now less the glove's device time at now is the base the due times are counted from. Each
    // counter then adds a fixed step to that base.
    const qint64 bootUs = now - qint64(glove.deviceTimeUs(now));
    return SimWire::deviceFrame(10002, glove.payloadFor(counter, bootUs + qint64(counter) * 8333));
}

// Each sensor gets its own command, offset from 20001, so frames of different sensors differ in
// their header as well as in their payload.
QByteArray touchFrame(int sensor, quint32 number)
{
    return SimWire::deviceFrame(quint16(20001 + sensor), SimTouchGlove::payloadFor(sensor, number, number * 8));
}

QByteArray rawAdcFrame(int finger, quint32 number)
{
    // Both are static: the simulator the glove is built from lives as long as the glove, and every
    // call reuses the same pair.
    static GloveSimulator sim;
    static SimAdcGlove glove(sim);
    return SimWire::deviceFrame(quint16(60000 + finger), glove.rawPayload(finger, number));
}

// After the flip the frame's CRC no longer matches, so it must not be recognised as a frame. Its
// bytes may then be looked at as possible text.
QByteArray damaged(QByteArray frame)
{
    frame[frame.size() / 2] = char(frame.at(frame.size() / 2) ^ 0x10); // one bit flipped on the line
    return frame;
}

const QByteArray kVerAnswer = QByteArrayLiteral("+VER:Q9RF 1.3.0 ROLE=A CH=40\r\nOK\r\n");

} // namespace

void TestNrfCodecs::chipTextAmongStreamFrames_data()
{
    // The stream as the main board sends it; the collection starts anywhere
    // inside its first frame (every stepth byte) and ends anywhere inside its
    // last.
    QTest::addColumn<QByteArray>("stream");
    // The cut at the start falls inside the first frame, and the cut at the end inside the last,
    // so these give the sizes the cuts must stay within.
    QTest::addColumn<int>("firstFrameSize");
    QTest::addColumn<int>("lastFrameSize");
    QTest::addColumn<int>("step");
    QTest::addColumn<QByteArray>("answer"); // the chip's text in it; empty: none
    // Bytes of a damaged frame that may stand right before the answer (its
    // last ones can be printable): the text ends with the answer and holds at
    // most this many more.
    QTest::addColumn<int>("gluedAtMost");

    // Four MAG_HAND frames, each followed by a touch frame. Frames of one kind are taken to be the
    // size of the first, which mag and touch measure.
    QByteArray magAndTouch;
    for (quint16 n = 0; n < 4; ++n)
        magAndTouch += magHandFrame(n) + touchFrame(n % 5, n);
    const int mag = int(magHandFrame(0).size());
    const int touch = int(touchFrame(0, 0).size());
    // The answer goes in after three mag-and-touch pairs, so the stream starts with a mag frame
    // and ends with a touch frame.
    QTest::newRow("MAG_HAND and touch, answer between frames")
        << magAndTouch.left(3 * (mag + touch)) + kVerAnswer + magAndTouch.mid(3 * (mag + touch)) << mag << touch << 1
        << kVerAnswer << 0;
    // The answer's CR and LF are separated by a whole frame, so chipText has to join text from
    // both sides of that frame.
    QTest::newRow("MAG_HAND and touch, answer cut by a frame")
        << magHandFrame(1) + touchFrame(1, 1) + QByteArray("+VER:Q9RF 1.3.0\r") + magHandFrame(2) + QByteArray("\nOK\r\n")
               + magHandFrame(3)
        << mag << mag << 1 << QByteArray("+VER:Q9RF 1.3.0\r\nOK\r\n") << 0;
    QTest::newRow("MAG_HAND and touch only") << magAndTouch << mag << touch << 1 << QByteArray() << 0;

    const QByteArray raw = rawAdcFrame(2, 7) + rawAdcFrame(2, 8);
    const int rawSize = int(rawAdcFrame(2, 7).size());
    QTest::newRow("raw ADC frames, answer between frames")
        << raw + QByteArray("3\r\nOK\r\n") + rawAdcFrame(2, 9) << rawSize << rawSize << 7
        << QByteArray("3\r\nOK\r\n") << 0;
    QTest::newRow("raw ADC frames only") << raw + rawAdcFrame(2, 9) << rawSize << rawSize << 7 << QByteArray() << 0;

    QTest::newRow("damaged frame, then a frame, then the answer")
        << magHandFrame(5) + damaged(magHandFrame(6)) + touchFrame(0, 6) + kVerAnswer + magHandFrame(7) << mag << mag
        << 3 << kVerAnswer << 0;
    // With no whole frame between them, up to four trailing bytes of the damaged frame may be
    // taken as text.
    QTest::newRow("answer right after a damaged frame")
        << magHandFrame(5) + damaged(magHandFrame(6)) + kVerAnswer + magHandFrame(7) << mag << mag << 3 << kVerAnswer
        << 4;
    QTest::newRow("damaged raw ADC frame") << rawAdcFrame(1, 3) + damaged(rawAdcFrame(1, 4)) + rawAdcFrame(1, 5)
                                           << rawSize << rawSize << 11 << QByteArray() << 0;
}

void TestNrfCodecs::chipTextAmongStreamFrames()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, firstFrameSize);
    QFETCH(int, lastFrameSize);
    QFETCH(int, step);
    QFETCH(QByteArray, answer);
    QFETCH(int, gluedAtMost);
    const QString shownAnswer = answer.isEmpty() ? QStringLiteral("<empty>") : printableReply(answer);
    // For example, in the first row start 5 drops the first 5 bytes and endCut = 5 % touch drops
    // the last 5. Start 0 keeps the whole stream.
    for (int start = 0; start < firstFrameSize; start += step) {
        // The end cut where the start cut is, in the last frame (or not at all).
        const int endCut = start % lastFrameSize;
        const QByteArray bytes = stream.mid(start, stream.size() - start - endCut);
        const QByteArray text = chipText(bytes);
        const QString where = QStringLiteral("collection from byte %1, %2 bytes cut off at the end: %3")
                                  .arg(start)
                                  .arg(endCut)
                                  .arg(printableReply(bytes));
        // With an empty answer endsWith always holds, so the check reduces to the text holding no
        // more than gluedAtMost bytes, that is none for those rows.
        QVERIFY2(text.endsWith(answer) && text.size() - answer.size() <= gluedAtMost, qPrintable(where));
        // Only when nothing may be glued must the whole collection print exactly as the answer
        // alone.
        if (gluedAtMost == 0)
            QVERIFY2(printableReply(bytes) == shownAnswer, qPrintable(where));
    }
}

void TestNrfCodecs::printableReplies()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(printableReply(bytes), shown);
}

void TestNrfCodecs::passthroughFramesAreTheFixedBytes()
{
    const QByteArray enter = QByteArray::fromHex("55AAB88818000000803F") + QByteArray(20, '\0')
                             + QByteArray::fromHex("8C4D554C");
    const QByteArray exit =
        QByteArray::fromHex("55AAB8881800") + QByteArray(24, '\0') + QByteArray::fromHex("59B48193");
    // Compared as spaced hex, so a failure shows the bytes that differ.
    QCOMPARE(NrfChipSerial::passthroughEnterFrame().toHex(' '), enter.toHex(' '));
    QCOMPARE(NrfChipSerial::passthroughExitFrame().toHex(' '), exit.toHex(' '));
}

// The frame without payload matches the reference for command 33. An 8-byte payload gives an
// 18-byte frame, so the framing around a payload is 10 bytes.
void TestNrfCodecs::bootFrameLayout()
{
    QCOMPARE(Nrf52840Boot::bootFrame(33), replyFrame(33, QByteArray()));
    const QByteArray payload = QByteArray::fromHex("0102030405060708");
    const QByteArray frame = Nrf52840Boot::bootFrame(39, payload);
    QCOMPARE(frame.size(), 18);
    QCOMPARE(frame, replyFrame(39, payload));
}

// The rows show pieces of at most 64 bytes, with the length field rounded up to a multiple of 4.
// 102 bytes give 64 and 38, and 38 is padded to 40; one byte is padded to 4; 36 stays 36.
void TestNrfCodecs::pieces_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QList<int>>("pieceSizes");  // unpadded
    QTest::addColumn<QList<int>>("lengthFields"); // padded
    QTest::newRow("100 bytes") << 100 << QList<int>{64, 36} << QList<int>{64, 36};
    QTest::newRow("102 bytes") << 102 << QList<int>{64, 38} << QList<int>{64, 40};
    QTest::newRow("1 byte") << 1 << QList<int>{1} << QList<int>{4};
    QTest::newRow("128 bytes") << 128 << QList<int>{64, 64} << QList<int>{64, 64};
}

void TestNrfCodecs::pieces()
{
    QFETCH(int, imageSize);
    QFETCH(QList<int>, pieceSizes);
    QFETCH(QList<int>, lengthFields);
    QByteArray image(imageSize, '\0');
    // A varying pattern, so a piece taken from the wrong offset would fail the comparison with
    // image.mid.
    for (int i = 0; i < imageSize; ++i)
        image[i] = char(i * 7 + 3);

    int offset = 0;
    for (int k = 0; k < pieceSizes.size(); ++k) {
        const QByteArray piece = Nrf52840Boot::imagePiece(image, offset);
        QCOMPARE(int(piece.size()), pieceSizes.at(k));
        const QByteArray payload = Nrf52840Boot::programPayload(quint32(offset), piece);
        QCOMPARE(payload.left(4), le32(quint32(offset)));
        QCOMPARE(payload.mid(4, 4), le32(quint32(lengthFields.at(k))));
        QCOMPARE(int(payload.size()), 8 + lengthFields.at(k));
        QCOMPARE(payload.mid(8, piece.size()), image.mid(offset, piece.size()));
        // The padding is 0xFF. For the 102-byte image the second payload is 8 + 40 = 48 bytes and
        // ends in two 0xFF.
        QCOMPARE(payload.mid(8 + piece.size()), QByteArray(lengthFields.at(k) - pieceSizes.at(k), char(0xFF)));
        offset += int(piece.size());
    }
    QCOMPARE(offset, imageSize);
    // Past the image's end the piece is empty, which is what ends the loop over pieces.
    QVERIFY(Nrf52840Boot::imagePiece(image, offset).isEmpty());
}

void TestNrfCodecs::imageCrcCoversPadding()
{
    const QByteArray one("\x5A", 1);
    // A one-byte image is checked as that byte followed by kMaxImageSize - 1 bytes of 0xFF, with
    // the CRC seeded with 1, so the CRC covers the whole padded area.
    QCOMPARE(Nrf52840Boot::expectedImageCrc(one),
             referenceCrc(1, one + QByteArray(Nrf52840Boot::kMaxImageSize - 1, char(0xFF))));
    QByteArray full(Nrf52840Boot::kMaxImageSize, '\0');
    // Every 97th byte is set so the full-size image is not uniform. At full size no padding is
    // added.
    for (int i = 0; i < full.size(); i += 97)
        full[i] = char(i);
    QCOMPARE(Nrf52840Boot::expectedImageCrc(full), referenceCrc(1, full));
}

void TestNrfCodecs::readerTakesFramesOutOfNoise()
{
    // The limits given here are what readerSkipsOverlongLengths relies on to refuse a header's
    // length.
    Aa55FrameReader reader(Nrf52840Boot::kReplyLimits);
    const QByteArray ack = replyFrame(100, le32(16) + le32(0x40000));
    QByteArray bad = replyFrame(30013, le32(0) + le32(64));
    // Flipping the last byte breaks this frame's CRC, so the reader must skip it and count one CRC
    // failure.
    bad[bad.size() - 1] = char(bad.at(bad.size() - 1) ^ 1);
    const QByteArray shortOne = replyFrame(100, le32(16));
    // The text and "noise" before the first marker are skipped rather than returned.
    reader.append(QByteArray("OK\r\nnoise") + ack + bad + shortOne);

    Aa55Frame frame;
    QVERIFY(reader.next(&frame));
    QCOMPARE(frame.command, quint16(100));
    Nrf52840Boot::ReplyWords words = Nrf52840Boot::replyWords(frame);
    QVERIFY(words.usable);
    QCOMPARE(words.word0, 16u);
    QCOMPARE(words.word1, 0x40000u);
    // The frame with the bad CRC is no reply; the one behind it is read.
    QVERIFY(reader.next(&frame));
    QCOMPARE(reader.crcFailures(), quint64(1));
    QCOMPARE(frame.command, quint16(100));
    QVERIFY(!Nrf52840Boot::replyWords(frame).usable); // a 4-byte payload carries no word 1
    // All three frames are used up, the bad one included, so nothing is left to read.
    QVERIFY(!reader.next(&frame));

    // Without a marker only the last byte stays (it may start one).
    reader.clear();
    reader.append(QByteArray(20, 'x') + QByteArray("\xAA", 1));
    QVERIFY(!reader.next(&frame));
    QCOMPARE(reader.pendingBytes(), QByteArray("\xAA", 1));
    // The rest of a frame from its second byte on completes the marker byte the reader kept.
    reader.append(replyFrame(30012, le32(16) + le32(0xCAFE)).mid(1));
    QVERIFY(reader.next(&frame));
    QCOMPARE(frame.command, quint16(30012));
    QCOMPARE(Nrf52840Boot::replyWords(frame).word1, 0xCAFEu);
}

void TestNrfCodecs::readerSkipsOverlongLengths()
{
    Aa55FrameReader reader(Nrf52840Boot::kReplyLimits);
    // The length in this header is above the reply limits. The reader drops it instead of waiting
    // for that many bytes, which the short good frame behind it could never supply.
    QByteArray longHeader = QByteArrayLiteral("\xAA\x55\x64\x00");
    longHeader.append(char(0x01)).append(char(0x02)); // length 513
    const QByteArray good = replyFrame(30014, le32(17) + le32(0));
    reader.append(longHeader + good);
    Aa55Frame frame;
    QVERIFY(reader.next(&frame));
    QCOMPARE(frame.command, quint16(30014));
    QCOMPARE(Nrf52840Boot::replyWords(frame).word0, 17u);
}

// The frame is fed one byte at a time: next stays false until the last byte arrives, and the
// partial bytes are kept between calls, not dropped.
void TestNrfCodecs::readerWaitsForTheWholeFrame()
{
    Aa55FrameReader reader(Nrf52840Boot::kReplyLimits);
    const QByteArray frame = replyFrame(100, le32(16) + le32(0));
    Aa55Frame out;
    for (int i = 0; i < frame.size() - 1; ++i) {
        reader.append(frame.mid(i, 1));
        QVERIFY(!reader.next(&out));
    }
    reader.append(frame.right(1));
    QVERIFY(reader.next(&out));
    QVERIFY(Nrf52840Boot::replyWords(out).usable);
}

// The slots run without a GUI application. The moc include is needed because the Q_OBJECT class is
// declared in this file.
QTEST_GUILESS_MAIN(TestNrfCodecs)
#include "test_nrf_codecs.moc"
