/*
 * Gives the history tests a workspace of their own and short ways to build records that are
 * consistent in themselves. The fixture resolves the history root before each test, and its put
 * and stored helpers go through the real write and load functions, so tests exercise the files on
 * disk. The free builders only create values in memory; nothing reaches the workspace until a test
 * hands them to put.
 */
#pragma once
// Fixtures shared by the history's tests: an isolated workspace, a handle, and small builders of records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "command/app_context.hpp"
#include "operation_history/history_internal.hpp"
#include "support/test_env.hpp"

namespace dovevid::operation_history::testing {

class HistoryTest : public dovevid::testing::IsolatedTest {
 public:
  void SetUp() override {
    // Done before the root is resolved, so that an account selected by an earlier test does not
    // decide the folder.
    cloud_account::reset_account_selection_for_tests();
    auto resolved = resolve_history_root();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // ws_.
    ASSERT_TRUE(resolved) << resolved.error();
    ws_ = *resolved;
  }
  const std::filesystem::path& ws() const { return ws_; }
  std::filesystem::path main_copy() const { return main_copy_path(ws_); }
  std::filesystem::path second_copy() const { return second_copy_path(ws_); }
  std::filesystem::path intent_file() const { return ws_ / kCommitIntentName; }

  // Writes both copies as a completed write leaves them.
  void put(const OperationHistoryStore& store) {
    auto written = write_operation_history_copies(ws_, store);
    ASSERT_TRUE(written) << written.error();
  }
  OperationHistoryStore stored() {
    auto loaded = load_operation_history(ws_);
    // ASSERT cannot be used in a function that returns a value; a failed load is therefore
    // recorded and the test goes on with an empty store.
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : OperationHistoryStore{};
  }
  int preserved_files() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(ws_)) {
      auto name = e.path().filename().string();
      // Counts the history files set aside as invalid, directly in the workspace folder; both
      // parts of the name must match.
      if (name.starts_with("profile-operation-history.") && name.find(".invalid-") != std::string::npos) ++n;
    }
    return n;
  }

  command::AppContext app_;
  std::filesystem::path ws_;
};

// Fixed times make records reproducible: at(86'400) is 2025-01-02T00:00:00 UTC.
inline std::string at(int seconds_from_epoch_2025) {
  return format_rfc3339(*parse_rfc3339("2025-01-01T00:00:00+00:00") + std::chrono::seconds(seconds_from_epoch_2025));
}

// A task with rows p0, p1, ... in the given statuses; its counts, status and close fields follow the rows
// ("running" while any row is pending, "interrupted" when a row is interrupted).
inline ProfileOperationTask make_task(std::string action, std::string source, const std::vector<std::string>& rows,
                                      std::string started_at = at(0)) {
  ProfileOperationTask t;
  t.id = new_uuid_v4();
  t.action = std::move(action);
  t.source = std::move(source);
  t.started_at = std::move(started_at);
  bool pending = false, interrupted = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ProfileOperationTaskItem item{"p" + std::to_string(i), rows[i], std::nullopt};
    if (rows[i] == "failed") item.error = "操作未完成，请查看当次提示或脱敏审计";
    if (rows[i] == "interrupted") item.error = std::string(kInterruptedTargetError);
    pending = pending || rows[i] == "pending";
    interrupted = interrupted || rows[i] == "interrupted";
    t.items.push_back(item);
  }
  t.total = rows.size();
  t.succeeded = count_items_with_status(t.items, "succeeded");
  // Interrupted rows count as failed, so succeeded and failed add up to total once no row is
  // pending.
  t.failed = count_items_with_status(t.items, "failed") + count_items_with_status(t.items, "interrupted");
  if (pending) {
    t.status = "running";
  } else {
    // An interrupted row outweighs the counts. Otherwise {"succeeded", "failed"} gives "partial"
    // and {"failed"} alone gives "failed".
    t.status = interrupted ? "interrupted" : (t.failed == 0 ? "completed" : (t.succeeded ? "partial" : "failed"));
    t.finished_at = at(10);
    t.duration_ms = 10'000;
    t.retryable = is_retryable_outcome(t.action, t.status, t.failed);
  }
  return t;
}

inline std::vector<std::string> rows_of(std::size_t n, const std::string& status) {
  return std::vector<std::string>(n, status);
}

// 64 characters is the length of a SHA-256 in hex; different characters give digests that are easy
// to tell apart.
inline std::string digest_of(char c) { return std::string(64, c); }

}  // namespace dovevid::operation_history::testing
