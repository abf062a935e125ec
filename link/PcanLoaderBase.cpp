/*
 * Binds PCAN-Basic at run time. loadFirstCandidate tries the candidate libraries in turn and fills
 * the binding's own table of named entries. The constructor maps each classic entry name to its
 * slot in that table once. Each wrapper calls through its slot, or answers ErrorInitialize when
 * the slot is -1 or still unresolved. Read and write statuses pass through watched, which records
 * a gone adapter in the atomic m_goneChannel. A successful initialize clears that mark again.
 * scanChannels uses getValue as the condition query for probePcanChannels.
 */
#include "link/PcanLoaderBase.h"

#include "platform/Platform.h"

#include <cstring>

namespace PcanBasic {

void unloadLibrary(QLibrary &library, bool *loaded, QFunctionPointer *table, int count)
{
    // The table is cleared even when nothing was loaded, so no pointer from an earlier library
    // survives.
    if (*loaded)
        library.unload();
    *loaded = false;
    for (int i = 0; i < count; ++i)
        table[i] = nullptr;
}

bool loadFirstCandidate(QLibrary &library, bool *loaded, const QStringList &candidates, const EntryName *names,
                        QFunctionPointer *table, int count, const QString &missingText, QString *lastError)
{
    // Unloading first means a failed load leaves neither the previous library nor its pointers
    // behind.
    unloadLibrary(library, loaded, table, count);
    Platform::removeWorkingDirectoryFromLibrarySearch();
    QStringList failures;
    for (const QString &candidate : candidates) {
        library.setFileName(candidate);
        // Several bindings of this process may hold the same library file
        // (a service's scan and its listening connection, a worker's run):
        // one binding letting go must not unmap it under another's entry
        // points or a running reader, which QLibrary::unload would do here.
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (!library.load()) {
            failures.append(QStringLiteral("%1: %2").arg(candidate, library.errorString()));
            continue;
        }
        *loaded = true;
        bool complete = true;
        for (int i = 0; i < count; ++i) {
            table[i] = library.resolve(names[i].name);
            // Only required entries decide. An optional one may stay null, and a classic wrapper
            // on a null slot answers ErrorInitialize.
            if (!table[i] && names[i].required)
                complete = false;
        }
        if (complete) {
            lastError->clear();
            return true;
        }
        *lastError = missingText;
        failures.append(QStringLiteral("%1: %2").arg(candidate, missingText));
        // The next candidate then starts from an empty table and an unloaded library.
        unloadLibrary(library, loaded, table, count);
    }
    *lastError = failures.join(QLatin1Char('\n'));
    return false;
}

} // namespace PcanBasic

namespace {

// In the order of PcanLoaderBase::Classic.
const char *const kClassicNames[] = {"CAN_Initialize", "CAN_Uninitialize", "CAN_Read",     "CAN_Write",
                                     "CAN_FilterMessages", "CAN_GetValue", "CAN_SetValue", "CAN_GetErrorText"};

} // namespace

PcanLoaderBase::PcanLoaderBase(const EntryTable &table, const QString &missingSymbolText, QObject *parent)
    : QObject(parent)
    , m_table(table)
    , m_missingSymbolText(missingSymbolText)
{
    // Ties the length of the name list to the Classic enum, so a name added to one but not the
    // other fails to compile.
    static_assert(sizeof kClassicNames / sizeof kClassicNames[0] == ClassicCount, "one name per classic entry");
    for (int which = 0; which < ClassicCount; ++which) {
        m_classicSlots[which] = -1;
        // Every slot is compared. A name the table lacks leaves -1, and a name the table holds
        // twice takes its last slot.
        for (int slot = 0; slot < table.count; ++slot) {
            if (std::strcmp(table.names[slot].name, kClassicNames[which]) == 0)
                m_classicSlots[which] = slot;
        }
    }
}

PcanLoaderBase::~PcanLoaderBase() = default;

QStringList PcanLoaderBase::candidateLibraryPaths()
{
    return Platform::pcanLibrarySearchPaths();
}

bool PcanLoaderBase::load(const QString &path)
{
    if (m_loaded && (path.isEmpty() || path == m_library.fileName())) {
        // The hook still runs on this shortcut, so a derived binding sees every load call.
        loaded(true);
        return true;
    }
    const QString trimmed = path.trimmed();
    // A whitespace-only path counts as empty and searches every candidate.
    const QStringList candidates = trimmed.isEmpty() ? candidateLibraryPaths() : QStringList{trimmed};
    const bool success = PcanBasic::loadFirstCandidate(m_library, &m_loaded, candidates, m_table.names,
                                                       m_table.entries, m_table.count, m_missingSymbolText,
                                                       &m_lastError);
    loaded(success);
    return success;
}

void PcanLoaderBase::loaded(bool success)
{
    Q_UNUSED(success)
}

