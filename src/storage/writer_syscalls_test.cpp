// The writer's order of system calls and its failures midway, seen through the tests' system-call recorder.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/format.hpp"
#include "storage/atomic_json.hpp"
#include "support/syscall_recorder.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::SysCall;
using dovevid::testing::SysCallRecorder;
using dovevid::testing::write_file;

class WriterCalls : public dovevid::testing::IsolatedTest {
 protected:
  // Matches the temporaries of doc.json alone, the one target name both tests write.
  static bool is_temporary(const std::string& path) {
    return fs::path(path).filename().string().starts_with(".doc.json.tmp-");
  }
  static int temporaries_in(const fs::path& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir))
      if (is_temporary(e.path().string())) ++n;
    return n;
  }
  // Recorded paths are compared as text, so links in the root's own path are resolved first.
  fs::path real_root() { return fs::canonical(root()); }
};

TEST_F(WriterCalls, FileThenRenameThenFolderAndNewFoldersAreFlushed) {
  fs::path base = real_root();
  fs::path target = base / "a" / "b" / "doc.json";
  std::vector<SysCall> calls;
  {
    // The recorder lives only for this block, and the calls are copied out before it ends.
    SysCallRecorder recorder;
    ASSERT_TRUE(dovevid::storage::write_json_atomically(target, "{\"v\":1}"));
    calls = recorder.calls();
  }
  // Each new folder's parent, then the temporary file, then its rename over the target, then the folder.
  ASSERT_EQ(calls.size(), 5u);
  // Both "a" and "b" are new. Flushing the parent of a new folder makes the folder's entry last
  // through a crash: base for "a", then "a" for "b".
  EXPECT_EQ(calls[0], (SysCall{"fsync", base.string(), ""}));
  EXPECT_EQ(calls[1], (SysCall{"fsync", (base / "a").string(), ""}));
  EXPECT_EQ(calls[2].name, "fsync");
  EXPECT_TRUE(is_temporary(calls[2].path)) << calls[2].path;
  // The temporary lies beside its target because a rename is atomic only within one file system.
  EXPECT_EQ(fs::path(calls[2].path).parent_path(), target.parent_path());
  // The rename must follow the file's flush; the other way round, a crash could leave the final
  // name on incomplete content.
  EXPECT_EQ(calls[3], (SysCall{"rename", calls[2].path, target.string()}));
  // Without this last flush the rename itself could be lost in a crash.
  EXPECT_EQ(calls[4], (SysCall{"fsync", target.parent_path().string(), ""}));
}

TEST_F(WriterCalls, FailuresMidwayKeepTheOldContentAndLeaveNoTemporaryFile) {
  struct Case {
    const char* what;
    std::function<bool(const SysCall&)> fails;
    std::string message;
    // Says which content the target must hold once the write has reported its failure.
    bool new_bytes_in_place;
  };
  const Case cases[] = {
      {"flush of the temporary file", [](const SysCall& c) { return c.name == "fsync" && is_temporary(c.path); },
       "无法同步临时配置：", false},
      {"the rename", [](const SysCall& c) { return c.name == "rename"; }, "无法原子替换配置：", false},
      // After the rename the new bytes are in place: the message must not claim that nothing changed.
      {"flush of the folder after the rename",
       [](const SysCall& c) { return c.name == "fsync" && !is_temporary(c.path); },
       dovevid::format_message(dovevid::storage::kReplacedNotDurableMessage, ""), true},
  };
  // The parent folder already exists, so the only folder flush is the one after the rename, and
  // the third case hits exactly that.
  fs::path target = real_root() / "doc.json";
  for (const auto& c : cases) {
    // Written anew for each case, so that none depends on what the one before left in place.
    write_file(target, "old");
    dovevid::Status written;
    {
      // The returned number is the errno the call fails with, and 0 lets it through. EIO is 5 on
      // Linux, hence "(os error 5)" in the check.
      SysCallRecorder recorder([&c](const SysCall& call) { return c.fails(call) ? EIO : 0; });
      written = dovevid::storage::write_json_atomically(target, "new");
    }
    ASSERT_FALSE(written) << c.what;
    EXPECT_TRUE(written.error().starts_with(c.message)) << c.what << ": " << written.error();
    EXPECT_NE(written.error().find("(os error 5)"), std::string::npos) << written.error();
    EXPECT_EQ(read_file(target), c.new_bytes_in_place ? "new" : "old") << c.what;
    EXPECT_EQ(temporaries_in(target.parent_path()), 0) << c.what;
  }
}

}  // namespace
