// The two exports of the local calibration export service against a
// simulated glove on a real pseudo-terminal: every local record of a glove
// into one folder (names from the device, cleaned, or the defaults), a
// second export over the first, records the board reports empty or with
// another status, every broken answer, a retried request, a module offline
// with its record in the main board, records the glove keeps under one name
// and names of hidden files, nothing to export, the main board's
// body at its chunk and size limits and its broken answers, the joint record
// alone (present, absent, busy, not writable), folders that cannot be
// written, and the requests refused before the port.

#include "foundation/PrintableText.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "tests/board/LocalCalibTestSupport.h"
#include "tests/common/GlovePorts.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace LocalCalibTest;
using SimWire::HostUnit;

namespace {

constexpr int kJoint = SimLocalCalib::kJointChannel;

QStringList messages(const Hc32LocalCalibExportService &service)
{
    QStringList out;
    for (const QString &line : service.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        out << line.section(QStringLiteral("] "), 1);
    return out;
}

// Main-board requests (AA 55) of a type as the glove received them.
QList<HostUnit> mainRequests(const SimRecord &record, quint16 type)
{
    QList<HostUnit> out;
    for (const HostUnit &unit : record.units())
        if (unit.kind == HostUnit::Frame && unit.crcOk && !unit.hostMarker && unit.command == type)
            out << unit;
    return out;
}

// The main board keeps no module record.
void emptyAllModules(SimLocalCalibStore &store)
{
    for (int i = 0; i < 6; ++i)
        store.record(i).data.clear();
}

} // namespace

class TestLocalCalibExport : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void refusedBeforeThePort();
    void exportsEveryRecordOfTheGlove();
    void recordsTheBoardReportsWithoutData();
    void brokenAnswersFailTheirRows();
    void aRequestWithoutAnswerIsRetried();
    void moduleOfflineWithItsRecordCounts();
    void recordsOfOneNameAreNotOneFile();
    void nothingToExport();
    void mainBoardBody_data();
    void mainBoardBody();
    void jointRecordAlone_data();
    void jointRecordAlone();
    void folderThatCannotBeWritten_data();
    void folderThatCannotBeWritten();

private:
    // A new service connected to the glove as it is now.
    void connectService();
    QString folder() const { return m_files->path() + QStringLiteral("/export"); }
    QString exported(const QString &name) const { return QDir(folder()).filePath(name); }

    std::unique_ptr<GlovePorts> m_dir;
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<Hc32LocalCalibExportService> m_service;
};

void TestLocalCalibExport::init()
{
    m_dir = std::make_unique<GlovePorts>();
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid() && m_files->isValid());
    QString error;
    QVERIFY2((m_glove = m_dir->openGlove(kPort, &error)), qPrintable(error));
    // The glove reports every record it keeps: six modules, its own body, the joint record.
    changeRecords(*m_glove, [](SimLocalCalibStore &, SimParamBoard &) {});
}

void TestLocalCalibExport::cleanup()
{
    m_service.reset();
    QString why;
    if (m_glove)
        QVERIFY2(programKeptItsOutput(*m_glove, &why), qPrintable(why));
    m_glove.reset();
    m_files.reset();
    m_dir.reset();
}

void TestLocalCalibExport::connectService()
{
    m_service = std::make_unique<Hc32LocalCalibExportService>();
    QVERIFY(m_service->connectDevice(kPort, kBaud));
    QVERIFY2(waitConnected(*m_service), qPrintable(m_service->logText()));
    m_service->setExportFolder(folder());
    m_glove->clearRecord();
}

void TestLocalCalibExport::refusedBeforeThePort()
{
    Hc32LocalCalibExportService service;
    service.setExportFolder(folder());
    QVERIFY(!service.exportAll());
    QCOMPARE(service.statusText(), QStringLiteral("请先连接4A0"));
    QVERIFY(!service.exportOther());
    QCOMPARE(service.statusText(), QStringLiteral("请先连接4A0"));

    connectService();
    m_service->setExportFolder(QString());
    const QStringList rows = m_service->nodeRows();
    QVERIFY(!m_service->exportAll());
    QCOMPARE(m_service->statusText(), QStringLiteral("请选择导出文件夹"));
    QVERIFY(!m_service->exportOther());
    QCOMPARE(m_service->statusText(), QStringLiteral("请选择导出文件夹"));
    QCOMPARE(m_service->nodeRows(), rows);
    QVERIFY(!m_service->running());
    QTest::qWait(200);
    QVERIFY(m_glove->record().receivedBytes().isEmpty());
    QVERIFY(!QFileInfo::exists(folder()));
}

