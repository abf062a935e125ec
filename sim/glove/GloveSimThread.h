#pragma once
// Runs a GloveSimulator on a thread of its own, so a test can block its own
// thread on the port (as the program's workers do) while the glove answers.
// Settings and switches are changed through call(), which runs on the
// simulator's thread and returns when done; the record can be read from any
// thread.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimThreadHolds.h"

#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QThread;

class GloveSimThread
{
public:
    GloveSimThread();
    ~GloveSimThread();

    GloveSimThread(const GloveSimThread &) = delete;
    GloveSimThread &operator=(const GloveSimThread &) = delete;

    // Opens the port <portDir>/<name> on the simulator's thread.
    bool open(const QString &portDir, const QString &name, QString *error = nullptr);

    // Runs f on the simulator's thread and waits for it, once the glove has
    // taken in whatever programs have written to the port so far
    // (readWaitingInput): a glove a busy machine held reads late, and what f
    // sets or reads (a pass-through target, a board's state) then follows
    // what programs sent before it, as it would on an idle machine.
    void call(const std::function<void(GloveSimulator &)> &f);
    // Runs read on the simulator's thread and returns what it gave, to be
    // judged on the caller's thread (a test's check that fails on the
    // simulator's thread does not end the test).
    template <typename Read>
    auto fetch(Read read) -> decltype(read(std::declval<GloveSimulator &>()))
    {
        decltype(read(std::declval<GloveSimulator &>())) value{};
        call([&](GloveSimulator &sim) { value = read(sim); });
        return value;
    }

    // The record, once the glove has taken in whatever programs have written
    // to the port so far (readWaitingInput): what a program sent just before
    // (the frames of a close, the last of a run) is in it even when a busy
    // machine held the glove, which then reads it late.
    SimRecord &record();
    // Returns once the glove has taken in whatever programs have written to
    // the port so far.
    void readWaitingInput();
    // Clears the record after taking in whatever programs have written to
    // the port so far: bytes that wait for the simulator's thread to read
    // them (a port closed just before, on a busy machine) never land in the
    // cleared record.
    void clearRecord();
    QString linkPath();

    // A busy machine: the simulator's thread is held now and then as the
    // pattern says, until the holds end (endHolds) or the simulator does.
    void holdNowAndThen(const SimThreadHolds::Pattern &pattern);
    void endHolds();
    // Holds that have run to their end since holdNowAndThen.
    int holdsDone() const;
    // Holds that overlapped the time from fromUs to toUs (SimClock): whether
    // a wait the program ended, or a resend, came of the busy machine.
    int holdsDuring(qint64 fromUs, qint64 toUs) const;
    // The holds that overlapped that time, each from its start to its end
    // (one running now ends now), in order.
    std::vector<std::pair<qint64, qint64>> holdsBetween(qint64 fromUs, qint64 toUs) const;

private:
    QThread *m_thread = nullptr;
    GloveSimulator *m_sim = nullptr;
    std::unique_ptr<SimThreadHolds> m_holds;
};
