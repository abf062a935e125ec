#pragma once
// Holds one thread of this process where a busy machine holds it: in its wait
// for something to read from a port, until the test lets it go. The thread is
// stopped by a signal whose handler waits for the release; the wait the
// signal cut short then ends as timed out once its time has passed (Qt's
// waits count their time again), so the thread carries on as one the machine
// gave no time, and finds whatever reached the port meanwhile unread.
//
// The thread is held only while /proc shows it blocked in a wait for input
// alone (one descriptor polled for reading, with a time-out): the waits for
// an answer, not the waits for written bytes (which poll for writing too)
// nor the looks at the line (which wait no time). Linux only, as the tests'
// pseudo-terminals are.
//
//     ThreadHold hold;                          // made on the thread to hold
//     ... on another thread, once the step's answer is awaited:
//     QString why;
//     if (hold.holdInReadWait(10000, &why)) {
//         ... the device answers; hold.readable() once it is in the port ...
//         hold.release();
//     }

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

class ThreadHold
{
public:
    // The thread that makes it is the one to hold.
    ThreadHold()
        : m_thread(::pthread_self())
        , m_tid(long(::syscall(SYS_gettid)))
    {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = &ThreadHold::holdHere;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(kSignal, &action, &m_previous);
    }
    ~ThreadHold()
    {
        release();
        ::sigaction(kSignal, &m_previous, nullptr);
    }
    ThreadHold(const ThreadHold &) = delete;
    ThreadHold &operator=(const ThreadHold &) = delete;

    // From another thread: waits up to timeoutMs for the thread to block in a
    // wait for input alone, then holds it there; false, *why saying why,
    // when it never did or the hold did not begin.
    bool holdInReadWait(int timeoutMs, QString *why)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!waitingForInput()) {
            if (std::chrono::steady_clock::now() > deadline) {
                *why = QStringLiteral("the thread was not seen waiting for input within %1 ms (last seen: %2)")
                           .arg(timeoutMs)
                           .arg(m_lastSeen);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        s_release.store(false);
        s_heldFromUs.store(0);
        if (::pthread_kill(m_thread, kSignal) != 0) {
            *why = QStringLiteral("the thread could not be signalled");
            return false;
        }
        while (s_heldFromUs.load() == 0) {
            if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(5)) {
                *why = QStringLiteral("the thread did not stop");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        m_holding = true;
        return true;
    }

    // The descriptor whose input the held thread waited for.
    int descriptor() const { return m_fd; }
    // Whether that descriptor has something to read now (nothing is read).
    bool readable() const
    {
        pollfd line{m_fd, POLLIN, 0};
        return ::poll(&line, 1, 0) > 0 && (line.revents & POLLIN) != 0;
    }
    // When the thread was last seen waiting for input before it was held,
    // and when the hold began, on the steady clock (SimClock's) in µs.
    qint64 seenWaitingUs() const { return m_seenWaitingUs; }
    qint64 heldFromUs() const { return s_heldFromUs.load(); }
    bool holding() const { return m_holding; }

    // Lets the held thread go on.
    void release()
    {
        s_release.store(true);
        m_holding = false;
    }

private:
    static constexpr int kSignal = SIGUSR2;

    static qint64 nowUs()
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

    // The handler, on the held thread: only what a signal handler may call.
    static void holdHere(int)
    {
        const int savedErrno = errno;
        s_heldFromUs.store(nowUs());
        while (!s_release.load()) {
            timespec slice{0, 1000000};
            ::nanosleep(&slice, nullptr);
        }
        errno = savedErrno;
    }

    // What the blocked thread handed the system, read from its stack byte by
    // byte (the address sanitizer's view of another thread's frame is not
    // this thread's to judge).
    __attribute__((no_sanitize_address)) static void copyFromBlockedThread(void *to, unsigned long from,
                                                                           size_t size)
    {
        const auto *source = reinterpret_cast<const volatile unsigned char *>(from);
        auto *target = static_cast<unsigned char *>(to);
        for (size_t i = 0; i < size; ++i)
            target[i] = source[i];
    }

    // Whether /proc shows the thread blocked in a poll of one descriptor for
    // input alone with a time-out; notes the descriptor and the time.
    bool waitingForInput()
    {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", m_tid);
        const int file = ::open(path, O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            m_lastSeen = QStringLiteral("%1 unreadable").arg(QString::fromLatin1(path));
            return false;
        }
        char text[256] = {};
        const ssize_t n = ::read(file, text, sizeof text - 1);
        ::close(file);
        if (n <= 0)
            return false;
        m_lastSeen = QString::fromLatin1(text, int(n)).trimmed();
        long number = -1;
        unsigned long args[6] = {};
        if (std::sscanf(text, "%ld %lx %lx %lx %lx %lx %lx", &number, &args[0], &args[1], &args[2], &args[3],
                        &args[4], &args[5])
            != 7)
            return false;
        bool waits = false;
        if (number == SYS_ppoll && args[2] != 0) {
            // The time-out as the thread asked for it (the system keeps its own count).
            timespec timeout{};
            copyFromBlockedThread(&timeout, args[2], sizeof timeout);
            waits = timeout.tv_sec > 0 || timeout.tv_nsec > 0;
        }
#ifdef SYS_poll
        if (number == SYS_poll)
            waits = long(args[2]) > 0;
#endif
        if (!waits || args[1] != 1)
            return false;
        // The thread is blocked: what it asked the system for stays as it was.
        pollfd asked{};
        copyFromBlockedThread(&asked, args[0], sizeof asked);
        if (asked.events != POLLIN)
            return false;
        m_fd = asked.fd;
        m_seenWaitingUs = nowUs();
        return true;
    }

    pthread_t m_thread;
    long m_tid;
    struct sigaction m_previous;
    int m_fd = -1;
    qint64 m_seenWaitingUs = 0;
    bool m_holding = false;
    QString m_lastSeen;

    static inline std::atomic<bool> s_release{true};
    static inline std::atomic<qint64> s_heldFromUs{0};
};