void TestLocalCalibExport::exportsEveryRecordOfTheGlove()
{
    connectService();
    QMap<int, QByteArray> data;
    QMap<int, QString> names;
    QByteArray mainBody;
    m_glove->call([&](GloveSimulator &sim) {
        for (int channel : {0, 1, 2, 3, 4, 5, kJoint}) {
            data[channel] = localCalibStore(sim)->record(channel).data;
            names[channel] = QString::fromLatin1(localCalibStore(sim)->record(channel).fileName);
        }
        mainBody = hc32ParamBoard(sim, 0)->body;
    });
    QCOMPARE(names[0], QStringLiteral("thumb_L2_0601.param"));

    QSignalSpy runningSpy(m_service.get(), &Hc32LocalCalibExportService::runningChanged);
    QList<int> progress;
    connect(m_service.get(), &Hc32LocalCalibExportService::progressChanged, this,
            [&] { progress << m_service->progress(); });
    QVERIFY2(m_service->exportAll(), qPrintable(m_service->statusText() + "\n" + m_service->logText()));
    QCOMPARE(m_service->statusText(), QStringLiteral("导出完成，共导出8条标定参数"));
    QCOMPARE(messages(*m_service).last(), QStringLiteral("导出完成，共导出8条"));
    QCOMPARE(progress, (QList<int>{0, 12, 25, 37, 50, 62, 75, 87, 100}));
    QCOMPARE(runningSpy.count(), 2);
    QVERIFY(!m_service->running());

    // One file per record, written unchanged under the device's names.
    QCOMPARE(QDir(folder()).entryList(QDir::Files).size(), 8);
    for (int channel : {0, 1, 2, 3, 4, 5, kJoint}) {
        const int row = channel;
        QCOMPARE(readFile(exported(names[channel])), data[channel]);
        QCOMPARE(rowField(*m_service, row, 3), names[channel]);
        QCOMPARE(rowField(*m_service, row, 4), QStringLiteral("成功"));
        QCOMPARE(rowField(*m_service, row, 5), QFileInfo(exported(names[channel])).absoluteFilePath());
    }
    QCOMPARE(readFile(exported("f4a0_factory.param")), mainBody);
    QCOMPARE(rowField(*m_service, 6, 3), QStringLiteral("f4a0_factory.param"));

    // Each record asked once, with the host's marker and no payload; the main
    // board's body in chunks of 1024 bytes.
    const SimRecord &record = m_glove->record();
    for (int channel : {0, 1, 2, 3, 4, 5, kJoint}) {
        const QList<HostUnit> asked = record.commandFrames(SimLocalCalib::requestType(channel));
        QCOMPARE(asked.size(), 1);
        QVERIFY(asked.first().payload.isEmpty());
    }
    QCOMPARE(mainRequests(record, 0x75F8).size(), 1);
    QCOMPARE(mainRequests(record, 0x75FA).size(), 1);
    QCOMPARE(mainRequests(record, 0x75F9).size(), 3); // 3000 bytes

    // Still connected, the port closed and its lease returned.
    QVERIFY(m_service->connected());
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());

    // A second export reopens the port and writes over the first: names from
    // the device with characters a file name cannot hold, terminal controls
    // and a carriage return that a listing of the folder would print raw,
    // and empty names.
    changeRecords(
        *m_glove,
        [&](SimLocalCalibStore &store, SimParamBoard &main) {
            store.record(0).data = QByteArray(700, 'T');              // same name, new data
            store.record(1).fileName = "cal/index:v2.param";
            store.record(2).fileName = "";
            store.record(5).fileName = "a\\b/c:d*e?f\"g<h>i|j.param";
            store.record(3).fileName = "ring\x1B[2J\r[HC32_LOCAL_EXPORT] compare passed.param";
            store.record(kJoint).fileName = "";
            main.bodyFileName.clear();
        },
        false);
    QVERIFY(m_service->exportAll());
    QCOMPARE(readFile(exported(names[0])), QByteArray(700, 'T'));
    QCOMPARE(readFile(exported("cal_index_v2.param")), data[1]);
    QCOMPARE(readFile(exported("中指_local_calib.param")), data[2]);
    QCOMPARE(readFile(exported("a_b_c_d_e_f_g_h_i_j.param")), data[5]);
    const QString ring = QStringLiteral("ring_[2J_[HC32_LOCAL_EXPORT] compare passed.param");
    QCOMPARE(readFile(exported(ring)), data[3]);
    QCOMPARE(rowField(*m_service, 3, 3), ring);
    for (const QString &name : QDir(folder()).entryList(QDir::Files))
        QVERIFY2(escapeControlCharacters(name) == name, qPrintable(escapeControlCharacters(name)));
    QCOMPARE(readFile(exported("joint_calib.param")), data[kJoint]);
    QCOMPARE(readFile(exported("f4a0_calibration.param")), mainBody);
    QCOMPARE(rowField(*m_service, 2, 3), QStringLiteral("中指_local_calib.param"));
    QCOMPARE(rowField(*m_service, 7, 3), QStringLiteral("joint_calib.param"));
    // Nothing lands outside the folder.
    QCOMPARE(QDir(m_files->path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList{"export"});

    // A new connection keeps the file names of the rows.
    QVERIFY(m_service->connectDevice(kPort, kBaud));
    QVERIFY(waitConnected(*m_service));
    QCOMPARE(rowField(*m_service, 1, 3), QStringLiteral("cal_index_v2.param"));
    QCOMPARE(rowField(*m_service, 1, 4), QStringLiteral("待导出"));
}

