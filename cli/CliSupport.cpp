/*
 * Shared helpers for the unattended jobs. They write report lines to standard output and an
 * optional log file, build and open the job's log path, and read option values, time-outs and
 * environment numbers as decimal text. They also pick a PCAN channel label from the detected list.
 */
#include "cli/CliSupport.h"

#include "foundation/PrintableText.h"
#include "link/ListEntryName.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>

void writeCliLogLine(const QString &line, QFile *logFile)
{
    // The line end is appended after printableLine, so it is the only line feed in the bytes.
    const QByteArray bytes = printableLine(line).toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
    if (logFile && logFile->isOpen()) {
        logFile->write(bytes);
        logFile->flush();
    }
}

QString cliLogFilePath(const QString &optionValue, const QString &defaultFileName)
{
    const QString path = optionValue.trimmed();
    if (!path.isEmpty())
        return path;
    return QCoreApplication::applicationDirPath() + defaultFileName;
}

bool openCliLogFile(QFile &file, const QString &path)
{
    // The result of mkpath is ignored; a folder that could not be made shows up as open()
    // returning false.
    QDir().mkpath(QFileInfo(path).absolutePath());
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
}

QString rawArgumentValue(const QString &name, const QString &defaultValue, const QStringList &arguments)
{
    const QString key = QStringLiteral("--") + name;
    const QString keyWithValue = key + QLatin1Char('=');
    // Element 0 is skipped as the program name. For example, {"app","--port","COM3"} gives "COM3"
    // and {"app","--port"} gives "".
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == key)
            return i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
        if (argument.startsWith(keyWithValue))
            return argument.mid(keyWithValue.size());
    }
    return defaultValue;
}

int rawArgumentInt(const QString &name, int defaultValue, const QStringList &arguments)
{
    bool ok = false;
    const int value = rawArgumentValue(name, QString(), arguments).trimmed().toInt(&ok, 10);
    return ok ? value : defaultValue;
}

int envIntWithFloor(const char *variableName, int defaultValue, int floor)
{
    if (!qEnvironmentVariableIsSet(variableName))
        return defaultValue;
    bool ok = false;
    const int value = qEnvironmentVariable(variableName).trimmed().toInt(&ok, 10);
    if (!ok)
        return defaultValue;
    // A set number below floor is raised to it. For example, "-5" with floor 0 gives 0.
    return qMax(value, floor);
}

QString selectPcanChannel(const QStringList &channelLabels, const QString &requested)
{
    const QString request = requested.trimmed();
    if (request.isEmpty() || request.compare(QStringLiteral("auto"), Qt::CaseInsensitive) == 0)
        return channelLabels.isEmpty() ? QString() : channelLabels.first();
    for (const QString &label : channelLabels) {
        // The match is made against listEntryName(label), but the whole label is returned.
        if (listEntryName(label).compare(request, Qt::CaseInsensitive) == 0)
            return label;
    }
    return request;
}

int cliTimeoutMs(const QString &text, int defaultMs)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    // "0" or "abc" gives defaultMs; " 250 " gives 250.
    return ok && value >= 1 ? value : defaultMs;
}

void makeJobDeadline(QTimer &timer)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
}
