#pragma once
// Stop evidence as a past run of the program would have left it: an intent with a proven binding and a token
// that matches, format-2 and format-1 receipts and reviews with the right digests, written to a workspace.
// Tests damage the records or the bytes from there.
#include <filesystem>
#include <string>

#include "base/time.hpp"
#include "browser/lease_binding.hpp"
#include "profiles/recovered_proxy/stop_evidence.hpp"
#include "support/test_env.hpp"

namespace dovevid::testing {

namespace rp = profiles::recovered_proxy;

inline browser::ProcessIdentity evidence_identity(std::uint32_t pid, std::uint64_t created = 0x7FFF000000001234ULL) {
  return {pid, created, "/usr/lib/chromium/chromium"};
}

// An observation whose tree is the given identities (ascending, the first is the root).
inline rp::RecoveredProxyStopObservation evidence_observation_of(std::vector<browser::ProcessIdentity> tree) {
  rp::RecoveredProxyStopObservation o;
  o.identity = tree.front();
  o.treeIdentities = std::move(tree);
  browser::LaunchIsolationBinding launch;
  launch.dataDirectory = "/home/u/.local/share/dovevid/profiles/p";
  launch.proxyMode = "socks5";
  launch.proxyRouteSha256 = browser::proxy_route_digest("socks5", "127.0.0.1", 1080, true);
  launch.authenticatedProxy = true;
  o.runtimeBinding = browser::build_runtime_lease_binding(o.identity, launch);
  o.authenticatedGatewayAbsent = true;
  return o;
}

inline rp::RecoveredProxyStopObservation evidence_observation(std::uint32_t root_pid = 4000000) {
  return evidence_observation_of({evidence_identity(root_pid), evidence_identity(root_pid + 1, 0x7FFF000000001240ULL)});
}

// A valid intent for the task and profile, its window starting at `created_at`.
inline rp::RecoveredProxyStopIntent evidence_intent(const std::string& task_id, const std::string& profile_id,
                                                    UtcTime created_at,
                                                    const rp::RecoveredProxyStopObservation& o = evidence_observation()) {
  const std::string generated = format_rfc3339(created_at);
  const std::string expires = format_rfc3339(created_at + std::chrono::seconds(120));
  auto token = rp::build_recovered_proxy_stop_token("11.0.28", profile_id, generated, expires, o);
  return rp::build_recovered_proxy_stop_intent(task_id, profile_id, generated, expires, token.value_or(""), o);
}

inline rp::RecoveredProxyStopReceipt legacy_receipt(const rp::RecoveredProxyStopIntent& intent, const std::string& sha,
                                                    UtcTime completed_at) {
  auto r = rp::build_recovered_proxy_stop_receipt(intent, sha, completed_at);
  r.formatVersion = 1;
  r.runtimeStateVerified.reset();
  r.authoritativeProfileStopped.reset();
  r.finalStateReverified.reset();
  return r;
}

inline rp::RecoveredProxyStopLegacyReviewReceipt legacy_review(const rp::RecoveredProxyStopIntent& intent,
                                                               const std::string& intent_sha,
                                                               const std::string& receipt_sha, UtcTime reviewed_at) {
  rp::RecoveredProxyStopLegacyReviewReceipt v;
  v.appVersion = "11.0.28";
  v.taskId = intent.taskId;
  v.profileId = intent.profileId;
  v.intentSha256 = intent_sha;
  v.legacyReceiptSha256 = receipt_sha;
  v.reviewedAt = format_rfc3339(reviewed_at);
  v.processTreeCount = intent.treeIdentities.size();
  return v;
}

// Writes a record under the workspace's evidence folder; the file's digest.
template <class Record>
std::string put_evidence(const std::filesystem::path& root, const std::string& task_id, const char* kind,
                         const Record& record) {
  auto dir = rp::ensure_recovered_proxy_stop_evidence_dir(root);
  EXPECT_TRUE(dir) << dir.error();
  auto path = rp::recovered_proxy_stop_evidence_path(root, task_id, kind);
  EXPECT_TRUE(path) << path.error();
  auto sha = rp::write_recovered_proxy_stop_evidence(*path, record);
  EXPECT_TRUE(sha) << sha.error();
  return sha.value_or("");
}

}  // namespace dovevid::testing
