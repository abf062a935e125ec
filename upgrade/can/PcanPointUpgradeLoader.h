#pragma once
// The PCAN-Basic binding of the point-to-point CAN upgrade service and its
// worker: the upgrade loader, with its own owner.

#include "upgrade/can/PcanUpgradeLoader.h"

class PcanPointUpgradeLoader : public PcanUpgradeLoader
{
    Q_OBJECT
public:
    explicit PcanPointUpgradeLoader(QObject *parent = nullptr)
        : PcanUpgradeLoader(QStringLiteral("PCANBasic.dll is missing one or more required CAN_Basic symbols"), parent)
    {
    }
};
