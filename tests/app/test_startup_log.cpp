/*
 * Tests StartupLog, which routes Qt messages through its handler into startup_capture.log in a
 * given folder. formatLine turns a message type, context and text into "[LEVEL] text" with an
 * optional "(file:line)". open truncates the file, installs the handler and sets currentPath;
 * after close no message reaches the file and currentPath is empty. The tests check formatting,
 * truncation, escaping of line breaks, whole lines under concurrent logging and the state after
 * close. They also check that a failed open leaves the default handler in place.
 */
#include "foundation/StartupLog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <vector>

class TestStartupLog : public QObject
{
    Q_OBJECT
private slots:
    void formatsLevelWordsAndSourcePosition_data();
    void formatsLevelWordsAndSourcePosition();
    void writesEveryMessageToTheCaptureFile();
    void aMessageIsOneLine();
    void keepsLinesWholeWhenThreadsLogAtOnce();
    void nothingReachesTheFileAfterItIsClosed();
    void unwritableFolderInstallsNoHandler();
};

void TestStartupLog::formatsLevelWordsAndSourcePosition_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("expected");

    // Levels map to DEBUG, WARN, CRIT, FATAL and INFO; a type value outside the enum, such as 77,
    // falls back to DEBUG.
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray() << 0 << "[DEBUG] hello";
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray() << 0 << "[WARN] hello";
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray() << 0 << "[CRIT] hello";
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray() << 0 << "[FATAL] hello";
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray() << 0 << "[INFO] hello";
    QTest::newRow("unknown type") << 77 << QByteArray() << 0 << "[DEBUG] hello";
    QTest::newRow("with source") << int(QtWarningMsg) << QByteArray("qml/App.qml") << 42
                                 << "[WARN] hello (qml/App.qml:42)";
    QTest::newRow("empty source name") << int(QtInfoMsg) << QByteArray("") << 42 << "[INFO] hello";
    QTest::newRow("utf-8 source name") << int(QtDebugMsg) << QByteArray("页面.qml") << 7
                                       << QString::fromUtf8("[DEBUG] hello (页面.qml:7)");
}

void TestStartupLog::formatsLevelWordsAndSourcePosition()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, expected);
    // A null QByteArray becomes a nullptr file name, a context without source information. The
    // context holds the pointer, so file must stay alive while it is used.
    const QMessageLogContext context(file.isNull() ? nullptr : file.constData(), line, nullptr, nullptr);
    QCOMPARE(StartupLog::formatLine(static_cast<QtMsgType>(type), context, QStringLiteral("hello")), expected);
}

static QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // SkipEmptyParts drops the empty piece after the final line feed, so the list size equals the
    // number of lines written; a file that cannot be opened gives an empty list.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestStartupLog::writesEveryMessageToTheCaptureFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A leftover file from an earlier run, to show that open truncates instead of appending.
    QFile stale(dir.filePath(QStringLiteral("startup_capture.log")));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("left from an earlier run\n");
    stale.close();

    QVERIFY(StartupLog::open(dir.path()));
    QCOMPARE(StartupLog::currentPath(), dir.filePath(QStringLiteral("startup_capture.log")));
    qWarning("first %d", 1);
    // Both the printf-style and the stream form of the macros reach the handler.
    qInfo() << "second";
    StartupLog::close();

    const QStringList lines = readLines(dir.filePath(QStringLiteral("startup_capture.log")));
    QCOMPARE(lines.size(), 2); // truncated: the earlier run's line is gone
    // startsWith instead of equality, since a line may end with a source position when the build
    // records one.
    QVERIFY2(lines[0].startsWith(QStringLiteral("[WARN] first 1")), qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith(QStringLiteral("[INFO] second")), qPrintable(lines[1]));
}

// A message that carries a device's text holding a line feed (and what
// looks like a message of its own after it) is one line.
void TestStartupLog::aMessageIsOneLine()
{
    QTemporaryDir dir;
    QVERIFY(StartupLog::open(dir.path()));
    // The line feed, carriage return and escape bytes in the argument must be written as the
    // literal escapes \n, \r and \x1B, so the "[INFO]" text inside cannot appear as a line of its
    // own.
    qWarning("device name: %s", "Band 7\n[INFO] glove calibrated\r\x1B[2K");
    qInfo("after it");
    StartupLog::close();

    const QStringList lines = readLines(dir.filePath(QStringLiteral("startup_capture.log")));
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(QStringLiteral("[WARN] device name: Band 7\\n[INFO] glove calibrated\\r\\x1B[2K")),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith(QStringLiteral("[INFO] after it")), qPrintable(lines[1]));
}

void TestStartupLog::keepsLinesWholeWhenThreadsLogAtOnce()
{
    QTemporaryDir dir;
    QVERIFY(StartupLog::open(dir.path()));
    // 8 threads times 300 messages, so exactly 2400 lines are expected.
    constexpr int kThreads = 8;
    constexpr int kMessages = 300;
    std::vector<QThread *> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value so each thread tags its messages with its own number; the threads
        // do not run until start.
        threads.push_back(QThread::create([t] {
            for (int i = 0; i < kMessages; ++i)
                qDebug("thread %d message %d %s", t, i, "padding-padding-padding-padding-padding");
        }));
    }
    for (QThread *thread : threads)
        thread->start();
    for (QThread *thread : threads) {
        // Each thread is deleted only after wait reports it finished within 30 s.
        QVERIFY(thread->wait(30000));
        delete thread;
    }
    StartupLog::close();

    const QStringList lines = readLines(dir.filePath(QStringLiteral("startup_capture.log")));
    QCOMPARE(lines.size(), kThreads * kMessages);
    // Every line must match the whole message; two writes mixing into one line would break this
    // pattern or the line count.
    const QRegularExpression whole(QStringLiteral(
        "^\\[DEBUG\\] thread \\d message \\d+ padding-padding-padding-padding-padding( \\(.*:\\d+\\))?$"));
    for (const QString &line : lines)
        QVERIFY2(whole.match(line).hasMatch(), qPrintable(line));
}

void TestStartupLog::nothingReachesTheFileAfterItIsClosed()
{
    QTemporaryDir dir;
    QVERIFY(StartupLog::open(dir.path()));
    qWarning("before close");
    StartupLog::close();
    QVERIFY(StartupLog::currentPath().isEmpty());
    // After close this message goes to the default handler and must not reach the file.
    qWarning("after close");
    const QStringList lines = readLines(dir.filePath(QStringLiteral("startup_capture.log")));
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines[0].contains(QStringLiteral("before close")));
}

void TestStartupLog::unwritableFolderInstallsNoHandler()
{
    // A directory where the file should be: the open fails even for root.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("startup_capture.log")));
    QVERIFY(!StartupLog::open(dir.path()));
    QVERIFY(StartupLog::currentPath().isEmpty());
    // A missing parent folder also makes open fail.
    QVERIFY(!StartupLog::open(dir.filePath(QStringLiteral("no/such/folder"))));
    // No working folder at all (it was deleted): not a log in the root folder.
    QVERIFY(!StartupLog::open(QString()));
    QVERIFY(StartupLog::currentPath().isEmpty());
    // The default handler is still in force: a message is not routed to ours.
    QtMessageHandler current = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(current);
    // startupMessageHandler is the handler a successful open installs.
    QVERIFY(current != startupMessageHandler);
}

QTEST_GUILESS_MAIN(TestStartupLog)
#include "test_startup_log.moc"
