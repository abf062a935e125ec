// The rules of the hardware test: the item tables, the reading of reply
// fields, and the verdict and detail of each reply kind at its limits; and
// the assembled-glove stream check on frames cut from chunks as they arrive.

#include "sim/glove/SimWire.h"
#include "tools/GloveStreamCheck.h"
#include "tools/HardwareTestItems.h"

#include <QtEndian>
#include <QtTest>

namespace {

using Fields = GloveStreamCheck::FrameFields;

// A MAG_HAND frame as the glove sends it, built with the simulator's own
// frame code: voltages at 6 + 18f + 8j, IMU values at 114 + 14f, counters at 214 + 2f.
QByteArray magHandFrame(const Fields &fields)
{
    // 224 bytes is just enough for the layout: the last counter, finger 4's, sits at 214 + 2 * 4 =
    // 222 and ends at byte 224, and the last IMU value ends at 114 + 56 + 4 + 2 = 176; every byte
    // not written here stays zero.
    QByteArray payload(224, '\0');
    uchar *data = reinterpret_cast<uchar *>(payload.data());
    for (int f = 0; f < 5; ++f) {
        for (int j = 0; j < 3; ++j) {
            qToLittleEndian<qint16>(fields.voltages[size_t(f)][size_t(j)], data + 6 + 18 * f + 8 * j);
            qToLittleEndian<quint16>(fields.imu[size_t(f)][size_t(j)], data + 114 + 14 * f + 2 * j);
        }
        qToLittleEndian<quint16>(fields.counters[size_t(f)], data + 214 + 2 * f);
    }
    // The check counts only frames tagged 10002; framesCutFromChunks shows a 10001 frame with the
    // same 224-byte payload being passed over.
    return SimWire::deviceFrame(10002, payload);
}

// Every finger carries the same counter, so a steady feed has no loss on any finger. The three
// voltages read back as 52.5 mV, as energyVerdict expects. The first IMU value, 100 + f, is never
// zero, so each finger reads as present in judgeFingerImus.
Fields steadyFields(quint16 counter)
{
    Fields fields;
    for (int f = 0; f < 5; ++f) {
        fields.counters[size_t(f)] = counter;
        fields.voltages[size_t(f)] = {qint16(20000), qint16(-20000), qint16(15000)}; // 52.5 mV
        fields.imu[size_t(f)] = {quint16(100 + f), 0, 0};
    }
    return fields;
}

// Feeds n frames 8 or 9 ms apart (120 Hz on whole milliseconds), one per chunk.
void feedSteady(GloveStreamCheck &check, int n, quint16 firstCounter = 0)
{
    qint64 arrival = 1700000000000;
    for (int i = 0; i < n; ++i) {
        // The gaps repeat as 9, 8, 8, which is 25 ms for every three frames, a mean of 8.33 ms, or
        // 120 Hz.
        arrival += (i % 3 == 0) ? 9 : 8;
        // The third argument is i * 1000 / 120 truncated to whole milliseconds: 0, 8, 16, 25, 33,
        // and so on.
        check.collect(magHandFrame(steadyFields(quint16(firstCounter + i))), arrival, qint64(i * 1000 / 120));
    }
}

// The rule of the reply's key; versions are judged against the defaults.
HardwareTestVerdict judgeReply(const QString &line, bool assembledGlove = false)
{
    // A key matches only as a prefix of the whole reply, so the same text later in the line does
    // not choose the rule.
    const auto is = [&line](const char *key) { return line.startsWith(QLatin1String(key)); };
    if (is("Q9HW,CLK"))
        return HardwareTestItems::judgeClock(line);
    if (is("Q9HW,VER"))
        return HardwareTestItems::judgeVersion(line, 251351, 800001);
    if (is("Q9HW,IMU"))
        return HardwareTestItems::judgeImu(line);
    if (is("Q9HW,TX"))
        return HardwareTestItems::judgeTx(line);
    if (is("Q9HW,FCODE"))
        return HardwareTestItems::judgeFaultCode(line, assembledGlove);
    // Any line whose key matches none of the prefixes above falls through to the CAN rule.
    return HardwareTestItems::judgeCan(line);
}

} // namespace

