/*
 * Runs the built program and its firmware tool as child processes for tests and checks what they
 * leave behind. runProcess starts a program with its input from the null device and its two output
 * streams going to files in a temporary folder of its own. It waits for the program to end, or
 * kills it at the time limit, and reads both files back into a ProcessResult. outputLines,
 * jobEndedAs and the firmware makers only read such a result. The tree paths come from the
 * VMX_SOURCE_DIR and VMX_BINARY_DIR environment variables.
 */
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace TestSupport {

QString sourceDir()
{
    return qEnvironmentVariable("VMX_SOURCE_DIR");
}

QString binaryDir()
{
    return qEnvironmentVariable("VMX_BINARY_DIR");
}

QString velmarixExecutable()
{
    return binaryDir() + QStringLiteral("/bin/VelmarixHost");
}

ProcessResult runProcess(const QString &program, const QStringList &arguments, int timeoutMs,
                         const QString &workingDir, const QProcessEnvironment &environment)
{
    // If the start fails within 10 s, the result keeps its defaults: not finished, exit code -1
    // and no output.
    ProcessResult result;
    // Output goes through files, not pipes: a detached child the program
    // starts (its restart) must not hold our end of a pipe open.
    QTemporaryDir outputDir;
    const QString outPath = outputDir.filePath(QStringLiteral("stdout"));
    const QString errPath = outputDir.filePath(QStringLiteral("stderr"));
    // Reads whatever the files hold at that moment. It runs after a kill too, so a timed-out run
    // still carries its partial output.
    auto readOutput = [&] {
        QFile out(outPath);
        if (out.open(QIODevice::ReadOnly))
            result.standardOutput = out.readAll();
        QFile err(errPath);
        if (err.open(QIODevice::ReadOnly))
            result.standardError = err.readAll();
    };
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(outPath);
    process.setStandardErrorFile(errPath);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return result;
    // On time-out the process is killed and given up to 5 s to be reaped before its files are
    // read; finished stays false.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        readOutput();
        return result;
    }
    // A crash also counts as not finished, though its exit code is still stored.
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    readOutput();
    return result;
}

QString installProgramWithMainQml(const QString &dir, const QByteArray &appQml)
{
    const QString exe = dir + QStringLiteral("/VelmarixHost");
    // QFile::copy does not overwrite, so an existing VelmarixHost in dir makes this fail with an
    // empty result.
    if (!QFile::copy(velmarixExecutable(), exe))
        return QString();
    QDir(dir).mkdir(QStringLiteral("qml"));
    QFile qml(dir + QStringLiteral("/qml/App.qml"));
    if (!qml.open(QIODevice::WriteOnly))
        return QString();
    qml.write(appQml);
    return exe;
}

QString readTextFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool writeSparseFile(const QString &path, qint64 size)
{
    QFile file(path);
    // Opening WriteOnly truncates the file, and resize then extends it to size, e.g. 0 bytes grown
    // to 4 GiB without writing them.
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

bool containsInOrder(const QStringList &texts, const QStringList &lines)
{
    qsizetype from = 0;
    for (const QString &line : lines) {
        const qsizetype at = texts.indexOf(line, from);
        if (at < 0)
            return false;
        // Searching resumes past each match, so one text cannot stand for two lines: the lines
        // {"a", "a"} need two "a" entries in texts.
        from = at + 1;
    }
    return true;
}

QStringList outputLines(const ProcessResult &result)
{
    QString text = QString::fromUtf8(result.standardOutput);
    // Only one trailing line end is dropped: "a\nb\n" gives {"a", "b"}, "a\n\n" gives {"a", ""},
    // and "" or "\n" gives an empty list.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

bool jobEndedAs(const ProcessResult &result, int code, const QString &logPath)
{
    const QString out = QString::fromUtf8(result.standardOutput);
    if (!result.finished || result.exitCode != code) {
        qWarning("finished %d, exit %d, expected %d\n%s\n%s", int(result.finished), result.exitCode, code,
                 qPrintable(out), result.standardError.constData());
        return false;
    }
    // The log must equal standard output byte for byte once both are read as UTF-8.
    if (!logPath.isEmpty() && readTextFile(logPath) != out) {
        qWarning("the log file differs from standard output");
        return false;
    }
    // A job that printed nothing fails even with the expected code.
    return !out.isEmpty();
}

bool makeFirmwarePackage(const QString &path, const char *keyHex, int imageBytes, int prefixBlocks)
{
    const ProcessResult made = runProcess(binaryDir() + QStringLiteral("/bin/velmarix-make-firmware"),
                                          {QStringLiteral("--key"), QString::fromLatin1(keyHex),
                                           QStringLiteral("--prefix-blocks"), QString::number(prefixBlocks),
                                           QStringLiteral("--demo-image"), QString::number(imageBytes), path},
                                          30000);
    return made.finished && made.exitCode == 0;
}

bool makeGdFirmwarePackage(const QString &path, const char *keyHex, int imageBytes, quint32 *regionCrc)
{
    const ProcessResult made = runProcess(binaryDir() + QStringLiteral("/bin/velmarix-make-firmware"),
                                          {QStringLiteral("--key"), QString::fromLatin1(keyHex), QStringLiteral("--gd"),
                                           QStringLiteral("--demo-image"), QString::number(imageBytes), path},
                                          30000);
    if (!made.finished || made.exitCode != 0)
        return false;
    if (regionCrc) {
        // "<output> size=<n> offset=<n> crc=0x<8 hex digits>"
        const int at = made.standardOutput.lastIndexOf("crc=0x");
        bool ok = false;
        *regionCrc = at < 0 ? 0 : made.standardOutput.mid(at + 6, 8).toUInt(&ok, 16);
        return ok;
    }
    return true;
}

} // namespace TestSupport
