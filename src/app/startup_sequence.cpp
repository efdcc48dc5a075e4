#include "app/startup_sequence.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/instance_guard.hpp"
#include "backups/snapshot_store.hpp"
#include "app/startup_state.hpp"
#include "access_control/access_policy.hpp"
#include "extension_policy/policy_store.hpp"
#include "api_access/policy.hpp"
#include "api_clients/store.hpp"
#include "app_lifecycle/app_session.hpp"
#include "audit/audit_log.hpp"
#include "automation_sessions/recovery.hpp"
#include "browser_kernel/launch_services.hpp"
#include "cloud_account/account_workspace.hpp"
#include "config/app_config.hpp"
#include "local_api/state.hpp"
#include "operation_history/startup_repair.hpp"
#include "proxies/availability.hpp"
#include "proxies/credential_recovery.hpp"
#include "proxies/proxy_check_task.hpp"
#include "proxies/proxy_store.hpp"
#include "profiles/process_leases.hpp"
#include "profiles/profile_operations.hpp"
#include "profiles/profile_runtime.hpp"
#include "profiles/recovered_proxy/evidence_scan.hpp"
#include "profiles/recovered_proxy/startup_settlement.hpp"
#include "profiles/services.hpp"
#include "profiles/trash_operations.hpp"
#include "storage/data_root.hpp"

