/*
 * Turns the page's requests into calls on the kernel store. A changing command reads its arguments
 * first, then gives run_kernel_change its audit texts and the callbacks that hold its own part of
 * the work; the callbacks receive the resolved workspace root. The status query and the recovery
 * preview stay outside that frame, as they ask for a report and not for a change. Failures travel
 * as Result values through TRY, so the first one ends the command.
 */
#include "browser_kernel/commands.hpp"

#include <functional>
#include <thread>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/record_reader.hpp"
#include "base/text.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/policy.hpp"
#include "browser_kernel/profile_link.hpp"
#include "browser_kernel/publish.hpp"
#include "browser_kernel/recovery.hpp"
#include "browser_kernel/status.hpp"
#include "browser_kernel/store.hpp"
#include "cloud_account/account_workspace.hpp"

namespace dovevid::browser_kernel {
namespace fs = std::filesystem;

namespace {

// The members are views and own nothing. The callers here pass literals, which outlive the call; a
// text built at run time would have to live until the audit record is written.
struct AuditTexts {
  std::string_view action;
  std::string_view success;
  std::string_view failure;
};

Result<Json> status_json(const fs::path& root) {
  auto status = TRY(compute_chromium_kernel_status(root));
  return chromium_kernel_status_json(status);
}

// The frame every changing command shares. `before` runs before the audited work (its failures record
// nothing); `work` is audited.
Result<Json> run_kernel_change(command::AppContext& app, const AuditTexts& texts, bool pin_first,
                               const std::function<Status(const fs::path&)>& before,
                               const std::function<Status(const fs::path&)>& work) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Governance));
  // Taken before the profiles are counted and held in a local until return, so the count, the
  // work, the audit record and the status report all fall within it.
  auto maintenance = TRY(begin_exclusive_maintenance(app));
  std::uint64_t running = TRY(count_running_profiles(app));
  if (running != 0) return fail(std::string(kRunningProfilesRefusal));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  // Asked for by activate, rollback and import, the commands that can move the active version, and
  // done before it moves. A failure here ends the command with no audit record.
  if (pin_first) TRY(backfill_profile_kernel_pins(root));
  if (before) TRY(before(root));
  // Kept in a variable and not passed through TRY, because a failed change must be recorded before
  // its error is returned.
  Status outcome = work(root);
  (void)audit::append_audit_event("desktop", texts.action, std::nullopt, outcome.has_value(),
                                  outcome ? texts.success : texts.failure);
  if (!outcome) return fail(outcome.error());
  // Computed anew from the store after the change. If this fails, the caller gets an error
  // although the change is made and recorded as a success.
  return status_json(root);
}

// `input` is a record of exactly these members, each a string; a missing, extra, repeated or ill-typed member
// is the shell's invalid-argument error and nothing runs. Optional members may be absent (and, where
// `nullable`, null): none.
Result<std::vector<std::optional<std::string>>> read_input(const command::Args& args,
                                                           std::initializer_list<std::string_view> required,
                                                           std::initializer_list<std::string_view> optional,
                                                           bool nullable = false) {
  auto spec = std::make_shared<record::RecordSpec>();
  spec->name = "input";
  for (auto name : required) spec->fields.push_back(record::required(std::string(name), record::text()));
  for (auto name : optional)
    spec->fields.push_back(nullable ? record::required(std::string(name), record::optional(record::text()))
                                    : record::with_default(std::string(name), record::optional(record::text()), nullptr));
  Json input = TRY(args.read("input", *record::record(spec)));
  // Values come out by position: the required names in the order given, then the optional ones.
  // Required entries are read as text, so callers dereference them unchecked; an optional member
  // without a string becomes nullopt.
  std::vector<std::optional<std::string>> out;
  for (const auto& field : spec->fields) {
    const Json& v = input.at(field.key);
    if (v.is_string()) out.emplace_back(v.get<std::string>());
    else out.emplace_back(std::nullopt);
  }
  return out;
}

}  // namespace

Result<Json> cmd_get_chromium_kernel_status(const command::Args&, command::AppContext&) {
  auto root = TRY(cloud_account::resolve_workspace_dir());
  // Starts as a failure, so there is an answer to return whatever the worker does.
  Result<Json> result = fail("内核状态校验线程异常");
  // The walk hashes the whole kernel; it runs on its own worker so the command's task stays free.
  try {
    // The worker uses `result` and `root` by reference, which holds only because it is joined
    // before they go out of scope.
    std::thread worker([&] {
      // An exception leaving a thread's function would end the whole program, so it is turned into
      // an error here. The outer catch is for a thread that cannot be started.
      try {
        result = status_json(root);
      } catch (...) {
        result = fail("内核状态校验线程异常");
      }
    });
    // The join also orders the worker's write to `result` before the read below, so no lock is
    // needed.
    worker.join();
  } catch (...) {
    return fail("内核状态校验线程异常");
  }
  return result;
}

Result<Json> cmd_activate_chromium_kernel(const command::Args& args, command::AppContext& app) {
  // Read before the frame begins: a bad argument is answered without a permission check,
  // maintenance or an audit record.
  std::string version = TRY(args.string("version"));
  return run_kernel_change(app, {"activate-chromium-kernel", "受控 Chromium 内核版本已激活", "受控 Chromium 内核激活失败"},
                           true, nullptr, [&](const fs::path& root) {
                             return activate_kernel_version(root, trim_unicode_whitespace(version));
                           });
}

