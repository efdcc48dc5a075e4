/*
 * Builds the list of profiles with their launch readiness and checks that running browsers on
 * managed proxies use different exits. A list request reads and sorts the stored profiles, gives
 * each a base verdict, then lets the kernel, extension, stop-evidence, runtime and exit checks add
 * blockers. ProfileView::block overwrites the earlier message, so the order of those passes
 * decides which reason is shown. Neighbouring parts are reached through one replaceable set of
 * callbacks guarded by a mutex. Contradictions between stored flags and observed processes fail
 * the whole request instead of marking one profile.
 */
#include "profiles/views.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser/executable.hpp"
#include "browser/labeled_digests.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_store.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::profiles {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEvidenceDamaged = "恢复代理安全停止证据损坏或无法确认；已阻止启动，请运行系统诊断并人工复核";
constexpr std::string_view kRestartRequired = "认证代理已随上次应用退出而失效，需停止后重新启动代理";
constexpr std::string_view kRecoveredUnverifiable = "恢复的运行状态无法确认，需先停止环境后重新启动";
constexpr std::string_view kUnprovenExit = "运行中代理环境缺少出口隔离证明，请先安全停止并重新启动该环境";
constexpr std::string_view kExitTaken = "代理确认出口已被另一个运行中或本批环境占用，请停止冲突环境或更换代理后重试";
constexpr std::string_view kIncompleteExitProof = "运行中代理环境的出口隔离证明不完整";

// Until the evidence scan is built: the folder's absence is the only clean answer.
Result<std::function<std::optional<std::string>(const std::string&)>> stand_in_stop_evidence(const fs::path& workspace) {
  const fs::path dir = workspace / "recovered-proxy-stop-evidence";
  // The entry itself is examined, not what a link points to, so the reparse-point test below can
  // see a link standing in for the folder.
  auto info = platform::stat_no_follow(dir);
  if (!info) {
    // Only ENOENT counts as absence. Another error, such as denied access, fails the whole scan,
    // because evidence might exist that could not be seen.
    if (info.error() == ENOENT) return [](const std::string&) { return std::optional<std::string>{}; };
    return fail(std::string("无法读取恢复代理停止证据目录属性"));
  }
  if (info->kind != platform::FileKind::Directory || info->is_reparse_point)
    return fail(std::string("恢复代理停止证据目录不是普通本地目录"));
  std::error_code ec;
  // The error-code constructor yields an end iterator when opening fails, so an unreadable folder
  // would compare as empty. For that reason ec must be tested before the value of empty is used.
  bool empty = fs::directory_iterator(dir, ec) == fs::directory_iterator();
  if (ec) return fail(std::string("无法读取恢复代理停止证据目录"));
  // An existing but empty folder gives the same answer as a missing one: no blocker for any
  // profile.
  if (empty) return [](const std::string&) { return std::optional<std::string>{}; };
  // The profile id is ignored: one entry of any name blocks each profile that is asked about,
  // since nothing here ties an entry to a profile.
  return [](const std::string&) { return std::optional<std::string>(std::string(kEvidenceDamaged)); };
}

// Every member gets a callable, and installation never replaces one with an empty function, so
// callers invoke the sources without testing them first.
ProfileViewSources stand_ins() {
  ProfileViewSources s;
  s.proxies = [](const fs::path&) -> Result<std::vector<ProxyRecordFacts>> { return std::vector<ProxyRecordFacts>{}; };
  s.edge_available = [] { return false; };
  s.unpinned_kernel = [](const fs::path&) -> Status { return fail(std::string(browser::kChromiumKernelMissing)); };
  s.extension_gate = [](const fs::path&, const BrowserProfile&) -> Status { return ok(); };
  s.stop_evidence = &stand_in_stop_evidence;
  s.launch_proxy_check = [](const BrowserProfile&, const std::optional<std::string>&) -> Result<Json> {
    return fail(std::string("代理检测尚不可用"));
  };
  return s;
}

