#pragma once
// The proxy library of a workspace: proxies.json with its last-good copy, the rules every stored list obeys,
// the start-up repair with its marker, and the read-only views the pages and reports take of it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::proxies {

inline constexpr std::string_view kAppVersion = "11.0.28";
inline constexpr std::string_view kStoreFileName = "proxies.json";
inline constexpr std::string_view kLastGoodFileName = "proxies.last-good.json";
inline constexpr std::string_view kConfigMarkerFileName = "proxy-config-recovery.json";
inline constexpr std::uint64_t kStoreByteLimit = 4194304;
inline constexpr std::size_t kStoreRecordLimit = 1000;

// ----- Clock -----
// The current time of every proxy rule; tests move it by hand.
UtcTime proxy_now();
void set_proxy_clock_for_tests(UtcTime (*clock)());
// The local calendar date of proxy_now() (the computer's time zone).
std::chrono::year_month_day proxy_local_today();

// ----- Lock -----
// The one process-wide lock over proxies.json, the proxy credential entries and the proxy markers and queue.
// Whoever takes it with the profile-operation lock takes that one first.
using ProxyMetadataGuard = GuardedLock::Locked;
Result<ProxyMetadataGuard> lock_proxy_metadata();
GuardedLock& proxy_metadata_lock_for_tests();

// ----- Rules -----
// The reading options of every time in a proxy record ("T", "t" or a space between date and time).
const Rfc3339Options& proxy_time_options();
std::optional<UtcTime> parse_proxy_time(std::string_view text);

// The first fault of the list, with its message; nothing when every record passes. `allow_future` leaves out
// the three checks against the clock (used to tell a clock set back from a damaged file).
Status validate_proxy_store(const std::vector<ProxyRecord>& records);
Status validate_proxy_store_at(const std::vector<ProxyRecord>& records, UtcTime now, bool allow_future = false);

// Lower-cased (ASCII) host, ":", decimal port.
std::string proxy_endpoint_key(const ProxyRecord& record);
std::string proxy_endpoint_key(std::string_view host, std::uint16_t port);
std::unordered_map<std::string, const ProxyRecord*> index_proxies_by_endpoint(const std::vector<ProxyRecord>& records);

// "+00:00"-less update stamp: now, or the previous value plus one microsecond when that is not earlier, with six
// fraction digits and "Z".
std::string next_proxy_updated_at(std::string_view previous);

// ----- Files -----
struct ProxyStoreFile {
  std::vector<ProxyRecord> records;
  std::string bytes;  // exactly as read
};
// How a library file stands; only NotFound means absent.
enum class ProxyFileState { Valid, NotFound, Unreadable, NotPlain, Damaged, FutureTimesOnly };
struct ProxyFileReading {
  ProxyFileState state = ProxyFileState::NotFound;
  ProxyStoreFile file;  // for Valid
  std::string message;  // for every other state but NotFound
};
// One library file, read without following links: its records (normalised and validated) and its bytes.
ProxyFileReading inspect_proxy_store_file(const std::filesystem::path& path, std::string_view label);
Result<ProxyStoreFile> read_proxy_store_file(const std::filesystem::path& path, std::string_view label);

// The library of the workspace. An absent proxies.json is an empty library, unless its last-good copy holds
// records (then the file is missing, not empty, and reads refuse until the start-up repair).
Result<std::vector<ProxyRecord>> read_proxy_store(const std::filesystem::path& workspace);
// Validates, keeps the current valid file's bytes as the last-good copy, then replaces proxies.json.
Status write_proxy_store(const std::filesystem::path& workspace, const std::vector<ProxyRecord>& records);

// The import text split into lines (views into `text`); empty lines are kept.
Result<std::vector<std::string_view>> split_proxy_file_lines(std::string_view text);

// ----- Start-up repair -----
struct ProxyStoreRecoveryOutcome {
  bool restored = false;
  bool last_good_initialized = false;
  bool damaged_file_preserved = false;
  bool recovery_alert_recorded = false;
  bool manual_action_required = false;
};
// The caller holds lock_proxy_metadata.
Result<ProxyStoreRecoveryOutcome> recover_proxy_store(const std::filesystem::path& workspace);
// Start-up row "recover-proxy-config": the repair under the lock, audited when it did or found something.
Status run_proxy_store_startup_recovery(const std::filesystem::path& workspace);

Status write_proxy_config_recovery_marker(const std::filesystem::path& workspace,
                                          const std::optional<std::string>& preserved_file);
// None without a marker; "未保留原件" or the kept file's name.
Result<std::optional<std::string>> read_proxy_config_recovery_marker(const std::filesystem::path& workspace);
bool is_valid_preserved_proxy_file_name(std::string_view text);

// ----- Views -----
bool proxy_check_is_fresh(const ProxyRecord& record);
// "online" shown as "stale" when the last check is no longer fresh; for display only.
ProxyRecord mark_stale_proxy_status(ProxyRecord record);
// assignedProfiles from the workspace's profiles.json (missing or unreadable: 0 for every record).
void fill_proxy_assignment_counts(const std::filesystem::path& workspace, std::vector<ProxyRecord>& records);
// The library as the proxy centre shows it: display status, assignment counts, stable sort by name bytes.
Result<std::vector<ProxyRecord>> load_sorted_proxy_records(const std::filesystem::path& workspace);
// A record prepared for display (as in the list).
ProxyRecord prepare_proxy_for_display(const std::filesystem::path& workspace, ProxyRecord record);

}  // namespace dovevid::proxies
