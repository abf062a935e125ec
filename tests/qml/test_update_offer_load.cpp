// The update offer in the real main window when the update server's manifest
// holds texts of any length (a release-notes line of a million characters, a
// version of 300 000 digits, both within the manifest's 1 MiB): the window
// started, the real update check run against a server on 127.0.0.1, and what
// the window's thread worked at a stretch measured from the check's start
// until the dialog has been shown and drawn, with the process's peak memory
// beside it. What the dialog
// shows and the update log writes are cut; the window never stalls.

#include "tests/qml/WindowTestSupport.h"

#include "foundation/PrintableText.h"
#include "tests/common/ThreadGapMeter.h"
#include "tests/update/UpdateTestServer.h"
#include "tests/update/UpdateTestSupport.h"
#include "update/LanUpdateService.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace WindowTest;

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed memory aside (256 MiB by default) before
// it reuses it, so texts built and dropped while the offer is read and cut
// would look as if they were all kept. A small quarantine keeps the
// peak-memory check meaningful under the sanitizer too.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=8";
}
#endif

namespace {

// The most the window's thread may work at a stretch, without serving its
// timer, while the offer arrives and its dialog opens (opening a dialog takes
// a few tens of ms), and the most the process's peak memory may grow
// meanwhile. A stretch on a busy machine also holds the time given to other
// programs: the thread's own processor time is what is judged.
constexpr double kMostWorkMs = 2000;
constexpr qint64 kMostPeakGrowthKiB = 40 * 1024;
// A window thread held longer than this ends the test process: the stall
// has shown itself, and the test still ends in bounded time.
constexpr qint64 kAbortStallMs = 20000;
// What the dialog may show at most: the notes' 4000 characters, the cut
// marker and a line end for every 200 of them.
constexpr int kMostShownNotesChars = 4000 + 48 + 4000 / 200;
constexpr int kMostShownMessageChars = 160;

// Ticks on the window's thread every 10 ms. A watchdog thread ends the
// process when the window's thread has not ticked for kAbortStallMs.
class HangWatchdog : public QObject
{
public:
    HangWatchdog()
    {
        m_clock.start();
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] { m_lastTick.store(m_clock.elapsed()); });
        m_timer.start();
        m_watchdog = std::thread([this] {
            while (!m_stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const qint64 held = m_clock.elapsed() - m_lastTick.load();
                if (held > kAbortStallMs) {
                    std::fprintf(stderr, "FAIL: the window's thread has not run for %lld ms\n", qlonglong(held));
                    std::fflush(stderr);
                    std::abort();
                }
            }
        });
    }
    ~HangWatchdog() override
    {
        m_stop.store(true);
        m_watchdog.join();
    }

private:
    QElapsedTimer m_clock;
    QTimer m_timer;
    std::atomic<qint64> m_lastTick{0};
    std::atomic<bool> m_stop{false};
    std::thread m_watchdog;
};

// The most memory the process has held since the last resetPeakMemory, in
// KiB (Linux: VmHWM, which writing 5 to clear_refs starts anew); -1 where it
// cannot be read.
void resetPeakMemory()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

qint64 peakMemoryKiB()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// length characters of letters without a blank: one word the layout has to
// break anywhere.
QString letters(int length)
{
    QString text(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        text[i] = QLatin1Char(char('a' + i % 26));
    return text;
}

} // namespace

class TestUpdateOfferLoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void hugeOfferKeepsTheWindowRunning_data();
    void hugeOfferKeepsTheWindowRunning();

private:
    QTemporaryDir m_work;
    std::unique_ptr<CaptureLog> m_log;
};

void TestUpdateOfferLoad::initTestCase()
{
    QVERIFY(m_work.isValid());
    m_log = std::make_unique<CaptureLog>(m_work.path());
}

void TestUpdateOfferLoad::hugeOfferKeepsTheWindowRunning_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("notes");
    QTest::newRow("a release-notes line of 1 000 000 characters") << QStringLiteral("5.9.0") << letters(1000000);
    // "6." and 299 998 digits: newer than 5.8.2 (a part too long to be a
    // number counts as 0).
    QTest::newRow("a version of 300 000 digits")
        << QStringLiteral("6.") + QString(299998, QLatin1Char('7')) << QStringLiteral("修复指尖升级超时");
    QTest::newRow("both, within the manifest's 1 MiB")
        << QStringLiteral("6.") + QString(299998, QLatin1Char('7')) << letters(740000);
}

