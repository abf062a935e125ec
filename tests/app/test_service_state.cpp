/*
 * Tests ServiceState through ProbeService, a subclass that makes the protected setters public in
 * the way a service calls them. Each test builds a probe and attaches QSignalSpy to its change
 * signals. It then drives the setters or appendLog and checks both the stored value and how many
 * signals fired. The log tests cover the default stamped style and a ServiceLogStyle that sets
 * line order, a line limit and a character limit. The last test checks that very long text is cut
 * both in the status and in the log.
 */
#include "foundation/PrintableText.h"
#include "foundation/ServiceState.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// Exposes the protected setters the way a service uses them.
class ProbeService : public ServiceState
{
public:
    ProbeService() = default;
    // Takes a style so logStyles can pass an unstamped, bounded ServiceLogStyle; the defaulted
    // constructor above leaves the base with its default style.
    explicit ProbeService(const ServiceLogStyle &style)
        : ServiceState(style)
    {
    }
    using ServiceState::appendLog;
    using ServiceState::appendLogLine;
    using ServiceState::setProgress;
    using ServiceState::setRunning;
    using ServiceState::setStatusText;
};
} // namespace

class TestServiceState : public QObject
{
    Q_OBJECT
private slots:
    void logLineFormat();
    void changeSignalsFireOnlyOnChange();
    void progressIsClamped();
    void logAccumulatesAndClears();
    void logStyles_data();
    void logStyles();
    void readyLinesStayOneLine();
    void whatADeviceSaysStaysBounded();
};

void TestServiceState::logLineFormat()
{
    const QDateTime when(QDate(2026, 12, 12), QTime(9, 5, 7, 42));
    // The time is printed as zero-padded hours, minutes, seconds and three-digit milliseconds in
    // square brackets, then one space and the unchanged message: 9:05:07 and 42 ms give
    // [09:05:07.042], and non-Latin text passes through as is.
    QCOMPARE(formatServiceLogLine(QStringLiteral("开始升级"), when), QStringLiteral("[09:05:07.042] 开始升级"));
}

void TestServiceState::changeSignalsFireOnlyOnChange()
{
    ProbeService service;
    QSignalSpy status(&service, &ServiceState::statusTextChanged);
    QSignalSpy running(&service, &ServiceState::runningChanged);
    // Setting a value equal to the current one emits nothing: two "Ready" calls give one
    // statusTextChanged, and true, true, false gives two runningChanged because the second true is
    // no change.
    service.setStatusText(QStringLiteral("Ready"));
    service.setStatusText(QStringLiteral("Ready"));
    service.setRunning(true);
    service.setRunning(true);
    service.setRunning(false);
    QCOMPARE(status.count(), 1);
    QCOMPARE(running.count(), 2);
    // Reads through the property system, so statusText and running must also be exposed as
    // properties under these names.
    QCOMPARE(service.property("statusText").toString(), QStringLiteral("Ready"));
    QCOMPARE(service.property("running").toBool(), false);
}

void TestServiceState::progressIsClamped()
{
    ProbeService service;
    QSignalSpy spy(&service, &ServiceState::progressChanged);
    // Values are clamped into 0..100: 150 stores 100 and -3 stores 0. Setting 0 again is no
    // change, so only two progressChanged signals fire.
    service.setProgress(150);
    QCOMPARE(service.progress(), 100);
    service.setProgress(-3);
    QCOMPARE(service.progress(), 0);
    service.setProgress(0);
    QCOMPARE(spy.count(), 2);
}

void TestServiceState::logAccumulatesAndClears()
{
    ProbeService service;
    QSignalSpy lines(&service, &ServiceState::logLineAdded);
    QSignalSpy changed(&service, &ServiceState::logTextChanged);
    service.appendLog(QStringLiteral("one"));
    service.appendLog(QStringLiteral("two"));
    // The default style is oldest first with no trailing line feed, so two entries split into
    // exactly two parts.
    const QStringList text = service.logText().split(QLatin1Char('\n'));
    QCOMPARE(text.size(), 2);
    // Each entry carries the default stamp produced by formatServiceLogLine before the message.
    const QRegularExpression stamped(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] (one|two)$"));
    QVERIFY(stamped.match(text[0]).hasMatch());
    QVERIFY(text[1].endsWith(QStringLiteral("] two")));
    QCOMPARE(lines.count(), 2);
    QCOMPARE(lines[1][0].toString(), text[1]); // the signal carries only the new line
    service.clearLog();
    QVERIFY(service.logText().isEmpty());
    // Two appends plus one clear give three logTextChanged emissions; logLineAdded is only emitted
    // on append.
    QCOMPARE(changed.count(), 3);
    service.clearLog(); // nothing to clear: no signal
    QCOMPARE(changed.count(), 3);
}

