/*
 * Maps five member names to enum values by comparing the whole string, so case and spaces count.
 * The names in the error text are a second list, to be changed together with the comparisons.
 */
#include "app_lifecycle/incident_member.hpp"

namespace dovevid::app_lifecycle {

Result<IncidentMember> identify_app_lifecycle_incident_member(std::string_view name) {
  if (name == "id") return IncidentMember::Id;
  if (name == "kind") return IncidentMember::Kind;
  if (name == "detectedAt") return IncidentMember::DetectedAt;
  if (name == "previousAppVersion") return IncidentMember::PreviousAppVersion;
  if (name == "acknowledgedAt") return IncidentMember::AcknowledgedAt;
  return fail("unknown field `" + std::string(name) +
              "`, expected one of `id`, `kind`, `detectedAt`, `previousAppVersion`, `acknowledgedAt`");
}

}  // namespace dovevid::app_lifecycle
