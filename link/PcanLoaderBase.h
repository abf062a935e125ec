#pragma once
// The run-time binding of PCAN-Basic, once for every client: the library
// handle, the text of the last load failure, the load itself (the same
// candidates in the same order for all), the status texts, the wrappers of
// the eight classic entry points and the channel scan. Each binding keeps
// only its own table of entry points (the names in its order and the
// resolved pointers) and hands the base, once in its constructor, where that
// table is and the text for a library that lacks a required entry. The base
// finds the classic entries in the table by name; a classic entry that the
// table does not name, or that is not resolved, answers
// PCAN_ERROR_INITIALIZE (0x4000000) instead of calling anything.
//
// Used from one thread at a time; several bindings of one process may hold
// the same library file at once.
//
// A pulled adapter is told by the binding, the one way every client learns
// it: a read or a write that the library answers with "hardware not
// present" (PcanBasic::ErrorIllegalHardware) marks the channel's adapter
// gone and emits adapterGone, once until the channel is initialised again.
// A client takes it the same way everywhere: it stops reading and writing
// (no loop on a dead channel), shows itself off line with the adapter's
// text once, and closes the channel; its next action scans again and opens
// the channel anew.

#include "link/PcanBasicApi.h"
#include "link/PcanChannelScan.h"

#include <QLibrary>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

namespace PcanBasic {

// One entry point a binding resolves by name; a library without a required
// one is refused.
struct EntryName
{
    const char *name;
    bool required;
};

// The load from the candidates given, in order: every slot of the table is
// cleared and any loaded library unloaded first. A candidate lacking a
// required entry is unloaded and the next one tried, with
// "<candidate>: <missingText>" as its failure line. On success *lastError is
// empty; on failure it holds one "<candidate>: <reason>" line per candidate.
// *loaded is the binding's own loaded flag.
bool loadFirstCandidate(QLibrary &library, bool *loaded, const QStringList &candidates, const EntryName *names,
                        QFunctionPointer *table, int count, const QString &missingText, QString *lastError);

// Unloads and clears the table.
void unloadLibrary(QLibrary &library, bool *loaded, QFunctionPointer *table, int count);

} // namespace PcanBasic

class PcanLoaderBase : public QObject
{
    Q_OBJECT
public:
    ~PcanLoaderBase() override;

    // Where the library is looked for, in order (Platform::pcanLibrarySearchPaths:
    // "PCANBasic.dll" on Windows, "libpcanbasic.so" on Linux).
    static QStringList candidateLibraryPaths();

    // With the library loaded, an empty path or the loaded file's own name
    // keeps it and returns true. Otherwise any loaded library is unloaded and
    // the trimmed path, or with an empty path every candidate of the search
    // in turn, is loaded; a library without one of its required entries
    // counts as not found. On failure lastError holds one
    // "<candidate>: <reason>" line per candidate tried.
    bool load(const QString &path);
    bool isLoaded() const { return m_loaded; }
    QString libraryFileName() const { return m_library.fileName(); }
    QString lastError() const { return m_lastError; }

    // The library's English text of a status (read into a bounded buffer),
    // else "PCAN error 0x%1" with the status in upper-case hexadecimal.
    QString errorText(TPCANStatus status) const;

    // Whether a status of a read or a write says the channel's adapter has
    // gone (pulled out): "hardware not present".
    static bool showsAdapterGone(TPCANStatus status);
    // Whether the adapter of a channel was found gone since the channel was
    // last initialised through this binding. Any thread.
    bool adapterGoneFor(TPCANHandle channel) const;

    // Classic channel at a BTR0/BTR1 code; hardware type, I/O port and interrupt are 0.
    TPCANStatus initialize(TPCANHandle channel, TPCANBaudrate btr0btr1);
    TPCANStatus uninitialize(TPCANHandle channel);
    TPCANStatus read(TPCANHandle channel, TPCANMsg *message, TPCANTimestamp *timestamp);
    TPCANStatus write(TPCANHandle channel, TPCANMsg *message);
    // mode: PcanBasic::ModeStandard or PcanBasic::ModeExtended.
    TPCANStatus filterMessages(TPCANHandle channel, quint32 fromId, quint32 toId, TPCANMode mode);
    TPCANStatus getValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length);
    TPCANStatus setValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length);

    // The channel scan through this loader (see probePcanChannels), in the
    // order asked for; nothing is opened.
    QList<PcanChannelOption> scanChannels(bool markOccupied = true,
                                          PcanChannelOrder order = PcanChannelOrder::ByHandle);

signals:
    // The adapter of an initialised channel has gone: once until the channel
    // is initialised again, on the thread of the read or write that found
    // it (queued to a client on another thread), with the library's text of
    // the status.
    void adapterGone(quint16 channel, const QString &text);

protected:
    // Every status of a read or a write of the binding and its derived
    // bindings passes here: marks the adapter gone (and tells it once).
    TPCANStatus watched(TPCANHandle channel, TPCANStatus status);
    // A channel initialised anew: its adapter is there again.
    TPCANStatus initialised(TPCANHandle channel, TPCANStatus status);

    // The binding's table: names[i] names entries[i], count of each. The
    // table lives in the derived object and outlives the base's use of it.
    struct EntryTable
    {
        const PcanBasic::EntryName *names;
        QFunctionPointer *entries;
        int count;
    };

    // The base keeps only where the table is; it fills it at each load.
    PcanLoaderBase(const EntryTable &table, const QString &missingSymbolText, QObject *parent);

    template <int N>
    static EntryTable tableOf(const PcanBasic::EntryName (&names)[N], QFunctionPointer (&entries)[N])
    {
        return {names, entries, N};
    }

    // Called after every load with its result.
    virtual void loaded(bool success);

private:
    // The classic entries, in the order of kClassicNames.
    enum Classic { Initialize, Uninitialize, Read, Write, FilterMessages, GetValue, SetValue, GetErrorText, ClassicCount };

    template <typename Fn>
    Fn classic(Classic which) const
    {
        const int slot = m_classicSlots[which];
        return slot < 0 ? nullptr : reinterpret_cast<Fn>(m_table.entries[slot]);
    }

    EntryTable m_table;
    int m_classicSlots[ClassicCount] = {};
    QLibrary m_library;
    // The channel whose adapter was found gone since it was last
    // initialised, or -1 (a binding drives one channel at a time).
    std::atomic<int> m_goneChannel{-1};
    bool m_loaded = false;
    QString m_lastError;
    QString m_missingSymbolText;
};
