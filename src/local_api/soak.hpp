#pragma once
// The transport soak: the stress run again and again in one root until a duration or a number of rounds is
// reached, with a checkpoint pair (primary and last-good copy, each replaced atomically) after every round, so
// a killed run resumes where it stopped and the leftovers of a cut-off round are measured and removed first.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
#include "local_api/self_tests.hpp"

namespace dovevid::local_api {

inline constexpr std::string_view kSoakCheckpointName = "local-api-soak-checkpoint.json";
inline constexpr std::string_view kSoakLastGoodName = "local-api-soak-checkpoint.last-good.json";
inline constexpr std::string_view kStressRoundPrefix = "local-api-transport-stress-";
inline constexpr std::size_t kSoakTotals = 13;

struct LocalApiSoakCheckpoint {
  std::uint32_t format_version = 1;
  std::string app_version;
  std::uint64_t requested_duration_seconds = 0;
  std::uint32_t max_rounds = 0;
  std::uint64_t pause_millis = 0;
  std::string started_at;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t completed_rounds = 0;
  std::uint32_t interrupted_rounds_recovered = 0;
  // In the stored order: global connections, accepted, rejected; client connections, accepted, rejected;
  // rate accepted, rejected; unauthorized, origin, invalid host, truncated; abrupt disconnects.
  std::array<std::uint64_t, kSoakTotals> totals{};
  std::uint64_t peak_round_duration_ms = 0;
  friend bool operator==(const LocalApiSoakCheckpoint&, const LocalApiSoakCheckpoint&) = default;
};
Json soak_checkpoint_to_json(const LocalApiSoakCheckpoint& checkpoint);

struct SoakCheckpointAbsent {};
struct SoakCheckpointDamaged {
  std::string message;
};
using SoakCheckpointRead = std::variant<SoakCheckpointAbsent, SoakCheckpointDamaged, LocalApiSoakCheckpoint>;

Status validate_soak_parameters(std::uint64_t duration_seconds, std::uint32_t max_rounds, std::uint64_t pause_millis);
Status validate_soak_checkpoint(const LocalApiSoakCheckpoint& checkpoint);
SoakCheckpointRead read_soak_checkpoint(const std::filesystem::path& path);
Status write_soak_checkpoint(const std::filesystem::path& root, const LocalApiSoakCheckpoint& checkpoint);
Result<std::uint32_t> recover_interrupted_soak_rounds(const std::filesystem::path& root);
Status accumulate_soak_round(LocalApiSoakCheckpoint& checkpoint, const LocalApiTransportStressReport& round);

struct LocalApiSoakReport {
  LocalApiSoakCheckpoint final_state;
  bool resumed = false;
  bool checkpoint_recovered = false;
  bool checkpoint_reconciled = false;
  std::uint64_t preserved_evidence = 0;
  std::string termination_reason;
};
Json soak_report_to_json(const LocalApiSoakReport& report);

Result<LocalApiSoakReport> run_local_api_transport_soak_test(const std::filesystem::path& root,
                                                             std::uint64_t duration_seconds, std::uint32_t max_rounds,
                                                             std::uint64_t pause_millis);

}  // namespace dovevid::local_api
