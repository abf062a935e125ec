/*
 * Names the application after its board id, gives each frame to its features first, and answers a
 * version query that no feature took with that board's stored version payload.
 */
#include "sim/glove/PassthroughTargetApp.h"

#include "sim/glove/GloveSimulator.h"

QString PassthroughTargetApp::roleName() const
{
    return boardId() == GloveSimulator::kWirelessChip ? QStringLiteral("wireless chip application")
                                                      : QStringLiteral("module %1 application").arg(boardId());
}

void PassthroughTargetApp::onFrame(const SimWire::HostUnit &unit)
{
    if (offerToFeatures(unit) || !unit.isCommand(GloveSimulator::kVersionQuery))
        return;
    replyFrame(GloveSimulator::kVersionReply, sim().board(boardId()).versionPayload);
}