// QtTest runs the private slots in the order they are declared, and it runs each slot that has a
// _data partner once per row of that table.
class TestHardwareTestRules : public QObject
{
    Q_OBJECT
private slots:
    void itemTables();
    void replyValues_data();
    void replyValues();
    void verdicts_data();
    void verdicts();
    void versionAndCanDetails();
    void faultCodeDetails();
    void valuesEndAtTheirNumber_data();
    void valuesEndAtTheirNumber();

    // From here on the slots test GloveStreamCheck: frames are fed through collect, and evaluate
    // or judgeFingerImus judges them.
    void framesCutFromChunks();
    void noFrameAtAll();
    void countersAndRates();
    void frameRateVerdict_data();
    void frameRateVerdict();
    void energyVerdict();
    void fingerImus();
};

void TestHardwareTestRules::itemTables()
{
    // Mode 0 gives the eleven A items. Each starts with an empty detail, and A6 starts as
    // pending_fixture instead of pending.
    const QList<HardwareTestItem> board = HardwareTestItems::initialItems(0);
    QStringList ids;
    for (const HardwareTestItem &item : board) {
        ids << item.id;
        QVERIFY(item.detail.isEmpty());
    }
    QCOMPARE(ids, (QStringList{"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10", "A11"}));
    QCOMPARE(board[5].status, QStringLiteral("pending_fixture"));
    QCOMPARE(board[8].name, QStringLiteral("USART4焊盘"));
    QCOMPARE(board[9].status, QStringLiteral("pending"));

    ids.clear();
    for (const HardwareTestItem &item : HardwareTestItems::initialItems(1))
        ids << item.id;
    // In mode 1 the B list skips B5, so the ids are not a continuous run.
    QCOMPARE(ids, (QStringList{"B1", "B2", "B3", "B4", "B6", "B7", "B8"}));

    const QVariantMap first = HardwareTestItems::toVariantList(board).first().toMap();
    QCOMPARE(first.value("id").toString(), QStringLiteral("A1"));
    QCOMPARE(first.value("name").toString(), QStringLiteral("系统时钟"));
    QCOMPARE(first.value("status").toString(), QStringLiteral("pending"));
    // The map for each item holds exactly four keys; id, name and status are three of them.
    QCOMPARE(first.keys().size(), 4);

    // Running and pending fail the run as well as fail does, so an item left unfinished counts
    // against it. Skip and pending_fixture do not.
    for (const char *status : {"fail", "running", "pending"})
        QVERIFY(HardwareTestItems::failsTheRun(QLatin1String(status)));
    for (const char *status : {"pass", "skip", "pending_fixture"})
        QVERIFY(!HardwareTestItems::failsTheRun(QLatin1String(status)));
}

void TestHardwareTestRules::replyValues_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // replyValue finds "key=" and reads up to the next comma or the end of the line.
    QTest::newRow("middle field") << "Q9HW,VER,sw=251351,hw=800001" << "sw" << "251351";
    QTest::newRow("last field") << "Q9HW,VER,sw=251351,hw=800001" << "hw" << "800001";
    QTest::newRow("blanks trimmed") << "Q9HW,IMU,who= 112 ,amag=1" << "who" << "112";
    // A missing key gives an empty string, not a null-looking error.
    QTest::newRow("missing") << "Q9HW,CLK" << "sysclk" << "";
    // The search is a plain text search, so "gx=" is first found inside "xgx=9". The later, real
    // gx=1 is never reached.
    QTest::newRow("first occurrence, even inside another name") << "Q9HW,IMU,xgx=9,gx=1" << "gx" << "9";
    QTest::newRow("case-sensitive") << "Q9HW,CLK,SYSCLK=1" << "sysclk" << "";
}

void TestHardwareTestRules::replyValues()
{
    QFETCH(QString, line);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QCOMPARE(HardwareTestItems::replyValue(line, key), value);
}

