/*
 * Keeps a JSON record of which browser process belongs to which profile, so that a later run can
 * take those browsers over again. Writing goes from the two runtime maps through a gather, a sort
 * and an atomic replace. Reading goes the other way: a guarded byte read, a strict parse, then
 * checks on each record, where one bad record refuses the whole list. At start-up the leases are
 * filtered by known profile and live process, put in the recovered map and written back. Locks are
 * taken in the order lease writer, running map, recovered map.
 */
#include "profiles/process_leases.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "browser/browser_stop.hpp"
#include "browser/live_command_line.hpp"
#include "browser/process_tree.hpp"
#include "platform/files.hpp"
#include "profiles/profile_store.hpp"
#include "storage/atomic_json.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::profiles {
namespace {

// Counted in bytes of the stored string, not characters; a path of exactly 32768 bytes still
// passes.
constexpr std::uint64_t kMaxExecutableBytes = 32768;

// ASCII letters, digits, underscore and hyphen, 1 to 64 of them. Keeping ids to ASCII is what lets
// the duplicate check in parse_process_leases compare them with ascii_lower alone.
bool is_lease_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// A member set check for an object whose members may come in any order: every member known, the required
// ones present (the strict parser has already refused repeated keys).
bool members_are(const Json& object, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional = {}) {
  // A value that is no object fails here, before its members are walked, so callers may pass
  // whatever element the document holds.
  if (!object.is_object()) return false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const bool known = std::find(required.begin(), required.end(), it.key()) != required.end() ||
                       std::find(optional.begin(), optional.end(), it.key()) != optional.end();
    if (!known) return false;
  }
  for (std::string_view key : required)
    if (!object.contains(std::string(key))) return false;
  return true;
}

// Checks the shape only. A pid of 0 or a creation time of 0 gets through and is refused later by
// parse_process_leases, with the record error instead of the corrupt-file one.
std::optional<browser::ProcessIdentity> identity_from(const Json& value) {
  if (!members_are(value, {"pid", "creationTime", "executable"})) return std::nullopt;
  const Json& pid = value["pid"];
  const Json& created = value["creationTime"];
  const Json& exe = value["executable"];
  // The bound has to be tested on the 64-bit value: 4294967295 is accepted, while 4294967296 would
  // become 0 in the cast below. A negative number is not unsigned and fails the first test.
  if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (!created.is_number_unsigned() || !exe.is_string()) return std::nullopt;
  return browser::ProcessIdentity{static_cast<std::uint32_t>(pid.get<std::uint64_t>()), created.get<std::uint64_t>(),
                                  exe.get<std::string>()};
}

// One element: the current form, else the legacy form; none when it is neither.
struct ParsedLease {
  // The legacy form carries no version, so it is given 2 and passes the version check along with
  // current records.
  std::uint64_t formatVersion = 2;
  ProcessLease lease;
};
std::optional<ParsedLease> lease_from(const Json& value) {
  // The two forms are told apart by their member names. An element with formatVersion can match
  // only this branch, and one without it only the legacy branch, so their order does not matter.
  if (members_are(value, {"formatVersion", "profileId", "identity"}, {"runtimeBinding"})) {
    const Json& version = value["formatVersion"];
    // Two kinds of refusal meet here. A version from 0 to 255 is well formed and goes on, so that
    // version 3 is later reported as an invalid record; 256 or a string makes the file count as
    // corrupt.
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255) return std::nullopt;
    if (!value["profileId"].is_string()) return std::nullopt;
    auto identity = identity_from(value["identity"]);
    if (!identity) return std::nullopt;
    ParsedLease out{version.get<std::uint64_t>(), {value["profileId"].get<std::string>(), *identity, std::nullopt}};
    // A missing binding and a null one mean the same: the lease has none.
    if (value.contains("runtimeBinding") && !value["runtimeBinding"].is_null()) {
      const Json& binding = value["runtimeBinding"];
      if (!binding.is_object()) return std::nullopt;
      auto read = browser::runtime_lease_binding_from_json(binding, kLeaseFileCorrupt);
      // The parser's own error is dropped, because parse_process_leases reports every element
      // without a result as a corrupt file.
      if (!read) return std::nullopt;
      out.lease.runtimeBinding = *read;
    }
    return out;
  }
  if (members_are(value, {"profileId", "identity"})) {
    if (!value["profileId"].is_string()) return std::nullopt;
    auto identity = identity_from(value["identity"]);
    if (!identity) return std::nullopt;
    return ParsedLease{2, {value["profileId"].get<std::string>(), *identity, std::nullopt}};
  }
  return std::nullopt;
}

