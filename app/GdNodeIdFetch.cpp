/*
 * Reads the node's Node_ID through two asynchronous steps on the UDS service, first a connect and
 * then a read of parameter 45, and writes the result into the GD upgrade service. Each step ends
 * when postedOperationsDone reports the exact mark taken right after that step's operation was
 * posted. A second mark, taken just before the read is posted, opens the window in which
 * otherParamValueRead reports count as belonging to this fetch. connectEnded and readEnded each
 * either move the fetch on or call end. end clears the state, sets the text, closes only a
 * connection the fetch still owns, and emits finished.
 */
#include "app/GdNodeIdFetch.h"

#include "diag/CanUdsService.h"
#include "upgrade/can/GdCanUpgradeService.h"

namespace {

// The identifiers the node's application answers UDS under.
const QString kRequestId = QStringLiteral("0x76B");
const QString kResponseId = QStringLiteral("0x712");

// A UDS status that says the step went wrong.
bool saysItFailed(const QString &status)
{
    // The status text is matched as a substring, so any of the three failure words fails the read
    // even when a value did arrive.
    return status.contains(QStringLiteral("失败")) || status.contains(QStringLiteral("无效"))
        || status.contains(QStringLiteral("超时"));
}

} // namespace

GdNodeIdFetch::GdNodeIdFetch(CanUdsService *uds, GdCanUpgradeService *gd, QObject *parent)
    : QObject(parent)
    , m_uds(uds)
    , m_gd(gd)
{
    connect(m_uds, &CanUdsService::postedOperationsDone, this, &GdNodeIdFetch::markReached);
    connect(m_uds, &CanUdsService::otherParamValueRead, this,
            [this](int index, const QString &displayValue, const QString &suggestedInput) {
                // Reports that come outside the read's window, or that are for another parameter,
                // are dropped. Within the window the last report wins.
                if (!m_readReported || index != kNodeIdParam)
                    return;
                m_valueRead = true;
                // The suggested input is taken first, and the display value only when the
                // suggested input is empty.
                m_value = suggestedInput.isEmpty() ? displayValue : suggestedInput;
            });
}

QString GdNodeIdFetch::step() const
{
    switch (m_step) {
    case Step::None:
        break;
    case Step::Connecting:
        return QStringLiteral("connecting");
    case Step::Reading:
        return QStringLiteral("reading");
    }
    return QString();
}

bool GdNodeIdFetch::start()
{
    if (running() || m_gd->running() || m_gd->connected())
        return false;
    m_uds->setLibraryPath(m_gd->libraryPath());
    setText(QStringLiteral("正在通过 UDS 读取 Node_ID…"));
    const PcanBusSettings *bus = m_gd->bus();
    if (!m_uds->connectDevice(m_gd->chosenChannel(), bus->baudName(), bus->modeKey(), bus->fdDataRate(), kRequestId,
                              kResponseId)) {
        // Refused before anything was posted: what the UDS service holds stays.
        end(QString(), m_uds->statusText());
        return true;
    }
    // This is the count of accepted connects just after the fetch's own connect. connectEnded and
    // end compare against it to tell whether a later connect has taken over.
    m_ownConnect = m_uds->acceptedConnects();
    m_stepMark = m_uds->markPostedOperations();
    setStep(Step::Connecting);
    return true;
}

void GdNodeIdFetch::markReached(quint64 mark)
{
    // The mark before the read only opens the report window. It can never equal the step mark, so
    // the function returns here.
    if (m_step == Step::Reading && mark == m_readFromMark) {
        // What the worker reports from here to the read's mark is the read's.
        m_readReported = true;
        return;
    }
    // A mark posted by anyone else matches neither the step mark nor the read-start mark, and is
    // ignored.
    if (mark != m_stepMark)
        return;
    if (m_step == Step::Connecting)
        connectEnded();
    else if (m_step == Step::Reading)
        readEnded();
}

void GdNodeIdFetch::connectEnded()
{
    if (m_uds->acceptedConnects() != m_ownConnect) {
        // Another connect came after the fetch's: its read would go there.
        end(QString(), QStringLiteral("UDS 连接已被其他操作接管"));
        return;
    }
    if (!m_uds->connected()) {
        end(QString(), m_uds->statusText());
        return;
    }
    // The value from any earlier fetch is cleared before the read is posted. The two marks taken
    // on either side of queryOtherParam bracket exactly this read's reports.
    m_valueRead = false;
    m_value.clear();
    m_readReported = false;
    m_readFromMark = m_uds->markPostedOperations();
    m_uds->queryOtherParam(kNodeIdParam);
    m_stepMark = m_uds->markPostedOperations();
    setStep(Step::Reading);
}

void GdNodeIdFetch::readEnded()
{
    // Closing the report window keeps stray reports that come after the read has ended from
    // changing the value.
    m_readReported = false;
    const QString status = m_uds->statusText();
    if (saysItFailed(status) || !m_valueRead) {
        end(QString(), status);
        return;
    }
    const QString nodeId = m_gd->nodeIdFromParameter(m_value);
    // An empty result from nodeIdFromParameter means the value read is not a Node_ID.
    if (nodeId.isEmpty()) {
        end(QString(), QStringLiteral("Node_ID 读取值无效：%1").arg(m_value));
        return;
    }
    // The Node_ID is written before end, so listeners of finished already see it on the GD
    // service.
    m_gd->setNodeIdText(nodeId);
    end(nodeId, QString());
}

void GdNodeIdFetch::end(const QString &nodeId, const QString &reason)
{
    // The fetch's own connection: its connect was taken, came up and is
    // still the last one accepted.
    const bool ownConnection =
        m_step != Step::None && m_uds->connected() && m_uds->acceptedConnects() == m_ownConnect;
    // ownConnection above must be computed before this line, because it depends on the step that
    // is being cleared here.
    setStep(Step::None);
    // With the step back at None, markReached takes neither branch for a mark that arrives late.
    m_stepMark = 0;
    m_readFromMark = 0;
    setText(nodeId.isEmpty() ? QStringLiteral("读取 Node_ID 失败：%1").arg(reason)
                             : QStringLiteral("已读取 Node_ID：%1").arg(nodeId));
    if (ownConnection)
        m_uds->disconnectDevice();
    // finished is emitted last, after the text has been updated and the fetch's own connection
    // closed.
    emit finished(nodeId);
}

void GdNodeIdFetch::setStep(Step step)
{
    // Both setters emit their signal only on an actual change.
    if (m_step == step)
        return;
    m_step = step;
    emit stepChanged();
}

void GdNodeIdFetch::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    emit textChanged();
}
