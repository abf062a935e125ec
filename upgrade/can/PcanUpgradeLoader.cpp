#include "upgrade/can/PcanUpgradeLoader.h"

namespace {

// The order of PcanBasicFunctions; every one is required.
const PcanBasic::EntryName kEntryNames[] = {
    {"CAN_Initialize", true}, {"CAN_Uninitialize", true}, {"CAN_Read", true},     {"CAN_Write", true},
    {"CAN_FilterMessages", true}, {"CAN_GetValue", true}, {"CAN_SetValue", true}, {"CAN_GetErrorText", true},
};

} // namespace

PcanUpgradeLoader::PcanUpgradeLoader(QObject *parent)
    : PcanUpgradeLoader(QStringLiteral("PCANBasic.dll is missing one or more required CAN_Basic symbols"), parent)
{
}

// The base keeps only where the table is; it fills it at the first load.
PcanUpgradeLoader::PcanUpgradeLoader(const QString &missingSymbolText, QObject *parent)
    : PcanLoaderBase(tableOf(kEntryNames, m_functions.entries), missingSymbolText, parent)
{
}

PcanUpgradeLoader::~PcanUpgradeLoader() = default;
