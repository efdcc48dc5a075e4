#pragma once
// The command-line check of every stored proxy: at most 4 checks in flight, the results written back as the
// background task writes them, and a one-line summary.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "proxies/proxy_check.hpp"

namespace dovevid::proxies {

struct ProxyCheckSummary {
  std::uint64_t total = 0;
  std::uint64_t online = 0;
  std::uint64_t failed = 0;
  std::optional<std::uint64_t> average_latency_ms;
  std::vector<std::string> countries;
};
Json proxy_check_summary_to_json(const ProxyCheckSummary& summary);
ProxyCheckSummary summarize_proxy_checks(const std::vector<ProxyRecord>& records);

struct ProxyCheckTarget {
  ProxyRecord record;
  Result<ProxyCredential> credential = fail(std::string());
};
// Each check on its own copy of the record; the results in completion order, at most `in_flight` at a time.
std::vector<ProxyCheckResult> run_proxy_checks_buffered(std::vector<ProxyCheckTarget> targets, std::size_t in_flight = 4);

Result<ProxyCheckSummary> check_all_proxies();
Result<ProxyCheckSummary> check_all_proxies_in(const std::filesystem::path& workspace);

}  // namespace dovevid::proxies
