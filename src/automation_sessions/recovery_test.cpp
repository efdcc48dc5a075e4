/*
 * Runs recovery and normalisation against real files and processes in an isolated root. One test
 * starts a Chromium and leases it beside the test process itself, another puts a damaged file and
 * then a folder in the lease file's place, and the last uses an identity that matches nothing
 * running. The checks read both the returned counts and what is left on disk.
 */
#include "automation_sessions/recovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "automation_sessions/lease_store.hpp"
#include "platform/job.hpp"
#include "support/pipe_chromium.hpp"
#include "support/test_env.hpp"

namespace dovevid::automation_sessions {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class LeaseRecovery : public testing::IsolatedTest {
 protected:
  // One letter gives a lease its own id, profile and port: 'a' is 97, so its id starts with
  // aaaaaaaa and its port is 41097. The sum stays within 16 bits for any plain ASCII letter.
  AutomationSessionLease lease(char n, const browser::ProcessIdentity& identity) {
    AutomationSessionLease l;
    l.id = std::string(8, n) + "-1111-4111-8111-111111111111";
    l.profileId = std::string(8, n) + "-2222-4222-8222-222222222222";
    l.port = static_cast<std::uint16_t>(41000 + n);
    l.createdAt = format_rfc3339(now_utc());
    l.expiresAt = format_rfc3339(now_utc() + std::chrono::minutes(5));
    l.identity = identity;
    return l;
  }
  fs::path file() const { return root() / "automation-session-leases.json"; }
  // Counts by name prefix, so the part of the name after it does not matter.
  std::size_t quarantined() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root()))
      if (e.path().filename().string().starts_with("automation-session-leases.invalid-")) ++n;
    return n;
  }
};

TEST_F(LeaseRecovery, EndsLivePipeBrowsersAndDropsStaleLeases) {
  auto chromium = testing::start_pipe_chromium(root() / "profile");
  ASSERT_TRUE(chromium);
  // The browser is up once it answers on the pipe.
  ASSERT_TRUE(chromium->pipe.call("Browser.getVersion", Json::object(), seconds(30)));
  const browser::ProcessIdentity live = *chromium->browser.launcherIdentity;
  EXPECT_TRUE(lease_browser_is_live_pipe_browser(live));
  // This test process runs, but it is no browser with the pipe switch: its lease is stale and it lives on.
  auto self = browser::read_process_identity(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(self);
  EXPECT_FALSE(lease_browser_is_live_pipe_browser(*self));
  // One lease for each branch: 'a' must be stopped, 'b' must be dropped without its process being
  // touched. If the switch check were lost, recovery would end this test process.
  ASSERT_TRUE(write_automation_lease_store(root(), {lease('a', live), lease('b', *self)}));

  auto outcome = recover_automation_leases(root());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->stopped, 1u);
  EXPECT_EQ(outcome->stale, 1u);
  EXPECT_EQ(outcome->retainedFailedStops, 0u);
  EXPECT_FALSE(outcome->quarantined);
  // One lease was stopped and the other stale, so none is kept and the write leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(file()));
  // The counter alone would not prove the end of the process, so the test waits up to 30 seconds
  // on the child it started.
  auto ended = platform::wait_process_end(chromium->browser.child.process, 30000);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(automation_recovery_audit_message(*outcome),
            "已停止 1 个中断自动化进程；失效租约 1 个；停止失败并保留 0 个；保留损坏租约 false；保守停止其他受控进程 0 个");
}

TEST_F(LeaseRecovery, DamagedFilesAreKeptAsideAndFoldersAreNotMoved) {
  // 70000 bytes are far below the 64 MiB the quarantine allows, so the move succeeds where the
  // read fails.
  testing::write_file(file(), std::string(70000, '{'));  // damaged and over the reader's limit
  auto outcome = recover_automation_leases(root());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->quarantined);
  EXPECT_EQ(outcome->fallbackStopped, 0u);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(quarantined(), 1u);
  EXPECT_EQ(*scan_quarantined_automation_leases(root()), 1u);

  // The read fails again, but a folder is not a regular file: the move is skipped, recovery still
  // succeeds, and the count stays at the one file from the first half.
  fs::create_directory(file());
  auto folder = recover_automation_leases(root());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_FALSE(folder->quarantined);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(quarantined(), 1u);
}

TEST_F(LeaseRecovery, NormalisationKeepsOnlyRunningBrowsers) {
  ASSERT_TRUE(write_automation_lease_store(root(), {lease('c', {999999, 5, "/usr/lib/chromium/chromium"})}));
  ASSERT_TRUE(normalize_automation_lease_store(root()));
  EXPECT_FALSE(fs::exists(file()));
  // Normalisation hands the read error back, where recovery would quarantine the same file and go
  // on.
  testing::write_file(file(), "{");
  EXPECT_EQ(normalize_automation_lease_store(root()).error(), "自动化会话租约 JSON 已损坏");
}

}  // namespace
}  // namespace dovevid::automation_sessions
