#pragma once
// The six modules of a simulated glove behind the main board's pass-through
// targets 10..15 (thumb, index, middle, ring and little finger, wrist). Each
// runs its application (PassthroughTargetApp: it answers the version query
// with its board's version payload) or its HC32 boot-loader
// (Hc32BootLoader.h, entered by the enter frame, handshake required). A
// module may be missing from the glove: then whatever the main board
// forwards to it goes unanswered.
//
// Use these on the simulator's thread (GloveSimThread::call).

#include <QtGlobal>

class GloveSimulator;

namespace SimModules {

constexpr int kCount = 6;

// The board (and pass-through target) of module index 0..5.
int boardOf(int index);

// Online modules hear the host; offline ones hear nothing in any role.
void setOnline(GloveSimulator &sim, int index, bool online);
bool isOnline(GloveSimulator &sim, int index);

// The version its application reports (the first word of its version answer).
void setAppVersion(GloveSimulator &sim, int index, quint32 version);
quint32 appVersion(GloveSimulator &sim, int index);

} // namespace SimModules
