#pragma once
// The simulated glove's thread held up now and then, as on a busy machine:
// from a thread of its own, a sleep of holdMs runs on the glove's thread
// (GloveSimThread::call), then pauseMs later the next. Meanwhile the glove
// reads and sends nothing; what it owes goes out afterwards. The holds end
// when this object is destroyed, which waits for the last one.

#include "sim/glove/GloveSimThread.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class SimThreadHolds
{
public:
    explicit SimThreadHolds(GloveSimThread &glove, int holdMs = 300, int pauseMs = 200)
        : m_thread([this, &glove, holdMs, pauseMs] {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_stop) {
                lock.unlock();
                hold(glove, holdMs);
                lock.lock();
                m_wake.wait_for(lock, std::chrono::milliseconds(pauseMs), [this] { return m_stop; });
            }
        })
    {
    }

    ~SimThreadHolds()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    SimThreadHolds(const SimThreadHolds &) = delete;
    SimThreadHolds &operator=(const SimThreadHolds &) = delete;

    // Holds that have ended so far.
    int holds() const { return m_holds; }

private:
    void hold(GloveSimThread &glove, int holdMs)
    {
        glove.call([holdMs](GloveSimulator &) { QThread::msleep(ulong(holdMs)); });
        ++m_holds;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<int> m_holds{0};
    std::thread m_thread; // last: it starts once the members it uses exist
};
