/*
 * These tests run the three self-tests as a caller would and examine the report's shape and the
 * temporary folder afterwards. One test sabotages a run from a second thread to show that a failed
 * clean-up fails the whole run, and the last checks the name ordering without a store.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "presets/smoke.hpp"
#include "support/test_env.hpp"

namespace dovevid::presets {
namespace {

namespace fs = std::filesystem;

class SavedViewSmoke : public testing::IsolatedTest {
 protected:
  // TMPDIR must be set, because a path cannot be built from a null pointer.
  fs::path tmp() const { return fs::path(std::getenv("TMPDIR")); }
  // Counts by the prefix that the folders of all three runs share.
  std::size_t leftovers() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp()))
      if (e.path().filename().string().starts_with("dovevid-saved-view-")) ++n;
    return n;
  }
};

TEST_F(SavedViewSmoke, EachReportHoldsOnlyTrueChecksInOrderAndLeavesNoFolder) {
  struct Case {
    Result<SmokeReport> (*run)();
    unsigned version;
    std::size_t checks;
    const char* first;
  };
  // The counts equal the lengths of the name lists passed to `run_isolated`, with its own two
  // checks included.
  const Case cases[] = {{&run_saved_view_quick_access_smoke_test, 3, 18, "formatFourLoaded"},
                        {&run_saved_view_runtime_filter_smoke_test, 5, 9, "legacyLoaded"},
                        {&run_saved_view_startup_default_smoke_test, 4, 11, "formatTwoLoaded"}};
  for (const auto& c : cases) {
    auto report = c.run();
    ASSERT_TRUE(report.has_value()) << report.error();
    Json j = smoke_report_json(*report);
    EXPECT_EQ(j["formatVersion"], c.version);
    EXPECT_EQ(j["appVersion"], "11.0.28");
    // The two extra members are the versions, so the quick-access report has 18 + 2 = 20.
    EXPECT_EQ(j.size(), c.checks + 2);
    auto it = j.begin();
    std::advance(it, 2);
    EXPECT_EQ(it.key(), c.first);
    for (; it != j.end(); ++it) EXPECT_EQ(it.value(), true) << it.key();
    EXPECT_EQ(leftovers(), 0u);
  }
}

TEST_F(SavedViewSmoke, AFolderThatCannotBeRemovedFailsTheRun) {
  if (testing::running_as_root()) GTEST_SKIP() << "root removes what a mode forbids";
  // As soon as the run makes its folder, a sub-folder it cannot empty is put inside.
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch must exist before the run starts; events then queue up even if the thread reads
  // late.
  ASSERT_GE(inotify_add_watch(watch, tmp().c_str(), IN_CREATE | IN_ONLYDIR), 0);
  fs::path locked;
  std::thread planter([&] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t n = read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      // One read may return several events, each a header followed by `len` bytes of name, so the
      // step varies.
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len ? e->name : "";
        if (name.starts_with("dovevid-saved-view-runtime-filter-smoke-")) {
          locked = tmp() / name / "held";
          fs::create_directory(locked);
          testing::write_file(locked / "f", "x");
          // Without write permission on the folder, "f" cannot be unlinked. The file therefore has
          // to be written first.
          chmod(locked.c_str(), 0500);
          return;
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  });
  auto report = run_saved_view_runtime_filter_smoke_test();
  // Joining comes before `locked` is read, as the thread writes it.
  planter.join();
  close(watch);
  ASSERT_FALSE(report.has_value());
  // The body itself passed, so the error is the one for an incomplete report.
  EXPECT_EQ(report.error(), "保存视图运行状态筛选冒烟验证未全部通过");
  ASSERT_FALSE(locked.empty());
  // Permission is restored so that the run's leftover folder can be removed here.
  chmod(locked.c_str(), 0700);
  fs::remove_all(locked.parent_path());
}

// Views arrive as b(1), a(0), an unpinned x and n without an order; x is dropped and n leads.
TEST(PinnedNames, StableByOrderWithUnorderedFirst) {
  std::vector<SavedView> views(4);
  views[0].name = "b";
  views[0].isPinned = true;
  views[0].quickAccessOrder = 1;
  views[1].name = "a";
  views[1].isPinned = true;
  views[1].quickAccessOrder = 0;
  views[2].name = "x";  // not pinned
  views[3].name = "n";
  views[3].isPinned = true;
  EXPECT_EQ(pinned_view_names_by_order(views), (std::vector<std::string>{"n", "a", "b"}));
}

}  // namespace
}  // namespace dovevid::presets
