// The wireless-chip page against a glove whose main board streams a data
// frame every 10 ms, as the simulator's "--stream-period 10" makes it, used
// as a person uses it: the glove streams before the window starts, the page
// is connected with a click that the window takes from the system and is
// busy after (so the page's own version read after connecting runs in the
// event-loop round that also finds the glove's next frame waiting: once that
// read has taken the bytes, the port's read notification finds none, and the
// port is left unread between actions), and "获取版本" is clicked ten times
// at a person's pace, seconds apart, while the glove streams on into the
// unread port (a pseudo-terminal takes that much without its line filling
// up: the pause ends early should it fill, and the click's record says so).
// Every click shows the chip's answer, none ends in
// "无响应，请确认设备已连接", and no click shows the result of the one before.

#include "link/AppShell.h"
#include "link/ListEntryName.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/GloveSimulator.h"
#include "sim/glove/NrfChip.h"
#include "sim/glove/SimClock.h"
#include "tests/qml/PageTest.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QtTest>

using namespace WindowTest;

namespace {

constexpr int kStreamPeriodMs = 10; // what "--stream-period 10" sets
constexpr int kClicks = 10;
constexpr int kWaitMs = 20000;
// An action ends with the answer, or after the page's 4 s without one.
constexpr int kActionMs = 15000;
// A person's pause and the click take at least a second: the glove streams
// at least ten of its 34-byte frames meanwhile.
constexpr qsizetype kStreamedWhileAsked = 10 * 34;
// A person reads the result before clicking again: at most this long.
constexpr int kPersonPauseMs = 10000;
// The glove's line is full when nothing has left the glove for this long
// although it streams every 10 ms: the program has not read the port.
constexpr qint64 kLineFullUs = 1000 * 1000;
// Bytes put on a pseudo-terminal reach its reader's side within this time.
constexpr qint64 kLineDelayUs = 5000;
const QString kNoResponse = QStringLiteral("无响应，请确认设备已连接");

// A left click on the item's centre, handed to its window as the system
// hands it over; unlike QTest's click, no events are processed afterwards.
void pressAndRelease(QQuickItem *item)
{
    QQuickWindow *window = item->window();
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QPointF global = window->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &release);
}

// The time the glove last put bytes on its line, or 0.
qint64 lastSentUs(GloveSimThread &glove)
{
    const QList<SimChunk> sent = glove.record().sentChunks();
    return sent.isEmpty() ? 0 : sent.last().timeUs;
}

// A real window is busy for a moment after a click (it draws the page's new
// state) while the glove streams on: blocks this thread, as such a window
// does, until the glove has put its next bytes on the line, so that the
// next event-loop round finds them waiting together with whatever the click
// left for it.
void busyLikeAWindow(GloveSimThread &glove)
{
    const qint64 since = SimClock::nowUs();
    QElapsedTimer busy;
    busy.start();
    while ((lastSentUs(glove) <= since || SimClock::nowUs() - lastSentUs(glove) < kLineDelayUs)
           && busy.elapsed() < kWaitMs)
        QThread::usleep(500);
}

bool lineFull(GloveSimThread &glove)
{
    const qint64 last = lastSentUs(glove);
    return last > 0 && SimClock::nowUs() - last >= kLineFullUs;
}

// The pause a person makes before the next click; it ends early once the
// glove's line is full, as it is after any longer pause then. True when it
// is full.
bool pauseLikeAPerson(GloveSimThread &glove)
{
    return QTest::qWaitFor([&] { return lineFull(glove); }, kPersonPauseMs);
}

// The log lines that begin with "RX: " in this part of the log.
QStringList rxLines(const QString &logPart)
{
    QStringList lines;
    for (const QString &line : logPart.split(QLatin1Char('\n'))) {
        const int at = line.indexOf(QStringLiteral("] RX: "));
        if (at >= 0)
            lines << line.mid(at + 2);
    }
    return lines;
}

} // namespace

class TestNrfChipPageStreaming : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void versionClicksWhileTheMainBoardStreams();

private:
    PageTest m_t;
    GloveSimThread *m_glove = nullptr;
    BluetoothChipUpgradeService *m_chip = nullptr;
    AppShell *m_shell = nullptr;
};

void TestNrfChipPageStreaming::initTestCase()
{
    QVERIFY(m_t.isValid());
    // The simulator runs before the program starts, streaming from the start.
    QVERIFY((m_glove = m_t.addGlove(QStringLiteral("COM5"))));
    m_glove->call([](GloveSimulator &sim) {
        sim.mainBoard().streamPeriodMs = kStreamPeriodMs;
        sim.powerCycle();
    });
    QVERIFY(m_t.start());
    m_chip = m_t.published<BluetoothChipUpgradeService>(QStringLiteral("BluetoothChipUpgrade"));
    m_shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    QVERIFY(m_chip && m_shell);
    m_t.log().takeProblems();
}

void TestNrfChipPageStreaming::cleanupTestCase()
{
    m_t.end();
}

