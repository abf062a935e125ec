// Runs the built program as a child process: the command line's help,
// version and errors, the capture log, the QML import variables and the
// restart with the same arguments.

#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::runProcess;

namespace {
// A copy of the program in its own folder, with the given App.qml beside it.
QString installProbe(const QTemporaryDir &dir, const QByteArray &appQml)
{
    return TestSupport::installProgramWithMainQml(dir.path(), appQml);
}

QString readFile(const QString &path)
{
    return TestSupport::readTextFile(path);
}

// The program on a terminal without a display (ssh, CI).
TestSupport::ProcessResult runWithoutADisplay(const QStringList &arguments, const QString &workingDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    return runProcess(TestSupport::velmarixExecutable(), arguments, 60000, workingDir, env);
}
} // namespace

class TestEntryPoint : public QObject
{
    Q_OBJECT
private slots:
    void versionAndHelp();
    void malformedLineExitsWithOne();
    void runsWithoutAWindowNeedNoDisplay_data();
    void runsWithoutAWindowNeedNoDisplay();
    void noJobWithoutADisplaySaysWhatToDo_data();
    void noJobWithoutADisplaySaysWhatToDo();
    void captureLogIsTruncatedEachStart();
    void unwritableWorkingFolderStillStarts();
    void deletedWorkingFolderInstallsNoHandler();
    void qmlMessagesReachTheCaptureLogWithTheirSource();
    void userImportPathsAreIgnored();
    void restartHandsTheSameArgumentsToTheNewInstance();
};

void TestEntryPoint::versionAndHelp()
{
    QTemporaryDir work;
    auto version = runProcess(TestSupport::velmarixExecutable(), {QStringLiteral("--version")}, 30000, work.path());
    QVERIFY(version.finished);
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(QString::fromUtf8(version.standardOutput).trimmed(), QStringLiteral("D9IvevadEdav 5.8.2"));

    auto help = runProcess(TestSupport::velmarixExecutable(), {QStringLiteral("--help")}, 30000, work.path());
    QVERIFY(help.finished);
    QCOMPARE(help.exitCode, 0);
    const QString text = QString::fromUtf8(help.standardOutput);
    QVERIFY2(text.contains(QStringLiteral("Velmarix Host with GD CAN / PCAN unattended upgrade support")),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("--version")));
}

void TestEntryPoint::malformedLineExitsWithOne()
{
    QTemporaryDir work;
    auto result = runProcess(TestSupport::velmarixExecutable(), {QStringLiteral("--no-such-option")}, 30000,
                             work.path());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    QVERIFY(QString::fromUtf8(result.standardError).contains(QStringLiteral("no-such-option")));
}

// A terminal without a display (ssh, CI): whatever opens no window still runs
// and ends with its own code, not with an abort of the platform plug-in.
void TestEntryPoint::runsWithoutAWindowNeedNoDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // a line of standard output or error
    QTest::newRow("serial upgrade job") << QStringList{"--serial-upgrade", "demo.firmware", "--serial-baud", "abc"} << 4
                                        << "[CLI] invalid baud rate: abc";
    QTest::newRow("device-information job") << QStringList{"--device-info-refresh-test", "--device-info-refresh-port",
                                                           "NO-SUCH-PORT", "--device-info-refresh-log-file", "job.log"}
                                            << 2 << "NO-SUCH-PORT";
    QTest::newRow("version") << QStringList{"--version"} << 0 << "D9IvevadEdav 5.8.2";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "--serial-upgrade";
    QTest::newRow("malformed") << QStringList{"--no-such-option"} << 1 << "no-such-option";
}

void TestEntryPoint::runsWithoutAWindowNeedNoDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QTemporaryDir work;
    auto result = runWithoutADisplay(arguments, work.path());
    const QString text = QString::fromUtf8(result.standardOutput + result.standardError);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(text.contains(output), qPrintable(text));
}

