#pragma once
// The CAN FD-capable run-time binding of PCAN-Basic: the GD-series upgrade
// service and worker, and the CAN diagnostics (UDS and the raw CAN / CAN FD
// console), each own their loaders. Eleven entry points, the eight of classic
// CAN required and the three of CAN FD ("CAN_InitializeFD", "CAN_ReadFD",
// "CAN_WriteFD") optional: a library without them loads, isFdAvailable()
// says so, and their wrappers answer PCAN_ERROR_ILLOPERATION (0x8000000)
// without calling anything. A missing classic entry answers
// PCAN_ERROR_INITIALIZE (0x4000000). No wrapper checks that the library is
// loaded or the channel open: the caller keeps track of its channel.
//
// Used from one thread at a time; several loaders may hold the same library
// file at once.

#include "link/PcanBasicApi.h"

#include <QLibrary>
#include <QObject>
#include <QString>

class GdCanUpgradeLoader : public QObject
{
    Q_OBJECT
public:
    explicit GdCanUpgradeLoader(QObject *parent = nullptr);
    ~GdCanUpgradeLoader() override;

    // With the library loaded, an empty path or the loaded file's own name
    // (exactly) keeps it and returns true. Otherwise any loaded library is
    // unloaded and the trimmed path, or with an empty path every candidate of
    // the search in turn, is loaded; a library without one of the classic
    // entries is refused ("PCANBasic.dll 缺少经典 CAN 所需符号") and the next
    // candidate tried. On failure lastError holds one "<candidate>: <reason>"
    // line per candidate tried.
    bool load(const QString &path);
    bool isLoaded() const { return m_loaded; }
    QString libraryFileName() const { return m_library.fileName(); }
    QString lastError() const { return m_lastError; }
    // All three CAN FD entries were found in the loaded library.
    bool isFdAvailable() const { return m_fdAvailable; }

    // The library's English text of a status, else "PCAN error 0x%1" with
    // the status in upper-case hexadecimal.
    QString errorText(TPCANStatus status) const;

    // Classic channel at a BTR0/BTR1 code; hardware type, port and interrupt 0.
    TPCANStatus initialize(TPCANHandle channel, TPCANBaudrate btr0btr1);
    // CAN FD channel; the bit-timing text is passed trimmed, in the local 8-bit encoding.
    TPCANStatus initializeFd(TPCANHandle channel, const QString &bitTiming);
    TPCANStatus uninitialize(TPCANHandle channel);
    TPCANStatus read(TPCANHandle channel, TPCANMsg *message, TPCANTimestamp *timestamp);
    TPCANStatus readFd(TPCANHandle channel, TPCANMsgFD *message, TPCANTimestampFD *timestamp);
    TPCANStatus write(TPCANHandle channel, TPCANMsg *message);
    TPCANStatus writeFd(TPCANHandle channel, TPCANMsgFD *message);
    // mode: PcanBasic::ModeStandard or PcanBasic::ModeExtended.
    TPCANStatus filterMessages(TPCANHandle channel, quint32 fromId, quint32 toId, TPCANMode mode);
    TPCANStatus getValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length);
    TPCANStatus setValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length);

private:
    // The eleven entry points, null until resolved and after every unload.
    struct PcanBasicFunctions
    {
        enum Entry {
            Initialize,
            InitializeFd,
            Uninitialize,
            Read,
            ReadFd,
            Write,
            WriteFd,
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
    bool m_fdAvailable = false;
    PcanBasicFunctions m_functions;
};
