// Values from outside the program: which user-named paths may be opened for
// reading, how control characters in outside texts are shown, what a file
// name from outside (a device's record name, a server's installer name)
// becomes, how a text from outside is written as a CSV cell, how
// hexadecimal digits typed for a raw frame are read, and that no message of
// the program fills its values one call after another (a value holding "%2"
// would take the next one).

#include "foundation/NumberText.h"
#include "foundation/OutsideFileName.h"
#include "foundation/PrintableText.h"
#include "foundation/UserFiles.h"
#include "tests/common/TestSupport.h"
#include "update/UpdateManifest.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {
// The most memory this process has held so far, in KiB.
qint64 peakResidentKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss);
}

// The source with its comments and the insides of its string and character
// literals (C++ raw strings and JavaScript template strings too) blanked,
// line feeds kept: what is left is code, at the same places.
QString codeOnly(const QString &source)
{
    QString code = source;
    const qsizetype n = source.size();
    const auto blank = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to && k < n; ++k)
            if (code[k] != QLatin1Char('\n'))
                code[k] = QLatin1Char(' ');
    };
    static const QRegularExpression charPrefix(QStringLiteral("(^|[^A-Za-z0-9_])(u8|u|U|L)$"));
    qsizetype i = 0;
    while (i < n) {
        const QChar c = source.at(i);
        const bool rawString = source.mid(i, 2) == QLatin1String("R\"")
                               && (i == 0 || !(source.at(i - 1).isLetterOrNumber() || source.at(i - 1) == u'_'));
        if (source.mid(i, 2) == QLatin1String("//")) {
            qsizetype end = source.indexOf(QLatin1Char('\n'), i);
            end = end < 0 ? n : end;
            blank(i, end);
            i = end;
        } else if (source.mid(i, 2) == QLatin1String("/*")) {
            qsizetype end = source.indexOf(QLatin1String("*/"), i + 2);
            end = end < 0 ? n : end + 2;
            blank(i, end);
            i = end;
        } else if (rawString && source.indexOf(QLatin1Char('('), i) > 0) {
            const qsizetype open = source.indexOf(QLatin1Char('('), i);
            const QString close = QLatin1Char(')') + source.mid(i + 2, open - i - 2) + QLatin1Char('"');
            qsizetype end = source.indexOf(close, open + 1);
            end = end < 0 ? n : end + close.size();
            blank(i + 1, end);
            i = end;
        } else if (c == QLatin1Char('\'') && i > 0 && source.at(i - 1).isLetterOrNumber()
                   && !charPrefix.match(source.left(i).right(3)).hasMatch()) {
            ++i; // a digit separator (1'000)
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('`')) {
            qsizetype j = i + 1;
            while (j < n && source.at(j) != c)
                j += source.at(j) == QLatin1Char('\\') ? 2 : 1;
            blank(i + 1, j);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return code;
}

// Where the call whose "(" is at open ends: just after its ")".
qsizetype afterCall(const QString &code, qsizetype open)
{
    int depth = 0;
    for (qsizetype p = open; p < code.size(); ++p) {
        if (code.at(p) == QLatin1Char('('))
            ++depth;
        else if (code.at(p) == QLatin1Char(')') && --depth == 0)
            return p + 1;
    }
    return code.size();
}

// The lines (from 1) where one ".arg(...)" call is followed by another on
// its result, over line breaks too; a chain is found once, at its start.
QList<int> chainedArgLines(const QString &source)
{
    const QString code = codeOnly(source);
    const QLatin1String call(".arg(");
    const auto nextCall = [&](qsizetype from) {
        while (from < code.size() && code.at(from).isSpace())
            ++from;
        return QStringView(code).mid(from, call.size()) == call ? from : qsizetype(-1);
    };
    QList<int> lines;
    qsizetype at = code.indexOf(call);
    while (at >= 0) {
        qsizetype end = afterCall(code, at + call.size() - 1);
        if (nextCall(end) >= 0) {
            lines << int(code.left(at).count(QLatin1Char('\n'))) + 1;
            for (qsizetype next = nextCall(end); next >= 0; next = nextCall(end))
                end = afterCall(code, next + call.size() - 1);
            at = code.indexOf(call, end);
        } else {
            at = code.indexOf(call, at + call.size());
        }
    }
    return lines;
}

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
    void readsNoMoreThanTheMost_data();
    void readsNoMoreThanTheMost();
    void hugeFileIsRefusedWithoutReadingIt();
    void boundedTexts_data();
    void boundedTexts();
    void controlCharactersAreEscaped_data();
    void controlCharactersAreEscaped();
    void blocksKeepTheirLines();
    void fileNamesFromOutside_data();
    void fileNamesFromOutside();
    void csvCellsFromOutside_data();
    void csvCellsFromOutside();
    void plainHexDigits_data();
    void plainHexDigits();
    void chainedFillsAreFound_data();
    void chainedFillsAreFound();
    void everyMessageTakesItsValuesInOneCall();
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
    UserFiles::Outcome outcome = UserFiles::Outcome::Ok;
    const bool opened = UserFiles::openForReading(file, path, 100, &outcome);
    const UserFiles::Outcome expected = kind == int(UserFiles::Kind::Regular) ? UserFiles::Outcome::Ok
                                        : kind == int(UserFiles::Kind::Missing) ? UserFiles::Outcome::Missing
                                                                                : UserFiles::Outcome::NotRegular;
    QCOMPARE(outcome, expected);
    QCOMPARE(opened, kind == int(UserFiles::Kind::Regular));
    QCOMPARE(file.isOpen(), opened);
    if (opened)
        QCOMPARE(file.readAll(), QByteArray("p"));
    const UserFiles::FileBytes read = UserFiles::readFile(path, 100);
    QCOMPARE(read.outcome, expected);
    QCOMPARE(read.bytes, opened ? QByteArray("p") : QByteArray());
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
    const bool hung = ::runWithWatchdog([&] { opened = UserFiles::openForReading(file, pipe, 100); },
                                        [&] { writer.open(QIODevice::ReadWrite | QIODevice::Unbuffered); },
                                        3000);
    QVERIFY2(!hung, "the open waited for a writer");
    QVERIFY(!opened);
    QCOMPARE(UserFiles::notRegularText(pipe), pipe + QStringLiteral(" is not a regular file"));
}

