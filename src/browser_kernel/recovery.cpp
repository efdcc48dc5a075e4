/*
 * Settles two diverging publisher policy files in two calls that share one process-wide
 * authorization slot. The preview empties the slot, reads both copies and, only when they are
 * forked, stores a random token with the digests of what it saw. Recovery must present that token
 * and the same digests; it takes the authorization out, reads everything again and writes the
 * chosen bytes to both files. If writing or the check afterwards fails, the old bytes of both
 * files are put back. A second recovery therefore needs a new preview.
 */
#include "browser_kernel/recovery.hpp"

#include <sodium.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/lock.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/policy.hpp"
#include "browser_kernel/status.hpp"
#include "browser_kernel/store.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::browser_kernel {

namespace {

constexpr std::string_view kSlotUnavailable = "Chromium 内核发布者策略恢复授权状态不可用";
constexpr std::chrono::seconds kLife{300};

// What the preview saw. Recovery compares these digests with the caller's request, then with files
// it reads again.
struct Authorization {
  std::string token;
  std::string mainPolicySha256;
  std::string backupPolicySha256;
  // Absent when no kernel was active at the preview; recovery then requires that there is still
  // none.
  std::optional<std::string> activeManifestSha256;
  // On the boot clock, not wall time, so setting the system clock neither extends nor shortens the
  // authorization.
  std::chrono::nanoseconds expires_boot{0};
};

// Holds at most one authorization, so each new preview replaces the token of the one before. Use
// it only while the lock is held.
Guarded<std::optional<Authorization>>& slot() {
  static Guarded<std::optional<Authorization>> s;
  return s;
}

std::chrono::nanoseconds boot_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
std::atomic<BootClock> g_clock{&boot_now};

// Gives 32 hex characters from 16 random bytes laid out as a version 4 UUID without hyphens.
std::string uuid_hex() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Fixes the version nibble and the variant bits and keeps the rest random: 0xAB becomes 0x4B
  // here, and 0xFF becomes 0xBF on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return hex_lower(std::span<const std::uint8_t>(b, 16));
}

bool upper_hex64(std::string_view s) { return is_upper_hex_text(s, 64); }

}  // namespace

// A null clock puts the real boot clock back.
void set_recovery_clock_for_tests(BootClock clock) { g_clock = clock ? clock : &boot_now; }

Result<Json> preview_publisher_policy_recovery(const fs::path& root) {
  {
    // Cleared before anything is read, so a preview that fails or finds no fork leaves no earlier
    // token usable.
    auto held = slot().lock(kSlotUnavailable);
    if (!held) return fail(held.error());
    **held = std::nullopt;
  }
  UtcTime generated = now_utc();
  auto boot = g_clock.load()();
  auto main = read_publisher_policy_copy(publisher_policy_path(root));
  if (!main) return fail("Chromium 内核发布者策略主文件无效，不能使用分叉恢复");
  auto backup = read_publisher_policy_copy(publisher_policy_backup_path(root));
  if (!backup) return fail("Chromium 内核发布者策略副本无效，不能使用分叉恢复");
  Json out = Json::object();
  out["formatVersion"] = 3;
  out["appVersion"] = kAppVersion;
  out["generatedAt"] = format_rfc3339(generated);
  // A missing copy is not a fork: only two readable copies that differ in the way is_policy_forked
  // tests can be settled here.
  if (!*main || !*backup || !is_policy_forked(**main, **backup)) {
    out["recoveryRequired"] = false;
    // The members are written as null rather than left out, so both outcomes carry the same names.
    for (auto name : {"mainPolicy", "backupPolicy", "activeKernelVersion", "activeManifestSha256", "authorizationToken",
                      "authorizationExpiresAt"})
      out[name] = nullptr;
    return out;
  }
  auto identity = TRY(inspect_active_kernel_identity(root));
  // Both stay empty without an active kernel, which the summaries show as null instead of
  // compatible or not.
  std::optional<bool> main_ok, backup_ok;
  if (identity) {
    main_ok = policy_accepts_active_kernel((*main)->policy, *identity);
    backup_ok = policy_accepts_active_kernel((*backup)->policy, *identity);
  }
  Authorization a;
  // Two 32-character ids make the 64 upper-case hex characters that recovery's format check
  // demands.
  a.token = ascii_upper(uuid_hex() + uuid_hex());
  a.mainPolicySha256 = publisher_policy_digest((*main)->bytes);
  a.backupPolicySha256 = publisher_policy_digest((*backup)->bytes);
  if (identity) a.activeManifestSha256 = identity->manifestSha256;
  // The same 300 seconds are added to the boot clock, which is enforced, and to the wall time,
  // which is only shown.
  a.expires_boot = boot + kLife;
  UtcTime expires = generated + kLife;
  out["recoveryRequired"] = true;
  out["mainPolicy"] = publisher_policy_summary_json(**main, main_ok);
  out["backupPolicy"] = publisher_policy_summary_json(**backup, backup_ok);
  out["activeKernelVersion"] = identity ? Json(identity->versionDirectory) : Json(nullptr);
  out["activeManifestSha256"] = identity ? Json(identity->manifestSha256) : Json(nullptr);
  out["authorizationToken"] = a.token;
  out["authorizationExpiresAt"] = format_rfc3339(expires);
  {
    // Stored last, so a failure in any earlier step issues nothing, and the token is returned only
    // once recovery can find it.
    auto held = slot().lock(kSlotUnavailable);
    if (!held) return fail(held.error());
    **held = std::move(a);
  }
  return out;
}

