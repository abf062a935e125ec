// The roles every board of a simulated glove can take, and what it answers
// before a test changes it. A new role (a boot-loader, ...) is one class in
// its own file, registered here.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/MainBoardApp.h"
#include "sim/glove/NrfChip.h"
#include "sim/glove/PassthroughTargetApp.h"
#include "sim/glove/SimDeviceInfo.h"
#include "sim/glove/SimHardwareTest.h"
#include "sim/glove/SimSixFaceCalib.h"
#include "sim/glove/SimJointImport.h"
#include "sim/glove/SimLocalCalib.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimParamBoard.h"
#include "sim/glove/SimTouchGlove.h"
#include "sim/glove/SimVersionPayload.h"

namespace {

// The factory captures nothing; each call builds a Role for the given simulator and board id.
template <typename Role>
GloveSimulator::RoleFactory make()
{
    return [](GloveSimulator &sim, int boardId) { return std::make_unique<Role>(sim, boardId); };
}

SimVersionPayload::Aggregate defaultMainBoardVersion()
{
    SimVersionPayload::Aggregate a;
    a.version = 251400;
    a.infoWord = 0x00010002;
    a.boardCode = "Q9A1";
    // Serial triple k adds k to each of its three words.
    for (int k = 0; k < 7; ++k)
        a.serials[size_t(k)] = {0x00330000u + quint32(k), 0x4D4E5000u + quint32(k), 0x20240000u + quint32(k)};
    for (int k = 0; k < 6; ++k) {
        // The module versions match, index for index, those given to the module boards below.
        a.moduleVersions[size_t(k)] = 250900 + quint32(k);
        // << binds before |, so the low byte is 'F' and the high byte the digit: k = 2 gives 0x46
        // | 0x32 << 8 = 0x3246.
        a.moduleCodes[size_t(k)] = quint16('F' | ('0' + k) << 8);
        a.calibrated[size_t(k)] = 1;
    }
    a.partNumber = "VMX-Q9-R-0001";
    a.handType = 1;
    a.extendedFlag = 1;
    a.blVersion = 0x00020001;
    return a;
}

} // namespace

void GloveSimulator::installDefaultRoles()
{
    // Each board gets its factory first and then the version payload it answers with.
    setRoleFactory(kMainBoard, SimRoleKind::Application, make<MainBoardApp>());
    board(kMainBoard).versionPayload = SimVersionPayload::aggregateForm(defaultMainBoardVersion(), true);

    setRoleFactory(kWirelessChip, SimRoleKind::Application, make<PassthroughTargetApp>());
    board(kWirelessChip).versionPayload = SimVersionPayload::shortForm(250105, 0, 1);

    for (int id = kFirstModule; id <= kLastModule; ++id) {
        setRoleFactory(id, SimRoleKind::Application, make<PassthroughTargetApp>());
        SimVersionPayload::Identity module;
        module.version = 250900 + quint32(id - kFirstModule);
        module.boardNumber = quint16(id);
        // Unlike the main board's serials, only the first word varies from module to module.
        module.chipSerial = {0x00330000u + quint32(id - kFirstModule), 0x4D4E5000u, 0x20240000u};
        module.boardNumber32 = quint32(id);
        board(id).versionPayload = SimVersionPayload::identityForm(module, false);
    }

    // These installers run after the defaults above are set.
    installHc32BootLoaders(*this);
    installNrfChip(*this);
    installHc32ParamBoards(*this);
    installDeviceInfoBoard(*this);
    installLocalCalibStore(*this);
    installBatchImportSupport(*this);
    installHardwareTestBoard(*this);
    installSixFaceCalib(*this);
    installMagGlove(*this);
    installTouchGlove(*this);
}
