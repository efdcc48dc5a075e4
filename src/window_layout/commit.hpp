#pragma once
// Carrying out a previewed window layout: the plan is made again from the live state, windows move only when
// its token equals the previewed one, each only after its process was proven to be the same, and every window
// is then checked where it landed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/process_identity.hpp"
#include "command/app_context.hpp"
#include "window_layout/layout.hpp"

namespace dovevid::window_layout {

struct WindowLayoutCommitAuthorization {
  std::string requestId;
  std::vector<std::string> requestedIds;
  std::string layoutMode;
  std::uint32_t gap = 0;
  std::optional<std::string> monitorId;
  std::uint64_t expectedArrangeable = 0;
  std::string expectedPreviewToken;
};
// Exactly the seven keys, each of its type (the command layer's argument texts otherwise).
Result<WindowLayoutCommitAuthorization> read_commit_authorization(const Json& value, std::string_view command);

struct WindowLayoutReceiptRow {
  std::string id;
  bool arranged = false;
  std::optional<std::string> error;
};

struct WindowLayoutReceipt {
  std::uint8_t formatVersion = 1;
  std::string appVersion;
  std::string generatedAt;
  std::string requestId;
  std::string previewToken;
  std::string profileStateSha256;
  std::vector<std::string> requestedIds;
  std::string layoutMode;
  std::uint32_t gap = 0;
  std::string monitorId;
  std::vector<std::string> attemptedIds, arrangedIds, failedIds;
  std::uint64_t arranged = 0, failed = 0;
  std::vector<WindowLayoutReceiptRow> rows;
  bool runtimeStateVerified = true;
  bool placementStateVerified = true;
};
Json to_json(const WindowLayoutReceipt& receipt);

// Moves one window of a verified browser process; the window's owner and class are checked again right before.
Status move_browser_window(const browser::ProcessIdentity& identity, std::uint64_t window,
                           const WindowPlacement& placement);

// Moves every window, then watches them for up to 3 seconds (moving stragglers again at most twice) until each
// sits at its place with its identity unchanged; one row per entry, in order. Never fails as a whole.
std::vector<WindowLayoutReceiptRow> apply_window_layout(const std::vector<ArrangeableWindow>& windows);

Result<WindowLayoutReceipt> commit_window_layout(command::AppContext& app,
                                                 const WindowLayoutCommitAuthorization& authorization);

}  // namespace dovevid::window_layout
