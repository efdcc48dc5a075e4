#pragma once
// The one fixed build plan (a Windows x64 official release build of `chrome` without symbols into
// out/Dovevid), whose GN arguments digest binds every later stage, and the build-input and build-plan
// preflights that re-run the host and checkout inspections below them.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/build_host.hpp"
#include "chromium_build/source_checkout.hpp"

namespace dovevid::chromium_build {

struct ChromiumBuildPlan {
  std::string output_directory;
  std::string target;
  std::string gn_args_sha256;
  std::vector<std::string> gn_args;
  std::vector<std::string> generation_command;
  std::vector<std::string> build_command;
  bool execution_performed = false;
  bool valid = false;  // travels with the plan in memory; not serialised
};

// The canonical args.gn text: the seven lines, each followed by a line feed (132 bytes).
std::string canonical_gn_args_text();
ChromiumBuildPlan fixed_chromium_build_plan();

struct ChromiumBuildInputReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = false;
  std::string expected_revision;
  bool workspace_checkout_relation_ready = false;
  bool build_host_ready = false;
  bool source_checkout_ready = false;
  bool ready = false;
  std::vector<std::string> blockers;
  ChromiumBuildReadinessReport build_host;
  ChromiumSourceCheckoutReport source_checkout;
  bool private_inputs_omitted = true;
};

struct ChromiumBuildPlanReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = false;
  std::string expected_revision;
  bool build_input_ready = false;
  bool build_plan_ready = false;
  bool ready = false;
  std::vector<std::string> blockers;
  ChromiumBuildPlan plan;
  ChromiumBuildInputReport build_input;
  bool private_inputs_omitted = true;
};

Result<ChromiumBuildInputReport> preflight_build_input(const std::string& workspace, const std::string& checkout,
                                                       const std::string& expected_revision);
Result<ChromiumBuildPlanReport> preflight_build_plan(const std::string& workspace, const std::string& checkout,
                                                     const std::string& expected_revision);

Json to_json(const ChromiumBuildPlan& plan);
Json to_json(const ChromiumBuildInputReport& report);
Json to_json(const ChromiumBuildPlanReport& report);

}  // namespace dovevid::chromium_build
