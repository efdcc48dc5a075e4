/*
 * Holds the one fixed build plan for Chromium and the two preflights that lead up to it. The
 * build-input preflight joins the host report, the source checkout and the relation between their
 * two folders; the plan preflight runs it and adds the fixed plan. Each level turns the level
 * below into one flag and one blocker code and keeps the full lower report for the details. The
 * commands are only described as argument lists here and none of them is run.
 */
#include "chromium_build/build_plan.hpp"

#include <set>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/report_json.hpp"
#include "config/app_config.hpp"

namespace dovevid::chromium_build {

namespace {

// The order matters as well as the content: the lines are joined and hashed as they stand, so
// moving one changes the digest of the plan.
const std::vector<std::string>& gn_arg_lines() {
  static const std::vector<std::string> lines{"target_os=\"win\"",        "target_cpu=\"x64\"",     "is_debug=false",
                                              "is_component_build=false", "is_official_build=true", "symbol_level=0",
                                              "blink_symbol_level=0"};
  return lines;
}

// Refuses the empty name, the two dot names and anything with a slash, so a component can neither
// climb out of its folder nor hide a further level.
bool is_plain_name(std::string_view c) { return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos; }

// Checks the parts of a plan that could go wrong when its constants are edited: the output folder,
// the argument lines and the length of the digest. The command lists are not looked at.
bool plan_is_valid(const ChromiumBuildPlan& plan) {
  std::string_view dir = plan.output_directory;
  if (dir.empty() || dir.front() == '/') return false;
  // Splitting at the first slash and refusing a slash in the rest allows exactly two levels.
  // "out/Dovevid" passes; "out", "out/", "out/.." and "out/a/b" do not.
  std::size_t slash = dir.find('/');
  if (slash == std::string_view::npos || !is_plain_name(dir.substr(0, slash)) || !is_plain_name(dir.substr(slash + 1)))
    return false;
  std::set<std::string> seen;
  for (const auto& line : plan.gn_args) {
    // An argument is one line of 1 to 64 ASCII bytes. A newline inside it would turn one argument
    // into two in the joined text.
    if (line.empty() || line.size() > 64 || has_control_characters(line)) return false;
    for (unsigned char c : line)
      if (c >= 0x80) return false;
    // Only identical lines count as duplicates; the same argument name with two different values
    // is not caught here.
    if (!seen.insert(line).second) return false;
  }
  return plan.gn_args_sha256.size() == 64;
}

}  // namespace

// Every line ends with a newline, the last one too. The digest covers these exact bytes, so text
// without the final newline would hash differently.
std::string canonical_gn_args_text() {
  std::string text;
  for (const auto& line : gn_arg_lines()) text += line + "\n";
  return text;
}

ChromiumBuildPlan fixed_chromium_build_plan() {
  ChromiumBuildPlan plan;
  plan.output_directory = "out/Dovevid";
  plan.target = "chrome";
  // The digest and the list below come from the same lines, so they cannot drift apart within one
  // plan.
  plan.gn_args_sha256 = sha256_upper_hex(canonical_gn_args_text());
  plan.gn_args = gn_arg_lines();
  // The folder is spelled out here and in the build command too. All of them have to change
  // together with output_directory, since the validity check reads that field alone.
  plan.generation_command = {"gn", "gen", "out/Dovevid"};
  plan.build_command = {"autoninja", "-C", "out/Dovevid", "chrome"};
  plan.execution_performed = false;
  // This has to come after the other fields are filled, because the check reads them; an earlier
  // call would see an empty folder and fail.
  plan.valid = plan_is_valid(plan);
  return plan;
}

Result<ChromiumBuildInputReport> preflight_build_input(const std::string& workspace, const std::string& checkout,
                                                       const std::string& expected_revision) {
  // A badly written revision is an error, returned before the host or the checkout is inspected.
  if (!is_git_revision(expected_revision))
    return fail("Chromium 构建输入预期提交必须是 40 位小写十六进制 Git revision");
  ChromiumBuildInputReport r;
  // Host problems come back inside the report, whereas the checkout inspection on the next line
  // can end the preflight with an error.
  r.build_host = build_readiness_report(workspace);
  r.source_checkout = TRY(inspect_chromium_source_checkout(checkout, expected_revision));
  // Two folders that are each fine can still fail here: the checkout has to be the src folder of
  // this very workspace.
  r.workspace_checkout_relation_ready = checkout_is_workspace_src(fs::path(workspace), fs::path(checkout));
  r.build_host_ready = r.build_host.ready;
  r.source_checkout_ready = r.source_checkout.ready;
  // The three checks are independent, so up to three codes can appear together.
  if (!r.build_host_ready) r.blockers.emplace_back("build_host_not_ready");
  if (!r.source_checkout_ready) r.blockers.emplace_back("source_checkout_not_ready");
  if (!r.workspace_checkout_relation_ready) r.blockers.emplace_back("workspace_checkout_relation_invalid");
  // Both halves must be supported. An unsupported target is never ready, even with an empty
  // blocker list.
  r.supported = r.build_host.supported && r.source_checkout.supported;
  r.ready = r.supported && r.blockers.empty();
  stamp_report(r, "chromium-build-input-v1-2026-08-28", expected_revision);
  return r;
}

Result<ChromiumBuildPlanReport> preflight_build_plan(const std::string& workspace, const std::string& checkout,
                                                     const std::string& expected_revision) {
  ChromiumBuildPlanReport r;
  // An error from the lower preflight ends this one as well, so a plan is reported only together
  // with a complete input report.
  r.build_input = TRY(preflight_build_input(workspace, checkout, expected_revision));
  r.plan = fixed_chromium_build_plan();
  r.build_input_ready = r.build_input.ready;
  r.build_plan_ready = r.plan.valid;
  if (!r.build_input_ready) r.blockers.emplace_back("build_input_not_ready");
  if (!r.build_plan_ready) r.blockers.emplace_back("build_plan_invalid");
  r.supported = r.build_input.supported;
  r.ready = r.supported && r.blockers.empty();
  stamp_report(r, "chromium-build-plan-v1-2026-08-28", expected_revision);
  return r;
}

// The valid flag is not written here; a reader gets it as buildPlanReady in the report around the
// plan.
Json to_json(const ChromiumBuildPlan& p) {
  Json o = Json::object();
  o["outputDirectory"] = p.output_directory;
  o["target"] = p.target;
  o["gnArgsSha256"] = p.gn_args_sha256;
  o["gnArgs"] = string_list(p.gn_args);
  o["generationCommand"] = string_list(p.generation_command);
  o["buildCommand"] = string_list(p.build_command);
  o["executionPerformed"] = p.execution_performed;
  return o;
}

Json to_json(const ChromiumBuildInputReport& r) {
  Json o = report_head(r);
  o["workspaceCheckoutRelationReady"] = r.workspace_checkout_relation_ready;
  o["buildHostReady"] = r.build_host_ready;
  o["sourceCheckoutReady"] = r.source_checkout_ready;
  o["ready"] = r.ready;
  o["blockers"] = string_list(r.blockers);
  o["buildHost"] = to_json(r.build_host);
  o["sourceCheckout"] = to_json(r.source_checkout);
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

// The whole input report is nested, so the reasons behind build_input_not_ready can be read from
// its own blocker list.
Json to_json(const ChromiumBuildPlanReport& r) {
  Json o = report_head(r);
  o["buildInputReady"] = r.build_input_ready;
  o["buildPlanReady"] = r.build_plan_ready;
  o["ready"] = r.ready;
  o["blockers"] = string_list(r.blockers);
  o["plan"] = to_json(r.plan);
  o["buildInput"] = to_json(r.build_input);
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build
