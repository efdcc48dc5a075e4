#pragma once
// The running-map entry of a browser this run launched: the profile store's runtime holds it while the
// browser runs; dropping the entry ends its supervision (a job-bound browser is torn down with its record,
// an ordinary one keeps running).
#include <memory>
#include <mutex>

#include "browser/managed_browser.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::browser {

class RunningBrowser final : public profiles::RunningBrowserEntry {
 public:
  explicit RunningBrowser(ManagedBrowser browser, bool shared_environment = false);

  ProcessIdentity recorded_identity() const override;
  Result<bool> has_exited() override;
  Result<profiles::IsolationObservation> observe(std::string_view profile_id) override;
  std::optional<profiles::LeaseBindingFacts> lease_binding() const override;
  bool is_shared_environment() const override { return shared_; }
  Result<std::pair<ProcessIdentity, BrowserRuntimeLeaseBinding>> gather_lease() override;
  Status stop_gracefully() override;

  // The record itself, for stops and window operations; the caller holds it exclusively meanwhile.
  template <class F>
  auto with_browser(F f) {
    std::lock_guard lock(mutex_);
    return f(browser_);
  }

 private:
  mutable std::mutex mutex_;
  ManagedBrowser browser_;
  bool shared_ = false;
};

}  // namespace dovevid::browser
