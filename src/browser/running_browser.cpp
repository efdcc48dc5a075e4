/*
 * Wraps one launched browser's record behind a mutex and answers the runtime's questions about it:
 * whether it has ended, what its processes and command line look like, and which lease binding
 * describes it. The methods pick the recorded identity first and then work from it, comparing live
 * readings with the launch-time isolation binding where proof is needed. The operations on the
 * record hold the mutex for their whole duration, so a slow stop blocks the others. The mutex is
 * not recursive: a function given to with_browser must not call back into methods that lock it.
 */
#include "browser/running_browser.hpp"

#include "browser/browser_stop.hpp"
#include "browser/debugging_listener.hpp"
#include "browser/live_command_line.hpp"
#include "browser/process_tree.hpp"
#include "profiles/process_leases.hpp"

namespace dovevid::browser {
namespace {

// The window's identity wins over the launcher's when both are recorded; with neither, the result
// is a default identity. It reads the record without locking, so callers hold the mutex.
ProcessIdentity identity_of(const ManagedBrowser& b) {
  if (b.windowIdentity) return *b.windowIdentity;
  if (b.launcherIdentity) return *b.launcherIdentity;
  return {};
}

profiles::LeaseBindingFacts facts_of(const BrowserRuntimeLeaseBinding& binding) {
  return profiles::lease_binding_facts(binding);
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
  // A recorded window identity is probed directly, because the launcher's own exit does not decide
  // whether that process still runs. Without one, the answer comes from waiting on the launched
  // process.
  if (browser_.windowIdentity) {
    switch (probe_process_identity(*browser_.windowIdentity)) {
      case IdentityProbe::Alive: return false;
      case IdentityProbe::Gone: return true;
      // An identity that cannot be determined is an error and neither answer, so a caller cannot
      // take the browser for ended or alive by mistake.
      case IdentityProbe::Indeterminate: return fail("[BSTOP2:ROOT:IDENTITY] 浏览器根进程身份无法复核，已拒绝终止，请重新预览");
    }
  }
  auto state = TRY(browser_try_wait(browser_));
  return state.ended;
}

// Builds the observation in order: process tree, binding proof, command line, then listener and
// gateways. A failure in the required steps returns an error, not a partly filled observation.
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
    std::vector<std::uint32_t> pids;
    // The listener is looked up among the process ids of the verified tree, not just the root's.
    for (const ProcessIdentity& p : out.tree) pids.push_back(p.pid);
    // A listener that cannot be told is left out: the audit then reports the endpoint as not matching, while
    // the other observers (the launch's exit isolation) need only the binding.
    if (auto listener = read_tcp_listen_table(*binding.debuggingPort, pids)) out.debuggingListener = *listener;
  }
  out.httpGatewayActive = static_cast<bool>(browser_.httpGateway);
  out.socks5GatewayActive = static_cast<bool>(browser_.socks5Gateway);
  out.binding = facts_of(binding);
  return out;
}

// Computed from the record alone, without reading the live process; no isolation binding gives no
// value. gather_lease is the variant that checks the process first.
std::optional<profiles::LeaseBindingFacts> RunningBrowser::lease_binding() const {
  std::lock_guard lock(mutex_);
  if (!browser_.isolationBinding) return std::nullopt;
  return facts_of(build_runtime_lease_binding(identity_of(browser_), *browser_.isolationBinding));
}

// Returns the identity and binding to be written as a lease, once the process and its command line
// have each been read twice with the same result.
Result<std::pair<ProcessIdentity, BrowserRuntimeLeaseBinding>> RunningBrowser::gather_lease() {
  std::lock_guard lock(mutex_);
  if (!browser_.isolationBinding) return fail("受管浏览器缺少启动时隔离绑定");
  const ProcessIdentity recorded = identity_of(browser_);
  auto first = read_process_identity(recorded.pid);
  auto second = read_process_identity(recorded.pid);
  // Both readings must name the recorded process: a pid taken over by another process must never be leased.
  if (!first || !second || *first != *second || *first != recorded) return fail("受管浏览器进程身份在租约写入期间失配");
  // Built from the fresh reading, which by now equals the recorded identity.
  BrowserRuntimeLeaseBinding binding = build_runtime_lease_binding(*second, *browser_.isolationBinding);
  TRY(verify_lease_binding_proof(*second, binding));
  const auto* launched = browser_.launchArguments.empty() ? nullptr : &browser_.launchArguments;
  auto a = TRY(read_process_command_line(*second, binding, launched));
  auto b = TRY(read_process_command_line(*second, binding, launched));
  if (a != b) return fail("浏览器进程命令行在租约写入期间发生变化");
  return std::pair{*second, std::move(binding)};
}

Status RunningBrowser::stop_gracefully() {
  std::lock_guard lock(mutex_);
  return stop_browser_gracefully(browser_);
}

}  // namespace dovevid::browser
