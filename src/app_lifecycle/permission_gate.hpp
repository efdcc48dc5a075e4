#pragma once
// The governance permission in front of the acknowledgement and the data-policy change.
#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::app_lifecycle {

Status require_governance_permission(command::AppContext& app);

}  // namespace dovevid::app_lifecycle
