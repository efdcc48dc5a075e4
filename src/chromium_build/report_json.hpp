#pragma once
// Pieces every pipeline report writes the same way. The head comes first in each document and its member
// order is part of the stored form, so all reports take it from here rather than spelling it out again.
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "config/app_config.hpp"

namespace dovevid::chromium_build {

// The members each stage report opens with: format, producer, time, policy, support and the revision asked for.
template <class Report>
Json report_head(const Report& r) {
  Json o = Json::object();
  o["formatVersion"] = r.format_version;
  o["appVersion"] = r.app_version;
  o["generatedAt"] = r.generated_at;
  o["policyRevision"] = r.policy_revision;
  o["supported"] = r.supported;
  o["expectedRevision"] = r.expected_revision;
  return o;
}

// Stamps a finished report with what its head says: this build, the time now, the stage's policy and the
// revision the caller asked for.
template <class Report>
void stamp_report(Report& r, std::string policy_revision, std::string expected_revision) {
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  r.policy_revision = std::move(policy_revision);
  r.expected_revision = std::move(expected_revision);
}

inline Json string_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace dovevid::chromium_build
