/*
 * Checks the short kernel copy against real files: a small fake kernel is built below a long path
 * inside the isolated test root and then prepared through the public entry point. The tests look
 * at the resulting folder names, modes, inode numbers and control file rather than at internals.
 * Several steps within a test build on the copies left by earlier steps, so their order matters.
 */
#include "browser_paths/short_kernel_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "browser_paths/browser_paths.hpp"
#include "platform/named_lock.hpp"
#include "support/test_env.hpp"

namespace dovevid::browser_paths {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// Each test gets a kernel of exactly three files (chrome, lib/a.so and resources.pak); the
// file-count tests below rely on that number.
class ShortKernelCopies : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    // Each round adds 31 characters until the folder path has at least 250, which puts the
    // executable beyond the length limit while every single name stays short enough for the file
    // system.
    kernel_ = root() / "kernels";
    while (kernel_.native().size() < 250) kernel_ /= std::string(30, 'k');
    fs::create_directories(kernel_ / "lib");
    write_file(kernel_ / "chrome", "#!/bin/sh\necho kernel\n");
    // The owner-execute bit has to be set here, because the copy's mode is derived from it.
    fs::permissions(kernel_ / "chrome", fs::perms(0755));
    write_file(kernel_ / "lib" / "a.so", "library");
    write_file(kernel_ / "resources.pak", std::string(200000, 'r'));
  }
  // Computes the expected identity from the files as they are now, so a test must call it before
  // it changes the kernel. If collecting fails, the expectation is recorded and an empty list
  // stands in, so the error is never dereferenced.
  std::string identity() {
    auto entries = collect_kernel_files(fs::canonical(kernel_));
    EXPECT_TRUE(entries) << entries.error();
    return kernel_identity(fs::canonical(kernel_), entries ? *entries : std::vector<KernelFileEntry>{});
  }
  fs::path short_root() { return root() / "data" / "VoduPaths-v1"; }
  Result<ShortKernelCopy> prepare(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    return prepare_short_kernel_copy(kernel_ / "chrome", {wait});
  }
  fs::path kernel_;
};

TEST_F(ShortKernelCopies, LongPathsAreCopiedOnceAndReused) {
  // The boundary counts the leading slash: 241 characters need a copy, 240 do not.
  EXPECT_TRUE(kernel_path_needs_short_copy("/" + std::string(240, 'a')));
  EXPECT_FALSE(kernel_path_needs_short_copy("/" + std::string(239, 'a')));
  EXPECT_TRUE(kernel_path_needs_short_copy(kernel_ / "chrome"));

  const std::string id = identity();
  auto first = prepare();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->directory, short_root() / ("k-" + id.substr(0, 32)));
  EXPECT_EQ(first->executable, first->directory / "chrome");
  EXPECT_EQ(read_file(first->directory / "lib" / "a.so"), "library");
  EXPECT_EQ(read_file(first->directory / "resources.pak"), std::string(200000, 'r'));
  // Write permission is dropped for everyone and only the owner keeps access: the 0755 source
  // becomes 0500, and a source without the owner-execute bit becomes 0400.
  EXPECT_EQ(static_cast<unsigned>(fs::status(first->executable).permissions()), 0500u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(first->directory / "lib" / "a.so").permissions()), 0400u);
  EXPECT_EQ(read_file(short_root() / ("l-" + id.substr(0, 32))), "VODU_KERNEL_BUILD_V1\n" + id + "\n");
  // The held descriptor is the verified executable itself.
  struct stat held {}, placed {};
  ASSERT_EQ(::fstat(first->executable_fd.get(), &held), 0);
  ASSERT_EQ(::stat(first->executable.c_str(), &placed), 0);
  EXPECT_EQ(held.st_ino, placed.st_ino);
  EXPECT_FALSE(first->handles.empty());
  // Overwriting the result drops the descriptors it held, so the next preparation meets a finished
  // copy that nobody is using.
  first = fail(std::string("released"));

  auto again = prepare();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->directory, short_root() / ("k-" + id.substr(0, 32)));
  struct stat reused {};
  ASSERT_EQ(::stat(again->executable.c_str(), &reused), 0);
  // An unchanged inode shows that the existing file was kept; a fresh copy with equal content
  // would pass a content check but not this one.
  EXPECT_EQ(reused.st_ino, placed.st_ino);  // nothing copied again

  // A changed kernel is another identity with a copy of its own.
  write_file(kernel_ / "lib" / "a.so", "library 2");
  auto changed = prepare();
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_NE(changed->directory, again->directory);
  EXPECT_EQ(read_file(changed->directory / "lib" / "a.so"), "library 2");
}