std::mutex g_sources_mutex;
ProfileViewSources g_sources = stand_ins();

// Returns a copy so that the callbacks run after the lock is released. A slow source then does not
// hold up installation, and one list request keeps the same set from start to end even if another
// set is installed meanwhile.
ProfileViewSources current_sources() {
  std::lock_guard<std::mutex> lock(g_sources_mutex);
  return g_sources;
}

// The date is that of the machine's local time zone, zero-padded with the year first, so comparing
// two such texts with < gives calendar order.
std::string local_date_today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A check counts only for the route it was made over: if either transport is unknown, or the two
// differ, the result is stale however recent it is.
bool check_is_fresh(const ProxyRecordFacts& p, UtcTime now) {
  if (p.status != "online" || !p.lastCheckTransport || !p.currentTransport || *p.lastCheckTransport != *p.currentTransport ||
      !p.lastCheckedAt)
    return false;
  auto at = parse_rfc3339(*p.lastCheckedAt);
  if (!at) return false;
  // Both ends are inclusive. With now at 12:00 on the 10th, stamps from 12:00 on the 9th to 12:05
  // on the 10th pass; a stamp further in the future is rejected rather than staying fresh for
  // longer than a day.
  return *at >= now - std::chrono::hours(24) && *at <= now + std::chrono::minutes(5);
}

// Returns the first reason that applies, so the order of the tests is the priority of the
// messages. The map must be keyed by proxy id, and its pointers must outlive the call.
std::optional<std::string> base_blocker(const BrowserProfile& p, const std::unordered_map<std::string, const ProxyRecordFacts*>& proxies,
                                        bool edge_available, const std::string& today, UtcTime now) {
  if (p.launchPaused) return "环境已暂停，请先恢复后再启动";
  // Either a bound proxy or a mode other than "none" satisfies the protection at this point;
  // whether that proxy is usable is decided by the tests below.
  if (p.requireProxy && p.proxyMode == "none" && !p.proxyId) return "已启用禁止直连保护，请先配置代理后再启动";
  if (p.browserEngine == BrowserEngine::Edge && !edge_available) return "未找到 Microsoft Edge";
  if (!validate_start_url(p.startUrl)) return "启动页配置无效";
  // Without a bound record only the manual settings matter, and the expiry, freshness and exit
  // tests further down are never reached.
  if (!p.proxyId) {
    if (p.proxyMode == "none") return std::nullopt;
    if (trim_unicode_whitespace(p.proxyHost).empty() || !p.proxyPort) return "手动代理配置不完整";
    return std::nullopt;
  }
  auto it = proxies.find(*p.proxyId);
  if (it == proxies.end()) return "绑定的代理已不存在";
  const ProxyRecordFacts& r = *it->second;
  if (!r.enabled) return "绑定的代理已停用";
  // The last day is still valid: with today "2024-05-10", a proxy expiring "2024-05-10" passes and
  // one expiring "2024-05-09" is blocked. No date means no expiry.
  if (r.expiresOn && *r.expiresOn < today) return "绑定的代理已到期";
  if (r.checking) return "绑定代理正在检测，请等待检测完成后再启动";
  // This comes before the freshness test, so a changed exit is reported as needing confirmation
  // even when the check is also stale. If either address is unknown, the later tests decide.
  if (r.exitIp && r.confirmedExitIp && *r.exitIp != *r.confirmedExitIp) return "代理出口 IP 已变化，须在代理中心确认后才能启动";
  if (!check_is_fresh(r, now)) return "代理需重新检测（24 小时有效）";
  // A fresh online check is not enough: the isolation passes need a confirmed address that parses,
  // because index_confirmed_exits leaves out profiles without one.
  if (!r.confirmedExitIp || !browser::parse_ip_address(*r.confirmedExitIp)) return "绑定代理缺少已确认出口，请重新检测";
  return std::nullopt;
}

}  // namespace

ProfileViewSources profile_view_sources() { return current_sources(); }

