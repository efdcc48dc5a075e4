#include "browser/running_browser.hpp"

#include "browser/browser_stop.hpp"
#include "browser/live_command_line.hpp"
#include "browser/process_tree.hpp"

namespace dovevid::browser {
namespace {

ProcessIdentity identity_of(const ManagedBrowser& b) {
  if (b.windowIdentity) return *b.windowIdentity;
  if (b.launcherIdentity) return *b.launcherIdentity;
  return {};
}

}  // namespace

RunningBrowser::RunningBrowser(ManagedBrowser browser, bool shared_environment)
    : browser_(std::move(browser)), shared_(shared_environment) {}

ProcessIdentity RunningBrowser::recorded_identity() const {
  std::lock_guard lock(mutex_);
  return identity_of(browser_);
}

Result<bool> RunningBrowser::has_exited() {
  std::lock_guard lock(mutex_);
  if (browser_.windowIdentity) {
    switch (probe_process_identity(*browser_.windowIdentity)) {
      case IdentityProbe::Alive: return false;
      case IdentityProbe::Gone: return true;
      case IdentityProbe::Indeterminate: return fail("[BSTOP2:ROOT:IDENTITY] 浏览器根进程身份无法复核，已拒绝终止，请重新预览");
    }
  }
  auto state = TRY(browser_try_wait(browser_));
  return state.ended;
}

Result<profiles::IsolationObservation> RunningBrowser::observe(std::string_view profile_id) {
  std::lock_guard lock(mutex_);
  profiles::IsolationObservation out;
  out.profileId = std::string(profile_id);
  out.root = identity_of(browser_);
  out.tree = TRY(observe_verified_process_tree(out.root));
  if (!browser_.isolationBinding) return fail("受管浏览器缺少启动时隔离绑定");
  const BrowserRuntimeLeaseBinding binding = build_runtime_lease_binding(out.root, *browser_.isolationBinding);
  TRY(verify_lease_binding_proof(out.root, binding));
  // Read twice: a command line that changes between the reads is not one to trust.
  const auto* launched = browser_.launchArguments.empty() ? nullptr : &browser_.launchArguments;
  auto first = TRY(read_process_command_line(out.root, binding, launched));
  auto second = TRY(read_process_command_line(out.root, binding, launched));
  if (first != second) return fail("浏览器进程命令行在两次读取之间发生变化");
  Json findings = Json::object();
  findings["runtimeCommandLineSha256"] = first;
  out.commandLineFindings = std::move(findings);
  if (binding.debuggingPort) {
    Json debugging = Json::object();
    debugging["debuggingPort"] = *binding.debuggingPort;
    out.debuggingFindings = std::move(debugging);
  }
  profiles::LeaseBindingFacts facts;
  facts.dataDirectorySha256 = binding.dataDirectorySha256;
  facts.proxyRouteSha256 = binding.proxyRouteSha256;
  facts.proxyMode = binding.proxyMode;
  facts.authenticatedProxy = binding.authenticatedProxy;
  facts.record = to_json(binding);
  out.binding = std::move(facts);
  return out;
}

std::optional<profiles::LeaseBindingFacts> RunningBrowser::lease_binding() const {
  std::lock_guard lock(mutex_);
  if (!browser_.isolationBinding) return std::nullopt;
  const BrowserRuntimeLeaseBinding binding = build_runtime_lease_binding(identity_of(browser_), *browser_.isolationBinding);
  profiles::LeaseBindingFacts facts;
  facts.dataDirectorySha256 = binding.dataDirectorySha256;
  facts.proxyRouteSha256 = binding.proxyRouteSha256;
  facts.proxyMode = binding.proxyMode;
  facts.authenticatedProxy = binding.authenticatedProxy;
  facts.record = to_json(binding);
  return facts;
}

}  // namespace dovevid::browser
