#include "local_api/read_routes.hpp"

#include <gtest/gtest.h>

namespace dovevid::local_api {
namespace {

std::string parsed(std::optional<std::string> query, ListKind kind = ListKind::Profiles) {
  auto q = parse_list_query(query, kind);
  if (!q) return q.error();
  return "limit=" + std::to_string(q->limit) + " offset=" + std::to_string(q->offset) + " q=" + q->q.value_or("-");
}

TEST(LocalApiListQuery, Rules) {
  struct Row {
    std::optional<std::string> query;
    ListKind kind;
    std::string expected;
  };
  const Row rows[] = {
      {std::nullopt, ListKind::Profiles, "limit=50 offset=0 q=-"},
      {"", ListKind::Profiles, "limit=50 offset=0 q=-"},
      {"limit=%2B5", ListKind::Profiles, "limit=5 offset=0 q=-"},  // "+" itself reads as a space
      {"limit=+5", ListKind::Profiles, "invalid page limit"},
      {"limit=005", ListKind::Profiles, "limit=5 offset=0 q=-"},
      {"limit=00000000000000000005", ListKind::Profiles, "limit=5 offset=0 q=-"},
      {"limit=0", ListKind::Profiles, "page limit is out of range"},
      {"limit=101", ListKind::Profiles, "page limit is out of range"},
      {"limit=-1", ListKind::Profiles, "invalid page limit"},
      {"limit=", ListKind::Profiles, "invalid page limit"},
      {"limit=+", ListKind::Profiles, "invalid page limit"},
      {"limit=99999999999999999999", ListKind::Profiles, "invalid page limit"},
      {"offset=5000", ListKind::Profiles, "limit=50 offset=5000 q=-"},
      {"offset=5001", ListKind::Profiles, "page offset is out of range"},
      {"q=%20%20", ListKind::Profiles, "limit=50 offset=0 q=-"},
      {"q=a+b", ListKind::Profiles, "limit=50 offset=0 q=a b"},
      {"q=" + std::string(101, 'x'), ListKind::Profiles, "query value is invalid or too long"},
      {"q=a%09b", ListKind::Profiles, "query value is invalid or too long"},
      {"q=%09ab%09", ListKind::Profiles, "limit=50 offset=0 q=ab"},
      {"q=&q=x", ListKind::Profiles, "duplicate query parameter"},
      {"favorite=True", ListKind::Profiles, "query boolean must be true or false"},
      {"Limit=5", ListKind::Profiles, "unsupported query parameter"},
      {"running=true", ListKind::Proxies, "unsupported query parameter"},
      {"enabled=true", ListKind::Profiles, "unsupported query parameter"},
      {"status=Online", ListKind::Proxies, "invalid proxy status filter"},
      {"runtimeRecoveryState=recovered", ListKind::Profiles, "invalid profile runtime recovery state filter"},
      {"a1=1&a2=2&a3=3&a4=4&a5=5&a6=6&a7=7&a8=8&&a9=9", ListKind::Profiles, "unsupported query parameter"},
      {"limit=1&offset=1&q=a&group=b&favorite=true&running=false&runtimeRecoveryState=live&limit=2",
       ListKind::Profiles, "duplicate query parameter"},
      {"limit=1&offset=1&q=a&group=b&favorite=true&running=false&runtimeRecoveryState=live&x=1&y=2",
       ListKind::Profiles, "unsupported query parameter"},
      {"limit=1&offset=1&q=a&group=b&favorite=true&running=false&runtimeRecoveryState=live&q=1&y=2",
       ListKind::Profiles, "duplicate query parameter"},
  };
  for (const Row& row : rows) EXPECT_EQ(parsed(row.query, row.kind), row.expected) << row.query.value_or("<none>");
  EXPECT_EQ(parsed("limit=1&offset=1&q=a&group=b&favorite=true&running=false&runtimeRecoveryState=live&group2=x&z=1"),
            "unsupported query parameter");
  std::string hundred_cjk;
  for (int i = 0; i < 100; ++i) hundred_cjk += "组";
  EXPECT_EQ(parsed("q=" + hundred_cjk), "limit=50 offset=0 q=" + hundred_cjk);
}

TEST(LocalApiProfileView, RevisionTagAndTimes) {
  profiles::ProfileView view;
  view.profile.id = "p1";
  view.profile.name = "ab";
  view.profile.group = "c";
  view.profile.tags = {"x", "y"};
  view.profile.updatedAt = "2025-01-02 03:04:05.12+08:00";
  nlohmann::json a = to_api_profile(view);
  EXPECT_EQ(a["updatedAt"], "2025-01-01T19:04:05.120000000Z");
  EXPECT_EQ(a["profileRevision"].get<std::string>().size(), 64u);
  view.profile.tags = {"y", "x"};
  EXPECT_NE(to_api_profile(view)["profileRevision"], a["profileRevision"]);
  view.profile.tags = {"x", "y"};
  view.profile.name = "a";
  view.profile.group = "bc";
  EXPECT_NE(to_api_profile(view)["profileRevision"], a["profileRevision"]);  // the length prefix tells them apart
  EXPECT_EQ(normalize_api_time("not a time"), "not a time");
  EXPECT_EQ(normalize_api_time("2025-01-02t03:04:05Z"), "2025-01-02T03:04:05.000000000Z");
  EXPECT_EQ(a.size(), 16u);
}

}  // namespace
}  // namespace dovevid::local_api
