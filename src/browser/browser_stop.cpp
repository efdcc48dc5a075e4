/*
 * Stops a managed browser with its whole process tree and reports refusals through fixed coded
 * messages. A browser without a job is asked to close with SIGTERM and may then be killed; one
 * with a job goes through stop_job_bound_browser, which kills, closes the job and records evidence
 * of the outcome. Processes are named by identity rather than by pid, since the kernel reuses
 * pids, and the signals sent here go through handles whose identity was checked first. Trees are
 * captured before anything is killed, because orphaned descendants can no longer be found from a
 * dead root.
 */
#include "browser/browser_stop.hpp"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "base/format.hpp"
#include "browser/process_tree.hpp"

namespace dovevid::browser {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTreeObservation = "[BSTOP1:TREE_OBSERVATION] 浏览器进程树无法完整复核，已拒绝终止，请重新预览";
constexpr std::string_view kRootIdentity = "[BSTOP1:ROOT_IDENTITY] 浏览器根进程身份无法确认，已拒绝终止，请刷新后复核";
constexpr std::string_view kTreeCommit = "[BSTOP1:TREE_COMMIT] 浏览器确认集合发生变化，已拒绝终止，请重新预览";
constexpr std::string_view kQuiescence = "[BSTOP1:QUIESCENCE] 浏览器已观察子树未在安全期限内退出，请保留现场并人工复核";

// The order is part of the logic. Entries 6 to 11 are the root outcomes and 12 to 17 the
// descendant ones, in the same sequence, and other functions pick entries 8 and 14 by number. An
// entry inserted in the middle would shift these lookups.
constexpr std::array<std::string_view, 18> kStopMessages = {
    kTreeObservation,
    kRootIdentity,
    kTreeCommit,
    "[BSTOP1:ROOT_TERMINATION] 浏览器根进程终止未完成，请保留现场并人工复核",
    "[BSTOP1:DESCENDANT_TERMINATION] 浏览器子树终止未完成，请保留现场并人工复核",
    kQuiescence,
    "[BSTOP2:ROOT:ACCESS] 浏览器根进程终止权限不足，请保留现场并人工复核",
    "[BSTOP2:ROOT:OPEN] 浏览器根进程句柄无法打开，请保留现场并人工复核",
    "[BSTOP2:ROOT:IDENTITY] 浏览器根进程身份无法复核，已拒绝终止，请重新预览",
    "[BSTOP2:ROOT:TERMINATE] 浏览器根进程终止请求失败，请保留现场并人工复核",
    "[BSTOP2:ROOT:TIMEOUT] 浏览器根进程退出等待超时，请保留现场并人工复核",
    "[BSTOP2:ROOT:WAIT] 浏览器根进程退出等待失败，请保留现场并人工复核",
    "[BSTOP2:DESC:ACCESS] 浏览器子树终止权限不足，请保留现场并人工复核",
    "[BSTOP2:DESC:OPEN] 浏览器子树句柄无法打开，请保留现场并人工复核",
    "[BSTOP2:DESC:IDENTITY] 浏览器子树身份无法复核，已拒绝终止，请重新预览",
    "[BSTOP2:DESC:TERMINATE] 浏览器子树终止请求失败，请保留现场并人工复核",
    "[BSTOP2:DESC:TIMEOUT] 浏览器子树退出等待超时，请保留现场并人工复核",
    "[BSTOP2:DESC:WAIT] 浏览器子树退出等待失败，请保留现场并人工复核",
};

// The outcome's numeric value is the offset into a block of six: value 1 gives entry 7 for the
// root and entry 13 for a descendant. Callers handle Done first, as it has no message.
std::string outcome_message(TerminationOutcome outcome, bool root) {
  const std::size_t index = static_cast<std::size_t>(outcome);
  return std::string(kStopMessages[(root ? 6 : 12) + index]);
}
std::string desc_identity() { return std::string(kStopMessages[14]); }

std::string_view file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// Every identity probed until all are gone or the time is up: true when all are gone; a refusal when one
// cannot be told.
Result<bool> wait_all_gone(const std::vector<ProcessIdentity>& tree, int limit_ms, int step_ms,
                           const std::string& indeterminate) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = clock::now() + milliseconds(limit_ms);
  for (;;) {
    bool all_gone = true;
    for (const auto& p : tree) {
      auto probe = probe_process_identity(p);
      // One identity that cannot be told ends the wait at once, even with time left, because
      // neither "gone" nor "alive" could be claimed for the tree.
      if (probe == IdentityProbe::Indeterminate) return fail(indeterminate);
      if (probe == IdentityProbe::Alive) all_gone = false;
    }
    if (all_gone) return true;
    // The time is checked only after a full pass, so even a limit of 0 gets one look at every
    // process.
    if (clock::now() >= deadline) return false;
    sleep_ms(step_ms);
  }
}

