#pragma once
// One browser profile ("environment") as profiles.json stores it, its reader (object or array form, from text
// or from a parsed value, with the record reader's texts) and its two written layouts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"

namespace dovevid::profiles {

enum class BrowserEngine { Edge, Chromium };
std::string_view browser_engine_word(BrowserEngine engine);

struct BrowserProfile {
  std::string id;
  std::string name;
  std::string group;
  std::vector<std::string> tags;
  std::string color;
  bool favorite = false;
  bool launchPaused = false;
  BrowserEngine browserEngine = BrowserEngine::Edge;
  std::optional<std::string> chromiumKernelVersion;
  std::optional<std::string> proxyId;
  std::string proxyMode = "none";
  bool requireProxy = false;
  std::string proxyHost;
  std::optional<std::uint16_t> proxyPort;
  std::string proxyUsername;
  bool hasProxyPassword = false;
  std::optional<std::string> fingerprintTimezone;
  std::string locale;
  std::string startUrl;
  std::string notes;
  std::optional<std::string> importSourceSha256;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> lastOpenedAt;
  bool running = false;
  friend bool operator==(const BrowserProfile&, const BrowserProfile&) = default;
};

// The declared record, for readers of documents that embed a profile.
const record::TypeRef& browser_profile_type();
const record::TypeRef& browser_engine_type();

// From the reader's normalised value (cannot fail for a value the reader produced).
BrowserProfile browser_profile_from_normalized(const Json& value);
Result<BrowserProfile> read_browser_profile_from_value(const Json& value);
Result<BrowserProfile> read_browser_profile_from_text(std::string_view text);
// A whole document: one JSON array of records.
Result<std::vector<BrowserProfile>> read_profile_list(std::string_view text);

// The written form: declared order, no `chromiumKernelVersion` member without a pin, other nones as null.
Json to_json(const BrowserProfile& profile);
Json to_json(const std::vector<BrowserProfile>& profiles);
Result<std::string> write_profile_compact(const BrowserProfile& profile);
Result<std::string> write_profile_list_compact(const std::vector<BrowserProfile>& profiles);
Result<std::string> write_profile_list_pretty(const std::vector<BrowserProfile>& profiles);

}  // namespace dovevid::profiles
