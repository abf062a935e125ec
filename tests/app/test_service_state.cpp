#include "foundation/ServiceState.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// Exposes the protected setters the way a service uses them.
class ProbeService : public ServiceState
{
public:
    using ServiceState::appendLog;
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
};

void TestServiceState::logLineFormat()
{
    const QDateTime when(QDate(2026, 12, 12), QTime(9, 5, 7, 42));
    QCOMPARE(formatServiceLogLine(QStringLiteral("开始升级"), when), QStringLiteral("[09:05:07.042] 开始升级"));
}

void TestServiceState::changeSignalsFireOnlyOnChange()
{
    ProbeService service;
    QSignalSpy status(&service, &ServiceState::statusTextChanged);
    QSignalSpy running(&service, &ServiceState::runningChanged);
    service.setStatusText(QStringLiteral("Ready"));
    service.setStatusText(QStringLiteral("Ready"));
    service.setRunning(true);
    service.setRunning(true);
    service.setRunning(false);
    QCOMPARE(status.count(), 1);
    QCOMPARE(running.count(), 2);
    QCOMPARE(service.property("statusText").toString(), QStringLiteral("Ready"));
    QCOMPARE(service.property("running").toBool(), false);
}

void TestServiceState::progressIsClamped()
{
    ProbeService service;
    QSignalSpy spy(&service, &ServiceState::progressChanged);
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
    const QStringList text = service.logText().split(QLatin1Char('\n'));
    QCOMPARE(text.size(), 2);
    const QRegularExpression stamped(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] (one|two)$"));
    QVERIFY(stamped.match(text[0]).hasMatch());
    QVERIFY(text[1].endsWith(QStringLiteral("] two")));
    QCOMPARE(lines.count(), 2);
    QCOMPARE(lines[1][0].toString(), text[1]); // the signal carries only the new line
    service.clearLog();
    QVERIFY(service.logText().isEmpty());
    QCOMPARE(changed.count(), 3);
    service.clearLog(); // nothing to clear: no signal
    QCOMPARE(changed.count(), 3);
}

QTEST_GUILESS_MAIN(TestServiceState)
#include "test_service_state.moc"