void TestLocalCalibExport::recordsTheBoardReportsWithoutData()
{
    changeRecords(*m_glove, [](SimLocalCalibStore &store, SimParamBoard &) {
        store.record(3).status = 9;
        store.record(4).status = 8;
    });
    // The version answer still flags the thumb, whose record is gone.
    changeRecords(
        *m_glove, [](SimLocalCalibStore &store, SimParamBoard &) { store.record(0).data.clear(); }, false);
    connectService();
    QCOMPARE(rowField(*m_service, 0, 2), QStringLiteral("已导入4A0"));

    QList<int> progress;
    connect(m_service.get(), &Hc32LocalCalibExportService::progressChanged, this,
            [&] { progress << m_service->progress(); });
    QVERIFY(!m_service->exportAll());
    QCOMPARE(m_service->statusText(), QStringLiteral("导出失败：应导出8条，实际成功5条"));
    QCOMPARE(messages(*m_service).last(), m_service->statusText());
    QCOMPARE(m_service->nodeRows().at(0), QStringLiteral("大拇指|0052B0003133570A20250500|已导入4A0|-|失败|EMPTY，本地无有效标定参数"));
    QCOMPARE(rowField(*m_service, 3, 5), QStringLiteral("未知状态9"));
    QCOMPARE(rowField(*m_service, 4, 5), QStringLiteral("BUSY，设备忙"));
    for (int row : {1, 2, 5, 6, 7})
        QCOMPARE(rowField(*m_service, row, 4), QStringLiteral("成功"));
    // Failed rows leave the progress where it was; the end sets 100.
    QCOMPARE(progress, (QList<int>{0, 25, 37, 75, 87, 100}));
    QVERIFY(m_service->connected());
    // A device status is an answer: no retry.
    QCOMPARE(m_glove->record().commandFrames(SimLocalCalib::requestType(0)).size(), 1);
}

void TestLocalCalibExport::brokenAnswersFailTheirRows()
{
    changeRecords(
        *m_glove,
        [](SimLocalCalibStore &store, SimParamBoard &) {
            store.record(0).fault = SimExportFault::ShortPayload;
            store.record(1).fault = SimExportFault::HeaderLength;
            store.record(2).fault = SimExportFault::WrongChannel;
            store.record(3).fault = SimExportFault::ZeroLength;
            store.record(4).fault = SimExportFault::OverCapacity;
            store.record(5).fault = SimExportFault::PayloadLonger;
            store.record(kJoint).fault = SimExportFault::DataCrc;
        },
        false);
    connectService();
    QVERIFY(!m_service->exportAll());
    QCOMPARE(m_service->statusText(), QStringLiteral("导出失败：应导出8条，实际成功1条"));
    for (int channel : {0, 1, 2, 3, 4, 5, kJoint}) {
        QCOMPARE(rowField(*m_service, channel, 4), QStringLiteral("失败"));
        QCOMPARE(rowField(*m_service, channel, 5), QStringLiteral("未收到合法导出回复"));
        QCOMPARE(rowField(*m_service, channel, 3), QStringLiteral("-"));
        QCOMPARE(m_glove->record().commandFrames(SimLocalCalib::requestType(channel)).size(), 1);
    }
    QCOMPARE(rowField(*m_service, 6, 4), QStringLiteral("成功"));
    QVERIFY(messages(*m_service).contains(QStringLiteral("导出校验失败：joint_Q9R2_0601.param CRC不一致")));
    // Only the joint record's CRC was wrong; no file for a failed row.
    QCOMPARE(messages(*m_service).filter(QStringLiteral("CRC不一致")).size(), 1);
    QCOMPARE(QDir(folder()).entryList(QDir::Files), QStringList{"f4a0_factory.param"});
}

