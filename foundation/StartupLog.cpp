#include "foundation/StartupLog.h"

#include "foundation/PrintableText.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <cstdlib>

namespace {

QMutex &handlerMutex()
{
    static QMutex mutex;
    return mutex;
}

// Guarded by handlerMutex(): the published capture file, or null.
QFile *g_captureFile = nullptr;
QtMessageHandler g_previousHandler = nullptr;

const char *levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtWarningMsg:
        return "WARN";
    case QtCriticalMsg:
        return "CRIT";
    case QtFatalMsg:
        return "FATAL";
    case QtInfoMsg:
        return "INFO";
    }
    return "DEBUG";
}

} // namespace

namespace StartupLog {

QString formatLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QString line = QStringLiteral("[%1] %2").arg(QLatin1String(levelWord(type)), message);
    if (context.file && *context.file)
        line += QStringLiteral(" (%1:%2)").arg(QString::fromUtf8(context.file), QString::number(context.line));
    return line;
}

bool open(const QString &dir)
{
    // No working folder (it was deleted: the path comes back empty): no
    // capture log, rather than one in the file system's root.
    if (dir.trimmed().isEmpty())
        return false;
    auto *file = new QFile(dir + QStringLiteral("/startup_capture.log"));
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        delete file;
        return false;
    }
    {
        QMutexLocker lock(&handlerMutex());
        delete g_captureFile;
        g_captureFile = file;
    }
    QtMessageHandler previous = qInstallMessageHandler(startupMessageHandler);
    if (previous != startupMessageHandler)
        g_previousHandler = previous;
    return true;
}

void close()
{
    QFile *file = nullptr;
    {
        QMutexLocker lock(&handlerMutex());
        file = g_captureFile;
        g_captureFile = nullptr;
    }
    if (!file)
        return;
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
    file->close();
    delete file;
}

QString currentPath()
{
    QMutexLocker lock(&handlerMutex());
    return g_captureFile ? g_captureFile->fileName() : QString();
}

} // namespace StartupLog

void startupMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A message may carry what a device or a file said: one message is one
    // line, bounded and with its line feeds and other control characters
    // shown escaped (printableLine), as every log line is, so no text can
    // start a line of its own.
    const QByteArray line = StartupLog::formatLine(type, context, printableLine(message)).toUtf8() + '\n';
    {
        QMutexLocker lock(&handlerMutex());
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
        if (g_captureFile && g_captureFile->isOpen()) {
            g_captureFile->write(line);
            g_captureFile->flush();
        }
    }
    if (type == QtFatalMsg)
        std::abort();
}
