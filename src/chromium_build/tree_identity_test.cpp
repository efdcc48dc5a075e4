#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "chromium_build/test_support.hpp"
#include "chromium_build/tree_identity.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;

using dovevid::testing::IsolatedTest;
using dovevid::testing::write_file;

class TreeIdentity : public IsolatedTest {
 protected:
  fs::path tree() const { return root() / "tree"; }
  void SetUp() override { fs::create_directory(tree()); }
  void TearDown() override { g_after_tree_file_hashed = nullptr; }
  void put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((tree() / relative).parent_path());
    write_file(tree() / relative, bytes);
  }
  Result<TreeSummary> measure() {
    return measure_tree_stable(tree(), kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit, kGnGeneratedTreeLabel);
  }
};

// The layout written out again from its description, over std::filesystem, to check the walk against.
TreeSummary independent_summary(const fs::path& root, std::string_view label) {
  std::map<std::string, std::pair<bool, std::string>> entries;  // path -> (directory, content)
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (it.depth() == 0 && is_tree_control_file(rel)) continue;
    entries[rel] = {it->is_directory(), it->is_directory() ? "" : dovevid::testing::read_file(it->path())};
  }
  std::string stream(label);
  stream.push_back('\0');
  TreeSummary s;
  for (const auto& [path, e] : entries) {
    stream.push_back(e.first ? 'D' : 'F');
    for (int i = 0; i < 4; ++i) stream.push_back(static_cast<char>((path.size() >> (8 * i)) & 0xFF));
    stream += path;
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>((e.second.size() >> (8 * i)) & 0xFF));
    if (!e.first) {
      auto d = sha256(e.second);
      stream.append(reinterpret_cast<const char*>(d.data()), d.size());
      ++s.file_count;
      s.bytes += e.second.size();
    } else {
      ++s.directory_count;
    }
  }
  s.entry_count = s.file_count + s.directory_count;
  s.sha256 = sha256_upper_hex(stream);
  return s;
}

// One pinned vector: the label's text followed by its zero byte, then "F" 1 "a" 1 "x" <digest of "x">, "D" 1
// "b", "F" 3 "b/c" 2 "yz" <digest>. The later stages reuse this tree and this value.
TEST_F(TreeIdentity, PinnedVector) {
  put("a", "x");
  put("b/c", "yz");
  auto s = measure();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->sha256, "1F831E31BB730365616CFD1E0AC19645B995FEAC278C72084A18C1269645857C");
  EXPECT_EQ((std::array{s->entry_count, s->file_count, s->directory_count, s->bytes}), (std::array<std::uint64_t, 4>{3, 2, 1, 3}));
  EXPECT_TRUE(tree_summary_eq(*s, independent_summary(tree(), kGnGeneratedTreeLabel)));
  // Another label is another tree.
  auto other = measure_tree_stable(tree(), 10, 100, kAutoninjaOutputTreeLabel);
  ASSERT_TRUE(other);
  EXPECT_NE(other->sha256, s->sha256);
  EXPECT_EQ(other->sha256, independent_summary(tree(), kAutoninjaOutputTreeLabel).sha256);
}

TEST_F(TreeIdentity, MatchesTheLayoutAndLeavesOutTopLevelControlFiles) {
  put("build.ninja", std::string(40, 'b'));
  put("toolchain.ninja", std::string(20, 't'));
  put("obj/a-b", "1");
  put("obj/a/b", "2");  // "a-b" sorts before "a/b"
  put("obj/args.gn", "deeper control names are ordinary files");
  put("empty", "");
  fs::create_directories(tree() / "gen/empty-dir");
  auto before = measure();
  ASSERT_TRUE(before) << before.error();
  EXPECT_TRUE(tree_summary_eq(*before, independent_summary(tree(), kGnGeneratedTreeLabel)));
  for (std::string name : {"args.gn", ".dovevid-gn-gen.lock", ".dovevid-gn-args.lock", ".dovevid-gn-gen-intent.json",
                           ".dovevid-gn-gen-receipt.json", ".dovevid-gn-gen-intent.partial",
                           ".dovevid-gn-gen-receipt.partial", ".dovevid-gn-generated-tree-receipt.json",
                           ".dovevid-gn-generated-tree-receipt.partial"})
    put(name, "record");
  auto after = measure();
  ASSERT_TRUE(after);
  EXPECT_TRUE(tree_summary_eq(*before, *after));
  put("obj/a/b", "3");
  EXPECT_NE(measure()->sha256, before->sha256);
}

