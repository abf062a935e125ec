#pragma once
// The start-up capture log: every Qt message of the process, from the first
// step of main to the last, goes to standard error and to
// "startup_capture.log" in the working directory, one line a message (its
// control characters shown escaped).

#include <QString>
#include <QtGlobal>

class QMessageLogContext;

namespace StartupLog {

// "[LEVEL] message" plus " (file:line)" when the context names a source file.
QString formatLine(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Opens <dir>/startup_capture.log (truncated) and, only if it opened, installs
// startupMessageHandler. Returns whether the file is open. An empty dir (the
// working folder is gone) opens nothing.
bool open(const QString &dir);

// Unpublishes the file (no message reaches it afterwards), restores the
// previous handler and closes the file.
void close();

// The path of the open capture file, or empty.
QString currentPath();

} // namespace StartupLog

// The process-wide message handler. Calls from several threads are serialised.
void startupMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
