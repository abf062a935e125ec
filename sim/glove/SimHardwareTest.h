#pragma once
// The main board's hardware-test firmware: "AT+Q9HW=<KEY>[,<arg>]" lines
// answered with one line "Q9HW,<KEY>,name=value,...\r\n":
//
//   PING   Q9HW,PING,ok=1
//   CLK    Q9HW,CLK,sysclk=<Hz>
//   VER    Q9HW,VER,sw=<n>,hw=<n>
//   IMU    Q9HW,IMU,who=<n>,amag=<g>,temp=<°C>,gx=,gy=,gz=<°/s>
//   TX     Q9HW,TX,ppx=,ppy=,ppz=,corrx=,corry=,corrz=
//   CAN    Q9HW,CAN,tx=<frames sent>
//   FCODE  Q9HW,FCODE,raw=<8 hex digits>
//   LED,n  Q9HW,LED,on=<n>   (the three-colour LED alternates while n is 1)
//
// Every value is a field below, so a test makes any item fail; a key in
// `silentKeys` gets no answer, and a key in `replyOverride` gets that line
// instead (a malformed reply, say). Replies take the simulator's fault
// switches (delay, silence, ...). A feature of board 0.
//
// Use it on the simulator's thread (GloveSimThread::call).

#include "sim/glove/SimRole.h"
#include "sim/glove/SimStream.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <array>

class GloveSimulator;
class SimMagGlove;

class SimHardwareTestBoard : public SimFeature
{
public:
    quint64 sysclk = 240000000;
    int sw = 251351;
    int hw = 800001;
    int who = 112;
    double amag = 1.0;
    double temp = 27.5;
    double gyro[3] = {0.12, -0.08, 0.05};
    double txPeak[3] = {182.0, 176.5, 190.25};
    double txCorrelation[3] = {0.982, 0.975, 0.991};
    int canTx = 12;
    quint32 faultCode = 0;

    QSet<QByteArray> silentKeys;                 // "CLK", "IMU", ...
    QHash<QByteArray, QByteArray> replyOverride; // key -> whole reply line, without its end

    // What it received: the AT+Q9HW lines, trimmed, in order.
    QList<QByteArray> commands;
    bool ledOn = false;

    // The reply line of a key (without its line end), as it would go out now.
    QByteArray replyLine(const QByteArray &key) const;

    bool onAtLine(SimRole &app, const SimWire::HostUnit &unit) override;
};

// The assembled glove's MAG_HAND stream as the hardware test reads it: the
// glove's frames (SimMagGlove) with the counter tail, every finger's update
// counter one step per frame, strong coil voltages where each finger's
// receiver and transmitter meet, and live IMU values on every finger. The
// switches make one finger fail each check.
struct SimAssembledGloveSwitches
{
    double rateHz = 120.0;
    int lossFinger = -1;     // this finger's update counter skips a step every 60 frames
    int emptyImuFinger = -1; // this finger's IMU values are all 0
    int weakFinger = -1;     // this finger's coils give a twentieth of their voltage
};

class SimAssembledGloveStream : public SimStreamSource
{
public:
    explicit SimAssembledGloveStream(SimMagGlove *glove);

    SimAssembledGloveSwitches switches;
    int framesSent() const { return m_frames; }

    double rateHz() const override { return switches.rateHz; }
    QByteArray nextFrame(qint64 dueUs) override;

private:
    SimMagGlove *m_glove;
    quint16 m_counter = 0;
    std::array<quint16, 5> m_fingerCounters{};
    int m_frames = 0;
};

// The main board streams the assembled glove's frames from now on, when the
// host turns its stream on (not at start); the board's application starts
// again. The stream; null when the glove has no MAG_HAND feature.
SimAssembledGloveStream *useAssembledGloveStream(GloveSimulator &sim);
// The stream set up by useAssembledGloveStream, or null.
SimAssembledGloveStream *assembledGloveStream(GloveSimulator &sim);

// Gives board 0 its hardware-test firmware. Called once when a simulator
// installs its default roles.
void installHardwareTestBoard(GloveSimulator &sim);

// The feature; null when the simulator has none.
SimHardwareTestBoard *hardwareTestBoard(GloveSimulator &sim);