// A browser that has just started (or is just ending a helper) changes its tree while it is observed; the
// observation is taken again a few times before the stop refuses.
Result<std::vector<ProcessIdentity>> observe_settled_tree(const ProcessIdentity& anchor) {
  Result<std::vector<ProcessIdentity>> tree = observe_verified_process_tree(anchor);
  // At most five repeats follow the first try, 50 ms apart, adding about 250 ms of sleep. Once the
  // anchor itself no longer matches, a repeat could not succeed, so the loop ends early.
  for (int attempt = 0; !tree && attempt < 5 && process_identity_matches(anchor); ++attempt) {
    sleep_ms(50);
    tree = observe_verified_process_tree(anchor);
  }
  return tree;
}

// A process-group job is signalled only while one of its known members still runs: the captured processes
// (held by verified pidfds) become known members before the job closes.
void track_members(platform::KillOnCloseJob& job, const std::vector<platform::ProcessHandle>& handles) {
  if (job.uses_cgroup()) return;
  for (const auto& h : handles) {
    // The job gets its own duplicate of the descriptor, since the caller goes on waiting on the
    // original handles. A descriptor that cannot be duplicated is skipped and the others are still
    // tracked.
    int fd = ::fcntl(h.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) job.track(platform::ProcessHandle::adopt(h.pid(), platform::UniqueFd(fd)));
  }
}

// Unsigned addition wraps, so a sum smaller than an operand means overflow: UINT64_MAX + 1 wraps
// to 0 and is reported as UINT64_MAX.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

// Looks for a whole-text match and returns the table's own copy. stop_browser_gracefully uses this
// to pass coded messages on unchanged and to wrap any other error text.
std::optional<std::string> known_stop_message(std::string_view text) {
  for (auto m : kStopMessages)
    if (m == text) return std::string(m);
  return std::nullopt;
}

// Opens a handle first and reads the identity through it afterwards. From then on the handle stays
// with that one process, so a pid reused in between shows up as Identity instead of the wrong
// process being killed.
TerminationOutcome terminate_identified_process(const ProcessIdentity& identity, const StopLimits& limits) {
  auto process = platform::open_process(identity.pid);
  if (!process) {
    // A failed open is no failure when the process has already ended, so this is asked before the
    // error number is looked at.
    if (probe_process_identity(identity) == IdentityProbe::Gone) return TerminationOutcome::Done;
    return process.error().error_number == EPERM || process.error().error_number == EACCES
               ? TerminationOutcome::Access
               : TerminationOutcome::Open;
  }
  auto live = fill_process_identity(*process);
  if (!live || !is_same_browser_process(*live, identity)) return TerminationOutcome::Identity;
  auto sent = platform::signal_process(*process, SIGKILL);
  if (!sent) return sent.error() == EPERM ? TerminationOutcome::Access : TerminationOutcome::Terminate;
  auto ended = platform::wait_process_end(*process, limits.process_end_ms);
  if (!ended) return TerminationOutcome::Wait;
  return *ended ? TerminationOutcome::Done : TerminationOutcome::Timeout;
}

