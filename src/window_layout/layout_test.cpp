// The layout arithmetic, the monitor list and the preview token, without a desktop.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <variant>

#include "base/digest.hpp"
#include "command/app_context.hpp"
#include "support/test_env.hpp"
#include "window_layout/commit.hpp"
#include "window_layout/layout.hpp"
#include "window_layout/monitors.hpp"

namespace dovevid::window_layout {
namespace {

using Segments = std::vector<std::pair<std::int32_t, std::int32_t>>;
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// A span of count parts also has count + 1 gaps: one before, one after and one between neighbours.
// In the first row 1920 - 4 × 8 = 1888 pixels remain, which is 629 for each part with 1 left over.
// The first part takes that pixel, so the parts are 630, 629 and 629 long and start at 8, 646 and
// 1283.
TEST(SplitSpan, Table) {
  struct Case {
    std::int32_t start, length;
    std::uint32_t count;
    std::int32_t gap;
    std::variant<Segments, std::string> want;
  };
  // The failing rows sit on the edges. A count of 2^31 does not fit a signed 32-bit number; kMax
  // does, but kMax + 1 gaps do not, even with gap 0. Lengths 32 and 16 are used up by their gaps,
  // leaving no pixel for a window. The last row has room enough, yet its first part starts at kMax
  // - 2 and would end past the range.
  const std::vector<Case> cases = {
      {0, 1920, 3, 8, Segments{{8, 630}, {646, 629}, {1283, 629}}},
      {0, 1920, 0, 8, Segments{}},
      {-1920, 1920, 2, 0, Segments{{-1920, 960}, {-960, 960}}},
      {0, 100, 1u << 31, 0, std::string("窗口数量超出范围")},
      {0, 100, static_cast<std::uint32_t>(kMax), 0, std::string("窗口间距计算溢出")},
      {0, 100, 3, kMax / 2, std::string("窗口间距计算溢出")},
      {0, 32, 3, 8, std::string("工作区尺寸不足")},
      {0, 16, 1, 8, std::string("工作区尺寸不足")},
      {kMax - 10, 1000, 2, 8, std::string("窗口坐标溢出")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " " << c.length << " " << c.count << " " << c.gap);
    auto got = split_span(c.start, c.length, c.count, c.gap);
    if (auto* segments = std::get_if<Segments>(&c.want)) {
      // ASSERT rather than EXPECT, since the next line dereferences the result. The message, and
      // with it got.error(), is evaluated only when the assertion fails.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *segments);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::get<std::string>(c.want));
    }
  }
}

TEST(LayoutPlacements, TheExamples) {
  const WindowPlacement area{0, 0, 1920, 1032};
  auto three = compute_layout_placements(area, 3, "grid", 8);
  ASSERT_TRUE(three) << three.error();
  // Two columns and two rows: cells are (1920 - 24) / 2 = 948 wide and (1032 - 24) / 2 = 504 high.
  // The third window keeps its cell size, and the place beside it stays empty.
  EXPECT_EQ(*three, (std::vector<WindowPlacement>{{8, 8, 948, 504}, {964, 8, 948, 504}, {8, 520, 948, 504}}));

  auto eight_across = compute_layout_placements(area, 8, "horizontal", 8);
  // Eight in one row would be (1920 - 72) / 8 = 231 wide, which is too narrow; the same eight fit
  // in three columns.
  ASSERT_FALSE(eight_across);
  EXPECT_EQ(eight_across.error(), "当前工作区不足以按该方式排列 8 个窗口；请改用网格或减少窗口");
  auto eight_grid = compute_layout_placements(area, 8, "grid", 8);
  ASSERT_TRUE(eight_grid) << eight_grid.error();
  EXPECT_EQ(eight_grid->size(), 8u);
  EXPECT_EQ((*eight_grid)[0], (WindowPlacement{8, 8, 630, 334}));
  // Index 4 is the second column of the second row. Three rows share 1032 - 32 = 1000 pixels as
  // 334, 333 and 333, so this row starts at 8 + 334 + 8 = 350 and the third at 691.
  EXPECT_EQ((*eight_grid)[4], (WindowPlacement{646, 350, 629, 333}));
  EXPECT_EQ((*eight_grid)[7], (WindowPlacement{646, 691, 629, 333}));

  EXPECT_EQ(compute_layout_placements(area, 6, "vertical", 0).error(),
            "当前工作区不足以按该方式排列 6 个窗口；请改用网格或减少窗口");
  auto five = compute_layout_placements(area, 5, "vertical", 0);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ((*five)[0], (WindowPlacement{0, 0, 1920, 207}));
  // 1032 / 5 is 206 with 2 left over: the first two rows are 207 high and the last one starts at 2
  // × 207 + 2 × 206 = 826.
  EXPECT_EQ((*five)[4], (WindowPlacement{0, 826, 1920, 206}));

  // The smoke run's two windows on 1920×1032.
  auto two = compute_layout_placements(area, 2, "grid", 8);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<WindowPlacement>{{8, 8, 948, 1016}, {964, 8, 948, 1016}}));