void TestUpdateOfferLoad::hugeOfferKeepsTheWindowRunning()
{
    QFETCH(QString, version);
    QFETCH(QString, notes);

    const QString base = QStringLiteral("/updates/d9udiv");
    UpdateTestServer server;
    QVERIFY(server.listen());
    QJsonObject extra;
    extra.insert(QStringLiteral("releaseNotes"), notes);
    const QByteArray manifest =
        UpdateTest::manifestJson(version, QStringLiteral("VelmarixHost-6.0.0.exe"), QByteArray("installer"), -1, extra);
    QVERIFY2(manifest.size() <= 1024 * 1024, "within the check's bound of the manifest");
    server.serveBody((base + QStringLiteral("/latest.json")).toUtf8(), manifest);
    QSettings().remove(LanUpdateService::publicKeyKey());
    QSettings().setValue(LanUpdateService::baseUrlKey(), server.origin() + base);
    const auto forgetServer = qScopeGuard([] { QSettings().remove(LanUpdateService::baseUrlKey()); });
    QFile::remove(LanUpdateService::cacheDirectory() + QStringLiteral("/update.log"));

    Session session;
    QVERIFY(session.isUp());
    QQuickWindow *window = session.window();
    QObject *dialog = findPopup(window, QStringLiteral("updateDialog"));
    QVERIFY(dialog);
    LanUpdateService *update = session.road().lanUpdate();
    settle(window);

    // From the check's start (as the window road starts it) until the dialog
    // has been shown and drawn.
    resetPeakMemory();
    const qint64 peakBefore = peakMemoryKiB();
    ThreadGapMeter meter;
    {
        HangWatchdog watchdog;
        meter.start();
        update->start();
        QTRY_VERIFY_WITH_TIMEOUT(isOpen(dialog) && findByObjectName(window, QStringLiteral("updateNotes")), 30000);
        QTest::qWait(1000);
        meter.stop();
    }
    const qint64 grewKiB = peakMemoryKiB() - peakBefore;
    qInfo("longest stall of the window's thread %lld ms, its own work within one %.0f ms; peak memory grew %lld KiB",
          meter.largestGapMs(), meter.largestWorkMs(), grewKiB);

    // What the dialog shows: the beginning of each text, cut.
    const QString message = dialog->property("message").toString();
    QVERIFY2(message.startsWith(QStringLiteral("检测到新版本 ") + version.left(32)), qPrintable(message.left(200)));
    QVERIFY2(message.endsWith(QStringLiteral("，当前安装版本为 5.8.2。")), qPrintable(message.right(200)));
    QVERIFY2(message.size() <= kMostShownMessageChars, qPrintable(QString::number(message.size())));
    QQuickItem *notesText = findByObjectName(window, QStringLiteral("updateNotes"));
    const QString shown = notesText->property("text").toString();
    QVERIFY2(shown.size() <= kMostShownNotesChars, qPrintable(QString::number(shown.size())));
    QVERIFY2(QString(shown).remove(QLatin1Char('\n')).startsWith(notes.left(1000)), qPrintable(shown.left(200)));
    if (shown.size() < notes.size())
        QVERIFY2(shown.endsWith(cutMarker(notes.size())), qPrintable(shown.right(100)));
    // The update log writes no line of unbounded length either.
    const QStringList logLines = UpdateTest::updateLog().split(QLatin1Char('\n'));
    qsizetype longestLine = 0;
    for (const QString &line : logLines)
        longestLine = std::max(longestLine, line.size());
    QVERIFY2(longestLine <= kLineChars + 64, qPrintable(QStringLiteral("a log line of %1 characters").arg(longestLine)));
    // The version in the log is the one the dialog shows.
    const QString shownVersion = message.mid(7).section(QStringLiteral("，当前安装版本为"), 0, 0);
    QVERIFY(UpdateTest::updateLogHas(QStringLiteral("[HTTP] Update available: 5.8.2 -> %1").arg(shownVersion)));

    QVERIFY2(meter.largestWorkMs() < kMostWorkMs,
             qPrintable(QStringLiteral("the window's thread worked %1 ms at a stretch").arg(meter.largestWorkMs())));
    if (peakBefore >= 0)
        QVERIFY2(grewKiB < kMostPeakGrowthKiB, qPrintable(QStringLiteral("peak memory grew %1 KiB").arg(grewKiB)));

    click(dialog->property("buttonNegative").value<QQuickItem *>());
    QTRY_VERIFY(!isOpen(dialog));
    const QStringList problems = m_log->takeProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

VMX_WINDOW_TEST_MAIN(TestUpdateOfferLoad)
#include "test_update_offer_load.moc"