// Writes all four members each time, with null for a missing binding. A legacy record that was
// read therefore takes the current form at the next write.
Json lease_to_json(const ProcessLease& lease) {
  Json out = Json::object();
  out["formatVersion"] = 2;
  out["profileId"] = lease.profileId;
  out["identity"] = browser::to_json(lease.identity);
  out["runtimeBinding"] = lease.runtimeBinding ? browser::to_json(*lease.runtimeBinding) : Json(nullptr);
  return out;
}

// Compares ids byte by byte, so capitals come before small letters: "Ab" sorts before "a". A fixed
// order keeps the output from depending on how the maps iterate.
void sort_leases(std::vector<ProcessLease>& leases) {
  std::stable_sort(leases.begin(), leases.end(),
                   [](const ProcessLease& a, const ProcessLease& b) { return a.profileId < b.profileId; });
}

// The re-adopted browser as the isolation checks see it: its verified tree, and with a binding its proof and
// its live command line read twice.
Result<IsolationObservation> audit_recovered_browser(std::string_view profile_id, const RecoveredBrowser& entry) {
  IsolationObservation out;
  out.profileId = std::string(profile_id);
  out.recovered = true;
  out.root = entry.identity;
  out.tree = TRY(browser::observe_verified_process_tree(entry.identity));
  // Without a binding there is nothing to compare a command line with, so the observation ends
  // with the process tree and leaves the findings unset.
  if (!entry.binding) return out;
  // The recovered map holds facts, not the typed binding, so it is rebuilt from the stored record
  // and its proof checked again before anything is judged against it.
  browser::BrowserRuntimeLeaseBinding binding = TRY(binding_from_facts(*entry.binding));
  TRY(browser::verify_lease_binding_proof(entry.identity, binding));
  auto first = TRY(browser::read_process_command_line(entry.identity, binding));
  auto second = TRY(browser::read_process_command_line(entry.identity, binding));
  // A single reading could catch the process midway through a change. Two equal readings are
  // required, and their shared value becomes the finding.
  if (first != second) return fail(std::string("浏览器进程命令行在两次读取之间发生变化"));
  Json findings = Json::object();
  findings["runtimeCommandLineSha256"] = first;
  out.commandLineFindings = std::move(findings);
  if (binding.debuggingPort) {
    Json debugging = Json::object();
    debugging["debuggingPort"] = *binding.debuggingPort;
    out.debuggingFindings = std::move(debugging);
  }
  out.binding = entry.binding;
  return out;
}

}  // namespace

std::filesystem::path process_leases_path(const std::filesystem::path& workspace) {
  return workspace / kProcessLeasesFileName;
}

// Copies out the fields that views compare and also keeps the complete binding as JSON in record.
// That record is what makes the way back through binding_from_facts possible; the single fields
// would not be enough, as the debugging port, for one, is not among them.
LeaseBindingFacts lease_binding_facts(const browser::BrowserRuntimeLeaseBinding& binding) {
  LeaseBindingFacts facts;
  facts.formatVersion = binding.formatVersion;
  facts.dataDirectorySha256 = binding.dataDirectorySha256;
  facts.proxyRouteSha256 = binding.proxyRouteSha256;
  facts.proxyMode = binding.proxyMode;
  facts.authenticatedProxy = binding.authenticatedProxy;
  facts.managedProxyPool = binding.managedProxyPool;
  facts.managedProxyIdSha256 = binding.managedProxyIdSha256;
  facts.confirmedProxyExitSha256 = binding.confirmedProxyExitSha256;
  facts.record = browser::to_json(binding);
  return facts;
}

