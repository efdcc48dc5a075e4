/*
 * Checks atomic and exclusive JSON writing, the free-space margin, the CLI report writer, the
 * UTF-16 limit, the choice of data folder and the sweep of leftover temporaries. The file tests
 * work on real files below root(), often as tables of cases that share one folder tree, so a case
 * can see what an earlier one left. Many expectations compare message texts, by prefix where a
 * system reason or a measured value follows. Rewording a message in the storage code therefore
 * means changing these tables too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "storage/atomic_json.hpp"
#include "storage/data_root.hpp"
#include "storage/leftover_temporaries.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::storage;
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

namespace {

// The helper looks for ".tmp-" anywhere in a name, which is looser than the sweep's own pattern,
// so a leftover of an unexpected shape is counted too.
class Storage : public dovevid::testing::IsolatedTest {
 protected:
  // Names in the folder that a writer would leave behind.
  static int temporaries_in(const fs::path& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    return n;
  }
};

// Changes ASCII letters only; the digits and hyphens of a UUID stay, so the result is the same
// UUID in a spelling the sweep must leave alone.
std::string ascii_upper_for_test(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

TEST_F(Storage, WriterReplacesWholeDocumentsOrLeavesThemAlone) {
  // One row of the table: arrange prepares the folder and names the target, and message_prefix is
  // looked at only when the write should fail.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> arrange;  // returns the target
    std::string bytes;
    bool succeeds;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"new nested folder", [](const fs::path& r) { return r / "a" / "b" / "doc.json"; }, "{\"v\":1}", true, ""},
      {"existing target",
       [](const fs::path& r) {
         write_file(r / "doc.json", "old");
         return r / "doc.json";
       },
       "{\"v\":2}", true, ""},
      {"empty document", [](const fs::path& r) { return r / "empty.json"; }, "", true, ""},
      {"target is a folder: the rename fails, nothing else changes",
       [](const fs::path& r) {
         // A file cannot be renamed over a folder, so this write fails at its last step, when the
         // temporary already exists. The count in the loop then shows that it was cleaned up.
         write_file(r / "dir.json" / "inner", "keep");
         return r / "dir.json";
       },
       "{}", false, "无法原子替换配置："},
      {"parent is a file",
       [](const fs::path& r) {
         // A regular file stands where the parent folder should be, so the writer cannot create
         // that folder.
         write_file(r / "file", "x");
         return r / "file" / "doc.json";
       },
       "{}", false, "无法创建配置目录："},
      {"no parent", [](const fs::path&) { return fs::path("doc.json"); }, "{}", false, "配置文件缺少父目录"},
      {"name not UTF-8", [](const fs::path& r) { return r / "bad\xFF.json"; }, "{}", false, "配置文件名称无效"},
  };
  for (const auto& c : cases) {
    fs::path target = c.arrange(root());
    auto written = write_json_atomically(target, c.bytes);
    EXPECT_EQ(written.has_value(), c.succeeds) << c.name << ": " << (written ? "" : written.error());
    if (c.succeeds) {
      EXPECT_EQ(read_file(target), c.bytes) << c.name;
      struct stat st{};
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      // The mask keeps the permission bits and drops the file type. The expected 0600 also holds
      // for the replaced document, since the rename puts a new file in place of the old one.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    } else {
      EXPECT_TRUE(written.error().starts_with(c.message_prefix)) << c.name << ": " << written.error();
    }
    // A bare name has no parent, and in one case the parent is a file; neither can be listed.
    if (!target.parent_path().empty() && fs::is_directory(target.parent_path())) {
      EXPECT_EQ(temporaries_in(target.parent_path()), 0) << c.name;
    }
  }
  EXPECT_EQ(read_file(root() / "dir.json" / "inner"), "keep");
  struct stat st{};
  ASSERT_EQ(stat((root() / "a").c_str(), &st), 0);
  // The folder "a" was made by the writer in the first case, so its mode shows what new parent
  // folders get: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Storage, ExclusiveCreationNeverReplaces) {
  auto path = root() / "scope.json";
  // The value tells whether the file was created; a taken name gives false, which is an answer and
  // not an error.
  EXPECT_EQ(create_json_exclusively(path, "first"), true);
  EXPECT_EQ(create_json_exclusively(path, "second"), false);
  EXPECT_EQ(read_file(path), "first");
  EXPECT_EQ(temporaries_in(root()), 0);
}

TEST_F(Storage, CommitOfAMissingTemporaryFails) {
  // Neither file exists, so the commit has to stop at looking up the temporary.
  auto result = commit_temp_file(root() / ".x.tmp-gone", root() / "x.json");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("无法定位待提交临时配置：")) << result.error();
}

TEST(FreeSpace, MarginArithmetic) {
  // The margin has a floor of 268435456 bytes, 256 MiB, which applies even to a request of zero.
  // For 10 GiB a tenth is 1 GiB, above the floor, hence 11 GiB. Near the top of the 64-bit range
  // the sum does not fit and there is no value.
  EXPECT_EQ(needed_free_bytes(0), 268435456u);
  EXPECT_EQ(needed_free_bytes(10ULL << 30), 11ULL << 30);
  EXPECT_EQ(needed_free_bytes(UINT64_MAX - 1000), std::nullopt);
}

TEST_F(Storage, FreeSpaceChecks) {
  // The sum overflows before the folder is touched, as the next check shows; the request for 0
  // bytes then creates it.
  EXPECT_EQ(ensure_free_disk_space(root() / "space", UINT64_MAX - 5).error(), "所需磁盘空间计算溢出");
  EXPECT_FALSE(fs::exists(root() / "space"));
  EXPECT_TRUE(ensure_free_disk_space(root() / "space", 0));
  EXPECT_TRUE(fs::is_directory(root() / "space"));
  // A tenth of 1152921504606846976 is 115292150460684697 in whole bytes, which adds up to the
  // number in the message. The free space that follows differs by machine, so only the prefix is
  // compared.
  auto refused = ensure_free_disk_space(root(), 1ULL << 60);
  ASSERT_FALSE(refused);
  // 2^60 plus a tenth of it.
  EXPECT_TRUE(refused.error().starts_with("磁盘空间不足：操作至少需要 1268213655067531673 字节（含安全余量），当前可用 "))
      << refused.error();
}

TEST_F(Storage, CliReportLimits) {
  fs::create_directories(root() / "out" / "existing-dir");
  // The link leads to a perfectly usable folder, so the refusal further down can only come from
  // its being a link.
  fs::create_directory_symlink(root() / "out", root() / "link");
  struct Case {
    fs::path path;
    std::size_t size;
    std::string message_prefix;  // empty: written
  };
  const Case cases[] = {
      {root() / "out" / "r.json", 0, "CLI JSON 输出为空或超过 2 MiB 上限"},
      {root() / "out" / "r.json", kCliJsonOutputLimit + 1, "CLI JSON 输出为空或超过 2 MiB 上限"},
      {root() / "out" / "r.json", kCliJsonOutputLimit, ""},
      {root() / "out" / "existing-dir", 10, "CLI 输出目标必须是普通文件或尚不存在"},
      {fs::path("bare.json"), 10, "CLI 输出父目录不可用："},
      {root() / "missing" / "r.json", 10, "CLI 输出父目录不可用："},
      {root() / "link" / "r.json", 10, "CLI 输出父目录必须是非重解析点现有目录"},
      {fs::path("/"), 10, "CLI 输出文件缺少父目录"},
  };
  // The size limit is inclusive: exactly kCliJsonOutputLimit bytes are written, one more or none
  // at all are refused.
  for (const auto& c : cases) {
    auto result = write_cli_json_output(c.path, std::string(c.size, 'x'));
    if (c.message_prefix.empty()) {
      EXPECT_TRUE(result) << c.path << ": " << result.error();
      EXPECT_EQ(fs::file_size(c.path), c.size);
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_TRUE(result.error().starts_with(c.message_prefix)) << c.path << ": " << result.error();
    }
  }
}

TEST(Utf16Limit, CountsSurrogatePairsTwice) {
  std::string chinese, astral;
  // These 1280 characters take one UTF-16 unit each and fill the limit exactly, though they are
  // 3840 bytes of UTF-8. The 641 others lie outside the basic plane and take two units each, 1282
  // in all. Bytes that are not UTF-8 are refused instead of counted.
  for (int i = 0; i < 1280; ++i) chinese += "密";
  for (int i = 0; i < 641; ++i) astral += "\xF0\x9F\x94\x91";
  EXPECT_TRUE(fits_utf16_limit(chinese));
  EXPECT_FALSE(fits_utf16_limit(chinese + "a"));
  EXPECT_FALSE(fits_utf16_limit(astral));
  EXPECT_FALSE(fits_utf16_limit("\xFF"));
}

TEST_F(Storage, DataRootChecks) {
  auto located = locate_app_data_root_without_app();
  ASSERT_TRUE(located);
  EXPECT_EQ(*located, home_.data_home() / "com.dovevid.desktop.cloud-candidate");
  // The path comes back as it was given, with its ".." still in it.
  EXPECT_EQ(*ensure_app_data_dir(root() / "x" / ".." / "dir"), root() / "x" / ".." / "dir");
  fs::create_directories(root() / "real");
  fs::create_directory_symlink(root() / "real", root() / "linked");
  EXPECT_EQ(ensure_app_data_dir(root() / "linked").error(), "应用数据根不是普通本地目录，已拒绝启动");
  write_file(root() / "plain-file", "x");
  EXPECT_TRUE(ensure_app_data_dir(root() / "plain-file").error().starts_with("无法创建应用数据目录："));

  // Without XDG_DATA_HOME the location falls back to .local/share below HOME, and without both
  // there is none. These calls change the environment of the process, so they come after the
  // checks that need it.
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*locate_app_data_root_without_app(),
            root() / "home" / ".local" / "share" / "com.dovevid.desktop.cloud-candidate");
  unsetenv("HOME");
  EXPECT_EQ(locate_app_data_root_without_app().error(), "无法定位 Windows 应用数据目录");
}

TEST_F(Storage, OverrideIsSetOnce) {
  // The override lives for the process, so this is the only test that sets it.
  EXPECT_TRUE(set_data_dir_override(root() / "isolated"));
  // A second call is refused even with the same path, and the first value stays in force.
  EXPECT_EQ(set_data_dir_override(root() / "isolated").error(), "进程级隔离数据目录不能重复设置");
  EXPECT_EQ(*resolve_app_data_dir(), root() / "isolated");
}

// All cases are laid out in one tree before a single sweep, so a file wrongly removed or kept
// shows up beside its neighbours. A name must have a leading dot, a target name, ".tmp-" and a
// lower-case version-4 UUID with nothing after it, and must belong to a regular file.
TEST_F(Storage, StartupSweepRemovesOnlyTheWritersOwnLeftovers) {
  const fs::path store = root() / "data";
  const fs::path sub = store / "store";
  fs::create_directories(sub);
  // The third group starts with 4, the version digit; the case with 169f there has version 1 and
  // must stay.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* what;
    fs::path path;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  auto file = [](const fs::path& p) { write_file(p, "partial"); };
  const Case cases[] = {
      {"our temporary beside its target", store / (".doc.json.tmp-" + uuid), file, true},
      {"our temporary in a store folder", sub / (".x.json.tmp-" + uuid), file, true},
      {"a temporary whose target was never written", store / (".gone.tmp-" + uuid), file, true},
      {"upper-case UUID", store / (".doc.json.tmp-" + ascii_upper_for_test(uuid)), file, false},
      {"not a version-4 UUID", store / ".doc.json.tmp-0f8fad5b-d9cb-169f-a165-70867728950e", file, false},
      {"no leading dot", store / ("doc.json.tmp-" + uuid), file, false},
      {"no target name", store / (".tmp-" + uuid), file, false},
      {"something after the UUID", store / (".doc.json.tmp-" + uuid + ".json"), file, false},
      {"a document", store / "doc.json", file, false},
      {"a link with our pattern",
       store / (".link.json.tmp-" + uuid),
       [&](const fs::path& p) { fs::create_symlink(store / "doc.json", p); }, false},
      {"a folder with our pattern",
       store / (".dir.json.tmp-" + uuid),
       [](const fs::path& p) { write_file(p / ("inner.json"), "keep"); }, false},
      {"our pattern below a folder that is not swept", store / "other" / (".deep.json.tmp-" + uuid), file, false},
  };
  for (const auto& c : cases) c.make(c.path);
  // The folder that does not exist is passed on purpose and must not count as a problem. The
  // folder "other" is not passed, and its file survives because the sweep does not descend.
  auto sweep = sweep_atomic_write_temporaries({store, sub, store / "missing"});
  EXPECT_EQ(sweep.removed, 3u);
  EXPECT_TRUE(sweep.problems.empty()) << sweep.problems.front();
  // symlink_status looks at the link itself, where a plain exists would answer for its target.
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed) << c.what;
  EXPECT_EQ(read_file(store / "doc.json"), "partial");  // the link's target stays
  EXPECT_EQ(leftover_sweep_message(sweep), "已清理 3 个写入中断留下的临时文件");
  // Ties the writer's naming to the sweep's pattern: if only one of them changed, leftovers would
  // stay for good.
  EXPECT_TRUE(is_atomic_write_temporary_name(temporary_path_for(store / "doc.json").filename().string()));

  // A folder that cannot be read is reported and the others are still swept.
  write_file(sub / (".y.json.tmp-" + uuid), "partial");
  // The link leads to a folder that really holds a leftover, so the file surviving shows that the
  // sweep did not follow it.
  fs::create_directory_symlink(sub, root() / "linked-store");
  auto linked = sweep_atomic_write_temporaries({root() / "linked-store"});
  EXPECT_EQ(linked.removed, 0u);
  ASSERT_EQ(linked.problems.size(), 1u);
  EXPECT_TRUE(linked.problems[0].starts_with("无法读取目录 ")) << linked.problems[0];
  EXPECT_TRUE(fs::exists(sub / (".y.json.tmp-" + uuid)));
  // Root can read the folder whatever its permissions, so the failure could not be provoked.
  if (!dovevid::testing::running_as_root()) {
    fs::create_directories(store / "locked");
    fs::permissions(store / "locked", fs::perms::none);
    auto mixed = sweep_atomic_write_temporaries({store / "locked", sub});
    // Given back before the checks, so that the folder can be deleted even if an assertion ends
    // the test early.
    fs::permissions(store / "locked", fs::perms::owner_all);
    // This is the .y.json temporary that the sweep through the link left in place.
    EXPECT_EQ(mixed.removed, 1u);
    ASSERT_EQ(mixed.problems.size(), 1u);
    EXPECT_EQ(leftover_sweep_message(mixed),
              "已清理 1 个写入中断留下的临时文件；无法读取目录 " + (store / "locked").string() +
                  "：Permission denied (os error 13)");
  }
}
