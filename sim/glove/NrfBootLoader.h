#pragma once
// The nRF52840 UART boot-loader of the wireless chip (board 1). See NrfChip.h
// for the protocol it answers and NrfChipBoard for its switches and record.

#include "sim/glove/NrfChip.h"
#include "sim/glove/SimRole.h"

class QTimer;

class NrfBootLoaderRole : public SimRole
{
public:
    NrfBootLoaderRole(GloveSimulator &sim, int boardId);

    QString roleName() const override { return QStringLiteral("wireless chip boot-loader"); }

protected:
    void onFrame(const SimWire::HostUnit &unit) override;
    void onAtLine(const SimWire::HostUnit &unit) override;

private:
    void answerSize();
    void erase();
    void program(const SimWire::HostUnit &unit, NrfBootFrame *frame);
    void answerCrc();
    void boot();
    void replyLater(int delayMs, quint16 command, const QByteArray &payload);

    NrfChipBoard *m_board = nullptr;
    QTimer *m_noise = nullptr;
};
