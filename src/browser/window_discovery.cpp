/*
 * Finds the main window of a newly launched browser by polling the launcher and its trusted direct
 * children until exactly one process shows the same window for long enough. Each round gathers
 * candidate identities, enumerates the windows of each one alone and restarts the wait when the
 * answer changes or vanishes. Enumeration holds a handle on each process while it matches windows
 * by pid, then checks that the process still runs before its window counts. Alongside this, launch
 * samples and a census of the launcher's children are gathered only to explain a timeout; they
 * never decide which window is chosen. A successful discovery writes `windowIdentity`, which the
 * later window check and the next discovery start from.
 */
#include "browser/window_discovery.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "base/format.hpp"
#include "config/browser_config.hpp"
#include "platform/job.hpp"
#include "platform/windows.hpp"

namespace dovevid::browser {
namespace {

using Clock = std::chrono::steady_clock;

// Compared with the outer frame, not the client area: a 160x120 frame passes, a 159x400 one does
// not.
constexpr std::int32_t kMinWidth = 160, kMinHeight = 120;
// Polled every 100 ms, a window first seen at 0 ms is still too young at 700 ms and is accepted at
// about 800 ms at the earliest.
constexpr auto kStableFor = std::chrono::milliseconds(750);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The two limits differ in effect: a 33rd trusted child fails the whole discovery, while a 65th
// listed child only makes the census unavailable.
constexpr std::size_t kMaxTrustedChildren = 32;
constexpr std::size_t kMaxListedChildren = 64;

std::string_view file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Both sides are widened before multiplying, so the product of two 32-bit sizes cannot overflow.
std::int64_t area_of(const BrowserWindow& w) {
  return static_cast<std::int64_t>(w.width) * static_cast<std::int64_t>(w.height);
}

bool by_creation_then_pid(const ProcessIdentity& a, const ProcessIdentity& b) {
  if (a.creationTime != b.creationTime) return a.creationTime < b.creationTime;
  return a.pid < b.pid;
}

// `std::unique` compares neighbours only, so the list must be sorted first. Two records of one
// process share creation time and pid and therefore end up side by side after
// `by_creation_then_pid`.
void drop_repeated_pids(std::vector<ProcessIdentity>& list) {
  list.erase(std::unique(list.begin(), list.end(),
                         [](const ProcessIdentity& a, const ProcessIdentity& b) { return a.pid == b.pid; }),
             list.end());
}

// The children of the launcher that run its executable and were created no earlier: the processes that may
// own the main window.
Result<std::vector<ProcessIdentity>> trusted_direct_children(const ProcessIdentity& launcher) {
  auto snapshot = platform::list_process_parents();
  if (!snapshot) return fail(with_os_error("无法枚举 Edge 子进程：{}", snapshot.error()));
  // A process listing without a single entry cannot be true while this code runs, so it is an
  // error rather than "no children".
  if (snapshot->empty()) return fail(with_os_error("无法读取 Edge 子进程快照：{}", ESRCH));
  std::vector<ProcessIdentity> children;
  for (const auto& entry : *snapshot) {
    if (entry.parent_pid != launcher.pid || entry.pid == launcher.pid) continue;
    // A child may end between the snapshot and this read; it is then left out and the search goes
    // on.
    auto identity = read_process_identity(entry.pid);
    if (!identity || !is_browser_image_name(file_name_of(identity->executable))) continue;
    if (!is_same_or_later_browser_process(*identity, launcher)) continue;
    children.push_back(std::move(*identity));
    if (children.size() > kMaxTrustedChildren) return fail("Edge 直接子进程数量异常，已拒绝接管");
  }
  std::sort(children.begin(), children.end(), by_creation_then_pid);
  drop_repeated_pids(children);
  return children;
}

// Unconfirmed is the default and stands for every doubt, so neither "running" nor "ended" is
// reported without proof.
enum class LauncherState { Active, Exited, Unconfirmed };
struct LauncherObservation {
  LauncherState state = LauncherState::Unconfirmed;
  int exit_code = 0;
};

// The launcher as seen through the handle we hold on it: its live identity while it runs, the recorded one once
// it has ended (a pidfd of an ended process still names that process, never a successor).
std::optional<ProcessIdentity> pinned_launcher_identity(const ManagedBrowser& browser, const ProcessIdentity& recorded) {
  if (!browser.child.process || browser.child.process.pid() != recorded.pid) return std::nullopt;
  if (browser.child.reaped) return recorded;
  auto live = fill_process_identity(browser.child.process);
  if (live) return *live;
  // A failed identity read alone does not prove that the launcher ended. The recorded identity
  // stands in only when the handle confirms the end; otherwise the answer stays empty.
  auto running = platform::process_is_running(browser.child.process);
  if (running && !*running) return recorded;
  return std::nullopt;
}

// The record must equal the launcher asked about, have all its fields filled in, and match the pid
// of the held handle. Without this the pinned identity would say nothing about that launcher.
bool usable_launcher_record(const ManagedBrowser& browser, const ProcessIdentity& launcher) {
  if (!browser.launcherIdentity) return false;
  const ProcessIdentity& recorded = *browser.launcherIdentity;
  if (recorded != launcher) return false;
  if (recorded.pid == 0 || recorded.creationTime == 0 || recorded.executable.empty()) return false;
  if (recorded.executable.find('\0') != std::string::npos) return false;
  return browser.child.process && browser.child.process.pid() == recorded.pid;
}

// The attempt to reap sits between two identity checks, so a state is reported only if the handle
// named the recorded launcher before and after it. An Unconfirmed result carries exit code 0 as a
// filler, which `launcher_text` prints as unavailable.
LauncherObservation observe_launcher(ManagedBrowser& browser, const ProcessIdentity& launcher) {
  if (!usable_launcher_record(browser, launcher)) return {};
  const ProcessIdentity& recorded = *browser.launcherIdentity;
  auto before = pinned_launcher_identity(browser, recorded);
  if (!before || *before != recorded) return {};
  auto status = platform::try_reap_child(browser.child);
  if (!status) return {};
  auto after = pinned_launcher_identity(browser, recorded);
  if (!after || *after != recorded) return {};
  if (status->has_value()) return {LauncherState::Exited, **status};
  return {LauncherState::Active, 0};
}

std::string_view state_text(LauncherState state) {
  switch (state) {
    case LauncherState::Active: return "active";
    case LauncherState::Exited: return "exited";
    case LauncherState::Unconfirmed: break;
  }
  return "unconfirmed";
}

// The member-wise equality lets the census compare two whole listings for any change.
struct ListedChild {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string name;
  friend bool operator==(const ListedChild&, const ListedChild&) = default;
};

// One odd entry voids the whole list instead of being dropped, since a silently shortened list
// would give wrong counts. Exactly 64 children are accepted.
std::optional<std::vector<ListedChild>> list_direct_children(std::uint32_t launcher_pid) {
  auto snapshot = platform::list_process_parents();
  if (!snapshot) return std::nullopt;
  std::vector<ListedChild> children;
  for (const auto& entry : *snapshot) {
    if (entry.parent_pid != launcher_pid) continue;
    if (children.size() == kMaxListedChildren) return std::nullopt;
    if (entry.pid == 0 || entry.pid == launcher_pid) return std::nullopt;
    const std::string& name = entry.name;
    // The explicit length 4 keeps the NUL in the set of forbidden characters; a plain literal
    // would end before it.
    if (name.empty() || name.size() > 1040 || name.find_first_of(std::string_view("/:\\\0", 4)) != std::string::npos) {
      return std::nullopt;
    }
    ListedChild child{entry.pid, entry.parent_pid, name};
    for (char& ch : child.name) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    children.push_back(std::move(child));
  }
  // Sorting by pid makes two listings comparable whatever order the snapshots came in, and puts
  // repeated pids side by side for the check below.
  std::sort(children.begin(), children.end(), [](const ListedChild& a, const ListedChild& b) { return a.pid < b.pid; });
  for (std::size_t i = 1; i < children.size(); ++i) {
    if (children[i].pid == children[i - 1].pid) return std::nullopt;
  }
  return children;
}

// Names of different length are unequal, because both ranges are given to `std::equal` with their
// ends. Bytes outside A-Z must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// One launch sample: the launcher state and a census, both now.
struct LaunchSamples {
  // Set once samples contradict each other and never cleared, so `text` then withholds the counts.
  bool invalid = false;
  std::uint64_t count = 0;
  int last_bucket = -1;
  LauncherState first = LauncherState::Unconfirmed;
  std::uint64_t active = 0, exited = 0, unconfirmed = 0, incompleteChildren = 0, censusUnavailable = 0;
  std::optional<std::uint64_t> peakTotal;
  std::optional<int> exitCode;

