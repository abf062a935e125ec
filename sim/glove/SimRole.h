#pragma once
// What a board of the simulated glove is running: its application, or a
// boot-loader. Each role is one class in its own file; the simulator hands it
// the raw bytes the host sends to its board and it answers through the
// simulator (where the fault switches act).

#include "sim/glove/SimWire.h"

#include <QObject>
#include <QString>

class GloveSimulator;
class SimRole;

enum class SimRoleKind { Application, BootLoader };

// A protocol a board's application speaks besides its basics (the parameter
// protocol, sensor streams, hardware-test AT commands, ...), one class per
// protocol, attached to a board with GloveSimulator::addFeature. The
// application offers each unit to its features first.
class SimFeature
{
public:
    virtual ~SimFeature();
    // True when the feature answered the unit; the application then ignores it.
    virtual bool onAtLine(SimRole &app, const SimWire::HostUnit &unit);
    virtual bool onFrame(SimRole &app, const SimWire::HostUnit &unit);
};

class SimRole : public QObject
{
public:
    SimRole(GloveSimulator &sim, int boardId);
    ~SimRole() override;

    virtual QString roleName() const = 0;

    // Bytes from the host that reach this board, in arrival order. The
    // default cuts them into AT lines, frames and other bytes.
    virtual void receive(const QByteArray &bytes, qint64 timeUs);

    GloveSimulator &sim() const { return m_sim; }
    int boardId() const { return m_boardId; }

    // Answers through the simulator: an AT answer (not sent while the echo
    // fault is on), a frame from the board (AA 55), or raw bytes.
    void replyAt(const QByteArray &text);
    void replyFrame(quint16 command, const QByteArray &payload);
    void replyRaw(const QByteArray &bytes);

protected:
    virtual void onAtLine(const SimWire::HostUnit &unit);
    virtual void onFrame(const SimWire::HostUnit &unit);
    virtual void onOther(const SimWire::HostUnit &unit);

    // Offers the unit to the board's features; true when one answered it.
    bool offerToFeatures(const SimWire::HostUnit &unit);

private:
    GloveSimulator &m_sim;
    int m_boardId;
    SimWire::HostStreamSplitter m_splitter;
};
