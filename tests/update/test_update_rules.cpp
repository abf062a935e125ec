// The pure parts of the update: version comparison, the manifest and its
// release notes, the silent arguments, the signature forms, the quoting of
// the launch command, and the reading of an HTTP response with its bounds.

#include "foundation/PrintableText.h"
#include "platform/Platform.h"
#include "tests/update/UpdateTestSupport.h"
#include "update/HttpResponseReader.h"
#include "update/LanUpdateService.h"
#include "update/UpdateManifest.h"
#include "update/UpdateSignature.h"

#include <QtTest>

namespace {

// Reads one single-quoted PowerShell string at the start of text as the
// language does: it opens and closes with any of the five single-quote
// characters, and two of them in a row stand for the second. Gives the value
// and how many characters the literal took.
QPair<QString, qsizetype> readPowerShellLiteral(const QString &text)
{
    // The five characters PowerShell takes as a single quote are the ASCII apostrophe and U+2018,
    // U+2019, U+201A and U+201B. Any of them may open, close or double a literal, so a quoting
    // routine has to treat all five alike.
    const auto isQuote = [](QChar c) {
        const char16_t u = c.unicode();
        return u == u'\'' || u == u'\u2018' || u == u'\u2019' || u == u'\u201A' || u == u'\u201B';
    };
    // No literal starts here, so the length is -1. That cannot equal the size of any quoted text,
    // so the caller's length check fails.
    if (text.isEmpty() || !isQuote(text.at(0)))
        return {QString(), -1};
    QString value;
    // Start just past the opening quote; the quote itself is not part of the value.
    qsizetype i = 1;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (isQuote(c)) {
            // Two quote characters in a row give the second one and keep the literal open. For
            // example, in 'O''Brien' the pair at index 2 and 3 adds one apostrophe, and reading
            // goes on at index 4.
            if (i + 1 < text.size() && isQuote(text.at(i + 1))) {
                value.append(text.at(i + 1));
                i += 2;
                continue;
            }
            // A lone quote closes the literal, and the returned length counts it. For example,
            // 'ab' gives the value "ab" and length 4, so a length equal to the whole text means
            // nothing follows the closing quote.
            return {value, i + 1};
        }
        value.append(c);
        ++i;
    }
    // The end came while still inside the literal; the -1 length marks it as unterminated.
    return {value, -1}; // never closed
}

// Splits a Windows command line into its arguments as CommandLineToArgvW and
// the C runtime do: white space outside quotes separates arguments; a double
// quote switches quoting; 2n backslashes before a quote stand for n and the
// quote switches, 2n+1 stand for n and a literal quote; other backslashes are
// literal.
QStringList readWindowsCommandLine(const QString &line)
{
    QStringList arguments;
    QString current;
    // inArgument records whether an argument has begun. This lets "" produce an empty argument
    // while runs of blanks produce none.
    bool inArgument = false;
    bool quoted = false;
    qsizetype i = 0;
    while (i < line.size()) {
        const QChar c = line.at(i);
        // A run of backslashes is counted as a whole, because its meaning depends on whether a
        // double quote follows it.
        if (c == QLatin1Char('\\')) {
            qsizetype count = 0;
            while (i < line.size() && line.at(i) == QLatin1Char('\\')) {
                ++count;
                ++i;
            }
            inArgument = true;
            // Three backslashes and a quote give one backslash and a literal quote, and the quote
            // is consumed. Two backslashes and a quote give one backslash; the quote is left for
            // the next pass, where it switches quoting.
            if (i < line.size() && line.at(i) == QLatin1Char('"')) {
                current += QString(count / 2, QLatin1Char('\\'));
                if (count % 2) {
                    current += QLatin1Char('"');
                    ++i;
                }
            } else {
                // Backslashes not followed by a quote are kept as they are, so C:\x stays C:\x.
                current += QString(count, QLatin1Char('\\'));
            }
            // i already points past the run, so the shared ++i below must be skipped.
            continue;
        }
        if (c == QLatin1Char('"')) {
            // A quote only switches the quoting state and is never copied. Marking the argument as
            // begun makes a bare "" yield an empty argument.
            quoted = !quoted;
            inArgument = true;
        } else if ((c == QLatin1Char(' ') || c == QLatin1Char('\t')) && !quoted) {
            if (inArgument)
                arguments << current;
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
        ++i;
    }
    // The last argument is kept even when the line ends inside an unclosed quote.
    if (inArgument)
        arguments << current;
    return arguments;
}

// What a reader made of a whole response.
struct ReadResponse
{
    // Each field is overwritten by readInPieces from the reader once all pieces are fed. The
    // defaults only matter before that.
    HttpResponseReader::State state = HttpResponseReader::State::Head;
    int status = 0;
    QByteArray body;
    QString error;
};

// Feeds response to a fresh reader in the pieces that the cuts (offsets in
// ascending order) make, each piece until the reader takes no more of it, as
// a connection hands bytes over; then, when closed, ends the connection.
ReadResponse readInPieces(const QByteArray &response, const QList<qsizetype> &cuts, bool statusOnly, bool closed)
{
    // Default limits. The failing rows show what they are: a 1024-byte status or chunk-size line,
    // 100 header lines and 65536 header bytes.
    HttpResponseReader reader(HttpResponseReader::Limits(), statusOnly);
    ReadResponse read;
    qsizetype from = 0;
    // The loop runs cuts.size()+1 times, and the last piece runs to the end. For example, cuts
    // {3,7} on 10 bytes give the pieces [0,3), [3,7) and [7,10); an empty cut list gives one
    // piece, the whole response.
    for (qsizetype i = 0; i <= cuts.size(); ++i) {
        const qsizetype to = i < cuts.size() ? cuts.at(i) : response.size();
        QByteArrayView piece = QByteArrayView(response).sliced(from, to - from);
        from = to;
        // feed may take only part of a piece and return how many bytes it used. So the rest of the
        // piece is fed again until it is used up.
        while (!piece.isEmpty()) {
            const qsizetype used = reader.feed(piece, &read.body);
            // When the reader takes nothing, it is done or failed, and the rest of the piece is
            // dropped. This is how bytes after a complete Content-Length body are left unread.
            if (used == 0)
                break;
            piece = piece.sliced(used);
        }
    }
    // finish tells the reader the peer has closed. This ends a body read until the close, or turns
    // an unfinished response into a failure.
    if (closed)
        reader.finish();
    read.state = reader.state();
    read.status = reader.status();
    read.error = reader.error();
    return read;
}

} // namespace