void TestHardwareTestRules::verdicts_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("pass");

    // Both clock limits are inclusive: 200000000 and 260000000 pass, and one hertz beyond either
    // fails.
    QTest::newRow("clock at the low limit") << "Q9HW,CLK,sysclk=200000000" << true;
    QTest::newRow("clock at the high limit") << "Q9HW,CLK,sysclk=260000000" << true;
    QTest::newRow("clock below") << "Q9HW,CLK,sysclk=199999999" << false;
    QTest::newRow("clock above") << "Q9HW,CLK,sysclk=260000001" << false;
    QTest::newRow("clock without its field") << "Q9HW,CLK,hclk=240000000" << false;
    QTest::newRow("clock not a number") << "Q9HW,CLK,sysclk=fast" << false;

    // The same %4 fills gx, gy and gz, so all three axes carry one value. The gyro norm is then
    // sqrt(3) times that value.
    const QString imu = QStringLiteral("Q9HW,IMU,who=%1,amag=%2,temp=%3,gx=%4,gy=%4,gz=%4");
    // With 0.2 on each axis the norm is sqrt(3 * 0.04) = 0.35, which passes. With 0.3 it is 0.52,
    // which fails, so the limit lies between the two.
    QTest::newRow("IMU gyro norm 0.35") << imu.arg(112).arg(1.0).arg(25).arg(0.2) << true;
    QTest::newRow("IMU gyro norm 0.52") << imu.arg(112).arg(1.0).arg(25).arg(0.3) << false;
    // who must be 112 exactly; 113 fails even with every other field in range.
    QTest::newRow("IMU wrong chip") << imu.arg(113).arg(1.0).arg(25).arg(0.0) << false;
    // An acceleration of 0.85 passes at its limit, 1.16 fails, and temperatures run from 45, which
    // passes, down to 14.9, which fails.
    QTest::newRow("IMU acceleration at 0.85") << imu.arg(112).arg(0.85).arg(25).arg(0.0) << true;
    QTest::newRow("IMU acceleration 1.16") << imu.arg(112).arg(1.16).arg(25).arg(0.0) << false;
    QTest::newRow("IMU temperature 45") << imu.arg(112).arg(1.0).arg(45).arg(0.0) << true;
    QTest::newRow("IMU temperature 14.9") << imu.arg(112).arg(1.0).arg(14.9).arg(0.0) << false;
    QTest::newRow("IMU fields missing") << "Q9HW,IMU,who=112" << false;
    // A gyroscope that is missing or not a finite number is no steady one.
    QTest::newRow("IMU gyro fields missing") << "Q9HW,IMU,who=112,amag=1.0,temp=25" << false;
    // All three gyro axes must be present; two of them are not enough.
    QTest::newRow("IMU one gyro field missing") << "Q9HW,IMU,who=112,amag=1.0,temp=25,gx=0,gy=0" << false;
    QTest::newRow("IMU gyro nan") << imu.arg(112).arg(1.0).arg(25).arg(QStringLiteral("nan")) << false;
    QTest::newRow("IMU gyro inf") << "Q9HW,IMU,who=112,amag=1.0,temp=25,gx=inf,gy=-inf,gz=0" << false;
    // 1e999 overflows a double to infinity, so it fails like inf does instead of counting as a
    // large finite value.
    QTest::newRow("IMU gyro beyond a double") << imu.arg(112).arg(1.0).arg(25).arg(QStringLiteral("1e999")) << false;
    QTest::newRow("IMU acceleration nan") << imu.arg(112).arg(QStringLiteral("nan")).arg(25).arg(0.0) << false;

    // Only ppx and corrx vary between rows; ppy, ppz, corry and corrz stay at values that pass.
    const QString tx = QStringLiteral("Q9HW,TX,ppx=%1,ppy=80,ppz=80,corrx=%2,corry=0.95,corrz=0.95");
    QTest::newRow("TX peaks and correlations") << tx.arg(50.5).arg(0.95) << true;
    // The peak limit is strict: exactly 50 fails, while 50.5 passes. The correlation limit is
    // inclusive: 0.9 passes and 0.89 fails.
    QTest::newRow("TX peak of 50 (strict)") << tx.arg(50).arg(0.95) << false;
    QTest::newRow("TX correlation of 0.9") << tx.arg(80).arg(0.9) << true;
    QTest::newRow("TX correlation 0.89") << tx.arg(80).arg(0.89) << false;
    QTest::newRow("TX correlation missing")
        << "Q9HW,TX,ppx=80,ppy=80,ppz=80,corrx=0.95,corry=0.95" << false;
    QTest::newRow("TX peak inf") << tx.arg(QStringLiteral("inf")).arg(0.95) << false;

    // The CAN count needs at least 10 transmitted frames. A number too big for 64 bits fails
    // instead of wrapping around.
    QTest::newRow("CAN 10 frames") << "Q9HW,CAN,tx=10" << true;
    QTest::newRow("CAN 9 frames") << "Q9HW,CAN,tx=9" << false;
    QTest::newRow("CAN count beyond 64 bits") << "Q9HW,CAN,tx=99999999999999999999" << false;
}