void TestOutsideValues::readsNoMoreThanTheMost_data()
{
    QTest::addColumn<QString>("name"); // a file of the test's folder, or a path as it is
    QTest::addColumn<qint64>("size");  // bytes written to the test's file
    QTest::addColumn<qint64>("most");
    QTest::addColumn<int>("outcome");
    const int ok = int(UserFiles::Outcome::Ok);
    const int tooLarge = int(UserFiles::Outcome::TooLarge);
    QTest::newRow("empty") << "f" << qint64(0) << qint64(16) << ok;
    QTest::newRow("one byte") << "f" << qint64(1) << qint64(16) << ok;
    QTest::newRow("exactly the most") << "f" << qint64(16120) << qint64(16120) << ok;
    QTest::newRow("one byte more") << "f" << qint64(16121) << qint64(16120) << tooLarge;
    QTest::newRow("most of nothing") << "f" << qint64(1) << qint64(0) << tooLarge;
    // A regular file whose size the system does not know: refused once more
    // than the most has been read.
    QTest::newRow("size unknown, larger") << "/proc/self/maps" << qint64(-1) << qint64(8) << tooLarge;
    QTest::newRow("size unknown, within") << "/proc/self/maps" << qint64(-1) << qint64(1 << 24) << ok;
}

void TestOutsideValues::readsNoMoreThanTheMost()
{
    QFETCH(QString, name);
    QFETCH(qint64, size);
    QFETCH(qint64, most);
    QFETCH(int, outcome);
    QTemporaryDir dir;
    QString path = name;
    QByteArray written;
    if (size >= 0) {
        path = dir.filePath(name);
        for (qint64 i = 0; i < size; ++i)
            written.append(char('a' + i % 26));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(written), size);
    }
    const UserFiles::FileBytes read = UserFiles::readFile(path, most);
    QCOMPARE(int(read.outcome), outcome);
    QVERIFY(read.bytes.size() <= most);
    if (outcome == int(UserFiles::Outcome::Ok)) {
        if (size >= 0)
            QCOMPARE(read.bytes, written);
        else
            QVERIFY(!read.bytes.isEmpty());
        QCOMPARE(read.size, qint64(read.bytes.size()));
    } else {
        QVERIFY(read.bytes.isEmpty());
        QVERIFY2(read.size > most, qPrintable(QString::number(read.size)));
    }

    QFile file;
    UserFiles::Outcome opened = UserFiles::Outcome::Missing;
    qint64 seen = -1;
    const bool open = UserFiles::openForReading(file, path, most, &opened, &seen);
    // An open judges the size the system gives: one it does not know is
    // the piece reader's to bound.
    QCOMPARE(open, size < 0 || size <= most);
    QCOMPARE(file.isOpen(), open);
    if (size >= 0)
        QCOMPARE(seen, size);
}

