// The file a recording appends its rows to: every record in the file whole
// or not at all, and a refused write reported with the system's reason, on a
// device that takes nothing (/dev/full) and on a file the system lets grow
// only so far (a disk that fills up in the middle of a row).

#include "foundation/RecordFile.h"
#include "tests/common/FileSizeLimit.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

namespace {

const QByteArray kHeader("time,value\n");

QByteArray row(int n)
{
    return QByteArrayLiteral("2024-05-01T10:00:00.000,") + QByteArray::number(n).rightJustified(6, '0') + '\n';
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class TestRecordFile : public QObject
{
    Q_OBJECT

private slots:
    void recordsAreAppended()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("rows.csv"));
        RecordFile file;
        QVERIFY(file.open(path, RecordFile::Open::Truncate));
        QVERIFY(file.write(kHeader));
        QVERIFY(file.write(row(1)));
        // Each record is in the file as soon as it is written.
        QCOMPARE(contents(path), kHeader + row(1));
        file.close();
        QVERIFY(!file.isOpen());
        QVERIFY(file.open(path, RecordFile::Open::Append));
        QVERIFY(file.write(row(2)));
        file.close();
        QCOMPARE(contents(path), kHeader + row(1) + row(2));
        QVERIFY(file.open(path, RecordFile::Open::Truncate));
        file.close();
        QCOMPARE(contents(path), QByteArray());
    }

    void aFileThatCannotBeOpenedSaysWhy()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("taken.csv")));
        RecordFile file;
        QVERIFY(!file.open(dir.filePath(QStringLiteral("taken.csv")), RecordFile::Open::Truncate));
        QVERIFY(!file.isOpen());
        QVERIFY(!file.errorString().isEmpty());
        QVERIFY(!file.write(row(1)));
    }

    // room: bytes the system still takes after the header; -1 for a device
    // that takes none (/dev/full).
    void aRefusedRecordIsNotLeftCut_data()
    {
        QTest::addColumn<int>("room");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("rowsKept");
        QTest::newRow("full device") << -1 << ENOSPC << 0;
        QTest::newRow("full before a row") << 0 << EFBIG << 0;
        QTest::newRow("full in the middle of a row") << 10 << EFBIG << 0;
        QTest::newRow("full in the middle of the third row") << 2 * int(row(0).size()) + 7 << EFBIG << 2;
    }
    void aRefusedRecordIsNotLeftCut()
    {
        QFETCH(int, room);
        QFETCH(int, error);
        QFETCH(int, rowsKept);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("rows.csv"));
        if (room < 0) {
            path = dir.filePath(QStringLiteral("full.csv"));
            QVERIFY(QFile::link(QStringLiteral("/dev/full"), path));
        }
        RecordFile file;
        QVERIFY(file.open(path, RecordFile::Open::Truncate));
        int written = 0;
        bool refused = false;
        {
            FileSizeLimit limit(rlim_t(kHeader.size() + qMax(0, room)));
            QVERIFY(limit.held());
            if (room >= 0)
                QVERIFY(file.write(kHeader));
            for (int n = 0; n < 5 && !refused; ++n) {
                refused = !file.write(row(n));
                written += refused ? 0 : 1;
            }
        }
        QVERIFY(refused);
        QCOMPARE(written, rowsKept);
        // The system's reason, not Qt's "Unknown error" of a write taken in part.
        QCOMPARE(file.errorString(), qt_error_string(error));
        QVERIFY(!file.isOpen());
        QVERIFY(!file.write(row(9))); // nothing more goes to a failed file
        if (room < 0)
            return;
        QByteArray whole = kHeader;
        for (int n = 0; n < rowsKept; ++n)
            whole += row(n);
        QCOMPARE(contents(path), whole);
    }
};

QTEST_GUILESS_MAIN(TestRecordFile)
#include "test_record_file.moc"