// Each slot with a _data partner runs once per row that the partner adds. The slots without one
// check their cases directly.
class TestUpdateRules : public QObject
{
    Q_OBJECT
private slots:
    void versionComparison_data();
    void versionComparison();
    void manifestValidity_data();
    void manifestValidity();
    void manifestDefaults();
    void releaseNotes_data();
    void releaseNotes();
    void shownTexts_data();
    void shownTexts();
    void silentArguments_data();
    void silentArguments();
    void signatureForms();
    void powerShellQuoting_data();
    void powerShellQuoting();
    void windowsArgumentQuoting_data();
    void windowsArgumentQuoting();
    void powerShellCommandText();
    void shellLaunchPassesValuesAsParameters();
    void httpResponseInPieces_data();
    void httpResponseInPieces();
    void httpContentEncoding_data();
    void httpContentEncoding();
};

// The rows show the comparison rules: each run of digits is a number, and text around and between
// the runs is ignored. Missing parts count as zero, and a part too long to hold counts as 0.
void TestUpdateRules::versionComparison_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");
    QTest::newRow("equal") << "5.8.2" << "5.8.2" << 0;
    // Parts compare as numbers, not text: 10 beats 9, though "10" < "9" as strings.
    QTest::newRow("two-digit part") << "5.8.10" << "5.8.9" << 1;
    // Parts are compared left to right and the first difference decides. The minor part 9 against
    // 8 settles it before 99 is reached.
    QTest::newRow("minor beats long patch") << "5.9" << "5.8.99" << 1;
    QTest::newRow("older") << "5.8.1" << "5.8.2" << -1;
    QTest::newRow("trailing zero part") << "5.8.2.0" << "5.8.2" << 0;
    QTest::newRow("extra part") << "5.8.2.1" << "5.8.2" << 1;
    QTest::newRow("prefix text") << "release-5.10" << "5.9.3" << 1;
    QTest::newRow("v prefix and suffix") << "v5.8.3-beta" << "5.8.2" << 1;
    // Text with no digits has no parts, so it compares equal to "0".
    QTest::newRow("no digits") << "latest" << "0" << 0;
    QTest::newRow("part too long counts as 0") << "5.99999999999999999999999" << "5.0" << 0;
    // Repeated separators do not create empty parts; "5..8__3" reads as 5, 8, 3.
    QTest::newRow("runs of separators") << "5..8__3" << "5.8.3" << 0;
}

void TestUpdateRules::versionComparison()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    QCOMPARE(LanUpdateService::compareVersions(a, b), expected);
    // Swapping the arguments must negate the result, so each row also checks the comparison in the
    // other direction.
    QCOMPARE(LanUpdateService::compareVersions(b, a), -expected);
}