// Kills the root first, gives the rest time to follow it, then kills what remains and waits for
// the whole tree to be gone. The tree must have been observed beforehand, and the root's identity
// is checked again before the first signal.
Status terminate_verified_root(const ProcessIdentity& root, const std::vector<ProcessIdentity>& tree,
                               const StopLimits& limits) {
  if (tree.empty()) return fail(desc_identity());
  if (!process_identity_matches(root)) return fail(std::string(kRootIdentity));
  if (auto o = terminate_identified_process(root, limits); o != TerminationOutcome::Done)
    return fail(outcome_message(o, true));
  // Only an indeterminate probe stops the work here. Whether all processes are gone is
  // deliberately not looked at, as the loop below deals with those that stayed.
  TRY(wait_all_gone(tree, limits.root_follow_ms, 25, desc_identity()));
  // Observed trees are sorted by creation time, so the reverse order ends the youngest processes
  // first.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    auto probe = probe_process_identity(*it);
    if (probe == IdentityProbe::Indeterminate) return fail(desc_identity());
    if (probe == IdentityProbe::Gone) continue;
    auto o = terminate_identified_process(*it, limits);
    // A process may end by itself between the probe and the kill. The failed outcome is forgiven
    // if the identity is gone by now.
    if (o != TerminationOutcome::Done && probe_process_identity(*it) != IdentityProbe::Gone)
      return fail(outcome_message(o, false));
  }
  if (!TRY(wait_all_gone(tree, limits.quiescence_ms, 25, desc_identity()))) return fail(std::string(kQuiescence));
  return ok();
}

// The path for a tree whose root has already ended: there is no root identity left to confirm, so
// each captured process is verified and killed on its own, youngest first.
Status terminate_verified_descendants(const std::vector<ProcessIdentity>& tree, const StopLimits& limits) {
  if (tree.empty()) return fail(desc_identity());
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    auto probe = probe_process_identity(*it);
    if (probe == IdentityProbe::Indeterminate) return fail(desc_identity());
    if (probe == IdentityProbe::Gone) continue;
    auto o = terminate_identified_process(*it, limits);
    if (o != TerminationOutcome::Done) return fail(outcome_message(o, false));
  }
  if (!TRY(wait_all_gone(tree, limits.quiescence_ms, 25, desc_identity()))) return fail(std::string(kQuiescence));
  return ok();
}

Status terminate_process_tree(const ProcessIdentity& root, const StopLimits& limits) {
  auto tree = observe_verified_process_tree(root);
  if (!tree) return fail(std::string(kTreeObservation));
  return terminate_verified_root(root, *tree, limits);
}

// Kills only if the live tree is exactly the set the caller expects. A process that has appeared
// or vanished since the preview leads to a refusal before a signal is sent.
Status terminate_tree_against_preview(const ProcessIdentity& root, const std::vector<ProcessIdentity>& expected,
                                      const StopLimits& limits) {
  auto observed = observe_verified_process_tree(root);
  if (!observed) return fail(std::string(kTreeObservation));
  std::vector<ProcessIdentity> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t before = sorted.size();
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // A shorter list after unique means the input held a duplicate: four entries with one repeated
  // leave three, and the call is refused even if those three match the live tree.
  if (sorted.empty() || sorted.size() != before || sorted != *observed) return fail(std::string(kTreeCommit));
  return terminate_verified_root(root, sorted, limits);
}

Result<BrowserWaitState> browser_try_wait(ManagedBrowser& browser) {
  // The window's process is asked first because it can outlive the launcher. While it lives the
  // browser counts as running, whatever the child handle would say.
  if (browser.windowIdentity) {
    auto probe = probe_process_identity(*browser.windowIdentity);
    if (probe == IdentityProbe::Alive) return BrowserWaitState{};
    if (probe == IdentityProbe::Indeterminate) return fail(std::string(kStopMessages[8]));
  }
  if (!browser.child.process) return fail("浏览器进程句柄缺失");
  auto code = platform::try_reap_child(browser.child);
  if (!code) return fail(os_error_text(code.error()));
  // The reap succeeded but delivered no exit code, so the child is still running.
  if (!code->has_value()) return BrowserWaitState{};
  browser.stop_gateways();
  return BrowserWaitState{true, **code};
}

