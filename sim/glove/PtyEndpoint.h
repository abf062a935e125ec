#pragma once
// One pseudo-terminal of a simulated device: the simulator holds the master
// side, the program opens the slave through a symbolic link such as
// "<port dir>/COM5". Removing and restoring the link is an unplug and replug.

#include <QByteArray>
#include <QString>
#include <memory>

class PtyEndpoint
{
public:
    // Opens a pseudo-terminal in raw mode and links <linkPath> to its slave.
    // Returns null and fills *error on failure.
    static std::unique_ptr<PtyEndpoint> create(const QString &linkPath, QString *error = nullptr);

    // What one read of the master side gave in packet mode: bytes the
    // program wrote, or news that the program threw away its own output
    // (a flush of the port's output: what a USB adapter had not sent yet is
    // gone) or its input.
    struct Packet
    {
        QByteArray bytes;
        bool outputFlushed = false;
        bool inputFlushed = false;
    };
    // Puts the master side in packet mode: from then on read it with
    // readPacket. Off by default (raw reads of the master see bytes only).
    bool enablePacketMode();
    // One read, not blocking; false when nothing was there (or the program
    // has closed the port).
    bool readPacket(Packet *packet);
    ~PtyEndpoint();

    PtyEndpoint(const PtyEndpoint &) = delete;
    PtyEndpoint &operator=(const PtyEndpoint &) = delete;

    int masterFd() const { return m_master; }
    QString slavePath() const { return m_slavePath; }
    QString linkPath() const { return m_linkPath; }
    bool linked() const;

    // The port disappears from, and comes back to, the port folder.
    bool removeLink();
    bool restoreLink();

    // Whether a program has the port open now (the simulator's own hold on
    // it aside). Where the opens cannot be watched, a program is taken to
    // have it open always. Looks at the opens and closes since the last
    // call: when the last program has closed the port, the bytes it left
    // unread are dropped then, so look before each read and write.
    bool programHasPort();
    // Bytes the simulator wrote that no program has read yet.
    int unreadByProgram() const;

private:
    PtyEndpoint() = default;
    int m_master = -1;
    bool m_packetMode = false;
    int m_slaveKeepAlive = -1; // keeps the pty alive while no program has it open
    int m_openWatch = -1;      // opens and closes of the port by programs
    int m_programOpens = 0;
    QString m_slavePath;
    QString m_linkPath;
};
