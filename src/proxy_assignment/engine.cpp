/*
 * Plans which pool proxy each requested browser profile should get, and finds or rules out
 * profiles that share a confirmed exit address. The caller first builds the set of proxies with
 * ready credentials, then passes it to the planner with the profile and proxy lists it belongs to.
 * The planner sorts targets into rows or blockers, orders the usable proxies, pairs the two lists
 * and hashes the plan into a token. The exit review and the conflict scan work on the same kind of
 * lists through the same index and exit keys. Ids are compared in lower case throughout.
 */
#include "proxy_assignment/engine.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "browser/labeled_digests.hpp"
#include "profiles/bulk_runs.hpp"
#include "proxies/availability.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_store.hpp"

namespace dovevid::proxy_assignment {

using profiles::BrowserProfile;
using proxies::ProxyRecord;

namespace {

// The position of a word is the numeric value of its enum member, used as an index one way and
// cast back in strategy_from_normalized, so the order here must follow the enums.
constexpr std::string_view kModeWords[] = {"fill-unassigned", "replace-unavailable", "resolve-exit-conflicts"};
constexpr std::string_view kPolicyWords[] = {"capacity-balanced", "unique-confirmed-exit"};

// An exit as a set key: the address family and its bytes, so that two spellings of one address are equal and
// an IPv4 address never equals an IPv6 one.
using ExitKey = std::string;
using ExitSet = std::unordered_set<ExitKey>;

// Gives nothing both for a missing address and for one that does not parse, so callers treat an
// unreadable exit as unconfirmed. An IPv4 key is 5 characters long, the family mark and 4 bytes;
// an IPv6 key is 17.
std::optional<ExitKey> confirmed_exit(const ProxyRecord& proxy) {
  if (!proxy.confirmed_exit_ip) return std::nullopt;
  auto address = browser::parse_ip_address(*proxy.confirmed_exit_ip);
  if (!address) return std::nullopt;
  ExitKey key(address->is_v6 ? "6" : "4");
  // The length is given because the address bytes may contain zeros, at which a plain C string
  // would end.
  key.append(reinterpret_cast<const char*>(address->bytes.data()), address->is_v6 ? 16 : 4);
  return key;
}

// Later records win a clash of lower-cased ids, as in every lookup of the pool.
template <class Record>
std::unordered_map<std::string, const Record*> index_by_lower_id(const std::vector<Record>& records) {
  // The index holds pointers into the given vector, which must outlive it and must not be resized
  // meanwhile.
  std::unordered_map<std::string, const Record*> index;
  index.reserve(records.size());
  for (const auto& r : records) index[ascii_lower(r.id)] = &r;
  return index;
}

using ProxyIndex = std::unordered_map<std::string, const ProxyRecord*>;

// Null means either that the profile has no pool binding or that its proxy id is no longer in the
// pool; a caller that must tell them apart checks proxyId first.
const ProxyRecord* bound_proxy(const ProxyIndex& proxies, const BrowserProfile& profile) {
  if (!profile.proxyId) return nullptr;
  auto it = proxies.find(ascii_lower(*profile.proxyId));
  return it == proxies.end() ? nullptr : it->second;
}

std::optional<ExitKey> bound_exit(const ProxyIndex& proxies, const BrowserProfile& profile) {
  const ProxyRecord* proxy = bound_proxy(proxies, profile);
  return proxy ? confirmed_exit(*proxy) : std::nullopt;
}

// The binding still works: the proxy exists, its credential is ready and it may still carry profiles.
bool binding_is_healthy(const ProxyIndex& proxies, const CredentialReadySet& ready, const BrowserProfile& profile) {
  // A proxy that was found implies that proxyId is set, so the order of this test is what makes
  // the dereference after it valid.
  const ProxyRecord* proxy = bound_proxy(proxies, profile);
  return proxy && ready.contains(ascii_lower(*profile.proxyId)) && proxies::proxy_record_is_assignable(*proxy);
}

// Compares with the room left above b instead of adding first, since an unsigned sum would wrap
// round to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string quoted(std::string_view name, std::string_view rest) {
  std::string out = "“";
  out += name;
  out += "”";
  out += rest;
  return out;
}


// The content the preview token is computed from. Request id and generation time are left out, so
// the same plan for another request or at a later moment gives the same token. Names, latencies
// and blocker texts are in it, so a renamed profile or a new latency in a pair changes the token.
// Adding, removing or renaming a field changes every token.
Json token_material(const ProxyAssignmentPreview& p) {
  Json pairs = Json::array();
  for (const auto& pair : p.pairs) pairs.push_back(to_json(pair));
  Json m = Json::object();
  m["formatVersion"] = 4;
  m["appVersion"] = std::string(kAppVersion);
  m["mode"] = std::string(mode_word(p.strategy.mode));
  m["policy"] = std::string(policy_word(p.strategy.policy));
  m["requestedIds"] = Json(p.requestedIds);
  m["requested"] = p.requested;
  m["assignable"] = p.assignable;
  m["blocked"] = p.blocked;
  m["availableProxies"] = p.availableProxies;
  m["availableProxySlots"] = p.availableProxySlots;
  m["unassignedProfiles"] = p.unassignedProfiles;
  m["replacedProfiles"] = p.replacedProfiles;
  m["unchangedProfiles"] = p.unchangedProfiles;
  m["pairs"] = std::move(pairs);
  m["blockers"] = Json(p.blockers);
  m["profileStateVerified"] = true;
  m["proxyStateVerified"] = true;
  return m;
}

bool is_request_id(std::string_view text) { return is_uuid_v4_text(text); }

}  // namespace

