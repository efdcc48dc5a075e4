#pragma once
// The one in-memory record of the browsers that run for profiles: those this run launched (the running map)
// and those a previous run left behind and the start-up re-adopted (the recovered map), with the
// process-wide coordination of all profile work: the profile-operation lock, exclusive maintenance and the
// lease-writer lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "browser/lease_binding.hpp"
#include "browser/process_identity.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_record.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kRunningMapLockMessage = "运行状态锁定失败";
inline constexpr std::string_view kRecoveredMapLockMessage = "恢复进程状态锁定失败";
inline constexpr std::string_view kProfileOperationLockMessage = "环境操作锁定失败";
inline constexpr std::string_view kLeaseWriterLockMessage = "进程租约写入锁定失败";
inline constexpr std::string_view kHandoffLockMessage = "窗口交接状态锁定失败";
inline constexpr std::string_view kMaintenanceRefusal = "应用正在执行独占维护，环境和后台任务操作已暂停";
inline constexpr std::string_view kMaintenanceBusy = "应用已有独占维护正在执行";
inline constexpr std::string_view kRepairNotNeeded = "环境操作锁已正常，请重新检查更新";
inline constexpr std::string_view kDuplicateIdentity = "同一环境存在重复浏览器进程身份";
inline constexpr std::size_t kMaxRunningBrowsers = 10;

// The parts of a browser's launch-time lease binding that the runtime compares. The launcher's binding
// record fills it; `record` is the binding in its stored JSON form, so that two observations can be compared
// whole.
struct LeaseBindingFacts {
  std::uint32_t formatVersion = 3;
  std::string dataDirectorySha256;
  std::string proxyRouteSha256;
  std::string proxyMode;
  bool authenticatedProxy = false;
  bool managedProxyPool = false;
  std::optional<std::string> managedProxyIdSha256;
  std::optional<std::string> confirmedProxyExitSha256;
  Json record = nullptr;
  friend bool operator==(const LeaseBindingFacts&, const LeaseBindingFacts&) = default;
};

// One observed browser, as the isolation checks and the recovery views see it.
struct IsolationObservation {
  std::string profileId;
  bool recovered = false;  // from the recovered map
  browser::ProcessIdentity root;
  std::vector<browser::ProcessIdentity> tree;
  Json commandLineFindings = nullptr;
  Json debuggingFindings = nullptr;
  std::optional<LeaseBindingFacts> binding;
  // The owner of the binding's debugging port, and whether the browser's route runs through a loopback
  // gateway of this run (never for a re-adopted browser: gateways end with the run that started them).
  std::optional<browser::ProcessIdentity> debuggingListener;
  bool httpGatewayActive = false;
  bool socks5GatewayActive = false;
  friend bool operator==(const IsolationObservation&, const IsolationObservation&) = default;
};

// What the runtime needs of a browser that this run launched and supervises. The browser launcher's handle
// implements it; removing an entry from the map ends its supervision, never stops the browser.
class RunningBrowserEntry {
 public:
  virtual ~RunningBrowserEntry() = default;
  // The process that stands for the browser: the owner of its verified window, else the spawned process.
  virtual browser::ProcessIdentity recorded_identity() const = 0;
  // The exit check: true when the browser has exited (or its recorded window owner is no longer the same
  // process). A message when it cannot tell; such an entry is kept.
  virtual Result<bool> has_exited() = 0;
  // The launcher's observation of a running browser, with its isolation binding verified.
  virtual Result<IsolationObservation> observe(std::string_view profile_id) = 0;
  virtual std::optional<LeaseBindingFacts> lease_binding() const = 0;
  // A shared environment run from collab/<id> without a profile record: left out of the profile views, but
  // counted toward the browser limit and the exit readiness.
  virtual bool is_shared_environment() const { return false; }
  // What the lease of this browser says now: its identity read again (twice, agreeing with the record), the
  // launch binding rebuilt with a fresh proof over it, and the command line read twice and unchanged.
  virtual Result<std::pair<browser::ProcessIdentity, browser::BrowserRuntimeLeaseBinding>> gather_lease() {
    return fail(std::string("受管浏览器缺少启动时隔离绑定"));
  }
  // Closes the browser (its windows asked to close, then its tree ended); on failure it still runs and stays
  // supervised by this entry.
  virtual Status stop_gracefully() { return fail(std::string("受管浏览器无法停止")); }
};

// What a lease of an earlier run recorded.
struct RecoveredBrowser {
  browser::ProcessIdentity identity;
  std::optional<LeaseBindingFacts> binding;
};

enum class CloudWindowPhase { Saving, Retrying, Running, Ready, Pending };