void TestUpdateRules::manifestValidity_data()
{
    QTest::addColumn<QByteArray>("body");
    // The expected ParseError travels as an int because the enum is not registered for QTest data
    // columns.
    QTest::addColumn<int>("expected"); // UpdateManifestRules::ParseError
    // This is the value parse leaves in manifest.sha256, normalized where the input had groups or
    // capitals. It is kept even when the manifest is rejected as incomplete.
    QTest::addColumn<QString>("sha256");

    // 64 hexadecimal digits, the length of a SHA-256 digest written in hex.
    const QString hex = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    const auto doc = [](const QString &installer, const QString &sha) {
        return QStringLiteral(R"({"version":"5.9.0","installer":"%1","sha256":"%2"})").arg(installer, sha).toUtf8();
    };
    const int none = int(UpdateManifestRules::ParseError::None);
    const int incomplete = int(UpdateManifestRules::ParseError::Incomplete);
    const int invalid = int(UpdateManifestRules::ParseError::InvalidJson);

    QTest::newRow("plain") << doc("Setup.exe", hex) << none << hex;
    // The grouped form writes eight upper-case groups of eight digits. A colon follows the groups
    // at i = 8, 24, 40 and 56, and a blank follows those at 0, 16, 32 and 48, including one after
    // the last group. Parsing must drop the separators and lower-case the digits to give hex.
    QString grouped;
    for (int i = 0; i < 64; i += 8)
        grouped += hex.mid(i, 8).toUpper() + (i % 16 ? QStringLiteral(":") : QStringLiteral(" "));
    QTest::newRow("upper case in groups") << doc("Setup.exe", grouped) << none << hex;
    // Exactly 64 digits are required: one short or one over is incomplete. The value is stored as
    // given, not padded or cut.
    QTest::newRow("63 digits") << doc("Setup.exe", hex.left(63)) << incomplete << hex.left(63);
    QTest::newRow("65 digits") << doc("Setup.exe", hex + QLatin1Char('0')) << incomplete << hex + QLatin1Char('0');
    // The next rows refuse installer names that could leave the updates folder or name something
    // other than a plain file there.
    QTest::newRow("dot dot") << doc("..Setup.exe", hex) << incomplete << hex;
    // Two dots anywhere in the name, not only where they climb.
    QTest::newRow("two dots before the extension") << doc("Setup..exe", hex) << incomplete << hex;
    QTest::newRow("two dots in the stem") << doc("Set..up.exe", hex) << incomplete << hex;
    QTest::newRow("two dots at the end") << doc("Setup.exe..", hex) << incomplete << hex;
    QTest::newRow("dots apart") << doc("Setup.5.9.exe", hex) << none << hex;
    QTest::newRow("slash") << doc("sub/Setup.exe", hex) << incomplete << hex;
    // The C++ literal holds two backslashes, which JSON decodes to one, so the installer name
    // contains a single backslash.
    QTest::newRow("backslash") << doc(QStringLiteral("sub\\\\Setup.exe"), hex) << incomplete << hex;
    QTest::newRow("no installer") << doc(QString(), hex) << incomplete << hex;
    // The update log's own name is refused in any case and with trailing dots or blanks, which
    // Windows drops from a file name. A longer name that merely starts with it is accepted.
    QTest::newRow("the update log") << doc("update.log", hex) << incomplete << hex;
    QTest::newRow("the update log in capitals") << doc("Update.LOG", hex) << incomplete << hex;
    QTest::newRow("the update log with a trailing dot") << doc("update.log.", hex) << incomplete << hex;
    QTest::newRow("trailing blank and dot") << doc("update.log\\u0020.", hex) << incomplete << hex;
    QTest::newRow("a log of another name") << doc("update.log.exe", hex) << none << hex;
    // A colon is refused, whether it would read as a drive or as a data stream.
    QTest::newRow("drive or data stream") << doc("C:Setup.exe", hex) << incomplete << hex;
    // Windows device names are refused with or without an extension. A name that only contains
    // one, like console, is a plain file.
    QTest::newRow("device name") << doc("NUL", hex) << incomplete << hex;
    QTest::newRow("device name with extension") << doc("com1.exe", hex) << incomplete << hex;
    QTest::newRow("a name holding con") << doc("console.exe", hex) << none << hex;
    // Device names as Windows reads them: any case, with an extension, with
    // blanks before the extension; COM and LPT with the superscripts one to three.
    QTest::newRow("device name, blank before the extension") << doc("nul .txt", hex) << incomplete << hex;
    QTest::newRow("device name, blanks and two extensions") << doc("Com1  .tar.gz", hex) << incomplete << hex;
    QTest::newRow("COM superscript one") << doc("COM¹", hex) << incomplete << hex;
    QTest::newRow("com superscript two with extension") << doc("com².exe", hex) << incomplete << hex;
    QTest::newRow("LPT superscript three") << doc("LPT³.txt", hex) << incomplete << hex;
    QTest::newRow("lpt superscript one, blank, extension") << doc("lpt¹ .exe", hex) << incomplete << hex;
    QTest::newRow("COM superscript with a trailing dot") << doc("COM³.", hex) << incomplete << hex;
    QTest::newRow("CONIN$") << doc("CONIN$", hex) << incomplete << hex;
    QTest::newRow("conout$ with extension") << doc("conout$.exe", hex) << incomplete << hex;
    QTest::newRow("Conin$ with a trailing blank") << doc("Conin$ ", hex) << incomplete << hex;
    QTest::newRow("CONOUT$, blank before the extension") << doc("CONOUT$ .log", hex) << incomplete << hex;
    // Only the digits and superscripts one to three after COM or LPT make a device. A two-digit
    // number or superscript four is an ordinary name.
    QTest::newRow("COM with two digits is a file") << doc("COM10.exe", hex) << none << hex;
    QTest::newRow("COM with superscript four is a file") << doc("COM⁴.exe", hex) << none << hex;
    QTest::newRow("conin without the dollar is a file") << doc("conin.exe", hex) << none << hex;
    // The device name must be the whole stem, so CONIN$ followed by more letters is a file.
    QTest::newRow("a name that starts with a device name") << doc("CONIN$Setup.exe", hex) << none << hex;
    // Square brackets are refused; PowerShell reads them as wildcard ranges in paths not taken
    // literally.
    QTest::newRow("opening bracket") << doc("Setup[1.exe", hex) << incomplete << hex;
    QTest::newRow("closing bracket") << doc("Setup]1.exe", hex) << incomplete << hex;
    QTest::newRow("bracketed range") << doc("Setup-[0-9].exe", hex) << incomplete << hex;
    // Control characters, line breaks and Unicode formatting characters such as the direction
    // override and the line separator are refused. They change how the name is shown or read.
    QTest::newRow("control character") << doc("Setup\\u0007.exe", hex) << incomplete << hex;
    QTest::newRow("line break") << doc("Setup\\n.exe", hex) << incomplete << hex;
    QTest::newRow("direction override") << doc("Setup\\u202Eexe.scr", hex) << incomplete << hex;
    QTest::newRow("line separator") << doc("Setup\\u2028.exe", hex) << incomplete << hex;
    QTest::newRow("wildcard") << doc("Setup*.exe", hex) << incomplete << hex;
    QTest::newRow("only a dot") << doc(".", hex) << incomplete << hex;
    // Non-ASCII letters, blanks and dots that are apart are allowed.
    QTest::newRow("chinese name") << doc("上位机安装包 5.9.exe", hex) << none << hex;
    // A version of only blanks is trimmed to nothing and counts as missing.
    QTest::newRow("blank version")
        << QStringLiteral(R"({"version":"  ","installer":"a.exe","sha256":"%1"})").arg(hex).toUtf8() << incomplete
        << hex;
    // The silent arguments: a control character makes the manifest incomplete.
    const auto withArgs = [&hex](const char *args) {
        return QStringLiteral(R"({"version":"5.9.0","installer":"a.exe","sha256":"%1","silentArgs":"%2"})")
            .arg(hex, QString::fromUtf8(args))
            .toUtf8();
    };
    QTest::newRow("arguments with a NUL") << withArgs(R"(/VERYSILENT\u0000/DIR=C:\\x)") << incomplete << hex;
    QTest::newRow("arguments ending in a NUL") << withArgs(R"(/VERYSILENT\u0000)") << incomplete << hex;
    QTest::newRow("arguments with a line break") << withArgs(R"(/VERYSILENT\n/NORESTART)") << incomplete << hex;
    QTest::newRow("arguments with a tab") << withArgs(R"(/VERYSILENT\t/NORESTART)") << incomplete << hex;
    QTest::newRow("arguments with an escape") << withArgs(R"(/VERYSILENT \u001b[2J)") << incomplete << hex;
    QTest::newRow("arguments with DEL") << withArgs(R"(/VERYSILENT\u007f)") << incomplete << hex;
    // C1 controls such as U+0085 count as control characters too, not only ASCII ones.
    QTest::newRow("arguments with a C1 control") << withArgs(R"(/VERYSILENT\u0085)") << incomplete << hex;
    // Quotes, leading and trailing blanks and non-ASCII text are all allowed; only control
    // characters are refused.
    QTest::newRow("arguments with quotes, blanks and non-ASCII")
        << withArgs(R"( /VERYSILENT  \"/LOG=C:\\日志 1.log\" )") << none << hex;
    QTest::newRow("empty arguments") << withArgs("") << none << hex;
    // Truncated JSON and a top-level array both fail as InvalidJson, since the manifest must be a
    // JSON object. The digest column is unused for these rows.
    QTest::newRow("not json") << QByteArray("{\"version\": ") << invalid << QString();
    QTest::newRow("array") << QByteArray("[1, 2]") << invalid << QString();
}

void TestUpdateRules::manifestValidity()
{
    QFETCH(QByteArray, body);
    QFETCH(int, expected);
    QFETCH(QString, sha256);
    UpdateManifest manifest;
    QString detail;
    QCOMPARE(int(UpdateManifestRules::parse(body, &manifest, &detail)), expected);
    // An InvalidJson result must also fill detail. Every other result must leave the digest as the
    // row expects, including incomplete manifests.
    if (expected == int(UpdateManifestRules::ParseError::InvalidJson))
        QVERIFY(!detail.isEmpty());
    else
        QCOMPARE(manifest.sha256, sha256);
}