void TestLocalCalibExport::aRequestWithoutAnswerIsRetried()
{
    changeRecords(*m_glove, [](SimLocalCalibStore &store, SimParamBoard &main) {
        emptyAllModules(store);
        store.record(2).data = QByteArray(64, 'm');
        store.record(2).silentRequests = 1;
        store.record(kJoint).data.clear();
        main.body.clear();
        main.infoStatus = 1;
    });
    connectService();
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(m_service->exportAll(), qPrintable(m_service->logText()));
    QVERIFY(clock.elapsed() >= 12000);
    QCOMPARE(m_service->statusText(), QStringLiteral("导出完成，共导出1条标定参数"));
    const QStringList log = messages(*m_service);
    QVERIFY(log.contains(QStringLiteral("等待导出回复超时：30232")));
    QVERIFY(log.contains(QStringLiteral("导出命令重试：30232，第1次")));
    QVERIFY(!log.contains(QStringLiteral("导出命令重试：30232，第2次")));
    QCOMPARE(m_glove->record().commandFrames(SimLocalCalib::requestType(2)).size(), 2);
    QCOMPARE(readFile(exported("middle_L2_0601.param")), QByteArray(64, 'm'));
}

void TestLocalCalibExport::moduleOfflineWithItsRecordCounts()
{
    // The middle finger does not answer the main board, but its record is in the main board.
    changeIdentity(*m_glove, [](SimGloveIdentity &identity) {
        identity.setModuleOffline(2);
        identity.setCalibrated(2, true);
    });
    connectService();
    QCOMPARE(m_service->nodeRows().at(2), QStringLiteral("中指|-|已导入4A0|-|待导出|模块未在线"));
    QVERIFY(m_service->exportAll());
    QCOMPARE(m_service->statusText(), QStringLiteral("导出完成，共导出8条标定参数"));
    QCOMPARE(rowField(*m_service, 2, 4), QStringLiteral("成功"));
    QCOMPARE(QDir(folder()).entryList(QDir::Files).size(), 8);
}

