#pragma once
// The audit of every local archive: each is proved complete and unchanged since its finalisation (its
// receipt recomputed from a fresh proof of its trees), with no finalisation or prune half done, while the
// autoninja lock is held idle so no writer works meanwhile. Read-only; one message for the first failure.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::chromium_build {

struct ChromiumAutoninjaArchiveAuditEntry {
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  std::string finalization_receipt_sha256;
  std::string chrome_executable_sha256;
  std::uint64_t chrome_executable_bytes = 0;
  std::uint64_t input_tree_entry_count = 0;
  std::uint64_t input_tree_bytes = 0;
  std::uint64_t output_tree_entry_count = 0;
  std::uint64_t output_tree_bytes = 0;
  bool completed = true;
};

struct ChromiumAutoninjaArchiveAuditReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = true;
  bool workspace_checkout_relation_ready = true;
  bool writer_lock_acquired = true;
  bool active_finalization_absent = true;
  std::uint64_t archive_count = 0;
  std::uint64_t maximum_archive_count = 16;
  std::uint64_t remaining_archive_capacity = 16;
  std::uint64_t total_input_tree_bytes = 0;
  std::uint64_t total_output_tree_bytes = 0;
  bool all_archived_trees_verified = true;
  std::vector<ChromiumAutoninjaArchiveAuditEntry> archives;
  bool completed = true;
  bool private_inputs_omitted = true;
};

Result<ChromiumAutoninjaArchiveAuditReport> audit_autoninja_archives(const std::string& workspace,
                                                                     const std::string& checkout);

Json to_json(const ChromiumAutoninjaArchiveAuditEntry& entry);
Json to_json(const ChromiumAutoninjaArchiveAuditReport& report);

}  // namespace dovevid::chromium_build
