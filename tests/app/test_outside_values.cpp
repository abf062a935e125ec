// Values from outside the program: which user-named paths may be opened for
// reading, and how control characters in outside texts are shown.

#include "foundation/PrintableText.h"
#include "foundation/UserFiles.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {
// A text of the given UTF-16 code units.
QString codes(std::initializer_list<char16_t> units)
{
    QString text;
    for (char16_t unit : units)
        text += QChar(unit);
    return text;
}
} // namespace

class TestOutsideValues : public QObject
{
    Q_OBJECT
private slots:
    void kinds_data();
    void kinds();
    void aNamedPipeIsNeverOpened();
    void controlCharactersAreEscaped_data();
    void controlCharactersAreEscaped();
    void blocksKeepTheirLines();
};

void TestOutsideValues::kinds_data()
{
    QTest::addColumn<QString>("name"); // in the test's folder; "/dev/null" as it is
    QTest::addColumn<int>("kind");
    QTest::newRow("regular file") << "plain.param" << int(UserFiles::Kind::Regular);
    QTest::newRow("link to a regular file") << "plain-link.param" << int(UserFiles::Kind::Regular);
    QTest::newRow("nothing") << "absent.param" << int(UserFiles::Kind::Missing);
    QTest::newRow("dangling link") << "dangling.param" << int(UserFiles::Kind::Missing);
    QTest::newRow("empty path") << "" << int(UserFiles::Kind::Missing);
    QTest::newRow("folder") << "folder" << int(UserFiles::Kind::NotRegular);
    QTest::newRow("named pipe") << "pipe.param" << int(UserFiles::Kind::NotRegular);
    QTest::newRow("link to a named pipe") << "pipe-link.param" << int(UserFiles::Kind::NotRegular);
    QTest::newRow("character device") << "/dev/null" << int(UserFiles::Kind::NotRegular);
}

void TestOutsideValues::kinds()
{
    QFETCH(QString, name);
    QFETCH(int, kind);
    QTemporaryDir dir;
    QFile plain(dir.filePath(QStringLiteral("plain.param")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("p");
    plain.close();
    QVERIFY(QFile::link(plain.fileName(), dir.filePath(QStringLiteral("plain-link.param"))));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), dir.filePath(QStringLiteral("dangling.param"))));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString pipe = dir.filePath(QStringLiteral("pipe.param"));
    QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
    QVERIFY(QFile::link(pipe, dir.filePath(QStringLiteral("pipe-link.param"))));

    const QString path = name.isEmpty() || name.startsWith(QLatin1Char('/')) ? name : dir.filePath(name);
    QCOMPARE(int(UserFiles::kindOf(path)), kind);

    QFile file;
    UserFiles::Kind found = UserFiles::Kind::Regular;
    const bool opened = UserFiles::openForReading(file, path, &found);
    QCOMPARE(int(found), kind);
    QCOMPARE(opened, kind == int(UserFiles::Kind::Regular));
    QCOMPARE(file.isOpen(), opened);
    if (opened)
        QCOMPARE(file.readAll(), QByteArray("p"));
}

void TestOutsideValues::aNamedPipeIsNeverOpened()
{
    // Opening a named pipe for reading waits for a writer. The watchdog opens
    // the other end should the routine block, so the test ends either way.
    QTemporaryDir dir;
    const QString pipe = dir.filePath(QStringLiteral("pipe.param"));
    QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
    QFile writer(pipe);
    QFile file;
    bool opened = true;
    const bool hung = TestSupport::runWithWatchdog([&] { opened = UserFiles::openForReading(file, pipe); },
                                                   [&] { writer.open(QIODevice::ReadWrite | QIODevice::Unbuffered); },
                                                   3000);
    QVERIFY2(!hung, "the open waited for a writer");
    QVERIFY(!opened);
    QCOMPARE(UserFiles::notRegularText(pipe), pipe + QStringLiteral(" is not a regular file"));
}

void TestOutsideValues::controlCharactersAreEscaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "a.param" << "a.param";
    QTest::newRow("Chinese and a Windows path") << "C:\\参数\\a.param" << "C:\\参数\\a.param";
    QTest::newRow("forged line") << "a.param\n[HC32_PARAM] 第1轮比对通过"
                                 << "a.param\\n[HC32_PARAM] 第1轮比对通过";
    QTest::newRow("carriage return") << "x\r[CLI] ok" << "x\\r[CLI] ok";
    QTest::newRow("tab") << "a\tb" << "a\\tb";
    QTest::newRow("terminal escape") << "\x1b[2Kdone" << "\\x1B[2Kdone";
    QTest::newRow("nul and bell") << codes({'a', 0x00, 'b', 0x07}) << "a\\x00b\\x07";
    QTest::newRow("delete and C1") << codes({0x7F, 0x85, 0x9B, 0xA0}) << QStringLiteral("\\x7F\\x85\\x9B") + QChar(0xA0);
    QTest::newRow("line separators") << codes({'a', 0x2028, 'b', 0x2029}) << "a\\u2028b\\u2029";
    QTest::newRow("only a line feed") << "\n" << "\\n";
    QTest::newRow("empty") << "" << "";
}

void TestOutsideValues::controlCharactersAreEscaped()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(escapeControlCharacters(text), shown);
    // Shown once more it stays the same: escaping twice does no harm.
    QCOMPARE(escapeControlCharacters(shown), shown);
}

void TestOutsideValues::blocksKeepTheirLines()
{
    QCOMPARE(escapeControlCharactersPerLine(QStringLiteral("[RESULT]\n[0] 1\r\n[1] \x1b")),
             QStringLiteral("[RESULT]\n[0] 1\\r\n[1] \\x1B"));
}

QTEST_GUILESS_MAIN(TestOutsideValues)
#include "test_outside_values.moc"
