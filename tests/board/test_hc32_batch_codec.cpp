// The batch import's pure code: the table rows and their text, chip serial
// numbers as the table writes them, the parameter files of a folder and how
// they match, the local-flash refresh's bookkeeping and messages, and the
// joint-calibration import's payloads, acknowledgement and read-back check.

#include "board/Hc32BatchParamCodec.h"
#include "link/Crc32.h"
#include "link/DeviceVersion.h"
#include "sim/glove/SimWire.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Hc32Batch;

namespace {

// The serial text that serialText gives for the words 0x0052B000, 0x3133570A and 0x20250500: each
// word as eight upper-case hex digits, in order, 24 in all. rowsFromVersion and matching put these
// words in chip serial 0, so this text serves as both a row's serial and part of a file name.
const QString kSerialA = QStringLiteral("0052B0003133570A20250500");
// The serial text of the words placed in chip serial 6, the main board's row, which uses the TX
// prefix.
const QString kSerialB = QStringLiteral("0041A0013133571220250601");

// Creates the file with one byte and returns true only when the open and the single-byte write
// both succeed, so a setup step that fails stops the test before it can change the scan's counts.
bool touch(const QDir &dir, const QString &name)
{
    QFile file(dir.filePath(name));
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

// Puts the four arguments, in order, into status, importedMask, remainingMask and detail, so each
// data row can state an acknowledgement on one line.
Hc32Param::FlashRefreshAck ack(quint16 reply, quint32 done, quint32 remain, quint32 detail)
{
    Hc32Param::FlashRefreshAck a;
    a.status = reply;
    a.importedMask = done;
    a.remainingMask = remain;
    a.detail = detail;
    return a;
}

} // namespace

class TestHc32BatchCodec : public QObject
{
    Q_OBJECT
private slots:
    void initialRows();
    void serialNumbers_data();
    void serialNumbers();
    void rowsFromVersion();
    void folderScan();
    void emptyFolderTextScansNothing();
    void matching();
    void refreshBookkeeping_data();
    void refreshBookkeeping();
    void refreshTexts();
    void jointPayloads();
    void jointAck();
    void readBack_data();
    void readBack();
};

void TestHc32BatchCodec::initialRows()
{
    // Row i gets pass-through mode 10 + i for the six RX rows (thumb 10 through wrist 15) and 0
    // for the TX main board. Until the row is known, rowText shows a dash for the serial and the
    // file name.
    const QList<Hc32BatchDeviceRow> rows = Hc32Batch::initialRows();
    QCOMPARE(rows.size(), 7);
    const QStringList names{"大拇指", "食指", "中指", "无名指", "小拇指", "手腕", "4A0主控"};
    for (int i = 0; i < 7; ++i) {
        QCOMPARE(rows[i].name, names[i]);
        QCOMPARE(rows[i].index, i);
        QCOMPARE(rows[i].passthroughMode, i < 6 ? 10 + i : 0);
        QCOMPARE(rows[i].prefix, i < 6 ? QStringLiteral("RX") : QStringLiteral("TX"));
        QCOMPARE(rowText(rows[i]), QStringLiteral("%1|%2|-|-|待识别|").arg(names[i], rows[i].prefix));
    }
    // Any index outside the seven rows, negative ones included, falls back to a generic name that
    // carries the number.
    QCOMPARE(deviceName(7), QStringLiteral("设备7"));
    QCOMPARE(deviceName(-1), QStringLiteral("设备-1"));

    Hc32BatchDeviceRow row = rows[2];
    row.online = true;
    row.sn = kSerialA;
    row.fileName = QStringLiteral("RX_x_1.param");
    row.status = QStringLiteral("成功");
    row.detail = QStringLiteral("已导入");
    QCOMPARE(rowText(row), QStringLiteral("中指|RX|%1|RX_x_1.param|成功|已导入").arg(kSerialA));
    // rowText joins name, prefix, serial, file name, status and detail with '|', so section 2 is
    // the serial field.
    row.online = false; // an offline row never shows a serial number
    QCOMPARE(rowText(row).section('|', 2, 2), QStringLiteral("-"));
}

void TestHc32BatchCodec::serialNumbers_data()
{
    QTest::addColumn<quint32>("w0");
    QTest::addColumn<quint32>("w1");
    QTest::addColumn<quint32>("w2");
    QTest::addColumn<bool>("online");
    QTest::addColumn<QString>("text");
    // Only the all-zero and all-ones words count as offline. Any other value is online, even a
    // single bit off all ones. Each word is zero-padded to eight digits, so a last word of 1 ends
    // in "00000001".
    QTest::newRow("all zero") << 0u << 0u << 0u << false << "000000000000000000000000";
    QTest::newRow("all ones") << 0xFFFFFFFFu << 0xFFFFFFFFu << 0xFFFFFFFFu << false << "FFFFFFFFFFFFFFFFFFFFFFFF";
    QTest::newRow("0, 0, 1") << 0u << 0u << 1u << true << "000000000000000000000001";
    QTest::newRow("ones but one") << 0xFFFFFFFFu << 0xFFFFFFFEu << 0xFFFFFFFFu << true
                                  << "FFFFFFFFFFFFFFFEFFFFFFFF";
    QTest::newRow("words in order, upper case") << 0x0052b000u << 0x3133570au << 0x20250500u << true
                                                << kSerialA;
}

void TestHc32BatchCodec::serialNumbers()
{
    QFETCH(quint32, w0);
    QFETCH(quint32, w1);
    QFETCH(quint32, w2);
    QFETCH(bool, online);
    QFETCH(QString, text);
    // The same shape as a chipSerials entry: three words, in the order they are printed.
    const std::array<quint32, 3> words{w0, w1, w2};
    QCOMPARE(serialOnline(words), online);
    QCOMPARE(serialText(words), text);
}

void TestHc32BatchCodec::rowsFromVersion()
{
    VelmarixDevice::DeviceVersionInfo version;
    // Chip serial 1 is left unset and its row comes out offline, like the all-ones wrist. Online
    // rows get the status 待匹配 and offline rows 未在线, and no serial is stored for an offline row.
    version.isAggregate = true;
    version.chipSerials[0] = {0x0052B000u, 0x3133570Au, 0x20250500u};
    version.chipSerials[5] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}; // wrist: not online
    version.chipSerials[6] = {0x0041A001u, 0x31335712u, 0x20250601u};
    const QList<Hc32BatchDeviceRow> rows = Hc32Batch::rowsFromVersion(version);
    QCOMPARE(rowText(rows[0]), QStringLiteral("大拇指|RX|%1|-|待匹配|").arg(kSerialA));
    QCOMPARE(rowText(rows[1]), QStringLiteral("食指|RX|-|-|未在线|"));
    QCOMPARE(rowText(rows[5]), QStringLiteral("手腕|RX|-|-|未在线|"));
    QVERIFY(!rows[5].online);
    QVERIFY(rows[5].sn.isEmpty());
    QCOMPARE(rowText(rows[6]), QStringLiteral("4A0主控|TX|%1|-|待匹配|").arg(kSerialB));
}