  // Each bound belongs to the next bucket: 49 ms gives 0, 50 ms gives 1, 100 ms gives 2, and 3200
  // ms or more gives 7. A launch therefore yields at most eight samples.
  static int bucket_of(Clock::duration elapsed) {
    static constexpr std::chrono::milliseconds kBounds[] = {std::chrono::milliseconds(50),   std::chrono::milliseconds(100),
                                                            std::chrono::milliseconds(200),  std::chrono::milliseconds(400),
                                                            std::chrono::milliseconds(800),  std::chrono::milliseconds(1600),
                                                            std::chrono::milliseconds(3200)};
    int bucket = 0;
    for (auto bound : kBounds) {
      if (elapsed < bound) return bucket;
      ++bucket;
    }
    return bucket;
  }

  // Takes one sample per time bucket, dense at the start and sparse later. Polls at 0 and 100 ms
  // fill buckets 0 and 2; bucket 1 is passed over and not filled in afterwards.
  void maybe_take(ManagedBrowser& browser, const ProcessIdentity& launcher, Clock::duration elapsed) {
    int bucket = bucket_of(elapsed);
    if (count > 0 && bucket <= last_bucket) return;
    last_bucket = bucket;
    LauncherObservation observation = observe_launcher(browser, launcher);
    auto census = take_launcher_child_census(browser, launcher);
    if (count == 0) first = observation.state;
    ++count;
    switch (observation.state) {
      case LauncherState::Active:
        ++active;
        if (exitCode) invalid = true;  // running again after it was seen ended
        break;
      case LauncherState::Exited:
        ++exited;
        // An ended process has one exit code, so a second, different one makes all samples
        // unusable.
        if (exitCode && *exitCode != observation.exit_code) invalid = true;
        exitCode = observation.exit_code;
        break;
      case LauncherState::Unconfirmed: ++unconfirmed; break;
    }
    if (!census) {
      ++censusUnavailable;
    } else {
      // Counts samples with at least one unreadable child, not the children themselves.
      if (census->identityUnconfirmed != 0) ++incompleteChildren;
      // The peak stays empty until a census succeeds, which keeps "no children seen" (0) apart
      // from "never counted".
      peakTotal = std::max(peakTotal.value_or(0), census->total);
    }
  }

