/*
 * Builds client stores on disk for tests and checks what landed there. The two prepare functions
 * share one path: check the root, draw secrets, turn them into records that carry only a digest,
 * save the store sorted by id, then read the file back and search it for the plain secrets before
 * handing these to the caller. The other helpers give a self-test its own folder, put an
 * old-format or damaged file into it, ask whether a secret still authenticates, and remove the
 * folder at the end.
 */
#include "api_clients/fixtures.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "api_clients/commands.hpp"
#include "api_clients/request_gate.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"
#include "platform/tree.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::api_clients {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

// The stat comes after the creation, so it judges whatever stands at the path now, a folder left
// by an earlier run included.
Status check_safe_test_root(const fs::path& root, const SafeRootMessages& messages) {
  if (auto made = pf::create_directories_private(root); !made) return fail(with_os_error(messages.create, made.error()));
  auto info = pf::stat_no_follow(root);
  if (!info) return fail(with_os_error(messages.read, info.error()));
  if (info->kind != pf::FileKind::Directory || info->is_reparse_point) return fail(std::string(messages.unsafe));
  return ok();
}

// False means that something was found. A file that cannot be read or is not valid UTF-8 is a
// failure instead, so a caller cannot take an unread store for one without secrets. An empty
// string in `secrets` occurs in every text and gives false.
Result<bool> plaintext_secrets_absent(const fs::path& folder, const std::vector<std::string>& secrets,
                                      std::string_view read_message, bool also_password) {
  auto read = pf::read_regular_file_bounded(folder / std::string(kStoreFileName), kStoreFileLimit);
  if (!read) {
    // The stored error number is used only for an Io failure; NotFound becomes ENOENT and the
    // other kinds EINVAL, so the message has an error number in each case.
    int error = read.error().kind == pf::ReadFailureKind::Io ? read.error().error_number : EINVAL;
    if (read.error().kind == pf::ReadFailureKind::NotFound) error = ENOENT;
    return fail(with_os_error(read_message, error));
  }
  const std::string& text = read->bytes;
  if (!is_valid_utf8(text)) return fail(with_os_error(read_message, EILSEQ));
  // This search does not depend on `secrets`, so it counts even when the caller listed nothing.
  if (text.find("qvc_") != std::string::npos) return false;
  for (const auto& secret : secrets)
    if (text.find(secret) != std::string::npos) return false;
  if (also_password && ascii_lower(text).find("password") != std::string::npos) return false;
  return true;
}

Status write_legacy_api_client_sample(const fs::path& folder, const ApiClientStore& store) {
  Json value = api_client_store_to_json(store);
  if (!value.is_object()) return fail("旧版 API 客户端迁移样本结构无效");
  value["formatVersion"] = 1;
  if (!value.contains("clients") || !value["clients"].is_array()) return fail("旧版 API 客户端迁移样本缺少客户端列表");
  for (Json& client : value["clients"]) {
    if (!client.is_object()) return fail("旧版 API 客户端迁移样本记录无效");
    client.erase("requestsPerMinute");
    client.erase("maxConcurrentRequests");
  }
  Json sorted = sorted_object(value);
  Json clients = Json::array();
  for (const Json& client : sorted["clients"]) clients.push_back(sorted_object(client));
  sorted["clients"] = std::move(clients);
  auto text = dump_json_pretty(sorted);
  if (!text) return fail(format_message("无法序列化旧版 API 客户端迁移样本：{}", text.error()));
  // Both files get the same text, so neither is newer than the other. If the second write fails,
  // the first file stays in place.
  if (auto written = storage::write_json_atomically(folder / std::string(kStoreFileName), *text); !written)
    return fail(format_message("无法写入旧版 API 客户端迁移样本：{}", written.error()));
  if (auto written = storage::write_json_atomically(folder / std::string(kLastGoodFileName), *text); !written)
    return fail(format_message("无法写入旧版 API 客户端迁移恢复副本：{}", written.error()));
  return ok();
}

// The order by id replaces the caller's order, so a record must be found again by its id and not
// by its position.
ApiClientStore new_api_client_store(std::vector<ApiClientRecord> records) {
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return ApiClientStore{2, std::move(records)};
}

// Scopes are sorted here, profile groups stay in the order given, and `enabled` keeps the record's
// own default. The caller must hold on to `secret`, because the record cannot give it back.
ApiClientRecord fixture_client(std::string label, std::vector<std::string> scopes, bool all_profile_groups,
                               std::vector<std::string> profile_groups, std::uint16_t requests_per_minute,
                               std::uint8_t max_concurrent_requests, std::string_view secret, std::string_view now) {
  ApiClientRecord record;
  record.id = new_uuid_v4();
  record.label = std::move(label);
  record.scopes = std::move(scopes);
  std::sort(record.scopes.begin(), record.scopes.end());
  record.all_profile_groups = all_profile_groups;
  record.profile_groups = std::move(profile_groups);
  record.requests_per_minute = requests_per_minute;
  record.max_concurrent_requests = max_concurrent_requests;
  record.token_hash = hash_api_client_token(secret);
  record.created_at = std::string(now);
  record.updated_at = std::string(now);
  return record;
}

