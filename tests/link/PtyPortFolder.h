#pragma once
// A temporary port folder published through VELMARIX_SERIAL_PORT_DIR (the
// glove-ports fixture's), with bare pseudo-terminals linked into it under port
// names such as "COM5". The test plays the device on the master side of each.

#include "link/PortCatalogue.h"
#include "sim/glove/PtyEndpoint.h"
#include "tests/common/GlovePorts.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QSerialPort>

#include <map>
#include <memory>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

class PtyPortFolder
{
public:
    PtyPortFolder() = default;
    // The given folder (made when missing), e.g. one whose looks a test counts.
    explicit PtyPortFolder(const QString &folder)
        : m_folder(folder)
    {
    }
    ~PtyPortFolder() { m_ports.clear(); }
    PtyPortFolder(const PtyPortFolder &) = delete;
    PtyPortFolder &operator=(const PtyPortFolder &) = delete;

    bool isValid() const { return m_folder.isValid(); }
    QString path() const { return m_folder.path(); }
    QString linkPath(const QString &name) const { return QDir(m_folder.path()).filePath(name); }

    // A new pseudo-terminal published as <folder>/<name>; null on failure.
    PtyEndpoint *add(const QString &name, QString *error = nullptr)
    {
        auto endpoint = PtyEndpoint::create(linkPath(name), error);
        PtyEndpoint *raw = endpoint.get();
        if (endpoint)
            m_ports[name] = std::move(endpoint);
        return raw;
    }

    // The device goes away for good: its link disappears and the
    // pseudo-terminal closes.
    void destroy(const QString &name) { m_ports.erase(name); }

private:
    GlovePorts m_folder;
    std::map<QString, std::unique_ptr<PtyEndpoint>> m_ports;
};

// What the program wrote to the device: reads the master side until `count`
// bytes came or `timeoutMs` passed. Events keep being processed meanwhile, so
// a port in this thread gets its queued bytes out.
inline QByteArray readFromDevice(const PtyEndpoint &device, int count, int timeoutMs)
{
    QByteArray bytes;
    QDeadlineTimer deadline(timeoutMs);
    while (bytes.size() < count && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        pollfd fd{device.masterFd(), POLLIN, 0};
        if (::poll(&fd, 1, 10) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(device.masterFd(), buffer, sizeof buffer);
        if (n > 0)
            bytes.append(buffer, int(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return bytes;
}

// The device sends bytes to the program.
inline bool writeFromDevice(const PtyEndpoint &device, const QByteArray &bytes)
{
    return ::write(device.masterFd(), bytes.constData(), size_t(bytes.size())) == bytes.size();
}

// True when nothing in this process holds the port: it opens at the first
// try (no retry), and is closed again at once.
inline bool portIsFree(const QString &name)
{
    QSerialPort port;
    port.setPortName(PortCatalogue::systemLocation(name));
    const bool opened = port.open(QIODevice::ReadWrite);
    port.close();
    return opened;
}