void TestHc32BatchCodec::folderScan()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QDir dir(temp.path());
    // Ten entries are made and five count as valid files: the two RX_A files, both TX_B spellings,
    // and the lower-case abcd file. They fold into three keys because a key is prefix_serial in
    // upper case.
    const QString lower = kSerialA.toLower();
    // Ranked by the number at the end: 12 beats 7 whatever the name order.
    QVERIFY(touch(dir, QStringLiteral("RX_%1_12.param").arg(kSerialA)));
    QVERIFY(touch(dir, QStringLiteral("RX_%1_7.param").arg(kSerialA)));
    // Equal numbers, names differing only in letter case: the first by name stays.
    QVERIFY(touch(dir, QStringLiteral("TX_%1_3.param").arg(kSerialB)));
    QVERIFY(touch(dir, QStringLiteral("tx_%1_3.PARAM").arg(kSerialB.toLower())));
    // Lower-case prefix, hexadecimal digits and ending match too.
    QVERIFY(touch(dir, QStringLiteral("rx_%1_1.param").arg(QStringLiteral("00000000000000000000abcd"))));
    // Not parameter files of a device.
    QVERIFY(touch(dir, QStringLiteral("RX_0052B000-3133570A-20250500_1.param")));
    QVERIFY(touch(dir, QStringLiteral("RX_%1.param").arg(kSerialA)));
    QVERIFY(touch(dir, QStringLiteral("ZX_%1_1.param").arg(kSerialA)));
    QVERIFY(touch(dir, QStringLiteral("RX_%1_1.param.bak").arg(lower)));
    QVERIFY(touch(dir, QStringLiteral("RX_%1_99999999999999999999999.param").arg(kSerialA))); // beyond 64 bits
    QVERIFY(dir.mkdir(QStringLiteral("RX_%1_50.param").arg(kSerialA))); // a folder, not a file

    const FolderScan scan = scanParamFolder(temp.path());
    QVERIFY(scan.folderExists);
    QCOMPARE(scan.validFiles, 5);
    QCOMPARE(scan.candidates.size(), 3);
    // The key is built from the upper-cased prefix and serial, whatever case the file used. The
    // kept file is the one with 12, the higher number, not the later one by name.
    const ParamCandidate thumb = scan.candidates.value(QStringLiteral("RX_%1").arg(kSerialA));
    QCOMPARE(thumb.fileName, QStringLiteral("RX_%1_12.param").arg(kSerialA));
    QCOMPARE(thumb.number, quint64(12));
    QCOMPARE(thumb.filePath, dir.absoluteFilePath(thumb.fileName));
    QCOMPARE(scan.candidates.value(QStringLiteral("TX_%1").arg(kSerialB)).fileName,
             QStringLiteral("TX_%1_3.param").arg(kSerialB));
    QVERIFY(scan.candidates.contains(QStringLiteral("RX_00000000000000000000ABCD")));

    // A folder that does not exist yields folderExists false and no candidates, with no error
    // other than that.
    const FolderScan missing = scanParamFolder(dir.filePath(QStringLiteral("no-such-folder")));
    QVERIFY(!missing.folderExists);
    QVERIFY(missing.candidates.isEmpty());
}