namespace dovevid::app {

void audit_startup_row(std::string_view action, bool success, std::string_view message) {
  (void)audit::append_audit_event(kStartupActor, action, std::nullopt, success, message);
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// The steps. Each is finished before the next begins; they all run on the window thread before the first page
// command is served, so no command ever runs beside them.
// ---------------------------------------------------------------------------------------------------------

Status start_wakeup_thread_step(SetupRun& run) {
  // Only a run with a window answers second starts; without one there is nothing to bring forward.
  if (!run.options.bring_window_forward) return ok();
  auto& guard = run.app.state<InstanceGuard>();
  if (!guard.has_channel()) return ok();
  return start_wakeup_thread(guard.channel(), run.options.bring_window_forward);
}

Status resolve_workspace_step(SetupRun& run) {
  run.app_data_root = TRY(storage::resolve_app_data_dir());
  // The instance lock is held, so no live writer owns a temporary of the atomic writer: what is there was
  // left by a process that died mid-write. Each folder is swept before any store reads it.
  run.leftover_sweep = storage::sweep_atomic_write_temporaries({run.app_data_root});
  run.workspace_root = TRY(cloud_account::resolve_account_workspace_root(run.app_data_root));
  // Stores that keep their own folder below the roots add it here.
  if (run.workspace_root != run.app_data_root) {
    storage::LeftoverSweep more = storage::sweep_atomic_write_temporaries({run.workspace_root});
    run.leftover_sweep.removed += more.removed;
    auto& problems = run.leftover_sweep.problems;
    problems.insert(problems.end(), more.problems.begin(), more.problems.end());
  }
  return ok();
}

Status initialize_audit_step(SetupRun& run) {
  // The start-up goes on without the audit chain; later appends report their own failures.
  (void)audit::initialize_audit_log();
  // The sweep's row, only when it removed something or could not look everywhere; it never stops the start.
  const storage::LeftoverSweep& sweep = run.leftover_sweep;
  if (sweep.removed > 0 || !sweep.problems.empty())
    audit_startup_row(storage::kLeftoverSweepAuditAction, sweep.problems.empty(),
                      storage::leftover_sweep_message(sweep));
  return ok();
}

Status bootstrap_outside_release_step(SetupRun& run) {
  // Outside the release build the gate is open from the start and the bootstrap runs right here.
  if (!config::is_cloud_release_build()) bootstrap_kernel_with_audit(run.app, run.workspace_root);
  return ok();
}

Status start_app_lifecycle_step(SetupRun& run) {
  auto outcome = TRY(app_lifecycle::start_app_lifecycle(run.workspace_root, config::kAppVersion));
  app_lifecycle::audit_app_lifecycle_startup(outcome);  // row 1 "recover-app-lifecycle", only on findings
  return ok();
}

Status fill_exit_slot_step(SetupRun& run) {
  auto slot = TRY(run.app.state<AppLifecycleExitSlot>().folder.lock(kExitSlotLockMessage));
  *slot = run.workspace_root;
  return ok();
}

Status start_maintenance_step(SetupRun& run) {
  // In the release build the maintenance thread bootstraps the kernel and then opens the command gate.
  if (config::is_cloud_release_build()) return start_startup_maintenance(run.app, run.workspace_root);
  return ok();
}

// ---------------------------------------------------------------------------------------------------------
// The order of the setup. A module that brings a start-up step puts its row at its marked place below and
// nowhere else: the order is part of the behaviour (for example, the history's repair must see the profile
// store already recovered, and the maintenance must start only after every store is settled).
//
// Recovery rows append their audit event (audit_startup_row, actor "startup") only when they found something
// to report. A row's error is a setup error, except for the four rows marked "audited only", which append
// their failure with success false and a fixed message and let the start-up go on.
// ---------------------------------------------------------------------------------------------------------
constexpr auto kSetupSteps = std::to_array<SetupStep>({
    // The main window's icon (the product mark) is set by the shell when it builds the window.
    {"wake-up thread", &start_wakeup_thread_step},
    // The tray ("main-tray" with "tray-open" and "tray-exit") is built by the shell with the window.
    {"account workspace", &resolve_workspace_step},
    {"audit chain", &initialize_audit_step},
    {"kernel bootstrap outside the release build", &bootstrap_outside_release_step},

    // >>> APP LIFECYCLE: start_app_lifecycle(W, "11.0.28") goes here, with its recovery row
    //     "recover-app-lifecycle" audited from its outcome. An error is a setup error.
    {"app lifecycle", &start_app_lifecycle_step},

    {"lifecycle exit slot", &fill_exit_slot_step},

    // ----- The start-up recovery rows, in this order -----
    // row 2  "recover-upgrade-checkpoint-staging"   (upgrade checkpoints)
    // row 3  "recover-upgrade-rollback"              (upgrade checkpoints)
    // row 4  "recover-trusted-update-policy"         (trusted updates)
    // row 5  "recover-trusted-update-install"        (trusted updates; audited only)
    // row 6  "create-upgrade-checkpoint" / "defer-upgrade-checkpoint-capacity" (sets
    //        checkpoint_deferred_for_capacity)
    // row 7  "recover-api-access-policy" (local API access; audits itself). An error is a setup error.
    {"api access policy", +[](SetupRun& run) -> Status {
       (void)TRY(api_access::recover_api_access_policy_at_startup(run.workspace_root));
       return ok();
     }},
    // row 8  "recover-api-clients" (local API clients; audits itself). An error is a setup error.
    {"api clients", +[](SetupRun& run) -> Status {
       (void)TRY(api_clients::recover_api_client_store_at_startup(run.workspace_root));
       return ok();
     }},

    // >>> ACCESS CONTROL: row 9 "recover-access-policy" (load_access_control_state / the access policy's
    //     start-up recovery on W) goes here. An error is a setup error.
    {"access policy", +[](SetupRun& run) -> Status {
       (void)TRY(access_control::recover_access_policy_at_startup(run.workspace_root));  // audits row 9 itself
       return ok();
     }},

    // >>> PROXY STORE: row 10 "recover-proxy-config" (recover_proxy_store on W, under the proxy metadata
    //     lock; audited from its outcome). An error is a setup error.
    {"proxy store", +[](SetupRun& run) -> Status { return proxies::run_proxy_store_startup_recovery(run.workspace_root); }},

    // >>> PROXY STORE: row 11 "retry-orphan-proxy-credentials" (the orphan credential queue worked off under
    //     the proxy metadata lock). Audited only.
    {"orphan proxy credentials", +[](SetupRun& run) -> Status {
       proxies::run_orphan_credential_startup_pass(run.workspace_root);
       return ok();
     }},
    // row 12 "retry-proxy-source-credential-cleanup" (proxy sources; audited only)
    // row 13 "recover-proxy-source-refresh-history"  (proxy source history)
    //        then, with a window, the proxy-source scheduler starts (no audit)
    // >>> PROFILE STORE: row 14 "recover-profile-config" (load_profile_store_at_startup on W, audited when it
    //     did anything). An error is a setup error.
    {"profile store", +[](SetupRun& run) -> Status {
       return profiles::recover_profile_config_at_startup(run.workspace_root);
     }},

    // >>> EXTENSION POLICY: row 15 "recover-extension-policy" (the policy's repair on W; audits itself when it
    //     did anything). An error is a setup error.
    {"extension policy", +[](SetupRun& run) -> Status {
       return extension_policy::recover_extension_policy_at_startup(run.workspace_root);
     }},
    // row 16 "recover-extension-policy-history"      (extension policy)
    // row 17 "recover-extension-policy-draft"        (extension policy)

    // >>> OPERATION HISTORY: row 18 "recover-profile-operation-history" (load_operation_history_at_startup
    //     on W) goes here. An error is a setup error.
    {"operation history", +[](SetupRun& run) -> Status {
       auto row = TRY(operation_history::recover_operation_history_at_startup(run.workspace_root));
       if (row.audit) audit_startup_row(operation_history::kStartupAuditAction, row.success, row.message);
       return ok();
     }},

    // >>> PROXY CHECKS: row 19 "recover-proxy-check-task" (recover_proxy_check_task_store on W: an interrupted
    //     commit settled, a damaged copy kept aside, a running task marked interrupted, the state loaded before
    //     any command; audited when a counter is set). An error is a setup error.
    {"proxy check tasks", +[](SetupRun& run) -> Status {
       return proxies::run_proxy_check_task_startup_recovery(run.app, run.workspace_root);
     }},
    // row 20 "recover-automation-history"            (automation history)
    // row 21 "recover-automation-workflow-intent"    (automation history)
    // >>> AUTOMATION SESSIONS: row 22 "recover-automation-sessions" (the leases of a run that ended without
    //     settling them: live pipe browsers ended, stale leases dropped, a damaged lease file kept aside and the
    //     leased browsers stopped conservatively; audited when anything was found). An error is a setup error.
    {"automation sessions", +[](SetupRun& run) -> Status {
       auto outcome = TRY(automation_sessions::recover_automation_leases(run.workspace_root));
       if (outcome.any())
         audit_startup_row("recover-automation-sessions", outcome.success(),
                           automation_sessions::automation_recovery_audit_message(outcome));
       return ok();
     }},
    // >>> PROFILE STORE: row 23 "recover-browser-processes" (re-adopt the browsers a previous run left running;
    //     audited when it took or dropped a lease). An error is a setup error.
    {"browser processes", +[](SetupRun& run) -> Status {
       return profiles::recover_browser_processes_at_startup(run.workspace_root, run.app.state<profiles::RuntimeState>());
     }},
    // >>> PROFILE OPERATIONS: row 24 "recover-recovered-proxy-stop-evidence" (stops a crash cut short between
    //     intent and receipt settled once their browser and lease are gone; audited when it counted anything).
    //     An error is a setup error.
    {"recovered-proxy stop evidence", +[](SetupRun& run) -> Status {
       return profiles::recovered_proxy::recover_recovered_proxy_stop_evidence_row(
           run.app, run.app.state<profiles::RuntimeState>());
     }},
    //        archive import writer taken here, held over rows 25 to 27
    // row 25 "cleanup-decrypted-fragments"           (archive transfer)
    // row 26 "recover-import-transactions"           (archive transfer)
    // row 27 "recover-bulk-transfer-task"            (archive transfer)
    //        archive import writer released here
    // row 28 "cleanup-export-fragments"              (archive transfer)
    // >>> PROFILE STORE: row 29 "recover-trash" (interrupted trash moves finished or rolled back on W; audited
    //     when anything was rolled back or left for a person). An error is a setup error.
    {"trash", +[](SetupRun& run) -> Status { return profiles::recover_trash_at_startup(run.workspace_root); }},
    // >>> PROFILE STORE: row 30 "retry-orphan-profile-credentials" (the profiles' orphan password queue worked
    //     off on W). Audited only.
    {"orphan profile credentials", +[](SetupRun& run) -> Status {
       profiles::retry_orphan_profile_credentials_at_startup(run.workspace_root);
       return ok();
     }},
    // row 31 "recover-cache-cleanup"                 (storage maintenance)
    // row 32 "recover-restores"                      (storage maintenance)
    // ----- end of the recovery rows -----

    // The upgrade state (write_upgrade_state on W) goes here, unless checkpoint_deferred_for_capacity.

    {"start-up maintenance", &start_maintenance_step},

    // The local API server starts here (every build); its failures are recorded for the status page and the
    // set-up goes on. Then, with a window, the cloud-window close watcher.
    {"local API", +[](SetupRun& run) -> Status {
       local_api::start_local_api(run.app, false);
       return ok();
     }},
});

}  // namespace

Status setup_app(command::AppContext& app, const SetupOptions& options) {
  SetupRun run{app, options, {}, {}, false, {}};
  // The access policy's commits take the profile store's lock and count its running browsers.
  profiles::install_profile_store_services();
  // The lease writer and the re-adopted browsers' auditor, and the stop core's tagged failure texts for the
  // history, before any row or command can use them.
  profiles::install_profile_runtime_services();
  // A profile removed from the trash for good takes its snapshots with it.
  profiles::install_profile_snapshot_remover(&backups::remove_profile_snapshots);
  // Launches of a profile that ran before take the automatic snapshot the data policy asks for.
  backups::install_pre_launch_snapshots();
  // Launches and listings ask the stop-evidence scan which profiles stay blocked.
  profiles::recovered_proxy::install_recovered_proxy_stop_evidence_source();
  // The profile views read the stored proxies and verify manual proxies before launches through the proxy checks.
  proxies::install_proxy_view_sources();
  // Binding profiles to a stored proxy asks the proxy's availability rules.
  profiles::install_proxy_launch_readiness_check(&proxies::check_proxy_launch_readiness);
  // An open audit list reads again whenever a write was audited (the window's pages; a no-op elsewhere).
  audit::set_audit_append_observer([&app] { app.emit(kAuditAppendedEvent, Json(nullptr)); });
  // Chromium-engine launches and the profile list reach the kernel store.
  browser_kernel::install_kernel_launch_services();
  for (const SetupStep& step : kSetupSteps) TRY(step.run(run));
  return ok();
}

void run_clean_exit_steps(command::AppContext& app, int exit_code) {
  if (exit_code != 0) return;
  auto slot = app.state<AppLifecycleExitSlot>().folder.lock(kExitSlotLockMessage);
  // A poisoned slot skips the steps; the next start then reports an unclean exit.
  if (!slot || !**slot) return;
  [[maybe_unused]] const std::filesystem::path& folder = ***slot;
  // Leases of browsers that still run stay for the next start's recovery; the result is ignored.
  if (auto data = storage::resolve_app_data_dir())
    if (auto workspace = cloud_account::resolve_account_workspace_root(*data))
      (void)automation_sessions::normalize_automation_lease_store(*workspace);
  // >>> APP LIFECYCLE: mark_app_session_clean_exit(folder) goes here; its result is ignored.
  (void)app_lifecycle::mark_app_session_clean_exit(folder);
}

int end_run(command::AppContext& app, int exit_code, bool mark_clean_exit) {
  audit::set_audit_append_observer(nullptr);
  const bool joined = app.command_threads().close_and_join(command::kExitJoinLimit);
  if (mark_clean_exit) run_clean_exit_steps(app, 0);
  app.state<InstanceGuard>().release();
  if (!joined) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  return exit_code;
}

}  // namespace dovevid::app
