/*
 * Decides whether the built chrome.exe is the expected one, and turns the answer into JSON. The GN
 * output preflight runs first, and its findings on the output folder feed the check of the
 * executable. Malformed digests and a failed GN preflight come back as errors, while a missing or
 * wrong executable becomes a blocker code in a successful result. The report is ready only when it
 * is supported and has no blockers.
 */
#include "chromium_build/build_artifact.hpp"

#include "base/time.hpp"
#include "chromium_build/gn_args.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/report_json.hpp"
#include "config/app_config.hpp"

namespace dovevid::chromium_build {

namespace {

// Lower-case hex is refused rather than converted, so a digest has one spelling and can be
// compared as plain text.
bool is_upper_digest(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

Result<ChromiumBuildArtifactReport> preflight_build_artifact(const std::string& workspace, const std::string& checkout,
                                                             const std::string& expected_revision,
                                                             const std::string& expected_build_ninja_sha256,
                                                             const std::string& expected_toolchain_ninja_sha256,
                                                             const std::string& expected_chrome_executable_sha256) {
  // All three digests are checked before any file is looked at, so a mistyped argument gives an
  // error and not a misleading hash mismatch.
  for (const std::string* d : {&expected_build_ninja_sha256, &expected_toolchain_ninja_sha256, &expected_chrome_executable_sha256})
    if (!is_upper_digest(*d)) return fail("Chromium 构建产物预期 SHA-256 必须是 64 位大写十六进制");
  ChromiumBuildArtifactReport r;
  r.gn_output = TRY(preflight_gn_output(workspace, checkout, expected_revision, expected_build_ninja_sha256,
                                        expected_toolchain_ninja_sha256));
  const fs::path artifact = gn_output_directory(checkout) / "chrome.exe";
  // The folder must be plain, its ancestors secure and the path to the executable free of reparse
  // points. The combined result is handed to the file check instead of being reported here.
  const bool safe = r.gn_output.gn_output.directory_plain && r.gn_output.gn_output.ancestors_secure &&
                    ancestors_free_of_reparse_points(artifact);
  r.chrome_executable = verify_x64_pe_file(artifact, safe, expected_chrome_executable_sha256);
  const PeFileCheck& c = r.chrome_executable;
  // These are the same six conditions the blocker chain below goes through, so this flag is true
  // exactly when that chain adds nothing. Keep the two in step when a condition is added.
  r.build_artifact_ready =
      c.exists && c.plain_file && c.size_within_bounds && c.stable_read && c.x64_executable && c.matches_expected;
  if (!r.gn_output.ready) r.blockers.emplace_back("gn_output_not_ready");
  // At most one code is added for the executable, the most basic problem first: a missing file is
  // not also reported as invalid or mismatched.
  if (!c.exists)
    r.blockers.emplace_back("chromium_artifact_missing");
  else if (!c.plain_file)
    r.blockers.emplace_back("chromium_artifact_path_unsafe");
  else if (!c.size_within_bounds || !c.stable_read || !c.x64_executable)
    r.blockers.emplace_back("chromium_artifact_invalid");
  else if (!c.matches_expected)
    r.blockers.emplace_back("chromium_artifact_hash_mismatch");
  r.gn_output_ready = r.gn_output.ready;
  r.supported = r.gn_output.supported;
  // This can be false while the artifact itself is ready: a correct chrome.exe with a GN output
  // that is not ready still leaves one blocker.
  r.ready = r.supported && r.blockers.empty();
  stamp_report(r, "chromium-build-artifact-v1-2026-08-28", expected_revision);
  return r;
}

Json to_json(const ChromiumBuildArtifactReport& r) {
  Json o = report_head(r);
  o["gnOutputReady"] = r.gn_output_ready;
  o["buildArtifactReady"] = r.build_artifact_ready;
  o["ready"] = r.ready;
  o["blockers"] = string_list(r.blockers);
  const PeFileCheck& c = r.chrome_executable;
  Json exe = Json::object();
  exe["present"] = c.exists;
  exe["regularFile"] = c.plain_file;
  exe["bounded"] = c.size_within_bounds;
  exe["stableRead"] = c.stable_read;
  exe["peX64Executable"] = c.x64_executable;
  exe["expectedSha256"] = c.expected_sha256;
  // A digest that could not be obtained is written as null, so the key is there in both cases.
  exe["actualSha256"] = c.sha256 ? Json(*c.sha256) : Json(nullptr);
  exe["hashMatches"] = c.matches_expected;
  Json artifact = Json::object();
  artifact["chromeExecutable"] = std::move(exe);
  artifact["executionPerformed"] = r.execution_performed;
  o["buildArtifact"] = std::move(artifact);
  o["gnOutput"] = to_json(r.gn_output);
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build
