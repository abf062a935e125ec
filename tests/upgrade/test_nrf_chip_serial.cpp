// The collection of the wireless chip's answers over a real pseudo-terminal,
// with the collecting thread held up as a busy machine holds it: what reached
// the line while the thread was held is looked at before the chip is judged
// silent, and before the window's last bytes are taken.

#include "upgrade/serial/NrfChipSerial.h"

#include "link/SerialRoutines.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

class TestNrfChipSerial : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void whatArrivedWhileHeldIsLookedAt_data();
    void whatArrivedWhileHeldIsLookedAt();
    void aLineThatHangsUpEndsTheCollection();
    void aFloodIsCollectedNoFurtherThanTheMost();
    void aSettingIsJudgedOnlyOnceNoOtherLineIsOpen_data();
    void aSettingIsJudgedOnlyOnceNoOtherLineIsOpen();
    void aSettleEndsOnceTheAnswersOwedHaveCome_data();
    void aSettleEndsOnceTheAnswersOwedHaveCome();

private:
    // The device's side of the line.
    void deviceSays(const QByteArray &bytes)
    {
        QCOMPARE(::write(m_master, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    }

    int m_master = -1;
    QSerialPort m_port;
};

void TestNrfChipSerial::init()
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(m_master >= 0);
    QVERIFY(::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0);
    m_port.setPortName(QString::fromLocal8Bit(::ptsname(m_master)));
    m_port.setBaudRate(921600);
    QVERIFY(m_port.open(QIODevice::ReadWrite));
}

void TestNrfChipSerial::cleanup()
{
    m_port.close();
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

void TestNrfChipSerial::whatArrivedWhileHeldIsLookedAt_data()
{
    QTest::addColumn<QByteArray>("before"); // what the chip says before the hold
    QTest::addColumn<QByteArray>("during"); // what reaches the line while the thread is held
    QTest::addColumn<int>("holdMs");
    // The chip's text stands unchanged past the silence time only because
    // nobody read its second line.
    QTest::newRow("held between the chip's two lines")
        << QByteArray("+VER:Q9RF 1.3.0 ROLE=B CH=49\r\n") << QByteArray("OK\r\n") << 300;
    // The whole answer comes while the thread is held past the window's end.
    QTest::newRow("held past the window's end")
        << QByteArray() << QByteArray("+VER:Q9RF 1.3.0 ROLE=B CH=49\r\nOK\r\n") << 700;
}

void TestNrfChipSerial::whatArrivedWhileHeldIsLookedAt()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, during);
    QFETCH(int, holdMs);
    constexpr int kWindowMs = 500;

    if (!before.isEmpty())
        deviceSays(before);
    QByteArray received;
    bool held = false;
    NrfChipSerial::CollectWindow window;
    window.windowMs = kWindowMs;
    window.endOnSilence = true;
    window.textSilenceMs = 120;
    window.stopped = [&] {
        // Once what came before is read, the rest comes while the thread is held.
        if (!held && received.size() >= before.size()) {
            held = true;
            deviceSays(during);
            QThread::msleep(ulong(holdMs));
        }
        return false;
    };
    QElapsedTimer clock;
    clock.start();
    NrfChipSerial::collect(&m_port, &received, window);
    NrfChipSerial::takeBuffered(&m_port, &received);
    QVERIFY(held);
    QCOMPARE(received, before + during);
    QVERIFY2(clock.elapsed() < holdMs + kWindowMs, qPrintable(QString::number(clock.elapsed())));
}

void TestNrfChipSerial::aLineThatHangsUpEndsTheCollection()
{
    // The device goes while its answer is awaited (the adapter pulled): a
    // dead line answers every wait at once, so the window would be spent
    // spinning. The collection ends when the line has hung up.
    NrfChipSerial::CollectWindow window;
    window.windowMs = 3000;
    window.until = [](const QByteArray &bytes) { return bytes.contains("OK"); };
    deviceSays("AT+VER\r\n");
    const int master = std::exchange(m_master, -1);
    std::thread pull([master] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(master);
    });
    QElapsedTimer clock;
    clock.start();
    QByteArray collected;
    const bool answered = NrfChipSerial::collect(&m_port, &collected, window);
    const qint64 tookMs = clock.elapsed();
    pull.join();
    QVERIFY(!answered);
    QVERIFY2(tookMs < 1500, qPrintable(QStringLiteral("%1 ms").arg(tookMs)));
    QCOMPARE(collected, QByteArray("AT+VER\r\n"));
}

