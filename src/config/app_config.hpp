#pragma once
// The application's compiled-in configuration: identity, the one main window, the pages' content security
// policy and the update endpoint. There is no configuration file; everything here is fixed at build time.
#include <string_view>

namespace dovevid::config {

// Identity.
inline constexpr std::string_view kProductName = "Dovevid";
inline constexpr std::string_view kMainBinaryName = "dovevid-cloud";
inline constexpr std::string_view kAppVersion = "11.0.28";
inline constexpr unsigned kAppVersionMajor = 11;
inline constexpr unsigned kAppVersionMinor = 0;
inline constexpr unsigned kAppVersionPatch = 28;
inline constexpr std::string_view kBundleIdentifier = "com.dovevid.desktop.cloud-candidate";
// The release identifier: only a build with this identifier defers the kernel bootstrap to the maintenance
// thread and keeps the command gate closed until it is done.
inline constexpr std::string_view kReleaseBundleIdentifier = "com.dovevid.desktop.cloud-candidate";

// Byte for byte, letter case included.
constexpr bool is_release_bundle_identifier(std::string_view identifier) { return identifier == kReleaseBundleIdentifier; }
constexpr bool is_cloud_release_build() { return is_release_bundle_identifier(kBundleIdentifier); }

// What the program reports as its own package.
inline constexpr std::string_view kPackageName = "dovevid";
inline constexpr std::string_view kPackageAuthors = "Dovevid";
inline constexpr std::string_view kPackageDescription = "Local-first isolated browser profile manager";

// The maker's web domain, shown in the window title and the tray tooltip.
inline constexpr std::string_view kMakerWebDomain = "dovevid.com";

// The main window.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Dovevid · dovevid.com";
inline constexpr std::string_view kTrayTooltip = "Dovevid · dovevid.com";
inline constexpr int kMainWindowWidth = 1280;
inline constexpr int kMainWindowHeight = 780;
inline constexpr int kMainWindowMinWidth = 960;
inline constexpr int kMainWindowMinHeight = 640;
// The configured page, and the versioned page that start-up puts in its place ("app-" + version + ".html").
inline constexpr std::string_view kConfiguredPage = "/index.html";
inline constexpr std::string_view kVersionedPage = "/app-11.0.28.html";

// The origin under which the pages would reach the shell's IPC; named in connect-src. The shell's bridge is
// a script message handler, so nothing is ever served there (the shell checks that it agrees).
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// The base content security policy of every page. The shell adds the script hashes of the embedded assets
// and a fresh style nonce per served page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// The update server (official kernel catalogue and downloads); every program takes DOVEVID_UPDATE_ORIGIN in
// its place when set (https only).
inline constexpr std::string_view kUpdateOrigin = "https://updates.dovevid.com";

// The update module's endpoint; update checks run in native code only.
inline constexpr std::string_view kUpdateEndpoint = "https://updates.dovevid.com/api/updates/app/latest.json";

// The public key that update packages must be signed with. The value comes with the update module; until then
// it is empty, and an empty key verifies nothing: every update is refused rather than accepted unchecked.
inline constexpr std::string_view kUpdateSigningPublicKey = "";
constexpr bool update_signing_key_configured() { return !kUpdateSigningPublicKey.empty(); }

// The development server of a development build: loopback, port 1420, path "/".
inline constexpr std::string_view kDevelopmentUrl = "http://127.0.0.1:1420/";

namespace detail {
constexpr bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}
}  // namespace detail
static_assert(kMainWindowTitle.substr(0, kProductName.size()) == kProductName &&
              detail::ends_with(kMainWindowTitle, kMakerWebDomain));
static_assert(kVersionedPage.substr(5, kAppVersion.size()) == kAppVersion);

}  // namespace dovevid::config
