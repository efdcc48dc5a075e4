/*
 * Exercises the args.gn writer against real files: inspecting the file, committing it, refusing
 * unsafe or foreign states, and the checks that precede a first gn gen or an output reset. Each
 * test builds a folder state by hand under the fixture's src checkout, calls the code under test,
 * then compares outcome flags, exact error strings and what is left on disk. Two injection points
 * drive the race cases: the check passed to commit, and the global g_before_gn_args_link hook that
 * fires just before the final link. Error texts are compared literally, so rewording a message in
 * the writer breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.hpp"
#include "chromium_build/build_plan.hpp"
#include "chromium_build/gn_args.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;

using dovevid::testing::IsolatedTest;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// SHA-256 of canonical_gn_args_text() in uppercase hex. CommitTwiceCreatesThenKeeps hashes the
// written file against it, so a change to the canonical text needs a new value here.
const std::string kDigest = "D793207656F5386C4EACC47207EC1B615ABA3D1741EEAACA4E5DBB873E4FFB15";

// Puts a carriage return before each line feed, so "a\nb\n" becomes "a\r\nb\r\n". The lines read
// the same but the bytes differ, which makes it a near miss for the exact match.
std::string crlf_text() {
  std::string out;
  for (char c : canonical_gn_args_text()) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a literal list. Dot files such as the lock are included.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Nanoseconds rather than seconds, so a rewrite within the same second still shows: 2 s and 5 ns
// give 2000000005. lstat reads the entry itself, not the target of a link.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class GnArgs : public IsolatedTest {
 protected:
  fs::path checkout() const { return root() / "src"; }
  fs::path out_dir() const { return checkout() / "out" / "Dovevid"; }
  fs::path args() const { return out_dir() / "args.gn"; }
  void SetUp() override { fs::create_directory(checkout()); }
  // The hook lambdas capture the fixture by reference, so one left in the global would outlive the
  // objects it uses and fire in a later test.
  void TearDown() override { g_before_gn_args_link = nullptr; }
  // The check runs inside the commit, before args.gn is linked into place; the default one lets
  // the commit proceed.
  Result<GnArgsCommitOutcome> commit(GnArgsPreCommitCheck check = [] { return ok(); }) {
    return commit_gn_args_file(checkout(), kDigest, check);
  }
  void put_args(const std::string& bytes) {
    fs::create_directories(out_dir());
    write_file(args(), bytes);
  }
};

TEST_F(GnArgs, InspectionStates) {
  struct Row {
    std::string name;
    std::function<void()> make;
    // Expected flags, in the order of the array built in the loop below. In each row digest equals
    // bounded: a file outside the size limits, or one that is not a regular file, gets no SHA-256.
    bool present, regular, secure, bounded, digest, exact;
  };
  std::vector<Row> rows{
      {"no out", [] {}, false, false, true, false, false, false},
      {"canonical", [&] { put_args(canonical_gn_args_text()); }, true, true, true, true, true, true},
      {"carriage returns", [&] { put_args(crlf_text()); }, true, true, true, true, true, false},
      {"no final line feed",
       [&] {
         auto t = canonical_gn_args_text();
         t.pop_back();
         put_args(t);
       },
       true, true, true, true, true, false},
      {"empty", [&] { put_args(""); }, true, true, true, false, false, false},
      {"4097 bytes", [&] { put_args(std::string(4097, 'a')); }, true, true, true, false, false, false},
      {"4096 bytes", [&] { put_args(std::string(4096, 'a')); }, true, true, true, true, true, false},
      {"a directory", [&] { fs::create_directories(args()); }, true, false, true, false, false, false},
      {"a FIFO", [&] { fs::create_directories(out_dir()); ::mkfifo(args().c_str(), 0600); }, true, false, true, false, false, false},
      {"a link",
       [&] {
         // The right bytes stand behind the link, yet the row expects neither a regular file nor a
         // match, because the link itself is judged and not its target.
         put_args(canonical_gn_args_text());
         fs::rename(args(), out_dir() / "real");
         fs::create_symlink("real", args());
       },
       true, false, false, false, false, false},
      {"output folder is a link, args.gn behind it",
       [&] {
         fs::create_directories(checkout() / "out" / "elsewhere");
         write_file(checkout() / "out" / "elsewhere" / "args.gn", canonical_gn_args_text());
         fs::create_directory_symlink("elsewhere", out_dir());
       },
       true, false, false, false, false, false},
      {"output folder is a dangling link",
       [&] {
         // Nothing can be present behind this link, but the path still counts as insecure. Compare
         // the first row, where a missing out folder is secure.
         fs::create_directories(checkout() / "out");
         fs::create_directory_symlink("nowhere", out_dir());
       },
       false, false, false, false, false, false},
      {"out is a file", [&] { write_file(checkout() / "out", "x"); }, false, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    // Rebuilt for each row, since a row may leave a link, a FIFO or a folder where the next one
    // wants to write a file.
    fs::remove_all(checkout());
    fs::create_directory(checkout());
    row.make();
    auto s = inspect_gn_args_file(checkout(), kDigest);
    // Comparing the six flags as one array reports the whole row at once, with its name.
    EXPECT_EQ((std::array{s.present, s.regular_file, s.ancestors_secure, s.bounded, s.actual_sha256.has_value(),
                          s.exact_canonical_match}),
              (std::array{row.present, row.regular, row.secure, row.bounded, row.digest, row.exact}))
        << row.name;
    EXPECT_EQ(s.expected_sha256, kDigest);
  }
}

TEST_F(GnArgs, CommitTwiceCreatesThenKeeps) {
  auto first = commit();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->output_directory_created);
  EXPECT_TRUE(first->args_file_created);
  EXPECT_FALSE(first->idempotent_existing_file);
  EXPECT_EQ(first->args_sha256, kDigest);
  EXPECT_EQ(read_file(args()), canonical_gn_args_text());
  EXPECT_EQ(sha256_upper_hex(read_file(args())), kDigest);
  // The lock file stays behind after a commit, while the staging file must be gone.
  EXPECT_EQ(names_in(out_dir()), (std::vector<std::string>{".dovevid-gn-args.lock", "args.gn"}));
  EXPECT_EQ(fs::status(args()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto stamp = mtime_ns(args());
  auto second = commit();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->output_directory_created);
  EXPECT_FALSE(second->args_file_created);
  EXPECT_TRUE(second->idempotent_existing_file);
  // An unchanged time stamp shows that the second commit left the file alone instead of writing
  // equal bytes again.
  EXPECT_EQ(mtime_ns(args()), stamp);
}

TEST_F(GnArgs, ExistingOtherFilesAreNeverReplaced) {
  auto no_lf = canonical_gn_args_text();
  no_lf.pop_back();
  // Each variant is wrong by a little: other line ends, one byte short, empty, one byte long. The
  // empty file is refused too, not taken for an unfinished write that may be filled in.
  for (std::string bytes : {crlf_text(), no_lf, std::string(""), canonical_gn_args_text() + "\n"}) {
    put_args(bytes);
    auto r = commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Chromium GN 参数目标已存在但不等于已审核规范，拒绝覆盖");
    EXPECT_EQ(read_file(args()), bytes);
  }
}

TEST_F(GnArgs, DigestChecksComeFirst) {
  std::string lower = kDigest;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(commit_gn_args_file(checkout(), lower, [] { return ok(); }).error(),
            "Chromium GN 参数规范摘要不是 64 位大写十六进制");
  // Well formed but the digest of other text, so it passes the format check and fails the
  // comparison with the build plan.
  EXPECT_EQ(commit_gn_args_file(checkout(), sha256_upper_hex("other"), [] { return ok(); }).error(),
            "Chromium GN 参数规范摘要与当前构建计划不一致");
  // Both refusals come before any folder is created.
  EXPECT_FALSE(fs::exists(checkout() / "out"));
}

TEST_F(GnArgs, LeftoverStaging) {
  fs::create_directories(out_dir());
  // An empty regular file is what an interrupted commit may leave, so it is cleared and the commit
  // goes on.
  write_file(out_dir() / ".dovevid-args.gn.partial", "");
  auto r = commit();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->stale_partial_recovered);
  EXPECT_FALSE(r->output_directory_created);
  EXPECT_FALSE(fs::exists(out_dir() / ".dovevid-args.gn.partial"));

  // Leftovers that can't be taken for an interrupted write: a folder, a file one byte over 4096, a
  // link and a FIFO. They must be refused and kept in place.
  for (auto make : std::vector<std::function<void(const fs::path&)>>{
           [](const fs::path& p) { fs::create_directory(p); },
           [](const fs::path& p) { write_file(p, std::string(4097, 'x')); },
           [](const fs::path& p) { fs::create_symlink("args.gn", p); },
           [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }}) {
    fs::remove_all(checkout() / "out");
    fs::create_directories(out_dir());
    const fs::path staging = out_dir() / ".dovevid-args.gn.partial";
    make(staging);
    auto refused = commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Chromium GN 参数中断暂存现场不安全，已保留供人工复核");
    // symlink_status looks at the link itself. The link case points at args.gn, which doesn't
    // exist, so a following status would report not_found although the link is still there.
    EXPECT_TRUE(fs::symlink_status(staging).type() != fs::file_type::not_found);
    EXPECT_FALSE(fs::exists(args()));
  }
}

TEST_F(GnArgs, PreCommitCheckAndConcurrentWriters) {
  // A failing check leaves neither args.gn nor the staging file.
  auto r = commit([] { return fail("drifted"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "drifted");
  EXPECT_EQ(names_in(out_dir()), (std::vector<std::string>{".dovevid-gn-args.lock"}));
  // On the idempotent path the check runs too, and the file stays.
  ASSERT_TRUE(commit());
  EXPECT_EQ(commit([] { return fail("drifted"); }).error(), "drifted");
  EXPECT_EQ(read_file(args()), canonical_gn_args_text());
  fs::remove(args());

  // Another writer's args.gn appearing during the check, or right before the link, is never overwritten.
  r = commit([&] {
    // The check runs after the commit first looked at the target, so a file created here has to be
    // caught by a second look.
    write_file(args(), "other\n");
    return ok();
  });
  EXPECT_EQ(r.error(), "Chromium GN 参数目标在提交前发生并发变化");
  EXPECT_EQ(read_file(args()), "other\n");
  fs::remove(args());
  // Fires later than the check, past that second look, so the link step itself must refuse an
  // existing name; hence the different error text.
  g_before_gn_args_link = [&] { write_file(args(), "other\n"); };
  r = commit();
  EXPECT_EQ(r.error(), "Chromium GN 参数最终文件无覆盖原子提交失败");
  EXPECT_EQ(read_file(args()), "other\n");
  EXPECT_FALSE(fs::exists(out_dir() / ".dovevid-args.gn.partial"));
  fs::remove(args());
  // The staged file is swapped for another one just before the link: the descriptor compared is linked.
  g_before_gn_args_link = [&] {
    // A rename keeps the same file alive under another name, so the descriptor held by the commit
    // still refers to the canonical bytes while the staging name now leads to other content.
    fs::rename(out_dir() / ".dovevid-args.gn.partial", root() / "kept");
    write_file(out_dir() / ".dovevid-args.gn.partial", "target_os=\"linux\"\n");
  };
  ASSERT_TRUE(commit());
  EXPECT_EQ(read_file(args()), canonical_gn_args_text());

  // A second writer holding the lock.
  g_before_gn_args_link = nullptr;
  fs::remove(args());
  r = commit([&] {
    // The outer commit holds the lock while its check runs, so this inner one meets a live holder.
    // Its error is handed back as the check's failure and comes out of the outer commit unchanged.
    auto inner = commit();
    return inner ? fail("second writer got in") : fail(inner.error());
  });
  EXPECT_EQ(r.error(), "Chromium GN 参数写入已有另一个进程占用");
}

TEST_F(GnArgs, TargetFolders) {
  fs::create_directories(checkout() / "elsewhere");
  // The link leads to a real folder inside the checkout, so the refusal is caused by the link and
  // not by a bad target.
  fs::create_directory_symlink("elsewhere", checkout() / "out");
  EXPECT_EQ(commit().error(), "Chromium GN 参数目标输出目录不安全");
  fs::remove(checkout() / "out");
  write_file(checkout() / "out", "");
  EXPECT_EQ(commit().error(), "Chromium GN 参数目标输出目录不安全");
  fs::remove(checkout() / "out");
  fs::create_directory_symlink(checkout(), root() / "src-link");
  EXPECT_EQ(commit_gn_args_file(root() / "src-link", kDigest, [] { return ok(); }).error(),
            "Chromium GN 参数目标源码目录不安全");
  EXPECT_EQ(commit_gn_args_file(root() / "missing", kDigest, [] { return ok(); }).error(),
            "Chromium GN 参数目标源码目录不安全");
}

TEST_F(GnArgs, FirstRunAndResetChecks) {
  fs::create_directories(out_dir());
  EXPECT_TRUE(check_first_gn_gen_output_dir(out_dir()));
  // The result has three outcomes: true when args.gn holds the canonical text, false when it is
  // absent or differs, and an error when the folder can't be reset. A missing folder counts as
  // false.
  EXPECT_EQ(*inspect_reset_output_dir(out_dir(), kDigest), false);
  EXPECT_EQ(*inspect_reset_output_dir(checkout() / "out" / "missing", kDigest), false);
  write_file(out_dir() / ".dovevid-gn-args.lock", "");
  EXPECT_EQ(*inspect_reset_output_dir(out_dir(), kDigest), false);
  write_file(args(), canonical_gn_args_text());
  EXPECT_EQ(*inspect_reset_output_dir(out_dir(), kDigest), true);
  write_file(out_dir() / ".dovevid-gn-gen.lock", "");
  EXPECT_TRUE(check_first_gn_gen_output_dir(out_dir()));
  // The gn gen lock is accepted by the first-run check but not by the reset check.
  EXPECT_EQ(inspect_reset_output_dir(out_dir(), kDigest).error(), "Chromium autoninja 下一提交重置目录包含未认领内容");
  fs::remove(out_dir() / ".dovevid-gn-gen.lock");
  write_file(args(), canonical_gn_args_text() + "\n");
  EXPECT_EQ(*inspect_reset_output_dir(out_dir(), kDigest), false);
  write_file(args(), "");
  EXPECT_EQ(inspect_reset_output_dir(out_dir(), kDigest).error(), "Chromium GN 生成文件不存在、超限或读取不稳定");
  // args.gn is still empty here, yet the lock error is expected, so the lock is examined before
  // args.gn.
  write_file(out_dir() / ".dovevid-gn-args.lock", std::string(65, 'x'));
  EXPECT_EQ(inspect_reset_output_dir(out_dir(), kDigest).error(), "Chromium autoninja 下一提交重置锁文件无效");
  fs::remove(out_dir() / ".dovevid-gn-args.lock");
  write_file(args(), canonical_gn_args_text());
  fs::create_directory_symlink(out_dir(), checkout() / "out" / "link");
  EXPECT_EQ(inspect_reset_output_dir(checkout() / "out" / "link", kDigest).error(), "Chromium autoninja 下一提交重置目录不安全");

  // "Args.gn" differs from the accepted name in case alone, which pins an exact name comparison.
  for (std::string name : {"build.ninja", "Args.gn", ".dovevid-gn-gen-receipt.json"}) {
    write_file(out_dir() / name, "x");
    EXPECT_EQ(check_first_gn_gen_output_dir(out_dir()).error(), "Chromium GN 输出目录已有未被受控意图或收据认领的内容");
    EXPECT_EQ(inspect_reset_output_dir(out_dir(), kDigest).error(), "Chromium autoninja 下一提交重置目录包含未认领内容");
    fs::remove(out_dir() / name);
  }
  fs::create_directory(out_dir() / "sub");
  EXPECT_EQ(inspect_reset_output_dir(out_dir(), kDigest).error(), "Chromium autoninja 下一提交重置目录包含未认领内容");
  fs::remove(out_dir() / "sub");
  // A folder named args.gn passes the first-run check (kinds are not its business) but is no reset state.
  fs::remove(args());
  fs::create_directory(args());
  EXPECT_TRUE(check_first_gn_gen_output_dir(out_dir()));
  EXPECT_EQ(inspect_reset_output_dir(out_dir(), kDigest).error(), "Chromium autoninja 下一提交重置目录包含未认领内容");
}

}  // namespace
}  // namespace dovevid::chromium_build
