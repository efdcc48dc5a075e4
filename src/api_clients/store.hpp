#pragma once
// Persistent API clients: their records, the store document "api-clients.json" in the account workspace with
// its last-good copy, damaged files moved aside at start-up, the recovery alert, and the shared state that
// holds what must never reach the disk (the request gate's counters) and the lock of the changing commands.
// The document is the only copy of the client list and is read afresh by every command and request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace dovevid::api_clients {

inline constexpr std::string_view kStoreFileName = "api-clients.json";
inline constexpr std::string_view kLastGoodFileName = "api-clients.last-good.json";
inline constexpr std::string_view kRecoveryFileName = "api-clients.recovery.json";
inline constexpr std::string_view kStoreLabel = "API 客户端存储";
inline constexpr std::string_view kLastGoodLabel = "API 客户端恢复副本";
inline constexpr std::string_view kCurrentStoreLabel = "当前 API 客户端存储";
inline constexpr std::uint64_t kStoreFileLimit = 131072;
inline constexpr std::uint64_t kRecoveryFileLimit = 4096;
inline constexpr std::size_t kMaxClients = 20;

struct ApiClientRecord {
  std::string id;
  std::string label;
  bool enabled = true;
  std::vector<std::string> scopes;
  bool all_profile_groups = false;
  std::vector<std::string> profile_groups;
  std::uint16_t requests_per_minute = 60;
  std::uint8_t max_concurrent_requests = 4;
  std::string token_hash;
  std::string created_at;
  std::string updated_at;
};

struct ApiClientStore {
  std::uint8_t format_version = 2;
  std::vector<ApiClientRecord> clients;
};

Json api_client_record_to_json(const ApiClientRecord& record);
Json api_client_store_to_json(const ApiClientStore& store);
// The reader: exact member names (any order), defaults 60 and 4 only for absent limits.
Result<ApiClientStore> api_client_store_from_json(const Json& value, std::string_view message);
Result<std::string> serialize_api_client_store(const ApiClientStore& store);

// SHA-256 of the whole secret text, 64 upper-case hex digits.
std::string hash_api_client_token(std::string_view secret);

// The store's rules in their fixed order; the first broken one's message. `now` none: every rule but the one
// about times ahead of the clock (the start-up repair's view).
Status validate_api_client_store(const ApiClientStore& store);
Status validate_api_client_store_at(const ApiClientStore& store, std::optional<UtcTime> now);

Result<bool> api_client_path_exists(const std::filesystem::path& path);

struct ApiClientFile {
  ApiClientStore store;
  std::string bytes;
};
Result<ApiClientFile> read_api_client_file(const std::filesystem::path& path, std::string_view label);

// An absent store is empty (version 2), unless its last-good copy exists: a store that vanished beside its
// copy is damaged until the start-up rebuilds it, so that no save writes a near-empty list over the copy.
Result<ApiClientStore> load_api_client_store(const std::filesystem::path& data_root);
Status save_api_client_store(const std::filesystem::path& data_root, const ApiClientStore& store);

struct ApiClientRecoveryOutcome {
  std::uint64_t preserved_evidence = 0;
  bool recovered = false;
  bool last_good_rebuilt = false;
  bool reset_after_double_damage = false;
  bool alert_written = false;
  bool migrated_from_v1 = false;
};
Result<ApiClientRecoveryOutcome> recover_api_client_store(const std::filesystem::path& data_root);
// The recovery as the start-up runs it, with its audit event "recover-api-clients".
Result<ApiClientRecoveryOutcome> recover_api_client_store_at_startup(const std::filesystem::path& data_root);

Result<bool> read_api_client_recovery_alert(const std::filesystem::path& data_root);

// ---- Runtime state -----------------------------------------------------------------------------------------

// Boot-clock instants (CLOCK_BOOTTIME) of the per-client window.
using GateInstant = std::chrono::nanoseconds;

struct ApiClientRuntime {
  std::vector<GateInstant> window;  // accepted requests, oldest first
  std::optional<std::string> last_used_at;
  std::uint64_t active_requests = 0;
  std::uint64_t accepted_requests = 0;
  std::uint64_t rejected_requests = 0;
  bool revoked = false;
};
using RuntimeEntries = std::unordered_map<std::string, ApiClientRuntime>;
struct ApiClientRuntimeMap {
  Guarded<RuntimeEntries> entries;
};
inline constexpr std::string_view kRuntimeLockMessage = "API 客户端运行状态锁定失败";

struct ApiClientState {
  GuardedLock operation;
  std::shared_ptr<ApiClientRuntimeMap> runtime = std::make_shared<ApiClientRuntimeMap>();
};

}  // namespace dovevid::api_clients
