#include "sim/pcan/PcanSimControl.h"

#include "sim/pcan/PcanSimApi.h"

#include <cstring>

// One pointer per control function. A pointer stays null when its symbol is missing, but then
// m_ready is false, and every method checks m_ready before calling through the table.
struct PcanSimControl::Functions
{
    VmxPcanSimResetFn reset = nullptr;
    VmxPcanSimConfigureFn configure = nullptr;
    VmxPcanSimInjectFrameFn injectFrame = nullptr;
    VmxPcanSimBusFrameFn busFrame = nullptr;
    VmxPcanSimBusUsageFn busUsage = nullptr;
    VmxPcanSimCallCountFn callCount = nullptr;
    VmxPcanSimCallTextFn callText = nullptr;
    VmxPcanSimEmptyReadCountFn emptyReadCount = nullptr;
    VmxPcanSimTransmittedCountFn transmittedCount = nullptr;
    VmxPcanSimTransmittedFn transmitted = nullptr;
    VmxPcanSimIsInitializedFn isInitialized = nullptr;
    VmxPcanSimPendingCountFn pendingCount = nullptr;
    VmxPcanSimAddNodeFn addNode = nullptr;
    VmxPcanSimNodeQueryFn nodeQuery = nullptr;
    VmxPcanSimNodeCommandFn nodeCommand = nullptr;
};

QString PcanSimControl::libraryPath(Variant variant)
{
    switch (variant) {
    case Variant::NoSetValue:
        return QStringLiteral(VMX_PCAN_SIM_NO_SETVALUE_PATH);
    case Variant::NoFilter:
        return QStringLiteral(VMX_PCAN_SIM_NO_FILTER_PATH);
    case Variant::NoReadFd:
        return QStringLiteral(VMX_PCAN_SIM_NO_READFD_PATH);
    case Variant::Classic:
        return QStringLiteral(VMX_PCAN_SIM_CLASSIC_PATH);
    case Variant::Full:
        break;
    }
    return QStringLiteral(VMX_PCAN_SIM_PATH);
}

// A missing symbol turns the whole object not ready and records the symbol's name, so when several
// are missing errorString() names the last one looked up.
template <typename Fn>
Fn PcanSimControl::resolve(const char *name)
{
    auto fn = reinterpret_cast<Fn>(m_library.resolve(name));
    if (!fn) {
        m_ready = false;
        m_error = QStringLiteral("stand-in lacks %1").arg(QLatin1String(name));
    }
    return fn;
}

PcanSimControl::PcanSimControl(Variant variant)
    : m_fn(new Functions)
{
    // Kept mapped for the whole process, like the program's own bindings do.
    m_library.setFileName(libraryPath(variant));
    // Keeps the library mapped even after this object is gone, because the program under test
    // loads the same file and shares its state.
    m_library.setLoadHints(QLibrary::PreventUnloadHint);
    // On failure m_ready stays false and m_error holds the loader's reason; none of the symbols
    // are looked up.
    if (!m_library.load()) {
        m_error = m_library.errorString();
        return;
    }
    // Set before resolving, so that any resolve() that fails can clear it again.
    m_ready = true;
    m_fn->reset = resolve<VmxPcanSimResetFn>(VMX_PCAN_SIM_RESET);
    m_fn->configure = resolve<VmxPcanSimConfigureFn>(VMX_PCAN_SIM_CONFIGURE);
    m_fn->injectFrame = resolve<VmxPcanSimInjectFrameFn>(VMX_PCAN_SIM_INJECT_FRAME);
    m_fn->busFrame = resolve<VmxPcanSimBusFrameFn>(VMX_PCAN_SIM_BUS_FRAME);
    m_fn->busUsage = resolve<VmxPcanSimBusUsageFn>(VMX_PCAN_SIM_BUS_USAGE);
    m_fn->callCount = resolve<VmxPcanSimCallCountFn>(VMX_PCAN_SIM_CALL_COUNT);
    m_fn->callText = resolve<VmxPcanSimCallTextFn>(VMX_PCAN_SIM_CALL_TEXT);
    m_fn->emptyReadCount = resolve<VmxPcanSimEmptyReadCountFn>(VMX_PCAN_SIM_EMPTY_READ_COUNT);
    m_fn->transmittedCount = resolve<VmxPcanSimTransmittedCountFn>(VMX_PCAN_SIM_TRANSMITTED_COUNT);
    m_fn->transmitted = resolve<VmxPcanSimTransmittedFn>(VMX_PCAN_SIM_TRANSMITTED);
    m_fn->isInitialized = resolve<VmxPcanSimIsInitializedFn>(VMX_PCAN_SIM_IS_INITIALIZED);
    m_fn->pendingCount = resolve<VmxPcanSimPendingCountFn>(VMX_PCAN_SIM_PENDING_COUNT);
    m_fn->addNode = resolve<VmxPcanSimAddNodeFn>(VMX_PCAN_SIM_ADD_NODE);
    m_fn->nodeQuery = resolve<VmxPcanSimNodeQueryFn>(VMX_PCAN_SIM_NODE_QUERY);
    m_fn->nodeCommand = resolve<VmxPcanSimNodeCommandFn>(VMX_PCAN_SIM_NODE_COMMAND);
}

