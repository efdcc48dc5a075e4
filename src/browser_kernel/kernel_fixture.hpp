/*
 * Builds signed kernel packages by running a Python script and turns the JSON it prints into
 * import input for tests. A PackageSpec becomes one shell command, run_capture collects its
 * output, and input_from maps the parsed object to the import struct. trust() needs the input that
 * package() returned, because it writes that package's signing key digest into the workspace
 * policy. Packages land under root()/packages, outside the workspace.
 */
#pragma once
// Test helpers: signed packages from the shared fixture builder, a self-produced policy trusting its key.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "browser_kernel/policy.hpp"
#include "browser_kernel/publish.hpp"
#include "support/test_env.hpp"

namespace dovevid::browser_kernel::testing {

namespace fs = std::filesystem;

inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Makes one shell argument. A single quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The values are positional, so their order must follow the members of ChromiumKernelImportInput.
// A key the builder did not print makes at() throw.
inline ChromiumKernelImportInput input_from(const Json& j) {
  return {j.at("archivePath").get<std::string>(),           j.at("expectedArchiveSha256").get<std::string>(),
          j.at("expectedPackageVersion").get<std::string>(), j.at("signaturePath").get<std::string>(),
          j.at("expectedSignatureSha256").get<std::string>(), j.at("expectedSigningPublicKeySpkiSha256").get<std::string>()};
}

struct PackageSpec {
  std::string version = "1.2.3.4";
  std::vector<std::string> files = {"chrome=kernel", "lib/a.so=library"};
  std::string name = "kernel";
  std::string key = "key.pem";
  std::string extra;  // more switches
  // Each setter returns the spec itself, so a test can chain them in one expression.
  PackageSpec& named(std::string v) { name = std::move(v); return *this; }
  PackageSpec& with_files(std::vector<std::string> v) { files = std::move(v); return *this; }
  PackageSpec& with_key(std::string v) { key = std::move(v); return *this; }
  PackageSpec& with_extra(std::string v) { extra = std::move(v); return *this; }
  PackageSpec& with_version(std::string v) { version = std::move(v); return *this; }
};

class KernelFixture : public dovevid::testing::IsolatedTest {
 protected:
  fs::path workspace() {
    fs::path w = root() / "workspace";
    fs::create_directories(w);
    return w;
  }
  // The import input as the builder printed it.
  Json package_json(const PackageSpec& spec) {
    std::string command = "python3 " + quote(std::string(DOVEVID_SOURCE_DIR) + "/tests/support/make_kernel_package.py") +
                          " --out " + quote((root() / "packages" / spec.name).string()) + " --name " + spec.name +
                          " --version " + spec.version + " --key " + quote((root() / spec.key).string());
    for (const auto& f : spec.files) command += " --file " + quote(f);
    // Left unquoted so that the shell splits it into separate switches. spec.name and spec.version
    // are unquoted too and must be plain words.
    command += " " + spec.extra;
    std::string out = run_capture(command);
    auto parsed = parse_json_strict(out, "fixture output");
    // Not fatal: the failure is recorded with the command and its output, and the empty object
    // then makes input_from throw in package().
    EXPECT_TRUE(parsed) << command << "\n" << out;
    return parsed ? *parsed : Json::object();
  }
  ChromiumKernelImportInput package(const PackageSpec& spec) { return input_from(package_json(spec)); }
  void trust(const ChromiumKernelImportInput& input) {
    auto current = load_publisher_policy(workspace());
    // Stays empty when no policy was loaded; otherwise it carries the digest of the policy being
    // replaced.
    std::optional<std::string> expected;
    if (current && *current) expected = publisher_policy_digest((*current)->bytes);
    ASSERT_TRUE(write_publisher_policy(workspace(), {"", "", input.expectedSigningPublicKeySpkiSha256, ""}, expected));
  }
  std::vector<std::string> kernel_entries() {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a missing directory gives no entries instead of an exception. Directory order is
    // unspecified, hence the sort below.
    for (const auto& e : fs::directory_iterator(workspace() / "browser-kernels" / "chromium", ec)) names.push_back(e.path().filename());
    for (const auto& e : fs::directory_iterator(workspace() / "browser-kernels" / "chromium" / "versions", ec))
      names.push_back("versions/" + e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace dovevid::browser_kernel::testing
