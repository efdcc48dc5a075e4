#include "profiles/profile_credentials.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/wipe.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "profiles/field_rules.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::profiles {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

bool is_storable_profile_proxy_password(std::string_view password) {
  if (password.empty() || password.size() > 2048 || !is_valid_utf8(password)) return false;
  if (has_control_characters(password)) return false;
  auto units = utf16_length(password);
  return units && *units <= 1280;
}

// ----- The store -----

namespace {

std::expected<std::optional<std::string>, pf::CredentialError> platform_read(const std::string& s, const std::string& a) {
  return pf::read_credential(s, a);
}
std::expected<void, pf::CredentialError> platform_write(const std::string& s, const std::string& a,
                                                        const std::string& v) {
  return pf::write_credential(s, a, v);
}
std::expected<bool, pf::CredentialError> platform_remove(const std::string& s, const std::string& a) {
  return pf::delete_credential(s, a);
}
const ProfileCredentialBackend kPlatformBackend{&platform_read, &platform_write, &platform_remove};
std::atomic<const ProfileCredentialBackend*> g_backend{nullptr};
const ProfileCredentialBackend& backend() {
  auto* b = g_backend.load();
  return b ? *b : kPlatformBackend;
}

// No Secret Service (or one that does not answer in time) is an access failure; anything else failed the
// operation itself.
std::string store_error(const pf::CredentialError& error, std::string_view operation_prefix) {
  if (error.kind != pf::CredentialErrorKind::Failed) return "无法访问系统凭据库：" + error.detail;
  return std::string(operation_prefix) + error.detail;
}

}  // namespace

void set_profile_credential_backend_for_tests(const ProfileCredentialBackend* b) { g_backend.store(b); }

ProfileCredentialEntry open_profile_credential_entry(std::string_view profile_id) {
  return {std::string(kProfileCredentialService), cloud_account::account_scoped_name(profile_id)};
}

Result<std::optional<ProfileSecret>> read_profile_proxy_password(std::string_view profile_id) {
  auto entry = open_profile_credential_entry(profile_id);
  auto read = backend().read(entry.service, entry.account);
  if (!read) return fail(store_error(read.error(), "无法读取代理凭据："));
  if (!*read) return std::optional<ProfileSecret>{};
  ProfileSecret secret(**read);
  wipe_string(**read);
  if (!is_storable_profile_proxy_password(secret.view())) return fail(std::string("系统凭据库中的环境代理密码无效"));
  return std::optional<ProfileSecret>(std::move(secret));
}

Status store_profile_proxy_password(std::string_view profile_id, std::string_view password) {
  if (password.empty()) return ok();
  if (!is_storable_profile_proxy_password(password))
    return fail(std::string("环境代理密码超过系统凭据存储上限或包含无效字符"));
  auto entry = open_profile_credential_entry(profile_id);
  // The store's interface takes a plain string; that one copy is wiped as soon as the call returns.
  std::string copy(password);
  auto written = backend().write(entry.service, entry.account, copy);
  wipe_string(copy);
  if (!written) return fail(store_error(written.error(), "无法保存代理凭据："));
  return ok();
}

Status delete_profile_proxy_password(std::string_view profile_id) {
  auto entry = open_profile_credential_entry(profile_id);
  auto removed = backend().remove(entry.service, entry.account);
  if (!removed) return fail(store_error(removed.error(), "无法删除代理凭据："));
  return ok();
}

Status check_credential_profile_id(std::string_view profile_id) {
  if (!is_canonical_uuid(profile_id))
    return fail(std::string("旧版环境标识不能安全创建新的系统凭据；请先复制为新环境，再在新环境中配置认证代理"));
  return ok();
}

// ----- The clean-up queue -----

