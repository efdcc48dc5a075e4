/*
 * These tests exercise the view and template stores from three sides: documents planted on disk
 * and loaded, inputs saved through the upsert functions, and command bodies that compare an
 * expected list first. Most refusals are checked twice, by their exact message and by the file's
 * unchanged bytes. The builders at the top make valid records, and a test then breaks one thing,
 * so that a message can be traced to one rule.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "presets/checks.hpp"
#include "presets/commands.hpp"
#include "presets/template_store.hpp"
#include "presets/view_store.hpp"
#include "support/test_env.hpp"

namespace dovevid::presets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The number becomes the last twelve hexadecimal digits, so different numbers give different ids;
// 10 ends in 00000000000a.
std::string uuid_of(int n) { return fmt::format("0b6f4a8e-7c1d-4c2a-9f5e-{:012x}", n); }

// Gives a view that loads as it stands. Both times are equal, which is allowed; an update time
// before the creation time is not.
SavedView view(int n, std::string name) {
  SavedView v;
  v.id = uuid_of(n);
  v.name = std::move(name);
  v.createdAt = "2020-08-25T07:56:00+00:00";
  v.updatedAt = "2020-08-25T07:56:00+00:00";
  return v;
}

// Sets flag and order without any check, so tests can also build gaps, duplicates and a sixth pin.
SavedView pinned(SavedView v, std::uint8_t order) {
  v.isPinned = true;
  v.quickAccessOrder = order;
  return v;
}

SavedView as_default(SavedView v) {
  v.isDefault = true;
  return v;
}

SavedViewInput input_named(std::string name) {
  SavedViewInput in;
  in.name = std::move(name);
  return in;
}

class PresetStores : public testing::IsolatedTest {
 protected:
  fs::path dir() const { return root() / "ws"; }
  fs::path views_file() const { return dir() / kSavedViewsFileName; }
  // Writes past the store and its rules, and creates the folder itself because no save has done
  // so.
  void plant(std::string_view bytes) {
    fs::create_directories(dir());
    write_file(views_file(), bytes);
  }
};

// Each row is a whole document with the message its load must give. A row is planted, loaded,
// compared with its own bytes and, when refused, followed by a save that must be refused as well.
// Rows do not depend on each other, since planting replaces the file.
TEST_F(PresetStores, PlantedViewDocumentsAreRefusedAndKept) {
  // Names and ids differ for each index, so 51 views break the count limit and no other rule,
  // while 50 still load.
  auto many = [](int n) {
    std::vector<SavedView> v;
    for (int i = 0; i < n; ++i) v.push_back(view(i, "v" + std::to_string(i)));
    return v;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // empty: loads
  };
  const std::string empty6 = R"({"formatVersion":6,"items":[]})";
  // Trailing spaces are legal JSON, so this document is valid at exactly the limit and the next
  // one is too long by a single byte.
  std::string padded_ok = empty6 + std::string(kMaxStoreBytes - empty6.size(), ' ');
  std::string padded_over = padded_ok + " ";
  // The expected messages also fix which rule speaks first. A version that is no non-negative
  // integer ("6", 6.0, -1) counts as missing or invalid, while 0 and 7 are readable but unknown.
  // Six pins with orders 0, 1, 2, 3, 4, 4 break both the limit and uniqueness, and the limit is
  // reported. An extra member in a version 3 document brings the message for old layouts, not the
  // one for the current layout.
  const std::vector<Case> cases = {
      {"262144 bytes", padded_ok, ""},
      {"262145 bytes", padded_over, "保存视图超过 256 KiB 安全上限，现场已保留"},
      {"empty", "", "保存视图文件已损坏，现场已保留"},
      {"BOM", "\xEF\xBB\xBF" + empty6, "保存视图文件已损坏，现场已保留"},
      {"trailing bytes", empty6 + "x", "保存视图文件已损坏，现场已保留"},
      {"trailing line breaks", empty6 + "\n\r\n", ""},
      {"repeated member", R"({"formatVersion":6,"formatVersion":6,"items":[]})", "保存视图文件已损坏，现场已保留"},
      {"top-level array", "[6]", "保存视图格式版本缺失或无效，现场已保留"},
      {"version \"6\"", R"({"formatVersion":"6","items":[]})", "保存视图格式版本缺失或无效，现场已保留"},
      {"version 6.0", R"({"formatVersion":6.0,"items":[]})", "保存视图格式版本缺失或无效，现场已保留"},
      {"version -1", R"({"formatVersion":-1,"items":[]})", "保存视图格式版本缺失或无效，现场已保留"},
      {"version 0", R"({"formatVersion":0,"items":[]})", "保存视图格式版本未知，现场已保留"},
      {"version 7", R"({"formatVersion":7,"items":[]})", "保存视图格式版本未知，现场已保留"},
      {"extra key", R"({"formatVersion":6,"items":[],"x":1})", "保存视图文件已损坏，现场已保留"},
      {"items null", R"({"formatVersion":6,"items":null})", "保存视图文件已损坏，现场已保留"},
      {"extra key v3", R"({"formatVersion":3,"items":[],"x":1})", "保存视图旧版文件已损坏，现场已保留"},
      {"51 views", serialize_view_store_compact(6, many(51)), "保存视图格式版本未知或数量超过安全上限，现场已保留"},
      {"50 views", serialize_view_store_compact(6, many(50)), ""},
      {"ids equal ignoring case",
       [] { auto a = view(10, "a"), b = view(11, "b"); b.id = a.id; for (auto& c : b.id) c = static_cast<char>(toupper(c)); return serialize_view_store_compact(6, {a, b}); }(),
       "保存视图包含重复 ID 或名称"},
      {"names equal under Unicode lower-casing", serialize_view_store_compact(6, {view(1, "Äpfel"), view(2, "äpfel")}),
       "保存视图包含重复 ID 或名称"},
      {"two defaults", serialize_view_store_compact(6, {as_default(view(1, "a")), as_default(view(2, "b"))}),
       "保存视图文件无效：保存视图只能设置一个启动默认项"},
      {"pins 0,2", serialize_view_store_compact(6, {pinned(view(1, "a"), 0), pinned(view(2, "b"), 2)}),
       "保存视图文件无效：常用工作台顺序必须唯一且连续"},
      {"pins 1,1", serialize_view_store_compact(6, {pinned(view(1, "a"), 1), pinned(view(2, "b"), 1)}),
       "保存视图文件无效：常用工作台顺序必须唯一且连续"},
      {"six pins under 5",
       serialize_view_store_compact(6, {pinned(view(1, "a"), 0), pinned(view(2, "b"), 1), pinned(view(3, "c"), 2),
                                        pinned(view(4, "d"), 3), pinned(view(5, "e"), 4), pinned(view(6, "f"), 4)}),
       "保存视图文件无效：常用工作台最多固定 5 个"},
      {"unpinned with order", [] { auto v = view(1, "a"); v.quickAccessOrder = 0; return serialize_view_store_compact(6, {v}); }(),
       "保存视图文件无效：常用工作台固定状态与顺序不一致"},
      {"empty group", [] { auto v = view(1, "a"); v.group = ""; return serialize_view_store_compact(6, {v}); }(),
       "保存视图文件无效：保存视图分组或标签未规范化"},
      {"ids b then a", [] { auto v = view(1, "a"); v.profileIds = {"b", "a"}; return serialize_view_store_compact(6, {v}); }(),
       "保存视图文件无效：保存视图的环境 ID 未规范化排序"},
      {"ids a then A", [] { auto v = view(1, "a"); v.profileIds = {"A", "a"}; return serialize_view_store_compact(6, {v}); }(),
       "保存视图文件无效：保存视图包含无效或重复的环境 ID"},
      {"updated before created", [] { auto v = view(1, "a"); v.updatedAt = "2020-08-25T07:55:59+00:00"; return serialize_view_store_compact(6, {v}); }(),
       "保存视图文件无效：保存视图时间字段无效"},
      {"no UUID id", [] { auto v = view(1, "a"); v.id = "profile-1"; return serialize_view_store_compact(6, {v}); }(),
       "保存视图文件无效：预设 ID 无效"},
  };
  for (const auto& c : cases) {
    plant(c.bytes);
    auto loaded = load_saved_views(dir());
    if (c.message.empty()) {
      EXPECT_TRUE(loaded.has_value()) << c.what << ": " << (loaded ? "" : loaded.error());
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.what;
      EXPECT_EQ(loaded.error(), c.message) << c.what;
    }
    // This also holds for the rows that load: reading must not tidy the padding or the line
    // breaks.
    EXPECT_EQ(read_file(views_file()), c.bytes) << c.what;
    // A write over a refused document is refused first by the command's load; the file is unchanged.
    if (!c.message.empty()) {
      EXPECT_FALSE(apply_saved_view_upsert(dir(), std::nullopt, input_named("new")).has_value()) << c.what;
      EXPECT_EQ(sha256_lower_hex(read_file(views_file())), sha256_lower_hex(c.bytes)) << c.what;
    }
  }
}

// Puts a folder, a symbolic link and a FIFO in turn at the store's path; each is removed before
// the next is made.
TEST_F(PresetStores, NonRegularEntriesAreNeverOpened) {
  fs::create_directories(dir());
  std::error_code ec;
  fs::create_directory(views_file());
  EXPECT_EQ(load_saved_views(dir()).error(), "保存视图不是普通文件，现场已保留");
  fs::remove(views_file());
  // The link's target is a valid document, so the refusal comes from the link and not from the
  // content.
  write_file(dir() / "real.json", R"({"formatVersion":6,"items":[]})");
  fs::create_symlink(dir() / "real.json", views_file());
  EXPECT_EQ(load_saved_views(dir()).error(), "保存视图不是普通文件，现场已保留");
  fs::remove(views_file());
  // Opening a FIFO for reading normally blocks until a writer appears, so the type has to be
  // settled before any open; otherwise this test would hang.
  ASSERT_EQ(mkfifo(views_file().c_str(), 0600), 0);
  EXPECT_EQ(load_saved_views(dir()).error(), "保存视图不是普通文件，现场已保留");
  fs::remove(views_file());
  // No file, and no folder: an empty list, and nothing is created.
  EXPECT_TRUE(load_saved_views(root() / "missing")->empty());
  // A read must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(root() / "missing"));
}

// Covers conversion of versions 4 and 1, and that the file changes at the next save and not
// before.
TEST_F(PresetStores, OlderLayoutsLoadConvertedAndAreNeverRewrittenByAFRead) {
  // The third entry is an array whose values stand in a fixed order, from id and name to the two
  // times, and must load like the objects. The objects leave out `group` and `tag`, which is
  // accepted.
  const std::string v4 =
      R"({"formatVersion":4,"items":[)"
      R"({"id":"0b6f4a8e-7c1d-4c2a-9f5e-000000000001","name":"a","query":"","favoriteOnly":false,"sort":"name","runtimeFilter":"running","isDefault":true,"isPinned":false,"profileIds":[],"createdAt":"2020-08-25T07:56:00Z","updatedAt":"2020-08-25T07:56:00Z"},)"
      R"({"id":"0b6f4a8e-7c1d-4c2a-9f5e-000000000002","name":"b","query":"","favoriteOnly":false,"sort":"name","runtimeFilter":"all","isDefault":false,"isPinned":true,"profileIds":[],"createdAt":"2020-08-25T07:56:00Z","updatedAt":"2020-08-25T07:56:00Z"},)"
      R"(["0b6f4a8e-7c1d-4c2a-9f5e-000000000003","c","",null,null,false,"group","all",false,true,[],"2020-08-25T07:56:00Z","2020-08-25T07:56:00Z"]]})";
  plant(v4);
  // The second pass would see any change that the first load had made to the file.
  for (int i = 0; i < 2; ++i) {
    auto views = load_saved_views(dir());
    ASSERT_TRUE(views.has_value()) << views.error();
    ASSERT_EQ(views->size(), 3u);
    // Orders are dealt out among the pinned views alone: the first view is skipped, so the second
    // gets 0 and the third gets 1.
    EXPECT_EQ((*views)[0].quickAccessOrder, std::nullopt);
    EXPECT_EQ((*views)[1].quickAccessOrder, std::optional<std::uint8_t>(0));
    EXPECT_EQ((*views)[2].quickAccessOrder, std::optional<std::uint8_t>(1));
    EXPECT_FALSE((*views)[2].selectFixedOnApply);
    EXPECT_EQ((*views)[0].runtimeFilter, SavedViewRuntimeFilter::Running);
  }
  EXPECT_EQ(read_file(views_file()), v4);
  plant(R"({"formatVersion":1,"items":[{"id":"0b6f4a8e-7c1d-4c2a-9f5e-000000000001","name":"a","query":"","favoriteOnly":true,"sort":"default","profileIds":[],"createdAt":"2020-08-25T07:56:00Z","updatedAt":"2020-08-25T07:56:00Z"}]})");
  auto v1 = load_saved_views(dir());
  ASSERT_TRUE(v1.has_value()) << v1.error();
  EXPECT_EQ((*v1)[0].runtimeFilter, SavedViewRuntimeFilter::All);
  // Version 1 has neither flag, so both must load as off.
  EXPECT_FALSE((*v1)[0].isDefault || (*v1)[0].isPinned);
  // The next write stores version 6.
  ASSERT_TRUE(apply_saved_view_upsert(dir(), std::nullopt, input_named("b")).has_value());
  // The prefix fixes the member order and the two-space indentation as well as the version.
  EXPECT_TRUE(read_file(views_file()).starts_with("{\n  \"formatVersion\": 6,\n  \"items\": [\n"));
  // `runtimeFilter` does not belong to version 1, and the document is refused with the message for
  // old layouts.
  plant(R"({"formatVersion":1,"items":[{"id":"x","name":"a","query":"","favoriteOnly":true,"sort":"default","runtimeFilter":"all","profileIds":[],"createdAt":"t","updatedAt":"t"}]})");
  EXPECT_EQ(load_saved_views(dir()).error(), "保存视图旧版文件已损坏，现场已保留");
}

TEST_F(PresetStores, EmptyListAndTheLargestLegalListThatOverflowsOnceIndented) {
  ASSERT_TRUE(write_saved_views_verified(dir(), {}).has_value());
  // An empty list is still a full document, with no line feed at the end.
  EXPECT_EQ(read_file(views_file()), "{\n  \"formatVersion\": 6,\n  \"items\": []\n}");
  std::vector<SavedView> big;
  // One character of four bytes, so text can stay within a limit counted in characters while
  // taking four times the bytes.
  const std::string four_byte = "\xF0\x9F\x98\x80";
  auto repeat = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += four_byte;
    return s;
  };
  // The name has 38 + 2 = 40 characters, just within its limit, and the number keeps it distinct.
  // Texts take 1,290 bytes per view and the ids 50 × 64 = 3,200, so 50 views hold 224,500 bytes
  // before any syntax. The line feed and eight spaces before each of the 2,500 ids add 22,500
  // more, which helps push the indented file over 262,144.
  for (int i = 0; i < 50; ++i) {
    SavedView v = view(i, repeat(38) + fmt::format("{:02}", i));
    v.query = repeat(200);
    v.group = repeat(60);
    v.tag = repeat(24);
    for (int k = 0; k < 50; ++k) v.profileIds.push_back(fmt::format("{:02}", k) + std::string(62, 'p'));
    big.push_back(v);
  }
  EXPECT_EQ(write_saved_views_verified(dir(), big).error(), "保存视图文件超过 256 KiB 安全上限");
  // The size is refused before the old file is touched, so the empty list written first is still
  // there.
  EXPECT_EQ(read_file(views_file()), "{\n  \"formatVersion\": 6,\n  \"items\": []\n}");
}

// One growing list serves the whole test: the orders, the moved default and the refusals for taken
// names all build on the views saved earlier.
TEST_F(PresetStores, UpsertAndWorkbenchEdgeCases) {
  auto pin = [](std::string name, std::optional<std::uint8_t> order) {
    SavedViewInput in = input_named(std::move(name));
    in.isPinned = order.has_value();
    in.quickAccessOrder = order;
    return in;
  };
  // Reads the orders back from disk by name, so they are the stored ones and not those in the
  // reply.
  auto orders = [&] {
    std::map<std::string, std::optional<std::uint8_t>> out;
    auto views = *load_saved_views(dir());
    for (const auto& v : views) out[v.name] = v.quickAccessOrder;
    return out;
  };
  using O = std::optional<std::uint8_t>;
  auto a = apply_saved_view_upsert(dir(), std::nullopt, pin("a", 0));
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(apply_saved_view_upsert(dir(), std::nullopt, pin("b", 1)).has_value());
  // Pin insert at 0 moves the others back.
  ASSERT_TRUE(apply_saved_view_upsert(dir(), std::nullopt, pin("c", 0)).has_value());
  // "c" went in at 0, which pushed "a" from 0 to 1 and "b" from 1 to 2.
  EXPECT_EQ(orders(), (std::map<std::string, O>{{"a", 1}, {"b", 2}, {"c", 0}}));
  // Order past the end of the pinned views.
  std::string before = read_file(views_file());
  // With three pins a new one may go to 0, 1, 2 or 3. Order 4 would leave a gap, while 3 appends
  // and succeeds below.
  EXPECT_EQ(apply_saved_view_upsert(dir(), std::nullopt, pin("d", 4)).error(), "常用工作台顺序已变化，请刷新后重试");
  EXPECT_EQ(read_file(views_file()), before);
  ASSERT_TRUE(apply_saved_view_upsert(dir(), std::nullopt, pin("d", 3)).has_value());
  ASSERT_TRUE(apply_saved_view_upsert(dir(), std::nullopt, pin("e", 4)).has_value());
  // The workbench is full, so even a valid position is refused.
  EXPECT_EQ(apply_saved_view_upsert(dir(), std::nullopt, pin("f", 0)).error(), "常用工作台最多固定 5 个");
  // Changing one of the five keeps working; unpinning renumbers.
  ASSERT_TRUE(apply_saved_view_upsert(dir(), a->id, pin("a", std::nullopt)).has_value());
  // Before this the order was c, a, b, d, e. Removing "a" from place 1 moves the three behind it
  // up by one.
  EXPECT_EQ(orders(), (std::map<std::string, O>{{"a", O{}}, {"b", 1}, {"c", 0}, {"d", 2}, {"e", 3}}));
  // The default moves, the previous default takes the same updatedAt.
  SavedViewInput first_default = input_named("x");
  first_default.isDefault = true;
  auto x = apply_saved_view_upsert(dir(), std::nullopt, first_default);
  ASSERT_TRUE(x.has_value());
  SavedViewInput second_default = input_named("y");
  second_default.isDefault = true;
  // Saving "y" as the default also changes "x", which the input does not mention.
  auto y = apply_saved_view_upsert(dir(), std::nullopt, second_default);
  ASSERT_TRUE(y.has_value());
  auto after_default = *load_saved_views(dir());
  for (const auto& v : after_default)
    if (v.name == "x") {
      EXPECT_FALSE(v.isDefault);
      EXPECT_EQ(v.updatedAt, y->updatedAt);
    }
  struct Refusal {
    SavedViewInput input;
    std::optional<std::string> id;
    std::string message;
  };
  // Changes one thing in an otherwise valid input, so each message below has a single cause.
  auto with = [](auto change) {
    SavedViewInput in = input_named("z");
    change(in);
    return in;
  };
  // The 51 equal ids show that the count is taken before duplicates are dropped. "B" clashes with
  // the stored "b", as names are compared ignoring case. The last two rows separate an id of the
  // wrong form from a well-formed one that no view has.
  const std::vector<Refusal> refusals = {
      {input_named("  "), std::nullopt, "视图名称需为 1—40 个字符"},
      {input_named("a\tb"), std::nullopt, "视图名称需为 1—40 个字符"},
      {with([](SavedViewInput& in) { in.query = std::string(201, 'q'); }), std::nullopt, "搜索词超过限制或包含控制字符"},
      {with([](SavedViewInput& in) { in.tag = std::string(25, 't'); }), std::nullopt, "保存视图标签超过长度限制或包含控制字符"},
      {with([](SavedViewInput& in) { in.selectFixedOnApply = true; }), std::nullopt, "保存视图启用自动选中时必须包含固定环境"},
      {with([](SavedViewInput& in) { in.isPinned = true; }), std::nullopt, "常用工作台固定状态与顺序不一致"},
      {with([](SavedViewInput& in) { in.quickAccessOrder = 0; }), std::nullopt, "常用工作台固定状态与顺序不一致"},
      {with([](SavedViewInput& in) { in.profileIds = std::vector<std::string>(51, "a"); }), std::nullopt, "保存视图最多包含 50 个固定环境"},
      {with([](SavedViewInput& in) { in.profileIds = {"a b"}; }), std::nullopt, "保存视图包含无效环境 ID"},
      {input_named("B"), std::nullopt, "保存视图名称已存在"},
      {input_named("z"), std::string("no such"), "保存视图 ID 无效"},
      {input_named("z"), uuid_of(999), "保存视图不存在"},
  };
  before = read_file(views_file());
  for (const auto& r : refusals) {
    auto got = apply_saved_view_upsert(dir(), r.id, r.input);
    ASSERT_FALSE(got.has_value()) << r.message;
    EXPECT_EQ(got.error(), r.message);
    EXPECT_EQ(read_file(views_file()), before) << r.message;
  }
  // Profile ids B, b, a are stored as B and a; a padded name is stored trimmed; a case-only rename of itself passes.
  auto ids = apply_saved_view_upsert(dir(), std::nullopt, with([](SavedViewInput& in) {
                                       in.name = "  Work  ";
                                       in.group = "   ";
                                       in.profileIds = {"B", "b", "a"};
                                     }));
  ASSERT_TRUE(ids.has_value()) << ids.error();
  // "B" sorts before "a" because the order is by byte value, the same order that a load demands.
  EXPECT_EQ(ids->profileIds, (std::vector<std::string>{"B", "a"}));
  EXPECT_EQ(ids->name, "Work");
  // A group of blanks becomes no group at all; stored as empty text it would make the file
  // unloadable.
  EXPECT_EQ(ids->group, std::nullopt);
  EXPECT_TRUE(apply_saved_view_upsert(dir(), ids->id, input_named("WORK")).has_value());
}

// A command takes the list the caller last saw and refuses when the stored one differs. The test
// feeds each reply's snapshot into the next command, as a client would.
TEST_F(PresetStores, ViewCommandBodiesCompareReadBackAndAnswerReceipts) {
  // The expected list has to be sorted the way the command sorts its own, because the order is
  // compared too.
  auto list = [&] {
    auto v = *load_saved_views(dir());
    sort_saved_views(v);
    return v;
  };
  SavedViewInput p = input_named("p");
  auto created = upsert_saved_view_in(dir(), std::nullopt, p, list());
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ((*created)["action"], "create-saved-view");
  EXPECT_TRUE((*created)["requestedViewId"].is_null());
  EXPECT_EQ((*created)["snapshot"]["total"], 1);
  std::vector<std::string> members;
  // Walks the members by iterator, since the reply's member order is part of what is checked.
  for (auto it = created->begin(); it != created->end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"formatVersion", "appVersion", "generatedAt", "action", "requestedViewId",
                                               "view", "previousViewTotal", "snapshot", "persistedStateVerified"}));
  // The snapshot serves as the next expected list.
  auto snapshot = *read_saved_view_list((*created)["snapshot"]["views"]);
  // Three pinned views join the unpinned "p", making four in all. Without taking over the new
  // snapshot each time, the second command would be refused as outdated.
  for (int i = 0; i < 3; ++i) {
    SavedViewInput in = input_named("q" + std::to_string(i));
    in.isPinned = true;
    in.quickAccessOrder = static_cast<std::uint8_t>(i);
    auto r = upsert_saved_view_in(dir(), std::nullopt, in, snapshot);
    ASSERT_TRUE(r.has_value()) << r.error();
    snapshot = *read_saved_view_list((*r)["snapshot"]["views"]);
  }
  std::string before = read_file(views_file());
  // The same four views in reverse show that equal content in another order still counts as a
  // changed list.
  std::vector<SavedView> reordered(snapshot.rbegin(), snapshot.rend());
  EXPECT_EQ(upsert_saved_view_in(dir(), std::nullopt, input_named("r"), reordered).error(), "保存视图清单已变化，请刷新后重试");
  EXPECT_EQ(delete_saved_view_in(dir(), uuid_of(77), snapshot).error(), "保存视图不存在");
  EXPECT_EQ(read_file(views_file()), before);
  // A view without an order does not compare equal to 0, so this finds the first pinned view and
  // not "p".
  auto first_pin = std::find_if(snapshot.begin(), snapshot.end(), [](const SavedView& v) { return v.quickAccessOrder == 0; });
  auto deleted = delete_saved_view_in(dir(), first_pin->id, snapshot);
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ((*deleted)["snapshot"]["total"], 3);
  std::set<std::uint64_t> left;
  for (const auto& v : (*deleted)["snapshot"]["views"])
    if (!v["quickAccessOrder"].is_null()) left.insert(v["quickAccessOrder"].get<std::uint64_t>());
  // Deleting the pin at 0 renumbers the orders 1 and 2 to 0 and 1; the null of the unpinned view
  // is skipped.
  EXPECT_EQ(left, (std::set<std::uint64_t>{0, 1}));
}

// Gives an input that passes every rule once its name does; fields not set here keep their
// defaults.
ProfileTemplateInput template_input(std::string name) {
  ProfileTemplateInput in;
  in.name = std::move(name);
  in.color = "#216e5c";
  in.locale = "zh-CN";
  in.startUrl = "https://example.test";
  return in;
}

// Runs one template through creation, then a table of refused inputs, then documents planted over
// the file. The rows build on the stored "Alpha".
TEST_F(PresetStores, TemplateCommandBodiesAndStoreRules) {
  auto list = [&] {
    auto v = *load_profile_templates(dir());
    sort_profile_templates(v);
    return v;
  };
  EXPECT_TRUE(load_profile_templates(dir())->empty());
  ProfileTemplateInput in = template_input("  Alpha ");
  // The messy values are deliberate: a padded tag, two that differ only in case, and a carriage
  // return between the start pages.
  in.tags = {" b", "A", "a"};
  in.startUrl = "https://a.test\r\nhttps://b.test";
  auto created = upsert_profile_template_in(dir(), std::nullopt, in, list());
  ASSERT_TRUE(created.has_value()) << created.error();
  const Json& t = (*created)["template"];
  EXPECT_EQ(t["name"], "Alpha");
  // The input left the group unset, and the store fills in its default text.
  EXPECT_EQ(t["group"], "默认分组");
  // "a" is dropped as a repeat of "A", and " b" is trimmed before sorting.
  EXPECT_EQ(t["tags"], Json::array({"A", "b"}));
  EXPECT_EQ(t["startUrl"], "https://a.test\nhttps://b.test");
  EXPECT_EQ(t["createdAt"], t["updatedAt"]);
  const std::string file = read_file(dir() / kTemplatesFileName);
  EXPECT_TRUE(file.starts_with("{\n  \"formatVersion\": 1,\n  \"items\": [\n    {\n      \"id\": "));
  EXPECT_FALSE(file.ends_with("\n"));
  struct Refusal {
    ProfileTemplateInput input;
    std::optional<std::string> id;
    std::string message;
  };
  auto with = [](auto change) {
    ProfileTemplateInput x = template_input("z");
    change(x);
    return x;
  };
  // The order of the rows matters at the end: "alphä" is saved, and only then can "ALPHÄ" clash
  // with it. The eleven empty tags are refused by their count, although empty tags would be
  // dropped later.
  const std::vector<Refusal> refusals = {
      {template_input("  "), std::nullopt, "模板名称需为 1—40 个字符"},
      {template_input("ALPHA"), std::nullopt, "环境模板名称已存在"},
      {template_input("ALPHA"), std::nullopt, "环境模板名称已存在"},
      {with([](ProfileTemplateInput& x) { x.color = "#12ABEG"; }), std::nullopt, "模板颜色或语言无效"},
      {with([](ProfileTemplateInput& x) { x.locale = ""; }), std::nullopt, "模板颜色或语言无效"},
      {with([](ProfileTemplateInput& x) { x.notes = "a\x01"; }), std::nullopt, "模板分组或备注超过限制，或包含控制字符"},
      {with([](ProfileTemplateInput& x) { x.tags = std::vector<std::string>(11, ""); }), std::nullopt, "模板标签最多 10 个"},
      {template_input("z"), std::string(""), "环境模板 ID 无效"},
      {template_input("z"), uuid_of(5), "环境模板不存在"},
      // Passes the ASCII name rule, then the write's Unicode rule refuses it.
      {template_input("alphä"), std::nullopt, ""},
      {template_input("ALPHÄ"), std::nullopt, "环境模板包含重复 ID 或名称"},
  };
  for (const auto& r : refusals) {
    // Read afresh for each row because the row that succeeds changes the file.
    const std::string before = read_file(dir() / kTemplatesFileName);
    auto got = upsert_profile_template_in(dir(), r.id, r.input, list());
    if (r.message.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << r.message;
    EXPECT_EQ(got.error(), r.message);
    EXPECT_EQ(read_file(dir() / kTemplatesFileName), before) << r.message;
  }
  // Planted documents.
  auto plant_templates = [&](std::string_view bytes) { write_file(dir() / kTemplatesFileName, bytes); };
  plant_templates(R"({"formatVersion":2,"items":[]})");
  EXPECT_EQ(load_profile_templates(dir()).error(), "环境模板格式版本未知或数量超过安全上限，现场已保留");
  // A missing version is reported as damage, unlike the unknown version 2 above.
  plant_templates(R"({"items":[]})");
  EXPECT_EQ(load_profile_templates(dir()).error(), "环境模板文件已损坏，现场已保留");
  PresetRecordCounts counts = count_preset_records(dir());
  // An unreadable store is counted and not returned as an error. The count is 1 because the view
  // store has no file, which is not a fault.
  EXPECT_EQ(counts.unreadable_store_count, 1u);
  EXPECT_EQ(counts.template_count, 0u);
  plant_templates(R"({"formatVersion":1,"items":[]})");
  counts = count_preset_records(dir());
  EXPECT_EQ(counts.unreadable_store_count, 0u);
  EXPECT_EQ(counts.view_count, 0u);
}

TEST(TemplateTags, NormaliseAndCheck) {
  // Tags are trimmed, empties are dropped, and of "Beta" and "BETA" the first spelling stays.
  // Sorting ignores case, or "alpha" would come last.
  EXPECT_EQ(*normalize_template_tags({" Beta", "alpha", "", "BETA", "Gamma"}),
            (std::vector<std::string>{"alpha", "Beta", "Gamma"}));
  // Valid except for its tags, which are out of order; each later step repairs one fault and
  // brings in the next.
  ProfileTemplate t{uuid_of(1), "n", "", {"b", "A"}, "#12ABef", "zh-CN", "https://a.test", "", TemplateProxyPolicy::Direct,
                    "2020-08-25T07:56:00+00:00", "2020-08-25T07:56:00+00:00"};
  EXPECT_EQ(validate_profile_template(t).error(), "模板标签未规范化或包含重复项");
  t.tags = {"A", "b"};
  EXPECT_TRUE(validate_profile_template(t).has_value());
  // A final line feed would add an empty start page, so it is refused and not trimmed by the
  // check.
  t.startUrl = "https://a.test\n";
  EXPECT_EQ(validate_profile_template(t).error(), "模板启动页未规范化");
  t.startUrl = "https://a.test";
  // This is 07:55:59 in UTC, one second before `createdAt`, so the comparison must convert the
  // offsets first.
  t.updatedAt = "2020-08-25T08:55:59+01:00";  // later text, earlier instant
  EXPECT_EQ(validate_profile_template(t).error(), "模板时间字段无效");
}

TEST(PresetIdentity, Table) {
  struct Case {
    std::string id, name, message;
  };
  // Upper case and the form without hyphens are accepted, but braces and the URN prefix are not.
  // The name must already be trimmed: "n " is refused though it is well under the length limit.
  const std::vector<Case> cases = {
      {"0B6F4A8E-7C1D-4C2A-9F5E-3D2B1A0C9E8F", "n", ""},
      {"0b6f4a8e7c1d4c2a9f5e3d2b1a0c9e8f", "n", ""},
      {"{0b6f4a8e-7c1d-4c2a-9f5e-3d2b1a0c9e8f}", "n", "预设 ID 无效"},
      {"urn:uuid:0b6f4a8e-7c1d-4c2a-9f5e-3d2b1a0c9e8f", "n", "预设 ID 无效"},
      {"profile-1", "n", "预设 ID 无效"},
      {uuid_of(1), "n ", "预设名称需为 1—40 个字符"},
      {uuid_of(1), std::string(40 * 3 / 3, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto s = validate_preset_identity(c.id, c.name);
    EXPECT_EQ(s ? std::string() : s.error(), c.message) << c.id << " " << c.name;
  }
  // Each of these characters takes three bytes in UTF-8, so 40 of them are 120 bytes and still
  // pass. The limit counts characters.
  std::string forty, forty_one;
  for (int i = 0; i < 40; ++i) forty += "中";
  forty_one = forty + "中";
  EXPECT_TRUE(validate_preset_identity(uuid_of(1), forty).has_value());
  EXPECT_FALSE(validate_preset_identity(uuid_of(1), forty_one).has_value());
}

}  // namespace
}  // namespace dovevid::presets
