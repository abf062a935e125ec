#pragma once
// What distinguishes one broadcast CAN upgrade service instance: the name in
// its status texts, frames sent before and after the upgrade, and how often
// the reboot command is repeated.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

struct PcanConfiguredFrame
{
    uint32_t id = 0;
    QByteArray data;          // at most the first 8 bytes are sent
    bool extended = false;
    int repeatCount = 0;      // 0 or less sends nothing
    int delayBeforeMs = 0;
    int repeatIntervalMs = 0;
    int delayAfterMs = 0;
    uint32_t stopId = 0;      // not 0: receiving a frame with this id ends the whole list, successfully
};

struct PcanUpgradeProfile
{
    QString displayName = QStringLiteral("PCAN");
    QList<PcanConfiguredFrame> preUpgradeFrames;
    QList<PcanConfiguredFrame> postUpgradeFrames;
    int rebootRepeatCount = 100;
};
