#pragma once
#include "app/CommandLine.h"

// Runs the unattended job that the command line chose (never Window) on the
// main thread and returns the process exit code. Runner jobs get their log
// file opened here first: a self-test whose log file does not open ends with
// 7 without running; the BLE data probe runs without one.
int runUnattendedJob(CliJob job, const CommandLine &commandLine);

// The default log-file name (beginning with "/") and the log-file option of
// a runner job, or empty texts for a job that opens its own log.
struct RunnerLogFile
{
    QString option;
    QString defaultFileName;
};
RunnerLogFile runnerLogFile(CliJob job);
