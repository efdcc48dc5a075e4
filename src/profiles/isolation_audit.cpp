#include "profiles/isolation_audit.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser/labeled_digests.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "profiles/profile_store.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::profiles {
namespace {

namespace fs = std::filesystem;

// Presence, size and content digest of a file the audit reads; a missing file is a valid fingerprint.
struct FileFingerprint {
  bool present = false;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

Result<FileFingerprint> read_file_fingerprint(const fs::path& path, std::uint64_t limit, std::string_view label) {
  auto read = platform::read_regular_file_bounded(path, limit);
  if (!read) {
    switch (read.error().kind) {
      case platform::ReadFailureKind::NotFound: return FileFingerprint{};
      case platform::ReadFailureKind::NotRegular:
      case platform::ReadFailureKind::Link:
      case platform::ReadFailureKind::TooLarge:
        return fail(std::string(label) + "不是受控普通文件或超过审计上限");
      case platform::ReadFailureKind::Changed: return fail(std::string(label) + "在审计读取期间发生变化");
      case platform::ReadFailureKind::Io: return fail(std::string("无法读取") + std::string(label));
    }
  }
  return FileFingerprint{true, read->bytes.size(), sha256_upper_hex(read->bytes)};
}

using Fingerprints = std::array<FileFingerprint, 3>;
Result<Fingerprints> fingerprint_files(const fs::path& workspace) {
  return Fingerprints{TRY(read_file_fingerprint(workspace / kProfilesFileName, 8 * 1024 * 1024, kStoreLabel)),
                      TRY(read_file_fingerprint(process_leases_path(workspace), kProcessLeaseByteLimit, "浏览器进程租约")),
                      TRY(read_file_fingerprint(workspace / "automation-session-leases.json", 64 * 1024, "自动化会话租约"))};
}

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::optional<std::uint16_t> debugging_port_of(const LeaseBindingFacts& binding) {
  if (!binding.record.is_object()) return std::nullopt;
  auto it = binding.record.find("debuggingPort");
  if (it == binding.record.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

// Process identities compared as the tree-ownership rule says: the executable's separators and ASCII case
// folded, so that two spellings of one image are one owner.
std::tuple<std::uint32_t, std::uint64_t, std::string> ownership_key(const browser::ProcessIdentity& p) {
  std::string exe = ascii_lower(p.executable);
  std::replace(exe.begin(), exe.end(), '/', '\\');
  return {p.pid, p.creationTime, std::move(exe)};
}

Result<IsolationAuditPass> observe_pass(const fs::path& workspace, RuntimeState& state) {
  IsolationAuditPass pass;
  pass.profiles = TRY(read_profile_store(workspace));
  pass.records = TRY(state.collect_isolation_observations());
  for (const IsolationObservation& r : pass.records) pass.running.insert(r.profileId);
  pass.expected = TRY(expected_profile_bindings(workspace, pass.profiles, pass.running));
  // Automation sessions and their lease file belong to a later part of the program: both are empty here.
  pass.leases = TRY(read_process_leases(workspace));
  return pass;
}

bool same_pass(const IsolationAuditPass& a, const IsolationAuditPass& b) {
  return a.profiles == b.profiles && a.records == b.records && a.running == b.running && a.expected == b.expected &&
         a.sessions == b.sessions && a.leases == b.leases && a.automationLeases == b.automationLeases;
}

bool same_counts(const RuntimeIsolationAuditReport& a, const RuntimeIsolationAuditReport& b) {
  return a.status == b.status && a.activeProfiles == b.activeProfiles && a.verifiedProfiles == b.verifiedProfiles &&
         a.sharedDataDirectories == b.sharedDataDirectories && a.dataDirectoryMismatches == b.dataDirectoryMismatches &&
         a.processOwnershipConflicts == b.processOwnershipConflicts &&
         a.debuggingEndpointConflicts == b.debuggingEndpointConflicts &&
         a.debuggingEndpointMismatches == b.debuggingEndpointMismatches &&
         a.proxyRouteMismatches == b.proxyRouteMismatches && a.orphanManagedTrees == b.orphanManagedTrees &&
         a.unverifiableManagedTrees == b.unverifiableManagedTrees;
}

}  // namespace

Json serialize_runtime_isolation_audit_report(const RuntimeIsolationAuditReport& r) {
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = r.generatedAt;
  o["status"] = r.status;
  o["activeProfiles"] = r.activeProfiles;
  o["verifiedProfiles"] = r.verifiedProfiles;
  o["sharedDataDirectories"] = r.sharedDataDirectories;
  o["dataDirectoryMismatches"] = r.dataDirectoryMismatches;
  o["processOwnershipConflicts"] = r.processOwnershipConflicts;
  o["debuggingEndpointConflicts"] = r.debuggingEndpointConflicts;
  o["debuggingEndpointMismatches"] = r.debuggingEndpointMismatches;
  o["proxyRouteMismatches"] = r.proxyRouteMismatches;
  o["orphanManagedTrees"] = r.orphanManagedTrees;
  o["unverifiableManagedTrees"] = r.unverifiableManagedTrees;
  o["observationStable"] = true;
  o["processIdentityBound"] = true;
  o["reparseBoundaryVerified"] = true;
  o["readOnly"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

Result<std::vector<ExpectedProfileBinding>> expected_profile_bindings(const fs::path& workspace,
                                                                      const std::vector<BrowserProfile>& profiles,
                                                                      const std::set<std::string>& running) {
  TRY(storage::ensure_plain_directory(workspace, "应用数据目录"));
  std::vector<ExpectedProfileBinding> out;
  if (running.empty()) return out;
  const fs::path root = profiles_root(workspace);
  TRY(storage::ensure_plain_directory(root, "环境目录根"));
  auto canonical_root = platform::final_path(root);
  if (!canonical_root) return fail(std::string("无法规范化环境目录根"));
  // A shared environment runs from collab/<id> and has no record here; it reads as an orphan until sharing
  // gives it an expected binding of its own.
  for (const BrowserProfile& p : profiles) {
    if (!running.count(p.id)) continue;
    const fs::path dir = *canonical_root / p.id;
    TRY(storage::ensure_plain_directory(dir, "活动环境数据目录"));
    auto canonical = platform::final_path(dir);
    if (!canonical) return fail(std::string("无法规范化活动环境数据目录"));
    if (!same_components(canonical->parent_path(), *canonical_root)) return fail(std::string("活动环境数据目录逃逸环境根"));
    const bool authenticated = p.proxyMode != "none" && (!p.proxyUsername.empty() || p.hasProxyPassword);
    out.push_back(ExpectedProfileBinding{p.id, browser::data_directory_digest(*canonical),
                                         browser::proxy_route_digest(p.proxyMode, p.proxyHost, p.proxyPort, authenticated),
                                         p.proxyMode, authenticated});
  }
  std::sort(out.begin(), out.end());
  return out;
}

RuntimeIsolationAuditReport build_isolation_audit_report(const IsolationAuditPass& pass) {
  RuntimeIsolationAuditReport r;
  r.generatedAt = format_rfc3339(now_utc());
  std::set<std::string> problems, orphans, unverifiable;

  std::map<std::string, std::set<std::string>> by_directory;
  std::map<std::tuple<std::uint32_t, std::uint64_t, std::string>, std::set<std::string>> by_process;
  std::map<std::uint16_t, std::set<std::string>> by_port;
  for (const IsolationObservation& rec : pass.records) {
    if (rec.binding) {
      by_directory[rec.binding->dataDirectorySha256].insert(rec.profileId);
      if (auto port = debugging_port_of(*rec.binding)) by_port[*port].insert(rec.profileId);
    }
    for (const browser::ProcessIdentity& member : rec.tree) by_process[ownership_key(member)].insert(rec.profileId);
  }
  for (const AutomationEndpoint& s : pass.sessions) by_port[s.port].insert(s.profileId);
  auto count_shared = [&](const auto& groups, std::uint64_t& counter) {
    for (const auto& [key, ids] : groups)
      if (ids.size() >= 2) {
        ++counter;
        problems.insert(ids.begin(), ids.end());
      }
  };
  count_shared(by_directory, r.sharedDataDirectories);
  count_shared(by_process, r.processOwnershipConflicts);
  count_shared(by_port, r.debuggingEndpointConflicts);

  auto session_of = [&](const std::string& id) -> const AutomationEndpoint* {
    for (const AutomationEndpoint& s : pass.sessions)
      if (s.profileId == id) return &s;
    return nullptr;
  };
  for (const IsolationObservation& rec : pass.records) {
    auto expected = std::find_if(pass.expected.begin(), pass.expected.end(),
                                 [&](const ExpectedProfileBinding& e) { return e.profileId == rec.profileId; });
    if (expected == pass.expected.end()) {
      orphans.insert(rec.profileId);
      continue;
    }
    if (!rec.binding) {
      unverifiable.insert(rec.profileId);
      continue;
    }
    const LeaseBindingFacts& b = *rec.binding;
    if (b.dataDirectorySha256 != expected->dataDirectorySha256) {
      ++r.dataDirectoryMismatches;
      problems.insert(rec.profileId);
    }
    const bool wants_http = (expected->proxyMode == "http" || expected->proxyMode == "https") && expected->authenticatedProxy;
    const bool wants_socks = expected->proxyMode == "socks5" && expected->authenticatedProxy;
    if (b.proxyMode != expected->proxyMode || b.proxyRouteSha256 != expected->proxyRouteSha256 ||
        b.authenticatedProxy != expected->authenticatedProxy || rec.httpGatewayActive != wants_http ||
        rec.socks5GatewayActive != wants_socks) {
      ++r.proxyRouteMismatches;
      problems.insert(rec.profileId);
    }
    const AutomationEndpoint* session = session_of(rec.profileId);
    bool endpoint_ok;
    if (auto port = debugging_port_of(b)) {
      endpoint_ok = session && rec.debuggingListener && session->port == *port &&
                    session->identity == *rec.debuggingListener &&
                    std::find(rec.tree.begin(), rec.tree.end(), *rec.debuggingListener) != rec.tree.end();
    } else {
      endpoint_ok = !rec.debuggingListener && !session;
    }
    if (!endpoint_ok) {
      ++r.debuggingEndpointMismatches;
      problems.insert(rec.profileId);
    }
  }
  for (const AutomationEndpoint& s : pass.sessions)
    if (!pass.running.count(s.profileId)) orphans.insert(s.profileId);

  auto binding_json = [](const std::optional<LeaseBindingFacts>& b) { return b ? b->record : Json(nullptr); };
  auto lease_binding_json = [](const ProcessLease& l) {
    return l.runtimeBinding ? browser::to_json(*l.runtimeBinding) : Json(nullptr);
  };
  for (const IsolationObservation& rec : pass.records) {
    auto lease = std::find_if(pass.leases.begin(), pass.leases.end(),
                              [&](const ProcessLease& l) { return l.profileId == rec.profileId; });
    if (lease == pass.leases.end() || lease->identity != rec.root || lease_binding_json(*lease) != binding_json(rec.binding))
      orphans.insert(rec.profileId);
  }
  for (const ProcessLease& lease : pass.leases) {
    auto rec = std::find_if(pass.records.begin(), pass.records.end(),
                            [&](const IsolationObservation& o) { return o.profileId == lease.profileId; });
    if (rec == pass.records.end() || rec->root != lease.identity || binding_json(rec->binding) != lease_binding_json(lease))
      orphans.insert(lease.profileId);
  }
  if (pass.sessions != pass.automationLeases) {
    for (const AutomationEndpoint& s : pass.sessions) orphans.insert(s.profileId);
    for (const AutomationEndpoint& s : pass.automationLeases) orphans.insert(s.profileId);
  }
  r.orphanManagedTrees = orphans.size();
  r.unverifiableManagedTrees = unverifiable.size();
  problems.insert(orphans.begin(), orphans.end());
  problems.insert(unverifiable.begin(), unverifiable.end());
  r.activeProfiles = pass.records.size();
  for (const IsolationObservation& rec : pass.records)
    if (!problems.count(rec.profileId)) ++r.verifiedProfiles;
  if (r.sharedDataDirectories || r.dataDirectoryMismatches || r.processOwnershipConflicts ||
      r.debuggingEndpointConflicts || r.debuggingEndpointMismatches || r.proxyRouteMismatches || r.orphanManagedTrees)
    r.status = "drift-detected";
  else if (r.unverifiableManagedTrees)
    r.status = "unverifiable";
  else
    r.status = "healthy";
  return r;
}

Result<RuntimeIsolationAuditReport> build_runtime_isolation_audit(const fs::path& workspace, RuntimeState& state,
                                                                  const std::function<void()>& between_passes) {
  auto guard = TRY(state.acquire_profile_operation_lock());
  Fingerprints before = TRY(fingerprint_files(workspace));
  IsolationAuditPass first = TRY(observe_pass(workspace, state));
  RuntimeIsolationAuditReport report1 = build_isolation_audit_report(first);
  if (between_passes) between_passes();
  IsolationAuditPass second = TRY(observe_pass(workspace, state));
  RuntimeIsolationAuditReport report2 = build_isolation_audit_report(second);
  Fingerprints after = TRY(fingerprint_files(workspace));
  if (before != after || !same_pass(first, second) || !same_counts(report1, report2))
    return fail(std::string(kIsolationDrift));
  return report2;
}

Result<Json> audit_runtime_isolation(command::AppContext& app) {
  auto workspace = TRY(resolve_workspace_dir());
  auto report = TRY(build_runtime_isolation_audit(workspace, app.state<RuntimeState>()));
  return serialize_runtime_isolation_audit_report(report);
}

}  // namespace dovevid::profiles
