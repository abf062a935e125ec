// The ledger of requests whose answers share one reply form: how long each
// may still draw an answer, on a clock the test moves.

#include "foundation/OpenRequests.h"

#include <QtTest>

// Drives OpenRequests through a clock lambda that the tests move by hand. sent(key, wait) opens a
// request for its reach, which is reachMs(wait) from the time it was sent. Once answered, a
// request stays open only 500 ms more for a repeat of the answer, and never past that reach.
// Copies of one key are separate entries, and an answer goes to the earliest copy still open and
// unanswered. othersOpenMs, openMs and isOpen read the longest window left among the requests they
// select.
class TestOpenRequests : public QObject
{
    Q_OBJECT
private slots:
    void reach_data();
    void reach();
    void openWindows_data();
    void openWindows();
    void openOfChosenRequests();
    void answersReadWhileSettling();
};

// The rows follow max(2000, wait + min(2 × wait, 10000)), with a negative wait taken as 0: 667
// gives 667 + 1334 = 2001, 5001 gives 5001 + 10000 = 15001, and 200 gives 600, which is raised to
// 2000.
void TestOpenRequests::reach_data()
{
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<qint64>("reachMs");
    QTest::newRow("a short wait reaches the least") << 200 << qint64(2000);
    QTest::newRow("a third of the least and less") << 666 << qint64(2000);
    QTest::newRow("just past it: twice the wait past the wait") << 667 << qint64(2001);
    QTest::newRow("GetSync's second") << 1000 << qint64(3000);
    QTest::newRow("just inside the 10 s past the wait") << 4999 << qint64(14997);
    QTest::newRow("a version question's 5 s: both bounds meet") << 5000 << qint64(15000);
    QTest::newRow("just past it: 10 s past the wait") << 5001 << qint64(15001);
    QTest::newRow("a parameter write's 8 s") << 8000 << qint64(18000);
    QTest::newRow("a CAN erase's 12 s") << 12000 << qint64(22000);
    QTest::newRow("an erase's 45 s") << 45000 << qint64(55000);
    QTest::newRow("a commit's 60 s") << 60000 << qint64(70000);
    QTest::newRow("no wait") << 0 << qint64(2000);
    QTest::newRow("a negative wait is none") << -5 << qint64(2000);
}

void TestOpenRequests::reach()
{
    QFETCH(int, waitMs);
    QFETCH(qint64, reachMs);
    QCOMPARE(OpenRequests::reachMs(waitMs), reachMs);
}

