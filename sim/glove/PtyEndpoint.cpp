#include "sim/glove/PtyEndpoint.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

std::unique_ptr<PtyEndpoint> PtyEndpoint::create(const QString &linkPath, QString *error)
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        if (error)
            *error = QStringLiteral("openpty failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::tcgetattr(master, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(master, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);

    std::unique_ptr<PtyEndpoint> endpoint(new PtyEndpoint);
    endpoint->m_master = master;
    endpoint->m_slaveKeepAlive = slave;
    endpoint->m_slavePath = QString::fromLocal8Bit(name);
    endpoint->m_linkPath = linkPath;
    // Watched after our own hold, so only the opens of programs count.
    endpoint->m_openWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (endpoint->m_openWatch >= 0 && ::inotify_add_watch(endpoint->m_openWatch, name, IN_OPEN | IN_CLOSE) < 0) {
        ::close(endpoint->m_openWatch);
        endpoint->m_openWatch = -1;
    }
    if (!endpoint->restoreLink()) {
        if (error)
            *error = QStringLiteral("cannot link %1 to %2").arg(linkPath, endpoint->m_slavePath);
        return nullptr;
    }
    return endpoint;
}

bool PtyEndpoint::enablePacketMode()
{
    int on = 1;
    m_packetMode = ::ioctl(m_master, TIOCPKT, &on) == 0;
    return m_packetMode;
}

bool PtyEndpoint::readPacket(Packet *packet)
{
    *packet = Packet();
    char buffer[4097];
    for (;;) {
        const ssize_t got = ::read(m_master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false; // EAGAIN: all read; EIO: no program has the port open
        if (!m_packetMode) {
            packet->bytes = QByteArray(buffer, int(got));
            return true;
        }
        // The first byte says what the read holds: data behind it, or a
        // change of the slave's state alone (which the kernel gives ahead
        // of any data still waiting).
        const unsigned char status = static_cast<unsigned char>(buffer[0]);
        if (status == TIOCPKT_DATA) {
            packet->bytes = QByteArray(buffer + 1, int(got - 1));
        } else {
            packet->outputFlushed = (status & TIOCPKT_FLUSHWRITE) != 0;
            packet->inputFlushed = (status & TIOCPKT_FLUSHREAD) != 0;
        }
        return true;
    }
}

PtyEndpoint::~PtyEndpoint()
{
    removeLink();
    if (m_openWatch >= 0)
        ::close(m_openWatch);
    if (m_slaveKeepAlive >= 0)
        ::close(m_slaveKeepAlive);
    if (m_master >= 0)
        ::close(m_master);
}

bool PtyEndpoint::linked() const
{
    return QFileInfo(m_linkPath).isSymLink();
}

bool PtyEndpoint::removeLink()
{
    if (!QFileInfo(m_linkPath).isSymLink())
        return true;
    return QFile::remove(m_linkPath);
}

bool PtyEndpoint::restoreLink()
{
    if (QFileInfo(m_linkPath).isSymLink())
        QFile::remove(m_linkPath);
    return QFile::link(m_slavePath, m_linkPath);
}

int PtyEndpoint::unreadByProgram() const
{
    // Bytes written on the glove's side reach the program's side through the
    // kernel's buffer work, a moment later; until then the count below does
    // not hold them. A look for input on that side (poll) waits for that
    // work, so bytes on their way are counted.
    pollfd look{m_slaveKeepAlive, POLLIN, 0};
    ::poll(&look, 1, 0);
    int waiting = 0;
    return ::ioctl(m_slaveKeepAlive, FIONREAD, &waiting) == 0 ? waiting : 0;
}

bool PtyEndpoint::programHasPort()
{
    if (m_openWatch < 0)
        return true;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(m_openWatch, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & IN_OPEN)
                ++m_programOpens;
            if ((event->mask & IN_CLOSE) && m_programOpens > 0 && --m_programOpens == 0) {
                // The last program closed the port: what it left unread
                // goes, as a serial device's input goes at its last close
                // (our own hold keeps the terminal open, so the kernel keeps it).
                ::tcflush(m_slaveKeepAlive, TCIFLUSH);
            }
            if (event->mask & IN_Q_OVERFLOW)
                m_programOpens = 1; // events lost: rather send than drop
            at += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
        }
    }
    return m_programOpens > 0;
}
