/*
 * Checks how pool proxies become new profiles: the planner, the request and token checks, and the
 * writer. Planner tests work on in-memory lists and compare rows, totals, names and hashes. Writer
 * tests store a starting list, plan against that same list, pass the plan's rows on, and then look
 * at profiles.json and the folders on disk. Messages are compared as text, so rewording one in the
 * planner or writer fails a test here. The writer tests also share a global id counter, which
 * their fixture resets so that folder names are predictable.
 */
#include "proxy_assignment/from_proxies.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/uuid.hpp"
#include "profiles/profile_store.hpp"
#include "proxies/test_fixture.hpp"

namespace dovevid::proxy_assignment {
namespace {

namespace fs = std::filesystem;
using profiles::BrowserProfile;
using proxies::ProxyRecord;

constexpr std::string_view kRequest = "0b9a3c5e-8f61-4d2a-9c77-1e2f3a4b5c6d";

// The host is built from the id, so "p1" gives "p1.proxy.invalid", which the writer test expects
// in the stored profile. The provider later shows up as a tag and in the notes.
ProxyRecord pool_proxy(std::string id, std::string name) {
  auto r = proxies::testing::online_record(id, id + ".proxy.invalid");
  r.name = std::move(name);
  r.provider = "港线";
  return r;
}

// Setting a proxy id also sets the mode, so a bound sample is not left with an id but no matching
// mode.
BrowserProfile named_profile(std::string id, std::string name, std::optional<std::string> proxy_id = std::nullopt) {
  auto p = profiles::test::sample_profile(std::move(id), std::move(name));
  p.proxyId = std::move(proxy_id);
  if (p.proxyId) p.proxyMode = "http";
  return p;
}

// Gives each proxy an explicit entry; a test that wants a missing credential overrides one id
// afterwards.
CredentialReadiness all_ready(const std::vector<ProxyRecord>& pool) {
  CredentialReadiness r;
  for (const auto& p : pool) r[p.id] = true;
  return r;
}

class ProfilesFromProxiesTest : public proxies::testing::ProxyTest {
 protected:
  Result<ProfileFromProxyPreview> plan(const std::vector<BrowserProfile>& profiles, const std::vector<ProxyRecord>& pool,
                                       std::optional<CredentialReadiness> readiness = std::nullopt) {
    return plan_profiles_from_proxies(profiles, pool, readiness ? *readiness : all_ready(pool), kRequest);
  }
};

TEST_F(ProfilesFromProxiesTest, RowsSayWhyAProxyGetsNoProfile) {
  // No profile in the list is bound to "full", so its refusal has to come from the assigned count
  // (1 of 1) and not from the binding rule.
  auto full = pool_proxy("full", "满载");
  full.assigned_profiles = 1;
  auto off = pool_proxy("off", "停用");
  off.enabled = false;
  auto stale = pool_proxy("stale", "过期检测");
  stale.last_checked_at = "2025-02-28T07:00:00+00:00";
  auto locked = pool_proxy("locked", "有凭据");
  locked.has_authentication = true;
  // The spaces around the last name are deliberate: the planned profile name must come out
  // trimmed.
  std::vector<ProxyRecord> pool{pool_proxy("bound", "已绑定"), full, off, stale, locked, pool_proxy("ok", " 可用 ")};
  auto readiness = all_ready(pool);
  readiness["locked"] = false;
  auto p = plan({named_profile("e1", "一号", "bound")}, pool, readiness);
  ASSERT_TRUE(p) << p.error();
  std::vector<std::optional<std::string>> reasons, names;
  for (const auto& row : p->rows) {
    reasons.push_back(row.reason);
    names.push_back(row.profileName);
  }
  // Reasons are compared by position, so rows must keep the pool's order, with one row per proxy
  // even when it is refused. The creatable row carries no reason.
  EXPECT_EQ(reasons, (std::vector<std::optional<std::string>>{"已有环境绑定该代理", "所选代理容量不足：已绑定 1 / 上限 1",
                                                              "所选代理已停用", "代理尚未完成有效检测或检测结果已过期",
                                                              "代理系统凭据缺失", std::nullopt}));
  EXPECT_EQ(names.back(), "可用");
  EXPECT_EQ(p->creatable, 1u);
  EXPECT_EQ(p->skipped, 5u);
  EXPECT_EQ(p->existingProfileTotal, 1u);
}

TEST_F(ProfilesFromProxiesTest, NamesAvoidEveryTakenNameAndKeepSixtyCharacters) {
  // 55 + 1 + 4 makes exactly 60 characters, the longest name that fits uncut. For the second copy
  // the suffix " (2)" needs 4, which leaves 56: the 55 letters and the space. That space is
  // trimmed before the suffix, so the result has 59 characters and no double space.
  const std::string sixty = std::string(55, 'a') + " bbbb";
  // The existing name counts as taken in its trimmed form, so p1 moves on to (2). Names given
  // earlier in the same plan count too, which pushes p2 to (3).
  auto p = plan({named_profile("e1", " HK-01 ")},
                {pool_proxy("p1", "HK-01"), pool_proxy("p2", "HK-01"), pool_proxy("p3", sixty), pool_proxy("p4", sixty)});
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->rows.size(), 4u);
  EXPECT_EQ(p->rows[0].profileName, "HK-01 (2)");
  EXPECT_EQ(p->rows[1].profileName, "HK-01 (3)");
  EXPECT_EQ(p->rows[2].profileName, sixty);
  EXPECT_EQ(p->rows[3].profileName, std::string(55, 'a') + " (2)");