void TestHardwareTestRules::verdicts()
{
    QFETCH(QString, line);
    QFETCH(bool, pass);
    // Every rule here runs in board mode, and each detail begins with the reply line exactly as it
    // was received.
    const HardwareTestVerdict verdict = judgeReply(line);
    QCOMPARE(verdict.pass, pass);
    QVERIFY(verdict.detail.startsWith(line));
}

void TestHardwareTestRules::versionAndCanDetails()
{
    HardwareTestVerdict version = HardwareTestItems::judgeVersion("Q9HW,VER,sw=251351,hw=800001", 251351, 800001);
    QVERIFY(version.pass);
    // The detail shows the expected software/hardware pair, then the pair actually read.
    QCOMPARE(version.detail, QStringLiteral("期望 251351/800001 实际 251351/800001"));
    // Missing fields fail even when the expected version is 0.
    QVERIFY(!HardwareTestItems::judgeVersion("Q9HW,VER", 0, 0).pass);
    version = HardwareTestItems::judgeVersion("Q9HW,VER,sw=251350", 251351, 800001);
    QVERIFY(!version.pass);
    // A field that is missing is shown as 0 in the actual pair, here hw.
    QCOMPARE(version.detail, QStringLiteral("期望 251351/800001 实际 251350/0"));
    // The CAN detail adds a fixed note to the line: without the fixture, only TX is checked.
    QCOMPARE(HardwareTestItems::judgeCan("Q9HW,CAN,tx=3").detail, QStringLiteral("Q9HW,CAN,tx=3 (无夹具仅验证TX)"));
}

void TestHardwareTestRules::faultCodeDetails()
{
    struct Case
    {
        const char *raw;
        bool boardPass;
        bool glovePass;
    };
    // Bit 5 (the wrist) fails neither; bit 0 only the glove; bit 6 both;
    // bits 0-5, 8-13 and 16-21 never the single board.
    for (const Case &c : {Case{"20", true, true}, Case{"1", true, false}, Case{"40", false, false},
                          Case{"3F3F3F", true, false}, Case{"0x20", true, true},
                          // A code that is not one, or does not fit in 32 bits, fails.
                          Case{"zz", false, false}, Case{"1FFFFFFFF", false, false},
                          Case{"100000000", false, false}, Case{"", false, false}}) {
        // The raw code is read as hex, with or without a 0x prefix, as the "20" and "0x20" cases
        // show.
        const QString line = QStringLiteral("Q9HW,FCODE,raw=%1").arg(QLatin1String(c.raw));
        QCOMPARE(HardwareTestItems::judgeFaultCode(line, false).pass, c.boardPass);
        QCOMPARE(HardwareTestItems::judgeFaultCode(line, true).pass, c.glovePass);
    }
    // The board judges with bit 0 cleared, so raw C0000041 is judged as C0000040. Bit 6 is still
    // set, so the verdict fails.
    QCOMPARE(HardwareTestItems::judgeFaultCode("Q9HW,FCODE,raw=C0000041", false).detail,
             QStringLiteral("Q9HW,FCODE,raw=C0000041 | judge=0xc0000040 (raw=0xc0000041)"));
    // A reply without its code fails, with the detail as ever.
    const HardwareTestVerdict noRaw = HardwareTestItems::judgeFaultCode("Q9HW,FCODE,status=1", false);
    QVERIFY(!noRaw.pass);
    // A reply without raw is judged as code 0 but still fails, in both modes.
    QCOMPARE(noRaw.detail, QStringLiteral("Q9HW,FCODE,status=1 | judge=0x00000000 (raw=0x00000000)"));
    QVERIFY(!HardwareTestItems::judgeFaultCode("Q9HW,FCODE,status=1", true).pass);
    // In glove mode bit 5 is cleared before judging: raw 0x21 leaves 0x1, which fails, and the
    // detail notes that the wrist disconnect was ignored.
    QCOMPARE(HardwareTestItems::judgeFaultCode("Q9HW,FCODE,raw=21", true).detail,
             QStringLiteral("Q9HW,FCODE,raw=21 | judge=0x00000001 (raw=0x00000021) 腕断连已忽略"));
}

