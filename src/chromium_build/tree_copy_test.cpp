/*
 * Runs the tree copy and the archive layout check against real files in an isolated folder, and
 * checks the finalization records in memory. The copy tests give each rule its own short message,
 * so an expected error also shows which check stopped the copy. Tests that copy more than once
 * recreate the target in between, because a failed run leaves entries behind and existing ones are
 * refused.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "chromium_build/archive_state.hpp"
#include "chromium_build/test_support.hpp"
#include "chromium_build/tree_copy.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

TreeCopyRules rules(std::uint64_t entries, std::uint64_t bytes) {
  // Filled by position, so the order must follow the fields of TreeCopyRules. The messages are
  // string views, which is fine here because literals outlive the copy.
  return {entries, bytes, "enumerate", "metadata", "count overflow", "reparse or limit", "directory copy",
          "size overflow", "size limit", "file copy", "file identity"};
}

// Builds a small source tree with a nested file, an empty folder and 7 + 3 = 10 bytes of content,
// next to an empty target.
class TreeCopy : public IsolatedTest {
 protected:
  fs::path from() { return root() / "from"; }
  fs::path to() { return root() / "to"; }
  void SetUp() override {
    IsolatedTest::SetUp();
    fs::create_directories(from() / "obj" / "empty");
    write_file(from() / "build.ninja", "rule x\n");
    write_file(from() / "obj" / "a.ninja", "abc");
    fs::create_directory(to());
  }
  Status copy(std::uint64_t entries = 100, std::uint64_t bytes = 1000) { return copy_tree_exact(from(), to(), rules(entries, bytes)); }
};

// Mode 06754 must arrive as 0700: the owner bits stay, while the set-id, group and other bits are
// dropped.
TEST_F(TreeCopy, ExactWithOwnerBitsAndTimes) {
  ::chmod((from() / "build.ninja").c_str(), 06754);
  // Access time comes first, modification time second. The nanosecond parts are not zero, so a
  // copy that kept whole seconds only would fail.
  const struct timespec times[2] = {{1000, 123456789}, {2000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (from() / "build.ninja").c_str(), times, 0), 0);
  ASSERT_TRUE(copy());
  struct stat st {};
  ASSERT_EQ(::stat((to() / "build.ninja").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(read_file(to() / "obj" / "a.ninja"), "abc");
  EXPECT_TRUE(fs::is_directory(to() / "obj" / "empty"));
}

TEST_F(TreeCopy, Limits) {
  // Five entries (build.ninja, obj, obj/empty, obj/a.ninja) and ten bytes.
  EXPECT_TRUE(copy(4, 10));
  fs::remove_all(to());
  fs::create_directory(to());
  // The fourth entry makes the count 4 > 3. The run above shows that a count equal to the limit
  // passes.
  EXPECT_EQ(copy(3, 10).error(), "reparse or limit");
  fs::remove_all(to());
  fs::create_directory(to());
  // The two files reach 7 + 3 = 10 > 9 in whichever order they are listed.
  EXPECT_EQ(copy(4, 9).error(), "size limit");
}

TEST_F(TreeCopy, SparseFileOverTheLimitIsRefusedBeforeItIsRead) {
  const int fd = ::open((from() / "big").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // One byte over 4 GiB without filling the disk. A size cut to 32 bits would read as 1 and pass
  // the limit.
  ASSERT_EQ(::ftruncate(fd, 4294967297LL), 0);
  ::close(fd);
  EXPECT_EQ(copy_tree_exact(from(), to(), rules(100, 4294967296ull)).error(), "size limit");
  // The size check comes before the target file is created, so not even an empty file may appear.
  EXPECT_FALSE(fs::exists(to() / "big"));
}

TEST_F(TreeCopy, SpecialEntriesAreRefusedBeforeTheyAreOpened) {
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros need a void function; a failed one leaves only the
    // lambda, not the test.
    std::function<void(const fs::path&)> make;
  };
  // The first link points to a good regular file and the second to nothing; both must fail alike
  // because the entry itself is judged, not what it leads to.
  const std::vector<Case> cases{
      {"link", [](const fs::path& p) { fs::create_symlink("build.ninja", p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"socket",
       [](const fs::path& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
         // Binding is what creates the socket entry on disk, and it remains after the descriptor
         // is closed.
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(s);
       }},
  };
  for (const auto& c : cases) {
    const fs::path entry = from() / "obj" / "special";
    c.make(entry);
    EXPECT_EQ(copy().error(), "reparse or limit") << c.name;
    // The cases share one name, so the entry must go before the next one is made.
    fs::remove(entry);
    fs::remove_all(to());
    fs::create_directory(to());
  }
}

// The target file is created exclusively, so a name already taken fails the copy and keeps its old
// content.
TEST_F(TreeCopy, ExistingTargetEntryIsNeverReplaced) {
  write_file(to() / "build.ninja", "other");
  EXPECT_EQ(copy().error(), "file copy");
  EXPECT_EQ(read_file(to() / "build.ninja"), "other");
}

class ArchiveLayout : public IsolatedTest {};

// Starts with layouts that must pass: an empty archive, the staging file alone, then the full set.
// The cases after that each break one thing.
TEST_F(ArchiveLayout, MembersAndKinds) {
  const fs::path a = root() / "archive";
  fs::create_directory(a);
  EXPECT_TRUE(check_deterministic_archive_layout(a));
  write_file(a / "finalization-receipt.partial", "x");
  EXPECT_TRUE(check_deterministic_archive_layout(a));
  fs::create_directory(a / "built");
  fs::create_directory(a / "gn-input");
  write_file(a / "autoninja-receipt.json", "{}");
  write_file(a / "finalization-receipt.json", "{}");
  EXPECT_TRUE(check_deterministic_archive_layout(a));
  // Frees the name so that a case below can put a folder there.
  fs::remove(a / "finalization-receipt.partial");

  // The undo step restores the valid layout, so that each case fails for its own reason only.
  struct Case {
    const char* what;
    std::function<void()> make, undo;
    const char* message;
  };
  const std::vector<Case> cases{
      {"case twin", [&] { write_file(a / "Built", ""); }, [&] { fs::remove(a / "Built"); },
       "Chromium autoninja 确定性归档包含未认领内容"},
      {"suffix", [&] { write_file(a / "built.old", ""); }, [&] { fs::remove(a / "built.old"); },
       "Chromium autoninja 确定性归档包含未认领内容"},
      {"folder as staging", [&] { fs::create_directory(a / "finalization-receipt.partial"); },
       [&] { fs::remove(a / "finalization-receipt.partial"); }, "Chromium autoninja 确定性归档文件条目类型无效"},
      {"fifo as receipt",
       [&] {
         fs::remove(a / "autoninja-receipt.json");
         ::mkfifo((a / "autoninja-receipt.json").c_str(), 0600);
       },
       [&] {
         fs::remove(a / "autoninja-receipt.json");
         write_file(a / "autoninja-receipt.json", "{}");
       },
       "Chromium autoninja 确定性归档文件条目类型无效"},
      {"link as built",
       [&] {
         // The link leads to a real folder inside the archive, so only a check of the entry itself
         // can refuse it.
         fs::remove(a / "built");
         fs::create_directory_symlink("gn-input", a / "built");
       },
       [&] {
         fs::remove(a / "built");
         fs::create_directory(a / "built");
       },
       "Chromium autoninja 确定性归档目录条目类型无效"},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(check_deterministic_archive_layout(a).error(), c.message) << c.what;
    c.undo();
  }
  // Confirms that the undo steps left a valid archive, so the next failure can only come from the
  // link at the root.
  EXPECT_TRUE(check_deterministic_archive_layout(a));
  fs::create_directory_symlink(a, root() / "link");
  EXPECT_EQ(check_deterministic_archive_layout(root() / "link").error(), "Chromium autoninja 确定性归档根目录不安全");
}

TEST(FinalizationRecords, IntentNamesItsArchiveAndTheReceiptCarriesTheResetArgs) {
  // Each digest repeats a different letter, so two swapped fields would show up.
  const std::string rev(40, 'c'), args(64, 'A');
  const auto a = new_finalization_intent(rev, args, std::string(64, 'B'), std::string(64, 'C'), "0123456789ABCDEF" + std::string(48, 'D'));
  // Differs from the first intent only after the 16th character of the last argument, the part
  // that the archive name leaves out.
  const auto b = new_finalization_intent(rev, args, std::string(64, 'B'), std::string(64, 'C'), "0123456789ABCDEF" + std::string(48, 'E'));
  EXPECT_EQ(a.archive_name, ".dovevid-autoninja-archive-" + rev + "-0123456789ABCDEF");
  EXPECT_EQ(a.archive_name, b.archive_name);
  ArchiveCompletionState state;
  state.input_tree = {std::string(64, 'B'), 3, 2, 1, 10};
  // The counts differ from those of the input tree, so the 5 expected below cannot have come from
  // the wrong tree.
  state.output_tree = {std::string(64, 'C'), 5, 4, 1, 20};
  state.build_receipt_sha256 = a.build_receipt_sha256;
  const auto r = new_finalization_receipt(a, state);
  EXPECT_EQ(r.args_sha256, args);
  EXPECT_EQ(r.reset_args_sha256, args);
  EXPECT_EQ(r.output_tree_entry_count, 5u);
  EXPECT_EQ(r.archive_name, a.archive_name);
}

}  // namespace
}  // namespace dovevid::chromium_build
