// Round-trip measurement and its CSV recording, over the Qt back end against
// the simulated glove's echo.

#include "ble/InertialGloveBleDataService.h"
#include "ble/InertialGloveBleScanService.h"
#include "foundation/SaveFileChoice.h"
#include "tests/ble/BleTestSupport.h"
#include "tests/common/FileSizeLimit.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cmath>

using BleTest::waitFor;

namespace {

constexpr int kWaitMs = 8000;

struct Bench
{
    BleTest::InstalledAir air;
    SimBleGlove *glove = nullptr;
    InertialGloveBleScanService scan;
    InertialGloveBleDataService data;
    QTemporaryDir dir;
    QStringList chooserStarts;
    QString chooserAnswer;
    SaveFileChoice::Asker askerBefore;

    explicit Bench(const QString &name = QStringLiteral("VELMARIX_RIGHT"))
    {
        glove = air.addGlove(name, BleTest::kRightAddress);
        data.setScanService(&scan);
        askerBefore = SaveFileChoice::install([this](const SaveFileChoice::Question &question) {
            chooserStarts << question.startPath;
            return chooserAnswer;
        });
    }
    ~Bench() { SaveFileChoice::install(std::move(askerBefore)); }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;
    bool connect()
    {
        data.startScan();
        if (!waitFor([&] { return !data.devices().isEmpty(); }, kWaitMs))
            return false;
        data.stopScan();
        data.connectByAddress(QLatin1String(BleTest::kRightAddress));
        return waitFor([&] { return data.connected() && glove->notificationsOn(); }, kWaitMs);
    }
    quint64 stat(const char *key) const { return data.statsToVariantMap().value(QLatin1String(key)).toULongLong(); }
    QStringList csvLines(const QString &path) const
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

const QString kHeader = QStringLiteral(
    "host_time_iso,elapsed_ms,rtt_ms,stream_muted,connected_device,rtt_success_count,rtt_timeout_count");

} // namespace

class TestBleRtt : public QObject
{
    Q_OBJECT

private slots:
    void thePingCarriesTheHostTime()
    {
        const QByteArray ping = InertialGloveBleDataService::rttPing(0x0102030405060708ull);
        QCOMPARE(ping, QByteArray::fromHex("52545450" "0807060504030201"));
    }

    // The echo leaves the glove 37 ms after the ping: the round trip is at
    // least that, in whole milliseconds, and counted as a success.
    void anEchoGivesTheRoundTrip()
    {
        Bench b;
        b.glove->echoDelayMs = 37;
        QSignalSpy rtt(&b.data, &InertialGloveBleDataService::rttChanged);
        QVERIFY(b.connect());
        QVERIFY(waitFor([&] { return b.data.rttValid(); }, kWaitMs));
        const double ms = b.data.rttMs();
        QVERIFY2(ms >= 36.0 && ms < 37.0 + 400.0, qPrintable(QString::number(ms)));
        QCOMPARE(std::fmod(ms, 1.0), 0.0);
        QCOMPARE(b.stat("rttSuccessCount"), 1ull);
        QVERIFY(rtt.count() >= 1);
        const QVariantMap stats = b.data.statsToVariantMap();
        QCOMPARE(stats.value(QStringLiteral("rttMs")).toDouble(), ms);
        QCOMPARE(stats.value(QStringLiteral("rttValid")).toBool(), true);
        // One ping a second while streaming, each answered.
        QVERIFY(waitFor([&] { return b.stat("rttSuccessCount") >= 3; }, kWaitMs));
        QCOMPARE(b.stat("rttTimeoutCount"), 0ull);
    }

    void missingEchoesCountAsTimeouts_data()
    {
        QTest::addColumn<bool>("paused");
        QTest::addColumn<int>("low");
        QTest::addColumn<int>("high");
        QTest::newRow("streaming, 1 Hz") << false << 2 << 5;
        QTest::newRow("paused, 5 Hz") << true << 10 << 20;
    }
    void missingEchoesCountAsTimeouts()
    {
        QFETCH(bool, paused);
        QFETCH(int, low);
        QFETCH(int, high);
        Bench b;
        b.glove->echoRtt = false;
        QVERIFY(b.connect());
        if (paused)
            QVERIFY(b.data.setStreamMuted(true));
        const quint64 before = b.stat("rttTimeoutCount");
        BleTest::pump(3300);
        const quint64 counted = b.stat("rttTimeoutCount") - before;
        QVERIFY2(counted >= quint64(low) && counted <= quint64(high), qPrintable(QString::number(counted)));
        QVERIFY(!b.data.rttValid());
        QCOMPARE(b.stat("rttSuccessCount"), 0ull);
    }