  // Counts are given only if at least one sample confirmed the launcher's state. A single doubtful
  // sample is enough to turn "observed" into "partial".
  std::string text() const {
    if (invalid || count == 0 || (active == 0 && exited == 0)) {
      return "启动阶段观察格式=1，范围=window-wait-point-samples，状态=unconfirmed，计数=unavailable";
    }
    bool observed = unconfirmed == 0 && incompleteChildren == 0 && censusUnavailable == 0;
    return fmt::format(
        "启动阶段观察格式=1，范围=window-wait-point-samples，状态={}，采样={}，首个根状态={}，活动={}，已退出={}，"
        "根不可确认={}，子身份不完整={}，子集合不可确认={}，峰值潜在直属={}",
        observed ? "observed" : "partial", count, state_text(first), active, exited, unconfirmed, incompleteChildren,
        censusUnavailable, peakTotal ? std::to_string(*peakTotal) : std::string("unavailable"));
  }
};

std::string launcher_text(const LauncherObservation& observation) {
  if (observation.state == LauncherState::Exited) {
    return fmt::format("启动器观察格式=1，状态=exited，退出码={}", observation.exit_code);
  }
  return fmt::format("启动器观察格式=1，状态={}，退出码=unavailable", state_text(observation.state));
}

// A missing census is worded differently from one that counted zero children.
std::string census_text(const std::optional<LauncherChildCensus>& census) {
  if (!census) return "启动子进程观察格式=1，范围=potential-parent-links，状态=unconfirmed，计数=unavailable";
  return fmt::format(
      "启动子进程观察格式=1，范围=potential-parent-links，状态={}，潜在直属={}，同镜像={}，异镜像={}，早于启动器={}，"
      "其他名称={}，身份不可确认={}",
      census->identityUnconfirmed != 0 ? "partial" : "observed", census->total, census->sameImage, census->otherImage,
      census->olderThanLauncher, census->otherName, census->identityUnconfirmed);
}

}  // namespace

Result<std::vector<BrowserWindow>> enumerate_browser_windows(const std::vector<ProcessIdentity>& identities,
                                                             bool skip_ended, bool any_window) {
  // Each process stays held until the end, so that whatever was found by its id can be checked against it.
  std::vector<platform::ProcessHandle> held;
  // Runs parallel to `held`, and `pids` below follows the same order, so one index names the same
  // process in all three.
  std::vector<ProcessIdentity> opened;
  for (const ProcessIdentity& identity : identities) {
    auto process = open_verified_browser_process(identity);
    if (!process) {
      // `skip_ended` excuses only a process confirmed as gone; one that cannot be verified for
      // another reason still fails the call.
      if (skip_ended && probe_process_identity(identity) == IdentityProbe::Gone) continue;
      return fail(process.error());
    }
    held.push_back(std::move(*process));
    opened.push_back(identity);
  }
  std::vector<std::uint32_t> pids;
  for (const ProcessIdentity& identity : opened) {
    // Windows are matched by pid alone, so two entries with one pid could not be told apart.
    if (std::find(pids.begin(), pids.end(), identity.pid) != pids.end()) return fail("窗口编排包含重复进程 ID");
    pids.push_back(identity.pid);
  }
  // With no process left to ask about, the result is empty without contacting the window server.
  if (opened.empty()) return std::vector<BrowserWindow>();
  auto windows = platform::list_client_windows(pids, !any_window);
  if (!windows) return fail(format_message("无法枚举 Windows 窗口：{}", windows.error()));

  std::map<std::uint32_t, BrowserWindow> kept;
  for (const platform::ClientWindow& window : *windows) {
    if (!window.visible) continue;
    if (!any_window && window.has_owner) continue;
    auto position = std::find(pids.begin(), pids.end(), window.owner_pid);
    if (position == pids.end()) continue;
    const ProcessIdentity& identity = opened[static_cast<std::size_t>(position - pids.begin())];
    // A program without a known window class yields an empty string here, and none of its windows
    // qualify.
    std::string_view expected = config::expected_browser_window_class(file_name_of(identity.executable));
    if (expected.empty() || window.window_class != expected) continue;
    BrowserWindow candidate{identity, window.handle};
    if (!any_window) {
      if (!window.frame) continue;
      candidate.x = window.frame->x;
      candidate.y = window.frame->y;
      candidate.width = window.frame->width;
      candidate.height = window.frame->height;
      if (candidate.width < kMinWidth || candidate.height < kMinHeight) continue;
    }
    // One window is kept per process, the largest. A 500x400 frame (200000) replaces a 400x300 one
    // (120000), but an equal area does not, so the first listed stays. Under the relaxed filter
    // all areas are 0 and the first listed always stays.
    auto held_candidate = kept.find(identity.pid);
    if (held_candidate == kept.end()) {
      kept.emplace(identity.pid, std::move(candidate));
    } else if (area_of(candidate) > area_of(held_candidate->second)) {
      held_candidate->second = std::move(candidate);
    }
  }

  std::vector<BrowserWindow> result;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    auto found = kept.find(opened[i].pid);
    if (found == kept.end()) continue;
    // A pidfd does not reserve the id once the process is reaped: a window found under the id counts only
    // while the held process still runs.
    auto running = platform::process_is_running(held[i]);
    // A failed check counts as ended, since the window can no longer be tied to the process.
    if (!running || !*running) {
      if (skip_ended) continue;
      return fail("浏览器进程已结束，已拒绝窗口操作");
    }
    result.push_back(std::move(found->second));
  }
  return result;
}

