/*
 * Checks the read side of the local API: parsing of list queries, the JSON view of a profile with
 * its revision tag, the double read of a single profile, and the acceptance of an isolation audit.
 * Three of the four tests are tables, where a loop passes each row to the production function and
 * prints the row's name or query on failure. Error texts are compared in full, so rewording one in
 * the production code breaks rows here. The tests share no state and can run in any order.
 */
#include "local_api/read_routes.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "profiles/test_profiles.hpp"

namespace dovevid::local_api {
namespace {

// Flattens success and failure into one string, so a row can expect either parsed values or an
// exact error text. Only limit, offset and q are printed, with "-" for an absent q; a row that
// sets another filter shows only whether the query was accepted.
std::string parsed(std::optional<std::string> query, ListKind kind = ListKind::Profiles) {
  auto q = parse_list_query(query, kind);
  if (!q) return q.error();
  return "limit=" + std::to_string(q->limit) + " offset=" + std::to_string(q->offset) + " q=" + q->q.value_or("-");
}

TEST(LocalApiListQuery, Rules) {
  // A nullopt query is a request without a query string and differs in type from an empty one, yet
  // both must give the defaults, 50 and 0.
  struct Row {
    std::optional<std::string> query;
    ListKind kind;
    std::string expected;
  };
  // Names and values are case-sensitive, and a filter of one list kind is unknown to the other. A
  // long run of zeros before 5 still reads as 5, while the long run of nines is invalid rather
  // than out of range, so the value matters and not the digit count. Tabs around q are trimmed
  // before the character check, but one inside it is refused. The first bad key decides the
  // message: after seven good pairs, "x=1&y=2" is unsupported, while "q=1&y=2" is a duplicate
  // although y is unknown too.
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
  // In UTF-8 this character takes three bytes, so q is 300 bytes long but 100 characters. It must
  // pass while 101 plain x's are refused above, which pins the limit to characters and not bytes.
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
  // At +08:00, 03:04:05 is 19:04:05 of the previous day in UTC, and the fraction .12 is padded to
  // nine digits.
  view.profile.updatedAt = "2025-01-02 03:04:05.12+08:00";
  nlohmann::json a = to_api_profile(view);
  EXPECT_EQ(a["updatedAt"], "2025-01-01T19:04:05.120000000Z");
  EXPECT_EQ(a["profileRevision"].get<std::string>().size(), 64u);
  // The same two tags in another order must change the revision, so tags are not sorted before
  // they are covered.
  view.profile.tags = {"y", "x"};
  EXPECT_NE(to_api_profile(view)["profileRevision"], a["profileRevision"]);
  // The tags go back to their first order, so that the next comparison with the first view differs
  // in name and group alone.
  view.profile.tags = {"x", "y"};
  // Name and group were "ab" and "c" and become "a" and "bc"; joined without lengths, both pairs
  // would read "abc" and give the same tag.
  view.profile.name = "a";
  view.profile.group = "bc";
  EXPECT_NE(to_api_profile(view)["profileRevision"], a["profileRevision"]);  // the length prefix tells them apart
  // Text that is not a time comes back unchanged instead of as an error. A lower-case "t" is
  // accepted, and a missing fraction becomes nine zeros.
  EXPECT_EQ(normalize_api_time("not a time"), "not a time");
  EXPECT_EQ(normalize_api_time("2025-01-02t03:04:05Z"), "2025-01-02T03:04:05.000000000Z");
  // Pins the number of members, so a field added to or dropped from the profile view has to be
  // reflected here.
  EXPECT_EQ(a.size(), 16u);
}


// A profile is given out only when both reads hold it alike, its revision matches its content and
// the caller may see its group.
TEST(LocalApiProfileRead, TwoReadsMustAgree) {
  const nlohmann::json p1 = to_api_profile(profiles::ProfileView{profiles::test::sample_profile("p1")});
  nlohmann::json p1_running = p1;
  p1_running["running"] = true;
  // The tag is computed again so that this copy is consistent in itself. With the old tag, the row
  // could fail for a bad revision instead of for the difference between the reads.
  p1_running["profileRevision"] = profile_revision_tag(p1_running);
  nlohmann::json p1_forged = p1;
  p1_forged["name"] = "forged";  // its revision no longer covers what it says
  nlohmann::json hidden = to_api_profile(profiles::ProfileView{profiles::test::sample_profile("p2")});
  hidden["group"] = "other";
  hidden["profileRevision"] = profile_revision_tag(hidden);
  api_access::ApiPrincipal everyone;
  api_access::ApiPrincipal restricted;
  // Only this principal gets a group list; the other keeps its default, which the rows treat as
  // unrestricted.
  restricted.profile_groups = std::vector<std::string>{"默认分组"};
  struct Row {
    const char* name;
    std::vector<nlohmann::json> first, second;
    std::string id;
    const api_access::ApiPrincipal* caller;
    ProfileReadKind kind;
    std::string reason;
  };
  const std::string changed = "单环境权威读取期间状态发生变化，请重试";
  // In "alike" the extra profile of the first read is missing from the second, yet p1 is found:
  // only the requested id has to agree. A profile in a forbidden group gives the same kind and
  // empty reason as an id that does not exist, so the caller cannot tell the two apart.
  const Row rows[] = {
      {"alike", {hidden, p1}, {p1}, "p1", &everyone, ProfileReadKind::Found, ""},
      {"missing", {p1}, {p1}, "p3", &everyone, ProfileReadKind::NotFound, ""},
      {"started between the reads", {p1}, {p1_running}, "p1", &everyone, ProfileReadKind::Changed, changed},
      {"gone between the reads", {p1}, {}, "p1", &everyone, ProfileReadKind::Changed, changed},
      {"appeared between the reads", {}, {p1}, "p1", &everyone, ProfileReadKind::Changed, changed},
      {"other group, restricted", {hidden}, {hidden}, "p2", &restricted, ProfileReadKind::NotFound, ""},
      {"other group, unrestricted", {hidden}, {hidden}, "p2", &everyone, ProfileReadKind::Found, ""},
      {"revision not its own", {p1_forged}, {p1_forged}, "p1", &everyone, ProfileReadKind::Changed,
       "本地 API 单环境读取快照关系无效"},
  };
  for (const Row& row : rows) {
    ProfileReadOutcome outcome = read_authoritative_profile(row.first, row.second, row.id, *row.caller);
    EXPECT_EQ(outcome.kind, row.kind) << row.name;
    EXPECT_EQ(outcome.reason, row.reason) << row.name;
    if (outcome.kind != ProfileReadKind::Found) continue;
    EXPECT_EQ(outcome.result["profile"]["id"], row.id) << row.name;
    // The whole key list is compared in iteration order, so an extra, missing or renamed member
    // fails.
    std::vector<std::string> members;
    for (const auto& [key, value] : outcome.result.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"apiVersion", "appVersion", "formatVersion", "generatedAt",
                                                 "observationStable", "privateInputsOmitted", "profile",
                                                 "readOnly"}));
    // This time keeps a numeric UTC offset, unlike the profile's updatedAt, which ends in "Z".
    EXPECT_TRUE(outcome.result["generatedAt"].get<std::string>().find("+00:00") != std::string::npos);
  }
}