// Reads facts.record and nothing else. Changing another field of the facts has no effect on the
// binding that comes back, or on the lease later written from it.
Result<browser::BrowserRuntimeLeaseBinding> binding_from_facts(const LeaseBindingFacts& facts) {
  return browser::runtime_lease_binding_from_json(facts.record, browser::kLeaseProofInvalid);
}

// ----- reading -----

Result<std::string> read_process_lease_bytes(const std::filesystem::path& path) {
  auto before = platform::stat_no_follow(path);
  // A link in place of the file, dangling or not, is never taken for "no file": the caller would then write
  // over the leases it stands for.
  if (!before || before->kind == platform::FileKind::Symlink) return fail(std::string(kLeaseMetadataUnreadable));
  // The size is checked before opening, so an oversized file is turned away without a read. The
  // limit itself, 1048576 bytes, is allowed.
  if (before->kind != platform::FileKind::Regular || before->is_reparse_point || before->size > kProcessLeaseByteLimit)
    return fail(std::string("进程租约不是受控普通文件或超过容量上限"));
  // The path may have been replaced since the check above. O_NOFOLLOW makes the open fail on a
  // link put there, and O_NONBLOCK keeps it from waiting for a writer if it is now a FIFO.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(std::string("进程租约正在写入或无法安全打开"));
  // Asks the descriptor, not the path, so the answer describes the object that is really open.
  auto opened = platform::stat_fd(fd.get());
  if (!opened) return fail(std::string("无法读取进程租约文件身份"));
  // A second hard link would let the contents be changed through another name, and an atomic
  // replace of this path would leave that name with the old data.
  if (opened->link_count != 1) return fail(std::string("进程租约必须是单硬链接普通文件"));
  // Ties the open descriptor to the file that passed the first checks; a file swapped in between
  // the two steps is refused here.
  if (opened->kind != platform::FileKind::Regular || opened->size != before->size || !opened->same_file(*before))
    return fail(std::string("进程租约打开后身份发生变化"));
  std::string bytes;
  {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        // A signal may interrupt the read before any byte arrives; that is no failure, so the same
        // read is tried again.
        if (errno == EINTR) continue;
        return fail(std::string("无法稳定读取进程租约"));
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      // Stops a file that grows during the read from filling memory. The surplus is at most one 64
      // KiB buffer, and the size comparison below then refuses the result.
      if (bytes.size() > kProcessLeaseByteLimit) break;
    }
  }
  // The descriptor and the path are both looked at again, since they show different changes. A
  // write in place shows in the descriptor's size or modification time, while a replacement by
  // rename leaves the old file as it was and shows only in what the path now names.
  auto after = platform::stat_fd(fd.get());
  if (!after) return fail(std::string("无法复核进程租约句柄元数据"));
  auto path_after = platform::stat_no_follow(path);
  if (!path_after) return fail(std::string("无法复核进程租约路径元数据"));
  if (bytes.size() != before->size || after->size != before->size || path_after->size != before->size ||
      after->modified_ns != opened->modified_ns || path_after->kind != platform::FileKind::Regular ||
      path_after->is_reparse_point)
    return fail(std::string("进程租约在读取期间发生变化"));
  if (after->link_count != 1 || !after->same_file(*opened) || !path_after->same_file(*opened))
    return fail(std::string("进程租约文件身份或硬链接状态在读取期间发生变化"));
  return bytes;
}

