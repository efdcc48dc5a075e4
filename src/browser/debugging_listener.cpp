/*
 * Turns a port number into the identity of the one process listening on it over loopback, and ties
 * that process to a ManagedBrowser. read_tcp_listen_table makes a single pass over the listen
 * table; its two callers here repeat it every 50 ms with a freshly taken process tree until it
 * succeeds or the deadline passes, then compare the owner with launcherIdentity, which must be set
 * beforehand. One caller requires a session job and the other requires that there be none. Both
 * set windowIdentity as their last step, so a failure leaves it unchanged.
 */
#include "browser/debugging_listener.hpp"

#include <algorithm>
#include <thread>

#include "base/format.hpp"
#include "browser/process_tree.hpp"
#include "platform/socket_owner.hpp"

namespace dovevid::browser {
namespace {

using clock = std::chrono::steady_clock;

bool is_v4_loopback_exact(const platform::TcpEndpoint& e) {
  return !e.ipv6 && e.address[0] == 127 && e.address[1] == 0 && e.address[2] == 0 && e.address[3] == 1;
}

// "::", "::1", "::ffff:127.0.0.1" or "other".
std::string v6_label(const platform::TcpEndpoint& e) {
  // Value-initialised arrays are all zero, so this one already is "::" and the other two need only
  // their non-zero bytes: byte 15 for "::1"; bytes 10 and 11 as ff, 127 at 12 and 1 at 15 for the
  // mapped form.
  std::array<std::uint8_t, 16> any{};
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  std::array<std::uint8_t, 16> a;
  std::copy(e.address.begin(), e.address.end(), a.begin());
  if (a == any) return "::";
  if (a == one) return "::1";
  if (a == mapped) return "::ffff:127.0.0.1";
  return "other";
}

std::string v4_text(const platform::TcpEndpoint& e) {
  return fmt::format("{}.{}.{}.{}", e.address[0], e.address[1], e.address[2], e.address[3]);
}

// The processes among `candidates` (or among all of ours) that hold the socket.
std::vector<std::uint32_t> holders(std::uint64_t inode, const std::vector<std::uint32_t>& candidates) {
  if (candidates.empty()) return platform::processes_holding_socket(inode);
  std::vector<std::uint32_t> out;
  for (auto pid : candidates)
    if (platform::process_holds_socket(pid, inode)) out.push_back(pid);
  return out;
}

bool is_owner_acceptable(const ProcessIdentity& owner, const ProcessIdentity& launcher) {
  return is_same_browser_process(owner, launcher) || is_same_or_later_browser_process(owner, launcher);
}

// A snapshot that fails gives an empty list, which holders takes as a search of all our processes,
// not of none. is_owner_acceptable is then what ties the owner to the launcher.
std::vector<std::uint32_t> tree_pids(const ProcessIdentity& launcher) {
  std::vector<std::uint32_t> pids;
  auto tree = snapshot_process_tree(launcher);
  if (tree)
    for (const auto& p : *tree) pids.push_back(p.pid);
  return pids;
}

}  // namespace

Result<ProcessIdentity> read_tcp_listen_table(std::uint16_t port, const std::vector<std::uint32_t>& candidates) {
  auto rows = platform::find_tcp_listeners(port);
  if (!rows) {
    if (rows.error() == EOVERFLOW) return fail("TCP 监听表结构不完整或条目过多");
    return fail(format_message("无法读取 TCP 监听表：{}", os_error_text(rows.error())));
  }
  const uid_t me = ::geteuid();
  std::vector<std::string> v4_addresses, v6_labels;
  std::vector<std::uint32_t> v4_owners, v6_owners;
  // One loopback row without a usable holder makes the whole lookup fail, even if another row gave
  // a proper owner.
  bool unresolved_loopback = false;
  for (const auto& row : *rows) {
    const bool v6 = row.local.ipv6;
    if (!v6) {
      v4_addresses.push_back(v4_text(row.local));
    } else {
      v6_labels.push_back(v6_label(row.local));
    }
    const bool loopback = v6 ? (v6_labels.back() == "::1" || v6_labels.back() == "::ffff:127.0.0.1")
                             : is_v4_loopback_exact(row.local);
    if (!loopback) continue;
    // Another user's listener is never ours to drive, nor one whose holder we cannot see.
    if (row.uid != me) {
      unresolved_loopback = true;
      continue;
    }
    auto found = holders(row.inode, candidates);
    if (found.empty()) {
      unresolved_loopback = true;
      continue;
    }
    auto& owners = v6 ? v6_owners : v4_owners;
    owners.insert(owners.end(), found.begin(), found.end());
  }
  // std::unique drops only adjacent repeats, hence the sort first. A process with two listening
  // sockets on the port, found as 700 and 700, becomes one owner.
  auto dedupe = [](std::vector<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  dedupe(v4_owners);
  dedupe(v6_owners);
  auto list = [](const std::vector<std::string>& items, bool quoted) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += quoted ? "\"" + items[i] + "\"" : items[i];
    }
    return out + "]";
  };
  if (v4_owners.size() > 1)
    return fail(format_message("CDP 回环端口监听进程数量异常：{}；同端口地址：{}", v4_owners.size(), list(v4_addresses, false)));
  if (v4_owners.size() == 1 && !unresolved_loopback) return read_process_identity(v4_owners.front());
  // Past this line v4_owners is empty: a single IPv4 owner has either been returned above or fails
  // here because a row stayed unresolved.
  if (rows->empty() || unresolved_loopback) return fail("浏览器未能建立本机安全会话通道");
  if (v6_owners.size() == 1) return read_process_identity(v6_owners.front());
  return fail(format_message("CDP 安全回环监听进程数量异常：{}；IPv4 同端口地址：{}；IPv6 同端口地址：{}", v6_owners.size(),
                             list(v4_addresses, false), list(v6_labels, true)));
}

