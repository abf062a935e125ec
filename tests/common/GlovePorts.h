#pragma once
// The set-up of a test against the simulated glove: a port folder that the
// program lists (published through the port catalogue's variable, so names
// like "COM5" work as on Windows), and simulated gloves on threads of their
// own with their ports open in it (held now and then when
// VMX_TEST_GLOVE_HOLDS asks for a busy machine, see GloveHolds.h).

#include "sim/glove/GloveSimThread.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

class GlovePorts
{
public:
    // A temporary folder of its own.
    GlovePorts();
    // The given folder (made when missing), e.g. one beside the test's files.
    explicit GlovePorts(const QString &folder);
    // The gloves it keeps end, and the folder is no longer published.
    ~GlovePorts();

    GlovePorts(const GlovePorts &) = delete;
    GlovePorts &operator=(const GlovePorts &) = delete;

    // A port name that no other process on the machine uses ("COM" and this
    // process's id). Qt locks a port it opens by a lock file named after the
    // port in a folder every process shares, and a name missing from the
    // port folder is opened as the system's device of that name: a missing
    // "COM9" that another test opens at the same moment finds its lock taken,
    // and its open is refused as busy and tried again.
    static QString uniquePortName();

    // Whether the folder exists.
    bool isValid() const;
    QString path() const { return m_path; }

    // A simulated glove with its port <folder>/<name> open, for the caller to
    // keep; null when it did not open, *error saying why.
    std::unique_ptr<GloveSimThread> openGlove(const QString &name, QString *error = nullptr) const;
    // The same, kept until this set-up ends; null (with a warning that says
    // why) when it did not open.
    GloveSimThread *addGlove(const QString &name);

private:
    void publish();

    std::optional<QTemporaryDir> m_own;
    QString m_path;
    std::vector<std::unique_ptr<GloveSimThread>> m_gloves;
};

// Whether the program kept every byte it wrote to the glove: it never threw
// its port's output away (a flush of the output queue: on a USB adapter,
// bytes written and not yet sent are gone with it, a pass-through select
// among them). False, *why saying when, after such a flush.
bool programKeptItsOutput(GloveSimThread &glove, QString *why);

// The set-up of a test function against one glove, with the program's home
// (HOME: where it keeps what it writes) in a temporary folder of its own:
// made by open, ended by close (the glove first, then the folders).
struct GloveAtHome
{
    std::unique_ptr<GlovePorts> ports;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<GloveSimThread> glove;

    // The port folder, the home and the glove on the port named name; false,
    // *error saying why, when one of them could not be made.
    bool open(const QString &name, QString *error);
    void close();
};