void install_profile_view_sources(const ProfileViewSources& s) {
  std::lock_guard<std::mutex> lock(g_sources_mutex);
  if (s.proxies) g_sources.proxies = s.proxies;
  if (s.edge_available) g_sources.edge_available = s.edge_available;
  if (s.unpinned_kernel) g_sources.unpinned_kernel = s.unpinned_kernel;
  if (s.extension_gate) g_sources.extension_gate = s.extension_gate;
  if (s.stop_evidence) g_sources.stop_evidence = s.stop_evidence;
  if (s.launch_proxy_check) g_sources.launch_proxy_check = s.launch_proxy_check;
}

std::string_view recovery_state_word(ProfileRuntimeRecoveryState s) {
  switch (s) {
    case ProfileRuntimeRecoveryState::Stopped: return "stopped";
    case ProfileRuntimeRecoveryState::Live: return "live";
    case ProfileRuntimeRecoveryState::RecoveredVerified: return "recovered-verified";
    case ProfileRuntimeRecoveryState::RecoveredProxyRestartRequired: return "recovered-proxy-restart-required";
    case ProfileRuntimeRecoveryState::RecoveredUnverifiable: return "recovered-unverifiable";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets a
  // compiler warn when a new state lacks a word.
  return "stopped";
}

std::string_view proxy_runtime_state_word(ProxyRuntimeState s) {
  switch (s) {
    case ProxyRuntimeState::Inactive: return "inactive";
    case ProxyRuntimeState::NotManaged: return "not-managed";
    case ProxyRuntimeState::ManagedVerified: return "managed-verified";
    case ProxyRuntimeState::ManagedPreviousLease: return "managed-previous-lease";
    case ProxyRuntimeState::ManagedAssignmentChanged: return "managed-assignment-changed";
    case ProxyRuntimeState::Unverifiable: return "unverifiable";
  }
  return "inactive";
}

Json to_json(const ProfileView& v) {
  Json o = to_json(v.profile);
  o["launchReady"] = v.launchReady;
  // The key is present even without a blocker, as an explicit null, so readers need not tell a
  // missing key from a ready profile.
  o["launchBlocker"] = v.launchBlocker ? Json(*v.launchBlocker) : Json(nullptr);
  o["runtimeRecoveryState"] = std::string(recovery_state_word(v.runtimeRecoveryState));
  o["proxyRuntimeState"] = std::string(proxy_runtime_state_word(v.proxyRuntimeState));
  return o;
}

// Maps a profile id to digests of its bound proxy and confirmed exit. A profile with no binding,
// an unknown proxy, or a missing or unreadable address gets no entry, and later passes read that
// absence as "no confirmed managed exit".
ConfirmedExitIndex index_confirmed_exits(const std::vector<BrowserProfile>& profiles,
                                         const std::vector<ProxyRecordFacts>& proxies) {
  std::unordered_map<std::string, const ProxyRecordFacts*> by_id;
  // Ids are matched without regard to ASCII case. If two records fold to the same id, emplace
  // keeps the first.
  for (const auto& r : proxies) by_id.emplace(ascii_lower(r.id), &r);
  ConfirmedExitIndex index;
  for (const auto& p : profiles) {
    if (!p.proxyId) continue;
    auto it = by_id.find(ascii_lower(*p.proxyId));
    if (it == by_id.end() || !it->second->confirmedExitIp) continue;
    auto address = browser::parse_ip_address(*it->second->confirmedExitIp);
    if (!address) continue;
    // The id digest uses the proxy record's own spelling, not the profile's, and the exit digest
    // uses the parsed address rather than the stored text. Changing either input would stop
    // matches with digests held in existing leases.
    index[p.id] = ConfirmedExit{browser::managed_proxy_id_digest(it->second->id),
                                browser::confirmed_proxy_exit_digest(*address)};
  }
  return index;
}

Result<ProfileRuntimeRecoveryState> classify_runtime_recovery_state(const BrowserProfile& profile, const fs::path& data_dir,
                                                                    bool readopted,
                                                                    const std::optional<LeaseBindingFacts>& reaudit) {
  // Checked before the state is chosen, so a bad data directory is an error even for a browser
  // that was never readopted.
  TRY(storage::ensure_plain_directory(data_dir, "环境数据目录"));
  if (!readopted) return ProfileRuntimeRecoveryState::Live;
  if (!reaudit) return ProfileRuntimeRecoveryState::RecoveredUnverifiable;
  const std::string dir_digest = browser::data_directory_digest(data_dir);
  // The route is recomputed from the current profile, but the authentication flag comes from the
  // reaudit itself. That flag is therefore not compared with the profile; it only selects between
  // the two matching outcomes below.
  const std::string route_digest =
      browser::proxy_route_digest(profile.proxyMode, profile.proxyHost, profile.proxyPort, reaudit->authenticatedProxy);
  // Directory, route and mode must all agree. One edited setting, such as a new proxy port,
  // changes the route digest and the browser becomes RecoveredUnverifiable.
  if (dir_digest == reaudit->dataDirectorySha256 && route_digest == reaudit->proxyRouteSha256 &&
      reaudit->proxyMode == profile.proxyMode)
    return reaudit->authenticatedProxy ? ProfileRuntimeRecoveryState::RecoveredProxyRestartRequired
                                       : ProfileRuntimeRecoveryState::RecoveredVerified;
  return ProfileRuntimeRecoveryState::RecoveredUnverifiable;
}

// A missing digest counts as a mismatch, so an incomplete binding can never match.
bool managed_exit_binding_matches(const LeaseBindingFacts& b, const ConfirmedExit& e) {
  return b.managedProxyIdSha256 && b.confirmedProxyExitSha256 && *b.managedProxyIdSha256 == e.managedProxyIdSha256 &&
         *b.confirmedProxyExitSha256 == e.confirmedProxyExitSha256;
}

// Compares what the browser was started with (binding) to what the stored records say now (entry,
// null when there is no confirmed managed exit). Odd but understandable combinations become
// states; incomplete or unknown bindings become errors that stop the caller.
Result<ProxyRuntimeState> classify_proxy_runtime_state(const std::optional<LeaseBindingFacts>& binding,
                                                       const ConfirmedExit* entry) {
  if (!binding) return ProxyRuntimeState::Unverifiable;
  switch (binding->formatVersion) {
    case 1:
      // Version 1 is accepted as unmanaged only with mode "none" and no entry. Any other mode
      // yields ManagedPreviousLease, even for a manual proxy.
      return binding->proxyMode == "none" && !entry ? ProxyRuntimeState::NotManaged : ProxyRuntimeState::ManagedPreviousLease;
    case 2:
      return entry || binding->managedProxyPool ? ProxyRuntimeState::ManagedPreviousLease : ProxyRuntimeState::NotManaged;
    case 3:
      if (binding->managedProxyPool) {
        // Completeness is tested before entry, so a managed binding lacking a digest is an error
        // even if the profile has since lost its proxy.
        if (!binding->confirmedProxyExitSha256) return fail(std::string(kIncompleteExitProof));
        if (!binding->managedProxyIdSha256) return fail(std::string("运行中代理环境的代理身份绑定不完整"));
        if (!entry) return ProxyRuntimeState::ManagedAssignmentChanged;
        return managed_exit_binding_matches(*binding, *entry) ? ProxyRuntimeState::ManagedVerified
                                                              : ProxyRuntimeState::ManagedAssignmentChanged;
      }
      // The browser started without a managed proxy. If the records now give the profile one, the
      // assignment has changed since launch.
      return entry ? ProxyRuntimeState::ManagedAssignmentChanged : ProxyRuntimeState::NotManaged;
    default: return fail(std::string("运行中代理环境的启动绑定版本无效"));
  }
}

// Matches views and observations in both directions: each unshared observation needs a view marked
// running, and each running view needs an observation. Views must arrive with the default Stopped
// state, since the final loop rejects another state on an unobserved profile.
Status annotate_runtime_recovery_states(const fs::path& workspace, std::vector<ProfileView>& views,
                                        const std::vector<RuntimeObservation>& observations) {
  std::unordered_map<std::string, ProfileView*> by_id;
  for (auto& v : views)
    if (!by_id.emplace(v.profile.id, &v).second) return fail(std::string("环境列表包含重复身份，无法复核运行恢复状态"));
  std::vector<const RuntimeObservation*> own;
  for (const auto& o : observations)
    if (!o.sharedEnvironment) own.push_back(&o);
  const fs::path root = profiles_root(workspace);
  // The root is required only when there is a browser to examine, so a workspace without running
  // browsers does not fail for lacking it.
  if (!own.empty()) TRY(storage::ensure_plain_directory(root, "环境目录根"));
  std::unordered_map<std::string, bool> observed;
  for (const RuntimeObservation* o : own) {
    auto it = by_id.find(o->profileId);
    if (it == by_id.end()) return fail(std::string("受管浏览器进程没有对应环境配置"));
    if (!observed.emplace(o->profileId, true).second) return fail(std::string("同一环境存在重复运行恢复观察"));
    ProfileView& v = *it->second;
    if (!v.profile.running) return fail(std::string("环境持久化运行标记与受管进程不一致"));
    v.runtimeRecoveryState =
        TRY(classify_runtime_recovery_state(v.profile, root / v.profile.id, o->readopted, o->reaudit));
    // These messages replace a blocker set by an earlier pass, so a recovered browser shows what
    // to do about its runtime first.
    if (v.runtimeRecoveryState == ProfileRuntimeRecoveryState::RecoveredProxyRestartRequired) v.block(std::string(kRestartRequired));
    if (v.runtimeRecoveryState == ProfileRuntimeRecoveryState::RecoveredUnverifiable) v.block(std::string(kRecoveredUnverifiable));
  }
  // The reverse check: the loop above cannot notice a profile flagged as running for which no
  // process was reported.
  for (const auto& v : views) {
    const bool seen = observed.count(v.profile.id) > 0;
    if ((v.profile.running && !seen) || (!seen && v.runtimeRecoveryState != ProfileRuntimeRecoveryState::Stopped))
      return fail(std::string("环境运行状态与权威进程观察不一致"));
  }
  return ok();
}

// Run this after annotate_runtime_recovery_states, because the recovery state decides whether a
// proxy problem may set the blocker.
Status annotate_proxy_runtime_states(std::vector<ProfileView>& views, const std::vector<RuntimeObservation>& observations,
                                     const ConfirmedExitIndex& index) {
  std::unordered_map<std::string, const RuntimeObservation*> by_id;
  for (const auto& o : observations)
    if (!o.sharedEnvironment) by_id.emplace(o.profileId, &o);
  for (auto& v : views) {
    if (!v.profile.running) {
      v.proxyRuntimeState = ProxyRuntimeState::Inactive;
      continue;
    }
    auto it = by_id.find(v.profile.id);
    if (it == by_id.end()) return fail(std::string("运行中环境缺少代理绑定权威观察"));
    auto entry = index.find(v.profile.id);
    v.proxyRuntimeState = TRY(classify_proxy_runtime_state(it->second->binding, entry == index.end() ? nullptr : &entry->second));
    // The other recovery states already carry a restart message, and block would overwrite it. For
    // them the proxy state is recorded but the blocker stays.
    if (v.runtimeRecoveryState == ProfileRuntimeRecoveryState::Live ||
        v.runtimeRecoveryState == ProfileRuntimeRecoveryState::RecoveredVerified) {
      switch (v.proxyRuntimeState) {
        case ProxyRuntimeState::ManagedPreviousLease:
          v.block("运行中代理租约版本较旧，无法确认当前代理记录，请安全停止后重新启动");
          break;
        case ProxyRuntimeState::ManagedAssignmentChanged: v.block("运行中代理配置与启动证明不一致，请安全停止后重新启动"); break;
        case ProxyRuntimeState::Unverifiable: v.block("运行中代理绑定无法确认，请安全停止后重新启动并运行系统诊断"); break;
        default: break;
      }
    }
  }
  return ok();
}

// Adds one running browser to the proof. A state that cannot be verified sets unproven and carries
// on, while a second browser on the same exit is an error; NotManaged leaves the proof as it was.
Status check_running_exit_isolation(std::string_view profile_id, const std::optional<LeaseBindingFacts>& binding,
                                    const ConfirmedExitIndex& index, ExitIsolationProof& proof) {
  auto entry = index.find(std::string(profile_id));
  auto state = TRY(classify_proxy_runtime_state(binding, entry == index.end() ? nullptr : &entry->second));
  switch (state) {
    case ProxyRuntimeState::ManagedPreviousLease:
    case ProxyRuntimeState::ManagedAssignmentChanged:
    case ProxyRuntimeState::Unverifiable: proof.unproven = true; break;
    case ProxyRuntimeState::ManagedVerified:
      // The binding can be dereferenced here because an absent one is classified as Unverifiable.
      // ManagedVerified also implies a digest, so this test guards the dereference below should
      // the classification change.
      if (!binding->confirmedProxyExitSha256) return fail(std::string(kIncompleteExitProof));
      if (!proof.exits.insert(*binding->confirmedProxyExitSha256).second)
        return fail(std::string("运行中环境已存在重复代理确认出口，请先停止冲突环境并运行隔离诊断"));
      break;
    default: break;
  }
  return ok();
}

Result<ExitIsolationProof> verify_running_exit_isolation(const std::vector<RuntimeObservation>& observations,
                                                         const ConfirmedExitIndex& index) {
  ExitIsolationProof proof;
  // Shared environments are included, unlike in the annotation passes, because their browsers
  // occupy exits too. The first error discards the partial proof.
  for (const auto& o : observations) TRY(check_running_exit_isolation(o.profileId, o.binding, index, proof));
  return proof;
}

Status check_confirmed_exit_isolation(std::string_view exit_digest, const ExitIsolationProof& proof) {
  // Tested before the lookup: a browser whose exit is unknown might hold this one, so absence from
  // the set would prove nothing.
  if (proof.unproven) return fail(std::string(kUnprovenExit));
  if (proof.exits.count(std::string(exit_digest))) return fail(std::string(kExitTaken));
  return ok();
}

void apply_exit_conflict_blockers(std::vector<ProfileView>& views, const ConfirmedExitIndex& index,
                                  const ExitIsolationProof& proof) {
  for (auto& v : views) {
    // Running profiles are skipped because their own exit is in the proof and would conflict with
    // itself. An existing blocker is kept, so this is the last reason in line.
    if (v.profile.running || v.launchBlocker) continue;
    auto entry = index.find(v.profile.id);
    if (entry == index.end()) continue;
    // With exits {A}, a stopped profile on A is blocked and one on B stays ready. Two stopped
    // profiles sharing B do not block each other, as the proof holds running browsers only.
    if (auto gate = check_confirmed_exit_isolation(entry->second.confirmedProxyExitSha256, proof); !gate)
      v.block(gate.error());
  }
}

std::vector<ProfileView> build_profile_views(const std::vector<BrowserProfile>& profiles,
                                             const std::vector<ProxyRecordFacts>& proxies, bool edge_available,
                                             UtcTime now) {
  std::unordered_map<std::string, const ProxyRecordFacts*> by_id;
  for (const auto& r : proxies) by_id.emplace(r.id, &r);
  // Expiry uses the system clock's local date, while freshness uses the now argument; a caller
  // passing a fixed time controls only the latter.
  const std::string today = local_date_today();
  std::vector<ProfileView> views;
  views.reserve(profiles.size());
  for (const auto& p : profiles) {
    ProfileView v;
    v.profile = p;
    if (auto blocker = base_blocker(p, by_id, edge_available, today, now)) v.block(*blocker);
    views.push_back(std::move(v));
  }
  return views;
}

void sort_profiles_for_views(std::vector<BrowserProfile>& profiles) {
  // Newest first by the instant, not the text: "…05.5Z" is later than "…05Z" although it sorts before it as
  // text, and the page refuses a list whose order differs from its own reading of the times. A time that does
  // not read (never written by the store) counts as the oldest, ordered by its text.
  Rfc3339Options any_year;
  // Widens the accepted years so that an unusual but well-formed time is still ordered as an
  // instant instead of falling among the unreadable ones.
  any_year.earliest_year = 0;
  any_year.latest_year = 9999;
  std::vector<std::optional<Rfc3339Instant>> instants;
  // Positions are sorted instead of records, so instants[i] keeps belonging to profiles[i] while
  // the comparator runs and each time is parsed once.
  std::vector<std::size_t> order;
  instants.reserve(profiles.size());
  for (const auto& p : profiles) {
    order.push_back(instants.size());
    instants.push_back(parse_rfc3339_instant(p.updatedAt, any_year));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    const BrowserProfile& a = profiles[i];
    const BrowserProfile& b = profiles[j];
    const auto& x = instants[i];
    const auto& y = instants[j];
    if (a.favorite != b.favorite) return a.favorite;
    // Readable times go before unreadable ones as a group. Comparing an instant with a text in
    // some pairs only could give a cyclic order, which std::stable_sort does not allow.
    if (x.has_value() != y.has_value()) return x.has_value();
    if (x) {
      if (*x != *y) return *x > *y;
    } else if (a.updatedAt != b.updatedAt) {
      return a.updatedAt > b.updatedAt;
    }
    // Equal times fall back to ascending id, so the result does not depend on the order in the
    // store.
    return a.id < b.id;
  });
  std::vector<BrowserProfile> sorted;
  sorted.reserve(profiles.size());
  // Each position occurs once in order, so no record is moved from twice; profiles holds emptied
  // records until the assignment below.
  for (std::size_t i : order) sorted.push_back(std::move(profiles[i]));
  profiles = std::move(sorted);
}