Result<bool> request_browser_window_close(const ProcessIdentity& anchor, const std::vector<ProcessIdentity>& tree,
                                          const StopLimits& limits) {
  if (tree.empty()) return fail("正常关闭后无法复核浏览器进程身份");
  {
    // The identity is read again on the handle the signal goes through.
    auto process = open_verified_browser_process(anchor);
    if (!process) return fail(process.error());
    auto sent = platform::signal_process(*process, SIGTERM);
    if (!sent) return fail("无法请求浏览器正常关闭");
  }
  // A timeout is returned as false, not as an error, which leaves the caller to choose between
  // forcing and refusing.
  return wait_all_gone(tree, limits.close_wait_ms, 25, "正常关闭后无法复核浏览器进程身份");
}

// Asks the browser to close and falls back to force only where that is allowed. An error from the
// first state check ends the stop before anything is signalled.
Status stop_browser_gracefully(ManagedBrowser& browser, const StopLimits& limits) {
  // Cleared first, so that evidence from an earlier stop cannot be taken for the result of this
  // one.
  browser.stopEvidence.reset();
  auto state = browser_try_wait(browser);
  if (!state) {
    if (auto known = known_stop_message(state.error())) return fail(*known);
    return fail(format_message("无法读取浏览器状态：{}", state.error()));
  }
  // This comes before the check for an ended browser: a job must be closed and its evidence
  // recorded even when the launcher has already exited.
  if (browser.job) return stop_job_bound_browser(browser, limits);
  if (state->ended) {
    browser.stop_gateways();
    return ok();
  }
  const std::optional<ProcessIdentity>& anchor = browser.windowIdentity ? browser.windowIdentity
                                                                        : browser.launcherIdentity;
  if (!anchor) return fail(std::string(kRootIdentity));
  auto tree = observe_settled_tree(*anchor);
  if (!tree) return fail(std::string(kTreeObservation));
  const bool ended = TRY(request_browser_window_close(*anchor, *tree, limits));
  auto finish = [&]() -> Status {
    (void)platform::try_reap_child(browser.child);
    browser.stop_gateways();
    return ok();
  };
  if (ended) return finish();
  // The Chromium kernel is left to the user; the Edge role is forced.
  if (file_name(anchor->executable) == "chrome")
    return fail("Chromium 已发送正常退出请求，但进程树在 10 秒内未完成退出，请检查浏览器窗口后重试");
  if (process_identity_matches(*anchor)) {
    // The tree may have shrunk or grown while the browser was closing, so the list from before
    // SIGTERM is no longer a valid expectation. The kill then compares this new list with one more
    // observation.
    auto again = observe_settled_tree(*anchor);
    if (!again) return fail(std::string(kTreeObservation));
    TRY(terminate_tree_against_preview(*anchor, *again, limits));
  } else {
    // With the anchor gone the tree cannot be observed from its root any more, so the identities
    // captured before the request are all there is to work from.
    TRY(terminate_verified_descendants(*tree, limits));
  }
  return finish();
}

// Never forces. If the window is still open after the wait, the caller gets a refusal and the
// browser keeps running.
Status close_recovered_browser_for_exit(const ProcessIdentity& identity, const StopLimits& limits) {
  auto tree = observe_settled_tree(identity);
  if (!tree) return fail(std::string(kTreeObservation));
  const bool ended = TRY(request_browser_window_close(identity, *tree, limits));
  if (!ended) return fail("恢复的浏览窗口未能正常关闭，Dovevid已保持打开，请先关闭浏览窗口再退出");
  return ok();
}

