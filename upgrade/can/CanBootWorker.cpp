/*
 * Connects the CAN boot-loader workers' receiving to their ledger of open requests. Each frame
 * waitFor reads passes through handleFrame into m_replies, whose observer calls replyRead to
 * credit it to the earliest open copy that can have drawn it. requestSent must run for every copy
 * sent, because the shape it records per key is all that drawsForm and replyRead judge by.
 * settleBefore waits on m_credited changing until no counted request is open.
 */
#include "upgrade/can/CanBootWorker.h"

#include "foundation/StopWait.h"

#include <QThread>

#include <algorithm>
#include <limits>

// m_loader is bound to *m_ownLoader, so loader must not be null, and m_ownLoader must stay
// declared before m_loader for this order of initialisation to hold.
CanBootWorker::CanBootWorker(std::unique_ptr<PcanLoaderBase> loader, const CanBootReplies &replies,
                             QObject *parent)
    : QObject(parent)
    , m_ownLoader(std::move(loader))
    , m_loader(*m_ownLoader)
    , m_replies(replies)
    , m_link(m_loader, [this] { return isCancelled(); })
{
    connect(&m_loader, &PcanLoaderBase::adapterGone, this, &CanBootWorker::adapterGone);
    // The observer's middle argument is ignored; the command and the detail alone decide which
    // copy is credited.
    m_replies.setObserver([this](quint16 command, quint32, quint32 detail) { replyRead(command, detail); });
}

CanBootWorker::~CanBootWorker() = default;

void CanBootWorker::cancel()
{
    m_cancel.store(true);
}

bool CanBootWorker::isCancelled() const
{
    return stopRequested(m_cancel);
}

bool CanBootWorker::loadLibraryQuietly(const QString &libraryPath)
{
    if (m_loader.load(libraryPath))
        return true;
    status(QStringLiteral("加载 PCANBasic.dll 失败：%1").arg(m_loader.lastError()));
    return false;
}

bool CanBootWorker::loadLibrary(const QString &libraryPath)
{
    if (!loadLibraryQuietly(libraryPath))
        return false;
    const QString unusable = unusableLibrary();
    if (!unusable.isEmpty()) {
        status(unusable);
        return false;
    }
    status(QStringLiteral("PCAN DLL 加载成功：%1").arg(m_loader.libraryFileName()));
    return true;
}

void CanBootWorker::handleFrame(const TPCANMsg &message)
{
    m_replies.take(message);
}

bool CanBootWorker::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    // failed stays ErrorOk unless the link reports a failed read, so the status line appears only
    // then; the result is still whether the condition held.
    TPCANStatus failed = PcanBasic::ErrorOk;
    const bool met = m_link.waitFor(condition, timeoutMs, [this](const TPCANMsg &message) { handleFrame(message); },
                                    &failed);
    if (failed != PcanBasic::ErrorOk)
        status(QStringLiteral("PCAN 接收失败：%1").arg(m_loader.errorText(failed)));
    return met;
}

// Example: bytes M sent on standard identifier 0x123 give "M|123s|" followed by busSettings(); the
// same bytes on an extended identifier or at another bit rate get another key and are a separate
// request.
QByteArray CanBootWorker::requestKey(const QByteArray &message, quint32 txId, bool extended) const
{
    QByteArray key = message;
    key += '|';
    key += QByteArray::number(txId, 16);
    key += extended ? 'x' : 's';
    key += '|';
    key += busSettings();
    return key;
}

QByteArray CanBootWorker::busSettings() const
{
    return QByteArray::number(m_link.bitRateCode(), 16);
}

void CanBootWorker::requestSent(const QByteArray &message, const QByteArray &key, int waitMs)
{
    if (!m_shapes.contains(key)) {
        // 55 AA, then the command word of a command frame, or a packet's
        // command byte and 0; a packet's address stands 11 bytes before its end.
        RequestShape shape;
        if (message.size() >= 4)
            shape.command = quint16(quint8(message.at(2)) | quint8(message.at(3)) << 8);
        // The address is the four bytes starting 11 before the end, low byte first; in a 20-byte
        // packet that is bytes 9 to 12. A shorter packet keeps address -1, which no reply's
        // unsigned detail can equal.
        if (shape.command == kProgramPacketCommand && message.size() >= 15) {
            const char *at = message.constData() + message.size() - 11;
            shape.address = qint64(quint32(quint8(at[0])) | quint32(quint8(at[1])) << 8 | quint32(quint8(at[2])) << 16
                                   | quint32(quint8(at[3])) << 24);
        }
        m_shapes.insert(key, shape);
    }
    // Every call opens one more copy, repeats of a key included, each awaited up to waitMs.
    m_openRequests.sent(key, waitMs);
}

bool CanBootWorker::drawsForm(const QByteArray &key, ReplyForm form) const
{
    // An unknown key yields the default shape, command 0, which draws neither form.
    const quint16 command = m_shapes.value(key).command;
    if (form == ReplyForm::Crc)
        return command == DeviceCommand::BootCrcQuery;
    return command == DeviceCommand::BootSync || command == DeviceCommand::BootErase
           || command == kProgramPacketCommand
           || (command == DeviceCommand::BootCrcQuery && crcQueryDrawsResult());
}

void CanBootWorker::replyRead(quint16 command, quint32 detail)
{
    // A reply no copy is left for (a repeat, a second node's answer to a
    // broadcast request) credits nothing.
    QByteArray credited;
    const auto ofForm = [this](ReplyForm form) {
        return [this, form](const QByteArray &key) { return drawsForm(key, form); };
    };
    if (command == ReplyCommand::Ack) {
        credited = m_openRequests.answeredFirst(ofForm(ReplyForm::Result));
    } else if (command == ReplyCommand::CrcAnswer) {
        credited = m_openRequests.answeredFirst(ofForm(ReplyForm::Crc));
    } else if (command == ReplyCommand::ProgramAck) {
        credited = m_openRequests.answeredFirst([this, detail](const QByteArray &key) {
            const RequestShape shape = m_shapes.value(key);
            return shape.command == kProgramPacketCommand && shape.address == qint64(detail);
        });
    }
    if (!credited.isEmpty())
        ++m_credited;
}

bool CanBootWorker::settleBefore(ReplyForm form, const QByteArray &ownCopies)
{
    const auto counts = [this, form, &ownCopies](const QByteArray &key) {
        // An empty ownCopies excludes nothing; otherwise the step's own key is left out of the
        // count.
        return (ownCopies.isEmpty() || key != ownCopies) && drawsForm(key, form);
    };
    // Until none is open: each answer credited may close its request early
    // (an answered one is awaited only for a repeat), so the wait is taken
    // again after every one.
    for (qint64 open = m_openRequests.openMs(counts); open > 0; open = m_openRequests.openMs(counts)) {
        // The wait ends at the next credit or after open ms, clamped to the range of int, and the
        // open time is taken again.
        const quint64 creditedBefore = m_credited;
        waitForReplies([this, creditedBefore] { return m_credited != creditedBefore; },
                       int(std::min<qint64>(open, std::numeric_limits<int>::max())));
        if (isCancelled())
            return false;
    }
    // What is queued already began before the step, whatever it answers.
    waitForReplies([] { return false; }, 0);
    m_replies.resetParser();
    return !isCancelled();
}
