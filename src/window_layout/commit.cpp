/*
 * Moves browser windows into a layout the user has previewed and reports the outcome for each.
 * commit_window_layout checks permission, takes the profile operation lock, plans again and goes
 * on only if token and window count equal the authorized ones. apply_window_layout then moves the
 * windows and polls until they are in place or time runs out, using move_browser_window to verify
 * process and window around each move. After that an audit event is attempted whatever the
 * outcome, and a receipt is returned only if the profile state still matches the plan.
 */
#include "window_layout/commit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/record_reader.hpp"
#include "base/time.hpp"
#include "browser/window_discovery.hpp"
#include "command/command.hpp"
#include "config/app_config.hpp"
#include "config/browser_config.hpp"
#include "platform/process.hpp"
#include "platform/windows.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::window_layout {
namespace {

using Clock = std::chrono::steady_clock;

// Applies to x, y, width and height separately: a target of 100 accepts 96 to 104.
constexpr std::int32_t kTolerance = 4;
constexpr auto kSettleFor = std::chrono::milliseconds(3000);
constexpr auto kSettleInterval = std::chrono::milliseconds(125);
// Rounds of moves after the first one, so a window is moved at most three times.
constexpr int kMaxRemoves = 2;

const record::TypeRef& authorization_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "WindowLayoutCommitAuthorization";
    spec->fields = {record::required("requestId", record::text()),
                    record::required("requestedIds", record::array_of(record::text())),
                    record::required("layoutMode", record::text()),
                    record::required("gap", record::u32()),
                    record::required("monitorId", record::optional(record::text())),
                    record::required("expectedArrangeable", record::u64()),
                    record::required("expectedPreviewToken", record::text())};
    return record::record(spec);
  }();
  return type;
}

bool within(std::int32_t a, std::int32_t b) {
  // Widened first, because the difference of two 32-bit values may not fit in 32 bits, as with
  // -2147483648 and 1.
  std::int64_t d = static_cast<std::int64_t>(a) - b;
  return d >= -kTolerance && d <= kTolerance;
}

// Control characters out, at most 500 characters kept; nothing left is the generic failure.
std::string clean_move_message(std::string_view message) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < message.size() && characters < 500;) {
    auto byte = static_cast<unsigned char>(message[i]);
    // The lead byte gives the UTF-8 length, so a three-byte Chinese character counts once towards
    // the 500 and is not cut in half.
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the message is shortened to what is there, which keeps
    // message[i + 1] below in bounds.
    length = std::min(length, message.size() - i);
    std::uint32_t code = byte;
    // Control characters above ASCII, 0x80 to 0x9F, take two bytes: C2 85 gives (2 << 6) | 5 =
    // 0x85 and is dropped. Longer sequences keep their lead byte as code, which is at least 0xE0
    // and so passes.
    if (length == 2) code = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(message[i + 1]) & 0x3Fu);
    bool control = code <= 0x1F || (code >= 0x7F && code <= 0x9F);
    if (!control) {
      out.append(message.substr(i, length));
      ++characters;
    }
    i += length;
  }
  if (out.empty()) return "窗口编排失败";
  return out;
}