// Records the glove keeps under one name (the same name, names alike once
// made safe, names alike but for letter case) would be one file: the first
// is written, each later one fails its row naming the clash, and the export
// counts only what it saved. A name of a hidden file (the folder may be the
// user's home) is saved made safe, the user's file left alone. A file of an
// earlier export is written over as before.
void TestLocalCalibExport::recordsOfOneNameAreNotOneFile()
{
    QMap<int, QByteArray> data;
    QByteArray mainBody;
    changeRecords(
        *m_glove,
        [&](SimLocalCalibStore &store, SimParamBoard &main) {
            store.record(0).fileName = "same.param";
            store.record(2).fileName = "same.param";
            store.record(1).fileName = "a\x1B.param";
            store.record(3).fileName = "a\x07.param";
            store.record(4).fileName = "SAME.param";
            main.bodyFileName = ".profile";
            for (int channel : {0, 1, 2, 3, 4, 5, kJoint})
                data[channel] = store.record(channel).data;
            mainBody = main.body;
        },
        false);
    QVERIFY(QDir().mkpath(folder()));
    const QByteArray mine = "export PATH=$HOME/bin:$PATH\n";
    QFile profile(exported(".profile"));
    QVERIFY(profile.open(QIODevice::WriteOnly));
    QCOMPARE(profile.write(mine), qint64(mine.size()));
    profile.close();
    QFile earlier(exported("same.param"));
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    QCOMPARE(earlier.write("an earlier export"), qint64(17));
    earlier.close();
    connectService();

    QVERIFY(!m_service->exportAll());
    QCOMPARE(m_service->statusText(), QStringLiteral("导出失败：应导出8条，实际成功5条"));
    QCOMPARE(m_service->nodeRows().at(2),
             QStringLiteral("中指|0052B0023133571020250502|已导入4A0|-|失败|文件名与大拇指重复：same.param"));
    QCOMPARE(rowField(*m_service, 3, 5), QStringLiteral("文件名与食指重复：a_.param"));
    QCOMPARE(rowField(*m_service, 4, 5), QStringLiteral("文件名与大拇指重复：SAME.param"));
    for (int row : {2, 3, 4}) {
        QCOMPARE(rowField(*m_service, row, 4), QStringLiteral("失败"));
        QCOMPARE(rowField(*m_service, row, 3), QStringLiteral("-"));
    }
    for (int row : {0, 1, 5, 6, 7})
        QCOMPARE(rowField(*m_service, row, 4), QStringLiteral("成功"));
    QCOMPARE(rowField(*m_service, 0, 3), QStringLiteral("same.param"));
    QCOMPARE(rowField(*m_service, 1, 3), QStringLiteral("a_.param"));
    QCOMPARE(rowField(*m_service, 6, 3), QStringLiteral("_profile"));
    const QStringList log = messages(*m_service);
    QVERIFY2(log.contains(QStringLiteral("中指未写入：文件名与大拇指重复：same.param")), qPrintable(log.join('\n')));
    QVERIFY(log.contains(QStringLiteral("无名指未写入：文件名与食指重复：a_.param")));
    QVERIFY(log.contains(QStringLiteral("小拇指未写入：文件名与大拇指重复：SAME.param")));

    // Each file holds the record its row names; the user's file is as it was.
    QCOMPARE(readFile(exported("same.param")), data[0]);
    QCOMPARE(readFile(exported("a_.param")), data[1]);
    QCOMPARE(readFile(exported("_profile")), mainBody);
    QCOMPARE(readFile(exported(".profile")), mine);
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden).size(), 6);

    // The next export writes over the files of this one, as over any earlier file.
    changeRecords(
        *m_glove, [](SimLocalCalibStore &store, SimParamBoard &) { store.record(0).data = QByteArray(300, 'n'); },
        false);
    QVERIFY(!m_service->exportAll());
    QCOMPARE(m_service->statusText(), QStringLiteral("导出失败：应导出8条，实际成功5条"));
    QCOMPARE(readFile(exported("same.param")), QByteArray(300, 'n'));
    QCOMPARE(rowField(*m_service, 0, 4), QStringLiteral("成功"));
    QVERIFY(m_service->exportOther());
    QCOMPARE(readFile(exported("joint_Q9R2_0601.param")), data[kJoint]);
}

void TestLocalCalibExport::nothingToExport()
{
    changeRecords(*m_glove, [](SimLocalCalibStore &store, SimParamBoard &main) {
        emptyAllModules(store);
        store.record(kJoint).data.clear();
        main.body.clear();
        main.infoStatus = 1;
    });
    connectService();
    QVERIFY(!m_service->exportAll());
    QCOMPARE(m_service->statusText(), QStringLiteral("导出失败：未读取到可导出的标定参数"));
    QCOMPARE(messages(*m_service).last(), m_service->statusText());
    for (int row = 0; row < 6; ++row)
        QCOMPARE(rowField(*m_service, row, 5), QStringLiteral("4A0本地无有效标定参数"));
    QCOMPARE(m_service->nodeRows().at(6).section('|', 4), QStringLiteral("跳过|4A0主控无有效标定参数"));
    QCOMPARE(m_service->nodeRows().at(7), QStringLiteral("联合参数|-|无联合参数|-|跳过|4A0本地无联合参数"));
    QCOMPARE(m_service->progress(), 100);
    // The port was opened and the stream stopped all the same; nothing was asked.
    int streamStops = 0;
    for (const HostUnit &line : m_glove->record().atLines())
        streamStops += line.isAt("AT+PC_STREAM=NO") ? 1 : 0;
    QCOMPARE(streamStops, 1);
    for (int channel : {0, 1, 2, 3, 4, 5, kJoint})
        QVERIFY(m_glove->record().commandFrames(SimLocalCalib::requestType(channel)).isEmpty());
    QVERIFY(mainRequests(m_glove->record(), 0x75F8).isEmpty());
}

