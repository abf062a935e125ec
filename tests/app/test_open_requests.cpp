// The ledger of requests whose answers share one reply form: how long each
// may still draw an answer, on a clock the test moves.

#include "foundation/OpenRequests.h"

#include <QtTest>

class TestOpenRequests : public QObject
{
    Q_OBJECT
private slots:
    void reach_data();
    void reach();
    void openWindows_data();
    void openWindows();
    void openOfChosenRequests();
};

void TestOpenRequests::reach_data()
{
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<qint64>("reachMs");
    QTest::newRow("a short wait reaches the least") << 200 << qint64(2000);
    QTest::newRow("two thirds of the least") << 666 << qint64(2000);
    QTest::newRow("just past it: three times") << 667 << qint64(2001);
    QTest::newRow("GetSync's second") << 1000 << qint64(3000);
    QTest::newRow("an erase's 45 s") << 45000 << qint64(135000);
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
    QTest::newRow("unanswered: its whole reach")
        << QStringList{"send sync 1000", "at 100"} << "erase" << qint64(2900);
    QTest::newRow("unanswered, just before its reach ends")
        << QStringList{"send sync 1000", "at 2999"} << "erase" << qint64(1);
    QTest::newRow("unanswered, its reach over") << QStringList{"send sync 1000", "at 3000"} << "erase" << qint64(0);
    QTest::newRow("the request itself is not another")
        << QStringList{"send erase 45000", "at 10"} << "erase" << qint64(0);
    QTest::newRow("an empty except counts every request")
        << QStringList{"send erase 45000", "at 10"} << QString() << qint64(134990);
    QTest::newRow("sent once, answered at once: a repeat for the least reach")
        << QStringList{"send sync 1000", "at 10", "answer sync", "at 20"} << "erase" << qint64(1990);
    QTest::newRow("an erase answered: its repeat, not its 135 s")
        << QStringList{"send erase 45000", "at 3000", "answer erase", "at 4000"} << "commit" << qint64(1000);
    QTest::newRow("answered late: no longer than its reach")
        << QStringList{"send sync 1000", "at 2500", "answer sync"} << "erase" << qint64(500);
    QTest::newRow("copies: the latest copy's whole reach, answered or not")
        << QStringList{"send sync 1000", "at 1000", "send sync 1000", "at 1200", "answer sync", "at 1300"} << "erase"
        << qint64(2700);
    QTest::newRow("sent again after its answer: asked anew, its own whole reach")
        << QStringList{"send erase 45000", "at 100", "answer erase", "at 1000", "send erase 45000", "at 1500"}
        << "commit" << qint64(134500);
    QTest::newRow("asked anew and answered: each its repeat, not the first one's reach")
        << QStringList{"send erase 45000", "at 100", "answer erase", "at 1000", "send erase 45000", "at 1500",
                       "answer erase", "at 2000"}
        << "commit" << qint64(1500);
    QTest::newRow("asked anew and answered soon: the first one's repeat outlasts")
        << QStringList{"send erase 45000", "at 100", "answer erase", "at 1000", "send erase 45000", "answer erase",
                       "at 1100"}
        << "commit" << qint64(1900);
    QTest::newRow("copies unanswered: the latest one's reach")
        << QStringList{"send sync 200", "at 250", "send sync 200", "at 500"} << "size" << qint64(1750);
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
    OpenRequests open([&clock] { return clock; });
    for (const QString &step : steps) {
        const QStringList words = step.split(' ');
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
    open.sent("write F007", 800); // open until 2400, answered at 300: a repeat until 2300
    clock = 300;
    open.answered("write F007");
    open.sent("slice 0", 1500); // open until 4800
    clock = 1000;
    const auto only = [](const QByteArray &chosen) {
        return [chosen](const QByteArray &key) { return key == chosen; };
    };
    QCOMPARE(open.openMs(only("read F001")), qint64(1400));
    QCOMPARE(open.openMs(only("write F007")), qint64(1300));
    QCOMPARE(open.openMs(only("slice 0")), qint64(3800));
    QCOMPARE(open.openMs(only("nothing sent")), qint64(0));
    QCOMPARE(open.openMs([](const QByteArray &key) { return key.startsWith("read") || key.startsWith("write"); }),
             qint64(1400));
    QCOMPARE(open.openMs([](const QByteArray &) { return true; }), open.othersOpenMs());
    QCOMPARE(open.openMs([](const QByteArray &key) { return key != "slice 0"; }), open.othersOpenMs("slice 0"));
    clock = 2400;
    QCOMPARE(open.openMs(only("read F001")), qint64(0));
    QVERIFY(!open.isOpen("read F001"));
    QCOMPARE(open.openMs(only("slice 0")), qint64(2400));
}

QTEST_GUILESS_MAIN(TestOpenRequests)
#include "test_open_requests.moc"
