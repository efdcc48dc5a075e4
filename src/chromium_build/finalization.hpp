#pragma once
// Finalisation: a completed, unchanged autoninja build moves into a new local archive named by its pins
// (built, gn-input and the build receipt, then the archive's finalisation receipt), and out/Dovevid is reset to
// the canonical args.gn alone. Under the autoninja lock an intent is written before anything moves; every move
// is one no-replace rename within the output root, skipped once done, so a rerun after a crash at any point
// finishes the same archive. Archives are never deleted here, and a seventeenth is never made.
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/archive_state.hpp"

namespace dovevid::chromium_build {

struct ChromiumAutoninjaFinalizationReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = true;
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  bool confirmation_valid = true;
  bool source_checkout_ready = true;
  bool workspace_checkout_relation_ready = true;
  bool writer_lock_acquired = true;
  bool existing_intent_recovered = false;
  bool existing_receipt_reused = false;
  bool built_tree_archived = true;
  bool input_tree_archived = true;
  bool build_receipt_archived = true;
  std::string reset_args_sha256;
  bool reset_tree_ready = true;
  std::uint64_t archive_count = 0;
  bool finalization_receipt_committed = true;
  bool completed = true;
  bool private_inputs_omitted = true;
};

Result<ChromiumAutoninjaFinalizationReport> finalize_autoninja_output(const std::string& workspace,
                                                                      const std::string& checkout,
                                                                      const FinalizationPins& pins,
                                                                      const std::string& confirmation);

Json to_json(const ChromiumAutoninjaFinalizationReport& report);

}  // namespace dovevid::chromium_build