std::string_view mode_word(ProxyAssignmentMode mode) { return kModeWords[static_cast<int>(mode)]; }
std::string_view policy_word(ProxyAssignmentPolicy policy) { return kPolicyWords[static_cast<int>(policy)]; }

// Built once on the first call and shared after that; it takes its allowed words from the same
// arrays that the conversions use.
const record::TypeRef& proxy_assignment_strategy_type() {
  static const record::TypeRef type = record::record(std::make_shared<const record::RecordSpec>(record::RecordSpec{
      "ProxyAssignmentStrategy",
      {record::required("mode", record::enumeration({std::begin(kModeWords), std::end(kModeWords)})),
       record::required("policy", record::enumeration({std::begin(kPolicyWords), std::end(kPolicyWords)}))}}));
  return type;
}

// Expects a value that has passed proxy_assignment_strategy_type. A word that matches nothing
// would leave its field as constructed, without an error.
ProxyAssignmentStrategy strategy_from_normalized(const Json& value) {
  ProxyAssignmentStrategy s;
  const std::string mode = value.at("mode").get<std::string>();
  const std::string policy = value.at("policy").get<std::string>();
  for (int i = 0; i < 3; ++i)
    if (mode == kModeWords[i]) s.mode = static_cast<ProxyAssignmentMode>(i);
  for (int i = 0; i < 2; ++i)
    if (policy == kPolicyWords[i]) s.policy = static_cast<ProxyAssignmentPolicy>(i);
  return s;
}

Json to_json(const ProxyAssignmentPair& pair) {
  Json j = Json::object();
  j["profileId"] = pair.profileId;
  j["profileName"] = pair.profileName;
  j["proxyId"] = pair.proxyId;
  j["proxyName"] = pair.proxyName;
  j["latencyMs"] = pair.latencyMs;
  j["country"] = pair.country;
  j["replacesExisting"] = pair.replacesExisting;
  return j;
}

// Takes the plan fields from the token material instead of listing them again, so the reply shows
// the same values that were hashed.
Json to_json(const ProxyAssignmentPreview& p) {
  Json material = token_material(p);
  Json j = Json::object();
  j["formatVersion"] = 4;
  j["appVersion"] = std::string(kAppVersion);
  j["generatedAt"] = p.generatedAt;
  j["requestId"] = p.requestId;
  j["mode"] = material["mode"];
  j["policy"] = material["policy"];
  j["requestedIds"] = material["requestedIds"];
  j["previewToken"] = p.previewToken;
  // These values are moved out, which is why the mode, policy and ids were copied before and why
  // the material is not used afterwards.
  for (const char* key : {"requested", "assignable", "blocked", "availableProxies", "availableProxySlots",
                          "unassignedProfiles", "replacedProfiles", "unchangedProfiles", "pairs", "blockers",
                          "profileStateVerified", "proxyStateVerified"})
    j[key] = std::move(material[key]);
  return j;
}

