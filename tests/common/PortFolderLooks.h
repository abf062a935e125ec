#pragma once
// Counts the looks into a port folder: each open attempt resolves its port
// name through the port catalogue, which lists the folder once. A test tells
// by them how many opens a call made, without a clock. (Each listing opens
// and closes the folder; both are watched, so that no two events in a row
// are the same and the system keeps each one.)

#include <QFile>
#include <QString>

#include <sys/inotify.h>
#include <unistd.h>

class PortFolderLooks
{
public:
    explicit PortFolderLooks(const QString &folder)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0
            && ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~PortFolderLooks()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PortFolderLooks(const PortFolderLooks &) = delete;
    PortFolderLooks &operator=(const PortFolderLooks &) = delete;

    bool isValid() const { return m_fd >= 0; }

    // Whether the looks a call made tell of a single open attempt. Each
    // attempt lists the folder once; another process on the machine may list
    // it too while the call runs (the folder lies in the shared temporary
    // folder, which tools walk), so one look more is let pass. An open that
    // is retried lists the folder at every attempt, twelve times for a port
    // held elsewhere, which no stray look hides.
    static bool oneAttempt(int looks) { return looks == 1 || looks == 2; }

    // The looks since the last call (the system has queued them by the time
    // the call that made them returns).
    int take()
    {
        int looks = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return looks;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // The folder itself (no name): a listing of it.
                if ((event->mask & IN_OPEN) && (event->mask & IN_ISDIR) && event->len == 0)
                    ++looks;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd = -1;
};
