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
// A library without one of the classic entries is refused
// ("PCANBasic.dll 缺少经典 CAN 所需符号") and the next candidate tried. The
// load, the classic wrappers and the channel scan are the loader base's.
//
// Used from one thread at a time; several loaders may hold the same library
// file at once.

#include "link/PcanLoaderBase.h"

class GdCanUpgradeLoader : public PcanLoaderBase
{
    Q_OBJECT
public:
    explicit GdCanUpgradeLoader(QObject *parent = nullptr);
    ~GdCanUpgradeLoader() override;

    // All three CAN FD entries were found in the loaded library.
    bool isFdAvailable() const { return m_fdAvailable; }

    // CAN FD channel; the bit-timing text is passed trimmed, in the local 8-bit encoding.
    TPCANStatus initializeFd(TPCANHandle channel, const QString &bitTiming);
    TPCANStatus readFd(TPCANHandle channel, TPCANMsgFD *message, TPCANTimestampFD *timestamp);
    TPCANStatus writeFd(TPCANHandle channel, TPCANMsgFD *message);

protected:
    void loaded(bool success) override;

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

    bool m_fdAvailable = false;
    PcanBasicFunctions m_functions;
};