void TestHardwareTestRules::valuesEndAtTheirNumber_data()
{
    // The reply bytes as the firmware sent them (read as Latin-1, as the
    // service reads them), whether the judged item passes, and in which mode.
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("assembledGlove");
    QTest::addColumn<bool>("pass");

    // QByteArrayLiteral keeps the NUL bytes inside a literal.
    const auto row = [](const char *name, const QByteArray &bytes, bool glove, bool pass) {
        QTest::newRow(name) << bytes << glove << pass;
    };
    // Every row checks the same rule: a value must run from its = to the comma or the end of the
    // line and be a number throughout. A NUL, a space or a unit inside that span fails the item
    // instead of cutting the value short.
    row("fault code whole", QByteArrayLiteral("Q9HW,FCODE,raw=00000000"), false, true);
    row("fault code NUL and more digits", QByteArrayLiteral("Q9HW,FCODE,raw=0\0FFFFFFFF"), false, false);
    row("fault code NUL and more digits, glove", QByteArrayLiteral("Q9HW,FCODE,raw=0\0FFFFFFFF"), true, false);
    row("fault code with a NUL at its end", QByteArrayLiteral("Q9HW,FCODE,raw=00000000\0"), false, false);
    row("fault code with a word after it", QByteArrayLiteral("Q9HW,FCODE,raw=0 FFFFFFFF"), false, false);
    row("clock whole", QByteArrayLiteral("Q9HW,CLK,sysclk=240000000"), false, true);
    row("clock NUL and junk", QByteArrayLiteral("Q9HW,CLK,sysclk=240000000\0junk"), false, false);
    row("clock with a NUL at its end", QByteArrayLiteral("Q9HW,CLK,sysclk=240000000\0"), false, false);
    row("clock with a unit", QByteArrayLiteral("Q9HW,CLK,sysclk=240000000Hz"), false, false);
    // A NUL in a later field does not matter, because fields are split at commas before sysclk is
    // read.
    row("clock, a NUL in the next field", QByteArrayLiteral("Q9HW,CLK,sysclk=240000000,note=\0junk"), false, true);
    row("version NUL and junk", QByteArrayLiteral("Q9HW,VER,sw=251351\0junk,hw=800001"), false, false);
    row("CAN count NUL and junk", QByteArrayLiteral("Q9HW,CAN,tx=12\0junk"), false, false);
    row("IMU NUL and junk", QByteArrayLiteral("Q9HW,IMU,who=112\0x,amag=1,temp=25,gx=0,gy=0,gz=0"), false, false);
    row("TX NUL and junk", QByteArrayLiteral("Q9HW,TX,ppx=80\0x,ppy=80,ppz=80,corrx=1,corry=1,corrz=1"), false, false);
}

void TestHardwareTestRules::valuesEndAtTheirNumber()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, assembledGlove);
    QFETCH(bool, pass);
    // fromLatin1 keeps each NUL as a QChar(0) in the line, so the rules see the whole reply.
    QCOMPARE(judgeReply(QString::fromLatin1(reply), assembledGlove).pass, pass);
}