  // No windows is an empty layout here, not an error; it is the request check that refuses an
  // empty id list.
  EXPECT_TRUE(compute_layout_placements(area, 0, "grid", 8)->empty());
  EXPECT_EQ(compute_layout_placements(area, 11, "grid", 8).error(), "单次最多排列 10 个窗口");
  EXPECT_EQ(compute_layout_placements(area, 2, "Grid", 8).error(), "窗口布局必须为 grid、horizontal 或 vertical");
  EXPECT_TRUE(compute_layout_placements(area, 10, "grid", 32));
}

TEST(LayoutRequest, UuidAndIds) {
  EXPECT_TRUE(is_canonical_uuid_v4("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_canonical_uuid_v4("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // Differs from the accepted text in the version digit alone: 1 where version 4 is required.
  EXPECT_FALSE(is_canonical_uuid_v4("0f8fad5b-d9cb-169f-a165-70867728950e"));
  EXPECT_FALSE(is_canonical_uuid_v4("0f8fad5bd9cb469fa16570867728950e"));

  std::vector<profiles::BrowserProfile> list(2);
  list[0].id = "Abc";
  list[1].id = "abc";
  const std::string invalid = "窗口排列请求包含无效、重复或不存在的环境 ID";
  EXPECT_TRUE(validate_layout_request_ids({"Abc"}, list));
  // Both ids exist as separate profiles, yet together they are refused, so the duplicate check
  // ignores letter case.
  EXPECT_EQ(validate_layout_request_ids({"Abc", "abc"}, list).error(), invalid);
  EXPECT_EQ(validate_layout_request_ids({"missing"}, list).error(), invalid);
  EXPECT_EQ(validate_layout_request_ids({"a b"}, list).error(), invalid);
  EXPECT_EQ(validate_layout_request_ids({}, list).error(), "单次需排列 1—10 个窗口");
  // Eleven copies of one id get the count message, not the duplicate one: the count is checked
  // first.
  EXPECT_EQ(validate_layout_request_ids(std::vector<std::string>(11, "Abc"), list).error(), "单次需排列 1—10 个窗口");
}

// Uses one rectangle as both bounds and work area, so the origin test and the size test see the
// same numbers.
platform::MonitorInfo reported(std::string name, bool marked, platform::ScreenRect area) {
  return {std::move(name), marked, area, area};
}

TEST(MonitorList, IdsLabelsOrderAndRefusals) {
  // The id of Xvfb's one screen, spelled out.
  std::string bytes = "dovevid/display/v1";
  // Pushed separately, since a string made from a literal ends at the first zero byte.
  bytes.push_back('\0');
  bytes += "SCREEN";
  EXPECT_EQ(monitor_id_for_device_name("screen"), "display-" + sha256_upper_hex(bytes).substr(0, 16));
  EXPECT_EQ(monitor_id_for_device_name("Screen"), monitor_id_for_device_name("SCREEN"));

  auto one = build_monitor_list({reported("screen", false, {0, 0, 1920, 1032})});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->front().label, "主显示器 · 1920×1032");
  EXPECT_TRUE(one->front().primary);

  // Unmarked: the one holding (0, 0) is primary; the other is left of it at the same height.
  auto two = build_monitor_list({reported("left", false, {-1280, 0, 1280, 1024}), reported("main", false, {0, 0, 1920, 1080})});
  ASSERT_TRUE(two) << two.error();
  // The left monitor ends at -1280 + 1280 = 0, just short of holding the origin. It comes second
  // in spite of its smaller x, because a primary monitor sorts first.
  EXPECT_EQ((*two)[0].label, "主显示器 · 1920×1080");
  EXPECT_EQ((*two)[1].label, "显示器 2 · 1280×1024");
  EXPECT_EQ((*two)[1].x, -1280);

  // None primary at all: sorted by y, x, id; labels count from 1.
  auto none = build_monitor_list({reported("b", false, {2000, 100, 800, 600}), reported("a", false, {100, 100, 800, 600})});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].label, "显示器 1 · 800×600");
  EXPECT_EQ((*none)[0].x, 100);
  EXPECT_FALSE((*none)[0].primary);

  const std::string invalid = "Windows 返回了无效的显示器工作区";
  // One pixel below the least width of 320, then one below the least height of 240, then an empty
  // name; the three share one message.
  EXPECT_EQ(build_monitor_list({reported("a", true, {0, 0, 319, 600})}).error(), invalid);
  EXPECT_EQ(build_monitor_list({reported("a", true, {0, 0, 800, 239})}).error(), invalid);
  EXPECT_EQ(build_monitor_list({reported("", true, {0, 0, 800, 600})}).error(), invalid);
  EXPECT_EQ(build_monitor_list({}).error(), "Windows 显示器数量无效");
  std::vector<platform::MonitorInfo> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(reported("m" + std::to_string(i), false, {i * 800, 0, 800, 600}));
  EXPECT_EQ(build_monitor_list(seventeen).error(), "Windows 显示器数量无效");
  // The names differ in letter case alone, so both give the same id.
  EXPECT_EQ(build_monitor_list({reported("dp-1", true, {0, 0, 800, 600}), reported("DP-1", false, {800, 0, 800, 600})}).error(),
            "Windows 显示器标识发生冲突");
}