TEST_F(ShortKernelCopies, AForeignFileInTheFirstChoiceGivesNumberedCopies) {
  const std::string id = identity();
  ASSERT_TRUE(prepare());
  const fs::path first = short_root() / ("k-" + id.substr(0, 32));
  // The added file leaves every copied file intact, so this shows that an extra entry alone is
  // enough to rule out a folder.
  write_file(first / "lib" / "extra", "foreign");
  auto numbered = prepare();
  ASSERT_TRUE(numbered) << numbered.error();
  EXPECT_EQ(numbered->directory, short_root() / ("r-" + id.substr(0, 24) + "-00000001"));
  EXPECT_EQ(read_file(first / "lib" / "extra"), "foreign");  // left as it was
  // A half-made copy with a leftover temporary file is completed, largest number first.
  const fs::path second = short_root() / ("r-" + id.substr(0, 24) + "-00000002");
  // This folder is created by hand with number 2 while number 1 is still complete and usable, so
  // getting it back proves that higher numbers are tried first.
  fs::create_directories(second / "lib");
  write_file(second / ".kernel-copy-0123456789abcdef0123456789abcdef.tmp", "partial");
  auto completed = prepare();
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->directory, second);
  EXPECT_EQ(read_file(second / "lib" / "a.so"), "library");
  // A copy whose file was changed is skipped for the next one; with none left a new number is made.
  fs::permissions(second / "lib" / "a.so", fs::perms(0600));
  write_file(second / "lib" / "a.so", "changed");
  auto next = prepare();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->directory, numbered->directory);
  // Now the unnumbered folder and numbers 1 and 2 are all unusable, and the new folder gets the
  // number after the largest present, 2 + 1 = 3.
  write_file(numbered->directory / "extra", "foreign");
  auto third = prepare();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->directory, short_root() / ("r-" + id.substr(0, 24) + "-00000003"));
}

TEST_F(ShortKernelCopies, SourcesThatCannotBeVerifiedAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  // Each change is made to its own fresh duplicate of the kernel, so one case cannot cause the
  // refusal of another.
  const std::vector<Case> cases = {
      {"symbolic link", [](const fs::path& k) { fs::create_symlink("a.so", k / "lib" / "b.so"); }},
      {"link to a folder", [](const fs::path& k) { fs::create_directory_symlink("/tmp", k / "tmp"); }},
      {"hard link", [](const fs::path& k) { fs::create_hard_link(k / "lib" / "a.so", k / "lib" / "b.so"); }},
      {"FIFO", [](const fs::path& k) { ::mkfifo((k / "pipe").c_str(), 0600); }},
      {"8,193 files",
       [](const fs::path& k) {
         fs::create_directories(k / "many");
         // 8,190 files plus the kernel's own three give 8,193, one more than the limit.
         for (int i = 0; i < 8190; ++i) std::ofstream(k / "many" / std::to_string(i)) << i;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table gives each duplicate a distinct folder name, from case-0 to
    // case-4.
    const fs::path k = kernel_.parent_path() / (std::string("case-") + std::to_string(&c - cases.data()));
    fs::copy(kernel_, k, fs::copy_options::recursive);
    c.change(k);
    auto refused = prepare_short_kernel_copy(k / "chrome");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kUnverifiable);
  }
  // 8,192 files are accepted.
  fs::create_directories(kernel_ / "many");
  // One file fewer than in the refused case: 8,189 + 3 = 8,192, exactly the limit.
  for (int i = 0; i < 8189; ++i) std::ofstream(kernel_ / "many" / std::to_string(i)) << i;
  auto all = collect_kernel_files(fs::canonical(kernel_));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 8192u);
}

TEST_F(ShortKernelCopies, TheControlFile) {
  const std::string id = identity();
  // The short root has to exist before a control file can be planted in it ahead of the first
  // preparation.
  ASSERT_TRUE(open_short_root(root() / "data", true));
  const fs::path control = short_root() / ("l-" + id.substr(0, 32));
  // Another identity's text is refused; a prefix of our own (an interrupted first writer) is completed.
  write_file(control, "VODU_KERNEL_BUILD_V1\n" + std::string(64, '0') + "\n");
  EXPECT_EQ(prepare().error(), kUnverifiable);
  // The text stops after ten of the 64 identity digits, as if the writer had been cut off in the
  // middle of the line.
  write_file(control, "VODU_KERNEL_BUILD_V1\n" + id.substr(0, 10));
  ASSERT_TRUE(prepare());
  EXPECT_EQ(read_file(control), "VODU_KERNEL_BUILD_V1\n" + id + "\n");

  // While another preparation holds it, this one waits and then gives up.
  auto key = platform::instance_key_for_path(control);
  ASSERT_TRUE(key);
  // The lock name is derived from the control file's path in the same way as in the preparation,
  // so both compete for one lock even inside a single process.
  auto held = platform::try_acquire_named_lock(platform::named_lock_name(*key));
  ASSERT_EQ(held.state, platform::LockAttempt::Acquired);
  // The short deadline replaces the default of 30 seconds, which this call would otherwise wait
  // out in full.
  EXPECT_EQ(prepare(std::chrono::milliseconds(100)).error(), kKernelCopyBusy);
  held.lock.release();
  EXPECT_TRUE(prepare(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace dovevid::browser_paths