void TestHc32BatchCodec::emptyFolderTextScansNothing()
{
    // Files that would match lie in the working folder; an empty folder text
    // must not find them.
    QTemporaryDir temp;
    QVERIFY(touch(QDir(temp.path()), QStringLiteral("RX_%1_1.param").arg(kSerialA)));
    const QString before = QDir::currentPath();
    // The working folder is restored before any check runs, so a failing QVERIFY, which returns at
    // once, cannot leave later tests in the temporary folder.
    QVERIFY(QDir::setCurrent(temp.path()));
    const FolderScan empty = scanParamFolder(QString());
    const FolderScan blank = scanParamFolder(QStringLiteral("  "));
    const FolderScan dot = scanParamFolder(QStringLiteral("."));
    QVERIFY(QDir::setCurrent(before));
    QVERIFY(!empty.folderExists && empty.candidates.isEmpty() && empty.validFiles == 0);
    QVERIFY(!blank.folderExists && blank.candidates.isEmpty());
    QCOMPARE(dot.candidates.size(), 1); // a folder that was named is scanned
}

void TestHc32BatchCodec::matching()
{
    // isAggregate is not set here. Row 1 gets the words 0, 0, 2, which count as online. Row 2 is
    // left offline so the test can see what matchRows keeps on it.
    VelmarixDevice::DeviceVersionInfo version;
    version.chipSerials[0] = {0x0052B000u, 0x3133570Au, 0x20250500u};
    version.chipSerials[1] = {0u, 0u, 2u};
    version.chipSerials[6] = {0x0041A001u, 0x31335712u, 0x20250601u};
    QList<Hc32BatchDeviceRow> rows = Hc32Batch::rowsFromVersion(version);
    rows[2].detail = QStringLiteral("kept"); // offline rows keep status and detail
    rows[2].filePath = QStringLiteral("/old/file.param");
    CandidateMap candidates;
    // Brace order is filePath, fileName, number, as the filePath and file-name checks below read
    // them back.
    candidates.insert(matchKey(QStringLiteral("RX"), kSerialA), {QStringLiteral("/p/a.param"), "a.param", 1});
    // The main board's serial with the module prefix is not the main board's file.
    candidates.insert(matchKey(QStringLiteral("RX"), kSerialB), {QStringLiteral("/p/b.param"), "b.param", 1});
    matchRows(rows, candidates);
    // A matched row shows the file name in both the file field and the detail. An online row
    // without a candidate gets 未匹配 and the not-found text.
    QCOMPARE(rowText(rows[0]), QStringLiteral("大拇指|RX|%1|a.param|已匹配|a.param").arg(kSerialA));
    QCOMPARE(rows[0].filePath, QStringLiteral("/p/a.param"));
    QCOMPARE(rowText(rows[1]), QStringLiteral("食指|RX|000000000000000000000002|-|未匹配|没有找到对应参数文件"));
    QCOMPARE(rowText(rows[2]), QStringLiteral("中指|RX|-|-|未在线|kept"));
    // matchRows clears the file path of an offline row while leaving its status and detail alone.
    QVERIFY(rows[2].filePath.isEmpty());
    // Row 6 looks up TX_ plus its serial, so the RX_ candidate with the same serial does not match
    // it.
    QCOMPARE(rows[6].status, QStringLiteral("未匹配"));

    // matchKey trims and upper-cases the prefix, and removes spaces, dashes and underscores from
    // the serial: " 00-52_b0 00 " becomes "0052B000".
    QCOMPARE(matchKey(QStringLiteral(" rx "), QStringLiteral(" 00-52_b0 00 ")), QStringLiteral("RX_0052B000"));
}