TEST_F(TreeIdentity, RefusedTrees) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  std::vector<Row> rows{
      {"one file only", [&](const fs::path& t) { write_file(t / "only", "x"); }, "Chromium GN 生成树缺少必要文件或超过条目上限"},
      {"backslash", [&](const fs::path& t) { write_file(t / "a\\b", "x"); }, "Chromium GN 生成树包含非规范相对路径"},
      {"control at the root", [&](const fs::path& t) { write_file(t / "a\tb", "x"); },
       "Chromium GN 生成树相对路径超限或包含控制字符"},
      {"control deeper", [&](const fs::path& t) { fs::create_directory(t / "d"); write_file(t / "d" / "\xC2\x85", "x"); },
       "Chromium GN 生成树相对路径超限或包含控制字符"},
      {"not UTF-8", [&](const fs::path& t) { write_file(t / "\xFF", "x"); }, "Chromium GN 生成树相对路径编码无效"},
      {"path over 1024 bytes",
       [&](const fs::path& t) {
         fs::path p = t;
         for (int i = 0; i < 5; ++i) p /= std::string(250, 'd');
         fs::create_directories(p);
       },
       "Chromium GN 生成树相对路径超限或包含控制字符"},
      {"case twins", [&](const fs::path& t) { write_file(t / "a", "x"); write_file(t / "A", "y"); },
       "Chromium GN 生成树包含大小写冲突路径"},
      {"unicode case twins", [&](const fs::path& t) { write_file(t / "\xC3\x84", "x"); write_file(t / "\xC3\xA4", "y"); },
       "Chromium GN 生成树包含大小写冲突路径"},
      {"link", [&](const fs::path& t) { fs::create_symlink("elsewhere", t / "deep-link"); }, "Chromium 生成树包含重解析点或超过条目上限"},
      {"fifo", [&](const fs::path& t) { ::mkfifo((t / "fifo").c_str(), 0600); }, "Chromium 生成树包含重解析点或超过条目上限"},
  };
  for (const Row& row : rows) {
    fs::remove_all(tree());
    fs::create_directory(tree());
    put("build.ninja", "b");
    put("toolchain.ninja", "t");
    if (row.name == "one file only") fs::remove(tree() / "toolchain.ninja"), fs::remove(tree() / "build.ninja");
    row.make(tree());
    auto s = measure();
    ASSERT_FALSE(s) << row.name;
    EXPECT_EQ(s.error(), row.message) << row.name;
  }
  // A link or a FIFO fails the bound check too (the FIFO is never opened, so nothing blocks).
  EXPECT_EQ(check_gn_output_tree_bounds(tree()).error(), "Chromium GN 输出树包含重解析点或超过条目上限");
  fs::remove(tree() / "fifo");
  fs::create_symlink("/", tree() / "link");
  EXPECT_EQ(check_gn_output_tree_bounds(tree()).error(), "Chromium GN 输出树包含重解析点或超过条目上限");
}

TEST_F(TreeIdentity, RootsAndLimits) {
  put("a", "1234");
  put("d/b", "56");
  EXPECT_EQ(measure_tree(root() / "missing", 10, 10, kGnGeneratedTreeLabel).error(), "Chromium 生成树根目录不安全");
  fs::create_directory_symlink(tree(), root() / "via-link");
  EXPECT_EQ(measure_tree(root() / "via-link", 10, 10, kGnGeneratedTreeLabel).error(), "Chromium 生成树根目录不安全");
  EXPECT_EQ(measure_tree(root() / "via-link" / "d", 10, 10, kGnGeneratedTreeLabel).error(), "Chromium 生成树根目录不安全");
  EXPECT_EQ(check_gn_output_tree_bounds(root() / "via-link").error(), "Chromium GN 输出树根目录不安全");
  // The limits are the caller's: 3 entries and 6 bytes pass, one less of either fails.
  EXPECT_TRUE(measure_tree(tree(), 3, 6, kGnGeneratedTreeLabel));
  EXPECT_EQ(measure_tree(tree(), 2, 6, kGnGeneratedTreeLabel).error(), "Chromium 生成树包含重解析点或超过条目上限");
  EXPECT_EQ(measure_tree(tree(), 3, 5, kGnGeneratedTreeLabel).error(), "Chromium 生成树超过大小上限");
  // Control files count against both limits although they are not part of the tree.
  put(".dovevid-gn-gen.lock", "");
  EXPECT_EQ(measure_tree(tree(), 3, 6, kGnGeneratedTreeLabel).error(), "Chromium 生成树包含重解析点或超过条目上限");
  auto bounds = check_gn_output_tree_bounds(tree());
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->entries, 4u);
  EXPECT_EQ(bounds->bytes, 6u);
}

