/*
 * Runs a check of the stored proxies and reduces the outcome to a summary. check_all_proxies_in
 * reads records and credentials under the metadata lock, claims their ids, checks them on a small
 * thread pool, applies the results to the store and then releases the claim. The summary comes
 * from the records which that last step returns, not from the raw results.
 */
#include "proxies/check_all.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "proxies/proxy_import.hpp"
#include "proxies/proxy_store.hpp"

namespace dovevid::proxies {

Json proxy_check_summary_to_json(const ProxyCheckSummary& s) {
  Json j = Json::object();
  j["total"] = s.total;
  j["online"] = s.online;
  j["failed"] = s.failed;
  j["averageLatencyMs"] = s.average_latency_ms ? Json(*s.average_latency_ms) : Json(nullptr);
  j["countries"] = s.countries;
  return j;
}

ProxyCheckSummary summarize_proxy_checks(const std::vector<ProxyRecord>& records) {
  ProxyCheckSummary s;
  s.total = records.size();
  // 128 bits wide, so adding up 64-bit latencies cannot overflow.
  unsigned __int128 sum = 0;
  std::set<std::string> countries;
  for (const auto& r : records) {
    if (r.status != "online") continue;
    ++s.online;
    // An online record without a latency adds 0 but still counts in the divisor: 100 ms and a
    // missing value average 50.
    sum += r.latency_ms.value_or(0);
    if (!r.country.empty()) countries.insert(r.country);
  }
  s.failed = s.total - s.online;
  if (s.online) s.average_latency_ms = static_cast<std::uint64_t>(sum / s.online);
  s.countries.assign(countries.begin(), countries.end());
  return s;
}

std::vector<ProxyCheckResult> run_proxy_checks_buffered(std::vector<ProxyCheckTarget> targets, std::size_t in_flight) {
  std::mutex mutex;
  std::size_t next = 0;
  std::vector<ProxyCheckResult> results;
  results.reserve(targets.size());
  auto worker = [&] {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        if (next == targets.size()) return;
        index = next++;
      }
      // Needs no lock: each index is handed out once and the vector keeps its size.
      ProxyCheckTarget& t = targets[index];
      ProxyCheckResult result{t.record, t.record.updated_at};
      check_stored_record(result.checked, t.credential);
      t.credential = fail(std::string());  // the secret goes as soon as its check ended
      std::lock_guard lock(mutex);
      results.push_back(std::move(result));
    }
  };
  std::vector<std::thread> pool;
  // An in_flight of 0 becomes 1, and 2 targets get 2 threads even when 4 are allowed.
  std::size_t n = std::min(std::max<std::size_t>(in_flight, 1), targets.size());
  try {
    for (std::size_t i = 0; i < n; ++i) pool.emplace_back(worker);
  } catch (...) {
    // Fewer threads than asked: those that started carry the rest.
  }
  // With no thread started, the caller does the work itself; with no targets this returns at once.
  if (pool.empty()) worker();
  for (auto& t : pool) t.join();
  return results;
}

Result<ProxyCheckSummary> check_all_proxies_in(const std::filesystem::path& workspace) {
  std::vector<ProxyCheckTarget> targets;
  {
    auto metadata = TRY(lock_proxy_metadata());
    auto records = TRY(read_proxy_store(workspace));
    for (auto& r : records) {
      ProxyCheckTarget t;
      t.credential = load_proxy_credential_for_check(r);
      t.record = std::move(r);
      targets.push_back(std::move(t));
    }
  }
  // Collected before targets is moved into the run.
  std::vector<std::string> ids;
  for (const auto& t : targets) ids.push_back(t.record.id);
  auto claim = TRY(claim_proxy_check_targets(std::move(ids)));
  auto results = run_proxy_checks_buffered(std::move(targets));
  auto applied = TRY(apply_proxy_check_results(workspace, results));
  claim.release();
  return summarize_proxy_checks(applied.records);
}

Result<ProxyCheckSummary> check_all_proxies() { return check_all_proxies_in(TRY(resolve_workspace_without_app())); }

}  // namespace dovevid::proxies