// The isolation audit is sent only when its counters and its status tell the same story.
TEST(LocalApiObservations, IsolationAuditConsistency) {
  // Builds a healthy report and its envelope, lets the row alter either, and tells whether the
  // check accepts the result.
  auto observation = [](auto change) {
    nlohmann::json report{{"formatVersion", 1}, {"appVersion", "11.0.28"}, {"generatedAt", "2026-01-01T00:00:00+00:00"},
                          {"status", "healthy"}, {"activeProfiles", 2}, {"verifiedProfiles", 2},
                          {"sharedDataDirectories", 0}, {"dataDirectoryMismatches", 0}, {"processOwnershipConflicts", 0},
                          {"debuggingEndpointConflicts", 0}, {"debuggingEndpointMismatches", 0},
                          {"proxyRouteMismatches", 0}, {"orphanManagedTrees", 0}, {"unverifiableManagedTrees", 0},
                          {"observationStable", true}, {"processIdentityBound", true},
                          {"reparseBoundaryVerified", true}, {"readOnly", true}, {"privateInputsOmitted", true}};
    nlohmann::json o{{"formatVersion", 1}, {"apiVersion", "2.14"}, {"appVersion", "11.0.28"},
                     {"generatedAt", "2026-01-01T00:00:00+00:00"}, {"observationStable", true}, {"readOnly", true},
                     {"privateInputsOmitted", true}};
    // The change has to come before the report is copied into the envelope; a later edit of the
    // report would not reach the check.
    change(report, o);
    o["runtimeIsolation"] = report;
    return check_isolation_audit_observation(o).has_value();
  };
  using J = nlohmann::json;
  struct Row {
    const char* name;
    std::function<void(J&, J&)> change;
    bool accepted;
  };
  // The baseline has 2 active and 2 verified profiles. "Unverifiable" is accepted with 1 verified
  // and 1 unverifiable, as 1 + 1 = 2, but refused with 2 and 1. The 100001 row raises both counts
  // together, so that only their size can be the reason for refusal. Time and version must be
  // equal in report and envelope; one second apart is enough to fail.
  const Row rows[] = {
      {"healthy", [](J&, J&) {}, true},
      {"healthy with an unverifiable tree", [](J& r, J&) { r["unverifiableManagedTrees"] = 1; }, false},
      {"unverifiable, adding up", [](J& r, J&) { r["status"] = "unverifiable"; r["verifiedProfiles"] = 1; r["unverifiableManagedTrees"] = 1; }, true},
      {"unverifiable, not adding up", [](J& r, J&) { r["status"] = "unverifiable"; r["unverifiableManagedTrees"] = 1; }, false},
      {"drift with a problem", [](J& r, J&) { r["status"] = "drift-detected"; r["orphanManagedTrees"] = 3; }, true},
      {"drift without one", [](J& r, J&) { r["status"] = "drift-detected"; }, false},
      {"100001 active", [](J& r, J&) { r["activeProfiles"] = 100001; r["verifiedProfiles"] = 100001; }, false},
      {"more verified than active", [](J& r, J&) { r["verifiedProfiles"] = 3; }, false},
      {"other time", [](J&, J& o) { o["generatedAt"] = "2026-01-01T00:00:01+00:00"; }, false},
      {"other version", [](J& r, J&) { r["appVersion"] = "11.0.27"; }, false},
      {"not read-only", [](J& r, J&) { r["readOnly"] = false; }, false},
      {"unknown status", [](J& r, J&) { r["status"] = "fine"; }, false},
  };
  for (const Row& row : rows) EXPECT_EQ(observation(row.change), row.accepted) << row.name;
}

}  // namespace
}  // namespace dovevid::local_api
