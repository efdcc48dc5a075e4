/*
 * Drives the assignment planner, the profile store and the launch gates with made-up proxies and
 * profiles, and records what it sees as flags in one findings struct that the scenarios share by
 * reference. A wrong answer only leaves its flag false, while an operation that fails ends the run
 * through TRY. The scenarios run in a fixed order over one clock reading, and the runtime guard
 * scenario is called from inside the conflict scenario, whose fixtures it borrows. The outer run
 * owns the folder: it creates it, runs the scenarios, removes it and only then looks at the
 * outcome. One key list feeds both the JSON report and the check that refuses to publish a report
 * with a false flag.
 */
#include "proxy_assignment/replacement_smoke.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "browser/labeled_digests.hpp"
#include "cli/cli.hpp"
#include "platform/files.hpp"
#include "platform/tree.hpp"
#include "profiles/bulk_commands.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/views.hpp"
#include "proxies/proxy_store.hpp"
#include "proxy_assignment/operations.hpp"

namespace dovevid::proxy_assignment {

namespace fs = std::filesystem;
using profiles::BrowserProfile;
using proxies::ProxyRecord;

namespace {

// An address from a range reserved for documentation. Both conflict proxies report it, and the
// serialized audit and launch preview are searched for it to prove that it does not appear there.
constexpr std::string_view kConflictExit = "203.0.113.20";
constexpr std::string_view kRunningExecutable = "runtime-smoke.exe";
// Stand-ins for the binding digests the scenarios do not look at (data folder and route).
constexpr std::string_view kPlaceholderDirectoryDigest =
    "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A";
constexpr std::string_view kPlaceholderRouteDigest = "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5";
// The launch gate's error and each preview row's reason are compared with this whole text, so a
// change to the wording on either side must be made on the other as well.
constexpr std::string_view kExitTaken = "代理确认出口已被另一个运行中或本批环境占用，请停止冲突环境或更换代理后重试";
// Expected when the proof itself is lacking, as opposed to an exit known to be taken; the checks
// tell the two refusals apart by text alone.
constexpr std::string_view kUnprovenExit = "运行中代理环境缺少出口隔离证明，请先安全停止并重新启动该环境";
constexpr std::string_view kDriftBlocker = "运行中代理配置与启动证明不一致，请安全停止后重新启动";
constexpr std::string_view kPreviousLeaseBlocker = "运行中代理租约版本较旧，无法确认当前代理记录，请安全停止后重新启动";

// The random part keeps ids from repeating between runs, and the readable prefix shows a fixture's
// role when an id turns up in a failure.
std::string fixture_id(std::string_view prefix) { return std::string(prefix) + new_uuid_v4(); }

// One instant in two forms: `now` for arithmetic such as the age of a check, `stamp` for the
// stored text fields. Reading it once keeps the fixtures' times consistent with each other.
struct Clock {
  UtcTime now;
  std::string stamp;
};

// The .invalid top-level domain is reserved and never resolves, so a fixture host cannot name a
// real machine.
std::string host_for(std::string_view kind) { return std::string(kind) + ".replacement-smoke.invalid"; }

// Common base of the healthy and stale proxies. Status, latency, check time, exits and the
// assigned count are left for those two to fill in. The limit of 2 is what the slot counts in the
// scenarios are worked out from.
ProxyRecord fixture_proxy(const Clock& clock, std::string id, std::string_view host_kind) {
  ProxyRecord r;
  r.id = std::move(id);
  r.name = "验证线路";
  r.provider = "runtime-smoke";
  r.country = "US";
  r.assignment_limit = 2;
  r.enabled = true;
  r.proxy_mode = "http";
  r.host = host_for(host_kind);
  r.port = 8080;
  r.last_check_transport = std::string(proxies::kTransportDirect);
  r.created_at = clock.stamp;
  r.updated_at = clock.stamp;
  return r;
}

// Online and checked one hour ago. Passing nullopt as the exit gives a proxy that works but has no
// confirmed exit, which the capacity policy accepts and the unique-exit policy must leave out.
ProxyRecord healthy_proxy(const Clock& clock, std::string id, std::string_view host_kind, std::uint64_t latency,
                          std::optional<std::string> exit, std::uint64_t assigned) {
  ProxyRecord r = fixture_proxy(clock, std::move(id), host_kind);
  r.status = "online";
  r.latency_ms = latency;
  r.last_checked_at = format_rfc3339(clock.now - std::chrono::hours(1));
  // Copies the exit before the next line moves it away; swapping the two lines would leave this
  // field with a moved-from value.
  r.exit_ip = exit;
  r.confirmed_exit_ip = std::move(exit);
  r.assigned_profiles = assigned;
  return r;
}

// Marked stale with its last check 25 hours back, against one hour for a healthy proxy, and with
// no exit recorded. It stands for the unavailable proxy that a replacement plan has to move a
// profile away from.
ProxyRecord stale_proxy(const Clock& clock, std::string id, std::string_view host_kind, std::uint64_t assigned) {
  ProxyRecord r = fixture_proxy(clock, std::move(id), host_kind);
  r.status = "stale";
  r.latency_ms = 250;
  r.last_checked_at = format_rfc3339(clock.now - std::chrono::hours(25));
  r.assigned_profiles = assigned;
  return r;
}

// Takes the id and host from the record and repeats the mode and port that fixture_proxy sets, so
// the profile's own route fields agree with the pool record it is bound to.
BrowserProfile bound_profile(const Clock& clock, std::string id, std::string name, const ProxyRecord& proxy) {
  BrowserProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.group = "运行验证";
  p.color = "#216e5c";
  p.locale = "zh-CN";
  p.startUrl = "https://start.replacement-smoke.invalid/";
  p.proxyId = proxy.id;
  p.proxyMode = "http";
  p.proxyHost = proxy.host;
  p.proxyPort = 8080;
  p.createdAt = clock.stamp;
  p.updatedAt = clock.stamp;
  return p;
}

// Has no proxyId and mode "none", which makes it a candidate for the fill mode rather than for a
// replacement.
BrowserProfile unbound_profile(const Clock& clock, std::string id, std::string name) {
  BrowserProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.group = "运行验证";
  p.color = "#216e5c";
  p.locale = "zh-CN";
  p.startUrl = "https://start.replacement-smoke.invalid/";
  p.proxyMode = "none";
  p.proxyHost = "127.0.0.1";
  p.createdAt = clock.stamp;
  p.updatedAt = clock.stamp;
  return p;
}

// Marks the credentials of the whole pool as ready, so missing credentials never decide a plan
// here. The set is keyed by lower-cased id, hence the conversion.
CredentialReadySet all_ready(const std::vector<ProxyRecord>& pool) {
  CredentialReadySet ready;
  for (const auto& r : pool) ready.insert(ascii_lower(r.id));
  return ready;
}

// Matches a part of the text, so a blocker may carry other words around the searched phrase.
bool has_blocker_containing(const ProxyAssignmentPreview& plan, std::string_view text) {
  return std::any_of(plan.blockers.begin(), plan.blockers.end(),
                     [&](const std::string& b) { return b.find(text) != std::string::npos; });
}

bool pairs_name(const ProxyAssignmentPreview& plan, const std::string& proxy_id) {
  return std::any_of(plan.pairs.begin(), plan.pairs.end(),
                     [&](const ProxyAssignmentPair& pair) { return pair.proxyId == proxy_id; });
}

// The pointer leads into `list`, so it is good only while that vector lives and is not changed.
// Null means that no profile has the id.
const BrowserProfile* find_profile(const std::vector<BrowserProfile>& list, const std::string& id) {
  for (const auto& p : list)
    if (p.id == id) return &p;
  return nullptr;
}

// Makes a single level, so the parent must exist, and a file or folder already at that path is a
// failure too. The caller's message replaces the system error.
Status make_subfolder(const fs::path& dir, std::string_view message) {
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(std::string(message));
  return ok();
}

// Each call carries a fresh request id and treats the pool's credentials as ready, so a scenario
// only varies the profiles, the pool, the mode and the policy.
Result<ProxyAssignmentPreview> plan(const std::vector<BrowserProfile>& profiles, const std::vector<ProxyRecord>& pool,
                                    const std::vector<std::string>& ids, ProxyAssignmentMode mode,
                                    ProxyAssignmentPolicy policy) {
  return plan_proxy_assignments(profiles, pool, all_ready(pool), ids, new_uuid_v4(), {mode, policy});
}

// Scenarios A and B: replacement plans, then the write that fails on a blocked recovery copy and the one
// that succeeds.
Status run_replacement_scenarios(const fs::path& dir, const Clock& clock, ReplacementSmokeFindings& f) {
  // The old proxy counts this one profile as assigned; the new one has none and is the only
  // healthy proxy in the pool.
  const ProxyRecord old_proxy = stale_proxy(clock, fixture_id("old-"), "old", 1);
  const ProxyRecord new_proxy = healthy_proxy(clock, fixture_id("new-"), "new", 25, std::nullopt, 0);
  const std::vector<ProxyRecord> pool{old_proxy, new_proxy};
  const BrowserProfile profile = bound_profile(clock, fixture_id("profile-"), "代理替换运行验证", old_proxy);
  const std::vector<std::string> ids{profile.id};
  using Mode = ProxyAssignmentMode;
  using Policy = ProxyAssignmentPolicy;

  const auto a1 = TRY(plan({profile}, pool, ids, Mode::ReplaceUnavailable, Policy::CapacityBalanced));
  // The two slots come from the new proxy alone: its limit of 2 less 0 assigned. The stale proxy
  // adds none, although it has one place left by its own limit.
  f.replacementPlanVerified = a1.assignable == 1 && a1.replacedProfiles == 1 && a1.availableProxySlots == 2 &&
                              !a1.pairs.empty() && a1.pairs.front().proxyId == new_proxy.id &&
                              a1.pairs.front().replacesExisting;
  f.capacityBound = a1.unassignedProfiles == 0 && a1.availableProxies == 1 && a1.availableProxySlots == 2;

  // Same profile and pool in the fill mode: the profile already has a proxy, so nothing may be
  // assigned and the blocker must say so. The token must differ from the one for the replacement
  // plan.
  const auto a2 = TRY(plan({profile}, pool, ids, Mode::FillUnassigned, Policy::CapacityBalanced));
  f.modeBound = a2.assignable == 0 && a2.previewToken != a1.previewToken && has_blocker_containing(a2, "已配置代理");

  // Keeps the id, so the same request list still finds the profile, now bound to the healthy
  // proxy. Replacing a proxy that still works must be refused.
  const BrowserProfile on_new = bound_profile(clock, profile.id, profile.name, new_proxy);
  const auto a3 = TRY(plan({on_new}, pool, ids, Mode::ReplaceUnavailable, Policy::CapacityBalanced));
  f.healthyBindingRejected = a3.assignable == 0 && has_blocker_containing(a3, "当前代理仍可用");

  // Dropping only the pool id leaves mode, host and port in place, which is how a proxy entered by
  // hand looks. The replacement mode must not touch such a profile.
  BrowserProfile manual = profile;
  manual.proxyId.reset();
  const auto a4 = TRY(plan({manual}, pool, ids, Mode::ReplaceUnavailable, Policy::CapacityBalanced));
  f.manualBindingRejected = a4.assignable == 0 && has_blocker_containing(a4, "不是代理池绑定环境");

  // Scenario B: a folder where the recovery copy goes makes the store write fail before anything changes.
  TRY(profiles::write_profile_store(dir, {profile}));
  // The store write just above must have left this file behind: if it is absent, the unlink fails
  // and the run ends. With a folder in its place the next write cannot put its recovery copy
  // there.
  const fs::path copy = dir / "profiles.last-good.json";
  if (::unlink(copy.c_str()) != 0) return fail(std::string("无法准备代理替换持久化故障夹具"));
  if (::mkdir(copy.c_str(), 0700) != 0) return fail(std::string("无法创建代理替换持久化故障夹具"));
  // Failure is the wanted outcome here, so the result is kept as a flag; TRY would end the run at
  // this point.
  const bool failed_write = !apply_proxy_assignments(dir, {profile}, pool, a1).has_value();
  const auto kept = TRY(profiles::read_profile_store(dir));
  // The failed call alone proves little, so the file is read again: it must still hold the one
  // profile on its old proxy.
  f.persistenceFailurePreservedOriginal =
      failed_write && kept.size() == 1 && kept.front().proxyId == std::optional<std::string>(old_proxy.id);
  // The obstacle must go before the retry. rmdir removes only an empty folder, so this also fails
  // if something was left inside it.
  if (::rmdir(copy.c_str()) != 0) return fail(std::string("无法清理代理替换持久化故障夹具"));
  // Same profile, pool and plan as the failed call. Only the blocking folder has changed, so
  // success here shows that the folder caused the earlier failure.
  const auto applied = TRY(apply_proxy_assignments(dir, {profile}, pool, a1));
  // Looks at the profiles as read back from disk. The host must have followed the proxy id, since
  // a new id with the old host would leave the profile on the wrong route.
  f.persistedBindingVerified = applied.profiles.size() == 1 &&
                               applied.profiles.front().proxyId == std::optional<std::string>(new_proxy.id) &&
                               applied.profiles.front().proxyHost == new_proxy.host && !applied.profiles.front().running;
  return ok();
}

// Scenario C: the unique-exit policy takes only proxies whose confirmed exit nobody else has.
Status run_unique_exit_scenario(const fs::path& root, const Clock& clock, ReplacementSmokeFindings& f) {
  const fs::path dir = root / "unique-exit";
  TRY(make_subfolder(dir, "无法创建独立出口冒烟隔离目录"));
  // The latencies are chosen against the policy: the occupied proxy (1 ms) and the unconfirmed one
  // (2 ms) are the fastest, so a choice by speed alone would take them. Fast and slow share exit
  // .10, and distinct has .11 to itself.
  const ProxyRecord occupied = healthy_proxy(clock, fixture_id("occupied-"), "occupied", 1, "203.0.113.12", 1);
  const ProxyRecord unconfirmed = healthy_proxy(clock, fixture_id("unconfirmed-"), "unconfirmed", 2, std::nullopt, 0);
  const ProxyRecord fast = healthy_proxy(clock, fixture_id("duplicate-fast-"), "fast", 10, "203.0.113.10", 0);
  const ProxyRecord slow = healthy_proxy(clock, fixture_id("duplicate-slow-"), "slow", 20, "203.0.113.10", 0);
  const ProxyRecord distinct = healthy_proxy(clock, fixture_id("distinct-"), "distinct", 30, "203.0.113.11", 0);
  const std::vector<ProxyRecord> pool{occupied, unconfirmed, fast, slow, distinct};
  // The third profile is not requested. It is there to hold exit .12, which makes its proxy
  // unusable for the other two.
  const std::vector<BrowserProfile> profiles{
      unbound_profile(clock, fixture_id("first-"), "独立出口验证一"),
      unbound_profile(clock, fixture_id("second-"), "独立出口验证二"),
      bound_profile(clock, fixture_id("occupied-profile-"), "已占用出口验证", occupied),
  };
  const std::vector<std::string> ids{profiles[0].id, profiles[1].id};

  const auto c1 = TRY(plan(profiles, pool, ids, ProxyAssignmentMode::FillUnassigned,
                           ProxyAssignmentPolicy::UniqueConfirmedExit));
  // Differs from the first plan only in the policy, to show that the policy is part of what the
  // token and the returned strategy reflect.
  const auto c2 =
      TRY(plan(profiles, pool, ids, ProxyAssignmentMode::FillUnassigned, ProxyAssignmentPolicy::CapacityBalanced));
  TRY(profiles::write_profile_store(dir, profiles));
  const auto applied = TRY(apply_proxy_assignments(dir, profiles, pool, c1));
  const BrowserProfile* first = find_profile(applied.profiles, ids[0]);
  const BrowserProfile* second = find_profile(applied.profiles, ids[1]);
  // Two slots, not four: fast and distinct each have room for two profiles, but under this policy
  // an exit serves one. Two requested profiles therefore use up exits .10 and .11, and both must
  // be bound when read back.
  f.uniqueExitPolicyVerified = !c1.pairs.empty() && c1.assignable == 2 && c1.availableProxies == 2 &&
                               c1.availableProxySlots == 2 && applied.receipts.size() == 2 && first &&
                               first->proxyId && second && second->proxyId;
  // Of two proxies with the same exit only one may be handed out, and it must be the quicker one,
  // 10 ms against 20 ms.
  f.duplicateExitRejected = pairs_name(c1, fast.id) && !pairs_name(c1, slow.id);
  f.occupiedExitRejected = !pairs_name(c1, occupied.id);
  f.unconfirmedExitRejected = !pairs_name(c1, unconfirmed.id);
  f.policyBound = c2.previewToken != c1.previewToken && c2.strategy.policy == ProxyAssignmentPolicy::CapacityBalanced;
  return ok();
}

// Converts a pool record into the form the profile code reads, so the gates work from the same
// fixtures as the planner.
profiles::ProxyRecordFacts facts_of(const ProxyRecord& r) {
  profiles::ProxyRecordFacts f;
  f.id = r.id;
  f.enabled = r.enabled;
  f.expiresOn = r.expires_on;
  f.status = r.status;
  f.exitIp = r.exit_ip;
  f.confirmedExitIp = r.confirmed_exit_ip;
  f.lastCheckTransport = r.last_check_transport;
  f.lastCheckedAt = r.last_checked_at;
  // Set only when a route can be worked out for the record; otherwise the field keeps its default.
  if (auto route = proxies::proxy_check_transport(r)) f.currentTransport = std::string(*route);
  return f;
}

// Builds a lease in the form that names its proxy. It holds a digest of the proxy id, not the id
// itself, so the caller can vary the proxy and the exit separately.
profiles::LeaseBindingFacts current_lease(const std::string& proxy_id, const std::string& exit_digest) {
  profiles::LeaseBindingFacts b;
  b.formatVersion = 3;
  b.dataDirectorySha256 = std::string(kPlaceholderDirectoryDigest);
  b.proxyRouteSha256 = std::string(kPlaceholderRouteDigest);
  b.proxyMode = "http";
  b.managedProxyPool = true;
  b.managedProxyIdSha256 = browser::managed_proxy_id_digest(proxy_id);
  b.confirmedProxyExitSha256 = exit_digest;
  return b;
}

// The process identity is invented and no browser is started; the proofs are fed this observation
// directly.
profiles::RuntimeObservation running_observation(const std::string& profile_id, profiles::LeaseBindingFacts binding) {
  profiles::RuntimeObservation o;
  o.profileId = profile_id;
  o.root = browser::ProcessIdentity{4242, 1, std::string(kRunningExecutable)};
  o.binding = std::move(binding);
  return o;
}

// Scenario E: the launch gate, the bulk launch preview, the exit isolation proofs and the runtime state
// projection, over scenario D's fixtures before its write.
Status run_runtime_guard_scenario(const Clock& clock, const std::vector<BrowserProfile>& conflict_profiles,
                                  const std::vector<ProxyRecord>& pool, const ProxyRecord& proxy_a,
                                  const ProxyRecord& proxy_b, ReplacementSmokeFindings& f) {
  // Gate and proofs compare digests of the exit, so the address is parsed first and only its
  // digest is passed on.
  const auto address = browser::parse_ip_address(kConflictExit);
  if (!address) return fail(std::string("代理出口启动门禁冒烟地址无效"));
  const std::string exit_digest = browser::confirmed_proxy_exit_digest(*address);
  std::vector<profiles::ProxyRecordFacts> facts;
  for (const auto& r : pool) facts.push_back(facts_of(r));
  // Maps a profile id to its confirmed exit. It describes the stored side, against which the
  // running leases below are compared.
  const profiles::ConfirmedExitIndex index = profiles::index_confirmed_exits(conflict_profiles, facts);
  // This profile is stored on proxy a, which is what makes a lease for a the matching one and a
  // lease for b the drifted one.
  const BrowserProfile& first = conflict_profiles.front();

  // 1. The exit is held by a running profile outside the batch.
  profiles::ExitIsolationProof held;
  held.exits.insert(exit_digest);
  const Status held_gate = profiles::check_confirmed_exit_isolation(exit_digest, held);
  // The order matters: views are built first, then marked with the held exit, and only then read
  // by the preview, which would otherwise not see the conflict.
  auto views = profiles::build_profile_views(conflict_profiles, facts, true, clock.now);
  profiles::apply_exit_conflict_blockers(views, index, held);
  std::map<std::string, std::string> exit_keys;
  for (const auto& [id, exit] : index) exit_keys[id] = exit.confirmedProxyExitSha256;
  std::vector<std::string> ids;
  for (const auto& p : conflict_profiles) ids.push_back(p.id);
  // Request id, creation time and expiry, the last being the bulk preview lifetime added to the
  // shared clock.
  const profiles::PreviewIdentity identity{
      new_uuid_v4(), clock.stamp, format_rfc3339(clock.now + std::chrono::seconds(profiles::kBulkPreviewSeconds))};
  const Json preview = TRY(profiles::build_bulk_launch_preview_core(views, ids, 1, exit_keys, identity, nullptr));
  auto preview_text = dump_json_compact(preview);
  if (!preview_text) return fail(std::string("代理出口启动门禁冒烟报告序列化失败"));
  // Starts from the presence of rows, because a loop over an empty list would otherwise count as
  // every row being blocked.
  bool rows_blocked = preview.contains("rows") && preview["rows"].is_array() && !preview["rows"].empty();
  if (rows_blocked)
    for (const auto& row : preview["rows"])
      rows_blocked = rows_blocked && row.value("launchable", true) == false && row["reason"].is_string() &&
                     row["reason"].get<std::string>() == kExitTaken;
  // Besides the refusals, the serialized preview may hold neither the exit's digest nor its
  // address, although the digests were passed in to build it.
  f.runtimeExitLaunchGuardVerified = !held_gate && held_gate.error() == kExitTaken && rows_blocked &&
                                     preview_text->find(exit_digest) == std::string::npos &&
                                     preview_text->find(kConflictExit) == std::string::npos;

  // 2. A running profile on proxy a with the current lease form is proven, with its exit recorded.
  const auto verified_lease = current_lease(proxy_a.id, exit_digest);
  // The lease's proxy digest matches the stored binding, so the proof must be complete and list
  // exactly this one exit.
  const auto proven = TRY(profiles::verify_running_exit_isolation({running_observation(first.id, verified_lease)}, index));
  f.runtimeProxyIdentityBound = !proven.unproven && proven.exits.size() == 1 && proven.exits.contains(exit_digest);

  // 3. The running binding names proxy b while the stored profile is on proxy a.
  const auto drifted_lease = current_lease(proxy_b.id, exit_digest);
  // Only the proxy digest differs from the proven lease; the exit digest is the same. An equal
  // exit must not be enough to prove the binding.
  const auto drifted = TRY(profiles::verify_running_exit_isolation({running_observation(first.id, drifted_lease)}, index));
  // Asks for the very exit the drifted profile claims. The refusal must name the missing proof,
  // not a taken exit.
  const Status drift_gate = profiles::check_confirmed_exit_isolation(exit_digest, drifted);
  f.runtimeProxyAssignmentDriftRejected = drifted.unproven && !drift_gate && drift_gate.error() == kUnprovenExit;

  // 4. A lease of the older form carries no proxy identity.
  profiles::LeaseBindingFacts older;
  // Has neither a proxy digest nor an exit digest set, so there is nothing to compare with the
  // index and the result must be unproven.
  older.formatVersion = 2;
  older.dataDirectorySha256 = std::string(kPlaceholderDirectoryDigest);
  older.proxyRouteSha256 = std::string(kPlaceholderRouteDigest);
  older.proxyMode = "http";
  older.managedProxyPool = true;
  const auto older_proof = TRY(profiles::verify_running_exit_isolation({running_observation(first.id, older)}, index));
  f.previousRuntimeLeaseUnverified = older_proof.unproven;

  // 5. The runtime proxy state of a running copy of the first profile, for each of the three leases.
  auto project = [&](const profiles::LeaseBindingFacts& lease) -> Result<profiles::ProfileView> {
    // Starts from a new view on each call, so the state and blocker written for one lease cannot
    // carry over to the next.
    profiles::ProfileView view;
    view.profile = first;
    view.profile.running = true;
    view.runtimeRecoveryState = profiles::ProfileRuntimeRecoveryState::Live;
    // The annotation works in place on a list, hence the list of one and the return of its
    // element.
    std::vector<profiles::ProfileView> one{view};
    TRY(profiles::annotate_proxy_runtime_states(one, {running_observation(first.id, lease)}, index));
    return one.front();
  };
  const auto as_verified = TRY(project(verified_lease));
  const auto as_drifted = TRY(project(drifted_lease));
  const auto as_older = TRY(project(older));
  f.runtimeProxyStateProjected = as_verified.proxyRuntimeState == profiles::ProxyRuntimeState::ManagedVerified;
  // A changed assignment must also stop the launch and give the exact advice to stop and restart,
  // not merely show a different state.
  f.runtimeProxyStateDriftActionable =
      as_drifted.proxyRuntimeState == profiles::ProxyRuntimeState::ManagedAssignmentChanged && !as_drifted.launchReady &&
      as_drifted.launchBlocker == std::optional<std::string>(kDriftBlocker);
  f.previousRuntimeStateActionable =
      as_older.proxyRuntimeState == profiles::ProxyRuntimeState::ManagedPreviousLease && !as_older.launchReady &&
      as_older.launchBlocker == std::optional<std::string>(kPreviousLeaseBlocker);

  // 6. Without any proof the gate refuses.
  profiles::ExitIsolationProof none;
  // No exit is recorded as taken here, so the refusal can come only from the unproven flag. An
  // empty set must not be read as a free exit.
  none.unproven = true;
  const Status empty_gate = profiles::check_confirmed_exit_isolation(exit_digest, none);
  f.unverifiedRuntimeFailClosed = !empty_gate && empty_gate.error() == kUnprovenExit;
  return ok();
}

// Scenario D: two profiles on two proxies with one confirmed exit; the audit, the repair plan and its write.
Status run_conflict_scenario(const fs::path& root, const Clock& clock, ReplacementSmokeFindings& f) {
  const fs::path dir = root / "exit-conflict-repair";
  TRY(make_subfolder(dir, "无法创建出口冲突修复冒烟隔离目录"));
  // Both proxies confirm the same exit and each already has its one profile, which gives a single
  // conflict group with two members.
  const ProxyRecord proxy_a =
      healthy_proxy(clock, fixture_id("conflict-proxy-a-"), "conflict-a", 10, std::string(kConflictExit), 1);
  const ProxyRecord proxy_b =
      healthy_proxy(clock, fixture_id("conflict-proxy-b-"), "conflict-b", 20, std::string(kConflictExit), 1);
  // The only proxy in the pool with another exit, and so the only place the repair can move a
  // profile to.
  const ProxyRecord proxy_new = healthy_proxy(clock, fixture_id("conflict-new-"), "conflict-new", 30, "203.0.113.21", 0);
  const std::vector<ProxyRecord> pool{proxy_a, proxy_b, proxy_new};
  const std::vector<BrowserProfile> profiles{
      bound_profile(clock, fixture_id("conflict-first-"), "冲突修复一", proxy_a),
      bound_profile(clock, fixture_id("conflict-second-"), "冲突修复二", proxy_b),
  };
  // Sorted for the comparison with the audit's batch ids. The plan below gets its own list in
  // profile order.
  std::vector<std::string> ids{profiles[0].id, profiles[1].id};
  std::sort(ids.begin(), ids.end());

  const auto report = TRY(scan_proxy_exit_conflicts(profiles, pool, new_uuid_v4()));
  const Json scanned = to_json(report);
  auto text = dump_json_compact(scanned);
  if (!text) return fail(std::string("代理出口冲突扫描冒烟报告序列化失败"));
  // Two stopped profiles on one exit make one group, and both fit into the first batch, so none
  // remain and there is no further page. The text must also be free of the exit address and of
  // both conflicting proxy ids.
  f.conflictAuditVerified =
      scanned["status"] == "verified" && scanned["profilesScanned"] == 2 && scanned["proxyPoolProfiles"] == 2 &&
      scanned["confirmedExitProfiles"] == 2 && scanned["unconfirmedExitProfiles"] == 0 &&
      scanned["conflictGroups"] == 1 && scanned["conflictProfiles"] == 2 && scanned["stoppedConflictProfiles"] == 2 &&
      scanned["runningConflictProfiles"] == 0 && report.batchProfileIds == ids &&
      scanned["remainingStoppedConflictProfiles"] == 0 && scanned["repairBatchReady"] == true &&
      scanned["hasMore"] == false && text->find(kConflictExit) == std::string::npos &&
      text->find(proxy_a.id) == std::string::npos && text->find(proxy_b.id) == std::string::npos;

  const std::vector<std::string> requested{profiles[0].id, profiles[1].id};
  // One move is enough to settle a group of two: one profile keeps its proxy and the other is
  // replaced, so 1 is assignable, 1 unchanged and none blocked.
  const auto d1 = TRY(plan(profiles, pool, requested, ProxyAssignmentMode::ResolveExitConflicts,
                           ProxyAssignmentPolicy::UniqueConfirmedExit));
  f.conflictRepairVerified = d1.assignable == 1 && d1.blocked == 0 && d1.unassignedProfiles == 0 &&
                             d1.replacedProfiles == 1 && d1.unchangedProfiles == 1;
  // The single pair must name the second profile, which means the first one keeps proxy a and the
  // exit.
  f.existingUniquePreserved = d1.pairs.size() == 1 && d1.pairs.front().profileId == profiles[1].id &&
                              d1.pairs.front().replacesExisting;

  // Works on the fixtures in memory and gets no folder. An operation that fails inside it ends
  // this scenario before the store is written.
  TRY(run_runtime_guard_scenario(clock, profiles, pool, proxy_a, proxy_b, f));

  TRY(profiles::write_profile_store(dir, profiles));
  const auto applied = TRY(apply_proxy_assignments(dir, profiles, pool, d1));
  // One receipt, for the moved profile only. The review then runs over both profiles as read back,
  // so it judges the stored result and not the plan.
  f.conflictPostWriteVerified =
      applied.receipts.size() == 1 && review_independent_exits(applied.profiles, pool, requested).has_value();
  return ok();
}

// An empty TMPDIR counts as unset. Whether the folder exists is not checked here; if it does not,
// the mkdir in the run fails.
fs::path system_temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return fs::path(tmp);
  return fs::path("/tmp");
}

// The one list of report booleans: 24 findings and the 2 closing flags. A new finding must be
// added here too, or it would be missing from the JSON and a false value would not stop
// publication.
template <typename Visit>
void for_each_key(const ProxyAssignmentReplacementSmokeReport& r, Visit&& visit) {
  const ReplacementSmokeFindings& f = r.findings;
  visit("replacementPlanVerified", f.replacementPlanVerified);
  visit("healthyBindingRejected", f.healthyBindingRejected);
  visit("manualBindingRejected", f.manualBindingRejected);
  visit("capacityBound", f.capacityBound);
  visit("modeBound", f.modeBound);
  visit("uniqueExitPolicyVerified", f.uniqueExitPolicyVerified);
  visit("duplicateExitRejected", f.duplicateExitRejected);
  visit("occupiedExitRejected", f.occupiedExitRejected);
  visit("unconfirmedExitRejected", f.unconfirmedExitRejected);
  visit("policyBound", f.policyBound);
  visit("conflictAuditVerified", f.conflictAuditVerified);
  visit("conflictRepairVerified", f.conflictRepairVerified);
  visit("existingUniquePreserved", f.existingUniquePreserved);
  visit("conflictPostWriteVerified", f.conflictPostWriteVerified);
  visit("runtimeExitLaunchGuardVerified", f.runtimeExitLaunchGuardVerified);
  visit("runtimeProxyIdentityBound", f.runtimeProxyIdentityBound);
  visit("runtimeProxyAssignmentDriftRejected", f.runtimeProxyAssignmentDriftRejected);
  visit("previousRuntimeLeaseUnverified", f.previousRuntimeLeaseUnverified);
  visit("runtimeProxyStateProjected", f.runtimeProxyStateProjected);
  visit("runtimeProxyStateDriftActionable", f.runtimeProxyStateDriftActionable);
  visit("previousRuntimeStateActionable", f.previousRuntimeStateActionable);
  visit("unverifiedRuntimeFailClosed", f.unverifiedRuntimeFailClosed);
  visit("persistenceFailurePreservedOriginal", f.persistenceFailurePreservedOriginal);
  visit("persistedBindingVerified", f.persistedBindingVerified);
  visit("temporaryDataCleaned", r.temporaryDataCleaned);
  visit("privateInputsOmitted", r.privateInputsOmitted);
}

}  // namespace