void TestHc32BatchCodec::refreshBookkeeping_data()
{
    QTest::addColumn<quint32>("pending");
    QTest::addColumn<QList<Hc32Param::FlashRefreshAck>>("acks");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<quint32>("pendingAfter");
    QTest::addColumn<int>("written");

    using Acks = QList<Hc32Param::FlashRefreshAck>;
    // pending is a mask of channels. A done bit clears its channel and counts as written, while a
    // detail low-byte bit clears its channel without being written.
    QTest::newRow("done") << 0x01u << Acks{ack(0, 0x01, 0, 0)} << true << 0u << 1;
    QTest::newRow("no calibration: done, not written")
        << 0x08u << Acks{ack(0, 0, 0, 0x08)} << true << 0u << 0;
    // Done bits 6 and 7 lie outside the six channels, so the pending 0x01 survives and take
    // reports unfinished.
    QTest::newRow("done outside bits 0..5 ignored") << 0x01u << Acks{ack(0, 0xC0, 0, 0)} << false << 0x01u << 0;
    QTest::newRow("nothing done yet, reply 0") << 0x02u << Acks{ack(0, 0, 0x02, 0)} << false << 0x02u << 0;
    // Bits 16 to 23 of the detail name the failed channel. A failure on a channel that is not
    // pending finishes the run and drops what remains, while a failure on the pending channel
    // keeps it for another try.
    QTest::newRow("failure elsewhere drops the remaining channels")
        << 0x04u << Acks{ack(5, 0, 0x04, 0x01u << 16)} << true << 0u << 0;
    QTest::newRow("failure of the pending channel keeps it")
        << 0x04u << Acks{ack(5, 0, 0x04, 0x04u << 16)} << false << 0x04u << 0;
    // take returns its verdict for each acknowledgement, so only the last one's result is
    // compared.
    QTest::newRow("second answer finishes") << 0x01u << Acks{ack(0, 0, 0x01, 0), ack(0, 0x01, 0, 0)} << true << 0u
                                            << 1;
}

void TestHc32BatchCodec::refreshBookkeeping()
{
    QFETCH(quint32, pending);
    QFETCH(QList<Hc32Param::FlashRefreshAck>, acks);
    QFETCH(bool, finished);
    QFETCH(quint32, pendingAfter);
    QFETCH(int, written);
    RefreshTotals totals;
    totals.pending = pending;
    bool done = false;
    for (const Hc32Param::FlashRefreshAck &a : acks)
        done = totals.take(a);
    QCOMPARE(done, finished);
    QCOMPARE(totals.pending, pendingAfter);
    QCOMPARE(totals.written(), written);
}

