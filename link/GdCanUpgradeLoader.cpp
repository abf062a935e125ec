/*
 * Binds the eleven PCAN-Basic entry points through the loader base, which fills m_functions at
 * load and then calls loaded(), where the CAN FD flag is set. The three FD wrappers look up their
 * entry at each call, so an entry that is null (never resolved, or cleared by an unload) gives the
 * illegal-operation status without calling the library. The initialisation result goes through the
 * base's initialised(), and read and write results go through watched().
 */
#include "link/GdCanUpgradeLoader.h"

namespace {

// In the order of PcanBasicFunctions::Entry; the CAN FD entries are optional.
const PcanBasic::EntryName kEntryNames[] = {
    {"CAN_Initialize", true}, {"CAN_InitializeFD", false}, {"CAN_Uninitialize", true},
    {"CAN_Read", true},       {"CAN_ReadFD", false},       {"CAN_Write", true},
    {"CAN_WriteFD", false},   {"CAN_FilterMessages", true}, {"CAN_GetValue", true},
    {"CAN_SetValue", true},   {"CAN_GetErrorText", true},
};

} // namespace

// The base keeps only where the table is; it fills it at the first load.
GdCanUpgradeLoader::GdCanUpgradeLoader(QObject *parent)
    : PcanLoaderBase(tableOf(kEntryNames, m_functions.entries), QStringLiteral("PCANBasic.dll 缺少经典 CAN 所需符号"),
                     parent)
{
}

GdCanUpgradeLoader::~GdCanUpgradeLoader() = default;

void GdCanUpgradeLoader::loaded(bool success)
{
    // A failed load gives false whatever the table holds. One missing FD entry is enough to report
    // no CAN FD; for example, a library with CAN_InitializeFD and CAN_ReadFD but no CAN_WriteFD is
    // classic-only.
    m_fdAvailable = success && m_functions.entries[PcanBasicFunctions::InitializeFd]
                    && m_functions.entries[PcanBasicFunctions::ReadFd]
                    && m_functions.entries[PcanBasicFunctions::WriteFd];
}

TPCANStatus GdCanUpgradeLoader::initializeFd(TPCANHandle channel, const QString &bitTiming)
{
    const auto fn = m_functions.get<CanInitializeFdFn>(PcanBasicFunctions::InitializeFd);
    if (!fn)
        return PcanBasic::ErrorIllegalOperation;
    // text must outlive the call, because fn gets a pointer into its data. data() gives the
    // non-const char pointer that the TPCANBitrateFD parameter needs.
    QByteArray text = bitTiming.trimmed().toLocal8Bit(); // NUL-terminated by QByteArray
    return initialised(channel, fn(channel, text.data()));
}

TPCANStatus GdCanUpgradeLoader::readFd(TPCANHandle channel, TPCANMsgFD *message, TPCANTimestampFD *timestamp)
{
    const auto fn = m_functions.get<CanReadFdFn>(PcanBasicFunctions::ReadFd);
    // A missing entry still passes through watched(), with the illegal-operation status in place
    // of a library result.
    return watched(channel, fn ? fn(channel, message, timestamp) : PcanBasic::ErrorIllegalOperation);
}

TPCANStatus GdCanUpgradeLoader::writeFd(TPCANHandle channel, TPCANMsgFD *message)
{
    const auto fn = m_functions.get<CanWriteFdFn>(PcanBasicFunctions::WriteFd);
    return watched(channel, fn ? fn(channel, message) : PcanBasic::ErrorIllegalOperation);
}