// Works in two passes. The shape of all elements is settled first, so a malformed last element
// gives the corrupt-file error even when an earlier one has a bad id. No partial list is returned:
// the first failure ends the parse.
Result<std::vector<ProcessLease>> parse_process_leases(std::string_view bytes) {
  StrictJsonLimits limits;
  limits.max_bytes = kProcessLeaseByteLimit;
  Json document = TRY(parse_json_strict(bytes, kLeaseFileCorrupt, limits));
  if (!document.is_array()) return fail(std::string(kLeaseFileCorrupt));
  std::vector<ParsedLease> parsed;
  parsed.reserve(document.size());
  for (const Json& element : document) {
    auto lease = lease_from(element);
    if (!lease) return fail(std::string(kLeaseFileCorrupt));
    parsed.push_back(std::move(*lease));
  }
  std::set<std::string> seen;
  std::vector<ProcessLease> out;
  for (ParsedLease& p : parsed) {
    const ProcessLease& l = p.lease;
    // The id check must stand before the insert, so that only well-formed ids are lowered and
    // remembered. Ids that differ just in case count as duplicates: "Ab" and "aB" both become
    // "ab", and the second insert reports that it is already there.
    if (p.formatVersion != 2 || !is_lease_profile_id(l.profileId) || l.identity.pid == 0 ||
        l.identity.creationTime == 0 || l.identity.executable.size() > kMaxExecutableBytes ||
        !seen.insert(ascii_lower(l.profileId)).second)
      return fail(std::string(kLeaseRecordInvalid));
    // A failed proof is returned with its own error, which callers can tell from a corrupt file or
    // an invalid record.
    if (l.runtimeBinding) TRY(browser::verify_lease_binding_proof(l.identity, *l.runtimeBinding));
    out.push_back(std::move(p.lease));
  }
  return out;
}

Result<std::vector<ProcessLease>> read_process_leases(const std::filesystem::path& workspace) {
  const auto path = process_leases_path(workspace);
  auto info = platform::stat_no_follow(path);
  if (!info) {
    // Only "not found" means no leases. Any other failure must stay an error, because a caller
    // that took it for an empty list could go on to remove or replace leases that still count.
    if (info.error() == ENOENT) return std::vector<ProcessLease>{};
    return fail(std::string(kLeaseMetadataUnreadable));
  }
  TRY(storage::ensure_plain_directory(workspace, "应用数据目录"));
  std::string bytes = TRY(read_process_lease_bytes(path));
  return parse_process_leases(bytes);
}

Result<std::vector<ProcessLease>> collect_process_leases(const std::filesystem::path& workspace) {
  return read_process_leases(workspace);
}

// ----- writing -----

Result<std::string> serialize_process_leases(const std::vector<ProcessLease>& leases) {
  Json document = Json::array();
  for (const ProcessLease& lease : leases) document.push_back(lease_to_json(lease));
  // Keeps the order of the list; sorting belongs to gather_runtime_leases.
  return dump_json_pretty(document);
}

// Takes no lock of its own. The functions here that gather from the maps hold the lease-writer
// lock around the call.
Status write_process_leases_file(const std::filesystem::path& workspace, const std::vector<ProcessLease>& leases) {
  const auto path = process_leases_path(workspace);
  if (leases.empty()) {
    auto info = platform::stat_no_follow(path);
    if (!info) {
      if (info.error() == ENOENT) return ok();
      return fail(format_message("无法清理进程租约：{}", os_error_text(info.error())));
    }
    // The file may vanish between the check and the removal. The goal is reached then too, so
    // ENOENT counts as success here as well.
    if (auto gone = platform::remove_file(path); !gone && gone.error() != ENOENT)
      return fail(format_message("无法清理进程租约：{}", os_error_text(gone.error())));
    return ok();
  }
  auto bytes = serialize_process_leases(leases);
  if (!bytes) return fail(format_message("无法保存进程租约：{}", bytes.error()));
  if (auto written = storage::write_json_atomically(path, *bytes); !written)
    return fail(format_message("无法保存进程租约：{}", written.error()));
  return ok();
}