// Each row: steps on one ledger ("send <key> <wait>", "answer <key>",
// "at <ms>"), then how long requests other than except are open.
void TestOpenRequests::openWindows_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("except");
    QTest::addColumn<qint64>("openMs");

    QTest::newRow("nothing sent") << QStringList{} << QString() << qint64(0);
    // A sync sent at 0 reaches 3000, so 2900 are left at 100, 1 at 2999 and none at 3000.
    QTest::newRow("unanswered: its whole reach")
        << QStringList{"send sync 1000", "at 100"} << "erase" << qint64(2900);
    QTest::newRow("unanswered, just before its reach ends")
        << QStringList{"send sync 1000", "at 2999"} << "erase" << qint64(1);
    QTest::newRow("unanswered, its reach over") << QStringList{"send sync 1000", "at 3000"} << "erase" << qint64(0);
    QTest::newRow("the request itself is not another")
        << QStringList{"send erase 45000", "at 10"} << "erase" << qint64(0);
    QTest::newRow("an empty except counts every request")
        << QStringList{"send erase 45000", "at 10"} << QString() << qint64(54990);
    // Answered at 10, sync stays open until 510 for a repeat, so 490 are left at 20.
    QTest::newRow("answered at once: awaited for a repeat, 500 ms")
        << QStringList{"send sync 1000", "at 10", "answer sync", "at 20"} << "erase" << qint64(490);
    QTest::newRow("answered, its repeat window just over")
        << QStringList{"send sync 1000", "at 10", "answer sync", "at 510"} << "erase" << qint64(0);
    QTest::newRow("an erase answered: its repeat, not its 55 s")
        << QStringList{"send erase 45000", "at 3000", "answer erase", "at 3100"} << "commit" << qint64(400);
    // Answered at 2800, the repeat would run to 3300, past the 3000 reach, so it ends at 3000 and
    // 200 remain.
    QTest::newRow("answered late: no longer than its reach")
        << QStringList{"send sync 1000", "at 2800", "answer sync"} << "erase" << qint64(200);
    // The copy sent at 0 takes the answer at 1200, while the copy sent at 1000 keeps its reach to
    // 4000, which leaves 2700 at 1300.
    QTest::newRow("copies, one answer: the other copy keeps its own reach")
        << QStringList{"send sync 1000", "at 1000", "send sync 1000", "at 1200", "answer sync", "at 1300"} << "erase"
        << qint64(2700);
    QTest::newRow("copies, each answered: each its repeat, not the latest copy's reach")
        << QStringList{"send sync 1000", "at 1000", "send sync 1000", "at 1200", "answer sync", "answer sync",
                       "at 1300"}
        << "erase" << qint64(400);
    QTest::newRow("copies unanswered: the latest one's reach")
        << QStringList{"send sync 200", "at 250", "send sync 200", "at 500"} << "size" << qint64(1750);
    QTest::newRow("copies unanswered, the first one's reach over: only the latest")
        << QStringList{"send sync 1000", "at 1000", "send sync 1000", "at 3500"} << "erase" << qint64(500);
    // The first erase's reach ended at 55000, so the answer at 55100 goes to the retry, which
    // stays open until 55600.
    QTest::newRow("an erase's answer lost, retried once its reach is over: the retry stands alone")
        << QStringList{"send erase 45000", "at 55000", "send erase 45000", "at 55100", "answer erase", "at 55200"}
        << "commit" << qint64(400);
    // Here the first erase is still open at 47100 and takes the answer, while the retry sent at
    // 47000 reaches 102000, leaving 54800 at 47200.
    QTest::newRow("an erase's answer lost, retried inside its reach: the answer closes the lost one")
        << QStringList{"send erase 45000", "at 47000", "send erase 45000", "at 47100", "answer erase", "at 47200"}
        << "commit" << qint64(54800);
    QTest::newRow("a commit's answer lost: 10 s past its wait, no more")
        << QStringList{"send commit 60000", "at 60000"} << "erase" << qint64(10000);
    // The answered erase closes at 600, and when sent again at 1000 it becomes a new entry
    // reaching 56000.
    QTest::newRow("sent again after its answer: asked anew, its own whole reach")
        << QStringList{"send erase 45000", "at 100", "answer erase", "at 1000", "send erase 45000", "at 1500"}
        << "commit" << qint64(54500);
    QTest::newRow("asked anew and answered: each its repeat, not the first one's reach")
        << QStringList{"send erase 45000", "at 100", "answer erase", "at 1000", "send erase 45000", "at 1500",
                       "answer erase", "at 1600"}
        << "commit" << qint64(400);
    // The two copies take the answers at 100 and 200 and stay open until 600 and 700; the third
    // answer finds no unanswered copy and extends nothing.
    QTest::newRow("a repeat of a taken answer closes nothing more")
        << QStringList{"send sync 1000", "send sync 1000", "at 100", "answer sync", "at 200", "answer sync",
                       "answer sync", "at 300"}
        << "erase" << qint64(400);
    // size, sent at 100 with wait 500, reaches 2100 against sync's 2000, so 1900 remain at 200.
    QTest::newRow("two requests: the longer open")
        << QStringList{"send sync 200", "at 100", "send size 500", "at 200"} << "erase" << qint64(1900);
    QTest::newRow("two requests, one excepted")
        << QStringList{"send sync 1000", "at 100", "send size 45000", "at 200"} << "size" << qint64(2800);
}

void TestOpenRequests::openWindows()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, except);
    QFETCH(qint64, openMs);

    qint64 clock = 0;
    // The lambda holds clock by reference, so each at step moves the time the ledger reads.
    OpenRequests open([&clock] { return clock; });
    for (const QString &step : steps) {
        const QStringList words = step.split(' ');
        // A send step takes a key and a wait, and an answer step takes a key; any other first word
        // is read as at, followed by a time.
        if (words[0] == "send")
            open.sent(words[1].toLatin1(), words[2].toInt());
        else if (words[0] == "answer")
            open.answered(words[1].toLatin1());
        else
            clock = words[1].toLongLong();
    }
    QCOMPARE(open.othersOpenMs(except.toLatin1()), openMs);
    // A request all others wait on is open exactly while they wait.
    if (except.isEmpty() && !steps.isEmpty())
        QCOMPARE(open.isOpen(steps.first().split(' ')[1].toLatin1()), openMs > 0);
    // After clear, othersOpenMs with no except reads 0 at the same clock time.
    open.clear();
    QCOMPARE(open.othersOpenMs(), qint64(0));
}

