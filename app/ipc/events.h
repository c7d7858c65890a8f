#pragma once
// The events the native side pushes to the pages, by name: every emitter names its event from this
// list, and the page declares the same names with their payloads (ui/src/ipc/commands.ts, checked
// against this list by the page's contract test).
//
// Not listed, because they are the shell's own and no emitter of the application sends them:
// "deep-link://new-url", which the shell delivers to the application itself (never to a page), and
// the window's "drag-drop://…" events, which the window backend sends while files are dragged over it.
#include <array>

namespace velmoran::app::ipc::events {

inline constexpr const char* kCoreStatus = "core://status";
inline constexpr const char* kCoreMode = "core://mode";
inline constexpr const char* kCoreInstallProgress = "core://install-progress";
inline constexpr const char* kEngineChanged = "engine://changed";
inline constexpr const char* kSysproxyStatus = "sysproxy://status";
inline constexpr const char* kSysproxyFaultUpdated = "sysproxy://fault-updated";
inline constexpr const char* kTunStatus = "tun://status";
inline constexpr const char* kProfileSwitched = "profile://switched";
inline constexpr const char* kProfileUpdated = "profile://updated";
inline constexpr const char* kProxySelectionChanged = "proxy://selection-changed";
inline constexpr const char* kRuleSetsUpdated = "rulesets://updated";
inline constexpr const char* kTrafficData = "traffic://data";
inline constexpr const char* kConnectionsData = "connections://data";
inline constexpr const char* kLogsData = "logs://data";
inline constexpr const char* kLogsStatus = "logs://status";
inline constexpr const char* kDiagnosisProgress = "diagnosis://progress";
inline constexpr const char* kUpdateState = "update://state";
inline constexpr const char* kAppNotifications = "app://notifications";
inline constexpr const char* kUiGoto = "ui://goto";
inline constexpr const char* kUiLang = "ui://lang";
inline constexpr const char* kUiTheme = "ui://theme";

inline constexpr std::array kPageEvents = {
    kCoreStatus,
    kCoreMode,
    kCoreInstallProgress,
    kEngineChanged,
    kSysproxyStatus,
    kSysproxyFaultUpdated,
    kTunStatus,
    kProfileSwitched,
    kProfileUpdated,
    kProxySelectionChanged,
    kRuleSetsUpdated,
    kTrafficData,
    kConnectionsData,
    kLogsData,
    kLogsStatus,
    kDiagnosisProgress,
    kUpdateState,
    kAppNotifications,
    kUiGoto,
    kUiLang,
    kUiTheme,
};

}  // namespace velmoran::app::ipc::events
