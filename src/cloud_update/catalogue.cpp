/*
 * Fetches the kernel catalogue for one channel, checks it and joins it with local state into a
 * report. The body is collected under a size limit and then parsed, and each item has to pass the
 * release manifest check before anything is returned. The report adds the installed kernels and
 * Chromium profiles of the selected account's workspace and is sorted throughout, so its member
 * order does not depend on how it was built. A separate lookup tells whether a release chosen
 * earlier is still listed with the same payload and signature.
 */
#include "cloud_update/catalogue.hpp"

#include "browser_kernel/status.hpp"
#include "cloud_account/account_workspace.hpp"
#include "cloud_account/device_id.hpp"
#include "cloud_update/http_get.hpp"
#include "cloud_update/release_manifest.hpp"
#include "config/app_config.hpp"
#include "profiles/profile_store.hpp"
#include "storage/data_root.hpp"

namespace dovevid::cloud_update {

std::atomic<bool> g_kernel_download_running{false};

namespace {

// Every object with its members in ascending byte order of their names, arrays in their own order.
Json sorted_deep(const Json& value) {
  // Arrays keep their order but are still walked, because objects inside them need sorting as
  // well.
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_deep(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = sorted_object(value);
  for (auto it = out.begin(); it != out.end(); ++it) it.value() = sorted_deep(it.value());
  return out;
}

// An absent member, a null member and a value that is no object all give null, so callers can
// compare results without checking first.
Json member_or_null(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

Result<Json> fetch_kernel_catalogue(command::AppContext&, std::string_view channel) {
  // The channel is placed in the URL without escaping, which works because only these two plain
  // words get past this check.
  if (channel != "stable" && channel != "preview") return fail("更新通道无效");
  auto origin = update_origin();
  if (!origin) return fail("初始化更新连接失败");
  const auto data_root = TRY(storage::resolve_app_data_dir());
  const std::string device = TRY(cloud_account::load_or_create_device_id(data_root));
  std::string body;
  bool too_large = false;
  HttpGetRequest request;
  request.url = *origin + "/api/updates/kernels?channel=" + std::string(channel);
  // The loader accepts only visible ASCII, so the identifier cannot break the header line.
  request.headers = {"X-Vodu-Device: " + device};
  request.connect_timeout = std::chrono::seconds(10);
  request.stall_limit = std::chrono::seconds(30);
  request.accept_head = [](const HttpHead& head) { return head.status >= 200 && head.status <= 299; };
  request.piece = [&](std::string_view piece) {
    // Checked before appending, so the body never grows past the limit; a body of exactly
    // kMaxCatalogueBytes still passes. The flag lets the switch below choose the message about
    // size.
    if (body.size() + piece.size() > kMaxCatalogueBytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto answer = http_get(request);
  switch (answer.outcome) {
    case HttpOutcome::SetupFailed: return fail("初始化更新连接失败");
    case HttpOutcome::NoAnswer: return fail("无法检查官方内核更新，请检查网络");
    case HttpOutcome::HeadRefused: return fail("官方内核目录暂不可用");
    case HttpOutcome::PieceRefused: return fail(too_large ? "内核目录超过体积限制" : "读取内核目录失败");
    case HttpOutcome::ReadFailed: return fail("读取内核目录失败");
    case HttpOutcome::Complete: break;
  }
  return parse_kernel_catalogue(body);
}

Result<Json> parse_kernel_catalogue(std::string_view body) {
  auto document = parse_json_strict(body, "内核目录格式无效");
  if (!document) return fail(document.error());
  if (!document->is_object() || !document->contains("items") || !(*document)["items"].is_array() ||
      (*document)["items"].size() > kMaxCatalogueItems)
    return fail("内核目录条目无效");
  // One item that fails the check fails the whole catalogue; bad entries are not dropped quietly.
  for (const auto& item : (*document)["items"]) TRY(check_kernel_release_manifest(item));
  return *document;
}

Result<Json> build_kernel_catalogue_report(command::AppContext& app, std::string_view channel) {
  const auto data_root = TRY(storage::resolve_app_data_dir());
  // Local paths are resolved before the request, so a damaged account selection ends the command
  // without any network traffic.
  const auto workspace = TRY(cloud_account::resolve_account_workspace_root(data_root));
  Json catalogue = TRY(fetch_kernel_catalogue(app, channel));
  auto profiles = TRY(profiles::read_profile_store(workspace));
  auto status = TRY(browser_kernel::compute_chromium_kernel_status(workspace));
  Json listed = Json::array();
  for (const auto& p : profiles) {
    if (p.browserEngine != profiles::BrowserEngine::Chromium) continue;
    Json entry = Json::object();
    entry["id"] = p.id;
    // A profile with no kernel version is listed with null, so the member is present in each
    // entry.
    entry["kernel"] = p.chromiumKernelVersion ? Json(*p.chromiumKernelVersion) : Json(nullptr);
    entry["name"] = p.name;
    entry["updatedAt"] = p.updatedAt;
    listed.push_back(std::move(entry));
  }
  Json report = Json::object();
  report["appVersion"] = std::string(config::kAppVersion);
  report["channel"] = std::string(channel);
  report["downloading"] = g_kernel_download_running.load();
  report["installed"] = browser_kernel::chromium_kernel_status_json(status);
  // The member is known to be an array here, since parsing refuses a catalogue without one.
  report["kernels"] = catalogue["items"];
  report["profiles"] = std::move(listed);
  return sorted_deep(report);
}

bool catalogue_lists_release(std::string_view id, const Json& candidate, const Json& items) {
  if (!items.is_array()) return false;
  for (const auto& item : items) {
    auto item_id = member_or_null(item, "id");
    // An entry with the same id but another envelope does not end the search; a later duplicate
    // may still match.
    if (!item_id.is_string() || item_id.get<std::string>() != id) continue;
    if (member_or_null(item, "payload") == member_or_null(candidate, "payload") &&
        member_or_null(item, "manifestSignature") == member_or_null(candidate, "manifestSignature"))
      return true;
  }
  return false;
}

}  // namespace dovevid::cloud_update