// Two fixed members and the 26 visited flags make 28, a count the test also checks.
Json to_json(const ProxyAssignmentReplacementSmokeReport& report) {
  Json j = Json::object();
  j["formatVersion"] = 7;
  j["appVersion"] = std::string(kAppVersion);
  for_each_key(report, [&](std::string_view key, bool value) { j[std::string(key)] = value; });
  return j;
}

std::vector<std::string> false_report_keys(const ProxyAssignmentReplacementSmokeReport& report) {
  std::vector<std::string> keys;
  for_each_key(report, [&](std::string_view key, bool value) {
    if (!value) keys.emplace_back(key);
  });
  return keys;
}

// `dir` itself is the store of the first scenarios, while the later two make subfolders in it.
// When an operation fails, the findings gathered so far are dropped and only the error is
// returned.
Result<ReplacementSmokeFindings> run_proxy_assignment_replacement_scenarios(const fs::path& dir) {
  const UtcTime now = proxies::proxy_now();
  const Clock clock{now, format_rfc3339(now)};
  ReplacementSmokeFindings findings;
  TRY(run_replacement_scenarios(dir, clock, findings));
  TRY(run_unique_exit_scenario(dir, clock, findings));
  TRY(run_conflict_scenario(dir, clock, findings));
  return findings;
}