void TestUpdateRules::manifestDefaults()
{
    const QByteArray hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    UpdateManifest manifest;
    // The blanks around the version and installer are trimmed, while the digest is taken as is.
    QCOMPARE(UpdateManifestRules::parse(R"({"version":" 5.9.0 ","installer":" Setup.exe ","sha256":")" + hex + "\"}",
                                        &manifest),
             UpdateManifestRules::ParseError::None);
    QCOMPARE(manifest.version, QStringLiteral("5.9.0"));
    QCOMPARE(manifest.installer, QStringLiteral("Setup.exe"));
    // With no silentArgs, the default silent installer switches are used.
    QCOMPARE(manifest.silentArgs, QStringLiteral("/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"));
    // An absent size is -1, meaning unknown.
    QCOMPARE(manifest.size, int64_t(-1));
    // With no notes key, the fixed default notes text is used.
    QCOMPARE(manifest.releaseNotes, QStringLiteral("未填写更新内容"));

    // silentArgs: used unchanged when a string, the default otherwise; size truncated toward zero.
    QCOMPARE(UpdateManifestRules::parse(R"({"version":"5.9","installer":"a.exe","sha256":")" + hex
                                            + R"(","silentArgs":"  /SILENT ","size":123456.9})",
                                        &manifest),
             UpdateManifestRules::ParseError::None);
    // A string silentArgs is kept byte for byte, with no trimming, unlike the version and
    // installer.
    QCOMPARE(manifest.silentArgs, QStringLiteral("  /SILENT "));
    // 123456.9 is truncated toward zero to 123456, not rounded.
    QCOMPARE(manifest.size, int64_t(123456));
    QCOMPARE(UpdateManifestRules::parse(R"({"version":"5.9","installer":"a.exe","sha256":")" + hex
                                            + R"(","silentArgs":7,"size":"99"})",
                                        &manifest),
             UpdateManifestRules::ParseError::None);
    // A number for silentArgs gives the default switches, and a size written as a string gives -1.
    // Only the JSON types decide, not whether the text looks numeric.
    QCOMPARE(manifest.silentArgs, QStringLiteral("/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"));
    QCOMPARE(manifest.size, int64_t(-1));
    QCOMPARE(UpdateManifestRules::parse(R"({"version":"5.9","installer":"a.exe","sha256":")" + hex
                                            + R"(","size":1e40})",
                                        &manifest),
             UpdateManifestRules::ParseError::None);
    // 1e40 cannot fit a 64-bit integer, so the size falls back to -1 instead of overflowing.
    QCOMPARE(manifest.size, int64_t(-1));
}

// Notes come from the first of a fixed list of keys that yields non-blank text. The rows show
// releaseNotes comes before changelog, changelog before changes, and description before the
// Chinese key. A blank string, a number, or an array or object with nothing usable passes to the
// next key.
void TestUpdateRules::releaseNotes_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<QString>("expected");
    QTest::newRow("string trimmed") << QByteArray(R"("releaseNotes":"  修复升级超时 \n")") << "修复升级超时";
    // Array items are trimmed, blank items are dropped, and each remaining item becomes a line
    // starting with "• ".
    QTest::newRow("empty string, then changelog array")
        << QByteArray(R"("releaseNotes":"","changelog":["first"," ","third"])") << "• first\n• third";
    QTest::newRow("array of non-strings gives nothing, next key")
        << QByteArray(R"("changelog":[1,{"a":"b"}],"changes":"next")") << "next";
    // Object members come out in name order with their values trimmed, and blank values are
    // dropped. So zeta, alpha, mid gives alpha then zeta.
    QTest::newRow("object in name order")
        << QByteArray(R"("notes":{"zeta":"last","alpha":" first ","mid":""})") << "• alpha: first\n• zeta: last";
    QTest::newRow("description") << QByteArray(R"("description":"desc")") << "desc";
    QTest::newRow("chinese key last") << QByteArray(R"("更新内容":"中文说明","description":" ")") << "中文说明";
    // The fixed key order decides, not where the keys appear in the file.
    QTest::newRow("order of keys wins over order in the file")
        << QByteArray(R"("description":"later","releaseNotes":"first")") << "first";
    // A number is no text, and no other key follows, so the default notes text is used.
    QTest::newRow("number gives nothing") << QByteArray(R"("releaseNotes":5)") << "未填写更新内容";
    QTest::newRow("none") << QByteArray() << "未填写更新内容";
}

void TestUpdateRules::releaseNotes()
{
    QFETCH(QByteArray, members);
    QFETCH(QString, expected);
    QByteArray body = R"({"version":"5.9","installer":"a.exe","sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")";
    // The comma is added only when there are members to add, so an empty row still yields valid
    // JSON.
    if (!members.isEmpty())
        body += ',' + members;
    body += '}';
    UpdateManifest manifest;
    QCOMPARE(UpdateManifestRules::parse(body, &manifest), UpdateManifestRules::ParseError::None);
    QCOMPARE(manifest.releaseNotes, expected);
}

void TestUpdateRules::shownTexts_data()
{
    // What the dialog shows and the log writes of the server's texts: a
    // version of at most 64 characters, notes of at most 4000 whose lines
    // are broken after at most 400 (at the last blank in the second half).
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("shownVersion");
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("shownNotes");
    // Exactly 400 characters, the line limit, so this line is left unbroken.
    const QString word400 = QString(400, QLatin1Char('w'));
    const QString x = QString(300, QLatin1Char('x'));
    const QString y = QString(150, QLatin1Char('y'));
    QTest::newRow("short texts stay") << "5.9.0" << "5.9.0" << "• 修复\n\n• 新增" << "• 修复\n\n• 新增";
    QTest::newRow("64 characters stay") << QString(64, QLatin1Char('9')) << QString(64, QLatin1Char('9')) << word400
                                        << word400;
    // "6." and 299998 sevens make 300000 characters. Only the first 64 are kept, followed by the
    // cut marker for the original length.
    QTest::newRow("a longer version is cut")
        << QStringLiteral("6.") + QString(299998, QLatin1Char('7'))
        << QStringLiteral("6.") + QString(62, QLatin1Char('7')) + cutMarker(300000) << "" << "";
    // 300 x, a blank and 150 y make 451 characters. The last blank within the first 400 is at
    // index 300, which is in the second half, so it is replaced by a line break and the blank
    // itself is not kept.
    QTest::newRow("a long line broken at its last blank")
        << "5.9" << "5.9" << x + QLatin1Char(' ') + y << x + QLatin1Char('\n') + y;
    // With no blank, 402 w are broken after exactly 400 characters.
    QTest::newRow("a long word broken at 400")
        << "5.9" << "5.9" << word400 + QStringLiteral("ww") << word400 + QStringLiteral("\nww");
    // The only blank is at index 1, in the first half, so it is not used. The line is broken at
    // 400 characters, after "a " and 398 w, and the blank stays.
    QTest::newRow("a blank in the first half is not taken")
        << "5.9" << "5.9" << QStringLiteral("a ") + word400 << QStringLiteral("a ") + QString(398, QLatin1Char('w'))
               + QStringLiteral("\nww");
    // 399 z and an emoji of two UTF-16 units make 401 units. Breaking at 400 would split the
    // surrogate pair, so the break comes before it, after 399.
    QTest::newRow("a pair is not split")
        << "5.9" << "5.9" << QString(399, QLatin1Char('z')) + QString::fromUcs4(U"\U0001F600")
        << QString(399, QLatin1Char('z')) + QStringLiteral("\n") + QString::fromUcs4(U"\U0001F600");
    // Notes are cut at 4000 characters, which the line rule turns into ten lines of 400. The
    // marker then gives the original million-character length.
    QString million(1000000, QLatin1Char('m'));
    QString shownMillion;
    for (int i = 0; i < 10; ++i)
        shownMillion += (i ? QStringLiteral("\n") : QString()) + QString(400, QLatin1Char('m'));
    QTest::newRow("a million characters in one line")
        << "5.9" << "5.9" << million << shownMillion + cutMarker(1000000);
}