std::string_view file_name_of(std::string_view path) {
  // The result is a view into path and must not outlive it; a path without a slash comes back
  // whole.
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<WindowLayoutCommitAuthorization> read_commit_authorization(const Json& value, std::string_view command) {
  // A null monitorId means the primary monitor, but the key itself must be there.
  if (value.is_object() && !value.contains("monitorId")) {
    return fail(command::invalid_argument_message(command, "authorization", "missing field `monitorId`"));
  }
  // Anything that is not an object skips the key check above and is left to this reader. The get
  // calls below rely on the types it has checked.
  auto read = record::read_from_value(*authorization_type(), value);
  if (!read) return fail(command::invalid_argument_message(command, "authorization", read.error()));
  WindowLayoutCommitAuthorization out;
  out.requestId = read->at("requestId").get<std::string>();
  out.requestedIds = read->at("requestedIds").get<std::vector<std::string>>();
  out.layoutMode = read->at("layoutMode").get<std::string>();
  out.gap = read->at("gap").get<std::uint32_t>();
  if (const Json& m = read->at("monitorId"); !m.is_null()) out.monitorId = m.get<std::string>();
  out.expectedArrangeable = read->at("expectedArrangeable").get<std::uint64_t>();
  out.expectedPreviewToken = read->at("expectedPreviewToken").get<std::string>();
  return out;
}

Json to_json(const WindowLayoutReceipt& r) {
  Json j = Json::object();
  j["formatVersion"] = r.formatVersion;
  j["appVersion"] = r.appVersion;
  j["generatedAt"] = r.generatedAt;
  j["requestId"] = r.requestId;
  j["previewToken"] = r.previewToken;
  j["profileStateSha256"] = r.profileStateSha256;
  j["requestedIds"] = r.requestedIds;
  j["layoutMode"] = r.layoutMode;
  j["gap"] = r.gap;
  j["monitorId"] = r.monitorId;
  j["attemptedIds"] = r.attemptedIds;
  j["arrangedIds"] = r.arrangedIds;
  j["failedIds"] = r.failedIds;
  j["arranged"] = r.arranged;
  j["failed"] = r.failed;
  Json rows = Json::array();
  for (const auto& row : r.rows) {
    Json o = Json::object();
    o["id"] = row.id;
    o["arranged"] = row.arranged;
    o["error"] = row.error ? Json(*row.error) : Json(nullptr);
    rows.push_back(std::move(o));
  }
  j["rows"] = std::move(rows);
  j["runtimeStateVerified"] = r.runtimeStateVerified;
  j["placementStateVerified"] = r.placementStateVerified;
  return j;
}

Status move_browser_window(const browser::ProcessIdentity& identity, std::uint64_t window,
                           const WindowPlacement& placement) {
  if (placement.width < 160 || placement.height < 120) return fail("目标窗口尺寸过小");
  // Opened before the window is looked at and held to the end, so the check after the move asks
  // about this very process and not about a later one with the same pid.
  auto process = TRY(browser::open_verified_browser_process(identity));
  auto facts = platform::read_client_window(window);
  if (!facts || !*facts || !(*facts)->visible || (*facts)->has_owner) return fail("目标窗口已关闭");
  std::string_view expected = config::expected_browser_window_class(file_name_of(identity.executable));
  // An empty expected class refuses the move; otherwise a window with no class name would match
  // it.
  if ((*facts)->owner_pid != identity.pid || expected.empty() || (*facts)->window_class != expected) {
    return fail("目标窗口身份已变化，已拒绝移动");
  }
  auto placed = platform::place_client_window(window, {placement.x, placement.y, placement.width, placement.height});
  // A pidfd does not keep the id reserved after the process was reaped: the move counts only if the process
  // we verified still runs now.
  auto running = platform::process_is_running(process);
  // Tested before the placement result, so a process that ended is reported as such even if
  // placing the window failed too.
  if (!running || !*running) return fail("浏览器进程已结束，已拒绝窗口操作");
  if (!placed) return fail(format_message("无法调整 Edge 窗口：{}", placed.error()));
  return ok();
}

// Returns one row per window in input order. Outcomes are keyed by profileId, so the list must
// hold at most one window per profile; two would share one result.
std::vector<WindowLayoutReceiptRow> apply_window_layout(const std::vector<ArrangeableWindow>& windows) {
  std::map<std::string, std::string> failures;
  std::set<std::string> settled;
  auto move = [&](const ArrangeableWindow& w) {
    auto moved = move_browser_window(w.identity, w.window, w.placement);
    // A failure is final: pending() leaves the window out of later rounds, even if an earlier move
    // of it had succeeded.
    if (!moved) failures.emplace(w.profileId, clean_move_message(moved.error()));
  };
  auto pending = [&](const ArrangeableWindow& w) {
    return !failures.contains(w.profileId) && !settled.contains(w.profileId);
  };
  for (const ArrangeableWindow& w : windows) move(w);
  // The clock starts after the first round of moves, so slow moves there do not use up the
  // settling time.
  const auto deadline = Clock::now() + kSettleFor;
  int removes = 0;
  for (;;) {
    std::vector<const ArrangeableWindow*> open;
    for (const ArrangeableWindow& w : windows) {
      if (pending(w)) open.push_back(&w);
    }
    if (open.empty()) break;
    std::vector<browser::ProcessIdentity> identities;
    for (const ArrangeableWindow* w : open) identities.push_back(w->identity);
    // A failed listing is no error here: nothing settles in this pass, and the loop tries again
    // until the deadline.
    if (auto listed = browser::enumerate_browser_windows(identities, false, false)) {
      for (const ArrangeableWindow* w : open) {
        for (const browser::BrowserWindow& seen : *listed) {
          // Process identity and window id must both match, so another process's window in the
          // right place does not count.
          if (seen.identity == w->identity && seen.window == w->window && within(seen.x, w->placement.x) &&
              within(seen.y, w->placement.y) && within(seen.width, w->placement.width) &&
              within(seen.height, w->placement.height)) {
            // Settled is final as well: the window drops out of later checks and moves.
            settled.insert(w->profileId);
          }
        }
      }
    }
    if (std::none_of(windows.begin(), windows.end(), pending)) break;
    if (Clock::now() >= deadline) break;
    // The first two passes move windows that are not in place yet once more; later passes only
    // look. With pauses of 125 ms, 3000 ms leaves room for about 24 passes at most.
    if (removes < kMaxRemoves) {
      for (const ArrangeableWindow& w : windows) {
        if (pending(w)) move(w);
      }
      ++removes;
    }
    std::this_thread::sleep_for(kSettleInterval);
  }
  std::vector<WindowLayoutReceiptRow> rows;
  for (const ArrangeableWindow& w : windows) {
    WindowLayoutReceiptRow row{w.profileId, settled.contains(w.profileId), std::nullopt};
    if (!row.arranged) {
      auto failure = failures.find(w.profileId);
      // Without a recorded failure the moves were accepted, but the window was not seen in place
      // in time.
      row.error = failure != failures.end() ? failure->second : std::string("窗口移动后的位置、尺寸或身份复核失败");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<WindowLayoutReceipt> commit_window_layout(command::AppContext& app,
                                                 const WindowLayoutCommitAuthorization& authorization) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::WindowLayout));
  // Held until return, so other work that takes this lock cannot come between planning, moving and
  // the final check.
  auto guard = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  if (!is_canonical_uuid_v4(authorization.requestId) || !is_upper_hex_text(authorization.expectedPreviewToken, 64)) {
    return fail("窗口布局预览令牌无效，请重新预览");
  }
  WindowLayoutRequest request{authorization.requestId, authorization.requestedIds, authorization.layoutMode,
                              authorization.gap, authorization.monitorId};
  // Targets come from this fresh plan, not from the caller; the token only proves that it equals
  // what was previewed.
  WindowLayoutPlan plan = TRY(plan_window_layout(app, request));
  if (plan.preview.previewToken != authorization.expectedPreviewToken) {
    return fail("浏览器进程或窗口状态已变化，请重新预览后确认");
  }
  // An empty plan is refused even if the caller expected zero windows.
  if (plan.windows.empty() || plan.windows.size() != authorization.expectedArrangeable) {
    return fail("当前没有可排列的 Edge 窗口");
  }
  std::vector<WindowLayoutReceiptRow> rows = apply_window_layout(plan.windows);
  const auto arranged = static_cast<std::uint64_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.arranged; }));
  const std::uint64_t failed = rows.size() - arranged;
  const std::string audit_message = format_message("已排列 {} 个已验证窗口；{} 个窗口失败", arranged, failed);

  // The windows have moved: whatever the final check says, the moves are recorded.
  auto final_check = [&]() -> Status {
    auto workspace = TRY(profiles::resolve_workspace_dir());
    auto list = TRY(profiles::read_profile_store(workspace));
    TRY(profiles::reconcile_runtime_for_workspace(app, list));
    auto digest = TRY(window_layout_profile_state_digest(list));
    if (digest != plan.preview.profileStateSha256) return fail("窗口已移动，但环境配置状态发生变化，请刷新并运行系统诊断");
    return ok();
  }();
  // Recorded as unsuccessful even if every window was arranged, since the state behind the layout
  // could not be confirmed.
  if (!final_check) {
    (void)audit::append_audit_event("desktop", "arrange-browser-windows", std::nullopt, false, audit_message);
    return fail(final_check.error());
  }

  WindowLayoutReceipt receipt;
  receipt.appVersion = std::string(config::kAppVersion);
  receipt.generatedAt = format_rfc3339(now_utc());
  receipt.requestId = authorization.requestId;
  receipt.previewToken = authorization.expectedPreviewToken;
  receipt.profileStateSha256 = plan.preview.profileStateSha256;
  receipt.requestedIds = plan.preview.requestedIds;
  receipt.layoutMode = authorization.layoutMode;
  receipt.gap = authorization.gap;
  // Taken from the plan, because the authorization may carry no monitor id.
  receipt.monitorId = plan.preview.monitorId;
  // Each id enters attemptedIds and exactly one of the other two lists, in plan order.
  for (const auto& row : rows) {
    receipt.attemptedIds.push_back(row.id);
    (row.arranged ? receipt.arrangedIds : receipt.failedIds).push_back(row.id);
  }
  receipt.arranged = arranged;
  receipt.failed = failed;
  // Moved out last, since the loop above still reads the rows.
  receipt.rows = std::move(rows);
  (void)audit::append_audit_event("desktop", "arrange-browser-windows", std::nullopt, failed == 0, audit_message);
  // A partly failed layout still returns a receipt; the caller finds the failures in its rows, and
  // the audit event counts as successful only with none.
  return receipt;
}

}  // namespace dovevid::window_layout