using RunningMap = std::unordered_map<std::string, std::shared_ptr<RunningBrowserEntry>>;
using RecoveredMap = std::unordered_map<std::string, RecoveredBrowser>;

// A lock without data whose poisoning can be accepted by the one caller that repairs it.
class ProfileOperationMutex {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();
    // The holder stopped half-way: every later locker is refused.
    void poison();

   private:
    friend class ProfileOperationMutex;
    explicit Held(ProfileOperationMutex* owner);
    ProfileOperationMutex* owner_;
    int exceptions_;
  };
  Result<Held> lock(bool accept_poisoned);
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

class ProfileOperationGuard {
 public:
  explicit ProfileOperationGuard(ProfileOperationMutex::Held held) : held_(std::move(held)) {}
  void poison() { held_.poison(); }

 private:
  ProfileOperationMutex::Held held_;
};

class ExclusiveMaintenanceGuard {
 public:
  ExclusiveMaintenanceGuard(std::atomic<bool>& flag, ProfileOperationMutex::Held held)
      : flag_(&flag), held_(std::make_unique<ProfileOperationMutex::Held>(std::move(held))) {}
  ExclusiveMaintenanceGuard(ExclusiveMaintenanceGuard&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)), held_(std::move(other.held_)), armed_(other.armed_) {}
  ExclusiveMaintenanceGuard& operator=(ExclusiveMaintenanceGuard&&) = delete;
  ~ExclusiveMaintenanceGuard();

 private:
  friend class RuntimeState;
  std::atomic<bool>* flag_;
  std::unique_ptr<ProfileOperationMutex::Held> held_;
  bool armed_ = true;
};

struct MaintenanceSnapshot {
  bool active = false;
  std::uint64_t generation = 0;
};

// How the browser launcher audits a re-adopted browser (its process tree, command line and binding). Until
// one is installed a recovered browser cannot be verified.
using RecoveredBrowserAuditor = std::function<Result<IsolationObservation>(std::string_view, const RecoveredBrowser&)>;
void install_recovered_browser_auditor(RecoveredBrowserAuditor auditor);
// How process-leases.json is rewritten from the maps (under the lease-writer lock).
using ProcessLeaseWriter = std::function<Status(const std::filesystem::path&, class RuntimeState&)>;
void install_process_lease_writer(ProcessLeaseWriter writer);

class RuntimeState {
 public:
  RuntimeState() = default;
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  Result<bool> is_profile_running(std::string_view profile_id);
  Result<ProfileOperationGuard> acquire_profile_operation_lock();
  Result<ExclusiveMaintenanceGuard> begin_exclusive_maintenance(bool repair_mode);
  // Releases the profile-operation lock now; exclusive maintenance stays on until the process ends.
  void release_runtime_lock(ExclusiveMaintenanceGuard& guard);
  bool exclusive_maintenance_active() const { return maintenance_flag_.load(); }
  // The flag with the count of maintenances begun, read as one consistent pair.
  MaintenanceSnapshot maintenance_snapshot() const;

  // Profile id to the browser's identity read now (running) or as stored (recovered).
  Result<std::map<std::string, browser::ProcessIdentity>> snapshot_running_profile_ids();
  Result<std::vector<IsolationObservation>> collect_isolation_observations();
  Result<std::unordered_map<std::string, CloudWindowPhase>> cloud_window_handoff_snapshot();

  // Drops exited browsers, sets `running` on the given records, and rewrites the leases when anything went.
  Status reconcile_runtime_and_write_leases(const std::filesystem::path& workspace,
                                            std::vector<BrowserProfile>& profiles);

  Guarded<RunningMap> running;
  Guarded<RecoveredMap> recovered;
  Guarded<std::unordered_map<std::string, CloudWindowPhase>> handoff;
  GuardedLock lease_writer;

 private:
  ProfileOperationMutex operation_lock_;
  std::atomic<std::uint64_t> maintenance_generation_{0};
  std::atomic<bool> maintenance_flag_{false};
};

// One running or re-adopted browser as the profile views see it, after exited ones were dropped.
struct RuntimeObservation {
  std::string profileId;
  bool readopted = false;
  browser::ProcessIdentity root;
  std::optional<LeaseBindingFacts> binding;
  // For a re-adopted browser with a binding: what its isolation re-audit found.
  std::optional<LeaseBindingFacts> reaudit;
  bool sharedEnvironment = false;
};
Result<std::vector<RuntimeObservation>> reap_exited_browsers(RuntimeState& state);

Status reconcile_runtime_for_workspace(command::AppContext& app, std::vector<BrowserProfile>& profiles);
Status persist_process_leases_for_app(command::AppContext& app);
Status write_process_leases(const std::filesystem::path& workspace, RuntimeState& state);

}  // namespace dovevid::profiles