QString PcanLoaderBase::errorText(TPCANStatus status) const
{
    const auto getErrorText = classic<CanGetErrorTextFn>(GetErrorText);
    if (getErrorText) {
        char buffer[PcanBasic::ErrorTextBufferSize];
        // Zeroed so the text's end can be found by memchr. When the library fills the buffer with
        // no terminator, the whole buffer is taken and nothing past it is read.
        std::memset(buffer, 0, sizeof buffer);
        if (getErrorText(status, PcanBasic::LanguageEnglish, buffer) == PcanBasic::ErrorOk) {
            const void *end = std::memchr(buffer, 0, sizeof buffer);
            const int length = end ? int(static_cast<const char *>(end) - buffer) : int(sizeof buffer);
            return QString::fromLocal8Bit(buffer, length);
        }
    }
    // For example, status 0x1a without a text from the library gives "PCAN error 0x1A".
    return QStringLiteral("PCAN error 0x%1").arg(QString::number(status, 16).toUpper());
}

bool PcanLoaderBase::showsAdapterGone(TPCANStatus status)
{
    // The handle errors share their bits; "hardware not present" is the one
    // whose bits are exactly these.
    return (status & PcanBasic::ErrorIllegalHandle) == PcanBasic::ErrorIllegalHardware;
}

bool PcanLoaderBase::adapterGoneFor(TPCANHandle channel) const
{
    return m_goneChannel.load() == int(channel);
}

TPCANStatus PcanLoaderBase::watched(TPCANHandle channel, TPCANStatus status)
{
    if (!showsAdapterGone(status))
        return status;
    // exchange stores the channel and returns the previous value. Repeated failures on the same
    // channel therefore emit once, while a failure on another channel replaces the mark and emits
    // again.
    if (m_goneChannel.exchange(int(channel)) != int(channel))
        emit adapterGone(channel, errorText(status));
    return status;
}

TPCANStatus PcanLoaderBase::initialised(TPCANHandle channel, TPCANStatus status)
{
    // A caution status counts as a successful initialisation too.
    if (status == PcanBasic::ErrorOk || status == PcanBasic::ErrorCaution) {
        int gone = int(channel);
        // Clears the mark only when it names this channel, so another channel's gone mark stays.
        m_goneChannel.compare_exchange_strong(gone, -1);
    }
    return status;
}

TPCANStatus PcanLoaderBase::initialize(TPCANHandle channel, TPCANBaudrate btr0btr1)
{
    const auto fn = classic<CanInitializeFn>(Initialize);
    return initialised(channel, fn ? fn(channel, btr0btr1, 0, 0, 0) : PcanBasic::ErrorInitialize);
}

TPCANStatus PcanLoaderBase::uninitialize(TPCANHandle channel)
{
    const auto fn = classic<CanUninitializeFn>(Uninitialize);
    // Uninitialize passes through neither watched nor initialised, so closing a channel keeps its
    // gone mark.
    return fn ? fn(channel) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanLoaderBase::read(TPCANHandle channel, TPCANMsg *message, TPCANTimestamp *timestamp)
{
    const auto fn = classic<CanReadFn>(Read);
    return watched(channel, fn ? fn(channel, message, timestamp) : PcanBasic::ErrorInitialize);
}

TPCANStatus PcanLoaderBase::write(TPCANHandle channel, TPCANMsg *message)
{
    const auto fn = classic<CanWriteFn>(Write);
    return watched(channel, fn ? fn(channel, message) : PcanBasic::ErrorInitialize);
}

TPCANStatus PcanLoaderBase::filterMessages(TPCANHandle channel, quint32 fromId, quint32 toId, TPCANMode mode)
{
    const auto fn = classic<CanFilterMessagesFn>(FilterMessages);
    return fn ? fn(channel, fromId, toId, mode) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanLoaderBase::getValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length)
{
    const auto fn = classic<CanGetValueFn>(GetValue);
    return fn ? fn(channel, parameter, buffer, length) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanLoaderBase::setValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length)
{
    const auto fn = classic<CanSetValueFn>(SetValue);
    return fn ? fn(channel, parameter, buffer, length) : PcanBasic::ErrorInitialize;
}

QList<PcanChannelOption> PcanLoaderBase::scanChannels(bool markOccupied, PcanChannelOrder order)
{
    QList<PcanChannelOption> options = probePcanChannels(
        [this](quint16 handle, quint32 *condition) {
            *condition = PcanBasic::ChannelUnavailable;
            return getValue(handle, PcanBasic::ParameterChannelCondition, condition, sizeof *condition);
        },
        markOccupied);
    // PcanChannelOrder::Probe hands back the options in table order, unsorted.
    if (order == PcanChannelOrder::ByHandle)
        sortPcanChannelOptions(options);
    return options;
}
