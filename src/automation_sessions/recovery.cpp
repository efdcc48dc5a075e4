/*
 * Settles automation leases against the processes that really run. Recovery branches on whether
 * the lease file can be read: if so, each lease is judged and its browser tree ended; if not, the
 * file is set aside and the wider stop through the profile process leases takes over.
 * Normalisation ends no process and only filters the file. The outcome struct gathers the counts
 * that the audit message later prints.
 */
#include "automation_sessions/recovery.hpp"

#include <algorithm>

#include "automation_sessions/lease_store.hpp"
#include "base/format.hpp"
#include "browser/browser_stop.hpp"
#include "browser/devtools_pipe.hpp"
#include "browser/live_command_line.hpp"
#include "platform/files.hpp"
#include "profiles/process_leases.hpp"

namespace dovevid::automation_sessions {

namespace fs = std::filesystem;
namespace pf = dovevid::platform;

bool lease_browser_is_live_pipe_browser(const browser::ProcessIdentity& identity) {
  if (!browser::process_identity_matches(identity)) return false;
  // The identity is matched first, so a process that reused the pid is not judged by its
  // arguments. An unreadable command line counts as no match, which leaves the process running.
  auto arguments = browser::read_live_command_line_arguments(identity);
  if (!arguments) return false;
  // The first argument is the program itself and is skipped; the empty check keeps the start from
  // passing the end. Only a whole argument equal to the switch counts.
  return std::find(arguments->begin() + (arguments->empty() ? 0 : 1), arguments->end(),
                   std::string(browser::kDevToolsPipeSwitch)) != arguments->end();
}

namespace {

// The quarantine reads the damaged file whole before and after the move; a file over the store's own limit
// must still be kept aside, so the move is bounded by a larger limit than the reader's.
const storage::StoreDeclaration& quarantine_declaration() {
  static const storage::StoreDeclaration d = [] {
    storage::StoreDeclaration copy = automation_lease_store_declaration();
    copy.max_bytes = std::uint64_t{64} << 20;
    return copy;
  }();
  return d;
}

}  // namespace

Result<AutomationLeaseRecoveryOutcome> recover_automation_leases(const fs::path& root) {
  AutomationLeaseRecoveryOutcome out;
  auto leases = read_automation_lease_store(root);
  if (leases) {
    std::vector<AutomationSessionLease> kept;
    for (const auto& lease : *leases) {
      if (!lease_browser_is_live_pipe_browser(lease.identity)) {
        ++out.stale;
        continue;
      }
      if (browser::terminate_process_tree(lease.identity)) {
        ++out.stopped;
      } else {
        ++out.retainedFailedStops;
        kept.push_back(lease);
      }
    }
    // Written once, after all stops, so the file names just the browsers that could not be ended.
    TRY(write_automation_lease_store(root, kept));
    return out;
  }
  const fs::path path = root / std::string(kLeaseStoreName);
  // Links are not followed, so a symbolic link is not a regular file and stays in place, as a
  // folder does. A failed stat also goes straight to the fallback stop.
  auto info = pf::stat_no_follow(path);
  if (info && info->kind == pf::FileKind::Regular) {
    const auto& d = quarantine_declaration();
    TRY(storage::quarantine_store_copy(d, root, path, d.main_quarantine));
    out.quarantined = true;
  }
  out.fallbackStopped = TRY(profiles::stop_leased_browsers_fail_safe(root));
  return out;
}

std::string automation_recovery_audit_message(const AutomationLeaseRecoveryOutcome& o) {
  return format_message("已停止 {} 个中断自动化进程；失效租约 {} 个；停止失败并保留 {} 个；保留损坏租约 {}；保守停止其他受控进程 {} 个",
                        o.stopped, o.stale, o.retainedFailedStops, o.quarantined ? "true" : "false",
                        o.fallbackStopped);
}

Status normalize_automation_lease_store(const fs::path& root) {
  auto leases = TRY(read_automation_lease_store(root));
  // Only the identity is compared here, so a running process without the pipe switch keeps its
  // lease until the next recovery judges it.
  std::erase_if(leases, [](const auto& lease) { return !browser::process_identity_matches(lease.identity); });
  return write_automation_lease_store(root, leases);
}

}  // namespace dovevid::automation_sessions