void TestUpdateRules::shownTexts()
{
    QFETCH(QString, version);
    QFETCH(QString, shownVersion);
    QFETCH(QString, notes);
    QFETCH(QString, shownNotes);
    QCOMPARE(UpdateManifestRules::shownVersion(version), shownVersion);
    // Both the version and the notes are checked in every row; rows about one of them leave the
    // other one short or empty.
    QCOMPARE(UpdateManifestRules::shownReleaseNotes(notes), shownNotes);
}

// These rules differ from the Windows reading: a backslash never escapes, an empty quote pair adds
// no argument, and line breaks also separate arguments.
void TestUpdateRules::silentArguments_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("default") << "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"
                             << QStringList{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
    QTest::newRow("quoted path with a blank") << R"(/VERYSILENT "/LOG=C:\Program Files\a b.log")"
                                              << QStringList{"/VERYSILENT", R"(/LOG=C:\Program Files\a b.log)"};
    QTest::newRow("runs of white space") << "  /A \t\n /B  " << QStringList{"/A", "/B"};
    QTest::newRow("empty quotes add nothing") << R"(/A "" /B)" << QStringList{"/A", "/B"};
    // Quotes may open and close in the middle of an argument; the parts on both sides join into
    // one argument.
    QTest::newRow("quote in the middle") << R"(/DIR="C:\x y"\z)" << QStringList{R"(/DIR=C:\x y\z)"};
    // An unclosed quote keeps its blanks up to the end and ends the last argument there.
    QTest::newRow("unclosed quote runs to the end") << R"(/A "b c)" << QStringList{"/A", "b c"};
    // The backslash is literal and the quote after it opens quoting. So a\"b c" becomes one
    // argument, a\b c.
    QTest::newRow("no escape character") << R"(a\"b c")" << QStringList{R"(a\b c)"};
    QTest::newRow("empty") << "" << QStringList{};
}

void TestUpdateRules::silentArguments()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QCOMPARE(LanUpdateService::splitArguments(text), expected);
}

void TestUpdateRules::signatureForms()
{
    TestSigner signer;
    QVERIFY(signer.isValid());
    // The key decodes from its raw base64 form and from its DER base64 form, with surrounding
    // white space, to the same raw key.
    const QByteArray key = UpdateSignature::decodePublicKey(signer.publicKeyBase64());
    QCOMPARE(key, signer.rawPublicKey());
    QCOMPARE(UpdateSignature::decodePublicKey(QStringLiteral("  ") + signer.publicKeyDerBase64() + QStringLiteral("\n")),
             key);
    // Empty text, text that is not base64, and base64 of the wrong length all give an empty key.
    // Callers can test only for empty.
    QVERIFY(UpdateSignature::decodePublicKey(QString()).isEmpty());
    QVERIFY(UpdateSignature::decodePublicKey(QStringLiteral("not base64 !")).isEmpty());
    QVERIFY(UpdateSignature::decodePublicKey(QString::fromLatin1(QByteArray(31, 'k').toBase64())).isEmpty());

    const QByteArray document = R"({"version":"5.9.0"})";
    const QByteArray signature = signer.sign(document);
    // Signatures are always 64 bytes. decodeSignature returns 64 raw bytes unchanged and trims
    // line ends from base64 text.
    QCOMPARE(signature.size(), 64);
    QCOMPARE(UpdateSignature::decodeSignature(signature), signature);
    QCOMPARE(UpdateSignature::decodeSignature(signature.toBase64() + "\r\n"), signature);
    // Base64 wrapped into lines, as `openssl base64` writes it.
    const QByteArray text = signature.toBase64();
    QString error;
    // The base64 text is split after 64 characters with a line break inside it and one at the end.
    // Decoding must ignore both, and no error may be set on success.
    QCOMPARE(UpdateSignature::decodeSignature(text.left(64) + "\n" + text.mid(64) + "\n", &error), signature);
    QVERIFY(error.isEmpty());
    // 63 raw bytes are neither a signature nor base64. Base64 of 63 bytes gets its own message, so
    // the two failures can be told apart.
    QVERIFY(UpdateSignature::decodeSignature(signature.left(63), &error).isEmpty());
    QCOMPARE(error, QStringLiteral("neither 64 bytes nor base64 text"));
    QVERIFY(UpdateSignature::decodeSignature(signature.left(63).toBase64(), &error).isEmpty());
    QCOMPARE(error, QStringLiteral("base64 text of 63 bytes, not 64"));
    // A public key given in lines is read the same.
    const QString derKey = signer.publicKeyDerBase64();
    // Line breaks inside the DER base64 are skipped, just as in a signature.
    QCOMPARE(UpdateSignature::decodePublicKey(derKey.left(20) + QStringLiteral("\r\n") + derKey.mid(20)), key);

    QVERIFY(UpdateSignature::verify(document, signature, key));
    QByteArray altered = document;
    // Changing one byte of the signed document must make verification fail.
    altered[3] = 'V';
    QVERIFY(!UpdateSignature::verify(altered, signature, key));
    QByteArray flipped = signature;
    // Flipping a single bit of the signature must fail as well.
    flipped[10] = char(flipped[10] ^ 0x01);
    QVERIFY(!UpdateSignature::verify(document, flipped, key));
    TestSigner other;
    QVERIFY(!UpdateSignature::verify(document, signature, other.rawPublicKey()));
    // An empty signature or an empty key never verifies.
    QVERIFY(!UpdateSignature::verify(document, QByteArray(), key));
    QVERIFY(!UpdateSignature::verify(document, signature, QByteArray()));
}

// The texts are built to end a literal early, or to be expanded, if quoting were not complete.
void TestUpdateRules::powerShellQuoting_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain path") << R"(C:\Users\a\AppData\Local\updates\Setup.exe)";
    QTest::newRow("apostrophe") << "O'Brien";
    // Without doubled apostrophes, this text would close the literal and run a command.
    QTest::newRow("closing and a command") << "x'; Remove-Item -Recurse C:\\; '";
    // PowerShell takes these typographic quotes as single quotes, so each must be doubled like an
    // apostrophe.
    QTest::newRow("typographic quotes") << QString::fromUtf8("x\u2019; calc; \u2018y\u201A\u201B");
    // Inside single quotes, PowerShell expands no variables, subexpressions or backtick escapes,
    // so this text must come back unchanged.
    QTest::newRow("variables and subexpressions") << "$env:TEMP $(calc) `n @(1) ${x}";
    QTest::newRow("double quotes and separators") << "\"a\" | b & c ; d > e";
    QTest::newRow("only quotes") << "''''";
    QTest::newRow("empty") << "";
    QTest::newRow("line breaks") << "a\nb\r\nc";
}