// Both map locks are held until the return, so the list shows the two maps at one moment. An entry
// that cannot give its lease fails the whole gather, and the file on disk then stays as it was. An
// id held by both maps would yield two records, which the reader refuses as duplicates.
Result<std::vector<ProcessLease>> gather_runtime_leases(RuntimeState& state) {
  auto run = TRY(state.running.lock(kRunningMapLockMessage));
  auto rec = TRY(state.recovered.lock(kRecoveredMapLockMessage));
  std::vector<ProcessLease> out;
  for (const auto& [id, entry] : *run) {
    auto [identity, binding] = TRY(entry->gather_lease());
    out.push_back(ProcessLease{id, std::move(identity), std::move(binding)});
  }
  for (const auto& [id, entry] : *rec) {
    ProcessLease lease{id, entry.identity, std::nullopt};
    if (entry.binding) lease.runtimeBinding = TRY(binding_from_facts(*entry.binding));
    out.push_back(std::move(lease));
  }
  sort_leases(out);
  return out;
}

// The lock spans both the gather and the write. Otherwise one thread could gather, a second gather
// and write a newer list, and the first then put its older list on top.
Status write_process_leases_under_lock(const std::filesystem::path& workspace, RuntimeState& state) {
  auto held = TRY(state.lease_writer.lock(kLeaseWriterLockMessage));
  auto leases = TRY(gather_runtime_leases(state));
  return write_process_leases_file(workspace, leases);
}

// ----- start-up -----

Result<LeaseRestoreOutcome> restore_runtime_from_leases(const std::filesystem::path& workspace, RuntimeState& state) {
  // Held to the end, so no other holder of this lock can write between the read of the old leases
  // and the rewrite below.
  auto held = TRY(state.lease_writer.lock(kLeaseWriterLockMessage));
  std::set<std::string> known;
  // A profile store that cannot be read ends the restore before the lease file is touched; with no
  // known ids, each lease would look unknown and be dropped.
  for (const BrowserProfile& p : TRY(read_profile_store(workspace))) known.insert(p.id);
  std::vector<ProcessLease> leases;
  // Not wrapped in TRY, since a read error is handled here by setting the file aside.
  auto read = read_process_leases(workspace);
  if (read) {
    leases = std::move(*read);
  } else {
    // A file that cannot be trusted is kept for a person to look at, under a name of its own, and the run
    // starts without re-adopted browsers.
    const auto path = process_leases_path(workspace);
    if (platform::stat_no_follow(path)) {
      // A fresh UUID gives each damaged file its own name, and the rename refuses to replace an
      // existing one. A failed move has to end the restore, because the write further down would
      // remove or replace the damaged file.
      const auto kept = workspace / (std::string(kDamagedLeasePrefix) + new_uuid_v4() + ".json");
      if (auto moved = platform::rename_no_replace(path, kept); !moved)
        return fail(format_message("无法保留损坏的进程租约：{}", os_error_text(moved.error())));
    }
  }
  // Without the cloud account's shared environments (not in this build) a lease of a profile that is not in
  // profiles.json has no guest record and is dropped.
  RecoveredMap fresh;
  LeaseRestoreOutcome outcome;
  for (ProcessLease& lease : leases) {
    // A lease needs both a profile in the store, matched by its exact id, and a process that still
    // has the recorded identity. The identity matters because the system can give an old pid to a
    // new process.
    if (!known.count(lease.profileId) || !browser::process_identity_matches(lease.identity)) {
      ++outcome.dropped;
      continue;
    }
    RecoveredBrowser entry{lease.identity, std::nullopt};
    if (lease.runtimeBinding) entry.binding = lease_binding_facts(*lease.runtimeBinding);
    fresh.insert_or_assign(lease.profileId, std::move(entry));
  }
  {
    // The map is replaced as a whole, so other threads see the old entries or the new ones, not a
    // mixture. The inner scope releases the lock before gather_runtime_leases takes the same one.
    auto rec = TRY(state.recovered.lock(kRecoveredMapLockMessage));
    *rec = std::move(fresh);
  }
  // Gathers from the maps again instead of reusing the list just read. The written count thus
  // includes running browsers too, and dropped leases vanish from disk; if none are left, the file
  // is removed.
  auto gathered = TRY(gather_runtime_leases(state));
  TRY(write_process_leases_file(workspace, gathered));
  outcome.written = gathered.size();
  return outcome;
}