  // A name that can never be a profile name ends the whole plan, unless an earlier rule already refused it.
  auto blank = plan({}, {pool_proxy("p1", "HK-01"), pool_proxy("p2", "   ")});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "代理名称无法转换为安全的环境名称");
  EXPECT_TRUE(plan({named_profile("e1", "x", "p2")}, {pool_proxy("p1", "HK-01"), pool_proxy("p2", "   ")}));
}

TEST_F(ProfilesFromProxiesTest, CapsAndRequestChecks) {
  std::vector<ProxyRecord> pool;
  // One more than the 500 allowed in a single run.
  for (int i = 0; i < 501; ++i) pool.push_back(pool_proxy("p" + std::to_string(i), "代理 " + std::to_string(i)));
  auto too_many = plan({}, pool);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "单次最多按代理创建 500 个环境，请先缩小可用代理池");
  std::vector<BrowserProfile> existing;
  for (int i = 0; i < 4800; ++i) existing.push_back(named_profile("e" + std::to_string(i), "环境 " + std::to_string(i)));
  // 201 proxies pass the per-run cap, but 4800 + 201 = 5001 goes one over the total of 5000. The
  // existing profiles are unbound, so they refuse none of these proxies.
  pool.resize(201);
  auto over = plan(existing, pool);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "创建后将超过 5000 个环境的安全上限");

  // The totals 0 and 5001 lie just outside the accepted 1 to 5000. The two bad ids differ from
  // kRequest only in the version digit (1 for 4) and in letter case.
  struct Case {
    std::string request;
    std::uint64_t total;
    std::string message;
  } cases[] = {
      {std::string(kRequest), 0, "按代理生成环境的代理数量无效"},
      {std::string(kRequest), 5001, "按代理生成环境的代理数量无效"},
      {"0b9a3c5e-8f61-1d2a-9c77-1e2f3a4b5c6d", 1, "按代理生成环境的请求身份无效"},
      {"0B9A3C5E-8F61-4D2A-9C77-1E2F3A4B5C6D", 1, "按代理生成环境的请求身份无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_profile_from_proxy_request(c.request, c.total).error(), c.message);
  // A lower-case token is refused for its form, with a different message from a well-formed token
  // that merely does not match.
  EXPECT_EQ(check_profile_from_proxy_token(std::string(64, 'A'), std::string(64, 'a')).error(), "按代理生成环境的预检令牌无效");
  EXPECT_EQ(check_profile_from_proxy_token(std::string(64, 'A'), std::string(64, 'B')).error(),
            "环境、代理或系统凭据在确认前发生变化，请重新预览");
}

TEST_F(ProfilesFromProxiesTest, TheTokenFollowsProfilesProxiesAndCredentialsButNotTheRequest) {
  std::vector<BrowserProfile> profiles{named_profile("e1", "一号")};
  std::vector<ProxyRecord> pool{pool_proxy("p1", "HK-01")};
  auto a = plan(profiles, pool);
  auto b = plan_profiles_from_proxies(profiles, pool, all_ready(pool), "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6");
  profiles[0].lastOpenedAt = "2025-03-01T07:59:00Z";
  auto launched = plan(profiles, pool);
  // The profile is rebuilt without the launch time set above, so readiness is the only input that
  // differs from the first plan.
  auto unready = plan({named_profile("e1", "一号")}, pool, CredentialReadiness{{"p1", false}});
  ASSERT_TRUE(a && b && launched && unready);
  EXPECT_EQ(a->previewToken, b->previewToken);
  EXPECT_NE(a->previewToken, launched->previewToken);
  EXPECT_NE(a->profileStateSha256, launched->profileStateSha256);
  EXPECT_NE(a->proxyStateSha256, unready->proxyStateSha256);
}

int g_next_id = 0;
std::string counted_id() {
  char text[40];
  // Zero-padding fills the last group, so the first call ends in 000000000001. The text is 36
  // characters plus the terminator, which fits the buffer.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++g_next_id);
  return text;
}

// Restarts the counter before each test, so ids begin at 1 whatever ran earlier, and puts the
// random source back afterwards so that other tests are not given counted ids.
class ProfilesFromProxiesWriteTest : public ProfilesFromProxiesTest {
 protected:
  void SetUp() override {
    ProfilesFromProxiesTest::SetUp();
    g_next_id = 0;
    set_profile_id_source_for_tests(&counted_id);
  }
  void TearDown() override {
    set_profile_id_source_for_tests(nullptr);
    ProfilesFromProxiesTest::TearDown();
  }
};

TEST_F(ProfilesFromProxiesWriteTest, CreatesBoundProfilesWithTheirFolders) {
  std::vector<BrowserProfile> before{named_profile("e1", "一号")};
  ASSERT_TRUE(profiles::write_profile_store(workspace_, before));
  auto secured = pool_proxy("p2", "JP-02");
  secured.has_authentication = true;
  // A blank provider must add no tag, so this profile ends up with the group tag alone.
  secured.provider = "  ";
  secured.last_check_transport = std::string(proxies::kTransportGateway);
  std::vector<ProxyRecord> pool{pool_proxy("p1", "HK-01"), secured};
  auto p = plan(before, pool);
  ASSERT_TRUE(p) << p.error();
  auto written = write_profiles_from_proxies(workspace_, before, pool, p->rows);
  ASSERT_TRUE(written) << written.error();
  ASSERT_EQ(written->ids, (std::vector<std::string>{"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002"}));
  auto stored = profiles::read_profile_store(workspace_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  // New profiles follow the existing ones, so index 0 is still e1 and index 1 is the first one
  // created.
  const BrowserProfile& made = (*stored)[1];
  EXPECT_EQ(made.name, "HK-01");
  EXPECT_EQ(made.group, "代理环境");
  EXPECT_EQ(made.tags, (std::vector<std::string>{"代理环境", "港线"}));
  EXPECT_EQ(made.color, "#216e5c");
  EXPECT_EQ(made.proxyId, "p1");
  EXPECT_EQ(made.proxyHost, "p1.proxy.invalid");
  EXPECT_TRUE(made.requireProxy);
  EXPECT_FALSE(made.hasProxyPassword);
  EXPECT_EQ(made.locale, "en-US");
  EXPECT_EQ(made.notes, "由 港线 代理自动创建");
  EXPECT_EQ(made.createdAt, made.updatedAt);
  EXPECT_EQ((*stored)[2].tags, std::vector<std::string>{"代理环境"});
  EXPECT_TRUE((*stored)[2].hasProxyPassword);
  for (const auto& id : written->ids) {
    auto dir = workspace_ / "profiles" / id;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    // The mask drops special mode bits and compares only the read, write and execute bits, which
    // must be 0700.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(ProfilesFromProxiesWriteTest, AFolderThatCannotBeMadeTakesTheEarlierOnesAway) {
  std::vector<BrowserProfile> before{named_profile("e1", "一号")};
  ASSERT_TRUE(profiles::write_profile_store(workspace_, before));
  const auto bytes_before = [&] {
    std::ifstream in(workspace_ / "profiles.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::vector<ProxyRecord> pool{pool_proxy("p1", "A"), pool_proxy("p2", "B"), pool_proxy("p3", "C")};
  auto p = plan(before, pool);
  ASSERT_TRUE(p) << p.error();
  fs::create_directories(workspace_ / "profiles");
  // A plain file occupies the path of the second id, so the first folder can be made and the
  // second cannot. This relies on the writer using ids in row order.
  std::ofstream(workspace_ / "profiles" / "00000000-0000-4000-8000-000000000002") << "not a folder";
  auto written = write_profiles_from_proxies(workspace_, before, pool, p->rows);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("无法创建按代理生成的隔离目录：")) << written.error();
  EXPECT_FALSE(fs::exists(workspace_ / "profiles" / "00000000-0000-4000-8000-000000000001"));
  EXPECT_FALSE(fs::exists(workspace_ / "profiles" / "00000000-0000-4000-8000-000000000003"));
  std::ifstream in(workspace_ / "profiles.json", std::ios::binary);
  // Comparing bytes, not parsed profiles, shows that the file was not even rewritten with equal
  // content.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes_before);
}

}  // namespace
}  // namespace dovevid::proxy_assignment
