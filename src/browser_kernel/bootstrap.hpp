#pragma once
// The kernel the program ships with: at every start the built-in signed package beside the executable is
// installed and activated on a store that has no kernel yet, or the kernel already there is verified and kept.
// It never replaces an active kernel that fails verification, never downgrades, never rewrites a publisher
// policy that does not already trust the built-in key, and never swaps kernels under browsers recorded as
// running.
#include <cstddef>
#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "config/app_config.hpp"

namespace dovevid::browser_kernel {
namespace fs = std::filesystem;

inline constexpr std::string_view kBootstrapFolderName = "browser-kernel-bootstrap";

enum class BuiltInKernelOutcome { Imported, AlreadyVerified, NoBuiltInKernel };

struct BootstrapOptions {
  // The release build trusts a verified active kernel without looking at the built-in package.
  bool cloud_release_build = config::is_cloud_release_build();
  // How many browser leases are recorded; process-leases.json of the root when not set.
  std::function<Result<std::size_t>(const fs::path& root)> count_process_leases;
};

// The folder of the running executable's real path: the files installed with the program.
Result<fs::path> application_resource_folder();

// `resources` holds (or not) browser-kernel-bootstrap/{bootstrap.json, kernel.zip, kernel.zip.sig.json};
// `root` is the account workspace root under which browser-kernels lives.
Result<BuiltInKernelOutcome> bootstrap_bundled_kernel(const fs::path& resources, const fs::path& root,
                                                      const BootstrapOptions& options = {});

}  // namespace dovevid::browser_kernel