Result<std::vector<ProfileView>> list_profile_views(const fs::path& workspace, RuntimeState& state) {
  auto sources = current_sources();
  auto profiles = TRY(read_profile_store(workspace));
  TRY(state.reconcile_runtime_and_write_leases(workspace, profiles));
  sort_profiles_for_views(profiles);
  auto proxies = TRY(sources.proxies(workspace));
  ConfirmedExitIndex index = index_confirmed_exits(profiles, proxies);
  const bool edge = sources.edge_available();
  auto views = build_profile_views(profiles, proxies, edge, now_utc());
  const bool any_chromium = std::any_of(profiles.begin(), profiles.end(), [](const BrowserProfile& p) {
    return p.browserEngine == BrowserEngine::Chromium;
  });
  if (any_chromium) {
    // The kernel is looked up once and skipped when no profile uses Chromium. A failure replaces
    // the base reason on every Chromium view, including paused ones.
    if (auto kernel = sources.unpinned_kernel(workspace); !kernel)
      for (auto& v : views)
        if (v.profile.browserEngine == BrowserEngine::Chromium) v.block(kernel.error());
  }
  for (auto& v : views)
    if (!v.launchBlocker)
      if (auto gate = sources.extension_gate(workspace, v.profile); !gate) v.block(gate.error());
  // The folder is examined once, and the returned function answers per profile. Its message
  // replaces earlier ones, but only for stopped profiles; running ones get theirs from the passes
  // below.
  auto evidence = TRY(sources.stop_evidence(workspace));
  for (auto& v : views)
    if (!v.profile.running)
      if (auto blocker = evidence(v.profile.id)) v.block(*blocker);
  // The views already hold their running flags. If a browser has left the observations since, the
  // next step reports a contradiction and the request fails instead of returning a mixed list.
  auto observations = TRY(reap_exited_browsers(state));
  TRY(annotate_runtime_recovery_states(workspace, views, observations));
  TRY(annotate_proxy_runtime_states(views, observations, index));
  auto proof = TRY(verify_running_exit_isolation(observations, index));
  // Comes last because it respects blockers from all passes before it and needs the finished
  // proof.
  apply_exit_conflict_blockers(views, index, proof);
  return views;
}