Status recover_publisher_policy(const fs::path& root, const ChromiumKernelPublisherPolicyRecoveryInput& in) {
  // The format is checked before the slot is touched, so a malformed request does not use up the
  // authorization.
  if ((in.selectedCopy != "main" && in.selectedCopy != "backup") || !upper_hex64(in.authorizationToken) ||
      !upper_hex64(in.expectedMainPolicySha256) || !upper_hex64(in.expectedBackupPolicySha256) ||
      (in.expectedActiveManifestSha256 && !upper_hex64(*in.expectedActiveManifestSha256)))
    return fail("Chromium 内核发布者策略恢复请求无效");
  Authorization a;
  {
    auto held = slot().lock(kSlotUnavailable);
    if (!held) return fail(held.error());
    auto& stored = **held;
    if (!stored) return fail("Chromium 内核发布者策略恢复授权不存在或已使用");
    // sodium_memcmp needs equal lengths, hence the size test first; its running time does not
    // depend on where the tokens differ.
    if (stored->token.size() != in.authorizationToken.size() ||
        sodium_memcmp(stored->token.data(), in.authorizationToken.data(), stored->token.size()) != 0)
      return fail("Chromium 内核发布者策略恢复授权不匹配");
    // Taken out under the lock, so two concurrent calls cannot both use one token. The reset is
    // needed because a moved-from optional still counts as holding a value. Any failure after this
    // point calls for a new preview.
    a = std::move(*stored);
    stored = std::nullopt;
  }
  // The limit itself still passes: an authorization issued at boot second 1000 is accepted at 1300
  // and refused after it.
  if (g_clock.load()() > a.expires_boot) return fail("Chromium 内核发布者策略恢复授权已过期");
  if (a.mainPolicySha256 != in.expectedMainPolicySha256 || a.backupPolicySha256 != in.expectedBackupPolicySha256 ||
      a.activeManifestSha256 != in.expectedActiveManifestSha256)
    return fail("Chromium 内核发布者策略恢复请求与预览不一致");
  // The digests above only tie the request to the preview; reading the files again shows whether
  // they changed since.
  auto main = read_publisher_policy_copy(publisher_policy_path(root));
  if (!main) return fail("Chromium 内核发布者策略主文件已变化或损坏");
  if (!*main) return fail("Chromium 内核发布者策略主文件已缺失");
  auto backup = read_publisher_policy_copy(publisher_policy_backup_path(root));
  if (!backup) return fail("Chromium 内核发布者策略副本已变化或损坏");
  if (!*backup) return fail("Chromium 内核发布者策略副本已缺失");
  if (publisher_policy_digest((*main)->bytes) != in.expectedMainPolicySha256 ||
      publisher_policy_digest((*backup)->bytes) != in.expectedBackupPolicySha256 || !is_policy_forked(**main, **backup))
    return fail("Chromium 内核发布者策略分叉状态已变化，请重新预览");
  auto active = TRY(read_active_kernel_manifest(kernel_folder(root) / "active.json"));
  std::optional<std::string> active_digest = active ? std::optional<std::string>(sha256_upper_hex(*active)) : std::nullopt;
  if (active_digest != a.activeManifestSha256) return fail("Chromium 活动内核状态已变化，请重新预览发布者策略恢复");
  const LoadedPublisherPolicy& selected = in.selectedCopy == "main" ? **main : **backup;
  // Checked before the first write, so choosing a copy that does not accept the active kernel
  // changes nothing on disk.
  TRY(check_active_kernel_trusted_by_policy(root, selected.policy));
  // A lambda, so that TRY returns from it and not from the whole function; every failure inside
  // then reaches the rollback below.
  auto commit = [&]() -> Status {
    TRY(storage::write_json_atomically(publisher_policy_path(root), selected.bytes));
    TRY(storage::write_json_atomically(publisher_policy_backup_path(root), selected.bytes));
    auto loaded = TRY(load_publisher_policy(root));
    if (!loaded) return fail("Chromium 内核发布者策略恢复后缺失");
    if (!(loaded->policy == selected.policy) || loaded->bytes != selected.bytes)
      return fail("Chromium 内核发布者策略恢复后复核不一致");
    return check_active_kernel_trusted_by_policy(root, loaded->policy);
  };
  auto committed = commit();
  if (committed) return ok();
  // Both restores are attempted even if the first fails, and the message then tells the outcome
  // for each file.
  auto r1 = storage::write_json_atomically(publisher_policy_path(root), (*main)->bytes);
  auto r2 = storage::write_json_atomically(publisher_policy_backup_path(root), (*backup)->bytes);
  if (r1 && r2) return committed;
  return fail(format_message("{}；发布者策略主文件恢复={}；副本恢复={}", committed.error(), r1 ? "成功" : r1.error(),
                             r2 ? "成功" : r2.error()));
}

}  // namespace dovevid::browser_kernel
