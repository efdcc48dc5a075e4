/*
 * Runs the kernel change through its command on a real workspace folder and checks both the answer
 * and what is left on disk. The fixture publishes small kernel packages, writes a two-profile
 * store with a data folder of known size, and replaces the free-space figure with a variable the
 * tests set. The first test tries the refusals one after another in one workspace, the next two
 * follow successful changes into the backup, and the last calls the scan and the version parser
 * directly.
 */
#include "cloud_update/kernel_change.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "browser_kernel/activation.hpp"
#include "browser_kernel/store.hpp"
#include "browser_kernel/kernel_fixture.hpp"
#include "cloud_account/account_workspace.hpp"
#include "cloud_update/commands.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"

namespace dovevid::cloud_update {
namespace {

namespace fs = std::filesystem;
using browser_kernel::testing::KernelFixture;
using browser_kernel::testing::PackageSpec;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// The free space the change sees: the test decides, so that it does not depend on the machine's disk.
std::uint64_t g_free = 1ull << 40;
// Ignores the path and returns the current `g_free`, so a test can move the figure between two
// calls.
Result<std::uint64_t> test_free_space(const fs::path&) { return g_free; }

// Holds the workspace and the labels of published kernels for one test. A test calls install() and
// profiles() in the order its case needs, then change().
class KernelChange : public KernelFixture {
 protected:
  void SetUp() override {
    // Set again for each test, because the upgrade test lowers it and the variable outlives the
    // fixture.
    g_free = 1ull << 40;
    set_free_space_probe_for_tests(&test_free_space);
    cloud_account::reset_account_selection_for_tests();
    // Resolved after the reset, so an account selected by an earlier test cannot influence the
    // folder.
    ws_ = *cloud_account::resolve_workspace_dir();
  }
  void TearDown() override {
    // The probe is process-wide and would otherwise go on answering for later tests.
    set_free_space_probe_for_tests(nullptr);
    cloud_account::reset_account_selection_for_tests();
  }
  // `name` also becomes the content of the chrome file, so two packages of one version can differ.
  // The label that publishing returns is kept under that name.
  void install(const std::string& version, const std::string& name, bool activate = false) {
    auto in = package(PackageSpec{}.named(name).with_version(version).with_files({"chrome=" + name}));
    // Only the first install writes the policy, with its own package's key digest; later installs
    // find it there.
    if (!browser_kernel::load_publisher_policy(ws_).value())
      ASSERT_TRUE(browser_kernel::write_publisher_policy(ws_, {"", "", in.expectedSigningPublicKeySpkiSha256, ""}, std::nullopt));
    auto label = browser_kernel::publish_kernel_version_atomically(ws_, in, activate);
    ASSERT_TRUE(label) << label.error();
    labels_[name] = *label;
  }
  // Stores C1 as the first profile, which stored_pin() relies on, and E1 as the one with another
  // engine. C1's files hold 7, 5000 and 2 bytes, 5009 in all.
  void profiles(std::optional<std::string> pin = std::nullopt) {
    auto c = profiles::test::sample_profile("C1");
    c.browserEngine = profiles::BrowserEngine::Chromium;
    c.chromiumKernelVersion = pin;
    ASSERT_TRUE(profiles::write_profile_store(ws_, {c, profiles::test::sample_profile("E1")}));
    fs::create_directories(data() / "Default" / "Local Storage");
    write_file(data() / "Default" / "Preferences", "{\"a\":1}");
    write_file(data() / "Default" / "Local Storage" / "000003.log", std::string(5000, 'x'));
    write_file(data() / "Local State", "{}");
    // An empty folder and three dangling links that add nothing to the count or the copy.
    fs::create_directories(data() / "Empty");
    for (const char* link : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
      fs::create_symlink("/tmp/nowhere-" + std::string(link), data() / link);
    fs::create_directories(ws_ / "profiles" / "E1");
  }
  fs::path data() { return ws_ / "profiles" / "C1"; }
  // The defaults form a request that is accepted, so a case changes just the argument it is about.
  // It goes through the command, which checks the confirmation and the label's form before the
  // worker runs.
  Result<Json> change(std::string version, std::string expected = "2025-03-01T08:15:30.123+00:00",
                      std::string id = "C1", std::string confirmation = std::string(kKernelChangeConfirmation)) {
    Json args = {{"id", id}, {"version", version}, {"expectedUpdatedAt", expected}, {"confirmation", confirmation}};
    return cmd_cloud_change_profile_kernel(command::Args("cloud_change_profile_kernel", args), app_);
  }
  std::string stored_pin() {
    auto stored = profiles::read_profile_store(ws_);
    return stored && (*stored)[0].chromiumKernelVersion ? *(*stored)[0].chromiumKernelVersion : "<none>";
  }
  command::AppContext app_;
  fs::path ws_;
  std::map<std::string, std::string> labels_;
};

TEST_F(KernelChange, RefusalsChangeNothing) {
  profiles();
  // Nothing is installed yet and C1 names no version, so there is no kernel to move from.
  EXPECT_EQ(change("1.2.3.100").error(), "原内核版本不可用");
  // C1 still has no version of its own, so this active kernel is what the cases below move from.
  install("1.2.3.86", "active", true);
  install("1.2.3.85", "older");
  install("1.2.3.100", "newer");
  // Taken once, before the cases; each of them must leave the store equal to it byte for byte.
  const std::string store = read_file(ws_ / "profiles.json");
  struct Case {
    const char* name;
    std::function<Result<Json>()> run;
    std::string error;
  };
  // The cases share one workspace, so one that plants a link, a pipe or files takes it away before
  // returning; otherwise the next case would be refused for the wrong reason.
  const std::vector<Case> cases = {
      {"confirmation in other case",
       [&] { return change("1.2.3.100", "2025-03-01T08:15:30.123+00:00", "C1", "rfpaxa_qxbbwqw_amykbk_jvlw_dholiu"); },
       "环境内核更新确认无效"},
      {"target not a label", [&] { return change("1.2.3"); }, "环境内核更新确认无效"},
      {"stale updatedAt", [&] { return change("1.2.3.100", "2025-03-01T08:15:30.124+00:00"); },
       "环境配置已变化，请刷新更新中心后重试"},
      {"unknown profile", [&] { return change("1.2.3.100", "x", "Z9"); }, "环境不存在"},
      {"Edge profile", [&] { return change("1.2.3.100", "2025-03-01T08:15:30.123+00:00", "E1"); },
       "仅受控 Chromium 环境可以选择内核"},
      {"86 to 85", [&] { return change("1.2.3.85"); },
       "已有环境不直接降级 Chromium，避免损坏网站数据库；请从升级前备份恢复后再使用旧内核"},
      {"a deep link",
       [&] {
         fs::create_symlink("/etc", data() / "Default" / "Local Storage" / "link");
         auto r = change("1.2.3.100");
         fs::remove(data() / "Default" / "Local Storage" / "link");
         return r;
       },
       "环境含链接，已停止自动内核升级，请先通过导出中心备份"},
      {"a Singleton name below the top",
       [&] {
         // The name alone does not excuse a link: only the top of the data folder may hold it.
         fs::create_symlink("/tmp/x", data() / "Default" / "SingletonLock");
         auto r = change("1.2.3.100");
         fs::remove(data() / "Default" / "SingletonLock");
         return r;
       },
       "环境含链接，已停止自动内核升级，请先通过导出中心备份"},
      {"a FIFO",
       [&] {
         ::mkfifo((data() / "Default" / "pipe").c_str(), 0600);
         // The scan refuses by the entry's type without opening it, so a pipe with no writer
         // cannot hang the test.
         auto r = change("1.2.3.100");
         fs::remove(data() / "Default" / "pipe");
         return r;
       },
       "环境含特殊文件，已停止自动内核升级，请先通过导出中心备份"},
      {"1 GiB and one byte",
       [&] {
         // Leaves room for the three files already there: 1073741825 less 5009 is 1073736816,
         // which brings the total to one byte over the limit.
         const auto size = kMaxBackupBytes + 1 - fs::file_size(data() / "Default" / "Preferences") -
                           fs::file_size(data() / "Default" / "Local Storage" / "000003.log") -
                           fs::file_size(data() / "Local State");
         { std::ofstream(data() / "big"); }
         // Extends the file by its length alone, without writing a gigabyte of data.
         fs::resize_file(data() / "big", size);
         auto r = change("1.2.3.100");
         fs::remove(data() / "big");
         return r;
       },
       "环境超过 1 GiB 自动备份范围，请先通过导出中心备份"},
      {"20,001 files",
       [&] {
         fs::create_directories(data() / "many");
         // 19,998 empty files and the three from profiles() make 20,001, so the count refuses
         // while the bytes stay far below their limit.
         for (int i = 0; i < 20001 - 3; ++i) std::ofstream(data() / "many" / std::to_string(i));
         auto r = change("1.2.3.100");
         fs::remove_all(data() / "many");
         return r;
       },
       "环境超过 1 GiB 自动备份范围，请先通过导出中心备份"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_file(ws_ / "profiles.json"), store);
    // The first half keeps is_empty from being asked about a folder that does not exist.
    EXPECT_FALSE(fs::exists(ws_ / "kernel-change-backups" ) && !fs::is_empty(ws_ / "kernel-change-backups"));
  }
  // The current label: nothing to do, nothing written.
  auto same = change("1.2.3.86");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, (Json{{"changed", false}, {"version", "1.2.3.86"}}));
  // Stricter than the check in the loop: the folder itself is absent, so none of the refused cases
  // got as far as creating it.
  EXPECT_FALSE(fs::exists(ws_ / "kernel-change-backups"));
  EXPECT_EQ(read_file(ws_ / "profiles.json"), store);
  // Speaks for the refusals as well, since the event is added only after the store has been
  // written.
  EXPECT_EQ(read_file(ws_ / "operations.jsonl").find("change-profile-kernel"), std::string::npos);
}

TEST_F(KernelChange, UpgradeAfterACompleteBackup) {
  install("1.2.3.86", "active", true);
  install("1.2.3.100", "newer");
  profiles();
  // Exactly the data's size and 2 GiB free is enough; a byte less is not.
  g_free = 5009 + kBackupSpareBytes - 1;
  // 2147488656 bytes are free and 2147488657 are needed.
  EXPECT_EQ(change("1.2.3.100").error(), "升级前备份的磁盘空间不足，环境未修改");
  // The space check comes before the backup folder is created.
  EXPECT_FALSE(fs::exists(ws_ / "kernel-change-backups"));
  g_free = 5009 + kBackupSpareBytes;
  auto changed = change("1.2.3.100");
  ASSERT_TRUE(changed) << changed.error();
  // Comparing the text fixes the order of the keys too. The 5009 bytes show that the links added
  // nothing.
  EXPECT_EQ(changed->dump(), R"({"changed":true,"version":"1.2.3.100","backupCreated":true,"backupBytes":5009})");
  EXPECT_EQ(stored_pin(), "1.2.3.100");
  auto stored = profiles::read_profile_store(ws_);
  EXPECT_NE((*stored)[0].updatedAt, "2025-03-01T08:15:30.123+00:00");
  EXPECT_TRUE(fs::exists(browser_kernel::kernel_folder(ws_) / "pins" / "1.2.3.100.json"));

  std::vector<fs::path> backups(fs::directory_iterator(ws_ / "kernel-change-backups"), {});
  ASSERT_EQ(backups.size(), 1u);
  const fs::path copy = backups[0] / "profile";
  EXPECT_EQ(read_file(copy / "Default" / "Preferences"), "{\"a\":1}");
  EXPECT_EQ(read_file(copy / "Default" / "Local Storage" / "000003.log"), std::string(5000, 'x'));
  EXPECT_EQ(read_file(copy / "Local State"), "{}");
  // Folders appear in the copy only as parents of copied files.
  EXPECT_FALSE(fs::exists(copy / "Empty"));
  // Looks at the entry itself; a plain exists() follows links and would miss a dangling one that
  // had been copied.
  for (const char* link : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / link))) << link;
  EXPECT_EQ(static_cast<unsigned>(fs::status(copy / "Local State").permissions()), 0600u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(copy / "Default").permissions()), 0700u);
  // The creation time differs from run to run, so the text is checked on both sides of it.
  auto receipt = read_file(backups[0] / "receipt.json");
  EXPECT_TRUE(receipt.starts_with(R"({"bytes":5009,"createdAt":")")) << receipt;
  EXPECT_TRUE(receipt.ends_with(R"(","files":3,"from":"1.2.3.86","localOnly":true,"profileId":"C1","to":"1.2.3.100"})"))
      << receipt;
  auto audit = read_file(ws_ / "operations.jsonl");
  auto at = audit.find("\"change-profile-kernel\"");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the whole line around the match, with its newline. On the first line rfind gives
  // npos; adding one wraps to 0 and the length still comes out right.
  auto line = audit.substr(audit.rfind('\n', at) + 1, audit.find('\n', at) - audit.rfind('\n', at));
  EXPECT_NE(line.find("\"C1\""), std::string::npos) << line;
  EXPECT_NE(line.find("环境内核已切换，升级前完整数据副本已保留在本机"), std::string::npos) << line;
}

