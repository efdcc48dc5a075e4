/*
 * Checks that a lock taken by name or on a folder shuts out a second taker, in the same process
 * and in a forked child, and can be taken again after release. A lock name is built in steps: a
 * path is resolved to its real form, that text is hashed to a 64-bit key, and the key is printed
 * into the name. Children pass the state they saw back through their exit code, so the parent
 * compares it like a local result.
 */
#include "platform/named_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_env.hpp"

namespace dovevid::platform {
namespace {

namespace fs = std::filesystem;

class NamedLocks : public testing::IsolatedTest {};

// The state another process sees for the lock.
LockAttempt probe_from_child(const std::string& name) {
  pid_t pid = fork();
  // _exit skips the exit handlers and stream flushes copied from the test process. An exit status
  // keeps only 8 bits, so the LockAttempt values must fit in 0 to 255.
  if (pid == 0) _exit(static_cast<int>(probe_named_lock(name)));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? static_cast<LockAttempt>(WEXITSTATUS(status)) : LockAttempt::Failed;
}

TEST(NamedLockKeys, HashAndNameAreFixed) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(named_lock_name(0x12ab), "Dovevid-00000000000012ab");
  EXPECT_EQ(named_lock_name(0xFFFFFFFFFFFFFFFFULL), "Dovevid-ffffffffffffffff");
}

TEST_F(NamedLocks, InstanceKeyHashesTheRealPath) {
  // Canonical first: if root() lay under a link, the expected text would differ from the resolved
  // path that the key hashes.
  const auto real = fs::canonical(root()) / "Data";
  fs::create_directory(real);
  fs::create_symlink(real, root() / "alias");
  EXPECT_EQ(instance_key_for_path(root() / "alias").value(), fnv1a64(real.string()));
  EXPECT_EQ(instance_key_for_path(real / "." / "").value(), fnv1a64(real.string()));
  // Not there yet: the real parent joined with the name, as it will be once created.
  EXPECT_EQ(instance_key_for_path(root() / "alias" / "new").value(), fnv1a64((real / "new").string()));
  EXPECT_EQ(instance_key_for_path(root() / "alias" / "new" / "").value(), fnv1a64((real / "new").string()));
  // Case is part of the name.
  EXPECT_NE(instance_key_for_path(root() / "data").value(), instance_key_for_path(real).value());
  // Only the last component may be missing; here its parent "no" is absent too, so there is no
  // real path to join it to.
  EXPECT_EQ(instance_key_for_path(root() / "no" / "such").error(), ENOENT);
}

TEST_F(NamedLocks, OneHolderAtATimeInAndAcrossProcesses) {
  const std::string name = named_lock_name(fnv1a64(root().string()));
  auto first = try_acquire_named_lock(name);
  ASSERT_EQ(first.state, LockAttempt::Acquired) << first.error_number;
  EXPECT_TRUE(first.lock.held());
  EXPECT_EQ(first.lock.name(), name);

  EXPECT_EQ(try_acquire_named_lock(name).state, LockAttempt::HeldElsewhere);
  EXPECT_EQ(probe_named_lock(name), LockAttempt::HeldElsewhere);
  EXPECT_EQ(probe_from_child(name), LockAttempt::HeldElsewhere);
  // The runtime folder is shared by every process of the user: another name is another lock.
  EXPECT_EQ(probe_named_lock(named_lock_name(fnv1a64(root().string() + "/other"))), LockAttempt::Acquired);

  first.lock.release();
  EXPECT_FALSE(first.lock.held());
  EXPECT_EQ(probe_from_child(name), LockAttempt::Acquired);
  auto second = try_acquire_named_lock(name);
  EXPECT_EQ(second.state, LockAttempt::Acquired);

  // The lock files live in the private runtime folder, never among the user's data.
  EXPECT_TRUE(fs::is_regular_file(user_runtime_directory().value() / (name + ".lock")));
  EXPECT_TRUE(fs::is_empty(home_.data_home()));
}

TEST_F(NamedLocks, FolderLockIsHeldAcrossProcessesAndRefusesLinks) {
  const fs::path folder = root() / "data" / "root";
  fs::create_directories(folder);
  auto child_state = [&folder] {
    pid_t pid = fork();
    // The child takes the lock itself. _exit does not return, so the temporary result is never
    // destroyed and a lock it got lasts until the child ends, which waitpid sees out.
    if (pid == 0) _exit(static_cast<int>(try_lock_folder(folder).state));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? static_cast<LockAttempt>(WEXITSTATUS(status)) : LockAttempt::Failed;
  };
  auto held = try_lock_folder(folder);
  ASSERT_EQ(held.state, LockAttempt::Acquired) << held.error_number;
  EXPECT_EQ(try_lock_folder(folder).state, LockAttempt::HeldElsewhere);
  EXPECT_EQ(child_state(), LockAttempt::HeldElsewhere);
  held.lock.release();
  EXPECT_EQ(child_state(), LockAttempt::Acquired);

  fs::create_symlink(folder, root() / "link");
  auto linked = try_lock_folder(root() / "link");
  EXPECT_EQ(linked.state, LockAttempt::Failed);
  // Linux open gives ELOOP for a link under O_NOFOLLOW, but ENOTDIR when O_DIRECTORY is set as
  // well; either counts as a refusal.
  EXPECT_TRUE(linked.error_number == ENOTDIR || linked.error_number == ELOOP) << linked.error_number;
  EXPECT_EQ(try_lock_folder(root() / "missing").error_number, ENOENT);
}

TEST_F(NamedLocks, NamesThatWouldLeaveTheFolderAreRefused) {
  // The lock file is the name plus ".lock", so "../x" would land beside the runtime folder and
  // "a/b" in a subfolder.
  for (const char* name : {"", ".", "..", "../x", "a/b"}) {
    auto r = try_acquire_named_lock(name);
    EXPECT_EQ(r.state, LockAttempt::Failed) << name;
    EXPECT_EQ(r.error_number, EINVAL) << name;
  }
}

}  // namespace
}  // namespace dovevid::platform