Result<bool> require_verified_window_identity(const ManagedBrowser& browser) {
  if (!browser.windowIdentity) return fail("缺少已验证的浏览器窗口身份");
  // An ended process comes back as an error because `skip_ended` is off; false means that the
  // process was verified but shows no matching window.
  auto windows = TRY(enumerate_browser_windows({*browser.windowIdentity}, false, true));
  return !windows.empty();
}

// Lists the children and reads their identities, then does both again and checks the launcher
// before and after. A changed listing or identity gives no census at all, so the counts never mix
// two moments.
std::optional<LauncherChildCensus> take_launcher_child_census(const ManagedBrowser& browser,
                                                              const ProcessIdentity& launcher) {
  if (!usable_launcher_record(browser, launcher)) return std::nullopt;
  auto pinned = pinned_launcher_identity(browser, launcher);
  if (!pinned || *pinned != launcher) return std::nullopt;

  auto first = list_direct_children(launcher.pid);
  if (!first) return std::nullopt;
  std::vector<std::optional<ProcessIdentity>> first_reads;
  for (const ListedChild& child : *first) {
    if (!is_browser_image_name(child.name)) {
      // The empty entry keeps `first_reads` aligned with `first`; the second loop uses one index
      // for both.
      first_reads.emplace_back();
      continue;
    }
    auto identity = read_process_identity(child.pid);
    first_reads.push_back(identity ? std::optional<ProcessIdentity>(std::move(*identity)) : std::nullopt);
  }
  auto second = list_direct_children(launcher.pid);
  if (!second || *second != *first) return std::nullopt;

  // Each child adds to `total` and to exactly one other counter, so the other five add up to it.
  LauncherChildCensus census;
  for (std::size_t i = 0; i < first->size(); ++i) {
    const ListedChild& child = (*first)[i];
    ++census.total;
    if (!is_browser_image_name(child.name)) {
      ++census.otherName;
      continue;
    }
    auto again = read_process_identity(child.pid);
    // An identity missing from either read is merely counted, whereas one that was read and
    // contradicts the listing or its first reading voids the census.
    if (!first_reads[i] || !again) {
      ++census.identityUnconfirmed;
      continue;
    }
    const ProcessIdentity& read = *first_reads[i];
    if (read.pid != child.pid || read.creationTime == 0 || read.executable.empty() ||
        read.executable.find('\0') != std::string::npos ||
        !equal_ignoring_ascii_case(file_name_of(read.executable), child.name)) {
      return std::nullopt;
    }
    if (again->pid != child.pid || again->creationTime != read.creationTime || again->executable != read.executable) {
      return std::nullopt;
    }
    // Age is judged before the image, so an older child running the launcher's executable counts
    // as older and not as same image.
    if (read.creationTime < launcher.creationTime) {
      ++census.olderThanLauncher;
    } else if (read.executable == launcher.executable) {
      ++census.sameImage;
    } else {
      ++census.otherImage;
    }
  }
  auto pinned_again = pinned_launcher_identity(browser, launcher);
  if (!pinned_again || *pinned_again != launcher) return std::nullopt;
  return census;
}

