#pragma once
// What a local archive is and how a completed build is proved, live or archived: the archive folder's
// members and their kinds, the completion state (the build receipt against the explicit pins, the Ninja inputs
// against the GN input, the built tree and its x64 chrome.exe against the receipt), and the finalisation
// records a run computes to compare with those on disk. Read-only; the callers hold or probe the locks.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "chromium_build/finalization_records.hpp"
#include "chromium_build/tree_identity.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kArchiveBuiltName = "built";
inline constexpr std::string_view kArchiveGnInputName = "gn-input";
inline constexpr std::string_view kArchiveBuildReceiptName = "autoninja-receipt.json";
inline constexpr std::uint64_t kArchiveLimit = 16;

struct FinalizationPins {
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
};

struct CompletionPaths {
  std::filesystem::path gn_input_dir;
  std::filesystem::path built_dir;
  std::filesystem::path build_receipt_file;
};
// The archive's own gn-input, built and autoninja-receipt.json.
CompletionPaths archive_completion_paths(const std::filesystem::path& archive);

struct ArchiveCompletionState {
  TreeSummary input_tree;
  TreeSummary output_tree;
  std::string build_receipt_sha256;
  std::string chrome_executable_sha256;
  std::uint64_t chrome_executable_bytes = 0;
};

// Only built, gn-input (folders), the two receipts and the receipt's staging file (plain files); any of them
// may be missing.
Status check_deterministic_archive_layout(const std::filesystem::path& archive);

Result<ArchiveCompletionState> verify_archive_completion_state(const CompletionPaths& paths, const FinalizationPins& pins,
                                                               const std::string& args_sha256);

ChromiumAutoninjaFinalizationIntent new_finalization_intent(const std::string& expected_revision,
                                                            const std::string& args_sha256,
                                                            const std::string& input_tree_sha256,
                                                            const std::string& output_tree_sha256,
                                                            const std::string& build_receipt_sha256);
ChromiumAutoninjaFinalizationReceipt new_finalization_receipt(const ChromiumAutoninjaFinalizationIntent& intent,
                                                              const ArchiveCompletionState& state);

// The finalisation's check right before the reset commits args.gn: the source is still at the pinned revision
// and the new archive still proves complete.
Status check_archive_before_reset_commit(const std::string& workspace, const std::string& checkout,
                                         const CompletionPaths& archive, const FinalizationPins& pins,
                                         const std::string& args_sha256);

}  // namespace dovevid::chromium_build