// Has three results: a handle for a process that still runs, an empty optional for one that has
// ended and needs no tracking, and an error when a running process cannot be opened or identified.
Result<std::optional<platform::ProcessHandle>> open_process_for_termination(const ProcessIdentity& identity) {
  auto process = platform::open_process(identity.pid);
  if (!process) {
    if (process_identity_matches(identity)) return fail("无法打开仍在运行的自动化 Edge 以跟踪终止状态");
    return std::optional<platform::ProcessHandle>();
  }
  auto running = platform::process_is_running(*process);
  if (!running) return fail("无法读取自动化 Edge 终止句柄状态");
  if (!*running) return std::optional<platform::ProcessHandle>();
  auto live = fill_process_identity(*process);
  if (!live || !is_same_browser_process(*live, identity)) {
    // Ended between the two looks: nothing to track.
    auto still = platform::process_is_running(*process);
    if (still && !*still) return std::optional<platform::ProcessHandle>();
    return fail("自动化 Edge 进程身份已变化，已拒绝跟踪终止状态");
  }
  return std::optional<platform::ProcessHandle>(std::move(*process));
}

// All handles share one deadline. With 1000 ms in total, a first process that takes 700 ms leaves
// 300 ms for the second, and later ones are merely polled with 0. Each handle lands in exactly one
// of signaled, timedOut and failed, so signaled equal to total means that all have ended.
TerminationWaitSummary wait_for_handles(const std::vector<platform::ProcessHandle>& handles, int total_ms) {
  TerminationWaitSummary s;
  const auto deadline = clock::now() + milliseconds(total_ms);
  for (const auto& h : handles) {
    ++s.total;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
    auto ended = platform::wait_process_end(h, left < 0 ? 0 : static_cast<int>(left));
    if (!ended) ++s.failed;
    else if (*ended) ++s.signaled;
    else ++s.timedOut;
  }
  return s;
}

namespace {

// Sends SIGKILL to each handle still running, last captured first, and counts the results instead
// of stopping at a failure. If the running state cannot be read, the signal is tried anyway.
TerminationRequestSummary sweep(const std::vector<platform::ProcessHandle>& handles) {
  TerminationRequestSummary s;
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
    ++s.total;
    auto running = platform::process_is_running(*it);
    if (running && !*running) {
      ++s.alreadySignaled;
      continue;
    }
    auto sent = platform::signal_process(*it, SIGKILL);
    if (sent) ++s.succeeded;
    else if (sent.error() == EPERM) ++s.accessDenied;
    else if (sent.error() == ESRCH) ++s.alreadySignaled;
    else ++s.otherFailures;
  }
  return s;
}

std::vector<ProcessIdentity> capture(const ManagedBrowser& browser, const std::optional<ProcessIdentity>& anchor,
                                     bool& capture_failed) {
  std::vector<ProcessIdentity> captured;
  if (anchor) {
    auto tree = snapshot_process_tree(*anchor);
    if (tree) captured = std::move(*tree);
    else capture_failed = true;
  }
  // The launcher and the window need not be in one tree, so whichever is alive and not yet listed
  // is added. This also works when the snapshot failed, although capture_failed stays set.
  for (const auto* extra : {&browser.launcherIdentity, &browser.windowIdentity}) {
    if (!*extra || !process_identity_matches(**extra)) continue;
    if (std::find(captured.begin(), captured.end(), **extra) == captured.end()) captured.push_back(**extra);
  }
  return captured;
}

}  // namespace

