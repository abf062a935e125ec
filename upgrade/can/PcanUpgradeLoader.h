#pragma once
// The run-time binding of PCAN-Basic that the CAN upgrade services and their
// workers each own: the eight classic entry points, every one required. The
// load, the wrappers and the channel scan are the loader base's.
//
// The point-to-point and boot-loader repair loaders are the same binding with
// another text for a library that lacks an entry: they derive from this class
// and pass their text to the protected constructor.
//
// Used from one thread at a time (a service's loaders from the GUI thread, a
// worker's from its worker thread).

#include "link/PcanLoaderBase.h"

class PcanUpgradeLoader : public PcanLoaderBase
{
    Q_OBJECT
public:
    explicit PcanUpgradeLoader(QObject *parent = nullptr);
    ~PcanUpgradeLoader() override;

protected:
    PcanUpgradeLoader(const QString &missingSymbolText, QObject *parent);

private:
    // The eight classic entry points in the order of their names (the
    // loader's source), null until resolved and after every unload. The base
    // reaches each one by its name.
    struct PcanBasicFunctions
    {
        static constexpr int Count = 8;
        QFunctionPointer entries[Count] = {};
    };

    PcanBasicFunctions m_functions;
};
