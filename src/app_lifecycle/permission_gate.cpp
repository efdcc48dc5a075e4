#include "app_lifecycle/permission_gate.hpp"

namespace dovevid::app_lifecycle {

// PLACEHOLDER until the access-control gate exists.
Status require_governance_permission(command::AppContext&) { return ok(); }

}  // namespace dovevid::app_lifecycle
