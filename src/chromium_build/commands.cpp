/*
 * Answers a page command with the build readiness report as JSON, reading the workspace path from
 * a typed input argument and calling the same report function as the command-line preflight.
 */
#include "chromium_build/commands.hpp"

#include "base/record_reader.hpp"

namespace dovevid::chromium_build {

namespace {
const record::TypeRef& readiness_input_type() {
  // Built once on first use; being static, it keeps the returned reference valid for later calls.
  static const record::TypeRef type = record::record(std::make_shared<const record::RecordSpec>(
      record::RecordSpec{"ChromiumBuildReadinessInput", {record::required("workspacePath", record::text())}}));
  return type;
}
}  // namespace

Result<ChromiumBuildReadinessInput> read_build_readiness_input_argument(const command::Args& args) {
  // Once this read succeeds, workspacePath is known to be present and text, which the lookup below
  // relies on.
  Json input = TRY(args.read("input", *readiness_input_type()));
  return ChromiumBuildReadinessInput{input.at("workspacePath").get<std::string>()};
}

Result<Json> cmd_inspect_chromium_build_readiness(const command::Args& args, command::AppContext&) {
  auto input = TRY(read_build_readiness_input_argument(args));
  return to_json(build_readiness_report(input.workspace_path));
}

}  // namespace dovevid::chromium_build
