/*
 * Starts browsers, records who they are, and turns the evidence of a stop into JSON. An ordinary
 * start spawns the program and records its identity. A job-bound start goes through more steps in
 * a fixed order: prepare job support once, spawn the child held, confirm that it is in its job,
 * resume it, record its identity, and only then hand the job to the record. A start that fails
 * after the spawn ends the child before the error is returned. A finished record owns its child,
 * job and gateways, and releases them when it is destroyed or assigned over.
 */
#include "browser/managed_browser.hpp"

#include <signal.h>

#include <mutex>

#include "base/format.hpp"
#include "browser/browser_stop.hpp"

namespace dovevid::browser {
namespace {

// Takes counts only: a bool passed here would be widened and written as 0 or 1, which is why the
// flags below are assigned directly.
void put(Json& out, const char* key, std::uint64_t v) { out[key] = v; }

Json to_json(const TerminationWaitSummary& s) {
  Json o = Json::object();
  put(o, "total", s.total);
  put(o, "signaled", s.signaled);
  put(o, "timedOut", s.timedOut);
  put(o, "failed", s.failed);
  put(o, "other", s.other);
  return o;
}
Json to_json(const TerminationRequestSummary& s) {
  Json o = Json::object();
  put(o, "total", s.total);
  put(o, "alreadySignaled", s.alreadySignaled);
  put(o, "succeeded", s.succeeded);
  put(o, "accessDenied", s.accessDenied);
  put(o, "otherFailures", s.otherFailures);
  return o;
}
Json to_json(const SynchronousIoCancellationSummary& s) {
  Json o = Json::object();
  put(o, "processesConsidered", s.processesConsidered);
  put(o, "threadsObserved", s.threadsObserved);
  put(o, "threadHandlesOpened", s.threadHandlesOpened);
  put(o, "cancellationRequested", s.cancellationRequested);
  put(o, "noPendingIo", s.noPendingIo);
  put(o, "accessDenied", s.accessDenied);
  put(o, "otherFailures", s.otherFailures);
  o["bounded"] = s.bounded;
  return o;
}
Json to_json(const FinalHandleStateSummary& s) {
  Json o = Json::object();
  put(o, "total", s.total);
  put(o, "signaled", s.signaled);
  put(o, "stillActive", s.stillActive);
  put(o, "exitCodeChangedButUnsignaled", s.exitCodeChangedButUnsignaled);
  put(o, "exitCodeChangedIdentityStillActive", s.exitCodeChangedIdentityStillActive);
  put(o, "exitCodeQueryFailed", s.exitCodeQueryFailed);
  put(o, "identityQueryFailed", s.identityQueryFailed);
  put(o, "identityQueryRetryCount", s.identityQueryRetryCount);
  put(o, "identityQueryRetryResolutionCount", s.identityQueryRetryResolutionCount);
  put(o, "waitFailed", s.waitFailed);
  put(o, "other", s.other);
  return o;
}

std::string spawn_error_text(const platform::SpawnFailure& f) { return os_error_text(f.error_number); }

}  // namespace

// The keys repeat the field names, and each summary becomes a nested object through the overloads
// above. A field added to the evidence shows up in the JSON only when it is added here as well.
Json to_json(const BrowserStopEvidence& e) {
  Json o = Json::object();
  put(o, "observedProcesses", e.observedProcesses);
  put(o, "terminationHandles", e.terminationHandles);
  o["treeCaptureFailed"] = e.treeCaptureFailed;
  put(o, "handleOpenFailures", e.handleOpenFailures);
  o["jobClosed"] = e.jobClosed;
  o["terminationRequestedBeforeJobClose"] = e.terminationRequestedBeforeJobClose;
  o["initialTerminationRequest"] = to_json(e.initialTerminationRequest);
  o["retryTerminationRequest"] = to_json(e.retryTerminationRequest);
  o["jobCloseWait"] = to_json(e.jobCloseWait);
  o["synchronousIoCancellation"] = to_json(e.synchronousIoCancellation);
  o["forcedWait"] = to_json(e.forcedWait);
  o["rootFinalHandleState"] = to_json(e.rootFinalHandleState);
  o["descendantFinalHandleState"] = to_json(e.descendantFinalHandleState);
  o["finalHandlesConverged"] = e.finalHandlesConverged;
  o["kernelSignalOnly"] = e.kernelSignalOnly;
  put(o, "terminalExitCodeFallbackCount", e.terminalExitCodeFallbackCount);
  put(o, "identityQueryRetryCount", e.identityQueryRetryCount);
  put(o, "identityQueryRetryResolutionCount", e.identityQueryRetryResolutionCount);
  put(o, "activeIdentitiesAfterWait", e.activeIdentitiesAfterWait);
  o["privateInputsOmitted"] = e.privateInputsOmitted;
  return o;
}

ManagedBrowser& ManagedBrowser::operator=(ManagedBrowser&& other) noexcept {
  // Without this test a self-assignment would release the very browser it is meant to keep.
  if (this != &other) {
    // What this record held is released while its fields are still intact; once they are
    // overwritten, the old child, job and gateways can no longer be reached together.
    release_managed_browser(*this);
    child = std::move(other.child);
    job = std::move(other.job);
    browserDataPath = std::move(other.browserDataPath);
    browserPaths = std::move(other.browserPaths);
    executableAlias = std::move(other.executableAlias);
    launcherIdentity = std::move(other.launcherIdentity);
    windowIdentity = std::move(other.windowIdentity);
    isolationBinding = std::move(other.isolationBinding);
    httpGateway = std::move(other.httpGateway);
    socks5Gateway = std::move(other.socks5Gateway);
    stopEvidence = std::move(other.stopEvidence);
    launchArguments = std::move(other.launchArguments);
    // A moved-from optional still counts as filled. Clearing both keeps the emptied record from
    // reporting an identity that now belongs to this one.
    other.launcherIdentity.reset();
    other.windowIdentity.reset();
  }
  return *this;
}

ManagedBrowser::~ManagedBrowser() { release_managed_browser(*this); }

std::uint32_t ManagedBrowser::process_id() const {
  if (windowIdentity) return windowIdentity->pid;
  return child.process.pid();
}

void ManagedBrowser::stop_gateways() {
  httpGateway.reset();
  socks5Gateway.reset();
}

void ManagedBrowser::set_http_gateway(std::shared_ptr<void> guard) {
  // Empties the slot first, so the old gateway's guard is dropped before the new one moves in. A
  // null guard simply leaves the slot empty.
  httpGateway.reset();
  httpGateway = std::move(guard);
}

void ManagedBrowser::set_socks5_gateway(std::shared_ptr<void> guard) {
  socks5Gateway.reset();
  socks5Gateway = std::move(guard);
}

// Kills a child whose start could not be completed and reaps it, so that neither a running browser
// nor a zombie stays behind. Success means that the process is known to have ended, not merely
// that a signal was sent.
Status terminate_unstarted_launcher(platform::SpawnedChild& child) {
  auto sent = platform::signal_process(child.process, SIGKILL);
  if (!sent) {
    auto running = platform::process_is_running(child.process);
    // A signal that could not be sent is no failure if the process has already ended. If its state
    // cannot be read, the signal's error is reported, because the process may still be running.
    if (running && !*running) {
      (void)platform::try_reap_child(child);
      return ok();
    }
    return fail(with_os_error("无法终止未完成启动的自动化 Edge：{}", sent.error()));
  }
  auto ended = platform::wait_process_end(child.process, 5000);
  if (!ended) return fail(with_os_error("等待未完成启动的自动化 Edge 退出失败：{}", ended.error()));
  // The wait has three outcomes: an error, a time-out given as false, and an end given as true.
  // Only the last goes on to the reap.
  if (!*ended) return fail("未完成启动的自动化 Edge 未在安全期限内退出");
  (void)platform::try_reap_child(child);
  return ok();
}

// Takes the child over by value, so on failure the child has to be ended here: the caller no
// longer holds it. If ending it fails too, the message carries both reasons.
Result<ManagedBrowser> record_launcher_identity(platform::SpawnedChild child, std::vector<std::string> arguments) {
  auto identity = fill_process_identity(child.process);
  if (!identity) {
    auto terminated = terminate_unstarted_launcher(child);
    if (!terminated)
      return fail(format_message("无法记录 Edge 启动器身份：{}；{}", identity.error(), terminated.error()));
    return fail(format_message("无法记录 Edge 启动器身份：{}", identity.error()));
  }
  ManagedBrowser browser;
  browser.child = std::move(child);
  browser.launcherIdentity = std::move(*identity);
  browser.launchArguments = std::move(arguments);
  return browser;
}

Status join_host_kill_on_close_job() {
  static std::once_flag once;
  // Empty means success. Being static, a failure text is returned again by every later call, and
  // the set-up is not tried a second time.
  static std::optional<std::string> outcome;
  std::call_once(once, [] {
    // The clean-up of abandoned jobs below runs even when this step has failed.
    auto ready = platform::ensure_job_support();
    if (!ready) outcome = with_os_error("无法创建自动化宿主生命周期作业：{}", ready.error());
    // Jobs a crashed earlier run left behind die now; never another live instance's.
    platform::remove_abandoned_job_cgroups();
  });
  if (outcome) return fail(*outcome);
  return ok();
}

Result<ManagedBrowser> start_browser_process(const platform::SpawnRequest& request) {
  auto started = platform::spawn_started(request, platform::SpawnKind::Ordinary);
  if (!started) return fail(format_message("浏览器启动失败：{}", spawn_error_text(started.error())));
  // The arguments are copied from the request into the record, where the live check later needs
  // them.
  return record_launcher_identity(std::move(started->child), request.arguments);
}

Result<HeldLauncher> create_held_launcher(const platform::SpawnRequest& request, bool job_bound) {
  // Job support has to be ready before the spawn that binds a child to a job; an ordinary start
  // skips it.
  if (job_bound) TRY(join_host_kill_on_close_job());
  auto held = platform::spawn_held(request, job_bound ? platform::SpawnKind::JobBound : platform::SpawnKind::Ordinary);
  if (!held) {
    // A failure at the job stage gets its own message, so it is not mistaken for a program that
    // could not be run.
    if (held.error().stage == platform::SpawnFailure::Job)
      return fail(with_os_error("无法将自动化 Edge 绑定到进程作业：{}", held.error().error_number));
    return fail(format_message("浏览器启动失败：{}", spawn_error_text(held.error())));
  }
  return HeldLauncher{std::move(held->child), std::move(held->job)};
}

// A missing job, a failed query and a child outside the job all give the same refusal: membership
// has to be proven, not assumed.
Status bind_check(const HeldLauncher& launcher) {
  if (!launcher.job) return fail("自动化 Edge 进程作业绑定复核失败");
  auto in = launcher.job->contains(launcher.child.process.pid());
  if (!in || !*in) return fail("自动化 Edge 进程作业绑定复核失败");
  return ok();
}

Result<ManagedBrowser> resume_job_bound_main_thread(const platform::SpawnRequest& request) {
  HeldLauncher held = TRY(create_held_launcher(request, true));
  // Closes the job, then makes sure that the launcher itself has ended, and joins a second failure
  // to the first. It works on held.child, so it must not be called once that has been moved away.
  auto give_up = [&](std::string message) -> Result<ManagedBrowser> {
    (void)held.job->close();
    auto terminated = terminate_unstarted_launcher(held.child);
    if (!terminated) return fail(format_message("{}；{}", message, terminated.error()));
    return fail(std::move(message));
  };
  // Checked while the child is still held, so the browser runs none of its own code before its
  // membership is confirmed.
  if (auto bound = bind_check(held); !bound) return give_up(bound.error());
  auto resumed = platform::resume_child(held.child);
  if (!resumed) return give_up(with_os_error("浏览器启动失败：{}", resumed.error()));
  auto browser = record_launcher_identity(std::move(held.child), request.arguments);
  // The helper has already ended the child and put any failure of that into its message. Only the
  // job is left to close, and the error goes on unchanged.
  if (!browser) {
    (void)held.job->close();
    return fail(browser.error());
  }
  // The job gets a handle of its own because the record owns the first one. If the process can no
  // longer be opened, the start still succeeds without the tracking.
  if (auto member = platform::open_process(browser->child.process.pid())) held.job->track(std::move(*member));
  // Handed over last, since the step above still uses it. From here on the record's release takes
  // the job down.
  browser->job = std::move(held.job);
  return browser;
}

}  // namespace dovevid::browser
