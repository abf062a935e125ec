#pragma once
// A port folder that only the test lists, and the count of its listings: each
// open attempt resolves its port name through the port catalogue, which lists
// the port folder once, so a test tells by the looks how many opens a call
// made, without a clock.
//
// The port folder ("ports") lies in a temporary folder of its own, and both
// are watched from before the port folder is made. The program goes to the
// port folder by its path and never lists the folder around it; another
// process (a tool walking the shared temporary folder) finds the port folder
// only by listing the folder around it first, which the watch sees. So every
// look at the port folder is the program's own, unless such an outside
// listing was seen: only then is a look more let pass, one for each, once.
// (Each listing opens and closes its folder; both are watched, so that no two
// events in a row are the same and the system keeps each one. A listing
// opens the folder and reads it: it is counted once, at its open, or at its
// first read where it opened the folder before the watch began.)
//
//     PortFolderLooks looks;                  // first: it outlives the ports
//     GlovePorts ports(looks.path());         // or PtyPortFolder folder(looks.path())
//     ...
//     looks.take();
//     holder.open(...);
//     const int opens = looks.take();
//     QVERIFY2(looks.tellOf(1, opens), qPrintable(looks.told(opens)));

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/inotify.h>
#include <unistd.h>

class PortFolderLooks
{
public:
    PortFolderLooks()
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd < 0 || !m_around.isValid())
            return;
        // A read of the folder around counts too: a process that opened it
        // before the watch began finds the port folder by reading it.
        m_aroundWatch = watch(m_around.path(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE);
        m_path = QDir(m_around.path()).filePath(QStringLiteral("ports"));
        if (m_aroundWatch < 0 || !QDir().mkdir(m_path))
            m_path.clear();
        else if ((m_portsWatch = watch(m_path, IN_OPEN | IN_CLOSE_NOWRITE)) < 0)
            m_path.clear();
    }
    ~PortFolderLooks()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PortFolderLooks(const PortFolderLooks &) = delete;
    PortFolderLooks &operator=(const PortFolderLooks &) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    // The port folder, for the ports' set-up (GlovePorts, PtyPortFolder).
    QString path() const { return m_path; }

    // The looks at the port folder since the last call (the system has
    // queued them by the time the call that made them returns).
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
                // A folder itself (no name) opened: a listing of it; the
                // folder around opened or read: another process finding it
                // (once a listing: at its open, or at its first read when it
                // was opened before the watch).
                if ((event->mask & IN_ISDIR) && event->len == 0) {
                    if (event->wd == m_portsWatch && (event->mask & IN_OPEN)) {
                        ++looks;
                    } else if (event->wd == m_aroundWatch) {
                        if ((event->mask & IN_OPEN) || ((event->mask & IN_ACCESS) && m_aroundOpen == 0)) {
                            ++m_outsideListings;
                            ++m_aroundOpen;
                        } else if ((event->mask & IN_CLOSE_NOWRITE) && m_aroundOpen > 0) {
                            --m_aroundOpen;
                        }
                    }
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

    // Whether the looks a call made tell of exactly `attempts` opens: one
    // look each, and more only as far as another process was seen finding
    // the port folder and has not yet accounted for a look more: each
    // listing by another process lets one look pass, in one check.
    bool tellOf(int attempts, int looks)
    {
        m_listingsAtCheck = m_outsideListings;
        const int more = looks - attempts;
        if (more < 0 || more > m_outsideListings)
            return false;
        m_outsideListings -= more;
        return true;
    }
    // For a failure's message.
    QString told(int looks) const
    {
        return QStringLiteral("%1 looks at the port folder; the folder around it listed by another process %2 times "
                              "not yet accounted for")
            .arg(looks)
            .arg(m_listingsAtCheck);
    }

private:
    int watch(const QString &folder, quint32 events) const
    {
        return ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), events);
    }

    int m_fd = -1;
    QTemporaryDir m_around;
    QString m_path;
    int m_aroundWatch = -1;
    int m_portsWatch = -1;
    int m_outsideListings = 0; // listings by another process not yet accounted for
    int m_listingsAtCheck = 0; // ... as the last check found them
    int m_aroundOpen = 0;      // listings of the folder around under way
};
