/*
 * Hands the loader base a six-entry table, every entry required, together with the text reported
 * when the loaded library lacks any of them.
 */
#include "link/PcanBasicLoader.h"

namespace {

// In the order of PcanBasicLoader::Entry; every one is required.
const PcanBasic::EntryName kClassicEntries[] = {
    {"CAN_Initialize", true}, {"CAN_Uninitialize", true}, {"CAN_Read", true},
    {"CAN_Write", true},      {"CAN_SetValue", true},     {"CAN_GetErrorText", true},
};

} // namespace

PcanBasicLoader::PcanBasicLoader(QObject *parent)
    : PcanLoaderBase(tableOf(kClassicEntries, m_entries),
                     QStringLiteral("PCANBasic.dll is missing one or more required CAN_Basic symbols"), parent)
{
}

PcanBasicLoader::~PcanBasicLoader() = default;
