#pragma once
// Three self-tests of the saved-view store, each on fixtures in a private folder of its own under the system
// temporary folder (the user's data is never touched): the quick-access workbench, the runtime filter and the
// startup default. A report is made only when every check holds; otherwise a fixed message.
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "presets/records.hpp"

namespace dovevid::presets {

// The report's own version, the application's version, then the named checks in report order.
struct SmokeReport {
  unsigned format_version = 0;
  std::vector<std::pair<std::string, bool>> checks;
};
Json smoke_report_json(const SmokeReport& report);

Result<SmokeReport> run_saved_view_quick_access_smoke_test();
Result<SmokeReport> run_saved_view_runtime_filter_smoke_test();
Result<SmokeReport> run_saved_view_startup_default_smoke_test();

// The names of the pinned views by `quickAccessOrder` (stable; a view without an order first).
std::vector<std::string> pinned_view_names_by_order(const std::vector<SavedView>& views);

}  // namespace dovevid::presets
