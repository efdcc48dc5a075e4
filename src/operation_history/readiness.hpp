#pragma once
// Whether the history is fit to record new launch and stop actions, read without changing anything, and the
// fixed-shape summary that diagnostics, the support bundle and the local API embed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::operation_history {

struct ProfileOperationActionReadiness {
  std::string generated_at;
  std::string request_id;
  std::string status;
  std::string history_status;
  bool action_ready = false;
  std::string writer_status;
  std::string redundancy_status;
  std::string commit_status;
  std::string maintenance_status;
  bool observation_stable = false;
  bool file_identity_verified = false;
  std::string remediation;
  // Carried for the summary, not written in the reply.
  std::uint64_t history_tasks = 0;
  std::uint64_t failed_tasks = 0;
  std::uint64_t interrupted_tasks = 0;
  std::uint64_t preserved_damage = 0;
  bool authorization_replay_barrier_active = false;
};
Json readiness_to_json(const ProfileOperationActionReadiness& reading);

struct ProfileOperationActionReadinessSummary {
  std::uint64_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string status;
  std::string operator_action;
  std::uint64_t total = 1;
  std::uint64_t ready = 0;
  std::uint64_t maintenance_due = 0;
  std::uint64_t writer_active = 0;
  std::uint64_t replay_blocked = 0;
  std::uint64_t recovery_required = 0;
  std::uint64_t divergent = 0;
  std::uint64_t damaged = 0;
  std::uint64_t unverifiable = 0;
  std::uint64_t history_tasks = 0;
  std::uint64_t failed_tasks = 0;
  std::uint64_t interrupted_tasks = 0;
  std::uint64_t preserved_damage = 0;
  bool authorization_replay_barrier_active = false;
  bool observation_stable = false;
  bool file_identity_verified = false;
  bool read_only = true;
  bool private_inputs_omitted = true;
};
Json readiness_summary_to_json(const ProfileOperationActionReadinessSummary& summary);
// The compact and the indented text forms.
Result<std::string> readiness_summary_compact(const ProfileOperationActionReadinessSummary& summary);
Result<std::string> readiness_summary_pretty(const ProfileOperationActionReadinessSummary& summary);

// The only message is a request id that is not a canonical version-4 UUID; every other trouble is a reading.
Result<ProfileOperationActionReadiness> read_operation_readiness(const std::filesystem::path& root,
                                                                 std::string_view request_id);
Result<ProfileOperationActionReadinessSummary> build_operation_readiness_summary(const std::filesystem::path& root);
Status validate_operation_readiness_summary(const ProfileOperationActionReadinessSummary& summary);
std::string readiness_remediation(std::string_view status);
std::string summary_operator_action(std::string_view status);

}  // namespace dovevid::operation_history