void TestHardwareTestRules::framesCutFromChunks()
{
    GloveStreamCheck check;
    // Five bytes of noise come before the first frame, so the check must scan for a frame start.
    QByteArray bytes = "noise" + magHandFrame(steadyFields(1));
    QByteArray broken = magHandFrame(steadyFields(2));
    broken[100] = char(broken[100] ^ 0x55); // wrong CRC: dropped, not counted
    bytes += broken;
    bytes += SimWire::deviceFrame(10001, QByteArray(224, '\0')); // another stream's frame
    bytes += SimWire::deviceFrame(10002, QByteArray(24, '\0'));   // too short for MAG_HAND
    // The only frames accepted are the first and this last one. Their counters, 1 and 2, are
    // consecutive, so dropping the broken frame that also carried counter 2 shows no loss.
    bytes += magHandFrame(steadyFields(2));
    // Arrives in pieces of 7 bytes, frames split anywhere.
    for (int at = 0; at < bytes.size(); at += 7)
        check.collect(bytes.mid(at, 7), 1000 + at, at);
    QCOMPARE(check.frameCount(), quint64(2));
    QVERIFY(check.hasFrame());
    // The arguments to evaluate are the elapsed milliseconds, the lowest and highest rate allowed,
    // and the least energy in mV. The limits here are loose on purpose, so only the loss verdict
    // is being tested.
    const GloveStreamCheck::Evaluation result = check.evaluate(1000, 0.5, 10.0, 50.0);
    QVERIFY2(result.loss.pass, qPrintable(result.loss.detail));

    // Bytes without any frame start are dropped and leave nothing waiting.
    GloveStreamCheck quiet;
    // If the 5000 bytes with no frame start were held back, the frame that follows would be hidden
    // behind them. It is counted.
    quiet.collect(QByteArray(5000, '\x11'), 1, 1);
    quiet.collect(magHandFrame(steadyFields(7)), 2, 2);
    QCOMPARE(quiet.frameCount(), quint64(1));
}

void TestHardwareTestRules::noFrameAtAll()
{
    GloveStreamCheck check;
    // With no frames at all, every verdict fails, and every finger reports zero for its rate, its
    // loss and its last counter.
    const GloveStreamCheck::Evaluation result = check.evaluate(10500, 119.0, 121.0, 50.0);
    QCOMPARE(result.fingerRateText, QStringLiteral("F0=0.0Hz loss=0 end=0; F1=0.0Hz loss=0 end=0; "
                                                   "F2=0.0Hz loss=0 end=0; F3=0.0Hz loss=0 end=0; "
                                                   "F4=0.0Hz loss=0 end=0"));
    QVERIFY(!result.loss.pass);
    QVERIFY(!result.rates.pass);
    QVERIFY(!result.frameRate.pass);
    QCOMPARE(result.frameRate.detail, QStringLiteral("无帧"));
    QVERIFY(!result.energy.pass);
    QCOMPARE(result.energy.detail,
             QStringLiteral("F0=0.0mV; F1=0.0mV; F2=0.0mV; F3=0.0mV; F4=0.0mV 限值≥50mV"));
    QCOMPARE(result.fps, 0.0);
    // The true argument shows up as "local OK"; the verdict fails anyway, because there is no
    // MAG_HAND frame to read the fingers from.
    QCOMPARE(check.judgeFingerImus(true, "Q9HW,IMU,who=112").detail,
             QStringLiteral("local OK; 无MAG_HAND帧 | Q9HW,IMU,who=112"));
    QVERIFY(!check.judgeFingerImus(true, "Q9HW,IMU,who=112").pass);
}

