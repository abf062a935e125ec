#pragma once
// The point-to-point CAN upgrade service, published to QML as "PcanPointUpgrade".
// Its page and its work come with the CAN upgrade families.

#include "foundation/ServiceState.h"

class PcanPointUpgradeService : public ServiceState
{
    Q_OBJECT
public:
    explicit PcanPointUpgradeService(QObject *parent = nullptr);
};
