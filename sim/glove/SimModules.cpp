/*
 * Maps module index 0..5 onto simulator boards and reads or writes each board's fitted flag and
 * the version word at the start of its version payload.
 */
#include "sim/glove/SimModules.h"

#include "sim/glove/GloveSimulator.h"

namespace SimModules {

int boardOf(int index)
{
    // Callers keep index in 0..kCount-1; index 0 is board kFirstModule.
    return GloveSimulator::kFirstModule + index;
}

void setOnline(GloveSimulator &sim, int index, bool online)
{
    sim.board(boardOf(index)).fitted = online;
}

bool isOnline(GloveSimulator &sim, int index)
{
    return sim.board(boardOf(index)).fitted;
}

void setAppVersion(GloveSimulator &sim, int index, quint32 version)
{
    QByteArray &payload = sim.board(boardOf(index)).versionPayload;
    // A payload shorter than four bytes is grown so the first word fits; bytes after it are kept.
    if (payload.size() < 4)
        payload.resize(4);
    payload.replace(0, 4, SimWire::le32(version));
}

quint32 appVersion(GloveSimulator &sim, int index)
{
    const QByteArray &payload = sim.board(boardOf(index)).versionPayload;
    // A payload too short to hold a word reads as version 0.
    return payload.size() < 4 ? 0 : SimWire::readLe32(payload, 0);
}

} // namespace SimModules
