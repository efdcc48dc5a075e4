/*
 * Builds a filled-in profile for which a test need only choose the id; the fixed timestamps keep
 * the stored text the same from one run to the next.
 */
#pragma once
// Small builders for profile tests.
#include <string>
#include <vector>

#include "profiles/profile_record.hpp"

namespace dovevid::profiles::test {

inline BrowserProfile sample_profile(std::string id, std::string name = "环境") {
  BrowserProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.group = "默认分组";
  p.color = "#3366CC";
  p.proxyMode = "none";
  p.locale = "zh-CN";
  p.startUrl = "https://example.com/";
  p.notes = "";
  p.createdAt = "2025-03-01T08:15:30+00:00";
  p.updatedAt = "2025-03-01T08:15:30.123+00:00";
  return p;
}

}  // namespace dovevid::profiles::test