void TestHardwareTestRules::countersAndRates()
{
    // 121 frames over one second; finger 1 jumps by 2 once, finger 3 stands
    // still once, finger 4 wraps from 65535 to 0 (which is an advance of 1).
    GloveStreamCheck check;
    QList<bool> fpsTicks;
    for (int i = 0; i <= 120; ++i) {
        Fields fields = steadyFields(quint16(i));
        // From frame 60 on, finger 1 carries i + 1: one skip, so loss=1, and it ends at 121, which
        // over 1000 ms reads as 121.0 Hz.
        fields.counters[1] = quint16(i < 60 ? i : i + 1);
        // From frame 60 on, finger 3 carries i - 1, so frames 59 and 60 both carry 59. A repeat
        // counts as a loss, and the counter ends at 119, which reads as 119.0 Hz.
        fields.counters[3] = quint16(i < 60 ? i : i - 1);
        // Finger 4 runs from 65500 and passes 65535 at frame 35. It ends at 65620 - 65536 = 84,
        // yet it still advances by 120 over the run, so it reads as 120.0 Hz.
        fields.counters[4] = quint16(65500 + i);
        // collect returns true each time the fps value has been refreshed. Arrivals are 8 ms
        // apart, from 1000 to 1960.
        fpsTicks << check.collect(magHandFrame(fields), 1000 + i * 8, i * 1000 / 120);
    }
    QCOMPARE(fpsTicks.count(true), 2); // at 60 and 120 frames
    QVERIFY(check.fps() > 100.0);
    const GloveStreamCheck::Evaluation result = check.evaluate(1000, 119.0, 121.0, 50.0);
    QCOMPARE(result.fingerRateText, QStringLiteral("F0=120.0Hz loss=0 end=120; F1=121.0Hz loss=1 end=121; "
                                                   "F2=120.0Hz loss=0 end=120; F3=119.0Hz loss=1 end=119; "
                                                   "F4=120.0Hz loss=0 end=84"));
    // The loss allowed is 0, so the single loss on finger 1 or finger 3 is enough to fail the
    // verdict.
    QVERIFY(!result.loss.pass);
    QCOMPARE(result.loss.detail, QStringLiteral("允许丢失:0 | ") + result.fingerRateText);
    QVERIFY(result.rates.pass); // 119 and 121 are within the limits
    QCOMPARE(result.rates.detail, result.fingerRateText);
    // The same counters fail against limits of 119.5 to 120.5, which shows the rate limits are
    // compared as they stand.
    const GloveStreamCheck::Evaluation strict = check.evaluate(1000, 119.5, 120.5, 50.0);
    QVERIFY(!strict.rates.pass);

    // A counter read as signed: 65535 ends as -1.
    GloveStreamCheck wrapped;
    wrapped.collect(magHandFrame(steadyFields(65534)), 1, 0);
    // The advance of 1 over 1000 ms reads as 1.0 Hz, and the last counter is shown as a signed
    // 16-bit value.
    wrapped.collect(magHandFrame(steadyFields(65535)), 9, 8);
    QVERIFY(wrapped.evaluate(1000, 0, 10, 0).fingerRateText.startsWith(QStringLiteral("F0=1.0Hz loss=0 end=-1")));
}

void TestHardwareTestRules::frameRateVerdict_data()
{
    QTest::addColumn<QList<qint64>>("gaps");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QString>("detail");

    // 121 frames: 120 intervals of 8 and 9 ms, one second.
    QList<qint64> steady;
    // The gaps repeat as 9, 8, 8: 40 gaps of 9 and 80 of 8 add up to 1000 ms. So 121 frames in one
    // second gives fps=121.00, minHz = 1000 / 9 = 111.1 and maxHz = 1000 / 8 = 125.0.
    for (int i = 0; i < 120; ++i)
        steady << (i % 3 == 0 ? 9 : 8);
    QTest::newRow("steady 120 Hz") << steady << qint64(1000) << true
                                   << "fps=121.00 meanΔ=8.33ms minΔ=8 maxΔ=9 minHz=111.1 maxHz=125.0 frames=121";
    QList<qint64> batched = steady;
    // Gap 50 was 8 and gap 51 was 9. Replacing them with 0 and 17 keeps the sum at 1000 ms, but
    // the 0 falls outside the window. A zero gap is shown as maxHz=0.0, and minHz = 1000 / 17 =
    // 58.8.
    batched[50] = 0;
    batched[51] = 17;
    QTest::newRow("two frames in one chunk") << batched << qint64(1000) << false
                                             << "fps=121.00 meanΔ=8.33ms minΔ=0 maxΔ=17 minHz=58.8 maxHz=0.0 frames=121";
    QList<qint64> stalled = steady;
    // Gap 80 was 8. At 11 ms the total becomes 1003 ms, so the mean is 8.36 ms, and 11 is past the
    // 10 ms edge of the window.
    stalled[80] = 11;
    QTest::newRow("an 11 ms gap") << stalled << qint64(1000) << false
                                  << "fps=121.00 meanΔ=8.36ms minΔ=8 maxΔ=11 minHz=90.9 maxHz=125.0 frames=121";
    QList<qint64> edges = steady;
    // Gap 10 drops from 8 to 7 and gap 12 rises from 9 to 10, so the sum stays at 1000 ms. Both
    // edges of the window are inclusive.
    edges[10] = 7;
    edges[12] = 10;
    QTest::newRow("7 and 10 ms still steady") << edges << qint64(1000) << true
                                              << "fps=121.00 meanΔ=8.33ms minΔ=7 maxΔ=10 minHz=100.0 maxHz=142.9 frames=121";
    // The gaps are the same steady ones, but over 1100 ms the rate is 121 / 1.1 = 110.00, below
    // 119. The fps is taken from the elapsed time given, not from the arrivals.
    QTest::newRow("rate too low overall") << steady << qint64(1100) << false
                                          << "fps=110.00 meanΔ=8.33ms minΔ=8 maxΔ=9 minHz=111.1 maxHz=125.0 frames=121";
}

