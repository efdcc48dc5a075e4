#pragma once
// One proxy check, the way a launched browser uses the proxy: straight to it, or through a loopback gateway of
// our own that adds the credentials; then the exit-IP lookup, and for a failure one message that names the
// stage. Also what every caller shares around it: the stored form of a failure, the record update, the
// process-wide set of proxies being checked and the write-back that keeps a record edited meanwhile.
#include <atomic>
#include <functional>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/lock.hpp"
#include "base/result.hpp"
#include "proxies/check_route.hpp"
#include "proxies/exit_lookup.hpp"
#include "proxies/proxy_check_task_store.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::proxies {

inline constexpr std::string_view kResolveFailedText =
    "代理主机解析失败（连接阶段）：请核对代理主机名、本机 DNS 或供应商域名状态";
inline constexpr std::string_view kConnectTimeoutText =
    "代理节点连接超时（连接阶段）：请核对地址、端口、网络和供应商 IP 白名单";
inline constexpr std::string_view kUnreachableText =
    "代理节点不可达（连接阶段）：请核对地址、端口、网络和供应商 IP 白名单";
inline constexpr std::string_view kCredentialsRefusedText =
    "代理账号密码或供应商白名单被拒绝（认证/隧道阶段）：请更新账号密码，并确认供应商已允许当前公网 IP";
inline constexpr std::string_view kTunnelFailedText =
    "代理端口可连接，但认证或代理隧道建立失败（认证/隧道阶段）：请核对代理类型、账号密码和供应商 IP 白名单";
inline constexpr std::string_view kGatewayUnverifiedText = "当前平台尚未验证带账号密码的回环代理网关";
inline constexpr std::string_view kHandshakeTimeoutText =
    "代理端口可连接，但认证、协议握手或出口请求超时（握手阶段）：请核对代理类型、账号密码和供应商 IP 白名单";
inline constexpr std::string_view kSocks5GreetingText =
    "SOCKS5 初始握手未收到回应（握手阶段）：如果正在使用 VPN 或加速器，请检查当前线路，或切换可用节点后重新检测";
inline constexpr std::string_view kExitServiceText =
    "代理链路已建立，但出口检测服务响应无效（出口检测阶段）：请稍后重试；本次不会把代理判定为可用";
inline constexpr std::string_view kGatewayInitText = "代理检测回环网关初始化失败：请重试；若持续失败请运行系统诊断";
inline constexpr std::string_view kCredentialLostText = "代理凭据已丢失，请重新导入";

// The message constructors of the check path.
std::string proxy_check_gateway_init_error();
std::string socks5_no_greeting_reply_error();

struct ProxyCheckRequest {
  std::string_view proxy_mode;
  std::string_view host;
  std::uint16_t port = 0;
  std::string_view username;
  std::string_view password;
};

// The whole check; the lookup's latency covers the whole lookup step.
Result<ExitIpLookup> run_proxy_connection_check(const ProxyCheckRequest& request);
// The verification of a profile's manual proxy before its browser starts: the same check (the launch core
// wraps a failure in "启动前代理检测失败：{}；已拒绝启动且未回退直连" and never falls back to a direct route).
Result<ExitIpLookup> run_launch_proxy_check(const ProxyCheckRequest& request);

std::string describe_proxy_check_failure(std::string_view lookup_message, UpstreamReachability reachability);
// "connection", "authentication", "handshake", "exitService" or "unknown".
std::string_view classify_proxy_check_error(const std::optional<std::string>& message);
// The form a failure is stored in (errorMessage).
std::string normalize_proxy_check_message(std::string_view message);
void push_proxy_health_sample(ProxyRecord& record, std::string_view checked_at);
// Writes the outcome of a check made at `checked_at` into the record; `route` is the route to store (none when
// the credential was not loaded or its pair could not be judged).
void record_proxy_check_outcome(ProxyRecord& record, const Result<ExitIpLookup>& outcome, std::string_view checked_at,
                                std::optional<std::string_view> route);
// The route a stored check keeps for this credential pair.
std::optional<std::string_view> stored_check_route(std::string_view proxy_mode, std::string_view username,
                                                   std::string_view password);

