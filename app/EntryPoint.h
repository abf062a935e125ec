#pragma once
#include <QStringList>

// The program's start-up sequence: capture log, platform environment,
// application object and identity, command line, settings, harness
// configurations, then one unattended job or the window. Returns the exit code.
int velmarixMain(int argc, char *argv[]);

// The exit code with which the window asks for a fresh instance of the program.
inline constexpr int kRestartExitCode = 931;

// The exit code of a command line that selects no job where no window can
// open (no display), as of a malformed command line.
inline constexpr int kNoWindowExitCode = 1;

// The arguments a restarted instance gets: those after the program itself.
QStringList restartArguments(const QStringList &applicationArguments);
