#pragma once
// The run-time binding of PCAN-Basic that the CAN upgrade services and their
// workers each own: a library handle, the text of the last load failure and
// a table of eight entry points, with thin wrappers that answer
// PCAN_ERROR_INITIALIZE (0x4000000) for an entry that is not resolved
// instead of calling anything. The library search, the load and the status
// texts are the binding-independent routines of link/PcanBasicLoader.
//
// The point-to-point and boot-loader repair loaders are the same binding with
// another text for a library that lacks an entry: they derive from this class
// and pass their text to the protected constructor.
//
// Used from one thread at a time (a service's loaders from the GUI thread, a
// worker's from its worker thread).

#include "link/PcanBasicApi.h"
#include "upgrade/can/PcanChannelScan.h"

#include <QLibrary>
#include <QObject>
#include <QString>

class PcanUpgradeLoader : public QObject
{
    Q_OBJECT
public:
    explicit PcanUpgradeLoader(QObject *parent = nullptr);
    ~PcanUpgradeLoader() override;

    // With the library loaded, an empty path or the loaded file's own name
    // keeps it and returns true. Otherwise any loaded library is unloaded and
    // the trimmed path, or with an empty path every candidate of the search
    // in turn, is loaded; a library without one of the eight entries counts as
    // not found. On failure lastError holds one "<candidate>: <reason>" line
    // per candidate tried.
    bool load(const QString &path);
    bool isLoaded() const { return m_loaded; }
    QString libraryFileName() const { return m_library.fileName(); }
    QString lastError() const { return m_lastError; }

    // The library's English text of a status (read into a bounded buffer),
    // else "PCAN error 0x%1" with the status in upper-case hexadecimal.
    QString errorText(TPCANStatus status) const;

    // Hardware type, I/O port and interrupt are 0.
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
    PcanUpgradeLoader(const QString &missingSymbolText, QObject *parent);

private:
    // The eight entry points, null until resolved and after every unload.
    struct PcanBasicFunctions
    {
        enum Entry {
            Initialize,
            Uninitialize,
            Read,
            Write,
            FilterMessages,
            GetValue,
            SetValue,
            GetErrorText,
            Count
        };
        QFunctionPointer entries[Count] = {};

        template <typename Fn>
        Fn get(Entry entry) const
        {
            return reinterpret_cast<Fn>(entries[entry]);
        }
    };

    QLibrary m_library;
    bool m_loaded = false;
    QString m_lastError;
    QString m_missingSymbolText;
    PcanBasicFunctions m_functions;
};