void TestNrfChipSerial::aFloodIsCollectedNoFurtherThanTheMost()
{
    // More than any window of the line carries: taken no further than the most.
    NrfChipSerial::CollectWindow window;
    window.windowMs = 20000;
    QByteArray collected;
    std::atomic<bool> ending{false};
    // The writer never blocks, so it sees the end however full the line is.
    const int flags = ::fcntl(m_master, F_GETFL);
    QVERIFY(flags >= 0 && ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK) == 0);
    std::thread flood([this, &ending] {
        const QByteArray piece(4096, 'x');
        while (!ending.load()) {
            if (::write(m_master, piece.constData(), size_t(piece.size())) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    QElapsedTimer clock;
    clock.start();
    NrfChipSerial::collect(&m_port, &collected, window);
    ending = true;
    flood.join();
    QCOMPARE(collected.size(), NrfChipSerial::kMostCollected);
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
}

void TestNrfChipSerial::aSettingIsJudgedOnlyOnceNoOtherLineIsOpen_data()
{
    QTest::addColumn<QByteArray>("before"); // the line sent before the setting (empty: none)
    QTest::addColumn<QByteArray>("late");   // its answer, late...
    QTest::addColumn<int>("lateMs");        // ...by this much (inside its reach of 2 s)
    QTest::addColumn<QByteArray>("answer"); // the chip's answer to the setting
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("waitedOut");    // the setting went out only once the line before was no more open
    // The relink's lines, sent awaiting no answer, refused late: their
    // refusals are theirs, never the setting's.
    QTest::newRow("a line before refused late, the setting accepted")
        << QByteArray("AT+UART4=NO\r\n") << QByteArray("ERROR\r\n") << 1500 << QByteArray("OK\r\n") << true << true;
    // Their acceptance never passes for the setting's.
    QTest::newRow("a line before accepted late, the setting refused")
        << QByteArray("AT+UART4=NO\r\n") << QByteArray("\r\nOK\r\n") << 1500 << QByteArray("ERROR\r\n") << false << true;
    // A copy of the setting (its retry) is the setting: nothing is waited
    // out, and its answer, late for the copy before, confirms it.
    QTest::newRow("the setting's copy before, answered late")
        << QByteArray("AT+ROLE=B\r\n") << QByteArray("OK\r\n") << 400 << QByteArray() << true << false;
    QTest::newRow("nothing before") << QByteArray() << QByteArray() << 0 << QByteArray("OK\r\n") << true << false;
}

void TestNrfChipSerial::aSettingIsJudgedOnlyOnceNoOtherLineIsOpen()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, late);
    QFETCH(int, lateMs);
    QFETCH(QByteArray, answer);
    QFETCH(bool, accepted);
    QFETCH(bool, waitedOut);
    constexpr int kLineWaitMs = 800;
    OpenRequests open;
    if (!before.isEmpty())
        open.sent(before, 200);
    const qint64 openMs = open.othersOpenMs(QByteArray("AT+ROLE=B\r\n"));
    // The device: the late answer, then the setting's own once it took it.
    std::atomic<bool> ending{false};
    std::thread device([&] {
        QElapsedTimer clock;
        clock.start();
        QByteArray heard;
        bool lateSaid = late.isEmpty();
        while (!ending.load() && clock.elapsed() < 5000) {
            if (!lateSaid && clock.elapsed() >= lateMs) {
                lateSaid = true;
                (void)::write(m_master, late.constData(), size_t(late.size()));
            }
            char buffer[256];
            const ssize_t got = ::read(m_master, buffer, sizeof buffer);
            if (got > 0)
                heard.append(buffer, int(got));
            if (lateSaid && heard.contains("AT+ROLE=B\r\n")) {
                (void)::write(m_master, answer.constData(), size_t(answer.size()));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int flags = ::fcntl(m_master, F_GETFL);
    QVERIFY(flags >= 0 && ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK) == 0);
    QElapsedTimer clock;
    clock.start();
    QByteArray reply;
    const bool ok = NrfChipSerial::exchangeAtLine(&m_port, "AT+ROLE=B\r\n", &reply, kLineWaitMs, &open);
    const qint64 tookMs = clock.elapsed();
    ending = true;
    device.join();
    QCOMPARE(ok, accepted);
    // What the setting was given is its own answer: the late one of the copy before, or the chip's.
    QCOMPARE(reply, answer.isEmpty() ? late : answer);
    if (waitedOut)
        QVERIFY2(tookMs >= openMs - 50, qPrintable(QStringLiteral("%1 ms of %2").arg(tookMs).arg(openMs)));
    else
        QVERIFY2(tookMs < lateMs + kLineWaitMs, qPrintable(QStringLiteral("%1 ms").arg(tookMs)));
    // Accepted, the setting is answered; a line judged stays open for its copies' answers.
    QVERIFY(open.isOpen(QByteArray("AT+ROLE=B\r\n")));
}

void TestNrfChipSerial::aSettleEndsOnceTheAnswersOwedHaveCome_data()
{
    QTest::addColumn<int>("lines");         // lines the chip is asked before the setting
    QTest::addColumn<bool>("oneWrite");     // written together (the version question's eight) or one by one
    QTest::addColumn<int>("answered");      // of those, answered at once
    QTest::addColumn<int>("waitMs");        // each one's wait
    QTest::addColumn<int>("settingAfterMs"); // the setting goes out no sooner than this after the last answer...
    QTest::addColumn<int>("reachMs");        // ...and, when answered, well before the lines' reach
    // The eight version lines of one write are one request: the chip's
    // other answers are its repeats, awaited 500 ms (not eight requests
    // open for 3.6 s).
    QTest::newRow("the version question's eight lines, answered at once") << 8 << true << 8 << 1200 << 500 << 3600;
    // Each line written alone is a request of its own, answered by its own
    // answer: 500 ms more for its repeat, not its whole reach.
    QTest::newRow("two setting lines, each answered at once") << 2 << false << 2 << 800 << 500 << 2400;
    // A line never answered is waited out to its reach.
    QTest::newRow("two setting lines, one answered") << 2 << false << 1 << 800 << 2400 << 0;
}

void TestNrfChipSerial::aSettleEndsOnceTheAnswersOwedHaveCome()
{
    QFETCH(int, lines);
    QFETCH(bool, oneWrite);
    QFETCH(int, answered);
    QFETCH(int, waitMs);
    QFETCH(int, settingAfterMs);
    QFETCH(int, reachMs);
    // What a busy machine may add between the chip's last answer and the
    // setting reaching it.
    constexpr qint64 kBusyMs = 900;
    const QByteArray before = oneWrite ? QByteArray("AT+VER?\r\n") : QByteArray("AT+SET_CH=49\r\n");
    const QByteArray answer = oneWrite ? QByteArray("+VER:Q9RF 1.3.0 ROLE=B CH=49\r\nOK\r\n") : QByteArray("OK\r\n");
    const QByteArray setting("AT+ROLE=B\r\n");

    // The device: answers the first `answered` lines before the setting at
    // once, then the setting; it keeps when it sent its last answer and when
    // the setting reached it.
    const int flags = ::fcntl(m_master, F_GETFL);
    QVERIFY(flags >= 0 && ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK) == 0);
    std::atomic<bool> ending{false};
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> lastAnswerMs{-1};
    std::atomic<qint64> settingHeardMs{-1};
    std::thread device([&] {
        QByteArray heard;
        int said = 0;
        while (!ending.load() && clock.elapsed() < 10000) {
            char buffer[256];
            const ssize_t got = ::read(m_master, buffer, sizeof buffer);
            if (got > 0)
                heard.append(buffer, int(got));
            for (qsizetype end = heard.indexOf('\n'); end >= 0; end = heard.indexOf('\n')) {
                const QByteArray line = heard.left(end + 1);
                heard.remove(0, end + 1);
                if (line == before && said < answered) {
                    (void)::write(m_master, answer.constData(), size_t(answer.size()));
                    ++said;
                    lastAnswerMs = clock.elapsed();
                } else if (line == setting) {
                    settingHeardMs = clock.elapsed();
                    (void)::write(m_master, "OK\r\n", 4);
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    OpenRequests open;
    if (oneWrite) {
        NrfChipSerial::VersionQuestion question;
        question.copies = lines;
        question.windowMs = waitMs;
        question.untilOk = true;
        QString version;
        QVERIFY(NrfChipSerial::askVersion(
            &m_port, question,
            [this](const QByteArray &bytes) {
                return VelmarixDevice::writeWithin(&m_port, bytes, 500) == VelmarixDevice::WriteResult::Written;
            },
            {}, &version, nullptr, &open));
        QCOMPARE(version, QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49"));
    } else {
        for (int i = 0; i < lines; ++i) {
            QVERIFY(VelmarixDevice::writeWithin(&m_port, before, 500) == VelmarixDevice::WriteResult::Written);
            open.sent(before, waitMs);
        }
    }
    const qint64 sentBeforeMs = clock.elapsed();
    QByteArray reply;
    const bool ok = NrfChipSerial::exchangeAtLine(&m_port, setting, &reply, 800, &open);
    ending = true;
    device.join();
    QVERIFY(ok);
    QVERIFY(lastAnswerMs >= 0 && settingHeardMs >= 0);
    const QString times = QStringLiteral("the lines before sent by %1 ms, the last answer at %2 ms, the setting heard "
                                         "at %3 ms")
                              .arg(sentBeforeMs)
                              .arg(qint64(lastAnswerMs))
                              .arg(qint64(settingHeardMs));
    const qint64 fromMs = answered == lines ? qint64(lastAnswerMs) : sentBeforeMs;
    QVERIFY2(settingHeardMs >= fromMs + settingAfterMs - 50, qPrintable(times));
    if (reachMs > 0)
        QVERIFY2(settingHeardMs <= lastAnswerMs + settingAfterMs + kBusyMs && settingHeardMs < sentBeforeMs + reachMs,
                 qPrintable(times));
}

QTEST_GUILESS_MAIN(TestNrfChipSerial)
#include "test_nrf_chip_serial.moc"
