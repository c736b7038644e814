// The names under which the shell presents the application to the desktop and the web view.
#pragma once

namespace xelvo::shell {

inline constexpr const char* kProductName = "xelvo-media-server";
inline constexpr const char* kVersion = XELVO_VERSION;
// Reverse-domain identifier; names the per-user data directory that keeps local storage.
inline constexpr const char* kApplicationId = "io.xelvo.MediaServer";
inline constexpr const char* kWindowLabel = "main";
inline constexpr int kWindowWidth = 800;
inline constexpr int kWindowHeight = 600;

// The page's own origin: our URI scheme with one fixed host.
inline constexpr const char* kPageScheme = "xelvo";
inline constexpr const char* kPageHost = "app";
inline constexpr const char* kPageUrl = "xelvo://app/index.html";

// Where the build put the page, the shell's scripts and the icon inside the GResource.
inline constexpr const char* kPageResourcePrefix = "/io/xelvo/MediaServer/page";
inline constexpr const char* kBridgeScriptResource = "/io/xelvo/MediaServer/shell/bridge.js";
inline constexpr const char* kLinkOpenerScriptResource =
    "/io/xelvo/MediaServer/shell/link_opener.js";
inline constexpr const char* kIconResource = "/io/xelvo/MediaServer/shell/icon.png";

// The switch that lets WebKitWebDriver drive the real window in end-to-end tests.
inline constexpr const char* kAutomationVariable = "XELVO_AUTOMATION";
// Under automation only: the file an exported clip goes to, in place of the save dialog that
// WebDriver cannot reach.
inline constexpr const char* kAutomationClipFileVariable = "XELVO_AUTOMATION_CLIP_FILE";

}  // namespace xelvo::shell