TEST_F(KernelChange, ARevisionMovesToThePlainLabelOfItsVersion) {
  install("1.2.3.86", "plain", true);
  install("1.2.3.86", "revision");
  // Makes sure the two packages really got different labels; with equal ones the change would have
  // nothing to do.
  ASSERT_NE(labels_["revision"], "1.2.3.86");
  profiles(labels_["revision"]);
  // Empties the data folder, so the change runs with no files to copy.
  std::filesystem::remove_all(data());
  fs::create_directories(data());
  auto changed = change("1.2.3.86");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["backupBytes"], 0);
  EXPECT_EQ(stored_pin(), "1.2.3.86");
  std::vector<fs::path> backups(fs::directory_iterator(ws_ / "kernel-change-backups"), {});
  ASSERT_EQ(backups.size(), 1u);
  // The "profile" folder is created along with the first copied file, so here the backup holds
  // only its receipt.
  EXPECT_FALSE(fs::exists(backups[0] / "profile"));
  EXPECT_NE(read_file(backups[0] / "receipt.json").find(R"("files":0)"), std::string::npos);
}

TEST_F(KernelChange, ScanLimitsAndVersionParts) {
  const fs::path d = root() / "d";
  fs::create_directories(d / "sub");
  { std::ofstream(d / "sub" / "big"); }
  // Exactly the limit, which must still pass; the refusal one byte above it is tested earlier.
  fs::resize_file(d / "sub" / "big", kMaxBackupBytes);
  std::vector<BackupFile> files;
  std::uint64_t total = 0;
  ASSERT_TRUE(scan_profile_backup_range(d, files, total));
  EXPECT_EQ(total, kMaxBackupBytes);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].relative, "sub/big");
  fs::remove(d / "sub" / "big");
  for (int i = 0; i < 20000; ++i) std::ofstream(d / "sub" / std::to_string(i));
  // The scan adds to what it is given: with the earlier entry still listed, the 20,000 files would
  // make 20,001 and be refused.
  files.clear();
  total = 0;
  ASSERT_TRUE(scan_profile_backup_range(d, files, total));
  EXPECT_EQ(files.size(), 20000u);

  EXPECT_EQ(parse_version_components("1.2.3.100"), (std::vector<std::uint32_t>{1, 2, 3, 100}));
  // 99999999999 does not fit in 32 bits and becomes the highest value instead of wrapping to a
  // small number.
  EXPECT_EQ(parse_version_components("1.99999999999"), (std::vector<std::uint32_t>{1, 0xFFFFFFFFu}));
}

}  // namespace
}  // namespace dovevid::cloud_update