Result<ProxyAssignmentReplacementSmokeReport> run_proxy_assignment_replacement_smoke_test() {
  const fs::path dir = system_temporary_folder() / (std::string(kReplacementSmokePrefix) + new_uuid_v4());
  // One create, never the parents: the folder is ours alone or the run does not start.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(std::string("无法创建代理替换冒烟隔离目录"));
  // The result is held back instead of passed through TRY, because an early return here would
  // leave the folder behind.
  auto findings = run_proxy_assignment_replacement_scenarios(dir);
  (void)platform::remove_tree_no_follow(dir);
  // The removal's own result is ignored; this look at the path decides. Only ENOENT counts as
  // gone, since another error would not show that the folder is absent.
  auto still = platform::stat_no_follow(dir);
  const bool gone = !still && still.error() == ENOENT;
  // A scenario's error is reported ahead of a failed cleanup, so the first cause is not hidden by
  // its consequence.
  if (!findings) return fail(findings.error());
  if (!gone) return fail(std::string("代理替换冒烟隔离目录未清理"));
  ProxyAssignmentReplacementSmokeReport report;
  report.findings = *findings;
  report.temporaryDataCleaned = true;
  report.privateInputsOmitted = true;
  return report;
}

// Lists the false keys in report order, separated by commas, and returns before the publisher is
// called. With modeBound and policyBound false, the message ends in "modeBound, policyBound".
Status publish_proxy_assignment_replacement_report(const std::optional<fs::path>& output,
                                                   const ProxyAssignmentReplacementSmokeReport& report) {
  const auto false_keys = false_report_keys(report);
  if (!false_keys.empty()) {
    std::string joined;
    for (const auto& key : false_keys) joined += (joined.empty() ? "" : ", ") + key;
    return fail("代理替换冒烟验证未全部通过：" + joined);
  }
  return cli::publish_cli_report(output, to_json(report));
}

}  // namespace dovevid::proxy_assignment
