#pragma once
// The stable per-profile fingerprint of Chromium profiles: fingerprint.json in the profile's data directory
// (bound to its profile by a digest), the values a new file gets, the browser switches and the summary shown
// to the pages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kFingerprintFileName = "fingerprint.json";

struct PersistedFingerprintConfig {
  std::uint8_t formatVersion = 1;
  std::string profileBindingSha256;
  std::uint32_t seed = 0;
  std::uint16_t screenWidth = 0;
  std::uint16_t screenHeight = 0;
  double deviceScaleFactor = 1;
  std::uint16_t hardwareConcurrency = 0;
  friend bool operator==(const PersistedFingerprintConfig&, const PersistedFingerprintConfig&) = default;
};

struct FingerprintLaunchSettings {
  std::string locale;
  std::string acceptLanguage;
  std::string timezone;
  double deviceScaleFactor = 1;
  std::uint32_t seed = 0;
  std::uint16_t screenWidth = 0;
  std::uint16_t screenHeight = 0;
  std::uint16_t hardwareConcurrency = 0;
};

std::string profile_binding_sha256(std::string_view profile_id);
// The values of a new file for this id on a machine with this many logical processors (0: unknown).
PersistedFingerprintConfig choose_fingerprint_values(std::string_view profile_id, long processor_count);
std::string accept_language_for(std::string_view locale);
Json to_json(const PersistedFingerprintConfig& config);

Result<PersistedFingerprintConfig> read_fingerprint_file(const std::filesystem::path& path, std::string_view profile_id);
// Reads the file, or creates it when it does not exist (a damaged or foreign file is never replaced).
Result<FingerprintLaunchSettings> load_fingerprint_config(std::string_view profile_id, std::string_view locale,
                                                          const std::filesystem::path& data_dir);
// True when this call created the file.
Result<bool> ensure_fingerprint_file(std::string_view profile_id, std::string_view locale,
                                     const std::filesystem::path& data_dir);
std::vector<std::string> fingerprint_switches(const FingerprintLaunchSettings& settings);
// The summary record for the pages; never creates the file.
Result<Json> build_fingerprint_summary(std::string_view profile_id, std::string_view locale,
                                       const std::optional<std::string>& fingerprint_timezone,
                                       const std::filesystem::path& data_dir);

}  // namespace dovevid::profiles
