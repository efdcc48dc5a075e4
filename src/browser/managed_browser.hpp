#pragma once
// The record of one browser we started, and the starts themselves: directly (an ordinary profile browser,
// which outlives us) or held before exec in a kill-on-close job (every browser with a debugging port).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/lease_binding.hpp"
#include "browser/process_identity.hpp"
#include "platform/job.hpp"

namespace dovevid::browser {

struct TerminationWaitSummary {
  std::uint64_t total = 0, signaled = 0, timedOut = 0, failed = 0, other = 0;
};
struct TerminationRequestSummary {
  std::uint64_t total = 0, alreadySignaled = 0, succeeded = 0, accessDenied = 0, otherFailures = 0;
};
struct SynchronousIoCancellationSummary {
  std::uint64_t processesConsidered = 0, threadsObserved = 0, threadHandlesOpened = 0, cancellationRequested = 0,
                noPendingIo = 0, accessDenied = 0, otherFailures = 0;
  bool bounded = false;
};
struct FinalHandleStateSummary {
  std::uint64_t total = 0, signaled = 0, stillActive = 0, exitCodeChangedButUnsignaled = 0,
                exitCodeChangedIdentityStillActive = 0, exitCodeQueryFailed = 0, identityQueryFailed = 0,
                identityQueryRetryCount = 0, identityQueryRetryResolutionCount = 0, waitFailed = 0, other = 0;
};
struct BrowserStopEvidence {
  std::uint64_t observedProcesses = 0;
  std::uint64_t terminationHandles = 0;
  bool treeCaptureFailed = false;
  std::uint64_t handleOpenFailures = 0;
  bool jobClosed = false;
  bool terminationRequestedBeforeJobClose = false;
  TerminationRequestSummary initialTerminationRequest;
  TerminationRequestSummary retryTerminationRequest;
  TerminationWaitSummary jobCloseWait;
  SynchronousIoCancellationSummary synchronousIoCancellation;
  TerminationWaitSummary forcedWait;
  FinalHandleStateSummary rootFinalHandleState;
  FinalHandleStateSummary descendantFinalHandleState;
  bool finalHandlesConverged = false;
  bool kernelSignalOnly = false;
  std::uint64_t terminalExitCodeFallbackCount = 0;
  std::uint64_t identityQueryRetryCount = 0;
  std::uint64_t identityQueryRetryResolutionCount = 0;
  std::uint64_t activeIdentitiesAfterWait = 0;
  bool privateInputsOmitted = true;
};
Json to_json(const BrowserStopEvidence& evidence);

class ManagedBrowser {
 public:
  ManagedBrowser() = default;
  ManagedBrowser(ManagedBrowser&&) noexcept = default;
  ManagedBrowser& operator=(ManagedBrowser&& other) noexcept;
  ManagedBrowser(const ManagedBrowser&) = delete;
  ManagedBrowser& operator=(const ManagedBrowser&) = delete;
  // Releasing the record: the gateways stop; a job-bound tree is torn down; an ordinary browser keeps running.
  ~ManagedBrowser();

  platform::SpawnedChild child;
  std::unique_ptr<platform::KillOnCloseJob> job;
  // The data-directory path handed to the browser and whatever keeps it valid (held folders, an alias); and
  // the same for a shortened executable path. Dropping them releases the alias.
  std::filesystem::path browserDataPath;
  std::shared_ptr<void> browserPaths;
  std::shared_ptr<void> executableAlias;
  std::optional<ProcessIdentity> launcherIdentity;
  std::optional<ProcessIdentity> windowIdentity;
  std::optional<LaunchIsolationBinding> isolationBinding;
  // A gateway's guard; emptying a slot stops that gateway.
  std::shared_ptr<void> httpGateway;
  std::shared_ptr<void> socks5Gateway;
  std::optional<BrowserStopEvidence> stopEvidence;
  // The argv given at the start (program first): the live check decides from it where a browser has rewritten
  // its own command line into one string.
  std::vector<std::string> launchArguments;

  // The window identity's pid when one is recorded, else the created process's.
  std::uint32_t process_id() const;
  void stop_gateways();
  void set_http_gateway(std::shared_ptr<void> guard);
  void set_socks5_gateway(std::shared_ptr<void> guard);
};

// The identity of a just-started child, wrapped in a record with nothing else filled.
Result<ManagedBrowser> record_launcher_identity(platform::SpawnedChild child, std::vector<std::string> arguments);
Status terminate_unstarted_launcher(platform::SpawnedChild& child);
// Once per run: the spawner thread that forks job-bound browsers (their parent-death signal belongs to it) and
// the job support; a failure is kept for the run.
Status join_host_kill_on_close_job();

// Starts the program directly: no job, no parent-death signal.
Result<ManagedBrowser> start_browser_process(const platform::SpawnRequest& request);
// Created held, bound to a new kill-on-close job (checked), then resumed and identified.
Result<ManagedBrowser> resume_job_bound_main_thread(const platform::SpawnRequest& request);

struct HeldLauncher {
  platform::SpawnedChild child;
  std::unique_ptr<platform::KillOnCloseJob> job;
};
// The two halves, for the fault fixtures.
Result<HeldLauncher> create_held_launcher(const platform::SpawnRequest& request, bool job_bound);
Status bind_check(const HeldLauncher& launcher);

}  // namespace dovevid::browser