void TestUpdateRules::powerShellQuoting()
{
    QFETCH(QString, text);
    const QString quoted = LanUpdateService::powerShellQuote(text);
    // The quoting must use the ASCII apostrophe at both ends, whatever quote characters the text
    // holds.
    QVERIFY(quoted.startsWith(QLatin1Char('\'')) && quoted.endsWith(QLatin1Char('\'')));
    // PowerShell reads back exactly the text, and the literal ends where the quoting does.
    const auto [value, length] = readPowerShellLiteral(quoted);
    QCOMPARE(value, text);
    // A length equal to the quoted size means the literal closes at the last character, so nothing
    // after it could run.
    QCOMPARE(length, quoted.size());
    if (text == QLatin1String("O'Brien"))
        QCOMPARE(quoted, QStringLiteral("'O''Brien'"));
}

// An argument is quoted only when it holds a blank, a tab or a double quote, or when it is empty.
// Otherwise it is returned as is.
void TestUpdateRules::windowsArgumentQuoting_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain switch") << "/VERYSILENT" << "/VERYSILENT";
    QTest::newRow("path without blanks") << R"(/DIR=C:\Velmarix)" << R"(/DIR=C:\Velmarix)";
    QTest::newRow("path with a blank") << R"(/LOG=C:\Program Files\x.log)" << R"("/LOG=C:\Program Files\x.log")";
    // Inside quotes, a trailing backslash is doubled so it does not escape the closing quote.
    QTest::newRow("trailing backslash with a blank") << R"(/DIR=C:\Program Files\)" << R"("/DIR=C:\Program Files\\")";
    // An unquoted argument needs no doubling, because no closing quote follows its backslash.
    QTest::newRow("trailing backslash alone stays") << R"(/DIR=C:\)" << R"(/DIR=C:\)";
    QTest::newRow("inner quote") << R"(a"b)" << R"("a\"b")";
    // The backslash before the quote is doubled, and the quote itself is escaped with one more
    // backslash, making three.
    QTest::newRow("backslash before an inner quote") << R"(a\"b)" << R"("a\\\"b")";
    // Backslashes that are not before a quote keep their count even inside quotes.
    QTest::newRow("backslashes inside stay") << R"(a\\b c)" << R"("a\\b c")";
    QTest::newRow("tab") << "a\tb" << "\"a\tb\"";
    // An empty argument becomes "", so it still counts as one argument instead of vanishing.
    QTest::newRow("empty") << "" << R"("")";
    QTest::newRow("only a quote") << R"(")" << R"("\"")";
    // The single quote has no meaning in Windows argument reading.
    QTest::newRow("single quote needs none") << "O'Brien" << "O'Brien";
}

void TestUpdateRules::windowsArgumentQuoting()
{
    QFETCH(QString, argument);
    QFETCH(QString, quoted);
    QCOMPARE(Platform::windowsArgumentQuote(argument), quoted);
    // Between others on one command line, it is read back whole and exactly.
    const QStringList line{QStringLiteral("/VERYSILENT"), argument, QStringLiteral("/FORCECLOSEAPPLICATIONS")};
    QStringList joined;
    for (const QString &item : line)
        joined << Platform::windowsArgumentQuote(item);
    // The joined line is read with the same rules the installer's C runtime uses and must give
    // back the three arguments exactly.
    QCOMPARE(readWindowsCommandLine(joined.join(QLatin1Char(' '))), line);
}

void TestUpdateRules::powerShellCommandText()
{
    const QStringList arguments = LanUpdateService::splitArguments(R"(/VERYSILENT "/LOG=C:\Program Files\a b.log")")
                                + QStringList{"/FORCECLOSEAPPLICATIONS", R"(/DIR=C:\Program Files\Velmarix)"};
    // The split gives two arguments, one of them a quoted log path, and two more are added, making
    // four.
    QCOMPARE(arguments.size(), 4);
    // The application's folder holds brackets: the test of its path takes it literally.
    const QString command = Platform::powerShellInstallerCommand(
        QStringLiteral("C:/Users/O'Brien/AppData/Local/Velmarix/D9IvevadEdav/updates/Setup.exe"), arguments,
        QStringLiteral("C:/Program Files/Velmarix [x64]/VelmarixHost.exe"));
    // Each argument is first quoted for Windows, then wrapped as a PowerShell literal. The paths
    // are PowerShell literals with the apostrophe doubled. The installer runs with -Wait, and the
    // application starts only if its path still exists afterwards.
    QCOMPARE(command,
             QStringLiteral("$installer='C:/Users/O''Brien/AppData/Local/Velmarix/D9IvevadEdav/updates/Setup.exe'; "
                            "$app='C:/Program Files/Velmarix [x64]/VelmarixHost.exe'; "
                            R"($args=@('/VERYSILENT', '"/LOG=C:\Program Files\a b.log"', '/FORCECLOSEAPPLICATIONS', )"
                            R"('"/DIR=C:\Program Files\Velmarix"'); )"
                            "Start-Process -FilePath $installer -ArgumentList $args -Wait; "
                            "if (Test-Path -LiteralPath $app) { Start-Process -FilePath $app }"));
}

void TestUpdateRules::shellLaunchPassesValuesAsParameters()
{
    // The values hold a command substitution and both quote kinds, which a shell would read if
    // they were part of the script text.
    const QStringList arguments{"/VERYSILENT", "$(reboot)", "a'b\"c", "/FORCECLOSEAPPLICATIONS"};
    const Platform::InstallerLaunch launch =
        Platform::installerLaunch(QStringLiteral("/cache/updates/Setup $(x).run"), arguments,
                                  QStringLiteral("/opt/velmarix/VelmarixHost"));
#ifdef Q_OS_WIN
    // Windows goes through PowerShell, and the fixed options come before -Command.
    QCOMPARE(launch.program, QStringLiteral("powershell.exe"));
    QCOMPARE(launch.arguments.mid(0, 6), (QStringList{"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle",
                                                      "Hidden", "-Command"}));
#else
    QCOMPARE(launch.program, QStringLiteral("/bin/sh"));
    QCOMPARE(launch.shellName, QStringLiteral("sh"));
    // The script is fixed: no value is part of it; the values follow as parameters.
    QCOMPARE(launch.arguments.value(0), QStringLiteral("-c"));
    QCOMPARE(launch.arguments.value(1), Platform::shellInstallerScript());
    const QStringList parameters = QStringList{"/cache/updates/Setup $(x).run", "/opt/velmarix/VelmarixHost"}
                                 + arguments;
    // sh -c takes the word after the script as $0, so index 2 is not compared. The parameters
    // start at index 3: the installer path, the application path, then each argument unchanged.
    QCOMPARE(launch.arguments.mid(3), parameters);
#endif
}