Result<ProcessIdentity> verify_cdp_listener_in_job(ManagedBrowser& browser, std::uint16_t port,
                                                   std::chrono::milliseconds wait) {
  if (!browser.launcherIdentity) return fail("无法读取自动化 Edge 启动器身份");
  const ProcessIdentity launcher = *browser.launcherIdentity;
  const auto deadline = clock::now() + wait;
  // Placeholder error; the loop body runs at least once and overwrites it before it is read.
  Result<ProcessIdentity> owner = fail("");
  for (;;) {
    owner = read_tcp_listen_table(port, tree_pids(launcher));
    // The deadline is tested after the lookup, so even a zero wait gets one full attempt, and the
    // call can outlast the wait by a lookup and a sleep.
    if (owner || clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!owner) return fail(owner.error());
  if (!is_owner_acceptable(*owner, launcher)) return fail("CDP 回环监听进程不是预期 Edge 启动器或其同路径后继进程");
  if (!browser.job) return fail("自动化 Edge 缺少会话进程作业");
  auto in_job = [&] {
    auto in = browser.job->contains(owner->pid);
    return in && *in;
  };
  // in_job turns a failed query into "not a member", so a second query is made before the process
  // is moved.
  if (!in_job() && !in_job()) {
    // The pid comes from an earlier lookup and may since belong to another process, so the
    // identity is read again through a new handle and must match before assign acts on the pid.
    auto process = platform::open_process(owner->pid);
    if (!process)
      return fail(with_os_error("无法打开已验证的 CDP 监听进程以重新绑定会话 Job：{}", process.error().error_number));
    auto again = fill_process_identity(*process);
    if (!again || !is_same_browser_process(*again, *owner)) return fail("CDP 监听进程身份在会话 Job 重新绑定前发生变化");
    if (auto assigned = browser.job->assign(owner->pid); !assigned)
      return fail(with_os_error("无法将已验证的 CDP 监听进程重新绑定到会话 Job：{}", assigned.error()));
    if (!in_job()) return fail("CDP 监听进程会话 Job 重新绑定复核失败");
  }
  if (!in_job()) return fail("CDP 回环监听进程重新绑定后仍不在自动化进程作业中");
  browser.windowIdentity = *owner;
  return *owner;
}

Result<ProcessIdentity> await_cdp_listener_in_job(ManagedBrowser& browser, std::uint16_t port,
                                                  std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero() || wait > std::chrono::seconds(30)) return fail("CDP 监听进程等待期限无效");
  // Rounding up keeps a wait of 1 ns at 1 ms; cut down to 0 it would allow a single attempt only.
  return verify_cdp_listener_in_job(browser, port, std::chrono::ceil<std::chrono::milliseconds>(wait));
}

// Does the same lookup and identity test as verify_cdp_listener_in_job, with a set limit of one
// second and no job assignment. A browser that has a job is refused first, so it cannot be adopted
// without the membership check.
Result<ProcessIdentity> adopt_fixture_cdp_listener(ManagedBrowser& browser, std::uint16_t port) {
  if (browser.job) return fail("存活租约恢复夹具要求不创建会话 Job");
  if (!browser.launcherIdentity) return fail("无法读取存活租约恢复夹具的 Edge 启动器身份");
  const ProcessIdentity launcher = *browser.launcherIdentity;
  const auto deadline = clock::now() + std::chrono::seconds(1);
  Result<ProcessIdentity> owner = fail("");
  for (;;) {
    owner = read_tcp_listen_table(port, tree_pids(launcher));
    if (owner || clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!owner) return fail(owner.error());
  if (!is_owner_acceptable(*owner, launcher)) return fail("存活租约恢复夹具的 CDP 监听进程不属于预期 Edge 启动器");
  browser.windowIdentity = *owner;
  return *owner;
}

}  // namespace dovevid::browser