// Makes one client for all profile groups with three scopes, and one bound to a single group
// without "profile-manage". A failure after the save leaves the store in the folder.
Result<SdkE2eClients> prepare_sdk_e2e_clients(const fs::path& folder) {
  TRY(check_safe_test_root(folder, {"无法创建 SDK 端到端客户端目录：{}", "无法读取 SDK 端到端客户端目录：{}",
                                    "SDK 端到端客户端目录不安全"}));
  const std::string now = format_rfc3339(now_utc());
  SdkE2eClients out;
  out.full_client_secret = TRY(generate_api_client_secret());
  ApiClientRecord full = fixture_client("SDK 端到端完整自动化", {"profile-manage", "profile-run", "read"}, true, {}, 120,
                                        4, out.full_client_secret, now);
  // The id is copied now because the record is moved from below.
  out.full_client_id = full.id;
  out.restricted_client_secret = TRY(generate_api_client_secret());
  ApiClientRecord restricted = fixture_client("SDK 端到端受限自动化", {"profile-run", "read"}, false, {"隔离测试组"},
                                              120, 4, out.restricted_client_secret, now);
  TRY(save_api_client_store(folder, new_api_client_store({std::move(full), std::move(restricted)})));
  if (!TRY(plaintext_secrets_absent(folder, {out.full_client_secret, out.restricted_client_secret},
                                    "无法复核 SDK 端到端客户端存储：{}", false)))
    return fail("SDK 端到端客户端明文密钥意外落盘");
  return out;
}

// The returned secrets keep the order of creation, so the first belongs to the client labelled 01,
// while the store on disk is ordered by id.
Result<std::vector<std::string>> prepare_transport_stress_clients(const fs::path& folder) {
  TRY(check_safe_test_root(folder, {"无法创建 API 传输压力测试客户端目录：{}", "无法读取 API 传输压力测试客户端目录：{}",
                                    "API 传输压力测试客户端目录不安全"}));
  const std::string now = format_rfc3339(now_utc());
  std::vector<std::string> secrets;
  std::vector<ApiClientRecord> records;
  for (int n = 1; n <= 4; ++n) {
    secrets.push_back(TRY(generate_api_client_secret()));
    // `secrets.back()` is lent as a view and hashed inside the call, before the next push_back can
    // move the strings.
    records.push_back(fixture_client(format_message("传输压力客户端{:02}", n), {"read"}, true, {}, 20, 4, secrets.back(), now));
  }
  TRY(save_api_client_store(folder, new_api_client_store(std::move(records))));
  if (!TRY(plaintext_secrets_absent(folder, secrets, "无法复核 API 传输压力测试客户端存储：{}", false)))
    return fail("API 传输压力测试客户端明文密钥意外落盘");
  return secrets;
}

// Removing the file first means that no old bytes can remain behind a shorter `content`. The
// removal's error is ignored, as the path may well be absent.
Status inject_file_fault(const fs::path& path, std::string_view content, std::string_view message) {
  std::error_code ec;
  fs::remove(path, ec);
  auto fd = pf::create_new_file(path);
  if (!fd) return fail(with_os_error(message, fd.error()));
  if (auto written = pf::write_all(fd->get(), content); !written) return fail(with_os_error(message, written.error()));
  return ok();
}

// False covers a wrong secret, a disabled client, a missing scope and an unreadable store alike; a
// test that needs one exact reason must look at the outcome kind itself.
bool gives_read_principal(const fs::path& dir, std::string_view secret) {
  return authorize_persistent_client(dir, secret, "read").kind == api_access::ApiAuthKind::Principal;
}

Result<fs::path> make_one_time_folder(const fs::path& root, std::string_view prefix, std::string_view message) {
  fs::path dir = root / (std::string(prefix) + new_uuid_v4());
  // mkdir makes one level only and fails with EEXIST on a taken name, so `root` has to exist, and
  // success means a new folder.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(with_os_error(message, errno));
  return dir;
}

// Removes the folder and proves it gone.
Status clean_one_time_folder(const fs::path& dir, std::string_view remove_message, std::string_view still_message) {
  if (auto removed = pf::remove_tree_no_follow(dir); !removed) return fail(with_os_error(remove_message, removed.error()));
  // A stat that succeeds means that something still stands at the path, which is a failure even
  // though the removal reported success.
  if (pf::stat_no_follow(dir)) return fail(std::string(still_message));
  return ok();
}


}  // namespace dovevid::api_clients