void TestOutsideValues::hugeFileIsRefusedWithoutReadingIt()
{
    // A file of 2 GiB (sparse: it takes no room) named where a calibration
    // file of 16 120 bytes is expected: refused by its size at once, with
    // the process's memory as it was.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.param"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(2) << 30));
    }
    const qint64 before = peakResidentKiB();
    QElapsedTimer clock;
    clock.start();
    const UserFiles::FileBytes read = UserFiles::readFile(path, 16120);
    const qint64 tookMs = clock.elapsed();
    QCOMPARE(read.outcome, UserFiles::Outcome::TooLarge);
    QCOMPARE(read.size, qint64(2) << 30);
    const qint64 grewKiB = peakResidentKiB() - before;
    QVERIFY2(grewKiB < 8 * 1024, qPrintable(QStringLiteral("peak memory grew %1 KiB").arg(grewKiB)));
    QVERIFY2(tookMs < 2000, qPrintable(QStringLiteral("%1 ms").arg(tookMs)));
}

void TestOutsideValues::boundedTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("most");
    QTest::addColumn<QString>("bounded");
    QTest::newRow("short") << "1.2.3" << 8 << "1.2.3";
    QTest::newRow("exactly the most") << "12345678" << 8 << "12345678";
    QTest::newRow("one more") << "123456789" << 8 << QStringLiteral("12345678 …[已截断，共 9 个字符]");
    QTest::newRow("a pair is not split") << QStringLiteral("1234567") + QString::fromUcs4(U"\U0001F600") + "9" << 8
                                         << QStringLiteral("1234567 …[已截断，共 10 个字符]");
    QTest::newRow("a million characters") << QString(1000000, QLatin1Char('x')) << kLineChars
                                          << QString(kLineChars, QLatin1Char('x')) + cutMarker(1000000);
}