    // An echo that comes after the next ping went out matches nothing.
    void aLateEchoIsDropped()
    {
        Bench b;
        b.glove->echoDelayMs = 1400;
        QVERIFY(b.connect());
        BleTest::pump(3500);
        QCOMPARE(b.stat("rttSuccessCount"), 0ull);
        QVERIFY(b.stat("rttTimeoutCount") >= 2);
        QVERIFY(!b.data.rttValid());
    }

    // A time-out keeps the last measured value published.
    void aTimeoutKeepsTheLastValue()
    {
        Bench b;
        QVERIFY(b.connect());
        QVERIFY(waitFor([&] { return b.data.rttValid(); }, kWaitMs));
        const double last = b.data.rttMs();
        b.glove->echoRtt = false;
        QVERIFY(waitFor([&] { return b.stat("rttTimeoutCount") >= 1; }, kWaitMs));
        QVERIFY(b.data.rttValid());
        QCOMPARE(b.data.rttMs(), last);
    }

    void choosingAFile_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("stored");
        QTest::newRow("no extension") << "rtt_run" << "rtt_run.csv";
        QTest::newRow("upper-case extension") << "RUN.CSV" << "RUN.CSV";
        QTest::newRow("csv") << "run.csv" << "run.csv";
    }
    void choosingAFile()
    {
        QFETCH(QString, answer);
        QFETCH(QString, stored);
        Bench b;
        QSignalSpy changed(&b.data, &InertialGloveBleDataService::rttCsvChanged);
        b.chooserAnswer = b.dir.filePath(answer);
        QVERIFY(b.data.chooseRttCsvFile());
        QCOMPARE(b.data.rttCsvPath(), b.dir.filePath(stored));
        QCOMPARE(b.data.rttCsvFileName(), stored);
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("已选择文件"));
        QVERIFY(changed.count() >= 1);
        // The first choice starts at the default path in the documents folder.
        QVERIFY(b.chooserStarts.value(0).contains(QRegularExpression(QStringLiteral("/rtt_\\d{8}_\\d{6}\\.csv$"))));
        // Cancelled: nothing changes; the dialog starts at the chosen path.
        b.chooserAnswer.clear();
        QVERIFY(!b.data.chooseRttCsvFile());
        QCOMPARE(b.data.rttCsvPath(), b.dir.filePath(stored));
        QCOMPARE(b.chooserStarts.value(1), b.dir.filePath(stored));
    }

    void recordingNeedsALink()
    {
        Bench b;
        QVERIFY(!b.data.startRttCsvSave());
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("请先连接蓝牙"));
        QVERIFY(b.chooserStarts.isEmpty());
        // Stopping while not recording keeps the status.
        b.data.stopRttCsvSave();
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("请先连接蓝牙"));
    }

    void startingWithoutAPathAsksForOne()
    {
        Bench b;
        QVERIFY(b.connect());
        QVERIFY(!b.data.startRttCsvSave()); // the dialog was cancelled
        QCOMPARE(b.chooserStarts.size(), 1);
        QVERIFY(!b.data.rttCsvSaving());
        b.chooserAnswer = b.dir.filePath(QStringLiteral("asked"));
        QVERIFY(b.data.startRttCsvSave());
        QVERIFY(b.data.rttCsvSaving());
        QCOMPARE(b.data.rttCsvPath(), b.dir.filePath(QStringLiteral("asked.csv")));
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("记录中"));
    }

    void aFileThatCannotBeOpenedIsReported()
    {
        Bench b;
        QVERIFY(b.connect());
        QVERIFY(QDir(b.dir.path()).mkdir(QStringLiteral("taken.csv")));
        b.chooserAnswer = b.dir.filePath(QStringLiteral("taken.csv"));
        QVERIFY(b.data.chooseRttCsvFile());
        QVERIFY(!b.data.startRttCsvSave());
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("CSV打开失败"));
        QVERIFY(!b.data.rttCsvSaving());
    }

    // A recording whose bytes reach no disk (a full disk: /dev/full) does not
    // start: the header cannot be written, and the status says so.
    void aRecordingThatCannotWriteItsHeaderDoesNotStart()
    {
        Bench b;
        QVERIFY(b.connect());
        const QString full = b.dir.filePath(QStringLiteral("full.csv"));
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), full));
        b.chooserAnswer = full;
        QVERIFY(b.data.chooseRttCsvFile());
        QSignalSpy changed(&b.data, &InertialGloveBleDataService::rttCsvChanged);
        QVERIFY(!b.data.startRttCsvSave());
        QVERIFY(!b.data.rttCsvSaving());
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("CSV写入失败：%1").arg(qt_error_string(ENOSPC)));
        QVERIFY(changed.count() >= 1);
        // Nothing is left open: a later stop changes nothing.
        const QString status = b.data.rttCsvStatusText();
        b.data.stopRttCsvSave();
        QCOMPARE(b.data.rttCsvStatusText(), status);
    }

    // A row that cannot be written (the disk fills up during the recording,
    // with room for part of a row) ends the recording and says why; the part
    // is not left in the file, and no later echo writes to it.
    void aFailedRowStopsTheRecording()
    {
        Bench b;
        b.glove->echoDelayMs = 5;
        QVERIFY(b.connect());
        const QString path = b.dir.filePath(QStringLiteral("filling.csv"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(kHeader.toUtf8() + '\n'); // no header is due, so the start writes nothing
        }
        b.chooserAnswer = path;
        QVERIFY(b.data.chooseRttCsvFile());
        QVERIFY(b.data.startRttCsvSave());
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("记录中"));

        // From here on the file may grow by 10 bytes only: the system takes
        // that much of the next row and refuses the rest (EFBIG), as a full
        // disk does.
        const qint64 size = QFileInfo(path).size();
        QSignalSpy changed(&b.data, &InertialGloveBleDataService::rttCsvChanged);
        QSignalSpy logged(&b.data, &InertialGloveBleDataService::logLineAdded);
        bool stopped = false;
        {
            FileSizeLimit limit(rlim_t(size + 10));
            QVERIFY(limit.held());
            stopped = waitFor([&] { return !b.data.rttCsvSaving(); }, kWaitMs);
        }

        QVERIFY(stopped);
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("CSV写入失败：%1").arg(qt_error_string(EFBIG)));
        QVERIFY(changed.count() >= 1);
        const quint64 seen = b.stat("rttSuccessCount");
        QVERIFY(waitFor([&] { return b.stat("rttSuccessCount") >= seen + 1; }, kWaitMs));
        QCOMPARE(QFileInfo(path).size(), size);
        QVERIFY(!b.data.rttCsvSaving());
        // The failure is logged once, with its reason.
        int failureLines = 0;
        for (const QList<QVariant> &line : logged)
            failureLines += line.value(0).toString().contains(QStringLiteral("CSV写入失败")) ? 1 : 0;
        QCOMPARE(failureLines, 1);
    }

    // The glove drops the link while a recording runs: no echo comes, so no
    // row; the line says so rather than "记录中", and the recording can still
    // be stopped.
    void aDroppedLinkEndsTheRows()
    {
        Bench b;
        b.glove->echoDelayMs = 5;
        QVERIFY(b.connect());
        b.chooserAnswer = b.dir.filePath(QStringLiteral("dropped"));
        QVERIFY(b.data.chooseRttCsvFile());
        QVERIFY(b.data.startRttCsvSave());
        const QString path = b.data.rttCsvPath();
        const quint64 base = b.stat("rttSuccessCount");
        QVERIFY(waitFor([&] { return b.stat("rttSuccessCount") >= base + 1; }, kWaitMs));
        QSignalSpy changed(&b.data, &InertialGloveBleDataService::rttCsvChanged);
        b.glove->dropLink();
        QVERIFY(waitFor([&] { return !b.data.connected(); }, kWaitMs));
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("连接已断开，不再记录"));
        QVERIFY(changed.count() >= 1);
        QVERIFY(b.data.rttCsvSaving()); // open until it is stopped
        const int rows = b.csvLines(path).size();
        QVERIFY(rows >= 2);
        BleTest::pump(1500);
        QCOMPARE(b.csvLines(path).size(), rows);
        b.data.stopRttCsvSave();
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("已停止"));
        QVERIFY(!b.data.rttCsvSaving());
    }

    // A glove named "=1+2 …" (a name anyone can give a BLE device): its cell
    // is text to a spreadsheet opening the record, led by "'", not a formula.
    void aNameThatStartsAFormulaIsText()
    {
        Bench b(QStringLiteral("=1+2 VELMARIX"));
        b.glove->echoDelayMs = 5;
        QVERIFY(b.connect());
        b.chooserAnswer = b.dir.filePath(QStringLiteral("formula.csv"));
        QVERIFY(b.data.chooseRttCsvFile());
        QVERIFY(b.data.startRttCsvSave());
        const quint64 base = b.stat("rttSuccessCount");
        QVERIFY(waitFor([&] { return b.stat("rttSuccessCount") >= base + 1; }, kWaitMs));
        b.data.stopRttCsvSave();

        const QStringList lines = b.csvLines(b.data.rttCsvPath());
        QCOMPARE(lines.value(0), kHeader);
        QVERIFY(lines.size() >= 2);
        const QRegularExpression row(QStringLiteral(
            "^\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\",\\d+,\\d+\\.\\d{3},[01],"
            "\"'=1\\+2 VELMARIX@C0:11:22:33:44:55\",\\d+,\\d+$"));
        for (int i = 1; i < lines.size(); ++i)
            QVERIFY2(row.match(lines.at(i)).hasMatch(), qPrintable(lines.at(i)));
    }

    // Rows of every matched echo while recording: the header on a new file
    // only, the device name with its quote doubled and its line feed written
    // escaped (the row stays one line, and a "%1" in it stays as written),
    // the pause state, the counts; a later recording appends without a
    // second header, and a disconnect stops the recording first.
    void rowsAreRecorded()
    {
        Bench b(QStringLiteral("VELMARIX_\"R\"\n%1"));
        b.glove->echoDelayMs = 5;
        QVERIFY(b.connect());
        QCOMPARE(b.data.connectedDeviceName(), QStringLiteral("VELMARIX_\"R\"\n%1@C0:11:22:33:44:55"));
        b.chooserAnswer = b.dir.filePath(QStringLiteral("rtt"));
        QVERIFY(b.data.chooseRttCsvFile());
        const QString path = b.data.rttCsvPath();
        QVERIFY(b.data.startRttCsvSave());
        const quint64 base = b.stat("rttSuccessCount");
        QVERIFY(waitFor([&] { return b.stat("rttSuccessCount") >= base + 2; }, kWaitMs));
        QVERIFY(b.data.setStreamMuted(true));
        QVERIFY(waitFor([&] { return b.stat("rttSuccessCount") >= base + 4; }, kWaitMs));

        QSignalSpy changed(&b.data, &InertialGloveBleDataService::rttCsvChanged);
        b.data.disconnectDevice();
        QCOMPARE(b.data.rttCsvStatusText(), QStringLiteral("已停止"));
        QVERIFY(!b.data.rttCsvSaving());
        QVERIFY(changed.count() >= 1);

        QStringList lines = b.csvLines(path);
        QCOMPARE(lines.value(0), kHeader);
        QVERIFY(lines.size() >= 5);
        const QRegularExpression row(QStringLiteral(
            "^\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3})\",(\\d+),(\\d+\\.\\d{3}),([01]),"
            "\"VELMARIX_\"\"R\"\"\\\\n%1@C0:11:22:33:44:55\",(\\d+),(\\d+)$"));
        qint64 lastElapsed = -1;
        quint64 lastCount = 0;
        bool sawPaused = false;
        for (int i = 1; i < lines.size(); ++i) {
            const QRegularExpressionMatch m = row.match(lines.at(i));
            QVERIFY2(m.hasMatch(), qPrintable(lines.at(i)));
            QVERIFY(QDateTime::fromString(m.captured(1), Qt::ISODateWithMs).isValid());
            const qint64 elapsed = m.captured(2).toLongLong();
            QVERIFY(elapsed >= lastElapsed);
            lastElapsed = elapsed;
            QCOMPARE(m.captured(3).toDouble(), std::floor(m.captured(3).toDouble())); // whole ms
            const quint64 count = m.captured(5).toULongLong();
            QVERIFY(count > lastCount);
            lastCount = count;
            sawPaused = sawPaused || m.captured(4) == QLatin1String("1");
        }
        QVERIFY(sawPaused);
        QCOMPARE(b.csvLines(path).size(), lines.size()); // nothing more after the stop

        // Another recording on the same, non-empty file: no second header.
        QVERIFY(b.connect());
        QVERIFY(b.data.startRttCsvSave());
        const quint64 again = b.stat("rttSuccessCount");
        QVERIFY(waitFor([&] { return b.stat("rttSuccessCount") >= again + 1; }, kWaitMs));
        b.data.stopRttCsvSave();
        const QStringList more = b.csvLines(path);
        QVERIFY(more.size() > lines.size());
        QCOMPARE(more.count(kHeader), 1);
        // The elapsed time starts again with the new recording.
        const qint64 restarted = row.match(more.at(lines.size())).captured(2).toLongLong();
        QVERIFY2(restarted < 2500, qPrintable(QString::number(restarted)));
    }
};

QTEST_MAIN(TestBleRtt)
#include "test_ble_rtt.moc"