Result<Json> cmd_rollback_chromium_kernel(const command::Args&, command::AppContext& app) {
  // Carries the target from the first callback to the second. Both hold it by reference, and the
  // frame runs them in that order before this function returns.
  std::string label;
  return run_kernel_change(
      app, {"rollback-chromium-kernel", "受控 Chromium 内核已回滚", "受控 Chromium 内核回滚失败"}, true,
      [&](const fs::path& root) -> Status {
        // Looked up in the unaudited step, so a missing or invalid previous.json is refused
        // without a record of a failed rollback.
        auto previous = TRY(read_active_kernel_manifest(kernel_folder(root) / "previous.json"));
        if (!previous) return fail("没有可回滚的 Chromium 内核版本");
        auto name = manifest_version_label(*previous);
        if (!name) return fail("上一版本 Chromium 内核清单无效");
        label = *name;
        return ok();
      },
      [&](const fs::path& root) { return activate_kernel_version(root, label); });
}

Result<Json> cmd_import_chromium_kernel_package(const command::Args& args, command::AppContext& app) {
  auto v = TRY(read_input(args,
                          {"archivePath", "expectedArchiveSha256", "expectedPackageVersion", "signaturePath",
                           "expectedSignatureSha256", "expectedSigningPublicKeySpkiSha256"},
                          {}));
  // Filled by position, so the names above must keep the order of the struct's members. All six
  // are strings: two swapped digests would still compile.
  ChromiumKernelImportInput input{*v[0], *v[1], *v[2], *v[3], *v[4], *v[5]};
  return run_kernel_change(app, {"import-chromium-kernel", "受控 Chromium 内核包已导入并激活", "受控 Chromium 内核包导入失败"},
                           true, nullptr, [&](const fs::path& root) -> Status {
                             // The value returned on success is dropped, since the frame expects a
                             // plain Status.
                             TRY(publish_kernel_version_atomically(root, input, true));
                             return ok();
                           });
}

Result<Json> cmd_cleanup_chromium_kernel_staging(const command::Args&, command::AppContext& app) {
  return run_kernel_change(
      app, {"cleanup-chromium-kernel-staging", "受控 Chromium 内核暂存残留已清理", "受控 Chromium 内核暂存残留清理失败"},
      false, nullptr, [&](const fs::path& root) -> Status {
        // The list is complete before the first removal. An empty list is a success.
        auto listed = TRY(list_kernel_staging_directories(kernel_folder(root)));
        // The first failure stops the loop and is audited; folders already removed stay removed,
        // and another run lists what is left.
        for (const auto& folder : listed) TRY(remove_kernel_directory_confined(folder, kernel_folder(root), ".staging-"));
        return ok();
      });
}

Result<Json> cmd_update_chromium_kernel_publisher_policy(const command::Args& args, command::AppContext& app) {
  // v holds certificate, key, next certificate, next key, while the struct wants each next value
  // right after its current one, hence the order 0, 2, 1, 3 below. An absent next value becomes
  // empty text.
  auto v = TRY(read_input(args, {"publisherCertificateSha256", "signingPublicKeySpkiSha256"},
                          {"nextPublisherCertificateSha256", "nextSigningPublicKeySpkiSha256"}));
  // Read from the arguments themselves, beside `input` and not as one of its members.
  auto expected = TRY(args.optional_string("expectedPolicySha256"));
  ChromiumKernelPublisherPolicyInput input{*v[0], v[2].value_or(""), *v[1], v[3].value_or("")};
  return run_kernel_change(app,
                           {"update-chromium-kernel-publisher-policy", "受控 Chromium 内核发布者证书策略已更新",
                            "受控 Chromium 内核发布者证书策略更新失败"},
                           false, nullptr,
                           [&](const fs::path& root) { return write_publisher_policy(root, input, expected); });
}

Result<Json> cmd_preview_chromium_kernel_publisher_policy_recovery(const command::Args&, command::AppContext& app) {
  // Checked here because the preview does not pass through run_kernel_change, which does this for
  // the changing commands.
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Governance));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  return preview_publisher_policy_recovery(root);
}

Result<Json> cmd_recover_chromium_kernel_publisher_policy(const command::Args& args, command::AppContext& app) {
  auto v = TRY(read_input(args, {"authorizationToken", "selectedCopy", "expectedMainPolicySha256", "expectedBackupPolicySha256"},
                          {"expectedActiveManifestSha256"}, true));
  // v[4] is handed on as an optional, so recovery can tell "no active manifest digest given" from
  // a text; the policy update above turns absence into empty text instead.
  ChromiumKernelPublisherPolicyRecoveryInput input{*v[0], *v[1], *v[2], *v[3], v[4]};
  return run_kernel_change(app,
                           {"recover-chromium-kernel-publisher-policy", "受控 Chromium 内核发布者策略分叉已人工恢复",
                            "受控 Chromium 内核发布者策略分叉恢复失败"},
                           false, nullptr, [&](const fs::path& root) { return recover_publisher_policy(root, input); });
}

}  // namespace dovevid::browser_kernel