TEST(MonitorSelection, FormAndLookup) {
  auto list = *build_monitor_list({reported("screen", false, {0, 0, 1920, 1080})});
  EXPECT_EQ(select_layout_monitor(list, std::nullopt)->id, list[0].id);
  EXPECT_EQ(select_layout_monitor(list, list[0].id)->id, list[0].id);
  std::string lower = list[0].id;
  // Lower-case hex digits pass the form check but do not match the upper-case id, so the answer is
  // the disconnected message. This relies on the id holding at least one letter from A to F.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(select_layout_monitor(list, lower).error(), "目标显示器已断开或标识已变化，请重新选择");
  EXPECT_EQ(select_layout_monitor(list, std::string("display-XYZ")).error(), "显示器标识无效，请重新预览");
}

WindowLayoutPlan sample_plan() {
  WindowLayoutPlan plan;
  auto& p = plan.preview;
  p.appVersion = "11.0.28";
  p.profileStateSha256 = std::string(64, 'A');
  p.layoutMode = "grid";
  p.gap = 8;
  p.monitors = *build_monitor_list({reported("screen", false, {0, 0, 1920, 1080})});
  p.monitorId = p.monitors[0].id;
  p.workAreaWidth = 1920;
  p.workAreaHeight = 1080;
  p.rows = {{"a", "A", true, std::nullopt, WindowPlacement{8, 8, 948, 1064}}, {"b", "B", false, "环境未运行", std::nullopt}};
  plan.windows = {{"a", {1234, 99, "/usr/lib/chromium/chromium"}, 0x400001, {8, 8, 948, 1064}}};
  return plan;
}

