#pragma once
// The two self-tests of the persistent client machinery, each in a one-time folder below a root the caller
// names: the smoke test proves fourteen properties once, the stress test drives the gate from many threads
// and a fault matrix over fresh stores. Neither sleeps: the gate gets computed instants.
#include <cstdint>
#include <filesystem>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::api_clients {

struct ApiClientSmokeReport {
  bool client_authorized = false;
  bool scope_denied = false;
  bool profile_group_bound = false;
  bool rotation_revoked_old_token = false;
  bool disable_revoked_token = false;
  bool last_good_recovered = false;
  bool unrecoverable_damage_revoked_all = false;
  bool plaintext_tokens_absent = false;
  std::uint64_t preserved_evidence = 0;
  bool migrated_from_v1 = false;
  bool rate_limit_enforced = false;
  bool concurrency_limit_enforced = false;
  bool independent_client_budgets = false;
  bool runtime_usage_redacted = false;
  bool temporary_data_cleaned = false;
};
Result<ApiClientSmokeReport> run_api_client_smoke_test(const std::filesystem::path& root);
Json serialize_api_client_smoke_test_report(const ApiClientSmokeReport& report);

struct ApiClientStressReport {
  std::uint64_t clients = 0;
  std::uint64_t concurrent_workers = 0;
  std::uint64_t concurrent_authorizations = 0;
  std::uint64_t concurrency_accepted = 0;
  std::uint64_t concurrency_rejected = 0;
  std::uint64_t rate_accepted_before_limit = 0;
  std::uint64_t rate_rejected = 0;
  std::uint64_t window_recovery_accepted = 0;
  bool independent_budgets_verified = false;
  std::uint64_t max_runtime_entries = 0;
  std::uint64_t runtime_entries_after_retirement = 0;
  std::uint64_t churn_cycles = 0;
  std::uint64_t runtime_entries_after_churn = 0;
  std::uint64_t fault_cycles = 0;
  std::uint64_t migrations_verified = 0;
  std::uint64_t single_damage_recoveries = 0;
  std::uint64_t divergent_backups_recovered = 0;
  std::uint64_t double_damage_revocations = 0;
  bool plaintext_tokens_absent = false;
  bool temporary_data_cleaned = false;
  std::uint64_t duration_ms = 0;
};
Result<ApiClientStressReport> run_api_client_stress_test(const std::filesystem::path& root);
Json serialize_api_client_stress_test_report(const ApiClientStressReport& report);

}  // namespace dovevid::api_clients