void TestOpenRequests::openOfChosenRequests()
{
    // A sender whose answers have several forms counts the requests of one:
    // only those its choice accepts keep the others waiting.
    qint64 clock = 0;
    OpenRequests open([&clock] { return clock; });
    open.sent("read F001", 800);  // open until 2400
    open.sent("write F007", 800); // answered at 300: a repeat until 800
    clock = 300;
    open.answered("write F007");
    open.sent("slice 0", 1500); // open until 4800 (sent at 300)
    clock = 1000;
    // only makes a predicate that accepts one key, so openMs measures that request alone, and a
    // key never sent gives 0.
    const auto only = [](const QByteArray &chosen) {
        return [chosen](const QByteArray &key) { return key == chosen; };
    };
    QCOMPARE(open.openMs(only("read F001")), qint64(1400));
    QCOMPARE(open.openMs(only("write F007")), qint64(0));
    QCOMPARE(open.openMs(only("slice 0")), qint64(3800));
    QCOMPARE(open.openMs(only("nothing sent")), qint64(0));
    QCOMPARE(open.openMs([](const QByteArray &key) { return key.startsWith("read") || key.startsWith("write"); }),
             qint64(1400));
    // openMs accepting every key matches othersOpenMs with no except, and openMs refusing one key
    // matches othersOpenMs of that key.
    QCOMPARE(open.openMs([](const QByteArray &) { return true; }), open.othersOpenMs());
    QCOMPARE(open.openMs([](const QByteArray &key) { return key != "slice 0"; }), open.othersOpenMs("slice 0"));
    // 2400 is exactly the read's reach, so the read is closed, while slice 0 keeps 4800 − 2400.
    clock = 2400;
    QCOMPARE(open.openMs(only("read F001")), qint64(0));
    QVERIFY(!open.isOpen("read F001"));
    QCOMPARE(open.openMs(only("slice 0")), qint64(2400));
}

void TestOpenRequests::answersReadWhileSettling()
{
    // An answer read while no step awaits one (a settle) still answers a
    // request: the earliest open one still unanswered that it can answer.
    qint64 clock = 0;
    OpenRequests open([&clock] { return clock; });
    const auto any = [](const QByteArray &) { return true; };
    const auto notSync = [](const QByteArray &key) { return key != "sync"; };
    open.sent("sync", 1000);   // reach 3000
    clock = 100;
    open.sent("erase", 45000); // reach 55100
    clock = 200;
    open.sent("sync", 1000);   // a second copy, reach 3200
    // A refusal cannot be GetSync's: the erase's.
    QCOMPARE(open.answeredFirst(notSync), QByteArray("erase"));
    // The erase answered at 200 is open until 700, and notSync leaves both sync copies out, which
    // gives 500.
    QCOMPARE(open.openMs(notSync), qint64(500));
    // Then the copies in the order they went out.
    clock = 300;
    // The copy sent at 0 is the earliest unanswered one and takes this answer, while the copy sent
    // at 200 keeps its reach to 3200.
    QCOMPARE(open.answeredFirst(any), QByteArray("sync"));
    QCOMPARE(open.othersOpenMs(), qint64(2900)); // the second copy's reach
    QCOMPARE(open.answeredFirst(any), QByteArray("sync"));
    QCOMPARE(open.othersOpenMs(), qint64(500));  // the repeats
    // Nothing left to answer: a repeat.
    QCOMPARE(open.answeredFirst(any), QByteArray());
    QVERIFY(!open.answered("sync"));
    clock = 800;
    QCOMPARE(open.othersOpenMs(), qint64(0));
    QVERIFY(!open.isOpen("sync"));
    // A closed request is credited nothing, even unanswered.
    open.sent("crc", 200);
    // crc, sent at 800 with wait 200, reaches 2800, so at 2800 it is closed and takes no answer.
    clock = 800 + 2000;
    QCOMPARE(open.answeredFirst(any), QByteArray());
    QVERIFY(!open.answered("crc"));
}

QTEST_GUILESS_MAIN(TestOpenRequests)
#include "test_open_requests.moc"