void TestUpdateRules::httpResponseInPieces_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("statusOnly");
    QTest::addColumn<bool>("closed"); // the connection ends after the bytes
    // For rows where status is -1, the status is not checked, as these failures have no status to
    // report.
    QTest::addColumn<int>("state");   // HttpResponseReader::State
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");

    const int done = int(HttpResponseReader::State::Done);
    const int failed = int(HttpResponseReader::State::Failed);
    const int body = int(HttpResponseReader::State::Body);
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // 150 header lines, more than the 100-line bound.
    QByteArray manyLines = ok;
    for (int i = 0; i < 150; ++i)
        manyLines += "X-Line-" + QByteArray::number(i) + ": value\r\n";
    // One chunk and the last chunk, then 150 trailer lines. The trailer has no ending, and its
    // lines count toward the same 100-line bound.
    QByteArray manyTrailers = chunked + "5\r\nhello\r\n0\r\n";
    for (int i = 0; i < 150; ++i)
        manyTrailers += "X-Trailer: t\r\n";

    QTest::newRow("with a length") << ok + "Content-Length: 5\r\n\r\nhello" << false << false << done << 200
                                   << QByteArray("hello") << QString();
    // Bytes after the Content-Length body are left unread, and the reader still finishes.
    QTest::newRow("with a length, more after it") << ok + "Content-Length: 5\r\n\r\nhello, more" << false << false
                                                  << done << 200 << QByteArray("hello") << QString();
    // A list that repeats the same length is accepted as that length.
    QTest::newRow("the same length twice") << ok + "Content-Length: 5, 5\r\n\r\nhello" << false << false << done
                                           << 200 << QByteArray("hello") << QString();
    QTest::newRow("empty, with a length") << ok + "Content-Length: 0\r\n\r\n" << false << false << done << 200
                                          << QByteArray() << QString();
    // A chunk extension after ";" is ignored, and the trailer field after the last chunk is read
    // and passed over.
    QTest::newRow("chunked, an extension and a trailer")
        << chunked + "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n" << false << false << done
        << 200 << QByteArray("hello world") << QString();
    // Bare line feeds end lines, the coding name is matched in any case, and the hex size A means
    // 10 bytes.
    QTest::newRow("chunked, line feeds only, upper-case size")
        << ok + "Transfer-Encoding: Chunked\n\nA\n0123456789\n0\n\n" << false << false << done << 200
        << QByteArray("0123456789") << QString();
    // With neither length nor chunking, the body runs until the close. Only the close makes it
    // Done; while still open, it stays in Body.
    QTest::newRow("until the close") << ok + "Content-Type: text/plain\r\n\r\nhello" << false << true << done << 200
                                     << QByteArray("hello") << QString();
    QTest::newRow("until the close, still open") << ok + "\r\nhel" << false << false << body << 200
                                                 << QByteArray("hel") << QString();
    // A 1xx interim answer is skipped, and the final answer that follows is read.
    QTest::newRow("an interim answer first") << "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi"
                                             << false << false << done << 200 << QByteArray("hi") << QString();
    // A 204 has no body whatever Content-Length says.
    QTest::newRow("no body with 204") << QByteArray("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n") << false << false
                                      << done << 204 << QByteArray() << QString();
    // A header line starting with a blank continues the previous one and is not a new field.
    QTest::newRow("a folded header line") << ok + "X-Long: a\r\n  b\r\nContent-Length: 1\r\n\r\nz" << false << false
                                          << done << 200 << QByteArray("z") << QString();
    // HTTP/1.0 and a status line without a reason phrase are accepted.
    QTest::newRow("HTTP/1.0, no reason") << QByteArray("HTTP/1.0 404\r\n\r\ngone") << false << true << done << 404
                                         << QByteArray("gone") << QString();
    // In status-only mode, the reader is done once the final status line is in. The header that
    // follows is never read, however long it is.
    QTest::newRow("status only") << ok + "X-Flood: never ends" << true << false << done << 200 << QByteArray()
                                 << QString();
    QTest::newRow("status only, after an interim answer")
        << QByteArray("HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 503 Busy\r\n") << true << false << done << 503
        << QByteArray() << QString();

    // The status line has no end within 1024 bytes, so the read fails. The status stays 0 because
    // it was never parsed.
    QTest::newRow("a status line without end") << "HTTP/1.1 200 " + QByteArray(2000, 'x') << false << false << failed
                                               << 0 << QByteArray() << QStringLiteral("status line longer than 1024 bytes");
    QTest::newRow("a status line without end, status only")
        << "HTTP/1.1 200 " + QByteArray(2000, 'x') << true << false << failed << 0 << QByteArray()
        << QStringLiteral("status line longer than 1024 bytes");
    QTest::newRow("header lines without end") << manyLines << false << false << failed << 200 << QByteArray()
                                              << QStringLiteral("response header of more than 100 lines");
    // A single header line of 70000 bytes passes the header-size bound before any line count is
    // reached.
    QTest::newRow("one header line without end") << ok + "X-Endless: " + QByteArray(70000, 'e') << false << false
                                                 << failed << 200 << QByteArray()
                                                 << QStringLiteral("response header larger than 65536 bytes");
    QByteArray interims;
    for (int i = 0; i < 150; ++i)
        interims += "HTTP/1.1 100 Continue\r\n\r\n";
    // Interim answers count toward the same 100-line bound as header lines, so an endless run of
    // them fails too. The status is the last one seen.
    QTest::newRow("interim answers without end") << interims << false << false << failed << 100 << QByteArray()
                                                 << QStringLiteral("response header of more than 100 lines");
    QTest::newRow("a chunk size line without end") << chunked + "5;" + QByteArray(2000, 'x') << false << false
                                                   << failed << 200 << QByteArray()
                                                   << QStringLiteral("chunk size line longer than 1024 bytes");
    // The body read before the trailer is kept even though the trailer fails the line bound.
    QTest::newRow("trailer lines without end") << manyTrailers << false << false << failed << 200
                                               << QByteArray("hello") << QStringLiteral("response header of more than 100 lines");
    // A malformed status line leaves no status worth comparing, so -1 skips that check.
    QTest::newRow("not a status line") << QByteArray("HTTX/1.1 200 OK\r\n\r\n") << false << false << failed << -1
                                       << QByteArray() << QStringLiteral("malformed status line");
    QTest::newRow("a status code of two digits") << QByteArray("HTTP/1.1 20 OK\r\n\r\n") << false << false << failed
                                                 << -1 << QByteArray() << QStringLiteral("malformed status line");
    QTest::newRow("a header line without a colon") << ok + "no colon\r\n\r\n" << false << false << failed << 200
                                                   << QByteArray() << QStringLiteral("malformed header line");
    QTest::newRow("a blank before the colon") << ok + "Content-Length : 1\r\n\r\nz" << false << false << failed << 200
                                              << QByteArray() << QStringLiteral("malformed header line");
    QTest::newRow("a chunk size that is none") << chunked + "zz\r\nhello\r\n0\r\n\r\n" << false << false << failed
                                               << 200 << QByteArray() << QStringLiteral("malformed chunk size line");
    // Data longer than its chunk size is not followed by a line end, so the body is malformed
    // after the first five bytes.
    QTest::newRow("more chunk data than its size") << chunked + "5\r\nhelloX\r\n0\r\n\r\n" << false << false
                                                   << failed << 200 << QByteArray("hello") << QStringLiteral("malformed chunked body");
    // Only "chunked" alone is accepted, and the error quotes the whole value.
    QTest::newRow("a transfer coding other than chunked")
        << ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" << false << false << failed << 200
        << QByteArray() << QStringLiteral("unsupported transfer encoding: gzip, chunked");
    // Differing lengths, whether in one field or in two, are refused, and the error shows them
    // joined.
    QTest::newRow("two lengths") << ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" << false << false
                                 << failed << 200 << QByteArray() << QStringLiteral("invalid Content-Length: 5, 6");
    // A sign before the length is refused; only plain digits are accepted.
    QTest::newRow("a signed length") << ok + "Content-Length: +5\r\n\r\nhello" << false << false << failed << 200
                                     << QByteArray() << QStringLiteral("invalid Content-Length: +5");

    QTest::newRow("closed without an answer") << QByteArray() << false << true << failed << 0 << QByteArray()
                                              << QStringLiteral("connection closed without an answer");
    QTest::newRow("closed in the head") << ok + "Content-Len" << false << true << failed << 200 << QByteArray()
                                        << QStringLiteral("connection closed before the response header ended");
    // Closing three bytes into a five-byte body reports how far it got.
    QTest::newRow("closed before the length") << ok + "Content-Length: 5\r\n\r\nhel" << false << true << failed
                                              << 200 << QByteArray("hel") << QStringLiteral("incomplete response: 3 of 5 bytes");
    // Five bytes of the first chunk and three of the second make the 8 bytes reported.
    QTest::newRow("closed in a chunk") << chunked + "5\r\nhello\r\n6\r\n wo" << false << true << failed << 200
                                       << QByteArray("hello wo")
                                       << QStringLiteral("incomplete response: chunked body cut short after 8 bytes");
    // The last chunk arrived, but the blank line ending the trailer did not, so the body counts as
    // cut short.
    QTest::newRow("closed before the trailer ended") << chunked + "5\r\nhello\r\n0\r\n" << false << true << failed
                                                     << 200 << QByteArray("hello")
                                                     << QStringLiteral("incomplete response: chunked body cut short after 5 bytes");
}

