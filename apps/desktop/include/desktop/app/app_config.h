// The application's fixed configuration: identity, the one window `main`, the
// content security policy of the interface and the updater's address
// template. Nothing here is read from disk or changes after start-up.
#pragma once

#include <string_view>

namespace qm::desktop::config {

inline constexpr std::string_view kProductName = "Quenmoor";
// Defined in one generated source of its own, so that a build of another
// version differs from this one by that object alone.
extern const std::string_view kVersion;
inline constexpr std::string_view kIdentifier = "tolvane-app";
// The single-instance id on the session bus: the identifier in reverse-DNS form.
inline constexpr const char* kApplicationId = "app.tolvane";
inline constexpr std::string_view kPackageName = "tolvane-desktop";

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kWindowTitle = "Quenmoor";
inline constexpr int kWidth = 1440, kHeight = 900;
inline constexpr int kMinWidth = 1000, kMinHeight = 650;

// The interface's own origin, and the dashboard previews' scheme.
inline constexpr std::string_view kAppScheme = "quenmoor";
inline constexpr std::string_view kAppOrigin = "quenmoor://localhost";
inline constexpr std::string_view kStartPage = "quenmoor://localhost/index.html";
inline constexpr std::string_view kDashboardScheme = "qmdash";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: data:; frame-src blob: qmdash: http://qmdash.localhost; object-src "
    "blob:";

inline constexpr std::string_view kUpdatePath =
    "/update/stable/{{target}}/{{arch}}/{{current_version}}";

// The platform words of this build, as start-up records carry them.
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kArch = "x86_64";
// The release channel error reports name: "stable", "beta" or "dev".
inline constexpr std::string_view kChannel = "stable";

}  // namespace qm::desktop::config