void TestOutsideValues::boundedTexts()
{
    QFETCH(QString, text);
    QFETCH(int, most);
    QFETCH(QString, bounded);
    QCOMPARE(boundedText(text, most), bounded);
    // A line of a log is bounded before it is escaped: a text of line
    // breaks cannot grow past the bound by its escapes alone by more than
    // the escapes of what is kept.
    const QString line = printableLine(QString(100000, QLatin1Char('\n')));
    QVERIFY(line.size() <= 2 * kLineChars + cutMarker(100000).size());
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
    // Direction controls would reorder how the rest of a log line reads.
    QTest::newRow("direction overrides and embeddings")
        << codes({'a', 0x202E, 'b', 0x202A, 0x202B, 0x202C, 0x202D}) << "a\\u202Eb\\u202A\\u202B\\u202C\\u202D";
    QTest::newRow("direction isolates") << codes({0x2066, 'x', 0x2067, 0x2068, 0x2069})
                                        << "\\u2066x\\u2067\\u2068\\u2069";
    QTest::newRow("their neighbours stay")
        << codes({0x2027, 0x202F, 0x2065, 0x206A, 0x200F}) << codes({0x2027, 0x202F, 0x2065, 0x206A, 0x200F});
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

void TestOutsideValues::chainedFillsAreFound_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QList<int>>("lines");
    QTest::newRow("one call") << R"x(f(QStringLiteral("%1 %2").arg(a, QString::number(b)));)x" << QList<int>();
    QTest::newRow("on one line") << R"x(f(QStringLiteral("%1 %2").arg(a).arg(b));)x" << QList<int>{1};
    QTest::newRow("over lines") << "x;\nf(QStringLiteral(\"%1 %2 %3\")\n      .arg(a)\n      .arg(b)\n      .arg(c));"
                                << QList<int>{3};
    QTest::newRow("a call inside a value") << R"x(f("%1 %2".arg(g("(%1)".arg(a)), b));)x" << QList<int>();
    QTest::newRow("a chain inside a value") << "f(\"%1\".arg(g(\"%1 %2\".arg(a).arg(b))));\nh(\"%1\".arg(c));"
                                            << QList<int>{1};
    QTest::newRow("two chains") << "f(\"%1 %2\".arg(a).arg(b));\ng(\"%1 %2\".arg(a)\n  .arg(b));" << QList<int>{1, 2};
    QTest::newRow("in comments") << "// f(\"%1\".arg(a).arg(b))\n/* .arg(a)\n.arg(b) */ f();" << QList<int>();
    QTest::newRow("in strings") << R"x(f("x.arg(a).arg(b)", '"', u'(', 1'000, ".arg(");)x" << QList<int>();
    QTest::newRow("in a raw string") << "f(R\"x(\".arg(a).arg(b)\")x\");\ng(\"%1 %2\".arg(a)\n  .arg(b));"
                                     << QList<int>{2};
    QTest::newRow("QML") << "message: \"%1 %2\".arg(a.b).arg(c)\ntext: `${x}.arg(y).arg(z)`" << QList<int>{1};
    QTest::newRow("another call between") << R"x(f("%1".arg(a).trimmed().arg(b));)x" << QList<int>();
}

void TestOutsideValues::chainedFillsAreFound()
{
    QFETCH(QString, source);
    QFETCH(QList<int>, lines);
    QCOMPARE(chainedArgLines(source), lines);
}

// A text from outside (a device's, a server's, a file's) that holds "%2"
// takes the next value of a chain of arg() calls, and a value can land
// where it does not belong. Every message of the program takes its values in
// one call (C++ QString::arg(a, b, ...), QML TextFill.fill); this finds any
// chain in the program's own folders (not the tests', simulators' or
// benchmarks', nor a build tree in the source tree).
void TestOutsideValues::everyMessageTakesItsValuesInOneCall()
{
    const QDir top(TestSupport::sourceDir());
    QVERIFY2(!TestSupport::sourceDir().isEmpty() && top.exists(QStringLiteral("CMakeLists.txt")),
             "the source tree (VMX_SOURCE_DIR) is not there");
    const QStringList skipped{QStringLiteral("tests"), QStringLiteral("sim"), QStringLiteral("bench")};
    QStringList scanned;
    QStringList found;
    int files = 0;
    for (const QString &folder : top.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (skipped.contains(folder) || top.exists(folder + QStringLiteral("/CMakeCache.txt")))
            continue; // a build tree holds generated sources
        scanned << folder;
        QDirIterator it(top.filePath(folder), {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.qml"),
                                              QStringLiteral("*.js")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString source = TestSupport::readTextFile(path);
            ++files;
            for (int line : chainedArgLines(source))
                found << QStringLiteral("%1:%2").arg(top.relativeFilePath(path), QString::number(line));
        }
    }
    // The folders of the program are all there (a missing tree finds nothing).
    for (const char *folder : {"app", "board", "cli", "foundation", "link", "qml", "tools", "update", "upgrade"})
        QVERIFY2(scanned.contains(QLatin1String(folder)), folder);
    QVERIFY(files > 100);
    QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("values filled one call after another at:\n")
                                         + found.join(QLatin1Char('\n'))));
}