// Every response is read the same whole, a byte at a time, and cut in two at
// every place (a connection hands bytes over in pieces cut anywhere).
void TestUpdateRules::httpResponseInPieces()
{
    QFETCH(QByteArray, response);
    QFETCH(bool, statusOnly);
    QFETCH(bool, closed);
    QFETCH(int, state);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);

    // The empty cut list stands for the whole response in one piece.
    QList<QList<qsizetype>> cuttings{{}};
    QList<qsizetype> everyByte;
    // Cuts at each offset from 1 to size-1 give one-byte pieces.
    for (qsizetype at = 1; at < response.size(); ++at)
        everyByte << at;
    cuttings << everyByte;
    // Splits in two are tried only for responses up to 512 bytes. The long rows of 2000 to 70000
    // bytes would otherwise need that many full reads each.
    if (response.size() <= 512) {
        for (qsizetype at = 1; at < response.size(); ++at)
            cuttings << QList<qsizetype>{at};
    }
    for (const QList<qsizetype> &cuts : std::as_const(cuttings)) {
        const ReadResponse read = readInPieces(response, cuts, statusOnly, closed);
        // The label names the cutting that failed, so a message shows whether the whole, a single
        // cut or one-byte pieces went wrong.
        const QByteArray where = cuts.isEmpty()      ? QByteArray("whole")
                               : cuts.size() == 1 ? "cut at " + QByteArray::number(cuts.first())
                                                  : QByteArray::number(cuts.size() + 1) + " pieces";
        QVERIFY2(int(read.state) == state, where.constData());
        // The actual error goes into the message, which makes a changed wording easy to see.
        QVERIFY2(read.error == error, qPrintable(read.error + QStringLiteral(", ") + QString::fromLatin1(where)));
        QVERIFY2(read.body == body, where.constData());
        if (status >= 0)
            QVERIFY2(read.status == status, where.constData());
    }
}

// Identity in any case and with blanks, and an empty value, count as no encoding. Other values
// come back as sent, with field names matched in any case. Several fields join with ", ", identity
// included. Values over 64 characters are cut to 64 and followed by "...".
void TestUpdateRules::httpContentEncoding_data()
{
    QTest::addColumn<QByteArray>("fields"); // the header lines
    QTest::addColumn<QString>("encoding");  // what contentEncoding() gives

    QTest::newRow("none") << QByteArray() << QString();
    QTest::newRow("identity") << QByteArray("Content-Encoding: identity\r\n") << QString();
    QTest::newRow("identity, upper case") << QByteArray("Content-Encoding: IDENTITY \r\n") << QString();
    QTest::newRow("empty") << QByteArray("Content-Encoding:\r\n") << QString();
    QTest::newRow("gzip") << QByteArray("Content-Encoding: gzip\r\n") << QStringLiteral("gzip");
    QTest::newRow("one that nothing expands") << QByteArray("content-encoding: x-velmarix\r\n") << QStringLiteral("x-velmarix");
    QTest::newRow("identity, then gzip in a second field")
        << QByteArray("Content-Encoding: identity\r\nContent-Encoding: gzip\r\n") << QStringLiteral("identity, gzip");
    QTest::newRow("a long value, shortened") << "Content-Encoding: " + QByteArray(100, 'z') + "\r\n"
                                             << QString(64, QLatin1Char('z')) + QStringLiteral("...");
}

void TestUpdateRules::httpContentEncoding()
{
    QFETCH(QByteArray, fields);
    QFETCH(QString, encoding);
    HttpResponseReader reader;
    QByteArray body;
    // The header ends with Content-Length 2 but sends no body bytes, so the reader stops in Body
    // with the whole header read.
    const QByteArray response = "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\n";
    // The whole header must be taken in one call, since nothing past it was offered.
    QCOMPARE(reader.feed(response, &body), response.size());
    QCOMPARE(reader.state(), HttpResponseReader::State::Body);
    QCOMPARE(reader.contentEncoding(), encoding);
    QCOMPARE(reader.contentLength(), qint64(2));
    // Header lookup ignores case: the lower-case name finds the Content-Length field.
    QCOMPARE(reader.header("content-length"), QByteArray("2"));
}

// The tests need no GUI, so a core application object is enough to run them.
QTEST_GUILESS_MAIN(TestUpdateRules)
#include "test_update_rules.moc"