void TestHardwareTestRules::frameRateVerdict()
{
    QFETCH(QList<qint64>, gaps);
    QFETCH(qint64, elapsedMs);
    QFETCH(bool, pass);
    QFETCH(QString, detail);
    GloveStreamCheck check;
    qint64 arrival = 5000;
    // The first frame gives the starting point; each gap in the table then moves the next arrival
    // on by that many milliseconds.
    check.collect(magHandFrame(steadyFields(0)), arrival, 0);
    for (int i = 0; i < gaps.size(); ++i) {
        arrival += gaps[i];
        check.collect(magHandFrame(steadyFields(quint16(i + 1))), arrival, arrival - 5000);
    }
    const GloveStreamCheck::Evaluation result = check.evaluate(elapsedMs, 119.0, 121.0, 50.0);
    QCOMPARE(result.frameRate.detail, detail);
    QCOMPARE(result.frameRate.pass, pass);
    // For 119 to 121 Hz, gaps from 7 to 10 ms are accepted, which is why a 7 ms gap passes and an
    // 11 ms gap fails above.
    QCOMPARE(GloveStreamCheck::intervalWindow(119.0, 121.0), (std::pair<qint64, qint64>(7, 10)));
}

void TestHardwareTestRules::energyVerdict()
{
    GloveStreamCheck check;
    feedSteady(check, 10);
    GloveStreamCheck::Evaluation result = check.evaluate(100, 0, 1000, 50.0);
    QVERIFY(result.energy.pass);
    QCOMPARE(result.energy.detail,
             QStringLiteral("F0=52.5mV; F1=52.5mV; F2=52.5mV; F3=52.5mV; F4=52.5mV 限值≥50mV"));
    // Against a limit of 52.6, the 52.5 mV fingers fail. The limit text is rounded to whole
    // millivolts, so it reads 53.
    result = check.evaluate(100, 0, 1000, 52.6);
    QVERIFY(!result.energy.pass);
    QVERIFY(result.energy.detail.endsWith(QStringLiteral(" 限值≥53mV")));

    // One finger's coil driven weakly.
    GloveStreamCheck weak;
    Fields fields = steadyFields(0);
    // These voltages read as 1.9 mV on finger 3; one weak finger is enough to fail the energy
    // verdict.
    fields.voltages[3] = {qint16(1000), qint16(-1000), 0};
    weak.collect(magHandFrame(fields), 1, 1);
    result = weak.evaluate(100, 0, 1000, 50.0);
    QVERIFY(!result.energy.pass);
    QVERIFY(result.energy.detail.contains(QStringLiteral("F3=1.9mV")));
}

void TestHardwareTestRules::fingerImus()
{
    GloveStreamCheck check;
    Fields fields = steadyFields(3);
    // All three IMU values zero make finger 2 read as empty.
    fields.imu[2] = {0, 0, 0};
    check.collect(magHandFrame(steadyFields(2)), 1, 1);
    check.collect(magHandFrame(fields), 9, 9); // the last accepted frame decides
    const QString line = QStringLiteral("Q9HW,IMU,who=112,amag=1,temp=25,gx=0,gy=0,gz=0");
    HardwareTestVerdict verdict = check.judgeFingerImus(true, line);
    QCOMPARE(verdict.detail, QStringLiteral("local OK; F0=OK; F1=OK; F2=空; F3=OK; F4=OK | ") + line);
    QVERIFY(!verdict.pass);
    // A new frame with every IMU value set replaces the one that failed, and the verdict passes
    // again.
    check.collect(magHandFrame(steadyFields(4)), 17, 17);
    QVERIFY(check.judgeFingerImus(true, line).pass);
    // false turns into "local FAIL", and that alone fails the verdict even when every finger is
    // OK.
    verdict = check.judgeFingerImus(false, line);
    QVERIFY(!verdict.pass);
    QVERIFY(verdict.detail.startsWith(QStringLiteral("local FAIL; F0=OK")));
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestHardwareTestRules)
#include "test_hardware_test_rules.moc"
