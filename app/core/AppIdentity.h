#pragma once
#include <QString>

class QCoreApplication;

// The identity the process gives itself at start-up. The organisation and
// application names also decide where the settings file lives.
namespace AppIdentity {
inline constexpr const char *kAppUserModelId = "Velmarix.TavHostApp";
inline constexpr const char *kOrganizationName = "Velmarix";
inline constexpr const char *kApplicationName = "D9IvevadEdav";
inline constexpr const char *kApplicationVersion = "5.8.2";
inline constexpr const char *kWindowIcon = ":/res/image/favicon.ico";

// Sets the user-model identity, names, version and (for a GUI application)
// the window icon and quit-on-last-window-closed.
void apply(QCoreApplication &app);
} // namespace AppIdentity