Result<DiscoveredBrowserWindow> discover_visible_browser_window(ManagedBrowser& browser,
                                                                std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  // Tested at the end of a round, so even a zero limit gets one full look, and a window that turns
  // stable in the last round is still accepted.
  const auto deadline = start + limit;
  ProcessIdentity launcher;
  if (browser.launcherIdentity) {
    launcher = *browser.launcherIdentity;
  } else {
    // This identity is not stored in the record, so the launcher and census diagnostics stay
    // unconfirmed on this path.
    auto read = browser.child.process ? read_process_identity(browser.child.process.pid())
                                      : Result<ProcessIdentity>(fail(""));
    if (!read) return fail("无法读取浏览器启动器身份");
    launcher = std::move(*read);
  }

  LaunchSamples samples;
  std::optional<BrowserWindow> last_found;
  Clock::time_point found_since{};
  std::string window_failure;
  std::string poll_text;
  for (;;) {
    samples.maybe_take(browser, launcher, Clock::now() - start);

    std::vector<ProcessIdentity> candidates;
    if (browser.windowIdentity && process_identity_matches(*browser.windowIdentity)) {
      candidates.push_back(*browser.windowIdentity);
    }
    // A launcher that no longer matches is not an error: its children are still searched for under
    // its pid.
    bool launcher_matched = process_identity_matches(launcher);
    if (launcher_matched) candidates.push_back(launcher);
    std::vector<ProcessIdentity> children = TRY(trusted_direct_children(launcher));
    const std::size_t trusted = children.size();
    candidates.insert(candidates.end(), children.begin(), children.end());
    std::sort(candidates.begin(), candidates.end(), by_creation_then_pid);
    drop_repeated_pids(candidates);
    poll_text = fmt::format("启动器身份匹配={}，可信直接子进程={}，候选进程={}", launcher_matched ? "true" : "false",
                            trusted, candidates.size());

    // Reset each round, so a timeout reports the last round; if several candidates failed in it,
    // the last failure is the one kept.
    window_failure = "尚未识别到可见浏览器主窗口";
    std::vector<BrowserWindow> found;
    for (const ProcessIdentity& candidate : candidates) {
      // Candidates are asked about one at a time, so a process that ends meanwhile does not hide
      // the windows of the others.
      auto windows = enumerate_browser_windows({candidate}, false, false);
      if (!windows) {
        window_failure = windows.error();
        continue;
      }
      if (windows->size() == 1) found.push_back(std::move(windows->front()));
    }
    // Fails at once without waiting for it to settle. Two windows of one process do not trigger
    // this, as enumeration reports only the larger.
    if (found.size() > 1) return fail("检测到多个同属启动器的浏览器主窗口进程，已拒绝含糊接管");
    const auto now = Clock::now();
    if (found.size() == 1) {
      const BrowserWindow& window = found.front();
      // Process and window must both be unchanged. If a larger window of the same process takes
      // over, the 750 ms start again.
      bool same = last_found && last_found->identity == window.identity && last_found->window == window.window;
      if (!same) {
        found_since = now;
        last_found = window;
      }
      if (now - found_since >= kStableFor) {
        browser.windowIdentity = window.identity;
        return DiscoveredBrowserWindow{window.identity, window};
      }
    } else {
      // A round without a window breaks the run, so time seen before the gap does not count.
      last_found.reset();
    }
    if (now >= deadline) {
      return fail(fmt::format("等待浏览器主窗口就绪超时：{}（{}；{}；{}；{}）", window_failure, poll_text,
                              launcher_text(observe_launcher(browser, launcher)),
                              census_text(take_launcher_child_census(browser, launcher)), samples.text()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace dovevid::browser
