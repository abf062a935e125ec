#pragma once
#include <QString>

// The identity the process gives itself at start-up. The organisation and
// application names also decide where the settings file lives.
namespace AppIdentity {
inline constexpr const char *kAppUserModelId = "Velmarix.TavHostApp";
inline constexpr const char *kOrganizationName = "Velmarix";
inline constexpr const char *kApplicationName = "D9IvevadEdav";
inline constexpr const char *kApplicationVersion = "5.8.2";
inline constexpr const char *kWindowIcon = ":/res/image/favicon.ico";

// Sets the user-model identity, the organisation and application names and
// the version, once the application object exists. The window's icon is set
// by the entry point (kWindowIcon).
void apply();
} // namespace AppIdentity