// A command line that selects no job opens the window; without a display
// that cannot be: the program says so and which option starts a job, and
// ends with 1 instead of aborting in the platform plug-in.
void TestEntryPoint::noJobWithoutADisplaySaysWhatToDo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("hint");
    QTest::newRow("port alone") << QStringList{"--serial-port", "COM5"}
                                << "--serial-port belongs to the job started by --serial-upgrade <firmware>";
    QTest::newRow("finger-all alone") << QStringList{"--finger-all"}
                                      << "--finger-all belongs to the job started by --finger-upgrade <firmware>";
    // A group of options read by two jobs names both.
    QTest::newRow("folder of the batch jobs")
        << QStringList{"--hc32-batch-param-folder", "/tmp/params"}
        << "--hc32-batch-param-folder belongs to the jobs started by --hc32-batch-param-test or "
           "--hc32-batch-connect-test.";
    QTest::newRow("empty job value") << QStringList{"--pcan-upgrade", ""}
                                     << "--pcan-upgrade starts its job only with a value: --pcan-upgrade <firmware>";
    QTest::newRow("stray file name") << QStringList{"demo.firmware"}
                                     << "\"demo.firmware\" is no option: a job takes its file after its option, "
                                        "for example --serial-upgrade demo.firmware";
    QTest::newRow("nothing") << QStringList{} << "A job starts with one of";
}

void TestEntryPoint::noJobWithoutADisplaySaysWhatToDo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, hint);
    QTemporaryDir work;
    auto result = runWithoutADisplay(arguments, work.path());
    const QString errors = QString::fromUtf8(result.standardError);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(errors.contains(QStringLiteral("the window needs a display")), qPrintable(errors));
    QVERIFY2(errors.contains(hint), qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("--serial-upgrade <firmware>, --finger-upgrade <firmware>")),
             qPrintable(errors));
}

void TestEntryPoint::captureLogIsTruncatedEachStart()
{
    QTemporaryDir work;
    const QString log = work.filePath(QStringLiteral("startup_capture.log"));
    QFile stale(log);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("[WARN] from an earlier run\n");
    stale.close();
    auto result = runProcess(TestSupport::velmarixExecutable(), {QStringLiteral("--version")}, 30000, work.path());
    QCOMPARE(result.exitCode, 0);
    QVERIFY(QFile::exists(log));
    QVERIFY(!readFile(log).contains(QStringLiteral("earlier run")));
}

void TestEntryPoint::unwritableWorkingFolderStillStarts()
{
    QTemporaryDir work;
    // A folder in the file's place: the capture log cannot open, even for root.
    QVERIFY(QDir(work.path()).mkdir(QStringLiteral("startup_capture.log")));
    auto result = runProcess(TestSupport::velmarixExecutable(), {QStringLiteral("--version")}, 30000, work.path());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(QString::fromUtf8(result.standardOutput).trimmed(), QStringLiteral("D9IvevadEdav 5.8.2"));

    // The window road too: its messages keep Qt's default destination.
    QTemporaryDir install;
    const QString exe = installProbe(install, "import QtQml\nQtObject { Component.onCompleted: {"
                                              " console.warn('probe without capture'); Qt.exit(0) } }\n");
    QVERIFY(!exe.isEmpty());
    auto window = runProcess(exe, {}, 60000, work.path());
    QVERIFY(window.finished);
    QCOMPARE(window.exitCode, 0);
    QVERIFY(QString::fromUtf8(window.standardError).contains(QStringLiteral("probe without capture")));
    QVERIFY(QFileInfo(work.filePath(QStringLiteral("startup_capture.log"))).isDir());
}

// A working folder removed before the program starts: there is no folder for
// the capture log, so none is written (not "/startup_capture.log") and
// messages keep Qt's default output instead of the capture handler's form.
void TestEntryPoint::deletedWorkingFolderInstallsNoHandler()
{
    QTemporaryDir install;
    const QString exe = installProbe(install, "import QtQml\nQtObject { Component.onCompleted: {"
                                              " console.warn('probe in a deleted folder'); Qt.exit(0) } }\n");
    QVERIFY(!exe.isEmpty());
    QTemporaryDir parent;
    const QString work = parent.filePath(QStringLiteral("gone"));
    QVERIFY(QDir().mkdir(work));
    // The shell enters the folder, removes it and becomes the program there.
    auto result = runProcess(QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"), QStringLiteral("cd \"$1\" && rmdir \"$1\" && exec \"$2\""),
                              QStringLiteral("sh"), work, exe},
                             60000, parent.path());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!QFileInfo::exists(work));
    const QString errors = QString::fromUtf8(result.standardError);
    QVERIFY2(errors.contains(QStringLiteral("probe in a deleted folder")), qPrintable(errors));
    QVERIFY2(!errors.contains(QStringLiteral("[WARN] probe in a deleted folder")), qPrintable(errors));
}

