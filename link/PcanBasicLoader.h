#pragma once
// The run-time binding of PCAN-Basic for classic CAN: finds the library in a
// fixed order of places, resolves the six entry points classic CAN needs and
// wraps each one, so that a missing entry answers PCAN_ERROR_INITIALIZE
// instead of crashing. The search and load routine and the status texts are
// shared with the CAN upgrade and diagnostics bindings.

#include "link/PcanBasicApi.h"

#include <QLibrary>
#include <QObject>
#include <QString>
#include <QStringList>

namespace PcanBasic {

// One entry point a binding resolves by name; a library without a required
// one is refused.
struct EntryName
{
    const char *name;
    bool required;
};

// The binding-independent load: with a library loaded, an empty path or the
// loaded file's own name keeps it; otherwise it is unloaded (the table
// cleared) and the trimmed path, or every candidate in order, is tried.
// A candidate lacking a required entry is unloaded and the next one tried,
// with "<candidate>: <missingText>" as its failure line. On success
// *lastError is empty; on failure it holds one "<candidate>: <reason>" line
// per candidate. *loaded is the binding's own loaded flag.
bool loadLibrary(QLibrary &library, bool *loaded, const QString &path, const EntryName *names,
                 QFunctionPointer *table, int count, const QString &missingText, QString *lastError);

// The same with the candidates given, in order (an empty path's search).
bool loadFirstCandidate(QLibrary &library, bool *loaded, const QStringList &candidates, const EntryName *names,
                        QFunctionPointer *table, int count, const QString &missingText, QString *lastError);

// Unloads and clears the table.
void unloadLibrary(QLibrary &library, bool *loaded, QFunctionPointer *table, int count);

// The library's English text of a status, else "PCAN error 0x%1" with the
// status in upper-case hexadecimal (no library, no entry, or a refusal).
QString statusText(CanGetErrorTextFn getErrorText, TPCANStatus status);

} // namespace PcanBasic

class PcanBasicLoader : public QObject
{
    Q_OBJECT
public:
    explicit PcanBasicLoader(QObject *parent = nullptr);
    ~PcanBasicLoader() override;

    // Where the library is looked for, in order (Platform::pcanLibrarySearchPaths).
    static QStringList candidateLibraryPaths();

    bool load(const QString &path);
    bool isLoaded() const { return m_loaded; }
    QString libraryFileName() const { return m_library.fileName(); }
    QString lastError() const { return m_lastError; }
    QString errorText(TPCANStatus status) const;

    TPCANStatus initialize(TPCANHandle channel, TPCANBaudrate btr0btr1);
    TPCANStatus uninitialize(TPCANHandle channel);
    TPCANStatus read(TPCANHandle channel, TPCANMsg *message, TPCANTimestamp *timestamp);
    TPCANStatus write(TPCANHandle channel, TPCANMsg *message);
    TPCANStatus setValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length);

private:
    enum Entry { Initialize, Uninitialize, Read, Write, SetValue, GetErrorText, EntryCount };
    template <typename Fn>
    Fn entry(Entry which) const { return reinterpret_cast<Fn>(m_entries[which]); }

    QLibrary m_library;
    bool m_loaded = false;
    QString m_lastError;
    QFunctionPointer m_entries[EntryCount] = {};
};
