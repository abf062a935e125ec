// The J-Link download service against our stand-in for J-Link Commander
// (velmarix-fake-jlink, linked into a folder as "JLinkExe"): probes scanned,
// chips identified, images checked, copied into the private work folder and
// flashed, with the run's status texts, progress, log and end signal, and
// what the stand-in was asked.

#include "foundation/AppIdentity.h"
#include "foundation/SettingsHelper.h"
#include "platform/Platform.h"
#include "tests/common/TestSupport.h"
#include "tools/JLinkAutoDetectDownloadService.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed memory aside (256 MiB by default) before
// it reuses it, so output read and dropped piece by piece would look as if
// it were all kept. A small quarantine keeps the peak-memory check of a
// flood meaningful under the sanitizer too.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=8";
}
#endif

namespace {

// Upper bound in milliseconds for a whole run to end, or for a step to be reached. When it passes,
// runToEnd returns an empty list, so the comparison after it fails instead of hanging.
constexpr int kRunMs = 60000;
// What the service keeps of J-Link Commander's output: a step's result read
// from its first 256 Ki characters, at most 200 lines or 32 Ki characters of
// each step logged, and a log of at most 128 Ki characters.
constexpr int kOutputBufferChars = 256 * 1024;
// These limits are used only to build the notice texts that outputFloodIsBounded expects in the
// log. They must match what the service prints word for word, or those contains checks fail.
constexpr int kOutputLogLines = 200;
constexpr int kOutputLogChars = 32 * 1024;
// Also the ceiling that longestLog is checked against: the longest log seen at any logTextChanged,
// not only the log at the end.
constexpr int kLogChars = 128 * 1024;

// Builds a size-byte image of fill bytes whose first two little-endian words are the stack and
// reset entries that the service reads as a vector table. For example, image(0x20060000u,
// 0x00000401u, 8192, 'a') starts 00 00 06 20 01 04 00 00 and is then 8184 'a' bytes. size must be
// at least 8 for both words to fit.
QByteArray image(quint32 stack, quint32 reset, int size, char fill)
{
    QByteArray bytes(size, fill);
    qToLittleEndian<quint32>(stack, bytes.data());
    qToLittleEndian<quint32>(reset, bytes.data() + 4);
    return bytes;
}

// One entry of the scenario's probes array: the serial the scan lists, the product name it shows
// and the chip the probe answers as. The default product surfaces in the log as "102 (J-Link
// V11)". A chip that no candidate knows, such as "unpowered", gives a probe that matches nothing.
QJsonObject probe(const QString &serial, const QString &chip, const QString &product = QStringLiteral("J-Link V11"))
{
    return {{QStringLiteral("serial"), serial}, {QStringLiteral("product"), product}, {QStringLiteral("chip"), chip}};
}

// Lower-case hex digest, the form compared with both the "Firmware checked" log line and the
// sha256 field of recorded loadbin events.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The most memory the process has held since the last resetPeakMemory, in
// KiB (Linux: VmHWM, which writing 5 to clear_refs starts anew); -1 where
// it cannot be read.
void resetPeakMemory()
{
    // Writing 5 to clear_refs makes the kernel restart the VmHWM high-water mark from the current
    // resident size. Where the file cannot be opened nothing happens, and peakMemoryKiB then
    // reports -1 on systems without /proc.
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

qint64 peakMemoryKiB()
{
    // Reads the peak resident size from the process's status file, in the kernel's own KiB units.
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // A line such as "VmHWM:    51234 kB": mid(6) drops the tag, trimmed drops the leading
        // spaces, and the first space-separated piece "51234" is the number. A missing or garbled
        // value converts to 0, not -1.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

// Each test gets a fresh temporary tree from init: a firmware share, a folder where the commander
// is a link, a scenario the linked program reads, and a JSON-lines record it appends to. Tests
// drive the service through its public calls and signals, then check its texts against the record
// of what the program was asked.
class TestJLinkDownload : public QObject
{
    Q_OBJECT
private slots:
    // Sets the organisation and application names before any settings path or standard location is
    // computed, so that those paths resolve for this application. It also stops the whole suite at
    // once if the program that is linked in as the commander was not built.
    void initTestCase();
    // Runs before every test: builds the temporary tree, points the service at it through the
    // environment and settings, and clears the work folder that earlier tests left.
    void init();
    // Unsets the environment that init set and deletes the temporary tree. The settings file and
    // the work folder live outside it, so init resets those at the start of the next test.
    void cleanup();

    void searchOfTheCommander();
    void resourceCheckFailures_data();
    void resourceCheckFailures();
    void imageRefusedBeforeAnyProbeIsTouched_data();
    void imageRefusedBeforeAnyProbeIsTouched();
    void threeTargetsFlashed();
    void probeMatchedOnTheThirdCandidate();
    void scanEndings_data();
    void scanEndings();
    void noTargetIdentified();
    void targetFailuresDoNotStopTheOthers();
    void outputFloodIsBounded_data();
    void outputFloodIsBounded();
    void stopWhileFlashing();
    void startWhileRunningAndClearLog();
    void workFolderIsPrivate();
    void aDataFolderWithALineBreakReachesNoCommandFile();
    void destroyedDuringARun();

private:
    // Replaces the scenario file; extra holds scenario-wide keys such as exit codes or noise
    // sizes.
    void writeScenario(const QJsonArray &probes, const QJsonObject &extra = {});
    std::unique_ptr<JLinkAutoDetectDownloadService> makeService();
    // Runs to the end; the finished signals seen.
    QList<QVariant> runToEnd(JLinkAutoDetectDownloadService &service, bool expectStart = true);
    // Every event of one kind from the record, in the order the program wrote them. Events pile up
    // across all runs of one test, because the record is never truncated.
    QList<QJsonObject> events(const QString &kind) const;
    // The log lines without their time stamps, or an empty list if any line lacks one.
    QStringList logLines(const JLinkAutoDetectDownloadService &service) const;
    // One HC32F4A0 probe whose programming takes delayMs; true once the run
    // has reached it.
    bool startSlowFlash(JLinkAutoDetectDownloadService &service, const QString &serial, int delayMs);

    // Owned so that cleanup can delete the whole tree; it is recreated by each init.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_firmwareRoot;
    QString m_jlinkDir;
    QString m_scenario;
    QString m_record;
    // The good image of each of the three chip folders, kept so that tests can compare hashes and
    // rewrite a file back after spoiling it.
    QByteArray m_image4a0;
    QByteArray m_image460;
    QByteArray m_imageNrf;
};

void TestJLinkDownload::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(AppIdentity::kOrganizationName));
    QCoreApplication::setApplicationName(QLatin1String(AppIdentity::kApplicationName));
    QVERIFY(QFileInfo(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-fake-jlink")).isExecutable());
}

void TestJLinkDownload::init()
{
    // A new directory for every test, so each test's scenario, record and share start empty.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The firmware share, with one folder per chip named in capitals, each holding its .bin image.
    m_firmwareRoot = m_dir->filePath(QStringLiteral("share/gen1"));
    m_jlinkDir = m_dir->filePath(QStringLiteral("segger"));
    m_scenario = m_dir->filePath(QStringLiteral("scenario.json"));
    m_record = m_dir->filePath(QStringLiteral("record.jsonl"));
    QVERIFY(QDir().mkpath(m_jlinkDir));
    // The service looks for the commander by the platform's file name, "JLinkExe" here, so the
    // program is linked into the folder under that name.
    QVERIFY(QFile::link(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-fake-jlink"),
                        m_jlinkDir + QLatin1Char('/') + Platform::jlinkCommanderFileName()));

    // Different sizes and fill bytes give each image its own SHA-256 digest. That lets a loadbin
    // event prove which image reached which probe.
    m_image4a0 = image(0x20060000u, 0x00000401u, 8192, 'a');
    m_image460 = image(0x20004000u, 0x00000201u, 4096, 'b');
    m_imageNrf = image(0x20000400u, 0x00000A81u, 6000, 'c');
    // older.bin is a second .bin beside the bootloader in the HC32F4A0 folder. threeTargetsFlashed
    // expects the bootloader's digest, so the service has to choose HC32_bootloader.bin over it.
    const QList<std::pair<QString, QByteArray>> files{
        {QStringLiteral("HC32F4A0/HC32_bootloader.bin"), m_image4a0},
        {QStringLiteral("HC32F4A0/older.bin"), QByteArray("not this one")},
        {QStringLiteral("HC32F460/HC32F460.bin"), m_image460},
        {QStringLiteral("NRF52840/q9_nrf_v3.bin"), m_imageNrf},
    };
    for (const auto &[name, bytes] : files) {
        const QString path = m_firmwareRoot + QLatin1Char('/') + name;
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // The first variable tells the service where the commander lies. The second tells the linked
    // program which scenario file to follow.
    qputenv(Platform::kJLinkDirVariable, m_jlinkDir.toUtf8());
    qputenv("VELMARIX_FAKE_JLINK_SCENARIO", m_scenario.toUtf8());
    // The firmware root is set in the real settings file at the path the service reads, since the
    // service takes it from there.
    QDir().mkpath(QFileInfo(SettingsHelper::settingsFilePath()).absolutePath());
    QSettings settings(SettingsHelper::settingsFilePath(), QSettings::IniFormat);
    settings.setValue(QLatin1String(JLinkAutoDetectDownloadService::kFirmwareRootKey), m_firmwareRoot);
    settings.sync();
    // Work copies and folders from an earlier test would change what a run can copy or create;
    // hc32f460.bin left as a folder is one example.
    QDir(JLinkAutoDetectDownloadService::localWorkDir()).removeRecursively();
}

void TestJLinkDownload::cleanup()
{
    // Leaving the variable set would let a later test's folder search see this test's folder.
    qunsetenv(Platform::kJLinkDirVariable);
    qunsetenv("VELMARIX_FAKE_JLINK_SCENARIO");
    m_dir.reset();
}

void TestJLinkDownload::writeScenario(const QJsonArray &probes, const QJsonObject &extra)
{
    // Extra keys go in first, so "probes" and "record" always win over any keys of the same name.
    // Every scenario records into this test's record file.
    QJsonObject scenario = extra;
    scenario.insert(QStringLiteral("probes"), probes);
    scenario.insert(QStringLiteral("record"), m_record);
    QFile file(m_scenario);
    // Truncate matters when one test writes a second scenario, as targetFailuresDoNotStopTheOthers
    // does: a longer first file would otherwise leave trailing bytes.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(scenario).toJson());
}

std::unique_ptr<JLinkAutoDetectDownloadService> TestJLinkDownload::makeService()
{
    return std::make_unique<JLinkAutoDetectDownloadService>();
}

QList<QVariant> TestJLinkDownload::runToEnd(JLinkAutoDetectDownloadService &service, bool expectStart)
{
    // The spy is attached before the start, because a run refused during its checks emits finished
    // before startAutoDownload returns.
    QSignalSpy finished(&service, &JLinkAutoDetectDownloadService::finished);
    const bool started = service.startAutoDownload();
    // Returning an empty list makes the caller's QCOMPARE fail with the status text already
    // printed as a warning.
    if (started != expectStart) {
        qWarning("startAutoDownload gave %d: %s", started, qPrintable(service.statusText()));
        return {};
    }
    // When start failed synchronously the spy already holds its one signal, so waiting would only
    // waste kRunMs.
    if (finished.isEmpty() && !finished.wait(kRunMs))
        return {};
    // Tests compare against a one-element list, so a duplicate end emitted later in the event loop
    // is caught only if it is given time to arrive.
    QTest::qWait(50); // a second end signal would come now
    QList<QVariant> ends;
    // Keeps each signal's first argument, the run's success flag, e.g. {true} for a run with no
    // failed target.
    for (const QList<QVariant> &signal : finished)
        ends << signal.value(0);
    return ends;
}

QList<QJsonObject> TestJLinkDownload::events(const QString &kind) const
{
    // A missing record yields no events, which is what a run that never started the program should
    // show.
    QList<QJsonObject> found;
    QFile file(m_record);
    if (!file.open(QIODevice::ReadOnly))
        return found;
    // The empty line after the last newline parses to an empty object; its event value matches no
    // kind, so it is skipped.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("event")).toString() == kind)
            found << event;
    }
    return found;
}

QStringList TestJLinkDownload::logLines(const JLinkAutoDetectDownloadService &service) const
{
    QStringList lines;
    // The stamp "[hh:mm:ss.mmm] " is 15 characters: one bracket, twelve for the time, one bracket
    // and one space. That is why mid(15) leaves the message.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "));
    // An empty log splits into one empty line, which has no stamp, so an empty log also yields an
    // empty list.
    for (const QString &line : service.logText().split(QLatin1Char('\n'))) {
        if (!stamp.match(line).hasMatch()) {
            qWarning("log line without its time stamp: %s", qPrintable(line));
            return {};
        }
        // Strips exactly the stamp, so the rest can be compared as whole texts.
        lines << line.mid(15);
    }
    return lines;
}

// Used by the tests that act while the program is busy programming, at a point where the run has
// got past scanning, identifying and copying.
bool TestJLinkDownload::startSlowFlash(JLinkAutoDetectDownloadService &service, const QString &serial, int delayMs)
{
    QJsonObject slow = probe(serial, QStringLiteral("hc32f4a0"));
    // The delay holds the programming step open for delayMs after the program records its loadbin.
    slow.insert(QStringLiteral("flashDelayMs"), delayMs);
    writeScenario({slow});
    // Waits on the record rather than on a signal: the loadbin event is written only once
    // programming has begun.
    return service.startAutoDownload()
        && QTest::qWaitFor([&] { return !events(QStringLiteral("loadbin")).isEmpty(); }, kRunMs);
}

// Checks where the commander is looked for: the variable first, then an installed folder, then
// PATH. It also checks the texts a fresh service shows before any run.
void TestJLinkDownload::searchOfTheCommander()
{
    // With the variable set, its value is taken as it is.
    QCOMPARE(Platform::jlinkCommanderFolder(), m_jlinkDir);
    auto service = makeService();
    QCOMPARE(service->jlinkRoot(), m_jlinkDir);
    QCOMPARE(service->firmwareRoot(), m_firmwareRoot);
    QCOMPARE(service->jlinkExecutablePath(), m_jlinkDir + QStringLiteral("/JLinkExe"));
    QCOMPARE(service->statusText(), QStringLiteral("Idle"));
    QCOMPARE(service->detectedTargetsText(), QStringLiteral("Not scanned"));

    // Without the variable: the installation folder, else the folder of a
    // JLinkExe on the PATH (relative PATH entries are not searched).
    qunsetenv(Platform::kJLinkDirVariable);
    const QByteArray path = qgetenv("PATH");
    // The relative entry comes first and m_jlinkDir second. Finding m_jlinkDir, where nothing is
    // installed, shows the relative entry was passed over.
    qputenv("PATH", (QStringLiteral("relative/bin:") + m_jlinkDir).toUtf8());
    const QString found = Platform::jlinkCommanderFolder();
    qputenv("PATH", path);
    // An installed commander takes priority over one on PATH, so the expected folder depends on
    // the machine.
    if (QFileInfo::exists(Platform::jlinkInstallFolder() + QStringLiteral("/JLinkExe")))
        QCOMPARE(found, Platform::jlinkInstallFolder());
    else
        QCOMPARE(found, m_jlinkDir);
    // With nothing installed and an empty PATH, the install folder is still what is returned, even
    // though nothing is there.
    qputenv("PATH", "");
    if (!QFileInfo::exists(Platform::jlinkInstallFolder() + QStringLiteral("/JLinkExe")))
        QCOMPARE(Platform::jlinkCommanderFolder(), Platform::jlinkInstallFolder());
    // Restores PATH; the J-Link variable stays unset until cleanup.
    qputenv("PATH", path);
}

void TestJLinkDownload::resourceCheckFailures_data()
{
    // remove is a path under the temporary directory. status may hold %1 for the native path that
    // the message names.
    QTest::addColumn<QString>("remove");
    QTest::addColumn<QString>("status");
    QTest::newRow("no J-Link Commander") << QStringLiteral("segger/JLinkExe")
                                         << QStringLiteral("Shared JLink.exe was not found");
    // Only HC32 boards attached, and still the missing nRF folder stops the run.
    QTest::newRow("no nRF folder") << QStringLiteral("share/gen1/NRF52840")
                                   << QStringLiteral("Firmware directory missing: %1");
    // Removing only the file leaves its folder, so this message names the folder and not the file.
    QTest::newRow("no HC32F460 image") << QStringLiteral("share/gen1/HC32F460/HC32F460.bin")
                                       << QStringLiteral("No firmware .bin found in: %1");
}

void TestJLinkDownload::resourceCheckFailures()
{
    QFETCH(QString, remove);
    QFETCH(QString, status);
    writeScenario({probe(QStringLiteral("11"), QStringLiteral("hc32f460"))});
    const QString path = m_dir->filePath(remove);
    // Fails the row if the removal itself fails, so the status check never passes on an untouched
    // tree.
    QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
    // For a missing .bin the folder it should be in is named. For a missing folder, that folder
    // itself is named.
    if (status.contains(QLatin1String("%1")))
        status = status.arg(QDir::toNativeSeparators(remove.endsWith(QLatin1String(".bin"))
                                                         ? QFileInfo(path).absolutePath()
                                                         : path));

    auto service = makeService();
    // Two changes, on and then off, show the run did begin and end, even though startAutoDownload
    // returned false.
    QSignalSpy running(service.get(), &JLinkAutoDetectDownloadService::runningChanged);
    const QList<QVariant> ends = runToEnd(*service, false);
    QCOMPARE(ends, QList<QVariant>{false});
    QCOMPARE(service->statusText(), status);
    // The scanning text is already set when a resource check fails, so the check runs after the
    // run is marked as started.
    QCOMPARE(service->detectedTargetsText(), QStringLiteral("Scanning probes..."));
    QVERIFY(!service->running());
    QCOMPARE(running.count(), 2);
    QCOMPARE(service->progress(), 0);
    QVERIFY(events(QStringLiteral("start")).isEmpty()); // J-Link Commander never ran
}

void TestJLinkDownload::imageRefusedBeforeAnyProbeIsTouched_data()
{
    QTest::addColumn<QString>("file"); // under the firmware root
    QTest::addColumn<QByteArray>("bytes");
    // A sparse file reaches sizes such as 2 MiB + 1 without writing them; the data column is then
    // empty.
    QTest::addColumn<qint64>("size"); // > 0: the file made this large instead (sparse)
    QTest::addColumn<QString>("status");
    QTest::newRow("empty HC32F4A0 image")
        << QStringLiteral("HC32F4A0/HC32_bootloader.bin") << QByteArray() << qint64(0)
        << QStringLiteral("HC32F4A0: Firmware image rejected: the file is empty");
    // 2 * 1024 * 1024 + 1 = 2097153 bytes, one past the 2097152 the message gives for this chip.
    QTest::newRow("HC32F4A0 image larger than its flash")
        << QStringLiteral("HC32F4A0/HC32_bootloader.bin") << QByteArray() << qint64(2 * 1024 * 1024 + 1)
        << QStringLiteral("HC32F4A0: Firmware image rejected: 2097153 bytes do not fit the chip's 2097152 bytes of "
                          "flash");
    // The stack and reset values in the message are the page's first eight bytes read as two
    // little-endian words; text in that place is not taken as a vector table.
    QTest::newRow("a download page saved as the HC32F460 image")
        << QStringLiteral("HC32F460/HC32F460.bin") << QByteArray("<html><body>404 Not Found</body></html>")
        << qint64(0)
        << QStringLiteral("HC32F460: Firmware image rejected: no vector table at its start (stack 0x6d74683c, reset "
                          "0x623c3e6c)");
    // No nRF52840 board attached, and still its image is checked.
    QTest::newRow("nRF52840 image that starts nowhere")
        << QStringLiteral("NRF52840/q9_nrf_v3.bin") << image(0x20000400u, 0x00200001u, 6000, 'c') << qint64(0)
        << QStringLiteral("NRF52840: Firmware image rejected: no vector table at its start (stack 0x20000400, reset "
                          "0x00200001)");
}

// An image that its file alone refuses is refused before J-Link Commander
// first runs: no probe is scanned, identified (each identification resets its
// target) or programmed.
void TestJLinkDownload::imageRefusedBeforeAnyProbeIsTouched()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, size);
    QFETCH(QString, status);
    {
        // The block closes the file before the service opens it, so the written bytes are on disk.
        QFile bad(m_firmwareRoot + QLatin1Char('/') + file);
        QVERIFY(bad.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(bad.write(bytes), bytes.size());
        // resize pads with zero bytes up to size, growing the empty file into a sparse one.
        if (size > 0)
            QVERIFY(bad.resize(size));
    }
    // Two HC32 probes are attached. The nRF52840 row shows images are checked even for chips with
    // no probe present.
    writeScenario({probe(QStringLiteral("81"), QStringLiteral("hc32f4a0")),
                   probe(QStringLiteral("82"), QStringLiteral("hc32f460"))});

    auto service = makeService();
    const QList<QVariant> ends = runToEnd(*service, false);
    QCOMPARE(ends, QList<QVariant>{false});
    QCOMPARE(service->statusText(), status);
    QVERIFY(!service->running());
    QCOMPARE(service->progress(), 0);
    QCOMPARE(service->detectedTargetsText(), QStringLiteral("Scanning probes..."));
    // J-Link Commander never ran: nothing scanned, reset or programmed.
    QVERIFY2(events(QStringLiteral("start")).isEmpty(),
             qPrintable(QStringLiteral("%1 runs of J-Link Commander").arg(events(QStringLiteral("start")).size())));
    // No work copy of the HC32F4A0 image was made either.
    QVERIFY(!QFileInfo::exists(JLinkAutoDetectDownloadService::localWorkDir() + QStringLiteral("/hc32f4a0.bin")));
}

void TestJLinkDownload::threeTargetsFlashed()
{
    // A product other than the default shows up in both the commander line and the detected-probes
    // line of the log.
    writeScenario({probe(QStringLiteral("101"), QStringLiteral("hc32f4a0"), QStringLiteral("J-Link PLUS")),
                   probe(QStringLiteral("102"), QStringLiteral("nrf52840")),
                   probe(QStringLiteral("103"), QStringLiteral("hc32f460"))});
    auto service = makeService();
    QList<int> progress;
    // Records every progress value in the order it was emitted, to compare the exact steps.
    connect(service.get(), &JLinkAutoDetectDownloadService::progressChanged, this,
            [&] { progress << service->progress(); });

    QCOMPARE(runToEnd(*service), QList<QVariant>{true});
    QCOMPARE(service->statusText(), QStringLiteral("Auto download finished: success 3, failed 0"));
    QCOMPARE(service->progress(), 100);
    // The values fit 10 after the scan, then 10 + 35·k/3 truncated per identified probe (21, 33,
    // 45), then 45 + 55·k/3 per flashed target (63, 81, 100).
    QCOMPARE(progress, (QList<int>{10, 21, 33, 45, 63, 81, 100}));
    QCOMPARE(service->detectedTargetsText(),
             QStringLiteral("HC32F4A0 on probe 101, NRF52840 on probe 102, HC32F460 on probe 103"));
    // After the run, the current target stays at the last target flashed.
    QCOMPARE(service->currentTarget(), QStringLiteral("HC32F460 on probe 103"));
    QVERIFY(!service->running());

    const QString work = JLinkAutoDetectDownloadService::localWorkDir();
    const QStringList log = logLines(*service);
    // containsInOrder needs these lines in this order but lets other lines lie between them.
    QVERIFY2(TestSupport::containsInOrder(log, {
                 QStringLiteral("J-Link root: %1").arg(QDir::toNativeSeparators(m_jlinkDir)),
                 QStringLiteral("Firmware root: %1").arg(QDir::toNativeSeparators(m_firmwareRoot)),
                 QStringLiteral("Starting ShowEmuList scan"),
                 QStringLiteral("Executing: JLinkExe -NoGui 1 -ExitOnError 1 -CommandFile %1")
                     .arg(QDir::toNativeSeparators(work + QStringLiteral("/show_emu_list.jlink"))),
                 QStringLiteral("J-Link[0]: Connection: USB, Serial number: 101, ProductName: J-Link PLUS"),
                 QStringLiteral("Detected probes: 101 (J-Link PLUS), 102 (J-Link V11), 103 (J-Link V11)"),
                 QStringLiteral("Probe 101 identified as HC32F4A0"),
                 QStringLiteral("Probe 102 identified as NRF52840"),
                 QStringLiteral("Probe 103 identified as HC32F460"),
                 QStringLiteral("Detection result: HC32F4A0 on probe 101, NRF52840 on probe 102, HC32F460 on probe 103"),
                 QStringLiteral("Flashing HC32F4A0 via probe 101"),
                 QStringLiteral("Detection evidence: EFM_CHIPID=0x484404A0"),
                 QStringLiteral("Local firmware: %1").arg(QDir::toNativeSeparators(work + QStringLiteral("/hc32f4a0.bin"))),
                 QStringLiteral("Firmware checked: 8192 bytes, SHA-256 %1").arg(sha256(m_image4a0)),
                 QStringLiteral("HC32F4A0 flash succeeded"),
                 QStringLiteral("Flashing NRF52840 via probe 102"),
                 QStringLiteral("Detection evidence: FICR.INFO.PART=0x00052840"),
                 QStringLiteral("NRF52840 flash succeeded"),
                 QStringLiteral("Flashing HC32F460 via probe 103"),
                 QStringLiteral("Detection evidence: EFM_UQID1..3=1A2B3C4D 5E6F7081 92A3B4C5"),
                 QStringLiteral("HC32F460 flash succeeded"),
             }),
             qPrintable(log.join(QLatin1Char('\n'))));

    // What J-Link Commander was asked: one scan, one identification per
    // probe up to the first matching candidate (103 is tried three times),
    // then one programming run per target with the checked local copy.
    const QList<QJsonObject> starts = events(QStringLiteral("start"));
    // The command-file names show which step each start was and which candidate was tried for
    // which probe.
    QStringList tried;
    for (const QJsonObject &start : starts)
        tried << QFileInfo(start.value(QStringLiteral("commandFile")).toString()).fileName();
    // Candidates are tried in the order hc32f4a0, nrf52840, hc32f460, stopping at the first match.
    // So 101 takes one try, 102 two and 103 three; with the scan and three flashes that makes 10
    // starts.
    QCOMPARE(tried, (QStringList{"show_emu_list.jlink", "identify_101_hc32f4a0.jlink", "identify_102_hc32f4a0.jlink",
                                 "identify_102_nrf52840.jlink", "identify_103_hc32f4a0.jlink",
                                 "identify_103_nrf52840.jlink", "identify_103_hc32f460.jlink",
                                 "flash_hc32f4a0_101.jlink", "flash_nrf52840_102.jlink", "flash_hc32f460_103.jlink"}));
    // starts[6] is probe 103's third identification: the probe is selected by its USB serial, and
    // this candidate's device name is HC32F46x.
    QCOMPARE(starts[6].value(QStringLiteral("arguments")).toVariant().toStringList().join(QLatin1Char(' ')),
             QStringLiteral("-NoGui 1 -ExitOnError 1 -USB 103 -Device HC32F46x -If SWD -Speed 1000 -AutoConnect 1 "
                            "-CommandFile %1")
                 .arg(QDir::toNativeSeparators(work + QStringLiteral("/identify_103_hc32f460.jlink"))));
    // The flash command file resets, loads the local copy at address 0, resets again, starts the
    // target and quits.
    QCOMPARE(starts[9].value(QStringLiteral("commands")).toVariant().toStringList(),
             (QStringList{"r",
                          QStringLiteral("loadbin %1, 0x00000000")
                              .arg(QDir::toNativeSeparators(work + QStringLiteral("/hc32f460.bin"))),
                          "r", "g", "q"}));

    const QList<QJsonObject> loads = events(QStringLiteral("loadbin"));
    QCOMPARE(loads.size(), 3);
    // Each probe is programmed with its own chip's device name and its own image, in probe order.
    const QList<std::tuple<QString, QString, QByteArray>> expected{
        {QStringLiteral("101"), QStringLiteral("HC32F4A0xx_2M"), m_image4a0},
        {QStringLiteral("102"), QStringLiteral("nRF52840_xxAA"), m_imageNrf},
        {QStringLiteral("103"), QStringLiteral("HC32F46x"), m_image460}};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(loads[i].value(QStringLiteral("probe")).toString(), std::get<0>(expected[i]));
        QCOMPARE(loads[i].value(QStringLiteral("device")).toString(), std::get<1>(expected[i]));
        QCOMPARE(loads[i].value(QStringLiteral("sha256")).toString(), sha256(std::get<2>(expected[i])));
        QCOMPARE(loads[i].value(QStringLiteral("address")).toString(), QStringLiteral("0x00000000"));
        // The file handed to loadbin is in the private work folder, not on the share.
        QVERIFY(loads[i].value(QStringLiteral("file")).toString().startsWith(QDir::toNativeSeparators(work)));
    }
}

void TestJLinkDownload::probeMatchedOnTheThirdCandidate()
{
    // The first probe is an HC32F460 board, the second has nothing the
    // candidates recognise (its 4A0 read gives another chip id).
    QJsonObject unknown = probe(QStringLiteral("8"), QStringLiteral("hc32f460"));
    // The memory keys are addresses the program answers reads at with the listed words. These
    // answers make probe 8 fail every candidate instead of matching as its chip value would.
    unknown.insert(QStringLiteral("memory"),
                   QJsonObject{{QStringLiteral("40010440"), QJsonArray{QStringLiteral("484404A1")}},
                               {QStringLiteral("40010450"),
                                QJsonArray{QStringLiteral("FFFFFFFF"), QStringLiteral("FFFFFFFF"),
                                           QStringLiteral("FFFFFFFF")}}});
    writeScenario({probe(QStringLiteral("7"), QStringLiteral("hc32f460")), unknown});
    auto service = makeService();
    QList<int> progress;
    connect(service.get(), &JLinkAutoDetectDownloadService::progressChanged, this,
            [&] { progress << service->progress(); });

    QCOMPARE(runToEnd(*service), QList<QVariant>{true});
    // Two probes: 10 + 35/2 = 27.5 truncates to 27, then 45 after both, although only one matched.
    // The single flash target then takes it from 45 to 100.
    QCOMPARE(progress, (QList<int>{10, 27, 45, 100}));
    QCOMPARE(service->statusText(), QStringLiteral("Auto download finished: success 1, failed 0"));
    QVERIFY(TestSupport::containsInOrder(logLines(*service),
                                         {QStringLiteral("Probe 7 identified as HC32F460"),
                                          QStringLiteral("Probe 8 did not match any supported target"),
                                          QStringLiteral("Detection result: HC32F460 on probe 7")}));
    // 1 scan, 3 tries until probe 7 matches at its third candidate, 3 failed tries for probe 8,
    // and 1 flash.
    QCOMPARE(events(QStringLiteral("start")).size(), 1 + 3 + 3 + 1);
    QCOMPARE(events(QStringLiteral("loadbin")).size(), 1);
}

void TestJLinkDownload::scanEndings_data()
{
    // withProbes decides whether the scan lists a probe; scanExitCode is the exit code the scan
    // step returns.
    QTest::addColumn<bool>("withProbes");
    QTest::addColumn<int>("scanExitCode");
    QTest::addColumn<QString>("status");
    // A failing exit code ends the run even though the output lists a probe.
    QTest::newRow("scan fails although it lists a probe") << true << 2 << QStringLiteral("J-Link scan failed");
    QTest::newRow("no probe attached") << false << 0 << QStringLiteral("No J-Link probe detected");
}

void TestJLinkDownload::scanEndings()
{
    QFETCH(bool, withProbes);
    QFETCH(int, scanExitCode);
    QFETCH(QString, status);
    // scanLines adds output to the scan, which the log has to carry in both rows.
    writeScenario(withProbes ? QJsonArray{probe(QStringLiteral("5"), QStringLiteral("hc32f4a0"))} : QJsonArray{},
                  {{QStringLiteral("scanExitCode"), scanExitCode},
                   {QStringLiteral("scanLines"), QJsonArray{QStringLiteral("No emulators connected via USB.")}}});
    auto service = makeService();
    QCOMPARE(runToEnd(*service), QList<QVariant>{false});
    QCOMPARE(service->statusText(), status);
    QCOMPARE(service->progress(), 0);
    // Only the scan ran; no identification followed.
    QCOMPARE(events(QStringLiteral("start")).size(), 1);
    QVERIFY(service->logText().contains(QStringLiteral("No emulators connected via USB.")));
}

void TestJLinkDownload::noTargetIdentified()
{
    // The probe is listed by the scan but answers as no supported chip, so every candidate fails.
    writeScenario({probe(QStringLiteral("9"), QStringLiteral("unpowered"))});
    auto service = makeService();
    QCOMPARE(runToEnd(*service), QList<QVariant>{false});
    QCOMPARE(service->statusText(), QStringLiteral("No supported target was identified"));
    QCOMPARE(service->detectedTargetsText(), QStringLiteral("No supported target identified"));
    // Progress stays at the value reached after the scan, as no target was found.
    QCOMPARE(service->progress(), 10);
    // The current target keeps the detecting text of the last probe tried.
    QCOMPARE(service->currentTarget(), QStringLiteral("Probe 9 detecting..."));
    QVERIFY(events(QStringLiteral("loadbin")).isEmpty());
}

void TestJLinkDownload::targetFailuresDoNotStopTheOthers()
{
    // Three targets: the nRF52840 run fails in J-Link Commander; while it
    // runs, the HC32F4A0 image on the share is replaced by no image at all (a
    // download page saved under its name), which the flash's own check
    // refuses; the HC32F460 copy cannot be made (a folder stands where it
    // would go). Each is counted and logged; none stops the others, and no
    // unchecked image reaches the probe.
    const QByteArray page("<html><body>404 Not Found</body></html>");
    // A folder with a child at the path where the HC32F460 copy goes makes that copy fail.
    QVERIFY(QDir().mkpath(JLinkAutoDetectDownloadService::localWorkDir() + QStringLiteral("/hc32f460.bin/x")));
    QJsonObject failing = probe(QStringLiteral("22"), QStringLiteral("nrf52840"));
    failing.insert(QStringLiteral("flashExitCode"), 3);
    QJsonObject slowFailing = failing;
    // The slow nRF52840 probe is listed first and is flashed first. Its two seconds give time to
    // spoil the HC32F4A0 image after it passed the check at the start of the run.
    slowFailing.insert(QStringLiteral("flashDelayMs"), 2000);
    writeScenario({slowFailing, probe(QStringLiteral("21"), QStringLiteral("hc32f4a0")),
                   probe(QStringLiteral("23"), QStringLiteral("hc32f460"))});
    auto service = makeService();
    QSignalSpy finished(service.get(), &JLinkAutoDetectDownloadService::finished);
    QVERIFY(service->startAutoDownload());
    // Spoiling only after the first loadbin means the pre-run check has already passed; the
    // rejection below must come from the check made before that target's own flash.
    QVERIFY(QTest::qWaitFor([&] { return !events(QStringLiteral("loadbin")).isEmpty(); }, kRunMs));
    {
        QFile bad(m_firmwareRoot + QStringLiteral("/HC32F4A0/HC32_bootloader.bin"));
        QVERIFY(bad.open(QIODevice::WriteOnly | QIODevice::Truncate));
        bad.write(page);
    }
    QVERIFY(finished.wait(kRunMs));
    // A run with any failed target ends with false.
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QCOMPARE(service->statusText(), QStringLiteral("Auto download finished: success 0, failed 3"));
    const QStringList log = logLines(*service);
    QVERIFY2(TestSupport::containsInOrder(
                 log, {QStringLiteral("Flashing NRF52840 via probe 22"), QStringLiteral("NRF52840 flash failed, exit code=3"),
                       QStringLiteral("HC32F4A0: Firmware image rejected: no vector table at its start "
                                      "(stack 0x6d74683c, reset 0x623c3e6c)"),
                       QStringLiteral("HC32F460: Failed to copy firmware to local temp path")}),
             qPrintable(log.join(QLatin1Char('\n'))));
    const QList<QJsonObject> loads = events(QStringLiteral("loadbin"));
    // Neither the rejected image nor the uncopied one reached the program; only the nRF52840 load
    // did.
    QCOMPARE(loads.size(), 1);
    QCOMPARE(loads[0].value(QStringLiteral("probe")).toString(), QStringLiteral("22"));

    // With the image good again and the folder out of the way the next run
    // programs the HC32F460 and nRF52840 targets; the failing one is
    // counted, the other succeeds.
    {
        QFile good(m_firmwareRoot + QStringLiteral("/HC32F4A0/HC32_bootloader.bin"));
        QVERIFY(good.open(QIODevice::WriteOnly | QIODevice::Truncate));
        good.write(m_image4a0);
    }
    QVERIFY(QDir(JLinkAutoDetectDownloadService::localWorkDir() + QStringLiteral("/hc32f460.bin")).removeRecursively());
    // Without the delay the failing probe now fails fast, and the HC32F460 copy succeeds.
    writeScenario({failing, probe(QStringLiteral("23"), QStringLiteral("hc32f460"))});
    QCOMPARE(runToEnd(*service), QList<QVariant>{false});
    QCOMPARE(service->statusText(), QStringLiteral("Auto download finished: success 1, failed 1"));
    QVERIFY(service->logText().contains(QStringLiteral("J-Link root"))); // the log starts anew ...
    QVERIFY(!service->logText().contains(QStringLiteral("HC32F4A0: Firmware image rejected"))); // ... without the old run
}

void TestJLinkDownload::outputFloodIsBounded_data()
{
    // With 0, the program prints its noise as one line with no line end; otherwise it prints lines
    // of lineChars characters.
    QTest::addColumn<int>("lineChars"); // 0: one line without an end
    QTest::newRow("lines of 100 characters") << 100;
    QTest::newRow("one line without an end") << 0;
}

// J-Link Commander printing megabytes after its answers at every run: the
// run still reads the answers and programs its target, while what it keeps
// of the output (the step's buffer and the log) stays within its bounds.
void TestJLinkDownload::outputFloodIsBounded()
{
    QFETCH(int, lineChars);
    // Printed after the answers of each of the scan, identification and flash runs.
    constexpr qint64 kNoiseBytes = 16 * 1024 * 1024; // each of the three runs
    writeScenario({probe(QStringLiteral("91"), QStringLiteral("hc32f4a0"))},
                  {{QStringLiteral("noiseBytes"), double(kNoiseBytes)}, {QStringLiteral("noiseLineChars"), lineChars}});
    auto service = makeService();
    qsizetype longestLog = 0;
    // Checked at every change, so the bound holds at the log's longest moment and not only at its
    // end.
    connect(service.get(), &JLinkAutoDetectDownloadService::logTextChanged, this,
            [&] { longestLog = std::max(longestLog, service->logText().size()); });
    // Resets the high-water mark so the growth measured below belongs to this run alone.
    resetPeakMemory();
    const qint64 peakBefore = peakMemoryKiB();
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(runToEnd(*service), QList<QVariant>{true});
    const qint64 tookMs = clock.elapsed();
    // When the status file is unreadable both reads give -1; the bound is then skipped below.
    const qint64 grewKiB = peakMemoryKiB() - peakBefore;
    qInfo("%lld bytes printed after each of 3 runs: the log peaked at %lld characters, peak memory grew %lld KiB, "
          "the run took %lld ms",
          kNoiseBytes, qlonglong(longestLog), grewKiB, tookMs);

    QCOMPARE(service->statusText(), QStringLiteral("Auto download finished: success 1, failed 0"));
    QCOMPARE(events(QStringLiteral("loadbin")).size(), 1);
    QVERIFY2(longestLog <= kLogChars,
             qPrintable(QStringLiteral("the log held %1 characters").arg(longestLog)));
    const QString log = service->logText();
    // Both notices must appear, showing that each limit was reached and that the excess output was
    // dropped.
    QVERIFY(log.contains(QStringLiteral("J-Link output of this step beyond %1 characters is not read")
                             .arg(kOutputBufferChars)));
    QVERIFY(log.contains(QStringLiteral("J-Link output of this step beyond %1 lines or %2 characters is not logged")
                             .arg(kOutputLogLines)
                             .arg(kOutputLogChars)));
    QVERIFY(log.contains(QStringLiteral("HC32F4A0 flash succeeded")));
    // 48 MiB printed, 96 MiB as text: far less than that is ever held.
    if (peakBefore >= 0)
        QVERIFY2(grewKiB < 32 * 1024, qPrintable(QStringLiteral("peak memory grew %1 KiB").arg(grewKiB)));
}

void TestJLinkDownload::stopWhileFlashing()
{
    auto service = makeService();
    QSignalSpy finished(service.get(), &JLinkAutoDetectDownloadService::finished);
    // The 60 s delay is far longer than the wait below, so only a kill can end the step in time.
    QVERIFY(startSlowFlash(*service, QStringLiteral("31"), 60000));
    // While the probe is being programmed, the status still shows the prepare text.
    QCOMPARE(service->statusText(), QStringLiteral("Preparing HC32F4A0"));

    QElapsedTimer clock;
    clock.start();
    // stop sets the stopping status at once, before the run has ended.
    service->stop();
    QCOMPARE(service->statusText(), QStringLiteral("Stopping auto download"));
    QVERIFY(finished.wait(10000));
    // An end within 10 s of a 60 s step shows the process was killed.
    QVERIFY2(clock.elapsed() < 10000, "the stop waited for J-Link Commander to end by itself");
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QCOMPARE(service->statusText(), QStringLiteral("Auto download canceled"));
    QVERIFY(!service->running());
    // Progress stays at 45, where identification of the one probe left it; no flash step
    // completed.
    QCOMPARE(service->progress(), 45);
    const QString log = service->logText();
    QVERIFY(log.contains(QStringLiteral("] Stop requested")));
    QVERIFY(!log.contains(QStringLiteral("flash succeeded")));
    QVERIFY(!log.contains(QStringLiteral("flash failed")));
    // The killed program records no exit, so it has fewer exit events than start events.
    QVERIFY(events(QStringLiteral("exit")).size() < events(QStringLiteral("start")).size()); // killed, not ended

    // stop() when nothing runs does nothing.
    service->stop();
    QCOMPARE(service->statusText(), QStringLiteral("Auto download canceled"));
}

void TestJLinkDownload::startWhileRunningAndClearLog()
{
    auto service = makeService();
    QSignalSpy finished(service.get(), &JLinkAutoDetectDownloadService::finished);
    // 1.5 s of programming keeps the run busy while the second start and clearLog are tried.
    QVERIFY(startSlowFlash(*service, QStringLiteral("41"), 1500));

    const QString logBefore = service->logText();
    const int progressBefore = service->progress();
    // A second start is refused; only the status changes, while the log, the progress and the
    // running state are left alone.
    QVERIFY(!service->startAutoDownload());
    QCOMPARE(service->statusText(), QStringLiteral("Auto download is already running"));
    QCOMPARE(service->logText(), logBefore);
    QCOMPARE(service->progress(), progressBefore);
    QVERIFY(service->running());

    // The log is cleared in the middle of the run; the lines the run writes afterwards still
    // arrive, each with a stamp.
    service->clearLog();
    QVERIFY(service->logText().isEmpty());
    QVERIFY(finished.wait(kRunMs));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    const QStringList log = logLines(*service);
    QVERIFY(!log.isEmpty());
    // The run's opening lines went with the clear; the first line now left is a later one.
    QVERIFY2(!log.first().startsWith(QStringLiteral("J-Link root")), qPrintable(log.first()));
    QCOMPARE(log.last(), QStringLiteral("HC32F4A0 flash succeeded"));
}

void TestJLinkDownload::workFolderIsPrivate()
{
    writeScenario({probe(QStringLiteral("51"), QStringLiteral("nrf52840"))});
    auto service = makeService();
    QCOMPARE(runToEnd(*service), QList<QVariant>{true});

    // In the user's own data folder, not in a shared temporary folder, and
    // readable by its owner only.
    const QString work = JLinkAutoDetectDownloadService::localWorkDir();
    // The work folder is under the per-user application data location.
    QVERIFY2(work.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)), qPrintable(work));
    QCOMPARE(QFileInfo(work).fileName(), QStringLiteral("VelmarixHostJLinkAuto"));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Neither the folder nor the copy has any group or other permission bit set.
    QCOMPARE(QFileInfo(work).permissions() & others, QFileDevice::Permissions());
    QFile copy(work + QStringLiteral("/nrf52840.bin"));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), m_imageNrf);
    QCOMPARE(QFileInfo(copy).permissions() & others, QFileDevice::Permissions());

    // A link planted where the folder goes is refused, not followed.
    QVERIFY(QDir(work).removeRecursively());
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    // A symlink is placed at the folder's own path, pointing at a folder the test owns.
    QVERIFY(QFile::link(elsewhere, work));
    // The start itself is refused; refusal happens while the work folder is being created.
    QCOMPARE(runToEnd(*service, false), QList<QVariant>{false});
    QCOMPARE(service->statusText(), QStringLiteral("Failed to create local temp directory"));
    // Nothing was written through the link into its target.
    QVERIFY(QDir(elsewhere).entryList(QDir::Files).isEmpty());
    // QFile::remove deletes the link itself, leaving elsewhere in place.
    QVERIFY(QFile::remove(work));
}