Result<std::vector<ProfileView>> list_profile_views_for_app(command::AppContext& app) {
  return list_profile_views(TRY(resolve_workspace_dir()), app.state<RuntimeState>());
}

Result<std::optional<Json>> check_manual_proxy_before_launch(const BrowserProfile& profile,
                                                             const std::optional<std::string>& password) {
  // Bound proxies are not checked here; an empty optional means that there was nothing to check,
  // not that a check passed.
  if (profile.proxyId || profile.proxyMode == "none") return std::optional<Json>{};
  // A host of blanks only and port 0 count as missing. Refusing here keeps an incomplete proxy
  // from turning into a direct connection.
  if (trim_unicode_whitespace(profile.proxyHost).empty() || !profile.proxyPort || *profile.proxyPort == 0)
    return fail(std::string("手动代理配置不完整，已拒绝启动且未回退直连"));
  auto checked = current_sources().launch_proxy_check(profile, password);
  if (!checked) return fail(format_message("启动前代理检测失败：{}；已拒绝启动且未回退直连", checked.error()));
  return std::optional<Json>(std::move(*checked));
}

Result<Json> verify_profile_write(command::AppContext& app, RuntimeState& state, std::string_view action,
                                  const std::optional<std::string>& requested_id, const BrowserProfile& written) {
  if (!is_valid_profile_id(written.id) || (requested_id && !is_valid_profile_id(*requested_id)))
    return fail(std::string("环境 ID 无效"));
  // Starts false, so an action not named below is refused. "create" must have no requested id,
  // "duplicate" names the source and must yield a different id, and the others must return the id
  // they were asked to change.
  bool identity_ok = false;
  if (action == "create") identity_ok = !requested_id && is_canonical_uuid(written.id);
  else if (action == "duplicate")
    identity_ok = requested_id && *requested_id != written.id && is_canonical_uuid(written.id);
  else if (action == "update" || action == "favorite" || action == "launch-pause")
    identity_ok = requested_id && *requested_id == written.id;
  if (!identity_ok) return fail(std::string("环境写入结果与请求身份不一致"));
  auto stored = TRY(load_workspace_profiles(app));
  auto it = std::find_if(stored.begin(), stored.end(), [&](const BrowserProfile& p) { return p.id == written.id; });
  if (it == stored.end()) return fail(std::string("环境写入后未找到持久化记录"));
  // Compares the whole record as read back, and does so before the reconcile call receives the
  // list.
  if (!(*it == written)) return fail(std::string("环境写入结果与持久化配置不一致，请刷新列表后核对"));
  if (stored.empty() || stored.size() > kMaxProfiles) return fail(std::string("环境写入后的配置数量无效，请运行系统诊断"));
  auto workspace = TRY(resolve_workspace_dir());
  TRY(state.reconcile_runtime_and_write_leases(workspace, stored));
  // Rebuilds the full list for the sake of one view, so an inconsistency in another profile can
  // fail this result although the record is already stored. An error from here does not mean that
  // the write was undone.
  auto views = TRY(list_profile_views(workspace, state));
  auto view = std::find_if(views.begin(), views.end(), [&](const ProfileView& v) { return v.profile.id == written.id; });
  if (view == views.end()) return fail(std::string("无法生成环境写入结果"));
  Json o = Json::object();
  o["formatVersion"] = 3;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = format_rfc3339(now_utc());
  o["action"] = std::string(action);
  o["requestedProfileId"] = requested_id ? Json(*requested_id) : Json(nullptr);
  o["profile"] = to_json(*view);
  o["totalProfiles"] = stored.size();
  // Reached only after the equality test above has passed, which is what this constant reports.
  o["persistedStateVerified"] = true;
  return o;
}

}  // namespace dovevid::profiles
