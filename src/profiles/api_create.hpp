#pragma once
// The local API's idempotent create: the key's digest fixes the profile's id, and a marker file in the new
// profile's folder records which request made it, so a repeated request returns that profile and another
// request under the same key is refused.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "profiles/import_rows.hpp"
#include "profiles/profile_record.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kApiCreateMarkerName = ".dovevid-api-create.json";

enum class LocalApiCreateFailureKind { InvalidRequest, Conflict, Internal };
struct LocalApiCreateFailure {
  LocalApiCreateFailureKind kind = LocalApiCreateFailureKind::Internal;
  std::string message;
};
struct LocalApiCreated {
  BrowserProfile profile;
  bool replayed = false;
};
using LocalApiCreateOutcome = std::expected<LocalApiCreated, LocalApiCreateFailure>;

// The first 32 characters of the digest as 8-4-4-4-12 (letter case kept).
std::string api_create_profile_id(std::string_view key_digest);
// The stored request hash, or "无法读取 API 幂等记录：…" / "API 幂等记录已损坏：…".
Result<std::string> read_api_create_marker(const std::filesystem::path& marker);
// The new record (engine fields left to the caller): trimmed name and group, sorted distinct tags, the bound
// proxy's route or none, the start page in its normalised form.
Result<BrowserProfile> build_api_created_profile(std::string_view id, const BulkImportInput& input,
                                                 const std::map<std::string, proxies::ProxyRecord>& proxies);

LocalApiCreateOutcome create_profile_for_local_api(command::AppContext& app, const BulkImportInput& input,
                                                   bool chromium, std::string_view key_digest,
                                                   std::string_view request_hash);

}  // namespace dovevid::profiles