// The per-user data folder (XDG_DATA_HOME) holds line breaks that would add
// commands to the programming command file: a "loadbin" of another image,
// then "q", so that run would program the planted image and pass. The path is
// refused as that target's failure; J-Link Commander programs nothing.
void TestJLinkDownload::aDataFolderWithALineBreakReachesNoCommandFile()
{
    // A valid-looking image in the temporary tree, so that programming it would pass if the path's
    // line breaks reached a command file.
    const QString planted = m_dir->filePath(QStringLiteral("x"));
    {
        QFile file(planted); // what the crafted folder would have loaded
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image(0x20060000u, 0x00000401u, 4096, 'z'));
    }
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    // Restores the variable even when a QVERIFY returns early, so later tests see the old data
    // folder.
    const auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", dataHome); });
    // Written into a loadbin line, the comma and address would end that line, and r, g and q would
    // follow as commands of their own.
    const QString crafted = planted + QStringLiteral(", 0x00000000\nr\ng\nq\nd");
    qputenv("XDG_DATA_HOME", crafted.toUtf8());
    // The settings live in the data folder too.
    QVERIFY(QDir().mkpath(QFileInfo(SettingsHelper::settingsFilePath()).absolutePath()));
    {
        QSettings settings(SettingsHelper::settingsFilePath(), QSettings::IniFormat);
        settings.setValue(QLatin1String(JLinkAutoDetectDownloadService::kFirmwareRootKey), m_firmwareRoot);
    }
    // Confirms that the work folder really lies under the crafted path, so the run below is tested
    // with it.
    QVERIFY(JLinkAutoDetectDownloadService::localWorkDir().startsWith(crafted));

    writeScenario({probe(QStringLiteral("71"), QStringLiteral("hc32f4a0"))});
    auto service = makeService();
    // The refusal counts as this target's failure, and the run ends false.
    QCOMPARE(runToEnd(*service), QList<QVariant>{false});
    QCOMPARE(service->statusText(), QStringLiteral("Auto download finished: success 0, failed 1"));
    QVERIFY(events(QStringLiteral("loadbin")).isEmpty());
    // No command file of any step held a loadbin, including the scan's and identification's.
    for (const QJsonObject &start : events(QStringLiteral("start"))) {
        const QStringList commands = start.value(QStringLiteral("commands")).toVariant().toStringList();
        QVERIFY2(!commands.join(QLatin1Char('|')).contains(QLatin1String("loadbin")),
                 qPrintable(commands.join(QLatin1Char('|'))));
    }
    const QStringList log = service->logText().split(QLatin1Char('\n'));
    bool refused = false;
    for (const QString &line : log)
        refused = refused || line.contains(QStringLiteral("HC32F4A0: ") + QStringLiteral("Command file refused"));
    QVERIFY2(refused, qPrintable(service->logText()));
    // Deletes the folder chain that the crafted path created under the temporary tree.
    QVERIFY(QDir(crafted).removeRecursively());
}

void TestJLinkDownload::destroyedDuringARun()
{
    auto service = makeService();
    QSignalSpy finished(service.get(), &JLinkAutoDetectDownloadService::finished);
    // A 60 s programming step is still running when the service is destroyed.
    QVERIFY(startSlowFlash(*service, QStringLiteral("61"), 60000));
    QElapsedTimer clock;
    clock.start();
    // Destroying the service in mid-run must return quickly, so the 60 s step is not waited out.
    service.reset();
    QVERIFY(clock.elapsed() < 5000);
    QTest::qWait(100);
    // The spy outlives the service, and no end signal was emitted during or after destruction.
    QCOMPARE(finished.count(), 0);
}

// A core application without a GUI provides the event loop that the service's processes, signals
// and waits need.
QTEST_GUILESS_MAIN(TestJLinkDownload)
#include "test_jlink_download.moc"
