#pragma once
// Small helpers shared by the tests.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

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

} // namespace TestSupport