void TestHc32BatchCodec::refreshTexts()
{
    QCOMPARE(channelNames(0), QStringLiteral("-"));
    // Channel bits follow row order: 0x29 has bits 0, 3 and 5 set, which gives thumb, ring finger
    // and wrist, joined.
    QCOMPARE(channelNames(0x29), QStringLiteral("大拇指、无名指、手腕"));
    QCOMPARE(refreshReasonText(7), QStringLiteral("Flash读写或写后读回校验失败"));
    QCOMPARE(refreshReasonText(3), QStringLiteral("参数正文CRC校验失败"));
    QCOMPARE(refreshReasonText(4), QStringLiteral("参数长度异常"));
    QCOMPARE(refreshReasonText(1), QStringLiteral("模块无标定参数"));
    // Codes without a text fall back to one that carries the number; stage 0 has no name.
    QCOMPARE(refreshReasonText(9), QStringLiteral("内部状态9"));
    QCOMPARE(refreshStageText(1), QStringLiteral("读取460参数"));
    QCOMPARE(refreshStageText(2), QStringLiteral("写入4A0本地Flash"));
    QCOMPARE(refreshStageText(3), QStringLiteral("保存460记录头"));
    QCOMPARE(refreshStageText(0), QStringLiteral("未知阶段"));

    RefreshTotals silent;
    silent.pending = 0x08;
    // Without any take, answers stays 0. The text is then the time-out form, naming the pending
    // channels, three retries and the wait passed in.
    QCOMPARE(refreshFailureText(silent, 15000),
             QStringLiteral("4A0本地Flash写入失败：通道 无名指 超时未收到应答（已重试3次，每次等待15000ms），"
                            "这通常发生在前一路同步刚结束后设备仍忙碌时"));

    // A board that answers with acknowledgements all of whose fields are 0
    // has answered: the text says what came, not that nothing did.
    RefreshTotals zeroAnswers;
    zeroAnswers.pending = 0x08;
    for (int i = 0; i < 3; ++i)
        QVERIFY(!zeroAnswers.take(ack(0, 0, 0, 0)));
    // take counts every acknowledgement in answers, all-zero ones too. With answers above 0 the
    // failure form is used instead, with dashes for empty masks and the fallbacks for reason 0 and
    // stage 0.
    QCOMPARE(zeroAnswers.answers, 3);
    QCOMPARE(refreshFailureText(zeroAnswers, 15000),
             QStringLiteral("4A0本地Flash写入失败：失败通道 -，已写入 -，未完成 无名指，失败阶段：未知阶段，"
                            "原因：内部状态0，重试0次，错误码0，detail=0x0"));

    RefreshTotals failed;
    failed.pending = 0x06;
    // The detail traced: low byte 0x01 marks the thumb as uncalibrated, bits 8-15 give reason 7,
    // bits 16-23 give failed channel 0x04 (middle finger), bits 24-27 give stage 2, and bits 28-31
    // give 3 retries; 0x32040701 in all. The done bit 0x02 clears the index finger, which leaves
    // 0x04.
    failed.take(ack(5, 0x02, 0x04, 0x01u | 7u << 8 | 0x04u << 16 | 2u << 24 | 3u << 28));
    QCOMPARE(failed.pending, 0x04u);
    QCOMPARE(refreshFailureText(failed, 15000),
             QStringLiteral("4A0本地Flash写入失败：失败通道 中指，已写入 食指，未完成 中指，失败阶段：写入4A0本地Flash，"
                            "原因：Flash读写或写后读回校验失败，重试3次，错误码5，detail=0x32040701，无标定参数：大拇指"));

    QCOMPARE(refreshSuccessText(2, 0, QStringLiteral("已发送软重启")),
             QStringLiteral("4A0本地Flash写入完成，共成功导入2条标定参数，已发送软重启"));
    // A non-zero no-calibration mask switches to the form that names those channels after the
    // count.
    QCOMPARE(refreshSuccessText(0, 0x08, QStringLiteral("等待统一重启")),
             QStringLiteral("4A0本地Flash写入完成，共成功导入0条；无名指没有标定参数，等待统一重启"));
}

