// Each source folder includes only from itself and from the folders of the
// subsystems before it: the foundation and the platform layer beneath every
// one, the links, then serial upgrade, board records, CAN upgrade, CAN
// diagnostics, streams, Bluetooth LE, tools, updates, the unattended jobs,
// and the window on top. Diagnostics sit beside the CAN upgrade, not above
// it: they take nothing from either upgrade folder. Nothing the program is
// built from takes anything of the simulators, the tests or the benchmarks.
//
// Read from the sources themselves (VMX_SOURCE_DIR), every "folder/..."
// include of every header and source file.

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

// The program's folders, lowest first.
const QStringList &order()
{
    static const QStringList folders{
        QStringLiteral("platform"), QStringLiteral("foundation"),     QStringLiteral("link"),
        QStringLiteral("upgrade/serial"), QStringLiteral("board"),    QStringLiteral("upgrade/can"),
        QStringLiteral("diag"),     QStringLiteral("stream"),         QStringLiteral("ble"),
        QStringLiteral("tools"),    QStringLiteral("update"),         QStringLiteral("cli"),
        QStringLiteral("app"),
    };
    return folders;
}

// Folders nothing of the program may include.
const QStringList kOutside{QStringLiteral("sim"), QStringLiteral("tests"), QStringLiteral("bench")};

// The folder of a path relative to the top ("upgrade/can/X.h" is
// "upgrade/can"; "app/items/X.h" is "app"); empty for none of them.
QString folderOf(const QString &path)
{
    if (path.startsWith(QLatin1String("upgrade/"))) {
        const QString sub = path.section(QLatin1Char('/'), 0, 1);
        return order().contains(sub) ? sub : QString();
    }
    const QString top = path.section(QLatin1Char('/'), 0, 0);
    return order().contains(top) || kOutside.contains(top) ? top : QString();
}

// Why folder may not include from target; empty when it may.
QString refusal(const QString &folder, const QString &target)
{
    if (kOutside.contains(target))
        return QStringLiteral("the program never takes anything of %1/").arg(target);
    if (folder == QLatin1String("diag") && target.startsWith(QLatin1String("upgrade/")))
        return QStringLiteral("diagnostics take nothing from the upgrade folders");
    if (order().indexOf(target) > order().indexOf(folder))
        return QStringLiteral("%1/ comes after %2/ in the order of the subsystems").arg(target, folder);
    return QString();
}

struct Include
{
    QString file; // relative to the top
    int line = 0;
    QString target;
};

// Every "folder/..." include of the files of folder (its subfolders that are
// folders of their own left out).
QList<Include> includesOf(const QString &top, const QString &folder)
{
    static const QRegularExpression include(QStringLiteral("^\\s*#\\s*include\\s*\"([^\"]+)\""));
    QList<Include> found;
    QDirIterator files(top + QLatin1Char('/') + folder, {QStringLiteral("*.h"), QStringLiteral("*.cpp")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString relative = QDir(top).relativeFilePath(path);
        if (folderOf(relative) != folder)
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        int line = 0;
        while (!file.atEnd()) {
            ++line;
            const QRegularExpressionMatch match = include.match(QString::fromUtf8(file.readLine()));
            if (!match.hasMatch())
                continue;
            const QString target = folderOf(match.captured(1));
            if (!target.isEmpty())
                found.append({relative, line, match.captured(1)});
        }
    }
    return found;
}

} // namespace

class TestLayoutIncludes : public QObject
{
    Q_OBJECT
private slots:
    void rules_data();
    void rules();
    void everyFolder();
};

void TestLayoutIncludes::rules_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("include");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("its own folder") << "diag/A.cpp" << "diag/B.h" << true;
    QTest::newRow("an earlier folder") << "diag/A.cpp" << "link/B.h" << true;
    QTest::newRow("the foundation, from anywhere") << "tools/A.cpp" << "foundation/B.h" << true;
    QTest::newRow("diagnostics from the CAN upgrade") << "diag/A.cpp" << "upgrade/can/B.h" << false;
    QTest::newRow("diagnostics from the serial upgrade") << "diag/A.cpp" << "upgrade/serial/B.h" << false;
    QTest::newRow("the CAN upgrade from diagnostics") << "upgrade/can/A.cpp" << "diag/B.h" << false;
    QTest::newRow("the serial upgrade from the CAN upgrade") << "upgrade/serial/A.h" << "upgrade/can/B.h" << false;
    QTest::newRow("the links from the window") << "link/A.cpp" << "app/B.h" << false;
    QTest::newRow("the window from every folder") << "app/A.cpp" << "upgrade/can/B.h" << true;
    QTest::newRow("the window's items are the window's") << "app/items/A.cpp" << "cli/B.h" << true;
    QTest::newRow("the foundation from the links") << "foundation/A.cpp" << "link/B.h" << false;
    QTest::newRow("the jobs from the simulators") << "cli/A.cpp" << "sim/glove/B.h" << false;
    QTest::newRow("the window from the tests") << "app/A.cpp" << "tests/common/B.h" << false;
}

void TestLayoutIncludes::rules()
{
    QFETCH(QString, file);
    QFETCH(QString, include);
    QFETCH(bool, allowed);
    const QString folder = folderOf(file);
    const QString target = folderOf(include);
    QVERIFY(!folder.isEmpty() && !target.isEmpty());
    QCOMPARE(refusal(folder, target).isEmpty(), allowed);
}

void TestLayoutIncludes::everyFolder()
{
    const QString top = qEnvironmentVariable("VMX_SOURCE_DIR");
    QVERIFY2(QFileInfo(top + QStringLiteral("/CMakeLists.txt")).isFile(), "VMX_SOURCE_DIR names no source tree");
    QStringList wrong;
    int seen = 0;
    for (const QString &folder : order()) {
        const QList<Include> includes = includesOf(top, folder);
        seen += includes.size();
        for (const Include &include : includes) {
            const QString why = refusal(folder, folderOf(include.target));
            if (!why.isEmpty())
                wrong << QStringLiteral("%1:%2 includes \"%3\": %4").arg(include.file).arg(include.line)
                                                                    .arg(include.target, why);
        }
    }
    // The sources were found and read: every folder includes something.
    QVERIFY2(seen > 500, qPrintable(QStringLiteral("only %1 includes found").arg(seen)));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestLayoutIncludes)
#include "test_layout_includes.moc"