Status recover_browser_processes_at_startup(const std::filesystem::path& workspace, RuntimeState& state) {
  auto outcome = TRY(restore_runtime_from_leases(workspace, state));
  // A start that neither wrote nor dropped a lease adds no event. The result of the append is
  // ignored on purpose: a failing audit log does not make start-up fail.
  if (outcome.written > 0 || outcome.dropped > 0)
    (void)audit::append_audit_event("startup", kRecoverBrowserProcessesAction, std::nullopt, true,
                                    format_message("已接管 {} 个浏览器进程；已清理 {} 个失效租约", outcome.written,
                                                   outcome.dropped));
  return ok();
}

// Gives live first, then stale: five leases with three matching processes return {3, 2}. It
// changes nothing on disk, and an unreadable file is an error, not {0, 0}.
Result<std::pair<std::uint64_t, std::uint64_t>> count_live_process_leases(const std::filesystem::path& workspace) {
  auto leases = TRY(read_process_leases(workspace));
  std::uint64_t live = 0;
  for (const ProcessLease& lease : leases)
    if (browser::process_identity_matches(lease.identity)) ++live;
  return std::pair<std::uint64_t, std::uint64_t>{live, leases.size() - live};
}

Result<std::uint64_t> count_preserved_lease_damage(const std::filesystem::path& workspace) {
  TRY(storage::ensure_plain_directory(workspace, "应用数据目录"));
  DIR* dir = ::opendir(workspace.c_str());
  if (!dir) return fail(std::string("无法读取应用数据目录"));
  std::uint64_t entries = 0, count = 0;
  // Errors inside the loop are stored here and returned after closedir, so that an early exit does
  // not leak the directory handle.
  Status outcome = ok();
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and it is
    // not reset on success, so it must be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) outcome = fail(std::string("无法读取应用数据目录项"));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Limits the entries looked at, not the matches: 10000 entries are fine, and the next one
    // turns the count into an error instead of a number that is too low.
    if (++entries > 10000) {
      outcome = fail(std::string("应用数据目录项超过 10000 个租约诊断上限"));
      break;
    }
    if (name.size() >= 24 && is_valid_utf8(name) && name.starts_with(kDamagedLeasePrefix) && name.ends_with(".json")) {
      if (count == std::numeric_limits<std::uint64_t>::max()) {
        outcome = fail(std::string("损坏租约现场计数溢出"));
        break;
      }
      ++count;
    }
  }
  ::closedir(dir);
  TRY(outcome);
  return count;
}

Result<std::uint64_t> stop_leased_browsers_fail_safe(const std::filesystem::path& workspace) {
  // Only a file whose every binding verified gets this far: read_process_leases refuses the whole file
  // otherwise, and the record stays for a person to look at.
  auto leases = TRY(read_process_leases(workspace));
  // Leases whose browser is alive but could not be terminated. They go back to disk so that a
  // later call can try again.
  std::vector<ProcessLease> kept;
  std::uint64_t stopped = 0;
  for (ProcessLease& lease : leases) {
    // The process is gone, so there is nothing to stop. The lease is neither counted nor kept, and
    // so leaves the file.
    if (!browser::process_identity_matches(lease.identity)) continue;
    // process_identity_matches holds only for a browser image, so nothing else is ever terminated here.
    if (browser::terminate_process_tree(lease.identity)) {
      ++stopped;
    } else {
      kept.push_back(std::move(lease));
    }
  }
  // Written before the failure is reported, so the browsers that did stop lose their records
  // either way. With three live leases and one that resists, the file keeps that one and the
  // caller gets an error naming 1, not the count of 2.
  TRY(write_process_leases_file(workspace, kept));
  if (!kept.empty()) return fail(format_message("仍有 {} 个持久化 Edge 进程未能安全停止", kept.size()));
  return stopped;
}

// The header of these functions already includes the runtime state's header, so they are handed
// over as pointers instead of being called from there by name. For the auditor, which is local to
// this source file, the pointer is the only way to be reached from outside.
void install_process_lease_services() {
  install_process_lease_writer(&write_process_leases_under_lock);
  install_recovered_browser_auditor(&audit_recovered_browser);
}

}  // namespace dovevid::profiles
