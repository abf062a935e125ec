// Values from outside the program: which user-named paths may be opened for
// reading, how control characters in outside texts are shown, and how
// hexadecimal digits typed for a raw frame are read.

#include "foundation/NumberText.h"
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
    void plainHexDigits_data();
    void plainHexDigits();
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
    const bool hung = ::runWithWatchdog([&] { opened = UserFiles::openForReading(file, pipe); },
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

void TestOutsideValues::plainHexDigits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("prefixAllowed");
    QTest::addColumn<quint64>("largest");
    QTest::addColumn<qint64>("value"); // -1: not a number
    const qint64 none = -1;
    const quint64 id = 0xFFFFFFFFu;
    QTest::newRow("digits") << "7FF" << true << id << qint64(0x7FF);
    QTest::newRow("lower case, blanks around") << " 1abcde " << true << id << qint64(0x1ABCDE);
    QTest::newRow("prefix") << "0x7ff" << true << id << qint64(0x7FF);
    QTest::newRow("upper-case prefix") << "0X12" << true << id << qint64(0x12);
    QTest::newRow("leading zeros") << "0012" << true << id << qint64(0x12);
    QTest::newRow("largest") << "FFFFFFFF" << true << id << qint64(0xFFFFFFFF);
    QTest::newRow("past largest") << "100000000" << true << id << none;
    QTest::newRow("plus sign") << "+7FF" << true << id << none;
    QTest::newRow("minus sign") << "-1" << true << id << none;
    QTest::newRow("second prefix") << "0x0x12" << true << id << none;
    QTest::newRow("prefix alone") << "0x" << true << id << none;
    QTest::newRow("blank between digits") << "7 FF" << true << id << none;
    QTest::newRow("suffix h") << "7FFh" << true << id << none;
    QTest::newRow("empty") << "" << true << id << none;
    QTest::newRow("blanks") << "   " << true << id << none;
    QTest::newRow("prefix where refused") << "0x12" << false << id << none;
    QTest::newRow("digits where prefix refused") << "12" << false << id << qint64(0x12);
    // A byte: the same digits with a smaller largest value.
    QTest::newRow("byte FF") << "ff" << false << quint64(0xFF) << qint64(0xFF);
    QTest::newRow("byte past FF") << "100" << false << quint64(0xFF) << none;
}

void TestOutsideValues::plainHexDigits()
{
    QFETCH(QString, text);
    QFETCH(bool, prefixAllowed);
    QFETCH(quint64, largest);
    QFETCH(qint64, value);
    const auto read = readPlainHex(text, largest, prefixAllowed ? HexPrefix::Allowed : HexPrefix::Refused);
    QCOMPARE(read.has_value(), value >= 0);
    if (read)
        QCOMPARE(qint64(*read), value);
}

QTEST_GUILESS_MAIN(TestOutsideValues)
#include "test_outside_values.moc"