TEST_F(TreeIdentity, BoundsAtTheirEdges) {
  // 4 GiB exactly in sparse files passes; one more byte does not. Only metadata is read.
  for (int i = 0; i < 4; ++i) {
    fs::path f = tree() / ("sparse" + std::to_string(i));
    write_file(f, "");
    fs::resize_file(f, 1073741824ull);
  }
  ASSERT_TRUE(check_gn_output_tree_bounds(tree()));
  write_file(tree() / "one-more", "x");
  EXPECT_EQ(check_gn_output_tree_bounds(tree()).error(), "Chromium GN 输出树超过大小上限");
  fs::remove_all(tree());
  fs::create_directory(tree());
  // 100000 entries pass (one folder holding 99999 files); the 100001st fails.
  fs::create_directory(tree() / "many");
  for (int i = 0; i < 99999; ++i) ::close(::creat((tree() / "many" / std::to_string(i)).c_str(), 0600));
  auto bounds = check_gn_output_tree_bounds(tree());
  ASSERT_TRUE(bounds) << bounds.error();
  EXPECT_EQ(bounds->entries, 100000u);
  write_file(tree() / "extra", "");
  EXPECT_EQ(check_gn_output_tree_bounds(tree()).error(), "Chromium GN 输出树包含重解析点或超过条目上限");
}

// A mount inside the tree is refused like a link; the same tree reached through a mount above its root is fine.
// The mounts are made in a child in new user and mount namespaces.
TEST_F(TreeIdentity, MountRootsInsideAreRefused) {
  put("a", "1");
  put("b", "2");
  put("inner/c", "3");
  put("inner/d", "4");
  fs::create_directory(root() / "above");
  const fs::path outside = root() / "outside";
  fs::create_directory(outside);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(tree().c_str(), (root() / "above").c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    fs::create_directory(tree() / "inner" / "x");
    if (::mount(outside.c_str(), (tree() / "inner" / "x").c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    auto measured = measure_tree(tree(), 100, 100, kGnGeneratedTreeLabel);
    auto bounds = check_gn_output_tree_bounds(tree());
    const bool refused = !measured && measured.error() == "Chromium 生成树包含重解析点或超过条目上限" && !bounds &&
                         bounds.error() == "Chromium GN 输出树包含重解析点或超过条目上限";
    auto via_mount_root = measure_tree(root() / "above", 100, 100, kGnGeneratedTreeLabel);
    const bool root_refused = !via_mount_root && via_mount_root.error() == "Chromium 生成树根目录不安全";
    ::umount((tree() / "inner" / "x").c_str());
    fs::remove(tree() / "inner" / "x");
    auto below = measure_tree(root() / "above" / "inner", 100, 100, kGnGeneratedTreeLabel);
    // A mount above the walk root is allowed; the mount root itself is no walk root.
    const bool below_fine = below.has_value();
    ::_exit(refused && root_refused && below_fine ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TreeIdentity, ChangesWhileMeasuringAreSeen) {
  put("a", "1");
  put("b", "2");
  g_after_tree_file_hashed = [&](const std::string& relative) {
    if (relative == "a") write_file(tree() / "a", "changed");
  };
  EXPECT_EQ(measure().error(), "Chromium GN 生成树文件在摘要期间发生变化");
  // A change between the two readings.
  int calls = 0;
  g_after_tree_file_hashed = [&](const std::string& relative) {
    if (relative == "b" && ++calls == 1) put("c", "new");
  };
  auto s = measure();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Chromium GN 生成树在完整双次读取期间发生变化");
}

TEST_F(TreeIdentity, GeneratedFileDigest) {
  put("f", std::string(16, 'x'));
  EXPECT_EQ(*hash_gn_generated_file(tree() / "f", 16, 16), sha256_upper_hex(std::string(16, 'x')));
  for (auto [min, max] : {std::pair<std::uint64_t, std::uint64_t>{17, 100}, {1, 15}})
    EXPECT_EQ(hash_gn_generated_file(tree() / "f", min, max).error(), "Chromium GN 生成文件不存在、超限或读取不稳定");
  EXPECT_FALSE(hash_gn_generated_file(tree() / "missing", 0, 100));
  fs::create_symlink(tree() / "f", tree() / "l");
  EXPECT_FALSE(hash_gn_generated_file(tree() / "l", 0, 100));
}

}  // namespace
}  // namespace dovevid::chromium_build
