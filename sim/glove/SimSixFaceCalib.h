#pragma once
// The main board's six-face IMU calibration firmware. The host sends 10-byte
// frames 55 AA <command> 00 00 <CRC>: 25000 start, 25001 stop, 25002 compute
// and save, 25003 clear; each is answered by a result frame AA 55, 25004,
// 4 bytes (the command, the result: 0 success). While its stream runs
// (setSixFaceStream) the board sends a status frame AA 55, 103, 220 bytes
// every period: sixteen IMU records (three accelerations in thousandths of g,
// three angular rates in sixteenths of °/s) and, behind the magic 0x4341, the
// calibration state.
//
// A started calibration goes pose by pose: for each face it waits for the
// pose (state 6; the first face skips this), waits for stillness (state 1) and
// collects (state 2) for `framesPerPose` frames, then marks the face collected
// for every online IMU. After the sixth face the data is complete (state 3)
// with every IMU's quality passed; a compute then saves (state 4) and ends
// valid (state 5). The switches below make each stage fail.
//
// Use it on the simulator's thread (GloveSimThread::call).

#include "sim/glove/SimRole.h"

#include <QByteArray>
#include <QList>

#include <array>

class GloveSimulator;

class SimSixFaceCalibBoard : public SimFeature
{
public:
    static constexpr quint16 kStart = 25000;
    static constexpr quint16 kStop = 25001;
    static constexpr quint16 kCompute = 25002;
    static constexpr quint16 kClear = 25003;
    static constexpr quint16 kResult = 25004;
    static constexpr quint16 kStatus = 103;

    // Switches.
    bool withMagic = true;          // false: status frames without the calibration fields
    quint16 onlineMask = 0xFFFF;    // IMUs that answer; a start with any offline fails (error 5)
    int framesPerPose = 3;          // status frames spent collecting each face
    bool answerCommands = true;     // false: no result frames
    quint16 startResult = 0;        // result of a start; not 0: refused
    bool startIgnored = false;      // the start is acknowledged, and nothing happens
    int computeFailures = 0;        // this many next computes answer result 1
    bool flashCheckFails = false;   // the save ends in error 4 instead of valid
    int failingFace = -1;           // at this face (0..5) ...
    int failingSlot = -1;           // ... this IMU slot fails the matrix check ...
    int failingReason = 2;          // ... for this reason: error 3, state 100
    int coverageSlot = -1;          // this slot is short of coverage at the first face: hint
                                    // level 3, reason 7, while it is collected again
    int weakSlot = -1;              // this slot's acceleration has the norm weakNorm
    float weakNorm = 0.8f;
    int badCrcFrames = 0;           // this many next status frames carry a wrong CRC
    int holdFace = -1;              // collecting at this face (0..5) goes on until the switch
                                    // is set back to -1, as an operator who keeps the glove in
                                    // that pose: a test sees the face however late it looks

    // The firmware's state.
    int state = 0;
    int error = 0;
    bool valid = false;
    int face = -1;      // current face 0..5, -1 none
    int progress = 0;
    int hintLevel = 0;
    int imuNumber = 0;  // 1-based
    int reason = 0;
    quint16 quality = 0;
    std::array<quint16, 6> faceMasks{};

    // What it received and sent.
    QList<quint16> commands;
    int statusFramesSent = 0;

    // One period: a status frame goes out, then the calibration moves on.
    void tick(GloveSimulator &sim);
    // The status frame's payload as the state is now.
    QByteArray statusPayload() const;

    bool onFrame(SimRole &app, const SimWire::HostUnit &unit) override;

private:
    void beginFace(int index, int firstState);
    int m_phaseTicks = 0;
    bool m_coverageRedone = false;
};

// Gives board 0 its calibration firmware (its stream off). Called once when
// a simulator installs its default roles.
void installSixFaceCalib(GloveSimulator &sim);

// The feature; null when the simulator has none.
SimSixFaceCalibBoard *sixFaceCalibBoard(GloveSimulator &sim);

// Starts the status stream with this period, or stops it (0).
void setSixFaceStream(GloveSimulator &sim, int periodMs);