// One table of names through the one rule for file names from outside: a
// device's name is made safe ("_" in place, an ordinary name kept exactly),
// a server's installer name is refused wherever the rule would change it.
// Every name made safe is one a folder takes as it is: created, listed under
// that very name, not hidden, the only file there.
void TestOutsideValues::fileNamesFromOutside_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    QTest::addColumn<bool>("installer"); // taken as an installer's name

    // Ordinary names, kept exactly.
    QTest::newRow("a record's name") << "RX_L2_20240601_1.param" << "RX_L2_20240601_1.param" << true;
    QTest::newRow("a default name") << "大拇指_local_calib.param" << "大拇指_local_calib.param" << true;
    QTest::newRow("an installer") << "Setup.exe" << "Setup.exe" << true;
    QTest::newRow("Chinese installer with a blank") << "上位机安装包 5.9.exe" << "上位机安装包 5.9.exe" << true;
    // Two dots inside: a device's record keeps its name; an installer's
    // name holding them anywhere is refused.
    QTest::newRow("two dots inside") << "Setup..exe" << "Setup..exe" << false;
    QTest::newRow("two dots in the stem") << "cal..v2.param" << "cal..v2.param" << false;
    QTest::newRow("three dots inside") << "Setup...exe" << "Setup...exe" << false;
    QTest::newRow("dots apart") << "Setup.5.9.exe" << "Setup.5.9.exe" << true;
    QTest::newRow("a name holding con") << "console.param" << "console.param" << true;
    QTest::newRow("COM with two digits") << "COM10.param" << "COM10.param" << true;
    QTest::newRow("COM with superscript four") << "COM⁴.exe" << "COM⁴.exe" << true;
    QTest::newRow("conin without the dollar") << "conin.exe" << "conin.exe" << true;
    QTest::newRow("starts with a device name") << "CONIN$Setup.exe" << "CONIN$Setup.exe" << true;
    QTest::newRow("no-break space inside") << QStringLiteral("a") + QChar(0xA0) + QStringLiteral("b.param")
                                           << QStringLiteral("a") + QChar(0xA0) + QStringLiteral("b.param") << true;
    QTest::newRow("trimmed") << "  joint.param " << "joint.param" << false;
    QTest::newRow("trailing blank") << "x.param " << "x.param" << false;

    // Hidden files, and the folder itself or its parent.
    QTest::newRow(".bashrc") << ".bashrc" << "_bashrc" << false;
    QTest::newRow(".profile") << ".profile" << "_profile" << false;
    QTest::newRow("dot dot before a name") << "..Setup.exe" << "_.Setup.exe" << false;
    QTest::newRow("three dots") << "..." << "_._" << false;
    QTest::newRow("dot") << "." << "" << false;
    QTest::newRow("dot dot") << ".." << "" << false;
    QTest::newRow("dot dot in blanks") << " .. " << "" << false;
    QTest::newRow("empty") << "" << "" << false;
    QTest::newRow("blanks") << "  " << "" << false;

    // Separators and what else Windows refuses in a name.
    QTest::newRow("nine characters") << R"(a\b/c:d*e?f"g<h>i|j)" << "a_b_c_d_e_f_g_h_i_j" << false;
    QTest::newRow("climbing out") << "../../etc/passwd" << "_._.._etc_passwd" << false;
    QTest::newRow("absolute") << "/tmp/x.param" << "_tmp_x.param" << false;
    QTest::newRow("drive") << "C:\\x.param" << "C__x.param" << false;
    QTest::newRow("drive or data stream") << "C:Setup.exe" << "C_Setup.exe" << false;

    // Trailing dots and blanks, which Windows drops.
    QTest::newRow("trailing dot") << "x.param." << "x.param_" << false;
    QTest::newRow("trailing dot, then a blank") << "x.param. " << "x.param_" << false;
    QTest::newRow("trailing blank and dot") << "update.log ." << "update.log _" << false;

    // Windows device names, in any case, with or without an extension.
    QTest::newRow("NUL.param") << "NUL.param" << "NUL_.param" << false;
    QTest::newRow("com1.txt") << "com1.txt" << "com1_.txt" << false;
    QTest::newRow("NUL") << "NUL" << "NUL_" << false;
    QTest::newRow("aux with two extensions") << "Aux.tar.gz" << "Aux_.tar.gz" << false;
    QTest::newRow("prn, a trailing dot") << "prn." << "prn_" << false;
    QTest::newRow("LPT9") << "LPT9.param" << "LPT9_.param" << false;
    QTest::newRow("blank before the extension") << "nul .txt" << "nul_ .txt" << false;
    QTest::newRow("blanks and two extensions") << "Com1  .tar.gz" << "Com1_  .tar.gz" << false;
    QTest::newRow("COM superscript one") << "COM¹" << "COM¹_" << false;
    QTest::newRow("com superscript two") << "com².param" << "com²_.param" << false;
    QTest::newRow("LPT superscript three") << "LPT³.txt" << "LPT³_.txt" << false;
    QTest::newRow("COM superscript, a trailing dot") << "COM³." << "COM³_" << false;
    QTest::newRow("CONIN$") << "CONIN$" << "CONIN$_" << false;
    QTest::newRow("conout$ with extension") << "conout$.exe" << "conout$_.exe" << false;

    // Too long for a file system: cut, the extension kept, no character split.
    QTest::newRow("300 bytes") << QString(294, QLatin1Char('a')) + QStringLiteral(".param")
                               << QString(249, QLatin1Char('a')) + QStringLiteral(".param") << false;
    QTest::newRow("255 bytes stay") << QString(249, QLatin1Char('a')) + QStringLiteral(".param")
                                    << QString(249, QLatin1Char('a')) + QStringLiteral(".param") << true;
    QTest::newRow("300 bytes of Chinese") << QString(98, QChar(0x6807)) + QStringLiteral(".param")
                                          << QString(83, QChar(0x6807)) + QStringLiteral(".param") << false;
    QString faces = QStringLiteral("a");
    for (int i = 0; i < 80; ++i)
        faces += QString::fromUcs4(U"\U0001F600");
    QTest::newRow("a pair is not split") << faces << faces.left(1 + 2 * 63) << false;
    QTest::newRow("a long extension goes with the rest")
        << QStringLiteral("x.") + QString(300, QLatin1Char('p')) << QStringLiteral("x.") + QString(253, QLatin1Char('p'))
        << false;
    QTest::newRow("cut before a dot")
        << QString(254, QLatin1Char('a')) + QStringLiteral("..") + QString(40, QLatin1Char('b'))
        << QString(254, QLatin1Char('a')) + QStringLiteral("_") << false;

    // What a log line shows escaped: a listing of the folder would print it raw.
    QTest::newRow("a<ESC>.param") << "a\x1B.param" << "a_.param" << false;
    QTest::newRow("a<BEL>.param") << "a\x07.param" << "a_.param" << false;
    QTest::newRow("terminal escape and bell") << "a\x1B[2J\x1B]0;x\x07" "b.param" << "a_[2J_]0;x_b.param" << false;
    QTest::newRow("carriage return, a forged line after it")
        << "cal\r[HC32_LOCAL_EXPORT] compare passed.param" << "cal_[HC32_LOCAL_EXPORT] compare passed.param" << false;
    QTest::newRow("line feed, tab, nul") << QStringLiteral("a\nb\tc") + QChar(0) + QStringLiteral("d") << "a_b_c_d"
                                         << false;
    QTest::newRow("DEL and C1") << QStringLiteral("a\x7F") + QChar(0x85) + QChar(0x9B) + QStringLiteral("b")
                                << "a___b" << false;
    QTest::newRow("line separator") << QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b") << "a_b" << false;
    QTest::newRow("direction override") << QStringLiteral("cal") + QChar(0x202E) + QStringLiteral("marap.exe")
                                        << "cal_marap.exe" << false;
    QTest::newRow("direction isolate") << QStringLiteral("a") + QChar(0x2066) + QStringLiteral("b") << "a_b" << false;
    QTest::newRow("a control alone") << "\x1B" << "_" << false;
    QTest::newRow("half a pair") << QChar(0xD800) + QStringLiteral("x.exe") << "_x.exe" << false;

    // The installer's own refusals, on top of the rule.
    QTest::newRow("the update log") << "update.log" << "update.log" << false;
    QTest::newRow("the update log in capitals") << "Update.LOG" << "Update.LOG" << false;
    QTest::newRow("wildcard brackets") << "Setup-[0-9].exe" << "Setup-[0-9].exe" << false;
}

