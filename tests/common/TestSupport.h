#pragma once
// Small helpers shared by the tests.

#include "foundation/Watchdog.h" // ::runWithWatchdog bounds a test's blocking work too

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace TestSupport {

// The source and build trees (set by ctest for every test).
QString sourceDir();
QString binaryDir();

// The built program.
QString velmarixExecutable();

struct ProcessResult
{
    bool finished = false; // false: it did not end within the time limit and was killed
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Runs a program to its end or until timeoutMs, in workingDir (empty: the
// current one), with the given environment (empty: the test's own).
ProcessResult runProcess(const QString &program, const QStringList &arguments, int timeoutMs,
                         const QString &workingDir = QString(),
                         const QProcessEnvironment &environment = QProcessEnvironment());

// Standard output as lines (a last line end does not make an empty line).
QStringList outputLines(const ProcessResult &result);

// An unattended job's end: it finished with code, printed something, and the
// log file (when logPath is given) holds exactly what it printed. Says what
// differed (qWarning) when not.
bool jobEndedAs(const ProcessResult &result, int code, const QString &logPath = QString());

// A copy of the built program in dir, with appQml as qml/App.qml beside it
// (the program prefers that file to its embedded one). Empty on failure.
QString installProgramWithMainQml(const QString &dir, const QByteArray &appQml);

// The whole file as UTF-8 text; empty when it cannot be read.
QString readTextFile(const QString &path);

// Makes a file of size zero bytes at path by setting its length, so that it
// takes no room on the disk however large it is. False when it could not.
bool writeSparseFile(const QString &path, qint64 size);

// Whether every one of lines stands in texts, in this order (others may come
// between them).
bool containsInOrder(const QStringList &texts, const QStringList &lines);

// Makes a ".firmware" package at path with the fixture tool: a demo image of
// imageBytes bytes after prefixBlocks 16-byte blocks, under the key (64
// hexadecimal digits). False when the tool failed.
bool makeFirmwarePackage(const QString &path, const char *keyHex, int imageBytes, int prefixBlocks = 0);

// The same in the GD-series form: a demo image of imageBytes bytes (a
// multiple of 4), its whole 16-byte blocks enciphered and a tail of 4, 8 or
// 12 bytes stored as it is. *regionCrc (when given) receives the CRC-32 the
// tool reports for the 102400-byte region.
bool makeGdFirmwarePackage(const QString &path, const char *keyHex, int imageBytes, quint32 *regionCrc = nullptr);

} // namespace TestSupport