void TestEntryPoint::qmlMessagesReachTheCaptureLogWithTheirSource()
{
    QTemporaryDir install;
    QTemporaryDir work;
    const QString exe = installProbe(install, "import QtQml\nQtObject {\n Component.onCompleted: {\n"
                                              "  console.warn('probe says hello');\n  Qt.exit(0)\n }\n}\n");
    QVERIFY(!exe.isEmpty());
    auto result = runProcess(exe, {}, 60000, work.path());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    const QString log = readFile(work.filePath(QStringLiteral("startup_capture.log")));
    const QRegularExpression line(QStringLiteral("\\[WARN\\] probe says hello \\(file://.*/qml/App\\.qml:4\\)"));
    QVERIFY2(line.match(log).hasMatch(), qPrintable(log));
    // The same line went to standard error.
    QVERIFY(QString::fromUtf8(result.standardError).contains(QStringLiteral("[WARN] probe says hello")));
}

void TestEntryPoint::userImportPathsAreIgnored()
{
    // A module reachable only through QML2_IMPORT_PATH / QML_IMPORT_PATH.
    QTemporaryDir modules;
    QVERIFY(QDir(modules.path()).mkpath(QStringLiteral("VmxShadow")));
    QFile qmldir(modules.filePath(QStringLiteral("VmxShadow/qmldir")));
    QVERIFY(qmldir.open(QIODevice::WriteOnly));
    qmldir.write("module VmxShadow\nShadowThing 1.0 ShadowThing.qml\n");
    qmldir.close();
    QFile thing(modules.filePath(QStringLiteral("VmxShadow/ShadowThing.qml")));
    QVERIFY(thing.open(QIODevice::WriteOnly));
    thing.write("import QtQml\nQtObject {}\n");
    thing.close();

    QTemporaryDir install;
    QTemporaryDir work;
    const QString exe = installProbe(install, "import QtQml\nimport VmxShadow\n"
                                              "ShadowThing { Component.onCompleted: Qt.exit(0) }\n");
    QVERIFY(!exe.isEmpty());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QML2_IMPORT_PATH"), modules.path());
    env.insert(QStringLiteral("QML_IMPORT_PATH"), modules.path());
    auto result = runProcess(exe, {}, 60000, work.path(), env);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 255); // -1: no root object, the module was not found
    const QString log = readFile(work.filePath(QStringLiteral("startup_capture.log")));
    QVERIFY2(log.contains(QStringLiteral("VmxShadow")), qPrintable(log));
}

void TestEntryPoint::restartHandsTheSameArgumentsToTheNewInstance()
{
    QTemporaryDir install;
    QTemporaryDir work;
    QTemporaryDir home;
    // The first instance marks the settings file and asks for a restart; the
    // second sees the mark, reports its arguments and ends.
    const QString exe = installProbe(install, R"(import QtQml
QtObject {
    Component.onCompleted: {
        var runs = SettingsHelper.getDarkMode()
        SettingsHelper.saveDarkMode(runs + 1)
        if (runs === 0) {
            console.warn("first instance")
            Qt.exit(931)
        } else {
            console.warn("second instance " + JSON.stringify(Qt.application.arguments.slice(1)))
            Qt.exit(0)
        }
    }
}
)");
    QVERIFY(!exe.isEmpty());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
    const QStringList arguments{QStringLiteral("alpha"), QStringLiteral("beta gamma")};
    auto result = runProcess(exe, arguments, 60000, work.path(), env);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 931 & 0xFF); // a parent sees 931 as 163
    QVERIFY(QString::fromUtf8(result.standardError).contains(QStringLiteral("first instance")));

    // The new instance ran in the same working folder, truncated the capture
    // log and got exactly the same arguments.
    const QString log = work.filePath(QStringLiteral("startup_capture.log"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains(QStringLiteral("second instance")), 60000);
    QVERIFY2(readFile(log).contains(QStringLiteral("second instance [\"alpha\",\"beta gamma\"]")),
             qPrintable(readFile(log)));
    QVERIFY(!readFile(log).contains(QStringLiteral("first instance")));
    QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-f"), exe});
}

QTEST_GUILESS_MAIN(TestEntryPoint)
#include "test_entry_point.moc"