void TestHc32BatchCodec::jointPayloads()
{
    const QByteArray file(2500, '\x5A');
    const QString longName = QString(60, QLatin1Char('n')) + QStringLiteral(".param");
    // The 66 bytes are length, CRC, the 64-bit value as its low word at 8 and high word at 12, and
    // a 50-byte name field from offset 16.
    const QByteArray begin = jointBeginPayload(file, 0x0102030405060708ull, longName);
    QCOMPARE(begin.size(), 66);
    QCOMPARE(SimWire::readLe32(begin, 0), 2500u);
    QCOMPARE(SimWire::readLe32(begin, 4), SimWire::crc32(1, file));
    QCOMPARE(SimWire::readLe32(begin, 8), 0x05060708u);
    QCOMPARE(SimWire::readLe32(begin, 12), 0x01020304u);
    // The 66-character name is cut to 49 bytes so the field always ends in a zero; a short name is
    // zero-padded to the full 50 bytes, 7 + 43.
    QCOMPARE(begin.mid(16, 49), QByteArray(49, 'n')); // cut to 49 bytes ...
    QCOMPARE(begin.at(65), '\0');                      // ... and the 50th is zero

    const QByteArray shortBegin = jointBeginPayload(file, 0, QStringLiteral("j.param"));
    QCOMPARE(shortBegin.mid(16, 50), QByteArray("j.param") + QByteArray(43, '\0'));

    // Offset 2048 of 2500 leaves 452 bytes, under the 1024-byte piece. The 8-byte header is
    // offset, length and a zero half-word.
    const QByteArray last = jointDataPayload(file, 2048);
    QCOMPARE(last.size(), 8 + 452);
    QCOMPARE(SimWire::readLe32(last, 0), 2048u);
    QCOMPARE(SimWire::readLe16(last, 4), quint16(452));
    QCOMPARE(SimWire::readLe16(last, 6), quint16(0));
    QCOMPARE(jointDataPayload(file, 0).size(), 8 + 1024);
}

void TestHc32BatchCodec::jointAck()
{
    // Sixteen bytes: the echoed command, the status, a word at 4 that the decoder skips, then the
    // length at 8 and the CRC at 12.
    const QByteArray payload = SimWire::le16(0x7606) + SimWire::le16(3) + SimWire::le32(0xAAAAAAAA)
                               + SimWire::le32(2500) + SimWire::le32(0x12345678);
    JointAck decoded;
    QVERIFY(decodeJointAck(payload, &decoded));
    QCOMPARE(decoded.echoed, quint16(0x7606));
    QCOMPARE(decoded.status, quint16(3));
    QCOMPARE(decoded.length, 2500u); // at 8, not the word at 4
    QCOMPARE(decoded.crc, 0x12345678u);
    // One byte short of the 16 needed, so decoding fails.
    QVERIFY(!decodeJointAck(payload.left(15), &decoded));
}

void TestHc32BatchCodec::readBack_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("holds");
    const QByteArray file("joint-calibration");
    const quint32 crc = SimWire::crc32(1, file);
    auto answer = [&](quint16 status, quint16 headerLength, quint32 length, quint32 dataCrc, const QByteArray &data) {
        // The header is status, a half-word of 1, two zero bytes, the header length at 6, length
        // at 8 and CRC at 12, zero-padded to 72 bytes, with the data after it.
        QByteArray header = SimWire::le16(status) + SimWire::le16(1) + QByteArray(2, '\0') + SimWire::le16(headerLength)
                            + SimWire::le32(length) + SimWire::le32(dataCrc);
        header.append(QByteArray(72 - header.size(), '\0'));
        return header + data;
    };
    // The answer holds only with status 0, a header length of 72, and length, CRC and data all
    // exactly the file; each row below breaks one of these, and 71 bytes cannot even hold the
    // header.
    QTest::newRow("the file") << answer(0, 72, file.size(), crc, file) << true;
    QTest::newRow("status") << answer(1, 72, file.size(), crc, file) << false;
    QTest::newRow("header length") << answer(0, 70, file.size(), crc, file) << false;
    QTest::newRow("length") << answer(0, 72, file.size() + 1, crc, file) << false;
    QTest::newRow("crc") << answer(0, 72, file.size(), crc ^ 1, file) << false;
    QTest::newRow("one byte more") << answer(0, 72, file.size(), crc, file + "x") << false;
    QByteArray other = file;
    other[0] = 'J';
    QTest::newRow("other bytes") << answer(0, 72, file.size(), crc, other) << false;
    QTest::newRow("short") << QByteArray(71, '\0') << false;
}

void TestHc32BatchCodec::readBack()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, holds);
    const QByteArray file("joint-calibration");
    // The expected CRC comes from crc32Update while the rows were built with SimWire::crc32, so
    // the "the file" row passes only while the two agree.
    QCOMPARE(readBackHoldsFile(payload, file, crc32Update(1, file)), holds);
}

QTEST_GUILESS_MAIN(TestHc32BatchCodec)
#include "test_hc32_batch_codec.moc"