void TestNrfChipPageStreaming::versionClicksWhileTheMainBoardStreams()
{
    const QString expected = m_glove->fetch([](GloveSimulator &sim) {
        const NrfChipSettings &chip = nrfChip(sim)->settings;
        return QStringLiteral("+VER:%1 ROLE=%2 CH=%3").arg(chip.appVersion, chip.role).arg(chip.channel);
    });

    m_t.openFromPane(QStringLiteral("bluetooth_chip_upgrade"), QStringLiteral("Q9无线芯片升级"),
                     QStringLiteral("bluetoothChipUpgradePage"));
    QVERIFY(m_t.page());
    // The user picks COM5 from the list and connects.
    m_t.click(QStringLiteral("bcRefreshButton"));
    QTRY_VERIFY_WITH_TIMEOUT(portEntryIndex(m_shell->availablePorts(), QStringLiteral("COM5")) >= 0, kWaitMs);
    QQuickItem *portBox = m_t.item(QStringLiteral("bcPortBox"));
    QVERIFY(portBox);
    portBox->setProperty("currentIndex", portEntryIndex(m_shell->availablePorts(), QStringLiteral("COM5")));
    QTRY_COMPARE(listEntryName(portBox->property("currentText").toString()), QStringLiteral("COM5"));
    // The click as the window takes it from the system, then the window busy
    // before its event loop runs again.
    QQuickItem *connect = m_t.item(QStringLiteral("bcConnectButton"));
    QVERIFY(connect && connect->isVisible() && connect->isEnabled());
    pressAndRelease(connect);
    busyLikeAWindow(*m_glove);
    QTRY_VERIFY_WITH_TIMEOUT(m_chip->serialConnected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcConnectionText")), QStringLiteral("已连接"), kWaitMs);
    // Connecting reads the version, then the channel once more from the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(m_chip->serialStatusText(), QStringLiteral("RF channel read done"), kWaitMs);
    QCOMPARE(m_chip->statusText(), QStringLiteral("Version query succeeded"));
    QCOMPARE(m_t.text(QStringLiteral("bcActionButton")), QStringLiteral("获取版本"));

    int noAnswer = 0;   // clicks whose answer the page did not see
    int noResponse = 0; // clicks that ended showing kNoResponse
    int leftOver = 0;   // clicks that showed the result of the one before
    QStringList rxSeen; // what each click logged as received, and its result
    for (int click = 1; click <= kClicks; ++click) {
        const qsizetype sentBefore = m_glove->record().sentBytes().size();
        const bool full = pauseLikeAPerson(*m_glove);
        const QString before = m_t.text(QStringLiteral("bcActionResult"));
        const int checkpoint = int(m_chip->logText().size());
        m_t.click(QStringLiteral("bcActionButton"));
        // The page sends the line within the click; while its answer is awaited
        // nothing of an earlier action is shown.
        const bool pendingAfterClick = !m_t.page()->property("pendingAction").toString().isEmpty();
        const QString whilePending = m_t.text(QStringLiteral("bcActionResult"));
        QTRY_VERIFY_WITH_TIMEOUT(m_t.page()->property("pendingAction").toString().isEmpty(), kActionMs);
        const QString result = m_t.text(QStringLiteral("bcActionResult"));
        const QStringList rx = rxLines(m_chip->logText().mid(checkpoint));
        const bool streamed = m_glove->record().sentBytes().size() >= sentBefore + kStreamedWhileAsked;
        rxSeen << QStringLiteral("click %1%2: %3 -> \"%4\"%5")
                      .arg(click)
                      .arg(full ? QStringLiteral(" (line full)") : QString(), rx.join(QStringLiteral(" | ")).left(200),
                           result, streamed ? QString() : QStringLiteral(" (the glove sent no stream meanwhile)"));
        QVERIFY2(streamed, qPrintable(rxSeen.last()));
        const bool answered = rx.size() == 1 && !rx.first().startsWith(QStringLiteral("RX: HEX"))
                              && rx.first().contains(expected);
        noAnswer += answered ? 0 : 1;
        noResponse += result == kNoResponse ? 1 : 0;
        leftOver += (!before.isEmpty() && pendingAfterClick && whilePending == before)
                            || (answered && !result.isEmpty())
                        ? 1
                        : 0;
    }
    m_t.screenshot(QStringLiteral("bluetooth-chip-streaming-version-clicks"));
    // Every click's record when the check below fails (its own text is kept short).
    const bool allAnswered = noAnswer == 0 && noResponse == 0 && leftOver == 0;
    if (!allAnswered) {
        for (const QString &line : std::as_const(rxSeen))
            qInfo().noquote() << line;
    }
    QVERIFY2(allAnswered, qPrintable(QStringLiteral("of %1 clicks, %2 without the chip's answer, %3 showing \"%4\", "
                                                    "%5 showing the result of the click before")
                                         .arg(kClicks)
                                         .arg(noAnswer)
                                         .arg(noResponse)
                                         .arg(kNoResponse)
                                         .arg(leftOver)));
    QCOMPARE(m_t.text(QStringLiteral("bcVersionPillValue")), expected.mid(5).section(QLatin1Char(' '), 0, 0));
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestNrfChipPageStreaming)
#include "test_nrf_chip_page_streaming.moc"