TEST(PreviewToken, CoversWhatThePlanDependsOn) {
  const WindowLayoutPlan base = sample_plan();
  const std::string token = window_layout_preview_token(base);
  EXPECT_EQ(token.size(), 64u);
  WindowLayoutPlan same = sample_plan();
  // The request id and the time stay out of the token, so planning the same desktop twice gives
  // the same token.
  same.preview.requestId = "other";
  same.preview.generatedAt = "later";
  EXPECT_EQ(window_layout_preview_token(same), token);

  std::vector<std::function<void(WindowLayoutPlan&)>> changes = {
      [](WindowLayoutPlan& p) { p.preview.profileStateSha256 = std::string(64, 'B'); },  // a profile edit
      [](WindowLayoutPlan& p) { p.windows[0].identity.creationTime = 100; },            // a restarted browser
      [](WindowLayoutPlan& p) { p.windows[0].window = 0x400002; },                      // a replaced window
      [](WindowLayoutPlan& p) { p.preview.monitorId = "display-0000000000000000"; },     // another monitor
      [](WindowLayoutPlan& p) { p.preview.gap = 9; },                                   // another gap
      [](WindowLayoutPlan& p) { p.preview.layoutMode = "vertical"; },
      [](WindowLayoutPlan& p) { p.preview.monitors[0].label = "x"; },
      [](WindowLayoutPlan& p) { p.preview.rows[1].ready = true; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh plan for each change, so a difference can come from that one field alone.
    WindowLayoutPlan changed = sample_plan();
    changes[i](changed);
    EXPECT_NE(window_layout_preview_token(changed), token) << i;
  }
}

TEST(LayoutRequest, FormChecksComeFirstAndInOrder) {
  testing::TempHome home;
  command::AppContext app;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    WindowLayoutRequest request;
    std::string message;
  };
  // The rows carry later faults too: the first has gap 99 and an unknown id besides its upper-case
  // UUID, the second has them besides "Grid". The messages thus show that UUID and mode are
  // checked before the gap, and the gap before the ids.
  const std::vector<Case> cases = {
      {{"0F8FAD5B-D9CB-469F-A165-70867728950E", {"x"}, "grid", 99, std::nullopt}, "窗口编排请求身份无效"},
      {{uuid, {"x"}, "Grid", 99, std::nullopt}, "窗口布局必须为 grid、horizontal 或 vertical"},
      {{uuid, {"x"}, "grid", 33, std::nullopt}, "窗口间距不得超过 32 像素"},
      // Gap 32 passes; with no profile stored the id is unknown.
      {{uuid, {"x"}, "vertical", 32, std::nullopt}, "窗口排列请求包含无效、重复或不存在的环境 ID"},
  };
  for (const Case& c : cases) {
    auto plan = plan_window_layout(app, c.request);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.message);
  }
}

TEST(CommitAuthorization, ExactlyTheSevenKeys) {
  Json full = Json::parse(R"({"requestId":"0f8fad5b-d9cb-469f-a165-70867728950e","requestedIds":["a"],
      "layoutMode":"grid","gap":8,"monitorId":null,"expectedArrangeable":1,"expectedPreviewToken":"AB"})");
  auto read = read_commit_authorization(full, "commit_window_layout");
  ASSERT_TRUE(read) << read.error();
  // A null monitorId is read as not set, but the key itself has to be there, as the next case
  // shows.
  EXPECT_FALSE(read->monitorId);
  EXPECT_EQ(read->gap, 8u);

  Json missing = full;
  missing.erase("monitorId");
  EXPECT_EQ(read_commit_authorization(missing, "commit_window_layout").error(),
            "invalid args `authorization` for command `commit_window_layout`: missing field `monitorId`");
  Json extra = full;
  extra["confirmation"] = "x";
  EXPECT_NE(read_commit_authorization(extra, "commit_window_layout").error().find("unknown field `confirmation`"),
            std::string::npos);
  Json negative = full;
  // A valid JSON number, but the gap is unsigned and cannot hold it.
  negative["gap"] = -1;
  EXPECT_FALSE(read_commit_authorization(negative, "commit_window_layout"));
}

}  // namespace
}  // namespace dovevid::window_layout
