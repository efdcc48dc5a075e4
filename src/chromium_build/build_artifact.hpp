#pragma once
// The build artifact preflight: whether the autoninja build left a plain, stable x64 chrome.exe in
// out/Dovevid with exactly the expected digest, on top of the GN output preflight. Read-only.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/file_hash.hpp"
#include "chromium_build/gn_gen.hpp"

namespace dovevid::chromium_build {

struct ChromiumBuildArtifactReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = false;
  std::string expected_revision;
  bool gn_output_ready = false;
  bool build_artifact_ready = false;
  bool ready = false;
  std::vector<std::string> blockers;
  PeFileCheck chrome_executable;
  bool execution_performed = false;
  ChromiumGnOutputReport gn_output;
  bool private_inputs_omitted = true;
};

Result<ChromiumBuildArtifactReport> preflight_build_artifact(const std::string& workspace, const std::string& checkout,
                                                             const std::string& expected_revision,
                                                             const std::string& expected_build_ninja_sha256,
                                                             const std::string& expected_toolchain_ninja_sha256,
                                                             const std::string& expected_chrome_executable_sha256);

Json to_json(const ChromiumBuildArtifactReport& report);

}  // namespace dovevid::chromium_build