// Accepts 1 up to kAssignmentTargetLimit targets, and only when the announced number equals the
// real one: 2 ids with an expected 3 are refused.
Status validate_proxy_assignment_request(std::string_view request_id, std::size_t count, std::uint64_t expected) {
  if (!is_request_id(request_id)) return fail(std::string("代理分配请求身份无效"));
  if (expected < 1 || expected > kAssignmentTargetLimit || count != expected)
    return fail(std::string("代理分配目标数量无效"));
  return ok();
}

// Collects the lower-cased ids of proxies that can be used as far as credentials go. A proxy
// without authentication is ready at once; one whose credential is absent is just left out.
Result<CredentialReadySet> proxy_assignment_candidates(const std::vector<ProxyRecord>& list) {
  CredentialReadySet ready;
  for (const auto& proxy : list) {
    if (!proxy.has_authentication) {
      ready.insert(ascii_lower(proxy.id));
      continue;
    }
    // A failed load is different from an absent credential: it ends the whole call, so no plan is
    // made from a partly read set.
    auto credential = TRY(proxies::load_proxy_credential_for_record(proxy));
    if (credential) ready.insert(ascii_lower(proxy.id));
  }
  return ready;
}

// Problems with single profiles become blockers and the plan goes on, while a malformed request
// ends in an error. The same lists, ready set, running checks and request order give the same
// pairs, because both sides are sorted with the id as the last key.
Result<ProxyAssignmentPreview> plan_proxy_assignments(const std::vector<BrowserProfile>& profiles,
                                                      const std::vector<ProxyRecord>& proxy_list,
                                                      const CredentialReadySet& ready,
                                                      const std::vector<std::string>& requested_ids,
                                                      std::string_view request_id, ProxyAssignmentStrategy strategy) {
  // The size is passed as its own expectation, so what is really tested here is the request id and
  // the range of the count.
  TRY(validate_proxy_assignment_request(request_id, requested_ids.size(), requested_ids.size()));
  ProxyAssignmentPreview p;
  p.strategy = strategy;
  p.requestId = std::string(request_id);
  p.requestedIds = TRY(profiles::validate_bulk_profile_ids(requested_ids));
  // A shorter list means that repeated ids were merged. That is refused, since the plan would
  // otherwise cover fewer targets than were asked for.
  if (p.requestedIds.size() < requested_ids.size()) return fail(std::string("代理分配目标包含重复项"));
  p.requested = p.requestedIds.size();

  const auto profile_index = index_by_lower_id(profiles);
  const ProxyIndex proxy_index = index_by_lower_id(proxy_list);
  const bool repair = strategy.mode == ProxyAssignmentMode::ResolveExitConflicts;
  const bool unique = strategy.policy == ProxyAssignmentPolicy::UniqueConfirmedExit;
  // Repair means giving each moved profile an exit of its own, which the capacity policy does not
  // look at.
  if (repair && !unique) return fail(std::string("出口冲突修复只允许使用严格独立出口策略"));

  struct Row {
    const BrowserProfile* profile;
    bool replaces;
  };
  std::vector<Row> rows;
  std::vector<const BrowserProfile*> repair_targets;
  for (const auto& id : p.requestedIds) {
    auto it = profile_index.find(ascii_lower(id));
    if (it == profile_index.end()) {
      p.blockers.push_back(format_message("环境 {} 不存在", id));
      continue;
    }
    const BrowserProfile& profile = *it->second;
    // Tested ahead of the mode, so a running profile gets this one blocker whatever its binding
    // looks like.
    if (profile.running) {
      p.blockers.push_back(quoted(profile.name, "正在运行"));
      continue;
    }
    switch (strategy.mode) {
      case ProxyAssignmentMode::FillUnassigned:
        // A proxy typed in by hand has no proxyId but a mode other than "none", and it counts as
        // configured too.
        if (profile.proxyId || profile.proxyMode != "none")
          p.blockers.push_back(quoted(profile.name, "已配置代理"));
        else
          rows.push_back({&profile, false});
        break;
      case ProxyAssignmentMode::ReplaceUnavailable:
        if (!profile.proxyId)
          p.blockers.push_back(quoted(profile.name, "不是代理池绑定环境"));
        else if (binding_is_healthy(proxy_index, ready, profile))
          p.blockers.push_back(quoted(profile.name, "当前代理仍可用"));
        else
          rows.push_back({&profile, true});
        break;
      case ProxyAssignmentMode::ResolveExitConflicts:
        // No health test yet: which targets may keep their proxy depends on the exits taken by
        // others and is decided below.
        if (!profile.proxyId)
          p.blockers.push_back(quoted(profile.name, "不是代理池绑定环境"));
        else
          repair_targets.push_back(&profile);
        break;
    }
  }

  ExitSet occupied;
  if (repair) {
    std::unordered_set<std::string> requested_lower;
    for (const auto& id : p.requestedIds) requested_lower.insert(ascii_lower(id));
    // Exits of profiles outside the request are taken first, so when a target shares an exit with
    // one of them, it is the target that moves.
    for (const auto& profile : profiles) {
      if (requested_lower.contains(ascii_lower(profile.id))) continue;
      if (auto exit = bound_exit(proxy_index, profile)) occupied.insert(*exit);
    }
    std::stable_sort(repair_targets.begin(), repair_targets.end(),
                     [](const BrowserProfile* a, const BrowserProfile* b) { return a->id < b->id; });
    for (const BrowserProfile* target : repair_targets) {
      std::optional<ExitKey> exit = bound_exit(proxy_index, *target);
      // An unhealthy binding or an unconfirmed exit also leads to a replacement, even without a
      // clash.
      if (binding_is_healthy(proxy_index, ready, *target) && exit && !occupied.contains(*exit)) {
        ++p.unchangedProfiles;
        occupied.insert(*exit);
      } else {
        rows.push_back({target, true});
      }
    }
  } else if (unique) {
    std::unordered_set<const BrowserProfile*> row_profiles;
    // The rows are about to get another proxy, so their present exits do not count as taken.
    // Requested profiles that were blocked keep theirs and do count. Comparing pointers works
    // because the index points into this same vector.
    for (const Row& row : rows) row_profiles.insert(row.profile);
    for (const auto& profile : profiles) {
      if (row_profiles.contains(&profile)) continue;
      if (auto exit = bound_exit(proxy_index, profile)) occupied.insert(*exit);
    }
  }

  std::vector<const ProxyRecord*> candidates;
  for (const auto& proxy : proxy_list) {
    // Besides dropping full proxies, this keeps the subtraction of the free slots below from
    // wrapping.
    if (proxy.assigned_profiles >= proxy.assignment_limit) continue;
    if (!ready.contains(ascii_lower(proxy.id))) continue;
    if (!proxies::proxy_record_is_assignable(proxy) || proxies::is_proxy_check_running(proxy.id)) continue;
    // Needed by the sort and by the pairs, which read latency_ms without testing it again.
    if (!proxy.latency_ms) continue;
    candidates.push_back(&proxy);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const ProxyRecord* a, const ProxyRecord* b) {
    // Fastest first, with the id deciding between equal latencies, so that the order does not
    // depend on the store.
    if (*a->latency_ms != *b->latency_ms) return *a->latency_ms < *b->latency_ms;
    return a->id < b->id;
  });

  std::vector<const ProxyRecord*> sequence;
  if (unique) {
    for (const ProxyRecord* proxy : candidates) {
      auto exit = confirmed_exit(*proxy);
      if (!exit || occupied.contains(*exit)) continue;
      // Marks the exit as taken at once, so of several proxies with one exit only the first, and
      // therefore the fastest, is used.
      occupied.insert(*exit);
      ++p.availableProxies;
      // The count goes on past the rows, so the preview shows how many proxies were available and
      // not just how many were needed.
      if (sequence.size() < rows.size()) sequence.push_back(proxy);
    }
    // Under this policy a proxy serves one row however many free slots it has, because a second
    // row would share its exit.
    p.availableProxySlots = p.availableProxies;
  } else {
    p.availableProxies = candidates.size();
    for (const ProxyRecord* proxy : candidates) {
      const std::uint64_t free = proxy->assignment_limit - proxy->assigned_profiles;
      p.availableProxySlots = saturating_add(p.availableProxySlots, free);
      // Repeats a proxy once per free slot before going on to the next. With 3 free on the
      // fastest, 2 on the second and 4 rows, the sequence is first, first, first, second, and
      // availableProxySlots is 5.
      for (std::uint64_t n = 0; n < free && sequence.size() < rows.size(); ++n) sequence.push_back(proxy);
    }
  }

  // Pairing goes by position, so sorting the rows by id keeps the order of the request from
  // deciding who gets the faster proxy.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.profile->id < b.profile->id; });
  for (std::size_t k = 0; k < rows.size() && k < sequence.size(); ++k) {
    const Row& row = rows[k];
    const ProxyRecord& proxy = *sequence[k];
    p.pairs.push_back(ProxyAssignmentPair{row.profile->id, row.profile->name, proxy.id, proxy.name,
                                          *proxy.latency_ms, proxy.country, row.replaces});
    if (row.replaces) ++p.replacedProfiles;
  }
  p.assignable = p.pairs.size();
  // Cannot go below zero, since the loop makes at most one pair per row. With 5 rows and 3 places
  // in the sequence there are 3 pairs and 2 profiles left.
  p.unassignedProfiles = rows.size() - p.pairs.size();
  if (p.unassignedProfiles > 0) {
    std::string_view shortage;
    switch (strategy.mode) {
      case ProxyAssignmentMode::FillUnassigned:
        shortage = unique ? "已确认且未被其他代理池环境占用的独立出口不足，还缺 {} 个" : "可用在线代理容量不足，还缺 {} 个";
        break;
      case ProxyAssignmentMode::ReplaceUnavailable:
        shortage = unique ? "已确认且未被其他代理池环境占用的独立出口不足，仍有 {} 个异常绑定待替换"
                          : "可用在线代理容量不足，仍有 {} 个异常绑定待替换";
        break;
      case ProxyAssignmentMode::ResolveExitConflicts:
        shortage = "已确认且未被其他代理池环境占用的独立出口不足，仍有 {} 个出口冲突待修复";
        break;
    }
    // One message covers the whole shortage, with the number of profiles in its text.
    p.blockers.push_back(format_message(shortage, p.unassignedProfiles));
  }
  // Counts messages, not profiles: two running targets and a shortage of 4 give 3.
  p.blocked = p.blockers.size();

  // Must come after the counts, pairs and blockers are final, because a later change to them would
  // not be covered by the token.
  auto material = dump_json_compact(token_material(p));
  if (!material) return fail(std::string("代理分配预检令牌生成失败"));
  p.previewToken = sha256_upper_hex(*material);
  p.generatedAt = format_rfc3339(proxies::proxy_now());
  return p;
}

