#pragma once
// process-leases.json: the durable copy of the running and recovered maps, one lease per profile, naming the
// browser's root process and the conditions it was launched with. Rewritten after every change of the maps,
// read at start-up to re-adopt browsers that outlived the previous run, and by the audits and diagnostics.
//
// The file is only ever replaced whole, under the lease-writer lock. Linux has no share modes, so a read
// cannot keep a writer out: it compares the file's identity, link count, size and modification time before
// and after instead, and refuses a file that changed meanwhile.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/lease_binding.hpp"
#include "browser/process_identity.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kProcessLeasesFileName = "process-leases.json";
inline constexpr std::string_view kDamagedLeasePrefix = ".invalid-process-leases-";
inline constexpr std::uint64_t kProcessLeaseByteLimit = 1024 * 1024;
inline constexpr std::string_view kLeaseFileCorrupt = "进程租约文件已损坏";
inline constexpr std::string_view kLeaseRecordInvalid = "进程租约包含无效或重复记录";
inline constexpr std::string_view kLeaseMetadataUnreadable = "无法读取进程租约元数据";
inline constexpr std::string_view kRecoverBrowserProcessesAction = "recover-browser-processes";

// One lease (always written as lease format 2).
struct ProcessLease {
  std::string profileId;
  browser::ProcessIdentity identity;
  std::optional<browser::BrowserRuntimeLeaseBinding> runtimeBinding;
  friend bool operator==(const ProcessLease&, const ProcessLease&) = default;
};

std::filesystem::path process_leases_path(const std::filesystem::path& workspace);

// The file's bytes under the identity checks of a stable read.
Result<std::string> read_process_lease_bytes(const std::filesystem::path& path);
// The document: an array of leases (the current form or the legacy two-member one), each checked.
Result<std::vector<ProcessLease>> parse_process_leases(std::string_view bytes);
// The leases in file order; no file (not found) is an empty list.
Result<std::vector<ProcessLease>> read_process_leases(const std::filesystem::path& workspace);
// Every lease of the file, for the audits, the kernel bootstrap, the update check and shared launches.
Result<std::vector<ProcessLease>> collect_process_leases(const std::filesystem::path& workspace);

// Pretty, two-space indentation, no final line feed.
Result<std::string> serialize_process_leases(const std::vector<ProcessLease>& leases);
// Writes the list as given (callers sort it); an empty list removes the file.
Status write_process_leases_file(const std::filesystem::path& workspace, const std::vector<ProcessLease>& leases);
// The leases that stand for the maps now, sorted by profile id. Each running browser's identity is read
// again and its binding rebuilt with a fresh proof; its command line is read twice.
Result<std::vector<ProcessLease>> gather_runtime_leases(RuntimeState& state);
// Under the lease-writer lock: gather and write.
Status write_process_leases_under_lock(const std::filesystem::path& workspace, RuntimeState& state);

// The re-adoption at start-up: the number of leases written back and the number dropped.
struct LeaseRestoreOutcome {
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
};
Result<LeaseRestoreOutcome> restore_runtime_from_leases(const std::filesystem::path& workspace, RuntimeState& state);
// Start-up row "recover-browser-processes": the restore, audited when it took or dropped anything.
Status recover_browser_processes_at_startup(const std::filesystem::path& workspace, RuntimeState& state);

// Live and stale leases of the file.
Result<std::pair<std::uint64_t, std::uint64_t>> count_live_process_leases(const std::filesystem::path& workspace);
// The damaged lease files kept in the workspace.
Result<std::uint64_t> count_preserved_lease_damage(const std::filesystem::path& workspace);
// When nobody can tell which browsers were automation browsers: every leased browser whose identity and
// binding still verify is terminated; the rest stay recorded. The number stopped.
Result<std::uint64_t> stop_leased_browsers_fail_safe(const std::filesystem::path& workspace);

// The facts a view compares, from a stored binding.
LeaseBindingFacts lease_binding_facts(const browser::BrowserRuntimeLeaseBinding& binding);
// The binding back from its facts (the stored record).
Result<browser::BrowserRuntimeLeaseBinding> binding_from_facts(const LeaseBindingFacts& facts);

// Puts the lease writer and the re-adopted browsers' auditor behind the runtime state's hooks.
void install_process_lease_services();

}  // namespace dovevid::profiles
