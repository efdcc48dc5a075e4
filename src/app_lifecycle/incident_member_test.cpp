/*
 * Checks that two exact names are recognised, and that near misses (other case, snake case, a
 * leading space, an empty name) fail with the full error text, which quotes the name unchanged.
 */
#include <gtest/gtest.h>

#include "app_lifecycle/incident_member.hpp"

namespace dovevid::app_lifecycle {
namespace {

TEST(IncidentMember, ExactNamesOnly) {
  EXPECT_EQ(*identify_app_lifecycle_incident_member("kind"), IncidentMember::Kind);
  EXPECT_EQ(*identify_app_lifecycle_incident_member("acknowledgedAt"), IncidentMember::AcknowledgedAt);
  for (auto name : {"ID", "detected_at", "", " kind"})
    EXPECT_EQ(identify_app_lifecycle_incident_member(name).error(),
              "unknown field `" + std::string(name) +
                  "`, expected one of `id`, `kind`, `detectedAt`, `previousAppVersion`, `acknowledgedAt`");
}

}  // namespace
}  // namespace dovevid::app_lifecycle
