/*
 * Gives a board role its default behaviour. Incoming host bytes are cut into units; each unit the
 * simulator lets through is dispatched by kind, and AT lines and frames are offered to the board's
 * features in attach order until one claims it. Replies go through the simulator so its fault
 * switches apply.
 */
#include "sim/glove/SimRole.h"

#include "sim/glove/GloveSimulator.h"

SimFeature::~SimFeature() = default;

// Default hooks claim nothing, so a feature overrides only the hook of its protocol.
bool SimFeature::onAtLine(SimRole &, const SimWire::HostUnit &)
{
    return false;
}

bool SimFeature::onFrame(SimRole &, const SimWire::HostUnit &)
{
    return false;
}

SimRole::SimRole(GloveSimulator &sim, int boardId)
    : m_sim(sim)
    , m_boardId(boardId)
{
}

SimRole::~SimRole() = default;

void SimRole::receive(const QByteArray &bytes, qint64 timeUs)
{
    m_splitter.feed(bytes, timeUs);
    for (const SimWire::HostUnit &unit : m_splitter.takeUnits()) {
        // A unit refused here skips both dispatch and requestHandled.
        if (!m_sim.takeRequest(unit, m_boardId))
            continue; // lost on the line, or ignored
        switch (unit.kind) {
        case SimWire::HostUnit::AtLine:
            onAtLine(unit);
            break;
        case SimWire::HostUnit::Frame:
            onFrame(unit);
            break;
        case SimWire::HostUnit::Other:
            onOther(unit);
            break;
        }
        m_sim.requestHandled();
    }
}

void SimRole::replyAt(const QByteArray &text)
{
    // With echoWithoutOk on, AT answers are dropped; replyRaw is not affected.
    if (!m_sim.faults().echoWithoutOk)
        m_sim.sendReply(text);
}

void SimRole::replyFrame(quint16 command, const QByteArray &payload)
{
    m_sim.sendReplyFrame(command, payload);
}

void SimRole::replyRaw(const QByteArray &bytes)
{
    m_sim.sendReply(bytes);
}

void SimRole::onAtLine(const SimWire::HostUnit &unit)
{
    offerToFeatures(unit);
}

void SimRole::onFrame(const SimWire::HostUnit &unit)
{
    offerToFeatures(unit);
}

void SimRole::onOther(const SimWire::HostUnit &)
{
}

bool SimRole::offerToFeatures(const SimWire::HostUnit &unit)
{
    for (const auto &feature : m_sim.board(m_boardId).features) {
        const bool answered = unit.kind == SimWire::HostUnit::AtLine ? feature->onAtLine(*this, unit)
                                                                     : feature->onFrame(*this, unit);
        // The first feature that answers wins; later features never see the unit.
        if (answered)
            return true;
    }
    return false;
}
