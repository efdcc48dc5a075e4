// The writer's order of system calls and its failures midway, seen through a small recorder: this test
// binary defines fsync, fdatasync and the rename calls itself, notes each call while recording and can make
// one of them fail, then hands the call on to the C library.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "storage/atomic_json.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

struct Call {
  std::string name;  // "fsync" (fdatasync too), "mkdir" or "rename"
  std::string path;  // the flushed object or the rename's source
  std::string to;    // the rename's target
  bool operator==(const Call&) const = default;
};

struct Recorder {
  bool on = false;
  std::vector<Call> calls;
  // Returns the errno a call should fail with, or 0.
  std::function<int(const Call&)> failure;
};
Recorder recorder;

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

std::string at_path(int dirfd, const char* path) {
  if (path[0] == '/' || dirfd == AT_FDCWD) return fs::absolute(path).string();
  return (fs::path(fd_path(dirfd)) / path).string();
}

// Notes the call; true (with errno set) when it is to fail.
bool note(Call call) {
  if (!recorder.on) return false;
  recorder.calls.push_back(call);
  int error = recorder.failure ? recorder.failure(call) : 0;
  if (error == 0) return false;
  errno = error;
  return true;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  return note({"fsync", fd_path(fd), ""}) ? -1 : real(fd);
}
int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  return note({"fsync", fd_path(fd), ""}) ? -1 : real(fd);
}
int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  return note({"rename", fs::absolute(from).string(), fs::absolute(to).string()}) ? -1 : real(from, to);
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return note({"rename", at_path(fromfd, from), at_path(tofd, to)}) ? -1 : real(fromfd, from, tofd, to);
}
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return note({"rename", at_path(fromfd, from), at_path(tofd, to)}) ? -1 : real(fromfd, from, tofd, to, flags);
}
}

namespace {

using dovevid::testing::read_file;
using dovevid::testing::write_file;

class WriterCalls : public dovevid::testing::IsolatedTest {
 protected:
  ~WriterCalls() override {
    recorder.on = false;
    recorder.calls.clear();
    recorder.failure = nullptr;
  }
  static bool is_temporary(const std::string& path) {
    return fs::path(path).filename().string().starts_with(".doc.json.tmp-");
  }
  static int temporaries_in(const fs::path& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir))
      if (is_temporary(e.path().string())) ++n;
    return n;
  }
  fs::path real_root() { return fs::canonical(root()); }
};

TEST_F(WriterCalls, FileThenRenameThenFolderAndNewFoldersAreFlushed) {
  fs::path base = real_root();
  fs::path target = base / "a" / "b" / "doc.json";
  recorder.on = true;
  ASSERT_TRUE(dovevid::storage::write_json_atomically(target, "{\"v\":1}"));
  recorder.on = false;

  // Each new folder's parent, then the temporary file, then its rename over the target, then the folder.
  auto& calls = recorder.calls;
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], (Call{"fsync", base.string(), ""}));
  EXPECT_EQ(calls[1], (Call{"fsync", (base / "a").string(), ""}));
  EXPECT_EQ(calls[2].name, "fsync");
  EXPECT_TRUE(is_temporary(calls[2].path)) << calls[2].path;
  EXPECT_EQ(fs::path(calls[2].path).parent_path(), target.parent_path());
  EXPECT_EQ(calls[3], (Call{"rename", calls[2].path, target.string()}));
  EXPECT_EQ(calls[4], (Call{"fsync", target.parent_path().string(), ""}));
}

TEST_F(WriterCalls, FailuresMidwayKeepTheOldContentAndLeaveNoTemporaryFile) {
  struct Case {
    const char* what;
    std::function<bool(const Call&)> fails;
    std::string message;
    bool new_bytes_in_place;
  };
  const Case cases[] = {
      {"flush of the temporary file", [](const Call& c) { return c.name == "fsync" && is_temporary(c.path); },
       "无法同步临时配置：", false},
      {"the rename", [](const Call& c) { return c.name == "rename"; }, "无法原子替换配置：", false},
      // After the rename the new bytes are in place: the message must not claim that nothing changed.
      {"flush of the folder after the rename",
       [](const Call& c) { return c.name == "fsync" && !is_temporary(c.path); },
       dovevid::format_message(dovevid::storage::kReplacedNotDurableMessage, ""), true},
  };
  fs::path target = real_root() / "doc.json";
  for (const auto& c : cases) {
    write_file(target, "old");
    recorder.failure = [&c](const Call& call) { return c.fails(call) ? EIO : 0; };
    recorder.on = true;
    auto written = dovevid::storage::write_json_atomically(target, "new");
    recorder.on = false;
    ASSERT_FALSE(written) << c.what;
    EXPECT_TRUE(written.error().starts_with(c.message)) << c.what << ": " << written.error();
    EXPECT_NE(written.error().find("(os error 5)"), std::string::npos) << written.error();
    EXPECT_EQ(read_file(target), c.new_bytes_in_place ? "new" : "old") << c.what;
    EXPECT_EQ(temporaries_in(target.parent_path()), 0) << c.what;
  }
}

}  // namespace
