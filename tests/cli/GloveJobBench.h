#pragma once
// The unattended jobs that talk to a glove run as the built program against
// the simulated glove in the test's process, which the program finds through
// the port folder. runGloveJob runs the program for one job; BoardJobTest is
// the test object of the parameter, local calibration export and
// device-information jobs: each of its test functions gets a glove of its own
// on COM7 in a folder of its own.

#include "sim/glove/GloveSimThread.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/TestSupport.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The bound of one job's whole run, in ms.
inline constexpr int kGloveJobMs = 120000;

// Runs the built program with these arguments in workingDir, without a
// display.
TestSupport::ProcessResult runGloveJob(const QStringList &arguments, const QString &workingDir,
                                       int timeoutMs = kGloveJobMs);

// The most memory any program this test has run (and seen end) held at
// once, in MiB: the peak of the largest of them so far.
qint64 largestJobPeakMiB();

// A sparse file of size bytes at path (it takes no room on the disc, but
// whoever reads it reads size bytes); false when it could not be made.
bool makeSparseFile(const QString &path, qint64 size);

class BoardJobTest : public QObject
{
    Q_OBJECT
protected:
    static const QString kPort; // where the glove answers
    static const QString kBaud;

    // The program run in the test's folder.
    TestSupport::ProcessResult run(const QStringList &arguments, int timeoutMs = kGloveJobMs);
    // The parameter record of pass-through target mode, exported into
    // folder as the parameter page would; its path, empty on failure.
    QString exportParamFile(int mode, const QString &folder);
    // The glove's local calibration records exported into folder as the
    // export page would; empty, or what went wrong.
    QString exportLocalReference(const QString &folder);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<GlovePorts> m_ports;
    std::unique_ptr<GloveSimThread> m_glove;

    // What init does: the folder and the glove. A test object with an init
    // of its own calls it first and stops when the test has failed.
    void setUpGlove();

private slots:
    void init();
    void cleanup();
};