// Confirms that every target is bound to a pool proxy with a confirmed exit that no other profile
// in the list holds. Gaps in profiles that are not targets are skipped, since they are not what is
// being reviewed.
Status review_independent_exits(const std::vector<BrowserProfile>& profiles, const std::vector<ProxyRecord>& proxy_list,
                                const std::vector<std::string>& target_ids) {
  std::unordered_set<std::string> targets;
  for (const auto& id : target_ids)
    if (!targets.insert(ascii_lower(id)).second) return fail(std::string("独立出口复核目标包含重复项"));
  const ProxyIndex proxy_index = index_by_lower_id(proxy_list);
  std::unordered_map<ExitKey, bool> holders;  // exit -> whether its first holder is a target
  std::unordered_set<std::string> covered;
  for (const auto& profile : profiles) {
    const std::string lower = ascii_lower(profile.id);
    const bool is_target = targets.contains(lower);
    if (!profile.proxyId) {
      if (is_target) return fail(std::string("独立出口复核发现目标不再绑定代理池"));
      continue;
    }
    const ProxyRecord* proxy = bound_proxy(proxy_index, profile);
    if (!proxy) {
      if (is_target) return fail(std::string("独立出口复核发现目标代理已不存在"));
      continue;
    }
    auto exit = confirmed_exit(*proxy);
    if (!exit) {
      if (is_target) return fail(std::string("独立出口复核发现目标缺少已确认出口"));
      continue;
    }
    if (is_target) covered.insert(lower);
    // The flag of the first holder is enough. If a target comes first, any later holder fails; if
    // another profile comes first, a later target fails by itself. Two profiles that are both
    // outside the targets may share an exit.
    auto [it, fresh] = holders.emplace(*exit, is_target);
    if (!fresh && (is_target || it->second)) return fail(std::string("独立出口复核发现目标仍与其他环境共用出口"));
  }
  // Catches a target id that no profile in the list has, which the loop would otherwise pass over
  // in silence.
  if (covered != targets) return fail(std::string("独立出口复核未覆盖全部目标环境"));
  return ok();
}

