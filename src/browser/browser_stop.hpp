#pragma once
// Stopping browsers by identity. An ordinary browser is asked to end (SIGTERM through the pidfd of its
// anchor, whose identity is read again first; the browser's own exit path closes its windows) and given time;
// only the Edge role is then forced, a "chrome" kernel never. A job-bound browser has its captured tree
// killed and its job closed, with evidence. Forced steps re-read each target's identity right before acting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "browser/managed_browser.hpp"
#include "browser/process_identity.hpp"

namespace dovevid::browser {

// Time limits, in milliseconds; tests shorten them.
struct StopLimits {
  int close_wait_ms = 10000;
  int process_end_ms = 5000;
  int root_follow_ms = 500;
  int quiescence_ms = 5000;
  int job_close_wait_ms = 5000;
  int forced_wait_ms = 30000;
  int vanish_ms = 1000;
};

enum class TerminationOutcome { Access = 0, Open = 1, Identity = 2, Terminate = 3, Timeout = 4, Wait = 5, Done = 6 };

std::optional<std::string> known_stop_message(std::string_view text);

TerminationOutcome terminate_identified_process(const ProcessIdentity& identity, const StopLimits& limits = {});
Status terminate_process_tree(const ProcessIdentity& root, const StopLimits& limits = {});
Status terminate_tree_against_preview(const ProcessIdentity& root, const std::vector<ProcessIdentity>& expected,
                                      const StopLimits& limits = {});
Status terminate_verified_root(const ProcessIdentity& root, const std::vector<ProcessIdentity>& tree,
                               const StopLimits& limits = {});
Status terminate_verified_descendants(const std::vector<ProcessIdentity>& tree, const StopLimits& limits = {});

struct BrowserWaitState {
  bool ended = false;
  int exit_code = 0;
};
Result<BrowserWaitState> browser_try_wait(ManagedBrowser& browser);
// Asks the tree's anchor to end and waits: true when every identity of the tree is gone in time.
Result<bool> request_browser_window_close(const ProcessIdentity& anchor, const std::vector<ProcessIdentity>& tree,
                                          const StopLimits& limits = {});
Status stop_browser_gracefully(ManagedBrowser& browser, const StopLimits& limits = {});
Status close_recovered_browser_for_exit(const ProcessIdentity& identity, const StopLimits& limits = {});

// Job-bound stop with evidence (in `browser.stopEvidence` once the capture has been counted).
Status stop_job_bound_browser(ManagedBrowser& browser, const StopLimits& limits = {});
// An open pidfd of the still matching process, none when it has ended, or a message.
Result<std::optional<platform::ProcessHandle>> open_process_for_termination(const ProcessIdentity& identity);
TerminationWaitSummary wait_for_handles(const std::vector<platform::ProcessHandle>& handles, int total_ms);
// Runs whenever a record is released; never fails and reports nothing.
void release_managed_browser(ManagedBrowser& browser, const StopLimits& limits = {});

}  // namespace dovevid::browser
