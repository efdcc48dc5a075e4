/*
 * Adapts the verified kernel store to the function slots of the browser and profile modules. The
 * pinned and active lookups each return a verified kernel, which launchable moves into a
 * BrowserExecutable marked as Chromium; a failed lookup leaves through TRY before that.
 * install_kernel_launch_services hands over plain function pointers, so the slots hold no state
 * from here.
 */
#include "browser_kernel/launch_services.hpp"

#include "browser/executable.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/tree.hpp"
#include "profiles/views.hpp"

namespace dovevid::browser_kernel {
namespace {

namespace fs = std::filesystem;

browser::BrowserExecutable launchable(VerifiedKernelExecutable&& kernel) {
  return browser::BrowserExecutable{std::move(kernel.executable), std::move(kernel.version),
                                    browser::BrowserEngine::Chromium};
}

Result<browser::BrowserExecutable> pinned_kernel(const fs::path& root, std::string_view label) {
  return launchable(TRY(pin_profile_kernel_version(root, label)));
}

Result<browser::BrowserExecutable> active_kernel(const fs::path& root) {
  return launchable(TRY(resolve_active_kernel(root)));
}

Result<std::string> kernel_tree_sha256(const fs::path& folder) {
  return TRY(verify_kernel_version_directory(folder, HashMode::ReuseVerified)).treeSha256;
}

}  // namespace

void install_kernel_launch_services() {
  browser::install_chromium_kernel_store(
      browser::ChromiumKernelStore{&pinned_kernel, &active_kernel, &kernel_tree_sha256, &sha256_file_hex});
  profiles::ProfileViewSources sources;
  // The profile list needs only the refusal, so the resolved executable is dropped and just
  // success or the error is passed on.
  sources.unpinned_kernel = [](const fs::path& workspace) -> Status {
    TRY(browser::resolve_unpinned_chromium_kernel(workspace));
    return ok();
  };
  profiles::install_profile_view_sources(sources);
}

}  // namespace dovevid::browser_kernel