Json to_json(const ProxyExitConflictReport& r) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = std::string(kAppVersion);
  j["generatedAt"] = r.generatedAt;
  j["requestId"] = r.requestId;
  j["status"] = "verified";
  j["profilesScanned"] = r.profilesScanned;
  j["proxyPoolProfiles"] = r.proxyPoolProfiles;
  j["confirmedExitProfiles"] = r.confirmedExitProfiles;
  // Never wraps, because the scan raises the confirmed count only for profiles it has already
  // counted as pool profiles.
  j["unconfirmedExitProfiles"] = r.proxyPoolProfiles - r.confirmedExitProfiles;
  j["conflictGroups"] = r.conflictGroups;
  j["conflictProfiles"] = r.conflictProfiles;
  j["stoppedConflictProfiles"] = r.stoppedConflictProfiles;
  j["runningConflictProfiles"] = r.runningConflictProfiles;
  j["batchProfileIds"] = Json(r.batchProfileIds);
  j["remainingStoppedConflictProfiles"] = r.remainingStoppedConflictProfiles;
  j["repairBatchLimit"] = kRepairBatchLimit;
  j["repairBatchReady"] = r.stoppedConflictProfiles > 0;
  j["hasMore"] = r.remainingStoppedConflictProfiles > 0;
  j["profileStateVerified"] = true;
  j["proxyStateVerified"] = true;
  j["readOnly"] = true;
  j["privateInputsOmitted"] = true;
  return j;
}

