/*
 * Runs kernel import, activation, status, pinning and policy recovery against packages built by
 * the fixture. The usual path is to trust a package's signing key, publish the package, and then
 * compare the reported status, the resolved launch target and the files on disk. KernelPublishTest
 * calls the library functions directly, while KernelCommandTest goes through the command handlers
 * and also reads the audit log. A test is one long sequence, so its later expectations rest on the
 * versions, manifests and policy that earlier steps left. Hooks, the recovery clock and the
 * profile link are process-wide and have to be put back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "access_control/test_fixture.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/commands.hpp"
#include "browser_kernel/kernel_fixture.hpp"
#include "browser_kernel/profile_link.hpp"
#include "browser_kernel/recovery.hpp"
#include "browser_kernel/status.hpp"
#include "browser_kernel/store.hpp"
#include "cloud_account/account_workspace.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"

namespace dovevid::browser_kernel {
namespace {

using testing::KernelFixture;
using testing::PackageSpec;
using testing::quote;
using testing::run_capture;

// A file that cannot be opened reads as an empty string rather than an error, so a comparison with
// a missing file fails on content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the content of an existing file and creates missing parent folders. The stream is a
// temporary, so the bytes are flushed and the file closed before the next statement reads it.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class KernelPublishTest : public KernelFixture {
 protected:
  // gtest calls this even after an ASSERT has left the test body early, so a hook set by a failed
  // test does not run in the next one.
  void TearDown() override { set_publish_hook_for_tests(nullptr); }
  // A failed computation is recorded as a test failure and answered with an empty status, which
  // lets the caller go on without dereferencing an error.
  ChromiumKernelStatus status() {
    auto s = compute_chromium_kernel_status(workspace());
    EXPECT_TRUE(s) << s.error();
    return s ? *s : ChromiumKernelStatus{};
  }
  // Activates whatever previous.json names. Activation stores the manifest it replaces as the new
  // previous.json, so two rollbacks in a row end at the version they started from.
  Status rollback() {
    auto previous = *read_active_kernel_manifest(kernel_folder(workspace()) / "previous.json");
    if (!previous) return fail("none");
    return activate_kernel_version(workspace(), *manifest_version_label(*previous));
  }
};

TEST_F(KernelPublishTest, ImportRevisionAndRollback) {
  auto a = package({});
  trust(a);
  auto label = publish_kernel_version_atomically(workspace(), a, true);
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(*label, "1.2.3.4");
  auto s = status();
  EXPECT_TRUE(s.available) << s.blocker.value_or("");
  EXPECT_EQ(s.activeVersion, "1.2.3.4");
  EXPECT_TRUE(s.activePackageSignatureVerified);
  fs::path v = versions_folder(workspace()) / "1.2.3.4";
  EXPECT_EQ(slurp(v / "chrome"), "kernel");
  // Pins the key order and the two-space indentation of the written manifest, not just its values.
  EXPECT_TRUE(slurp(v / "kernel.json").starts_with("{\n  \"schemaVersion\": 1,\n  \"version\": \"1.2.3.4\",\n  \"files\": [\n    {\n"));
  EXPECT_EQ(slurp(v / "package-signature.json"), slurp(a.signaturePath));
  // The executable gets mode 0700 and the library 0600: group and others have no access, and a
  // plain library is not executable.
  EXPECT_EQ(fs::status(v / "chrome").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(v / "lib" / "a.so").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), a, true).error(), "相同 Chromium 内核版本已安装");

  auto b = package(PackageSpec().with_files({"chrome=other kernel"}).named("second"));
  auto second = publish_kernel_version_atomically(workspace(), b, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "1.2.3.4+" + ascii_lower(b.expectedArchiveSha256.substr(0, 16)));
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), b, true).error(), "相同 Chromium 内核版本已安装");
  s = status();
  EXPECT_EQ(s.activeVersion, *second);
  EXPECT_EQ(s.previousVersion, "1.2.3.4");
  ASSERT_EQ(s.installedVersions.size(), 2u);
  EXPECT_EQ(s.installedVersions[0].version, *second);
  // Kept to show that the rollback carries the replaced manifest over to previous.json byte for
  // byte.
  std::string active_before = slurp(kernel_folder(workspace()) / "active.json");
  ASSERT_TRUE(rollback());
  EXPECT_EQ(status().activeVersion, "1.2.3.4");
  EXPECT_EQ(slurp(kernel_folder(workspace()) / "previous.json"), active_before);
  ASSERT_TRUE(rollback());
  EXPECT_EQ(status().activeVersion, *second);
  // Activating the active version again writes nothing.
  auto stamp = fs::last_write_time(kernel_folder(workspace()) / "active.json");
  ASSERT_TRUE(activate_kernel_version(workspace(), *second));
  EXPECT_EQ(fs::last_write_time(kernel_folder(workspace()) / "active.json"), stamp);
  // Without an active manifest there is no predecessor: a left-over previous.json goes.
  fs::remove(kernel_folder(workspace()) / "active.json");
  ASSERT_TRUE(activate_kernel_version(workspace(), *second));
  EXPECT_FALSE(fs::exists(kernel_folder(workspace()) / "previous.json"));
  EXPECT_EQ(status().activeVersion, *second);

  // The launch side verifies the same kernel; one changed file shows everywhere.
  auto resolved = resolve_active_kernel(workspace());
  ASSERT_TRUE(resolved) << resolved.error();
  // The resolved version is the package version without the digest suffix; the folder in the
  // executable path is what tells the two installs apart.
  EXPECT_EQ(resolved->version, "1.2.3.4");
  EXPECT_EQ(resolved->executable, fs::canonical(versions_folder(workspace()) / *second / "chrome"));
  // The new text is 12 bytes long like the old one, so the size still matches and the digest has
  // to catch the change.
  put(versions_folder(workspace()) / *second / "chrome", "other kernek");
  s = status();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.blocker, "活动内核可执行文件 SHA-256 不匹配");
  EXPECT_EQ(s.installedVersions[0].blocker, "版本文件未通过完整性校验");
  EXPECT_FALSE(s.installedVersions[0].valid);
  EXPECT_EQ(resolve_active_kernel(workspace()).error(), "Dovevid Chromium 内核校验失败：活动内核可执行文件 SHA-256 不匹配");
  // Activation checks the file tree even for the version that is already active, so the no-write
  // shortcut above does not skip verification.
  EXPECT_EQ(activate_kernel_version(workspace(), *second).error(), "已安装内核文件树与包清单不一致");
  // A damaged active version does not block the switch to an intact one.
  ASSERT_TRUE(activate_kernel_version(workspace(), "1.2.3.4"));
  // The executable still matches here, so the failure comes from the digest over the whole tree
  // and carries another message.
  put(versions_folder(workspace()) / "1.2.3.4" / "lib" / "a.so", "librarz");
  EXPECT_EQ(status().blocker, "活动内核文件树 SHA-256 不匹配");
  EXPECT_EQ(resolve_active_kernel(workspace()).error(), "Dovevid Chromium 内核校验失败：活动内核文件树 SHA-256 不匹配");
}

// Each import fails at a different check, and one listing of the kernel folder at the end shows
// that none of them left a staging or version folder.
TEST_F(KernelPublishTest, FailedImportsLeaveNothingBehind) {
  auto good = package({});
  // Signed with another key than the one trusted below, so the package is consistent in itself and
  // fails on the policy.
  auto stranger = package(PackageSpec().named("stranger").with_key("other.pem"));
  trust(good);
  auto before = kernel_entries();
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), stranger, true).error(), "内核包签名公钥不在受信策略内");
  // The manifest carries a wrong digest for one file, which shows when that file's extracted bytes
  // are compared with it.
  auto damaged = package(PackageSpec().named("damaged").with_extra("--wrong-digest lib/a.so"));
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), damaged, true).error(), "内核 ZIP 文件大小或 SHA-256 与清单不一致");
  // The headers and the manifest agree on a size the entry's data does not have.
  auto longer = package(PackageSpec().named("longer").with_extra("--declare-size lib/a.so=6"));
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), longer, true).error(), "内核 ZIP 文件解压体积超过清单声明");
  // With 8 declared the data ends one byte early; nothing exceeds the limit, and the comparison
  // after the last byte fails instead.
  auto shorter = package(PackageSpec().named("shorter").with_extra("--declare-size lib/a.so=8"));
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), shorter, true).error(), "内核 ZIP 文件大小或 SHA-256 与清单不一致");
  auto wrong_version = good;
  wrong_version.expectedPackageVersion = "1.2.3.5";
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), wrong_version, true).error(), "内核包签名文档格式、版本或独立固定值不匹配");
  auto wrong_digest = good;
  wrong_digest.expectedArchiveSha256 = std::string(64, '0');
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), wrong_digest, true).error(), "内核 ZIP SHA-256 与预期值不一致");
  // The signature replaced while the package is being extracted.
  static std::string sig_path;
  // The hook is a plain function pointer, so its lambda cannot capture; the static string hands it
  // the path.
  sig_path = good.signaturePath;
  // One appended space is enough to change the signature file's digest after it was first checked.
  // The file stays changed, which is why the steps below build a fresh package instead of using
  // good again.
  set_publish_hook_for_tests([](const fs::path&) { std::ofstream(sig_path, std::ios::app) << " "; });
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), good, true).error(), "内核 ZIP 或签名文档在导入事务期间发生变化");
  set_publish_hook_for_tests(nullptr);
  // The versions folder may stay behind, but no staging folder or active manifest does.
  EXPECT_EQ(kernel_entries(), (std::vector<std::string>{"publisher-policy.backup.json", "publisher-policy.json", "versions"}));
  (void)before;

  // Something other than a folder occupies the label the import wants. It must be refused, neither
  // replaced nor sidestepped with a suffixed label.
  put(versions_folder(workspace()) / "1.2.3.4", "a file");
  auto fresh = package(PackageSpec().named("fresh"));
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), fresh, true).error(), "已有内核目录不可信");
  fs::remove(versions_folder(workspace()) / "1.2.3.4");
  // The link leads to a real folder, so a check that follows links would accept it and work
  // outside the versions folder.
  fs::create_directory_symlink(root(), versions_folder(workspace()) / "1.2.3.4");
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), fresh, true).error(), "已有内核目录不可信");
}

// Covers the order of blockers before any import, then the two limits of the store: 32 rows in a
// status and 128 entries in the versions folder.
TEST_F(KernelPublishTest, StatusWithoutPolicyAndStoreLimits) {
  auto s = status();
  EXPECT_EQ(s.blocker, "尚未配置 Chromium 内核受信发布者证书");
  EXPECT_FALSE(s.publisherPolicySha256);
  auto a = package({});
  trust(a);
  s = status();
  // Nothing has been imported yet; either of the two read failures is accepted as the reason.
  EXPECT_TRUE(s.blocker->starts_with("无法读取内核目录：") || s.blocker->starts_with("无法读取活动内核清单：")) << *s.blocker;
  ASSERT_TRUE(publish_kernel_version_atomically(workspace(), a, true));
  for (int i = 0; i < 127; ++i) fs::create_directories(versions_folder(workspace()) / fmt::format("9.0.0.{}", i));
  s = status();
  EXPECT_EQ(s.installedVersions.size(), 32u);
  EXPECT_EQ(s.installedVersions[0].version, "1.2.3.4");  // the active row is never cut off
  // Counts the entries that got no row: 128 less 32 is 96. The 31 empty folders that are listed
  // are not part of it.
  EXPECT_EQ(s.invalidEntries, 96u);
  EXPECT_EQ(s.installedVersions[1].version, "9.0.0.126");
  EXPECT_EQ(s.installedVersions[31].version, "9.0.0.96");
  auto more = package(PackageSpec().with_files({"chrome=third"}).named("third"));
  // The folder is full but still readable, so status works while an import that would add entry
  // 129 is refused.
  EXPECT_EQ(publish_kernel_version_atomically(workspace(), more, true).error(), "Chromium 内核版本目录项数量超限，已停止扫描");
  // Puts the folder over the limit by hand; now the status itself fails instead of returning a
  // shortened list.
  fs::create_directories(versions_folder(workspace()) / "9.0.0.200");
  EXPECT_EQ(compute_chromium_kernel_status(workspace()).error(), "Chromium 内核版本目录项数量超限，已停止扫描");
}

// Profiles without a pin have to be tied to the kernel they use now before another one becomes
// active.
TEST_F(KernelPublishTest, PinsBeforeTheActiveKernelChanges) {
  auto a = package({});
  trust(a);
  fs::path ws = workspace();
  ASSERT_TRUE(backfill_profile_kernel_pins(ws));  // nothing active: nothing written
  EXPECT_FALSE(fs::exists(ws / "profiles.json"));
  ASSERT_TRUE(publish_kernel_version_atomically(ws, a, true));
  auto chromium = [](std::string id) {
    auto p = profiles::test::sample_profile(std::move(id));
    p.browserEngine = profiles::BrowserEngine::Chromium;
    return p;
  };
  // This pin names a version that is not installed; the backfill must leave it alone all the same.
  auto pinned_elsewhere = chromium("p");
  pinned_elsewhere.chromiumKernelVersion = "9.9.9.9";
  ASSERT_TRUE(profiles::write_profile_store(ws, {chromium("a"), chromium("b"), profiles::test::sample_profile("e"), pinned_elsewhere}));
  auto b = package(PackageSpec().with_files({"chrome=b"}).named("b"));
  // Has to come before the import of b. Run afterwards, it would pin profiles a and b to the new
  // active label instead of 1.2.3.4.
  ASSERT_TRUE(backfill_profile_kernel_pins(ws));
  ASSERT_TRUE(publish_kernel_version_atomically(ws, b, true));
  auto stored = *profiles::read_profile_store(ws);
  EXPECT_EQ(stored[0].chromiumKernelVersion, "1.2.3.4");
  // The backfill is not a user edit, so the profile's update time stays as it was.
  EXPECT_EQ(stored[0].updatedAt, chromium("a").updatedAt);
  EXPECT_EQ(stored[1].chromiumKernelVersion, "1.2.3.4");
  // Profile e was not turned into a Chromium one and therefore gets no pin.
  EXPECT_EQ(stored[2].chromiumKernelVersion, std::nullopt);
  EXPECT_EQ(stored[3].chromiumKernelVersion, "9.9.9.9");
  std::string pin = slurp(kernel_folder(ws) / "pins" / "1.2.3.4.json");
  EXPECT_TRUE(pin.starts_with(R"({"schemaVersion":5,"version":"1.2.3.4",)")) << pin;
  // Pinning a version that already has a pin file succeeds and leaves the file's bytes as they
  // are.
  auto pinned = pin_profile_kernel_version(ws, "1.2.3.4");
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(slurp(kernel_folder(ws) / "pins" / "1.2.3.4.json"), pin);
  // Three number groups do not form a label, so this is refused as invalid; the well-formed labels
  // below are reported as not installed.
  EXPECT_EQ(pin_profile_kernel_version(ws, "1.2.3").error(), "环境固定的内核版本无效");
  EXPECT_EQ(pin_profile_kernel_version(ws, "7.7.7.7").error(), "该环境需要内核 7.7.7.7，请先到更新中心下载对应版本");
  // A suffixed label is matched in full and does not fall back to the installed plain 1.2.3.4.
  EXPECT_EQ(pin_profile_kernel_version(ws, "1.2.3.4+0000000000000000").error(),
            "该环境需要内核 1.2.3.4+0000000000000000，请先到更新中心下载对应版本");
  EXPECT_EQ(*read_active_kernel_version(ws), "1.2.3.4+" + ascii_lower(b.expectedArchiveSha256.substr(0, 16)));
}

// ---- certificate branches, through a fake publisher check ----

Result<std::string> fake_publisher(const fs::path&) { return std::string(64, 'c'); }

TEST_F(KernelPublishTest, CertificatePinnedPolicies) {
  auto a = package({});
  trust(a);
  ASSERT_TRUE(publish_kernel_version_atomically(workspace(), a, true));
  // One star takes the value out of the result, the other out of the optional. The digest of these
  // bytes goes along with the write below.
  auto policy = **load_publisher_policy(workspace());
  // The platform has no publisher signature to read: pinning a certificate leaves no kernel trusted.
  EXPECT_EQ(write_publisher_policy(workspace(), {std::string(64, 'C'), "", a.expectedSigningPublicKeySpkiSha256, ""},
                                   publisher_policy_digest(policy.bytes))
                .error(),
            "Chromium 内核发布者证书不在受信策略内");
  // The refused write left the policy without a certificate, so the kernel stays available with
  // this check in place.
  set_executable_publisher_check_for_tests(&fake_publisher);
  auto s = status();
  EXPECT_TRUE(s.available);
  set_executable_publisher_check_for_tests(nullptr);
}

// ---- the commands ----

class KernelCommandTest : public KernelFixture {
 protected:
  // Drops an account selection left by an earlier test, because ws() is resolved through the same
  // module.
  void SetUp() override { cloud_account::reset_account_selection_for_tests(); }
  fs::path ws() { return *cloud_account::resolve_workspace_dir(); }
  // The name is repeated in argument errors, so it has to belong to the handler that is passed.
  Result<Json> call(Result<Json> (*handler)(const command::Args&, command::AppContext&), std::string_view name, Json args) {
    return handler(command::Args(name, args), app_);
  }
  // A log that does not exist yet reads as empty, so the searches that expect no entry also hold
  // before the first one is written.
  std::string audit_log() { return slurp(ws() / "operations.jsonl"); }
  command::AppContext app_;
};

TEST_F(KernelCommandTest, FrameArgumentsAuditAndRefusals) {
  auto a = package_json({});
  auto spki = a["expectedSigningPublicKeySpkiSha256"].get<std::string>();
  // An empty certificate field leaves the signing key as the sole requirement; the first policy
  // written is revision 1.
  auto policy = call(&cmd_update_chromium_kernel_publisher_policy, "update_chromium_kernel_publisher_policy",
                     {{"input", {{"publisherCertificateSha256", ""}, {"signingPublicKeySpkiSha256", spki}}}});
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ((*policy)["publisherPolicyRevision"], 1);

  const std::string bad = "invalid args `input` for command `import_chromium_kernel_package`: ";
  // An unknown, a missing and a wrongly typed field are all refused while the arguments are read,
  // before the import starts, which is why none of them leaves an audit entry.
  Json extra = a;
  extra["more"] = "x";
  Json missing = a;
  missing.erase("expectedSigningPublicKeySpkiSha256");
  Json typed = a;
  typed["archivePath"] = 1;
  for (const Json& input : {extra, missing, typed})
    EXPECT_TRUE(call(&cmd_import_chromium_kernel_package, "import_chromium_kernel_package", {{"input", input}})
                    .error()
                    .starts_with(bad));
  EXPECT_EQ(audit_log().find("import-chromium-kernel"), std::string::npos);

  auto imported = call(&cmd_import_chromium_kernel_package, "import_chromium_kernel_package", {{"input", a}});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["activeVersion"], "1.2.3.4");
  // Fixes the number of fields in the answer, so an added or dropped one is noticed.
  EXPECT_EQ((*imported).size(), 24u);
  EXPECT_NE(audit_log().find("受控 Chromium 内核包已导入并激活"), std::string::npos);
  auto again = call(&cmd_import_chromium_kernel_package, "import_chromium_kernel_package", {{"input", a}});
  // Unlike the malformed calls above, this one reaches the import, and its refusal is recorded as
  // a failed operation.
  EXPECT_EQ(again.error(), "相同 Chromium 内核版本已安装");
  EXPECT_NE(audit_log().find("受控 Chromium 内核包导入失败"), std::string::npos);

  // After a single import there is no predecessor, and the command says so before it writes an
  // audit entry.
  EXPECT_EQ(call(&cmd_rollback_chromium_kernel, "rollback_chromium_kernel", Json::object()).error(), "没有可回滚的 Chromium 内核版本");
  EXPECT_EQ(audit_log().find("rollback-chromium-kernel"), std::string::npos);
  // Blanks and tabs around the version are trimmed before it is looked up.
  auto activated = call(&cmd_activate_chromium_kernel, "activate_chromium_kernel", {{"version", " 1.2.3.4\t"}});
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_TRUE(call(&cmd_activate_chromium_kernel, "activate_chromium_kernel", {{"version", "5.5.5.5"}})
                  .error()
                  .starts_with("无法读取已安装内核版本："));
  EXPECT_NE(audit_log().find("受控 Chromium 内核激活失败"), std::string::npos);

  // Looks like the remains of an interrupted import. The inner folder makes the removal recursive,
  // and the count in the answer is taken afterwards, hence 0.
  fs::create_directories(kernel_folder(ws()) / ".staging-0f0e0d0c-0b0a-4908-8706-050403020100" / "x");
  auto cleaned = call(&cmd_cleanup_chromium_kernel_staging, "cleanup_chromium_kernel_staging", Json::object());
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ((*cleaned)["stagingEntries"], 0);
  EXPECT_NE(audit_log().find("受控 Chromium 内核暂存残留已清理"), std::string::npos);

  // Pretends that one profile is running. Rollback still has no predecessor at this point, yet it
  // answers with the running-profiles refusal, so that check comes first.
  KernelProfileLink one_running;
  one_running.count_running_profiles = [](command::AppContext&) -> Result<std::uint64_t> { return 1; };
  install_kernel_profile_link(one_running);
  for (auto [handler, name] : std::initializer_list<std::pair<decltype(&cmd_rollback_chromium_kernel), std::string_view>>{
           {&cmd_rollback_chromium_kernel, "rollback_chromium_kernel"},
           {&cmd_cleanup_chromium_kernel_staging, "cleanup_chromium_kernel_staging"}})
    EXPECT_EQ(call(handler, name, Json::object()).error(), kRunningProfilesRefusal);
  EXPECT_EQ(call(&cmd_activate_chromium_kernel, "activate_chromium_kernel", {{"version", "1.2.3.4"}}).error(), kRunningProfilesRefusal);
  // Puts the empty link back, so later calls no longer see a running profile.
  install_kernel_profile_link({});

  auto status = call(&cmd_get_chromium_kernel_status, "get_chromium_kernel_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["available"].get<bool>());
}

TEST_F(KernelCommandTest, OperatorIsRefusedByThePermissionGate) {
  std::string policy = access_control::testing::policy_text(true, "operator");
  put(ws() / std::string(access_control::kPolicyFileName), policy);
  // Both the policy and its last-good copy name the operator role, so it does not matter which one
  // is read.
  put(ws() / std::string(access_control::kLastGoodFileName), policy);
  // The version is not installed either; getting the role message shows that the gate runs before
  // the lookup.
  auto refused = call(&cmd_activate_chromium_kernel, "activate_chromium_kernel", {{"version", "1.2.3.4"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("角色没有执行此操作的权限，请管理员解锁"), std::string::npos) << refused.error();
  EXPECT_EQ(call(&cmd_cleanup_chromium_kernel_staging, "cleanup_chromium_kernel_staging", Json::object()).error(),
            refused.error());
  // Reading the status stays open to a role that may not change anything.
  EXPECT_TRUE(call(&cmd_get_chromium_kernel_status, "get_chromium_kernel_status", Json::object()));
  EXPECT_EQ(audit_log().find("chromium-kernel"), std::string::npos);
}

// A clock moved by hand, starting at 1000 seconds, so that expiry is tested without waiting. It is
// a global because the clock hook is a plain function.
std::chrono::nanoseconds g_now{1'000'000'000'000};
std::chrono::nanoseconds test_clock() { return g_now; }

// Follows one fork from the refused update through wrong, replaced, expired and used tokens to the
// recovery that works.
TEST_F(KernelCommandTest, ForkRecoveryTokenLifecycle) {
  auto a = package_json({});
  auto spki = a["expectedSigningPublicKeySpkiSha256"].get<std::string>();
  ASSERT_TRUE(call(&cmd_update_chromium_kernel_publisher_policy, "update_chromium_kernel_publisher_policy",
                   {{"input", {{"publisherCertificateSha256", ""}, {"signingPublicKeySpkiSha256", spki}}}}));
  ASSERT_TRUE(call(&cmd_import_chromium_kernel_package, "import_chromium_kernel_package", {{"input", a}}));
  // Fork: the backup becomes another revision 2 than the main copy's.
  auto main = **read_publisher_policy_copy(publisher_policy_path(ws()));
  auto other = main.policy;
  other.revision = 2;
  // This digest does not belong to the main copy, so the backup cannot be shown to be its
  // successor.
  other.previousPolicySha256 = std::string(64, 'F');
  other.nextSigningPublicKeySpkiSha256 = std::string(64, 'E');
  put(publisher_policy_backup_path(ws()), *serialize_publisher_policy(other));
  EXPECT_EQ(call(&cmd_update_chromium_kernel_publisher_policy, "update_chromium_kernel_publisher_policy",
                 {{"input", {{"publisherCertificateSha256", ""}, {"signingPublicKeySpkiSha256", spki}}}})
                .error(),
            "Chromium 内核发布者策略主副本发生无法证明的分叉；已保持两个副本不变");

  set_recovery_clock_for_tests(&test_clock);
  auto preview = [&] {
    auto p = call(&cmd_preview_chromium_kernel_publisher_policy_recovery, "preview_chromium_kernel_publisher_policy_recovery",
                  Json::object());
    EXPECT_TRUE(p) << p.error();
    return *p;
  };
  Json p = preview();
  ASSERT_TRUE(p["recoveryRequired"].get<bool>());
  EXPECT_EQ(p["activeKernelVersion"], "1.2.3.4");
  EXPECT_TRUE(p["mainPolicy"]["activeKernelCompatible"].get<bool>());
  // Repeats the digests of a given preview, so the recovery is tied to the state that was shown.
  // The token is passed separately to let the test mix it with another preview.
  auto request = [&](const Json& preview_doc, std::string token) {
    return Json{{"input",
                 {{"authorizationToken", token},
                  {"selectedCopy", "main"},
                  {"expectedMainPolicySha256", preview_doc["mainPolicy"]["policySha256"]},
                  {"expectedBackupPolicySha256", preview_doc["backupPolicy"]["policySha256"]},
                  {"expectedActiveManifestSha256", preview_doc["activeManifestSha256"]}}}};
  };
  auto recover = [&](const Json& args) {
    return call(&cmd_recover_chromium_kernel_publisher_policy, "recover_chromium_kernel_publisher_policy", args);
  };
  std::string token = p["authorizationToken"];
  // Tokens are upper-case hex; the lower-case form fails the format check, while a well-formed
  // wrong token is reported as not matching.
  EXPECT_EQ(recover(request(p, ascii_lower(token))).error(), "Chromium 内核发布者策略恢复请求无效");
  EXPECT_EQ(recover(request(p, std::string(64, 'A'))).error(), "Chromium 内核发布者策略恢复授权不匹配");
  // A new preview replaces the earlier token, so the first one no longer matches.
  Json p2 = preview();
  EXPECT_EQ(recover(request(p2, token)).error(), "Chromium 内核发布者策略恢复授权不匹配");
  // One second past the 300 allowed. The expired attempt also uses the token up, which the second
  // call shows by its different message.
  g_now += std::chrono::seconds(301);
  EXPECT_EQ(recover(request(p2, p2["authorizationToken"])).error(), "Chromium 内核发布者策略恢复授权已过期");
  EXPECT_EQ(recover(request(p2, p2["authorizationToken"])).error(), "Chromium 内核发布者策略恢复授权不存在或已使用");
  Json p3 = preview();
  g_now += std::chrono::seconds(300);  // exactly at the expiry is still in time
  auto recovered = recover(request(p3, p3["authorizationToken"]));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(slurp(publisher_policy_path(ws())), slurp(publisher_policy_backup_path(ws())));
  // The chosen copy is restored byte for byte, not written anew from its parsed fields.
  EXPECT_EQ(slurp(publisher_policy_path(ws())), main.bytes);
  EXPECT_NE(audit_log().find("受控 Chromium 内核发布者策略分叉已人工恢复"), std::string::npos);
  EXPECT_FALSE(preview()["recoveryRequired"].get<bool>());
  set_recovery_clock_for_tests(nullptr);
}

// ---- Debian's Chromium as a kernel ----

TEST_F(KernelPublishTest, RealChromiumTree) {
  if (!fs::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  // Error output is dropped, so that warnings do not disturb the comparison of the two version
  // texts at the end.
  std::string debian = run_capture("/usr/lib/chromium/chromium --version 2>/dev/null");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(debian, found, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"))) << debian;
  // No made-up files are added: the installed tree is packed as it is, with its binary renamed to
  // chrome, the name used for the kernel executable.
  auto in = package(PackageSpec().with_version(found.str()).with_files({}).named("debian").with_extra(
      "--tree /usr/lib/chromium --rename chromium=chrome --stored"));
  trust(in);
  auto label = publish_kernel_version_atomically(workspace(), in, true);
  ASSERT_TRUE(label) << label.error();
  auto resolved = resolve_active_kernel(workspace());
  ASSERT_TRUE(resolved) << resolved.error();
  std::string version = run_capture(quote(resolved->executable.string()) + " --version 2>/dev/null");
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(resolved->version, found.str());
  // The copy that went through packing, extraction and renaming has to start and print the same
  // text as the original.
  EXPECT_EQ(version, debian);
  EXPECT_TRUE(status().available);
}

}  // namespace
}  // namespace dovevid::browser_kernel