// Captures the tree and opens handles, sends SIGKILL, closes the job, and repeats the kill for
// what is left. Success is judged afterwards from the handles and the identities, not from the
// signals sent.
Status stop_job_bound_browser(ManagedBrowser& browser, const StopLimits& limits) {
  std::optional<ProcessIdentity> anchor;
  // The window is preferred as the anchor, then the launcher, and only if the identity still
  // matches a live process. With neither, the capture is empty and is not marked as failed.
  if (browser.windowIdentity && process_identity_matches(*browser.windowIdentity)) anchor = browser.windowIdentity;
  else if (browser.launcherIdentity && process_identity_matches(*browser.launcherIdentity))
    anchor = browser.launcherIdentity;
  BrowserStopEvidence e;
  // With every identity already gone there is nothing to capture, and nothing failed.
  std::vector<ProcessIdentity> captured = capture(browser, anchor, e.treeCaptureFailed);
  if (captured.size() > kMaxTreeIdentities) return fail("自动化 Edge 停止前的进程树数量异常");
  e.observedProcesses = captured.size();
  std::vector<platform::ProcessHandle> handles;
  // Runs parallel to handles, entry by entry; the final count uses it to tell the root's handle
  // from the others. Anything added to one must be added to the other.
  std::vector<ProcessIdentity> handle_identities;
  for (const auto& identity : captured) {
    auto opened = open_process_for_termination(identity);
    if (!opened) {
      ++e.handleOpenFailures;
      continue;
    }
    if (!*opened) continue;
    handles.push_back(std::move(**opened));
    handle_identities.push_back(identity);
  }
  e.terminationHandles = handles.size();
  e.terminationRequestedBeforeJobClose = !handles.empty();
  e.initialTerminationRequest = sweep(handles);
  if (browser.job) {
    // Moving the job out leaves the browser without one, so a later stop or release does not close
    // it again. The members have to be tracked before the close, which may need them to signal a
    // process group.
    auto job = std::move(browser.job);
    track_members(*job, handles);
    (void)job->close();
    e.jobClosed = true;
  }
  e.jobCloseWait = wait_for_handles(handles, limits.job_close_wait_ms);
  if (e.jobCloseWait.signaled != e.jobCloseWait.total) {
    // Stuck I/O cannot be cancelled here; the pass only counts the threads of what is still running.
    auto& io = e.synchronousIoCancellation;
    io.bounded = true;
    std::uint64_t threads = 0;
    for (const auto& h : handles) {
      auto running = platform::process_is_running(h);
      if (!running || !*running) continue;
      ++io.processesConsidered;
      auto n = platform::count_process_threads(h.pid(), 1024 - std::min<std::uint64_t>(threads, 1024));
      if (!n) continue;
      threads = sat_add(threads, *n);
      // The total is cut at 1024: 1000 threads so far and 30 more make 1030, which is recorded as
      // 1024 with bounded set to false to mark the count as incomplete.
      if (threads > 1024) {
        threads = 1024;
        io.bounded = false;
        break;
      }
    }
    io.threadsObserved = threads;
    e.retryTerminationRequest = sweep(handles);
    e.forcedWait = wait_for_handles(handles, limits.forced_wait_ms);
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // Only the anchor's own handle counts as the root. Without an anchor every handle goes to the
    // descendant side and the root summary stays at a total of 0.
    FinalHandleStateSummary& side =
        anchor && handle_identities[i] == *anchor ? e.rootFinalHandleState : e.descendantFinalHandleState;
    ++side.total;
    auto running = platform::process_is_running(handles[i]);
    if (!running) ++side.waitFailed;
    else if (!*running) ++side.signaled;
    else ++side.stillActive;
  }
  // Every handle must be accounted for as ended and no doubtful counter may be raised. An empty
  // summary passes, since 0 equals 0, so a tree that was already gone converges.
  auto converged = [](const FinalHandleStateSummary& s) {
    return s.signaled + s.exitCodeChangedButUnsignaled == s.total && s.stillActive == 0 &&
           s.exitCodeChangedIdentityStillActive == 0 && s.exitCodeQueryFailed == 0 && s.identityQueryFailed == 0 &&
           s.waitFailed == 0 && s.other == 0;
  };
  e.finalHandlesConverged = converged(e.rootFinalHandleState) && converged(e.descendantFinalHandleState);
  e.terminalExitCodeFallbackCount = sat_add(e.rootFinalHandleState.exitCodeChangedButUnsignaled,
                                            e.descendantFinalHandleState.exitCodeChangedButUnsignaled);
  e.kernelSignalOnly = e.finalHandlesConverged && e.terminalExitCodeFallbackCount == 0;
  e.identityQueryRetryCount = sat_add(e.rootFinalHandleState.identityQueryRetryCount,
                                      e.descendantFinalHandleState.identityQueryRetryCount);
  e.identityQueryRetryResolutionCount = sat_add(e.rootFinalHandleState.identityQueryRetryResolutionCount,
                                                e.descendantFinalHandleState.identityQueryRetryResolutionCount);
  // Counts over everything captured, not just the opened handles, so a process whose handle could
  // not be opened is still noticed while it lives.
  auto active = [&] {
    return static_cast<std::uint64_t>(std::count_if(captured.begin(), captured.end(), [](const ProcessIdentity& p) {
      return process_identity_matches(p);
    }));
  };
  const auto deadline = clock::now() + milliseconds(limits.vanish_ms);
  while (active() != 0 && clock::now() < deadline) sleep_ms(50);
  e.activeIdentitiesAfterWait = active();
  // A single handle that failed to open makes the stop fail even if all identities have vanished,
  // because that process's end was not followed on a handle.
  const bool success = e.activeIdentitiesAfterWait == 0 && e.handleOpenFailures == 0 && e.finalHandlesConverged &&
                       !e.treeCaptureFailed;
  // Stored before the result is returned, so a failed stop leaves its evidence behind too.
  browser.stopEvidence = e;
  (void)platform::try_reap_child(browser.child);
  browser.stop_gateways();
  if (!success) return fail("关闭自动化进程作业后，停止前捕获的 Edge 进程树未能验证已收敛");
  return ok();
}

