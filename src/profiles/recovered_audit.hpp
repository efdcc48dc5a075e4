#pragma once
// One run of the installed re-adoption auditor over a browser named by a lease, for the checks that must see
// such a browser exactly as the start-up would (refused when no auditor is installed).
#include <string_view>

#include "base/result.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {

Result<IsolationObservation> run_recovered_browser_audit(std::string_view profile_id, const RecoveredBrowser& browser);

}  // namespace dovevid::profiles
