#pragma once
// One pseudo-terminal of a simulated device: the simulator holds the master
// side, the program opens the slave through a symbolic link such as
// "<port dir>/COM5". Removing and restoring the link is an unplug and replug.

#include <QString>
#include <memory>

class PtyEndpoint
{
public:
    // Opens a pseudo-terminal in raw mode and links <linkPath> to its slave.
    // Returns null and fills *error on failure.
    static std::unique_ptr<PtyEndpoint> create(const QString &linkPath, QString *error = nullptr);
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
    int m_slaveKeepAlive = -1; // keeps the pty alive while no program has it open
    int m_openWatch = -1;      // opens and closes of the port by programs
    int m_programOpens = 0;
    QString m_slavePath;
    QString m_linkPath;
};