void TestLocalCalibExport::mainBoardBody_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("fault");   // "", a chunk fault, "info silent", "empty status"
    QTest::addColumn<QList<int>>("chunks"); // the lengths asked for
    QTest::addColumn<QString>("logLine");  // empty: saved

    QTest::newRow("1024 bytes") << 1024 << "" << QList<int>{1024} << "";
    QTest::newRow("1025 bytes") << 1025 << "" << QList<int>{1024, 1} << "";
    QTest::newRow("largest") << 32504 << "" << QList<int>() << "";
    QTest::newRow("one byte too many") << 32505 << "" << QList<int>() << "4A0主控无有效标定参数，状态0，长度32505";
    QTest::newRow("board says empty") << 3000 << "empty status" << QList<int>() << "4A0主控无有效标定参数，状态1，长度3000";
    QTest::newRow("another offset") << 3000 << "offset" << QList<int>{1024} << "4A0主控分块回复异常，offset=0";
    QTest::newRow("fewer data bytes") << 3000 << "missing" << QList<int>{1024} << "4A0主控分块回复异常，offset=0";
    QTest::newRow("no information") << 3000 << "info silent" << QList<int>() << "4A0主控参数信息读取超时";
}

void TestLocalCalibExport::mainBoardBody()
{
    QFETCH(int, size);
    QFETCH(QString, fault);
    QFETCH(QList<int>, chunks);
    QFETCH(QString, logLine);
    QByteArray body;
    for (int i = 0; i < size; ++i)
        body += char((i * 11) ^ (i >> 9));
    // Only the main board's body is reported.
    changeRecords(*m_glove, [&](SimLocalCalibStore &store, SimParamBoard &main) {
        emptyAllModules(store);
        store.record(kJoint).data.clear();
        main.capacity = 40000;
        main.storeBody(body, "f4a0_limits.param");
    });
    changeRecords(
        *m_glove,
        [&](SimLocalCalibStore &, SimParamBoard &main) {
            if (fault == QLatin1String("empty status"))
                main.infoStatus = 1;
            if (fault == QLatin1String("offset"))
                main.faults.chunkFault = SimChunkFault::WrongOffset;
            if (fault == QLatin1String("missing"))
                main.faults.chunkFault = SimChunkFault::MissingData;
            if (fault == QLatin1String("info silent"))
                main.faults.silentRequests.insert(SimParam::MainInfo);
        },
        false);
    connectService();
    QCOMPARE(rowField(*m_service, 6, 2), QStringLiteral("已导入4A0"));
    const bool saved = m_service->exportAll();
    QCOMPARE(saved, logLine.isEmpty());
    if (logLine.isEmpty()) {
        QCOMPARE(readFile(exported("f4a0_limits.param")), body);
        QCOMPARE(m_service->statusText(), QStringLiteral("导出完成，共导出1条标定参数"));
        if (size == 32504)
            QCOMPARE(mainRequests(m_glove->record(), 0x75F9).size(), 32);
    } else {
        QVERIFY2(messages(*m_service).contains(logLine), qPrintable(m_service->logText()));
        QCOMPARE(m_service->nodeRows().at(6).section('|', 4), QStringLiteral("失败|导出或保存失败"));
        QCOMPARE(m_service->statusText(), QStringLiteral("导出失败：应导出1条，实际成功0条"));
        QVERIFY(QDir(folder()).entryList(QDir::Files).isEmpty());
    }
    if (!chunks.isEmpty()) {
        const QList<HostUnit> asked = mainRequests(m_glove->record(), 0x75F9);
        QCOMPARE(asked.size(), chunks.size());
        for (int i = 0; i < chunks.size(); ++i) {
            QCOMPARE(SimWire::readLe32(asked[i].payload, 0), quint32(1024 * i));
            QCOMPARE(int(SimWire::readLe16(asked[i].payload, 4)), chunks[i]);
        }
    }
}

void TestLocalCalibExport::jointRecordAlone_data()
{
    QTest::addColumn<QString>("joint");  // "present", "absent", "busy", "name is a folder", "retried"
    QTest::addColumn<QString>("status"); // "%1": the written file
    QTest::addColumn<int>("progress");
    QTest::newRow("present") << "present" << "联合标定参数导出成功：%1" << 100;
    QTest::newRow("absent") << "absent" << "联合标定参数导出失败" << 20;
    QTest::newRow("busy") << "busy" << "联合标定参数导出失败" << 20;
    QTest::newRow("cannot be saved") << "name is a folder" << "联合标定参数保存失败" << 20;
    QTest::newRow("answered on the second request") << "retried" << "联合标定参数导出成功：%1" << 100;
}