// Gives up a browser without reporting a result: failures along the way are passed over and the
// remaining steps still run. Without a job only the gateways stop and the browser lives on.
void release_managed_browser(ManagedBrowser& browser, const StopLimits& limits) {
  if (!browser.job) {
    browser.stop_gateways();
    return;
  }
  std::vector<ProcessIdentity> captured;
  if (browser.launcherIdentity) {
    auto tree = snapshot_process_tree(*browser.launcherIdentity);
    if (tree) captured = std::move(*tree);
  }
  // Unlike capture(), this adds the identities without asking whether they are alive;
  // open_process_for_termination leaves out the ended ones below.
  for (const auto* extra : {&browser.launcherIdentity, &browser.windowIdentity})
    if (*extra && std::find(captured.begin(), captured.end(), **extra) == captured.end())
      captured.push_back(**extra);
  std::vector<platform::ProcessHandle> handles;
  for (const auto& identity : captured) {
    auto opened = open_process_for_termination(identity);
    if (opened && *opened) handles.push_back(std::move(**opened));
  }
  {
    auto job = std::move(browser.job);
    track_members(*job, handles);
    (void)job->close();
  }
  auto waited = wait_for_handles(handles, limits.job_close_wait_ms);
  // Closing the job is expected to end the tree, so SIGKILL is sent only if some handle has not
  // been seen to end within the first wait.
  if (waited.signaled != waited.total) {
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
      auto running = platform::process_is_running(*it);
      if (running && *running) (void)platform::signal_process(*it, SIGKILL);
    }
    (void)wait_for_handles(handles, limits.forced_wait_ms);
  }
  const auto deadline = clock::now() + milliseconds(limits.vanish_ms);
  // Leaves as soon as no captured identity matches a live process, and gives up quietly at the
  // deadline.
  while (clock::now() < deadline &&
         std::any_of(captured.begin(), captured.end(), [](const ProcessIdentity& p) { return process_identity_matches(p); }))
    sleep_ms(25);
  if (browser.child.process) (void)platform::try_reap_child(browser.child);
  browser.stop_gateways();
}

}  // namespace dovevid::browser
