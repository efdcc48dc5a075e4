#pragma once
// Settling a forked publisher policy by hand: a preview that shows both copies and issues one short-lived
// authorization, and a recovery that presents it, re-checks that nothing changed and writes the chosen copy
// over both files.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::browser_kernel {

namespace fs = std::filesystem;

struct ChromiumKernelPublisherPolicyRecoveryInput {
  std::string authorizationToken;
  std::string selectedCopy;
  std::string expectedMainPolicySha256;
  std::string expectedBackupPolicySha256;
  std::optional<std::string> expectedActiveManifestSha256;
};

// The preview document (formatVersion 3).
Result<Json> preview_publisher_policy_recovery(const fs::path& root);
// Steps after the command frame; the caller audits the outcome.
Status recover_publisher_policy(const fs::path& root, const ChromiumKernelPublisherPolicyRecoveryInput& input);

// Time on a clock that keeps running through suspend; tests move it.
using BootClock = std::chrono::nanoseconds (*)();
void set_recovery_clock_for_tests(BootClock clock);

}  // namespace dovevid::browser_kernel
