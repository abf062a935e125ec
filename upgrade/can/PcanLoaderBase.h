#pragma once
// What every run-time binding of PCAN-Basic shares: the library handle, the
// text of the last load failure, the load itself, the status texts, the
// wrappers of the eight classic entry points and the channel scan. A
// binding keeps its own table of entry points (its enum, the names in that
// order and the resolved pointers) and hands the base, once in its
// constructor, where that table is and which of its slots hold the classic
// entries. A classic entry that is not resolved answers
// PCAN_ERROR_INITIALIZE (0x4000000) instead of calling anything.
//
// Used from one thread at a time.

#include "link/PcanBasicApi.h"
#include "link/PcanBasicLoader.h"
#include "link/PcanChannelScan.h"

#include <QLibrary>
#include <QObject>
#include <QString>

class PcanLoaderBase : public QObject
{
    Q_OBJECT
public:
    ~PcanLoaderBase() override;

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

    // Classic channel at a BTR0/BTR1 code; hardware type, I/O port and interrupt are 0.
    TPCANStatus initialize(TPCANHandle channel, TPCANBaudrate btr0btr1);
    TPCANStatus uninitialize(TPCANHandle channel);
    TPCANStatus read(TPCANHandle channel, TPCANMsg *message, TPCANTimestamp *timestamp);
    TPCANStatus write(TPCANHandle channel, TPCANMsg *message);
    // mode: PcanBasic::ModeStandard or PcanBasic::ModeExtended.
    TPCANStatus filterMessages(TPCANHandle channel, quint32 fromId, quint32 toId, TPCANMode mode);
    TPCANStatus getValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length);
    TPCANStatus setValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length);

    // The channel scan through this loader (see probePcanChannels), sorted by
    // handle; nothing is opened.
    QList<PcanChannelOption> scanChannels(bool markOccupied = true);

protected:
    // The classic entries, each a slot of the binding's own table.
    struct ClassicSlots
    {
        int initialize;
        int uninitialize;
        int read;
        int write;
        int filterMessages;
        int getValue;
        int setValue;
        int getErrorText;
    };
    // The binding's table: names[i] names entries[i], count of each. The
    // table lives in the derived object and outlives the base's use of it.
    struct EntryTable
    {
        const PcanBasic::EntryName *names;
        QFunctionPointer *entries;
        int count;
        ClassicSlots classic;
    };

    PcanLoaderBase(const EntryTable &table, const QString &missingSymbolText, QObject *parent);

    // The table of a binding whose functions name the classic entries by the
    // enum values Initialize ... GetErrorText, with one name per entry.
    template <typename Functions, int N>
    static EntryTable tableOf(const PcanBasic::EntryName (&names)[N], Functions *functions)
    {
        using F = Functions;
        static_assert(N == F::Count, "one name per entry");
        return {names,
                functions->entries,
                F::Count,
                {F::Initialize, F::Uninitialize, F::Read, F::Write, F::FilterMessages, F::GetValue, F::SetValue,
                 F::GetErrorText}};
    }

    // Called after every load with its result.
    virtual void loaded(bool success);

private:
    template <typename Fn>
    Fn entry(int slot) const
    {
        return reinterpret_cast<Fn>(m_table.entries[slot]);
    }

    EntryTable m_table;
    QLibrary m_library;
    bool m_loaded = false;
    QString m_lastError;
    QString m_missingSymbolText;
};