// Frees only the pointer table. Nothing here unloads the library.
PcanSimControl::~PcanSimControl()
{
    delete m_fn;
    // The library stays loaded: the program under test may still hold it.
}

void PcanSimControl::reset()
{
    if (m_ready)
        m_fn->reset();
}

// Success is a zero answer. The 512-byte reason buffer starts zeroed, so a failure that writes no
// reason gives an empty error string. When not ready, *error is left untouched.
bool PcanSimControl::configure(const QString &script, QString *error)
{
    if (!m_ready)
        return false;
    char reason[512] = {};
    if (m_fn->configure(script.toUtf8().constData(), reason, int(sizeof reason)) == 0)
        return true;
    if (error)
        *error = QString::fromUtf8(reason);
    return false;
}

namespace {

// Builds the flat record both control calls take. It is zeroed first so that unused data bytes are
// 0. At most sizeof frame.data bytes are copied. The length field is claimedLength when it is 0 or
// more, else the copied size. Example: 3 data bytes with claimedLength 12 gives length 12 with
// only 3 bytes set.
VmxPcanSimFrame record(quint32 id, quint8 type, const QByteArray &data, quint64 timestampMicros, int claimedLength)
{
    VmxPcanSimFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.id = id;
    frame.type = type;
    const int size = qMin(int(data.size()), int(sizeof frame.data));
    std::memcpy(frame.data, data.constData(), size_t(size));
    frame.length = quint8(claimedLength >= 0 ? claimedLength : size);
    frame.timestampMicros = timestampMicros;
    return frame;
}

} // namespace

// True only when the library answers 1, which it does when the channel is open and its filter
// accepts the frame.
bool PcanSimControl::injectFrame(quint16 channel, quint32 id, quint8 type, const QByteArray &data,
                                 quint64 timestampMicros, int claimedLength)
{
    if (!m_ready)
        return false;
    const VmxPcanSimFrame frame = record(id, type, data, timestampMicros, claimedLength);
    return m_fn->injectFrame(channel, &frame) == 1;
}

// Timestamp 0 and a length taken from the data. The answer is how many host channels queued the
// frame, and 0 when not ready.
int PcanSimControl::busFrame(const QString &bus, quint32 nominalRate, quint32 dataRate, quint32 id, quint8 type,
                             const QByteArray &data)
{
    if (!m_ready)
        return 0;
    const VmxPcanSimFrame frame = record(id, type, data, 0, -1);
    return m_fn->busFrame(bus.toUtf8().constData(), nominalRate, dataRate, &frame);
}

