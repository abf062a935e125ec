// Numbers from outside the program: the baud rate every page, job and
// console reads from a text.

#include "foundation/NumberText.h"

#include <QtTest>

// Checks readBaudRate against a table where each row gives a text and the int expected from it,
// with 0 standing for a refusal. QtTest runs baudRates once for each row that baudRates_data adds,
// and compares the call's result with that row's baud column.
class TestNumberText : public QObject
{
    Q_OBJECT
private slots:
    void baudRates_data();
    void baudRates();
};

void TestNumberText::baudRates_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("baud"); // 0: not a baud rate

    QTest::newRow("plain") << "921600" << 921600;
    QTest::newRow("smallest") << "1" << 1;
    QTest::newRow("blanks around") << "  115200 " << 115200;
    QTest::newRow("tab and line feed around") << "\t9600\n" << 9600;
    QTest::newRow("plus sign") << "+9600" << 9600;
    // A leading zero does not switch the reading to octal, so "09600" reads as 9600, and a 0x
    // prefix is refused rather than read as 16.
    QTest::newRow("leading zero, still decimal") << "09600" << 9600;
    QTest::newRow("largest int") << "2147483647" << 2147483647;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("plus zero") << "+0" << 0;
    QTest::newRow("minus one") << "-1" << 0;
    QTest::newRow("minus zero") << "-0" << 0;
    QTest::newRow("hexadecimal") << "0x10" << 0;
    // 2147483647 is accepted and 2147483648 is refused, so a value past int is expected as 0
    // rather than wrapped.
    QTest::newRow("past int") << "2147483648" << 0;
    QTest::newRow("past 32 bits") << "4294967297" << 0;
    QTest::newRow("past 64 bits") << "99999999999999999999999" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("blanks only") << "   " << 0;
    QTest::newRow("sign only") << "+" << 0;
    QTest::newRow("two signs") << "++9600" << 0;
    QTest::newRow("blank after the sign") << "+ 9600" << 0;
    QTest::newRow("unit after") << "9600 baud" << 0;
    QTest::newRow("blank inside") << "96 00" << 0;
    QTest::newRow("digit separator") << "9,600" << 0;
    QTest::newRow("fraction") << "9600.0" << 0;
    QTest::newRow("exponent") << "96e2" << 0;
    QTest::newRow("full-width digits") << QStringLiteral("９６００") << 0;
    // The explicit length keeps the NUL inside the QString, so these rows expect any text holding
    // a NUL to be refused, whatever follows it.
    QTest::newRow("NUL and more digits") << QString::fromLatin1("9600\0" "00", 7) << 0;
    QTest::newRow("NUL at the end") << QString::fromLatin1("9600\0", 5) << 0;
}

void TestNumberText::baudRates()
{
    QFETCH(QString, text);
    QTEST(readBaudRate(text), "baud");
}

QTEST_GUILESS_MAIN(TestNumberText)
#include "test_number_text.moc"
