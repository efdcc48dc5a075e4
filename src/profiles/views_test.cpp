/*
 * Exercises how stored profiles become views that say whether each one may launch, and why not.
 * The first test sorts profiles and feeds invented proxy facts through the blocker rules. The
 * second compares the proxy identity and exit recorded at launch with those now confirmed, then
 * uses the resulting proof to hold back stopped profiles. The last classifies re-adopted browsers
 * against their launch record and lists a temporary workspace from disk. Expected messages are
 * compared word for word, so a change of wording or of rule order shows up here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "browser/labeled_digests.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "profiles/views.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::profiles;
namespace fs = std::filesystem;

namespace {

// Passes every proxy rule: checked one hour ago, over the route still in use, with the seen exit
// equal to the confirmed one. The tests copy it and spoil one field at a time, so the blocker they
// get comes from that field.
ProxyRecordFacts ready_proxy(std::string id, std::string exit) {
  ProxyRecordFacts r;
  r.id = std::move(id);
  r.status = "online";
  r.exitIp = exit;
  r.confirmedExitIp = exit;
  r.lastCheckTransport = "upstream-direct-v1";
  r.currentTransport = "upstream-direct-v1";
  r.lastCheckedAt = format_rfc3339(now_utc() - std::chrono::hours(1));
  return r;
}

// Builds the view of a single profile and turns an absent blocker into "ready", so one string
// comparison covers both outcomes. Passing false for `edge` adds a missing browser as a competing,
// lower-ranked blocker.
std::string blocker_of(const BrowserProfile& p, const std::vector<ProxyRecordFacts>& proxies, bool edge = true) {
  auto views = build_profile_views({p}, proxies, edge, now_utc());
  return views[0].launchBlocker.value_or("ready");
}

}  // namespace

TEST(ProfileViews, OrderTiesAndBaseBlockers) {
  std::vector<BrowserProfile> list = {test::sample_profile("b"), test::sample_profile("a"), test::sample_profile("c"),
                                      test::sample_profile("d")};
  // The favourite leads in spite of the oldest date, "d" follows as the newest, and "a" and "b"
  // share a time and fall back to id order, which gives "cdab".
  list[2].favorite = true;
  list[2].updatedAt = "2020-01-01T00:00:00+00:00";
  list[3].updatedAt = "2030-01-01T00:00:00+00:00";
  sort_profiles_for_views(list);
  EXPECT_EQ(list[0].id + list[1].id + list[2].id + list[3].id, "cdab");

  // Times of mixed precision and offset order by their instant ("…05.5Z" is the later one although it sorts
  // first as text); equal instants in two forms tie by id; an unreadable time goes last.
  std::vector<BrowserProfile> mixed = {test::sample_profile("w"), test::sample_profile("x"),
                                       test::sample_profile("y"), test::sample_profile("z"),
                                       test::sample_profile("v")};
  mixed[0].updatedAt = "2026-01-01T00:00:05Z";
  mixed[1].updatedAt = "2026-01-01T00:00:05.5Z";
  // 08:00:05 at +08:00 is 00:00:05Z, the same instant as "w", so the id decides and "w" comes
  // before "y".
  mixed[2].updatedAt = "2026-01-01T08:00:05.000+08:00";
  mixed[3].updatedAt = "2026-01-01T00:00:04.999999999+00:00";
  mixed[4].updatedAt = "not a time";
  sort_profiles_for_views(mixed);
  std::string got;
  for (const auto& p : mixed) got += p.id;
  EXPECT_EQ(got, "xwyzv");

  using P = BrowserProfile;
  P paused = test::sample_profile("p");
  paused.launchPaused = true;
  // Edge is reported missing here and in the next case too, so these also prove that the pause and
  // the direct-connection guard outrank the missing browser.
  EXPECT_EQ(blocker_of(paused, {}, false), "环境已暂停，请先恢复后再启动");
  P guarded = test::sample_profile("g");
  guarded.requireProxy = true;
  EXPECT_EQ(blocker_of(guarded, {}, false), "已启用禁止直连保护，请先配置代理后再启动");
  EXPECT_EQ(blocker_of(test::sample_profile("e"), {}, false), "未找到 Microsoft Edge");
  EXPECT_EQ(blocker_of(test::sample_profile("e"), {}), "ready");
  P manual = test::sample_profile("m");
  manual.proxyMode = "socks5";
  // A host without a usable port is as incomplete as no host at all.
  manual.proxyHost = "h";
  EXPECT_EQ(blocker_of(manual, {}), "手动代理配置不完整");
  P bound = test::sample_profile("x");
  bound.proxyId = "px";
  EXPECT_EQ(blocker_of(bound, {}), "绑定的代理已不存在");
  auto proxy = ready_proxy("px", "203.0.113.5");
  EXPECT_EQ(blocker_of(bound, {proxy}), "ready");
  auto disabled = proxy;
  disabled.enabled = false;
  // Disabled and expired at once: the disabled message has to win.
  disabled.expiresOn = "2000-01-01";
  EXPECT_EQ(blocker_of(bound, {disabled}), "绑定的代理已停用");
  auto expired = proxy;
  expired.expiresOn = "2000-01-01";
  EXPECT_EQ(blocker_of(bound, {expired}), "绑定的代理已到期");
  auto checking = proxy;
  checking.checking = true;
  EXPECT_EQ(blocker_of(bound, {checking}), "绑定代理正在检测，请等待检测完成后再启动");
  auto moved = proxy;
  moved.exitIp = "203.0.113.6";
  EXPECT_EQ(blocker_of(bound, {moved}), "代理出口 IP 已变化，须在代理中心确认后才能启动");
  auto stale = proxy;
  // 25 hours is past the 24-hour window, while the one-hour-old check of `ready_proxy` is within
  // it.
  stale.lastCheckedAt = format_rfc3339(now_utc() - std::chrono::hours(25));
  EXPECT_EQ(blocker_of(bound, {stale}), "代理需重新检测（24 小时有效）");
  auto rerouted = proxy;
  // The check is only an hour old, but it went over another route than the one now in use, so it
  // counts for nothing and the message is the same as for an old check.
  rerouted.currentTransport = "browser-loopback-gateway-v1";
  EXPECT_EQ(blocker_of(bound, {rerouted}), "代理需重新检测（24 小时有效）");
  auto no_exit = proxy;
  // Without a seen exit there is no change to report, so the rule reached is the one on the
  // confirmed exit. Text that is not an address fails it, and the index built from the same pair
  // gets no entry either.
  no_exit.exitIp.reset();
  no_exit.confirmedExitIp = "not-an-address";
  EXPECT_EQ(blocker_of(bound, {no_exit}), "绑定代理缺少已确认出口，请重新检测");
  EXPECT_TRUE(index_confirmed_exits({bound}, {no_exit}).empty());
}

TEST(ProfileViews, ProxyRuntimeStateAndExitIsolationOverBindings) {
  BrowserProfile bound = test::sample_profile("a");
  // The binding is upper case and the record id lower case; the index must still join them. Its
  // entries are keyed by profile id, hence the lookup of "a".
  bound.proxyId = "PX";
  const auto index = index_confirmed_exits({bound}, {ready_proxy("px", "203.0.113.5")});
  ASSERT_EQ(index.size(), 1u);
  const ConfirmedExit& entry = index.at("a");
  EXPECT_EQ(entry.confirmedProxyExitSha256, browser::confirmed_proxy_exit_digest(*browser::parse_ip_address("203.0.113.5")));
  // Copies the digests from the real index entry when asked to, so a binding made with both flags
  // matches that entry exactly.
  auto binding = [&](std::uint32_t version, bool pool, bool id, bool exit, std::string mode = "none") {
    LeaseBindingFacts b;
    b.formatVersion = version;
    b.managedProxyPool = pool;
    b.proxyMode = std::move(mode);
    if (id) b.managedProxyIdSha256 = entry.managedProxyIdSha256;
    if (exit) b.confirmedProxyExitSha256 = entry.confirmedProxyExitSha256;
    return std::optional<LeaseBindingFacts>(b);
  };
  struct Case {
    std::optional<LeaseBindingFacts> binding;
    bool with_entry;
    std::string expected;  // state word or message
    bool unproven;
  };
  // Complete like a verified binding, but its proxy digest differs from the entry's, as when the
  // profile was bound to another proxy after launch.
  auto other = binding(3, true, true, true);
  other->managedProxyIdSha256 = std::string(64, 'A');
  // Each row gives the launch binding, whether the profile now has a confirmed exit, the expected
  // word or error, and whether isolation stays unproven. Versions 1 and 2 never reach
  // "managed-verified", even with an entry present. Version 3 needs both digests: one alone is an
  // error. Errors leave `unproven` false because the check itself fails, whereas an older or
  // changed assignment passes but marks the proof as incomplete.
  const Case cases[] = {
      {std::nullopt, true, "unverifiable", true},
      {binding(1, false, false, false), false, "not-managed", false},
      {binding(1, false, false, false, "http"), false, "managed-previous-lease", true},
      {binding(1, false, false, false), true, "managed-previous-lease", true},
      {binding(2, false, false, false), false, "not-managed", false},
      {binding(2, true, false, false), false, "managed-previous-lease", true},
      {binding(2, false, false, false), true, "managed-previous-lease", true},
      {binding(3, true, true, false), true, "运行中代理环境的出口隔离证明不完整", false},
      {binding(3, true, false, true), true, "运行中代理环境的代理身份绑定不完整", false},
      {binding(3, true, true, true), false, "managed-assignment-changed", true},
      {binding(3, true, true, true), true, "managed-verified", false},
      {other, true, "managed-assignment-changed", true},
      {binding(3, false, false, false), true, "managed-assignment-changed", true},
      {binding(3, false, false, false), false, "not-managed", false},
      {binding(4, false, false, false), false, "运行中代理环境的启动绑定版本无效", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto state = classify_proxy_runtime_state(c.binding, c.with_entry ? &entry : nullptr);
    EXPECT_EQ(state ? std::string(proxy_runtime_state_word(*state)) : state.error(), c.expected) << "row " << i;
    ExitIsolationProof proof;
    // An empty index stands for the null entry given to the classifier, so both functions judge
    // the same situation and must agree on success or failure.
    ConfirmedExitIndex used = c.with_entry ? index : ConfirmedExitIndex{};
    auto checked = check_running_exit_isolation("a", c.binding, used, proof);
    EXPECT_EQ(checked.has_value(), state.has_value()) << "row " << i;
    EXPECT_EQ(proof.unproven, c.unproven) << "row " << i;
  }
  // Two verified browsers on one exit fail; one blocks the stopped profile that wants the same exit.
  std::vector<RuntimeObservation> two = {{"a", false, {}, binding(3, true, true, true), std::nullopt, false},
                                         {"b", false, {}, binding(3, true, true, true), std::nullopt, false}};
  ConfirmedExitIndex both = index;
  // Sharing one entry gives both profiles the same confirmed exit, which is the collision under
  // test.
  both["b"] = entry;
  EXPECT_EQ(verify_running_exit_isolation(two, both).error(),
            "运行中环境已存在重复代理确认出口，请先停止冲突环境并运行隔离诊断");
  // Only "a" is running now, so the proof holds its exit and "b" is free to be the stopped profile
  // that wants it.
  auto proof = *verify_running_exit_isolation({two[0]}, both);
  ProfileView stopped;
  stopped.profile = test::sample_profile("b");
  ProfileView earlier = stopped;
  // A view that already has a blocker must keep it: the exit conflict is added only where nothing
  // else stops the launch.
  earlier.block("环境已暂停，请先恢复后再启动");
  std::vector<ProfileView> views = {stopped, earlier};
  apply_exit_conflict_blockers(views, both, proof);
  EXPECT_EQ(*views[0].launchBlocker, "代理确认出口已被另一个运行中或本批环境占用，请停止冲突环境或更换代理后重试");
  EXPECT_EQ(*views[1].launchBlocker, "环境已暂停，请先恢复后再启动");
  // The wanted exit is also taken, yet the message is about missing proof, so that test comes
  // before the search for a duplicate.
  proof.unproven = true;
  EXPECT_EQ(check_confirmed_exit_isolation(entry.confirmedProxyExitSha256, proof).error(),
            "运行中代理环境缺少出口隔离证明，请先安全停止并重新启动该环境");
}

TEST(ProfileViews, RecoveryClassificationAndTheListing) {
  dovevid::testing::TempHome home;
  const fs::path w = home.root() / "w";
  fs::create_directories(w);
  BrowserProfile p = test::sample_profile("r1");
  p.proxyMode = "http";
  p.proxyHost = "h.test";
  p.proxyPort = 8080;
  // The directory must exist before its digest is taken, and the classifier refuses a missing one
  // further down.
  auto dir = profile_data_dir(w, "r1", true);
  ASSERT_TRUE(dir) << dir.error();
  LeaseBindingFacts audit;
  audit.dataDirectorySha256 = browser::data_directory_digest(*dir);
  // The record is computed from the same host, port and mode as the profile, so its route agrees
  // until one side is changed.
  audit.proxyRouteSha256 = browser::proxy_route_digest("http", "h.test", 8080, true);
  audit.proxyMode = "http";
  audit.authenticatedProxy = true;
  // Captures the profile by reference, so the later change of host is seen by the next call.
  auto word = [&](bool readopted, std::optional<LeaseBindingFacts> a) {
    auto s = classify_runtime_recovery_state(p, *dir, readopted, a);
    return s ? std::string(recovery_state_word(*s)) : s.error();
  };
  // A browser that was not re-adopted is "live" without any launch record; only re-adopted ones
  // have to be proved.
  EXPECT_EQ(word(false, std::nullopt), "live");
  EXPECT_EQ(word(true, std::nullopt), "recovered-unverifiable");
  EXPECT_EQ(word(true, audit), "recovered-proxy-restart-required");
  audit.authenticatedProxy = false;
  // The login flag is an input of the route digest, so flag and digest must change together or the
  // route would no longer match.
  audit.proxyRouteSha256 = browser::proxy_route_digest("http", "h.test", 8080, false);
  EXPECT_EQ(word(true, audit), "recovered-verified");
  // The profile now names another host than the launch record, so the route digests differ and the
  // recovered browser cannot be verified.
  p.proxyHost = "other.test";
  EXPECT_EQ(word(true, audit), "recovered-unverifiable");
  // Even a browser that was not re-adopted fails when its data directory is gone.
  EXPECT_EQ(classify_runtime_recovery_state(p, w / "profiles" / "none", false, std::nullopt).error(), "环境数据目录缺失");

  // The listing with the stand-ins: no Edge, and any evidence file blocks every stopped profile.
  ASSERT_TRUE(write_profile_store(w, {test::sample_profile("e1")}));
  RuntimeState state;
  auto views = list_profile_views(w, state);
  ASSERT_TRUE(views) << views.error();
  EXPECT_EQ(*(*views)[0].launchBlocker, "未找到 Microsoft Edge");
  Json shown = to_json((*views)[0]);
  EXPECT_EQ(shown.at("runtimeRecoveryState"), "stopped");
  EXPECT_EQ(shown.at("proxyRuntimeState"), "inactive");
  EXPECT_FALSE(shown.at("launchReady").get<bool>());
  // The profile and the missing Edge are as before, so the new message shows that the evidence
  // blocker outranks the browser one.
  fs::create_directories(w / "recovered-proxy-stop-evidence");
  dovevid::testing::write_file(w / "recovered-proxy-stop-evidence" / "note.txt", "x");
  views = list_profile_views(w, state);
  ASSERT_TRUE(views);
  EXPECT_EQ(*(*views)[0].launchBlocker, "恢复代理安全停止证据损坏或无法确认；已阻止启动，请运行系统诊断并人工复核");

  // A manual proxy is checked live before a launch, never skipped.
  BrowserProfile manual = test::sample_profile("m");
  manual.proxyMode = "socks5";
  manual.proxyHost = "h";
  // Port 0 is refused on its form alone, with an error that differs from a failed check.
  manual.proxyPort = 0;
  EXPECT_EQ(check_manual_proxy_before_launch(manual, std::nullopt).error(), "手动代理配置不完整，已拒绝启动且未回退直连");
  manual.proxyPort = 1080;
  // Only the start of the message is compared, since the rest depends on why the check failed;
  // `rfind` from position 0 is a starts-with test.
  EXPECT_EQ(check_manual_proxy_before_launch(manual, std::nullopt).error().rfind("启动前代理检测失败：", 0), 0u);
  // A profile without a manual proxy succeeds with an empty result, which differs from an error:
  // there was nothing to check.
  EXPECT_FALSE(*check_manual_proxy_before_launch(test::sample_profile("n"), std::nullopt));
}