// Keeps the all-zero default when not ready or when the library does not answer 1, as it does for
// a bus that has carried nothing.
PcanSimControl::BusUsage PcanSimControl::busUsage(const QString &bus) const
{
    BusUsage result;
    VmxPcanSimBusUsage usage{};
    if (m_ready && m_fn->busUsage(bus.toUtf8().constData(), &usage) == 1) {
        result.frames = usage.frames;
        result.bits = usage.bits;
        result.busyMicros = usage.busyMicros;
    }
    return result;
}

// Reads the count once, then fetches each entry by index into a 1024-byte buffer. An entry the
// library reports as missing (a negative answer) is skipped, not added as an empty string.
QStringList PcanSimControl::calls() const
{
    QStringList result;
    if (!m_ready)
        return result;
    const int count = m_fn->callCount();
    for (int i = 0; i < count; ++i) {
        char text[1024] = {};
        if (m_fn->callText(i, text, int(sizeof text)) >= 0)
            result.append(QString::fromUtf8(text));
    }
    return result;
}

// Fetches the whole log on every call and keeps the entries that begin with prefix, for example
// "CAN_Write".
QStringList PcanSimControl::callsStartingWith(const QString &prefix) const
{
    QStringList result;
    for (const QString &call : calls()) {
        if (call.startsWith(prefix))
            result.append(call);
    }
    return result;
}

quint64 PcanSimControl::emptyReadCount(quint16 channel) const
{
    return m_ready ? m_fn->emptyReadCount(channel) : 0;
}

// Copies each sent record into a Frame whose data size is the record's length field. An index the
// library does not answer 1 for is skipped.
QList<PcanSimControl::Frame> PcanSimControl::transmitted(quint16 channel) const
{
    QList<Frame> result;
    if (!m_ready)
        return result;
    const int count = m_fn->transmittedCount(channel);
    for (int i = 0; i < count; ++i) {
        VmxPcanSimFrame raw;
        if (m_fn->transmitted(channel, i, &raw) != 1)
            continue;
        Frame frame;
        frame.id = raw.id;
        frame.type = raw.type;
        frame.data = QByteArray(reinterpret_cast<const char *>(raw.data), raw.length);
        frame.timestampMicros = raw.timestampMicros;
        result.append(frame);
    }
    return result;
}

bool PcanSimControl::isInitialized(quint16 channel) const
{
    return m_ready && m_fn->isInitialized(channel) == 1;
}

int PcanSimControl::pendingCount(quint16 channel) const
{
    return m_ready ? m_fn->pendingCount(channel) : 0;
}

// Returns -1 without touching *error when not ready. A negative id from the library comes with the
// library's reason.
int PcanSimControl::addNode(const QString &line, QString *error)
{
    if (!m_ready)
        return -1;
    char reason[512] = {};
    const int id = m_fn->addNode(line.toUtf8().constData(), reason, int(sizeof reason));
    if (id < 0 && error)
        *error = QString::fromUtf8(reason);
    return id;
}

// The library answers the full length of the value even when the buffer is too small. A first
// answer at least as long as the buffer means the text was cut, so the query is asked again with
// exactly enough room. Example: a 1500-byte value answers 1500 the first time, then is fetched
// into a 1501-byte buffer. The final qMin keeps the copy inside the buffer even if the second
// answer is longer again.
QString PcanSimControl::nodeQuery(int node, const QString &key) const
{
    if (!m_ready)
        return QString();
    QByteArray value(1024, '\0');
    const QByteArray name = key.toUtf8();
    int length = m_fn->nodeQuery(node, name.constData(), value.data(), int(value.size()));
    if (length >= int(value.size())) { // a long answer: ask again with room for it
        value = QByteArray(length + 1, '\0');
        length = m_fn->nodeQuery(node, name.constData(), value.data(), int(value.size()));
    }
    if (length < 0)
        return QString();
    return QString::fromUtf8(value.constData(), qMin(length, int(value.size()) - 1));
}

// True only when the node accepts the command (the library answers 1).
bool PcanSimControl::nodeCommand(int node, const QString &text)
{
    return m_ready && m_fn->nodeCommand(node, text.toUtf8().constData()) == 1;
}