// Groups pool profiles by confirmed exit and reports the groups with two or more members. A
// profile whose proxy is gone or has no readable exit counts as a pool profile but joins no group.
Result<ProxyExitConflictReport> scan_proxy_exit_conflicts(const std::vector<BrowserProfile>& profiles,
                                                          const std::vector<ProxyRecord>& proxy_list,
                                                          std::string_view request_id) {
  if (!is_request_id(request_id)) return fail(std::string("代理出口冲突扫描请求身份无效"));
  ProxyExitConflictReport r;
  r.requestId = std::string(request_id);
  r.profilesScanned = profiles.size();
  const ProxyIndex proxy_index = index_by_lower_id(proxy_list);
  std::unordered_map<ExitKey, std::vector<const BrowserProfile*>> groups;
  for (const auto& profile : profiles) {
    if (!profile.proxyId) continue;
    ++r.proxyPoolProfiles;
    if (auto exit = bound_exit(proxy_index, profile)) {
      ++r.confirmedExitProfiles;
      groups[*exit].push_back(&profile);
    }
  }
  std::vector<const BrowserProfile*> members;
  for (const auto& [exit, group] : groups) {
    if (group.size() < 2) continue;
    ++r.conflictGroups;
    members.insert(members.end(), group.begin(), group.end());
  }
  // Groups come out of the map in no fixed order; the byte order of the ids fixes the list.
  std::stable_sort(members.begin(), members.end(), [](const BrowserProfile* a, const BrowserProfile* b) {
    return a->id < b->id;
  });
  r.conflictProfiles = members.size();
  // Each member lands in one place: running, in the batch, or remaining. So conflictProfiles is
  // the running plus the stopped ones, and the stopped ones are the batch plus the remaining.
  for (const BrowserProfile* member : members) {
    if (member->running) {
      ++r.runningConflictProfiles;
      continue;
    }
    ++r.stoppedConflictProfiles;
    // The list is sorted by now, so the batch holds the smallest ids, and the same input gives the
    // same batch.
    if (r.batchProfileIds.size() < kRepairBatchLimit)
      r.batchProfileIds.push_back(member->id);
    else
      ++r.remainingStoppedConflictProfiles;
  }
  r.generatedAt = format_rfc3339(proxies::proxy_now());
  return r;
}

}  // namespace dovevid::proxy_assignment
