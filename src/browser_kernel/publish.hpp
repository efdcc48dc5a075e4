#pragma once
// A signed package becomes an installed version folder: every check that needs no writing first, then the
// extraction into a fresh staging folder with every file checked while it is written, the tree and the stored
// signature verified again, and one no-replace rename into versions/<label>.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "browser_kernel/manifests.hpp"
#include "browser_kernel/package.hpp"

namespace dovevid::browser_kernel {

namespace fs = std::filesystem;

struct ChromiumKernelImportInput {
  std::string archivePath;
  std::string expectedArchiveSha256;
  std::string expectedPackageVersion;
  std::string signaturePath;
  std::string expectedSignatureSha256;
  std::string expectedSigningPublicKeySpkiSha256;
};

Result<fs::path> check_kernel_archive_request(const ChromiumKernelImportInput& input);
Status unzip_kernel_package_to_staging(const fs::path& archive, const fs::path& staging,
                                       const KernelPackageManifest& manifest,
                                       const VerifiedKernelPackageSignature& signature);
// The version label it installed.
Result<std::string> publish_kernel_version_atomically(const fs::path& root, const ChromiumKernelImportInput& input,
                                                      bool activate);

// Tests: runs after the extraction, before the package is read again.
using PublishHook = void (*)(const fs::path& staging);
void set_publish_hook_for_tests(PublishHook hook);

}  // namespace dovevid::browser_kernel