// A stored proxy's credential for a check: empty for a proxy without authentication.
Result<ProxyCredential> load_proxy_credential_for_check(const ProxyRecord& record);
// Checks one stored record (a copy) with its loaded credential, or fails it with the credential's message.
// Returns the lookup on success; the record holds the outcome either way.
std::optional<ExitIpLookup> check_stored_record(ProxyRecord& record, const Result<ProxyCredential>& credential);

// ----- In-flight set -----
class ProxyCheckClaim {
 public:
  ProxyCheckClaim() = default;
  explicit ProxyCheckClaim(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  ProxyCheckClaim(ProxyCheckClaim&& o) noexcept : ids_(std::move(o.ids_)) { o.ids_.clear(); }
  ProxyCheckClaim& operator=(ProxyCheckClaim&& o) noexcept;
  ProxyCheckClaim(const ProxyCheckClaim&) = delete;
  ProxyCheckClaim& operator=(const ProxyCheckClaim&) = delete;
  ~ProxyCheckClaim() { release(); }
  void release();
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::vector<std::string> ids_;
};
Result<ProxyCheckClaim> claim_proxy_check_targets(std::vector<std::string> ids);
// True while a check of the proxy runs, and when the set cannot be read.
bool is_proxy_check_running(std::string_view id);
Guarded<std::set<std::string, std::less<>>>& proxy_check_in_flight_for_tests();

// ----- Write-back -----
struct ProxyCheckResult {
  ProxyRecord checked;
  std::string expected_updated_at;  // the stored record's updatedAt when its check began
};
struct AppliedProxyCheckResults {
  std::vector<ProxyRecord> records;        // sorted by name
  std::vector<ProxyRecord> written_order;  // as written (file order)
  std::uint64_t applied = 0;
  std::uint64_t unapplied = 0;
};
Result<AppliedProxyCheckResults> apply_proxy_check_results(const std::filesystem::path& workspace,
                                                           const std::vector<ProxyCheckResult>& results);

// ----- Check task state -----
// The sending half of a running worker's one-shot cancel signal: fired by a cancel, or when the last holder
// drops it (the worker counts both as a cancel).
class ProxyCheckCancelSender {
 public:
  explicit ProxyCheckCancelSender(std::function<void()> on_fire) : on_fire_(std::move(on_fire)) {}
  ProxyCheckCancelSender(const ProxyCheckCancelSender&) = delete;
  ProxyCheckCancelSender& operator=(const ProxyCheckCancelSender&) = delete;
  ~ProxyCheckCancelSender() { fire(); }
  void fire() {
    auto f = std::exchange(on_fire_, nullptr);
    if (f) f();
  }

 private:
  std::function<void()> on_fire_;
};

class ProxyCheckTaskState {
 public:
  struct Data {
    // The latest task, running or finished; it stays current until the next task starts.
    std::optional<ProxyCheckTaskRecord> current;
    // Earlier tasks, newest first, at most 19.
    std::vector<ProxyCheckTaskRecord> history;
    // Ids of history tasks whose failures were retried already.
    std::vector<std::string> consumed_retry_task_ids;
    // Present while a worker can still be told to stop.
    std::shared_ptr<ProxyCheckCancelSender> cancel;
    bool task_active() const { return current && is_active_proxy_check_status(current->task.status); }
  };
  class SingleCheckGuard {
   public:
    explicit SingleCheckGuard(ProxyCheckTaskState* state) : state_(state) {}
    SingleCheckGuard(SingleCheckGuard&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    SingleCheckGuard(const SingleCheckGuard&) = delete;
    SingleCheckGuard& operator=(const SingleCheckGuard&) = delete;
    SingleCheckGuard& operator=(SingleCheckGuard&&) = delete;
    ~SingleCheckGuard();

   private:
    ProxyCheckTaskState* state_;
  };
  Result<SingleCheckGuard> begin_single_proxy_check();
  bool single_check_running() const { return single_check_flag_.load(); }
  std::uint64_t single_check_count() const { return single_check_counter_.load(); }
  Guarded<Data>& data() { return data_; }

 private:
  Guarded<Data> data_;
  std::atomic<bool> single_check_flag_{false};
  std::atomic<std::uint64_t> single_check_counter_{0};
};
inline constexpr std::string_view kTaskStateLockMessage = "代理检测任务状态锁定失败";

}  // namespace dovevid::proxies