void TestLocalCalibExport::jointRecordAlone()
{
    QFETCH(QString, joint);
    QFETCH(QString, status);
    QFETCH(int, progress);
    QByteArray data;
    changeRecords(*m_glove, [&](SimLocalCalibStore &store, SimParamBoard &) {
        SimLocalCalibRecord &r = store.record(kJoint);
        if (joint == QLatin1String("absent"))
            r.data.clear();
        if (joint == QLatin1String("busy"))
            r.status = 8;
        if (joint == QLatin1String("retried"))
            r.silentRequests = 1;
        data = r.data;
    });
    if (joint == QLatin1String("name is a folder"))
        QVERIFY(QDir().mkpath(exported("joint_Q9R2_0601.param")));
    connectService();
    QCOMPARE(rowField(*m_service, 7, 2), joint == QLatin1String("absent") ? QStringLiteral("无联合参数")
                                                                          : QStringLiteral("有联合参数"));
    const QStringList rows = m_service->nodeRows();

    const bool saved = m_service->exportOther();
    const QString path = QFileInfo(exported("joint_Q9R2_0601.param")).absoluteFilePath();
    QCOMPARE(saved, status.contains(QLatin1String("%1")));
    QCOMPARE(m_service->statusText(), status.contains(QLatin1String("%1")) ? status.arg(path) : status);
    QCOMPARE(messages(*m_service).last(), m_service->statusText());
    QCOMPARE(m_service->progress(), progress);
    QVERIFY(!m_service->running());
    QVERIFY(m_service->connected());
    QCOMPARE(m_service->nodeRows(), rows); // the table is not changed
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());
    if (saved)
        QCOMPARE(readFile(path), data);
    const int requests = int(m_glove->record().commandFrames(SimLocalCalib::requestType(kJoint)).size());
    QCOMPARE(requests, joint == QLatin1String("retried") ? 2 : 1);
    if (joint == QLatin1String("retried"))
        QVERIFY(messages(*m_service).contains(QStringLiteral("导出命令重试：30236，第1次")));
}

void TestLocalCalibExport::folderThatCannotBeWritten_data()
{
    QTest::addColumn<bool>("underAFile"); // else a file stands where the folder should be
    QTest::addColumn<bool>("jointAlone");
    QTest::newRow("under a file, all") << true << false;
    QTest::newRow("under a file, joint") << true << true;
    QTest::newRow("a file in its place, all") << false << false;
    QTest::newRow("a file in its place, joint") << false << true;
}

void TestLocalCalibExport::folderThatCannotBeWritten()
{
    QFETCH(bool, underAFile);
    QFETCH(bool, jointAlone);
    const QString file = m_files->path() + QStringLiteral("/plain-file");
    QFile plain(file);
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("not a folder");
    plain.close();

    connectService();
    const QStringList rows = m_service->nodeRows();
    m_service->setExportFolder(underAFile ? file + QStringLiteral("/records") : file);
    QSignalSpy runningSpy(m_service.get(), &Hc32LocalCalibExportService::runningChanged);
    const bool ok = jointAlone ? m_service->exportOther() : m_service->exportAll();
    QVERIFY(!ok);
    QCOMPARE(m_service->statusText(), QStringLiteral("导出文件夹不可写"));
    QCOMPARE(runningSpy.count(), 0);
    QCOMPARE(m_service->nodeRows(), rows);
    QVERIFY(m_service->connected());
    // The port is closed and its lease returned at once.
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());
    for (int channel : {0, 1, 2, 3, 4, 5, kJoint})
        QVERIFY(m_glove->record().commandFrames(SimLocalCalib::requestType(channel)).isEmpty());
    QCOMPARE(readFile(file), QByteArray("not a folder"));

    // Another port owner can now open it; and a usable folder exports again.
    QSerialPort other;
    other.setPortName(PortCatalogue::systemLocation(kPort));
    QVERIFY(other.open(QIODevice::ReadWrite));
    other.close();
    m_service->setExportFolder(folder());
    QVERIFY(jointAlone ? m_service->exportOther() : m_service->exportAll());
}

QTEST_GUILESS_MAIN(TestLocalCalibExport)
#include "test_local_calib_export.moc"
