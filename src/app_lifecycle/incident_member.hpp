#pragma once
// Which member of a lifecycle incident a name selects: exactly one of the five names, byte for byte.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::app_lifecycle {

enum class IncidentMember { Id, Kind, DetectedAt, PreviousAppVersion, AcknowledgedAt };

// The member, or the reader's foreign-member error ("unknown field `x`, expected one of ...").
Result<IncidentMember> identify_app_lifecycle_incident_member(std::string_view name);

}  // namespace dovevid::app_lifecycle