void TestServiceState::logStyles_data()
{
    // Each row gives a style and the logText expected after the messages are appended in order; 0
    // in a limit column means no bound.
    QTest::addColumn<bool>("newestFirst");
    QTest::addColumn<int>("lineLimit");
    QTest::addColumn<int>("characterLimit");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("log");

    const QStringList five{"one", "two", "three", "four", "five"};
    QTest::newRow("oldest first, every line") << false << 0 << 0 << five << "one\ntwo\nthree\nfour\nfive";
    QTest::newRow("oldest first, three lines") << false << 3 << 0 << five << "three\nfour\nfive";
    QTest::newRow("oldest first, as many lines as given") << false << 5 << 0 << five
                                                           << "one\ntwo\nthree\nfour\nfive";
    QTest::newRow("the last line only") << false << 1 << 0 << five << "five";
    // The character limit keeps the last 10 characters of "one\ntwo\nthree\nfour\nfive":
    // "four\nfive" is 9, plus the line feed before it, so the cut falls at a character, not at a
    // line boundary.
    QTest::newRow("oldest first, ten characters") << false << 0 << 10 << five << "\nfour\nfive";
    // Newest first puts each new line in front with its own line feed after it, so the text ends
    // with "\n".
    QTest::newRow("newest first, every line") << true << 0 << 0 << five << "five\nfour\nthree\ntwo\none\n";
    QTest::newRow("newest first, two lines") << true << 2 << 0 << five << "five\nfour\n";
    QTest::newRow("newest first, one line") << true << 1 << 0 << five << "five\n";
    QTest::newRow("newest first, fewer lines than the bound") << true << 9 << 0 << QStringList{"a", "b"}
                                                               << "b\na\n";
    // Newest first keeps the first 13 characters: "five\nfour\n" is 10, and "thr" brings it to 13.
    QTest::newRow("newest first, cut inside a line") << true << 0 << 13 << five << "five\nfour\nthr";
    // The line limit applies before the character limit: two lines give "five\nfour\n", and the
    // first 7 characters of that are "five\nfo".
    QTest::newRow("both bounds, lines first") << true << 2 << 7 << five << "five\nfo";
}

void TestServiceState::logStyles()
{
    QFETCH(bool, newestFirst);
    QFETCH(int, lineLimit);
    QFETCH(int, characterLimit);
    QFETCH(QStringList, messages);
    QFETCH(QString, log);

    ServiceLogStyle style;
    // An identity formatter drops the stamp, so the expected logs in the rows can be written as
    // plain text.
    style.formatLine = [](const QString &message, const QDateTime &) { return message; };
    style.newestFirst = newestFirst;
    style.lineLimit = lineLimit;
    style.characterLimit = characterLimit;
    ProbeService service(style);
    QSignalSpy lines(&service, &ServiceState::logLineAdded);
    QSignalSpy changed(&service, &ServiceState::logTextChanged);
    for (const QString &message : messages)
        service.appendLog(message);
    QCOMPARE(service.logText(), log);
    // Each append emits exactly one logTextChanged and one logLineAdded, whatever the bounds
    // remove from the stored text.
    QCOMPARE(changed.count(), messages.size());
    QCOMPARE(lines.count(), messages.size());
    QCOMPARE(lines.last().at(0).toString(), messages.last()); // the whole line, whatever the bound kept

    // The log starts anew in its style.
    service.clearLog();
    service.appendLog(QStringLiteral("again"));
    // After clearLog the log restarts empty in the same style, so newest first again ends with a
    // line feed.
    QCOMPARE(service.logText(), newestFirst ? QStringLiteral("again\n") : QStringLiteral("again"));
}

void TestServiceState::readyLinesStayOneLine()
{
    ServiceLogStyle lastLine;
    lastLine.lineLimit = 1;
    ProbeService service(lastLine);
    service.appendLogLine(QStringLiteral("[10:00:00] first"));
    // appendLogLine adds an already formatted line without a new stamp. The \n and \r inside it
    // are written as the two-character escapes, so the entry stays one line, and with lineLimit 1
    // only this second line remains.
    service.appendLogLine(QStringLiteral("[10:00:01] saved to a\nb.csv\r"));
    QCOMPARE(service.logText(), QStringLiteral("[10:00:01] saved to a\\nb.csv\\r"));

    // A stamped message keeps its line too, in the default style.
    ProbeService stamped;
    // appendLog escapes the same way after stamping, so text after the line feed cannot start a
    // line of its own.
    stamped.appendLog(QStringLiteral("name\nforged line"));
    QVERIFY(stamped.logText().endsWith(QStringLiteral("] name\\nforged line")));
    QVERIFY(!stamped.logText().contains(QLatin1Char('\n')));
}

void TestServiceState::whatADeviceSaysStaysBounded()
{
    // A device or a tool decides how long a line is and how many lines come
    // (a line for each read): the default log keeps its newest lines, each
    // cut, and a status that carries such a text is cut before a page lays
    // it out.
    ProbeService service;
    const QString flood(100000, QLatin1Char('x'));
    service.setStatusText(flood);
    // setStatusText stores boundedText of its argument, so a 100000-character status shrinks to
    // under kLineChars plus a small margin for the cut marker.
    QCOMPARE(service.statusText(), boundedText(flood));
    QVERIFY(service.statusText().size() < kLineChars + 64);

    QSignalSpy lines(&service, &ServiceState::logLineAdded);
    service.appendLog(flood);
    // The stamp "[hh:mm:ss.zzz] " adds 15 characters, so the line is cut with a marker built from
    // flood.size() + 15, the full stamped length.
    QVERIFY(lines.last().at(0).toString().endsWith(cutMarker(flood.size() + 15)));
    // This appends 500 more lines than kDefaultLogLines. The flood line and the oldest appended
    // lines fall out, and the newest kept line is index kDefaultLogLines + 499.
    for (int i = 0; i < ServiceLogStyle::kDefaultLogLines + 500; ++i)
        service.appendLog(QStringLiteral("收到%1字节").arg(i));
    const QStringList kept = service.logText().split(QLatin1Char('\n'));
    QCOMPARE(kept.size(), ServiceLogStyle::kDefaultLogLines);
    QVERIFY(kept.last().endsWith(QStringLiteral("收到%1字节").arg(ServiceLogStyle::kDefaultLogLines + 499)));
    // The character bound holds together with the line bound.
    QVERIFY(service.logText().size() <= ServiceLogStyle::kDefaultLogCharacters);
}

QTEST_GUILESS_MAIN(TestServiceState)
#include "test_service_state.moc"
