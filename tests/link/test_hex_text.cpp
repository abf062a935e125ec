// Bytes as hexadecimal pairs: the one routine behind the samples, previews
// and console lines.

#include "link/HexText.h"

#include <QtTest>

class TestHexText : public QObject
{
    Q_OBJECT
private slots:
    void pairs_data();
    void pairs();
};

// Each row gives the bytes, the byte limit, the mark appended when bytes are cut, the case, and
// the expected text; a limit of -1 keeps all three bytes of the first two rows.
void TestHexText::pairs_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QString>("moreMark");
    QTest::addColumn<bool>("lower");
    QTest::addColumn<QString>("text");
    const QString more = QStringLiteral(" ...");
    // Forty-eight "0F" pairs joined by single blanks, with no blank at either end: the text every
    // row that stops at 48 bytes expects.
    const QString pairs48 = QStringList(48, QStringLiteral("0F")).join(QLatin1Char(' '));
    QTest::newRow("upper case, all") << QByteArray("\x00\xab\x5A", 3) << -1 << QString() << false << "00 AB 5A";
    QTest::newRow("lower case") << QByteArray("\xAA\x55\x01", 3) << -1 << QString() << true << "aa 55 01";
    QTest::newRow("empty") << QByteArray() << 48 << more << false << "";
    QTest::newRow("cut to 48, no mark") << QByteArray(60, '\x0F') << 48 << QString() << false << pairs48;
    QTest::newRow("exactly 48: nothing left out") << QByteArray(48, '\x0F') << 48 << more << false << pairs48;
    // The mark is added only when a byte was left out, and its own leading blank is the only
    // separator before it.
    QTest::newRow("49: marked") << QByteArray(49, '\x0F') << 48 << more << false << pairs48 + more;
    QTest::newRow("limit 0") << QByteArray("\x01", 1) << 0 << more << false << more;
}

void TestHexText::pairs()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, maxBytes);
    QFETCH(QString, moreMark);
    QFETCH(bool, lower);
    QTEST(hexPairs(bytes, maxBytes, moreMark, lower ? HexCase::Lower : HexCase::Upper), "text");
}

QTEST_GUILESS_MAIN(TestHexText)
#include "test_hex_text.moc"
