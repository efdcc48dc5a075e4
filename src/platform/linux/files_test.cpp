/*
 * Exercises the file helpers against real objects in the kernel: plain files, links, a FIFO, a
 * socket, pipes and /proc entries. Most tests build a small tree under root(), call one or more
 * helpers, then check both the returned value or errno and what is left on disk. Failures are
 * compared by exact errno or kind, since a refusal for the wrong reason would otherwise pass. The
 * runtime directory test is the exception to root(): it works on the user's real folder under
 * /run/user or /tmp.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <limits>

#include "support/test_env.hpp"

namespace dovevid::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would show its own mode rather than its target's. The mask 07777 keeps the
// set-id and sticky bits, so a comparison with 0700 also fails when one of those is set.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Files : public testing::IsolatedTest {};

TEST_F(Files, StatSeesLinksAndMountRootsAsReparsePoints) {
  const auto dir = root() / "plain";
  fs::create_directory(dir);
  testing::write_file(dir / "f", "abc");
  fs::create_symlink(dir, root() / "link");

  auto d = stat_no_follow(dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, FileKind::Directory);
  EXPECT_FALSE(d->is_reparse_point);
  auto f = stat_no_follow(dir / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FileKind::Regular);
  EXPECT_EQ(f->size, 3u);
  EXPECT_EQ(f->link_count, 1u);
  EXPECT_EQ(f->owner, geteuid());
  // The link leads to a directory, yet the kind must be Symlink: the link itself is examined, not
  // what it points to.
  auto l = stat_no_follow(root() / "link");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->kind, FileKind::Symlink);
  EXPECT_TRUE(l->is_reparse_point);
  EXPECT_EQ(stat_no_follow(root() / "missing").error(), ENOENT);

  // /proc is always a mount of its own.
  auto proc = stat_no_follow("/proc");
  ASSERT_TRUE(proc);
  EXPECT_TRUE(proc->is_reparse_point);

  // A hard link gives one file a second name, so the count goes from 1 to 2 and same_file must
  // hold although the paths differ.
  fs::create_hard_link(dir / "f", dir / "g");
  EXPECT_EQ(stat_no_follow(dir / "f")->link_count, 2u);
  EXPECT_TRUE(stat_no_follow(dir / "f")->same_file(*stat_no_follow(dir / "g")));
}

// The umask is fixed first so that the modes don't depend on the shell that started the test.
// Under 022 a folder made with the usual 0777 would come out as 0755, so finding 0700 on a, b and
// c shows that the parents made on the way are private too, not just the last one.
TEST_F(Files, CreatesPrivateFoldersAndExclusiveFiles) {
  ::umask(022);
  const auto deep = root() / "a" / "b" / "c";
  ASSERT_TRUE(create_directories_private(deep));
  EXPECT_TRUE(create_directories_private(deep));  // existing is fine
  for (const auto& p : {root() / "a", root() / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;

  auto fd = create_new_file(deep / "doc");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), "hello"));
  ASSERT_TRUE(sync_fd(fd->get()));
  ASSERT_TRUE(fd->close());
  EXPECT_EQ(mode_of(deep / "doc"), 0600u);
  EXPECT_EQ(testing::read_file(deep / "doc"), "hello");
  // Creating over an existing file must fail instead of truncating it.
  EXPECT_EQ(create_new_file(deep / "doc").error(), EEXIST);
  EXPECT_TRUE(sync_directory(deep));

  // A dangling link in place of the new file is never followed.
  fs::create_symlink(root() / "elsewhere", deep / "trap");
  EXPECT_EQ(create_new_file(deep / "trap").error(), EEXIST);
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));
  // A regular file can be neither a parent nor the final folder: in the middle of the path it
  // gives ENOTDIR, and at the end it must not pass for an existing directory.
  EXPECT_EQ(create_directories_private(deep / "doc" / "x").error(), ENOTDIR);
  EXPECT_FALSE(create_directories_private(deep / "doc"));
}

TEST_F(Files, WriteAllReportsErrors) {
  int pipes[2];
  ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
  UniqueFd reader(pipes[0]);
  UniqueFd writer(pipes[1]);
  reader = UniqueFd();  // nobody reads: writing fails instead of blocking
  // By default SIGPIPE would end the whole test process before write could return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(writer.get(), "x").error(), EPIPE);
  EXPECT_EQ(write_all(-1, "x").error(), EBADF);
  // With nothing to write the descriptor is not touched, so even -1 succeeds; the line above shows
  // that one byte is enough to get EBADF.
  EXPECT_TRUE(write_all(-1, ""));
}

TEST_F(Files, FinalPathsResolveLinks) {
  const auto dir = root() / "real";
  fs::create_directory(dir);
  fs::create_symlink(dir, root() / "alias");
  // The expected path is canonical because root() may itself lie behind a link, in which case
  // comparing with dir would fail.
  auto canonical = fs::canonical(dir);
  EXPECT_EQ(final_path(root() / "alias").value(), canonical);
  auto fd = create_new_file(root() / "alias" / "f");
  ASSERT_TRUE(fd);
  // The file was created through alias, but the path found from its descriptor must name the real
  // folder.
  EXPECT_EQ(final_path_of_fd(fd->get()).value(), canonical / "f");
  EXPECT_EQ(final_path(root() / "nothing").error(), ENOENT);
}

TEST_F(Files, RenamesReplaceOrRefuse) {
  testing::write_file(root() / "a", "A");
  testing::write_file(root() / "b", "B");
  // A refused rename must leave both names alone: b still reads "B" here, and a is still there to
  // be renamed to c afterwards.
  EXPECT_EQ(rename_no_replace(root() / "a", root() / "b").error(), EEXIST);
  EXPECT_EQ(testing::read_file(root() / "b"), "B");
  ASSERT_TRUE(rename_no_replace(root() / "a", root() / "c"));
  ASSERT_TRUE(rename_replace(root() / "c", root() / "b"));
  EXPECT_EQ(testing::read_file(root() / "b"), "A");
  EXPECT_FALSE(fs::exists(root() / "c"));
  ASSERT_TRUE(remove_file(root() / "b"));
  EXPECT_EQ(remove_file(root() / "b").error(), ENOENT);
}

// The rows cover the edges of blocks times size. 2621440 * 4096 is exactly 10 GiB; kMax / 4096 + 1
// is 2^52, and times 4096 that is 2^64, which would wrap to 0 and report a full disk; a size of 0
// must give 0 without being used as a divisor.
TEST_F(Files, FreeSpaceSaturatesInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t blocks, size, expected;
  };
  const Case cases[] = {
      {0, 4096, 0},
      {2621440, 4096, 10ULL << 30},
      {kMax / 4096 + 1, 4096, kMax},
      {kMax, kMax, kMax},
      {kMax, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_block_bytes(c.blocks, c.size), c.expected) << c.blocks;
  auto free = free_bytes_for_caller(root());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(free_bytes_for_caller(root() / "missing").error(), ENOENT);
}

TEST_F(Files, BoundedReadRefusesWhatIsNotAPlainSmallFile) {
  testing::write_file(root() / "doc", "0123456789");
  fs::create_symlink(root() / "doc", root() / "link");
  fs::create_directory(root() / "dir");
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // reader that opened it in blocking mode would hang the test.
  ASSERT_EQ(mkfifo((root() / "fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto sock_path = (root() / "sock").string();
  // Strictly less, so that one zero byte of the cleared address remains after the path as its
  // terminator.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing the socket does not remove its name, so the entry stays on disk for the table below.
  close(sock);

  // The limit is inclusive: ten bytes pass with a limit of 10 or 11, and the first row of the
  // table shows 9 giving TooLarge.
  auto ok = read_regular_file_bounded(root() / "doc", 10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes, "0123456789");
  EXPECT_EQ(ok->info.size, 10u);
  EXPECT_TRUE(read_regular_file_bounded(root() / "doc", 11));

  struct Case {
    const char* name;
    std::uint64_t max;
    ReadFailureKind kind;
  };
  const Case cases[] = {
      {"doc", 9, ReadFailureKind::TooLarge}, {"link", 100, ReadFailureKind::Link},
      {"dir", 100, ReadFailureKind::NotRegular}, {"fifo", 100, ReadFailureKind::NotRegular},
      {"sock", 100, ReadFailureKind::NotRegular}, {"missing", 100, ReadFailureKind::NotFound},
  };
  for (const auto& c : cases) {
    auto r = read_regular_file_bounded(root() / c.name, c.max);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
  EXPECT_EQ(read_regular_file_bounded(root() / "missing", 1).error().error_number, ENOENT);
  // A limit of 0 is a real limit, not "no limit": it refuses ten bytes but accepts the empty file
  // below.
  EXPECT_EQ(read_regular_file_bounded(root() / "doc", 0).error().kind, ReadFailureKind::TooLarge);
  testing::write_file(root() / "empty", "");
  EXPECT_EQ(read_regular_file_bounded(root() / "empty", 0).value().bytes, "");
}

TEST_F(Files, StampsBeyondTheNanosecondRangeStillRead) {
  // Any user may stamp a file centuries ahead (or back); the stamp must not overflow its 64-bit nanoseconds.
  testing::write_file(root() / "doc", "x");
  // 2^40 seconds is about 1.1e21 nanoseconds, while a signed 64-bit count ends near 9.2e18,
  // roughly 292 years either side of 1970.
  for (std::int64_t seconds : {std::int64_t{1} << 40, -(std::int64_t{1} << 40)}) {
    // The first entry is the access time, the second the modification time, which gets the largest
    // nanosecond part allowed.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 999999999}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root() / "doc").c_str(), times, 0), 0);
    auto read = read_regular_file_bounded(root() / "doc", 10);
    ASSERT_TRUE(read) << seconds;
    EXPECT_EQ(read->bytes, "x");
  }
}

TEST_F(Files, BoundedReadNoticesAFileReplacedOrChanged) {
  testing::write_file(root() / "doc", "old");
  auto fd = open_read_no_follow(root() / "doc");
  ASSERT_TRUE(fd);
  // The descriptor still reads the old file, but the name now leads to another one.
  testing::write_file(root() / "new", "new");
  // The rename gives the name to a different file, while the open descriptor keeps the old one
  // alive. That is why the bytes read are "old" and same_file must be false.
  ASSERT_TRUE(rename_replace(root() / "new", root() / "doc"));
  auto old = read_fd_bounded(fd->get(), 100);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->bytes, "old");
  EXPECT_FALSE(old->info.same_file(*stat_no_follow(root() / "doc")));

  // /proc files claim size 0 but hold more: the reader must not trust the size it was told. Past the bound the
  // bytes are refused; within it, content that disagrees with the file's stamp counts as changed.
  auto proc = open_read_no_follow("/proc/self/stat");
  ASSERT_TRUE(proc);
  ASSERT_EQ(stat_fd(proc->get())->size, 0u);
  EXPECT_EQ(read_fd_bounded(proc->get(), 10).error().kind, ReadFailureKind::TooLarge);
  EXPECT_EQ(read_fd_bounded(proc->get(), 1 << 20).error().kind, ReadFailureKind::Changed);
  EXPECT_EQ(read_regular_file_bounded("/proc/self/stat", 1 << 20).error().kind, ReadFailureKind::Changed);
  EXPECT_EQ(open_read_no_follow(root() / "missing").error(), ENOENT);
}

TEST_F(Files, ExclusiveFolderCreationNeverReusesAName) {
  EXPECT_TRUE(create_directory_exclusive(root() / "fresh"));
  EXPECT_EQ(mode_of(root() / "fresh"), 0700u);
  // The link leads to an existing folder, which must still count as a taken name rather than as a
  // folder that can be used.
  fs::create_symlink(root() / "fresh", root() / "link");
  testing::write_file(root() / "file", "x");
  for (const char* taken : {"fresh", "link", "file"})
    EXPECT_EQ(create_directory_exclusive(root() / taken).error(), EEXIST) << taken;
  // Only the last component is created; a missing parent is an error.
  EXPECT_EQ(create_directory_exclusive(root() / "missing" / "child").error(), ENOENT);
}

TEST_F(Files, RuntimeDirectoryComesFromTheUserIdAlone) {
  // Whatever the environment says, every process of the user lands in the same folder.
  std::string uid = std::to_string(geteuid());
  fs::path run_user = fs::path("/run/user") / uid;
  struct stat st {};
  // Repeats the rule the helper must follow: the session folder counts only if it is a real
  // directory, owned by this user, with mode exactly 0700. For user id 1000 the result is
  // /run/user/1000/dovevid, or else /tmp/dovevid-1000.
  bool session = lstat(run_user.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                 (st.st_mode & 07777) == 0700;
  fs::path expected = session ? run_user / "dovevid" : fs::path("/tmp") / ("dovevid-" + uid);
  // A null pointer leaves the variable unset, while "" sets it to an empty value; the two are
  // different cases for code that reads the environment.
  const std::pair<const char*, const char*> environments[] = {
      {nullptr, nullptr}, {"/elsewhere/run", "/elsewhere/tmp"}, {"relative/run", ""}, {"", "/var/tmp"}};
  for (auto [runtime, tmp] : environments) {
    runtime ? (void)setenv("XDG_RUNTIME_DIR", runtime, 1) : (void)unsetenv("XDG_RUNTIME_DIR");
    tmp ? (void)setenv("TMPDIR", tmp, 1) : (void)unsetenv("TMPDIR");
    auto dir = user_runtime_directory();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, expected);
    EXPECT_EQ(mode_of(*dir), 0700u);
  }
}

TEST_F(Files, RuntimeDirectoryIsPrivateAndOwned) {
  const fs::path run_user = root() / "run-user";
  const fs::path fallback = root() / "fallback";
  fs::create_directory(run_user);
  // The mode is set explicitly because create_directory is subject to the umask.
  fs::permissions(run_user, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(runtime_directory_under(run_user, fallback).value(), run_user / "dovevid");
  EXPECT_EQ(mode_of(run_user / "dovevid"), 0700u);

  // A session folder open to others, or a link in its place, is not used: the fallback is.
  fs::permissions(run_user, fs::perms::owner_all | fs::perms::group_exec, fs::perm_options::replace);
  EXPECT_EQ(runtime_directory_under(run_user, fallback).value(), fallback);
  EXPECT_EQ(mode_of(fallback), 0700u);
  fs::create_directory(root() / "planted");
  // The target is itself a private folder of this user, so being reached through a link is the
  // only thing that can disqualify run-link.
  fs::permissions(root() / "planted", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(root() / "planted", root() / "run-link");
  EXPECT_EQ(runtime_directory_under(root() / "run-link", fallback).value(), fallback);
  EXPECT_EQ(runtime_directory_under(root() / "missing", fallback).value(), fallback);

  // The chosen folder is never a link, and one open to others is closed again.
  fs::permissions(run_user, fs::perms::owner_all, fs::perm_options::replace);
  // The folder made by the first call has to go before a link can take its name.
  fs::remove(run_user / "dovevid");
  fs::create_symlink(root() / "planted", run_user / "dovevid");
  // The session folder qualifies again, so a link at its dovevid entry is an error and does not
  // lead to the fallback.
  EXPECT_FALSE(runtime_directory_under(run_user, fallback));
  // Opened to 0777, the fallback must come back as 0700; once it is replaced by a link, the call
  // has to fail.
  fs::permissions(fallback, fs::perms::all);
  EXPECT_TRUE(runtime_directory_under(root() / "missing", fallback));
  EXPECT_EQ(mode_of(fallback), 0700u);
  fs::remove(fallback);
  fs::create_symlink(root() / "planted", fallback);
  EXPECT_FALSE(runtime_directory_under(root() / "missing", fallback));
}

}  // namespace
}  // namespace dovevid::platform
