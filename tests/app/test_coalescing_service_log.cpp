// The log of a busy service: what each way of handing lines over publishes,
// and when; the bound on the kept lines; and a clear.

#include "foundation/CoalescingServiceLog.h"

#include <QtTest>

namespace {

// One publication: the whole text and the lines new in it.
struct Publication
{
    QString text;
    QStringList newLines;
};

struct LogProbe
{
    explicit LogProbe(CoalescingServiceLog::Batching batching, int keptLines = CoalescingServiceLog::kKeptLines)
        : log(&owner, [this](const QString &text, const QStringList &added) { published.append({text, added}); },
              batching, keptLines)
    {
    }

    QStringList lines(int from, int count) const
    {
        QStringList out;
        for (int i = from; i < from + count; ++i)
            out << QStringLiteral("line %1").arg(i);
        return out;
    }

    QObject owner;
    QList<Publication> published;
    CoalescingServiceLog log;
};

} // namespace

class TestCoalescingServiceLog : public QObject
{
    Q_OBJECT
private slots:
    void textOnlyAnnouncesEachLineAndPublishesTheTextLater();
    void batchedCollectsAndSumsUpWhatIsLeftOut();
    void unbatchedPublishesAtOnce();
};

void TestCoalescingServiceLog::textOnlyAnnouncesEachLineAndPublishesTheTextLater()
{
    LogProbe probe(CoalescingServiceLog::Batching::TextOnly, 3);
    probe.log.addLines(probe.lines(0, 2));
    probe.log.addLines(probe.lines(2, 2));
    // Announced at once, the text not yet: it is what was published last (nothing).
    QCOMPARE(probe.published.size(), 2);
    QCOMPARE(probe.published[0].newLines, probe.lines(0, 2));
    QCOMPARE(probe.published[1].newLines, probe.lines(2, 2));
    QCOMPARE(probe.published[1].text, QString());
    // One publication of the text within the interval, the oldest line dropped.
    QTRY_COMPARE_WITH_TIMEOUT(probe.published.size(), 3, 20 * CoalescingServiceLog::kFlushMs);
    QCOMPARE(probe.published[2].text, probe.lines(1, 3).join('\n'));
    QVERIFY(probe.published[2].newLines.isEmpty());
    QCOMPARE(probe.log.lines(), probe.lines(1, 3));
    // Nothing new, nothing published again.
    QTest::qWait(3 * CoalescingServiceLog::kFlushMs);
    QCOMPARE(probe.published.size(), 3);
    probe.log.addLines(probe.lines(4, 1));
    QCOMPARE(probe.published.last().text, probe.lines(1, 3).join('\n'));
    probe.log.clear();
    QVERIFY(probe.log.lines().isEmpty());
    QTest::qWait(3 * CoalescingServiceLog::kFlushMs);
    QCOMPARE(probe.published.size(), 4); // the cleared line's text is never published
}

void TestCoalescingServiceLog::batchedCollectsAndSumsUpWhatIsLeftOut()
{
    LogProbe probe(CoalescingServiceLog::Batching::Batched);
    const int extra = 5;
    probe.log.addLines(probe.lines(0, CoalescingServiceLog::kPendingLines + extra));
    QVERIFY(probe.published.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(probe.published.size(), 1, 20 * CoalescingServiceLog::kFlushMs);
    const QStringList added = probe.published[0].newLines;
    QCOMPARE(added.size(), CoalescingServiceLog::kPendingLines + 1);
    QCOMPARE(added.mid(0, CoalescingServiceLog::kPendingLines), probe.lines(0, CoalescingServiceLog::kPendingLines));
    QVERIFY2(added.last().endsWith(QStringLiteral("接收数据过多，已省略 %1 条日志").arg(extra)), qPrintable(added.last()));
    QCOMPARE(probe.published[0].text, added.join('\n'));
    // A message gets its time stamp.
    probe.log.add(QStringLiteral("收到应答"));
    probe.log.flush();
    QCOMPARE(probe.published.size(), 2);
    QVERIFY(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] 收到应答$"))
                .match(probe.published[1].newLines.value(0))
                .hasMatch());
}

void TestCoalescingServiceLog::unbatchedPublishesAtOnce()
{
    LogProbe probe(CoalescingServiceLog::Batching::None, 2);
    probe.log.addLines(probe.lines(0, 3));
    QCOMPARE(probe.published.size(), 1);
    QCOMPARE(probe.published[0].newLines, probe.lines(0, 3));
    QCOMPARE(probe.published[0].text, probe.lines(1, 2).join('\n'));
    probe.log.clear();
    probe.log.addLines(probe.lines(3, 1));
    QCOMPARE(probe.published.last().text, probe.lines(3, 1).join('\n'));
}

QTEST_GUILESS_MAIN(TestCoalescingServiceLog)
#include "test_coalescing_service_log.moc"
