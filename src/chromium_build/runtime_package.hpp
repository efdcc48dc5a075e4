#pragma once
// The runtime package preflight: whether out/Dovevid-package holds exactly the files its manifest
// dovevid-runtime-manifest.json declares, with their sizes and digests, and whether the manifest is the one
// pinned, on top of the build artifact preflight. Read-only; nothing here writes the package.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/build_artifact.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kRuntimeManifestName = "dovevid-runtime-manifest.json";

struct ChromiumRuntimeManifestFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};
struct ChromiumRuntimeManifest {
  std::uint8_t format_version = 0;
  std::vector<ChromiumRuntimeManifestFile> files;
};
// Form only: exactly the record's keys, no duplicates, unsigned integers, nothing but white space after it.
Result<ChromiumRuntimeManifest> parse_runtime_manifest(std::string_view bytes);

// 1 to 240 bytes of letters, digits, "-", ".", "_" and "/", no leading or trailing "/", components of 1 to 80
// bytes that are neither "." nor ".." nor a Windows device name before their first ".".
bool is_safe_runtime_relative_path(std::string_view path);

// The entries in manifest order: strictly ascending paths, safe, no case-folded twins, 1 byte to 2 GiB each and
// at most 8 GiB in all, upper-case digests. The declared paths and the sum of the sizes, or none.
struct ManifestEntriesSummary {
  std::vector<std::string> paths;
  std::uint64_t total_bytes = 0;
};
std::optional<ManifestEntriesSummary> check_runtime_manifest_entries(const std::vector<ChromiumRuntimeManifestFile>& files);

// Every file below the package folder (the top-level manifest left out) by relative path, or none: a link, a
// mount root, a special file, an unsafe or case-twin name, more than 1024 folders or 4096 files.
std::optional<std::map<std::string, std::filesystem::path>> walk_runtime_package_tree(const std::filesystem::path& package);

enum class PackageFilesVerdict { Ready, Invalid, HashMismatch };
PackageFilesVerdict verify_runtime_package_files(const std::vector<ChromiumRuntimeManifestFile>& files,
                                                 const std::map<std::string, std::filesystem::path>& walked);

struct ChromiumRuntimePackageCheck {
  bool directory_present = false;
  bool directory_plain = false;
  bool ancestors_secure = false;
  bool manifest_present = false;
  bool manifest_regular_file = false;
  bool manifest_bounded = false;
  bool manifest_stable_read = false;
  std::string expected_manifest_sha256;
  std::optional<std::string> actual_manifest_sha256;
  bool manifest_hash_matches = false;
  bool manifest_schema_valid = false;
  std::uint32_t file_count = 0;
  std::uint64_t total_bytes = 0;
  bool required_files_ready = false;
  bool declared_files_ready = false;
  bool no_undeclared_files = false;
  bool execution_performed = false;
};

struct ChromiumRuntimePackageReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = false;
  std::string expected_revision;
  bool build_artifact_ready = false;
  bool runtime_package_ready = false;
  bool ready = false;
  std::vector<std::string> blockers;
  ChromiumRuntimePackageCheck runtime_package;
  ChromiumBuildArtifactReport build_artifact;
  bool private_inputs_omitted = true;
};

Result<ChromiumRuntimePackageReport> preflight_runtime_package(
    const std::string& workspace, const std::string& checkout, const std::string& expected_revision,
    const std::string& expected_build_ninja_sha256, const std::string& expected_toolchain_ninja_sha256,
    const std::string& expected_chrome_executable_sha256, const std::string& expected_runtime_manifest_sha256);

Json to_json(const ChromiumRuntimePackageReport& report);

}  // namespace dovevid::chromium_build
