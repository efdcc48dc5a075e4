#pragma once
// What the autoninja stages prove about the trees in front of them: that a GN output tree (the live
// out/Dovevid, the recovery baseline or an archive's gn-input) is exactly the one GN generated for the
// canonical arguments at the pinned revision, pinned by its tree digest; and that a build left a plain,
// stable x64 chrome.exe.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/tree_identity.hpp"

namespace dovevid::chromium_build {

struct AutoninjaInputTreeIdentity {
  ChromiumGnGenerationReceipt generation_receipt;
  std::string generation_receipt_sha256;
  TreeSummary input_tree;
  std::string input_tree_receipt_sha256;
};

// `allow_tree_receipt_creation` only when the build prepares a fresh run in the live output folder.
Result<AutoninjaInputTreeIdentity> verify_autoninja_input_tree(const std::filesystem::path& tree_dir,
                                                               const std::string& expected_revision,
                                                               const std::string& args_sha256,
                                                               const std::string& input_tree_sha256,
                                                               bool allow_tree_receipt_creation);

struct ChromeExecutableIdentity {
  std::uint64_t chrome_executable_bytes = 0;
  std::string chrome_executable_sha256;
};

Result<ChromeExecutableIdentity> verify_built_chrome_exe(const std::filesystem::path& output_directory);

}  // namespace dovevid::chromium_build
