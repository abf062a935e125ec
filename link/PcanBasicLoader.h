#pragma once
// The PCAN-Basic binding of the PCAN console's transport, for classic CAN:
// the six entry points it needs, every one required. The load, the candidate
// list, the status texts and the wrappers are the loader base's; the two
// classic entries this table does not name (message filter, reading a value)
// and the channel scan are not offered here.

#include "link/PcanLoaderBase.h"

class PcanBasicLoader : public PcanLoaderBase
{
    Q_OBJECT
public:
    explicit PcanBasicLoader(QObject *parent = nullptr);
    ~PcanBasicLoader() override;

private:
    using PcanLoaderBase::filterMessages;
    using PcanLoaderBase::getValue;
    using PcanLoaderBase::scanChannels;

    enum Entry { Initialize, Uninitialize, Read, Write, SetValue, GetErrorText, EntryCount };
    // Null until resolved and after every unload.
    QFunctionPointer m_entries[EntryCount] = {};
};