void TestOutsideValues::fileNamesFromOutside()
{
    QFETCH(QString, name);
    QFETCH(QString, safe);
    QFETCH(bool, installer);
    QCOMPARE(safeFileName(name), safe);
    QCOMPARE(UpdateManifestRules::isInstallerFileName(name), installer);
    // Made safe once, a name stays as it is.
    QCOMPARE(safeFileName(safe), safe);
    QCOMPARE(isSafeFileName(safe), !safe.isEmpty());
    QVERIFY(safe.toUtf8().size() <= kMostFileNameBytes);
    if (safe.isEmpty())
        return;

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile file(QDir(folder.path()).filePath(safe));
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    QCOMPARE(file.write("x"), qint64(1));
    file.close();
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
             QStringList{safe});
    QVERIFY(!QFileInfo(file.fileName()).isHidden());
}

// A CSV cell from outside text never starts a formula; every other text is
// written as the log shows it.
void TestOutsideValues::csvCellsFromOutside_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("cell");
    QTest::newRow("equals") << "=1+2" << "'=1+2";
    QTest::newRow("a link") << R"(=HYPERLINK("http://x","y"))" << R"('=HYPERLINK("http://x","y"))";
    QTest::newRow("plus") << "+1+2" << "'+1+2";
    QTest::newRow("minus") << "-1+2" << "'-1+2";
    QTest::newRow("at") << "@SUM(A1)" << "'@SUM(A1)";
    QTest::newRow("tab") << "\t=1" << "'\\t=1";
    QTest::newRow("carriage return") << "\r=1" << "'\\r=1";
    QTest::newRow("a name") << "VELMARIX_R@C0:11:22:33:44:55" << "VELMARIX_R@C0:11:22:33:44:55";
    QTest::newRow("a formula character inside") << "a=1+2" << "a=1+2";
    QTest::newRow("a number's minus later") << "1-2" << "1-2";
    QTest::newRow("a line feed inside") << "a\n=b" << "a\\n=b";
    QTest::newRow("empty") << "" << "";
}

void TestOutsideValues::csvCellsFromOutside()
{
    QFETCH(QString, text);
    QFETCH(QString, cell);
    QCOMPARE(csvOutsideText(text), cell);
}

QTEST_GUILESS_MAIN(TestOutsideValues)
#include "test_outside_values.moc"