namespace {

constexpr std::string_view kQueueDamaged = "环境凭据清理队列损坏，现场已保留";
constexpr std::string_view kQueueInvalid = "环境凭据清理队列无效，现场已保留";

fs::path queue_path(const fs::path& dir) { return dir / kCredentialCleanupQueueFileName; }

bool sorted_canonical_ids(const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!is_canonical_uuid(ids[i])) return false;
    if (i > 0 && !(ids[i - 1] < ids[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> read_credential_cleanup_queue(const fs::path& dir) {
  constexpr std::string_view kReadFailure = "无法读取环境凭据清理队列：{}";
  auto read = pf::read_regular_file_bounded(queue_path(dir), kCredentialCleanupQueueByteLimit);
  if (!read) {
    switch (read.error().kind) {
      case pf::ReadFailureKind::NotFound: return std::vector<std::string>{};
      case pf::ReadFailureKind::TooLarge: return fail(std::string("环境凭据清理队列超过安全大小，现场已保留"));
      case pf::ReadFailureKind::Link: return fail(with_os_error(kReadFailure, ELOOP));
      case pf::ReadFailureKind::NotRegular: return fail(with_os_error(kReadFailure, EINVAL));
      case pf::ReadFailureKind::Changed: return fail(with_os_error(kReadFailure, EAGAIN));
      case pf::ReadFailureKind::Io: break;
    }
    return fail(with_os_error(kReadFailure, read.error().error_number ? read.error().error_number : EIO));
  }
  auto value = parse_json_strict(read->bytes, kQueueDamaged);
  if (!value) return fail(std::string(kQueueDamaged));
  // The record as an object of exactly its three members, or the array of its three values.
  const Json *version = nullptr, *updated = nullptr, *ids = nullptr;
  if (value->is_object()) {
    if (!require_exact_members(*value, {"version", "updatedAt", "profileIds"}, kQueueDamaged))
      return fail(std::string(kQueueDamaged));
    version = &(*value)["version"];
    updated = &(*value)["updatedAt"];
    ids = &(*value)["profileIds"];
  } else if (value->is_array() && value->size() == 3) {
    version = &(*value)[0];
    updated = &(*value)[1];
    ids = &(*value)[2];
  } else {
    return fail(std::string(kQueueDamaged));
  }
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255 || !updated->is_string() ||
      !ids->is_array())
    return fail(std::string(kQueueDamaged));
  std::vector<std::string> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    if (!id.is_string()) return fail(std::string(kQueueDamaged));
    out.push_back(id.get<std::string>());
  }
  if (version->get<std::uint64_t>() != 1 || !parse_rfc3339(updated->get<std::string>()) || out.empty() ||
      out.size() > kCredentialCleanupQueueCapacity || !sorted_canonical_ids(out))
    return fail(std::string(kQueueInvalid));
  return out;
}

Status write_credential_cleanup_queue(const fs::path& dir, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kCredentialCleanupQueueCapacity ||
      std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return !is_canonical_uuid(id); }))
    return fail(std::string("环境凭据清理队列数量或标识无效"));
  if (ids.empty()) {
    auto removed = pf::remove_file(queue_path(dir));
    if (!removed && removed.error() != ENOENT) return fail(with_os_error("无法清除环境凭据清理队列：{}", removed.error()));
    if (removed) (void)pf::sync_directory(dir);
    return ok();
  }
  if (auto made = pf::create_directories_private(dir); !made)
    return fail(with_os_error("无法创建应用数据目录：{}", made.error()));
  Json record = Json::object();
  record["version"] = 1;
  record["updatedAt"] = format_rfc3339(now_utc());
  record["profileIds"] = ids;
  auto text = dump_json_pretty(record);
  if (!text) return fail("无法生成环境凭据清理队列：" + text.error());
  if (text->size() > kCredentialCleanupQueueByteLimit) return fail(std::string("环境凭据清理队列超过 64 KiB 安全大小"));
  if (auto w = storage::write_json_atomically(queue_path(dir), *text); !w)
    return fail("无法保存环境凭据清理队列：" + w.error());
  return ok();
}

Result<std::uint64_t> add_to_credential_cleanup_queue(const fs::path& dir, const std::vector<std::string>& ids) {
  if (std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return !is_canonical_uuid(id); }))
    return fail(std::string("环境凭据清理标识无效"));
  std::vector<std::string> given = ids;
  std::sort(given.begin(), given.end());
  given.erase(std::unique(given.begin(), given.end()), given.end());
  auto queued = TRY(read_credential_cleanup_queue(dir));
  queued.insert(queued.end(), given.begin(), given.end());
  std::sort(queued.begin(), queued.end());
  queued.erase(std::unique(queued.begin(), queued.end()), queued.end());
  if (queued.size() > kCredentialCleanupQueueCapacity) return fail(std::string("环境凭据清理队列将超过 256 条上限"));
  TRY(write_credential_cleanup_queue(dir, std::move(queued)));
  return static_cast<std::uint64_t>(given.size());
}

Status check_credential_cleanup_queue_room(const fs::path& dir) {
  auto queued = TRY(read_credential_cleanup_queue(dir));
  if (queued.size() < kCredentialCleanupQueueCapacity) return ok();
  return fail(fmt::format(
      "本次操作最多可能产生 {} 条待清理环境凭据，现有队列 {} 条，超过 {} 条安全容量；请先在诊断页完成孤儿凭据清理", 1,
      queued.size(), kCredentialCleanupQueueCapacity));
}

Result<std::uint64_t> count_pending_credential_cleanup(const fs::path& dir) {
  return static_cast<std::uint64_t>(TRY(read_credential_cleanup_queue(dir)).size());
}

Json to_json(const ProfileCredentialCleanupRetrySummary& s) {
  Json o = Json::object();
  o["attempted"] = s.attempted;
  o["cleaned"] = s.cleaned;
  o["protected"] = s.protected_;
  o["remaining"] = s.remaining;
  return o;
}

}  // namespace dovevid::profiles
