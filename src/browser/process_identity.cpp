/*
 * Identifies a process by pid, creation time and executable path together, since a pid alone may
 * be given to another process later. Identities are read from a live process or from stored JSON,
 * and are then compared to decide whether a stored browser is still the one running. Callers
 * choose how much they need to know: a plain yes or no, a probe that keeps "gone" apart from
 * "cannot tell", or an open handle to a process that has just been verified.
 */
#include "browser/process_identity.hpp"

#include <limits>

#include "base/format.hpp"
#include "base/text.hpp"

namespace dovevid::browser {
namespace {

constexpr std::string_view kNotReadable = "进程不存在或无法读取";
constexpr std::string_view kNotActive = "进程已经退出或无法确认活动状态";

// For "/usr/lib/chromium/chromium" the last slash is at 17, so the text from 18 on, "chromium", is
// returned. A path without a slash is returned whole; one ending in a slash gives an empty name,
// which is no browser.
std::string_view last_component(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_browser_executable(const std::string& executable) {
  return is_browser_image_name(last_component(executable));
}

// The messages of a failed read of a held process.
std::string fill_failure_message(const platform::ProcessReadFailure& f) {
  using platform::ProcessFact;
  using platform::ProcessReadError;
  // The kind of failure is settled first, because an ended or absent process explains any failed
  // read. Only then does the fact that could not be read choose the message, with the system's
  // error added.
  if (f.kind == ProcessReadError::Exited) return std::string(kNotActive);
  if (f.kind == ProcessReadError::NoSuchProcess) return std::string(kNotReadable);
  switch (f.fact) {
    case ProcessFact::StartTime: return with_os_error("无法读取进程创建时间：{}", f.error_number);
    case ProcessFact::Executable: return with_os_error("无法读取进程路径：{}", f.error_number);
    case ProcessFact::Process: break;
  }
  return std::string(kNotActive);
}

Result<ProcessIdentity> identity_of(const platform::LiveProcess& live) {
  // The path is stored as JSON text, so it has to be text.
  if (!is_valid_utf8(live.executable)) return fail("进程路径编码无效");
  return ProcessIdentity{live.pid, live.creation_time, live.executable};
}

}  // namespace

// The reader below demands these three members in this order, so the order of the assignments is
// part of the stored format.
Json to_json(const ProcessIdentity& identity) {
  Json out = Json::object();
  out["pid"] = identity.pid;
  out["creationTime"] = identity.creationTime;
  out["executable"] = identity.executable;
  return out;
}

// The caller's message stands for every fault in the stored value, be it a wrong member, order,
// type or range.
Result<ProcessIdentity> process_identity_from_json(const Json& value, std::string_view message) {
  TRY(require_members_in_order(value, {"pid", "creationTime", "executable"}, message));
  const std::uint64_t pid = TRY(json_u64(value, "pid", message));
  // Without this check the cast would cut the number down: 4294967296 would become pid 0 and name
  // another process.
  if (pid > std::numeric_limits<std::uint32_t>::max()) return fail(std::string(message));
  ProcessIdentity identity;
  identity.pid = static_cast<std::uint32_t>(pid);
  identity.creationTime = TRY(json_u64(value, "creationTime", message));
  identity.executable = TRY(json_string(value, "executable", message));
  return identity;
}

// For a process whose handle is already held. Denied access is reported here with the fact that
// could not be read, unlike in the lookup by pid below.
Result<ProcessIdentity> fill_process_identity(const platform::ProcessHandle& process) {
  auto live = platform::read_live_process(process);
  if (!live) return fail(fill_failure_message(live.error()));
  return identity_of(*live);
}

Result<ProcessIdentity> read_process_identity(std::uint32_t pid) {
  auto process = platform::open_process(pid);
  if (!process) return fail(std::string(kNotReadable));
  auto running = platform::process_is_running(*process);
  // A state that cannot be read counts as not active, so no identity is given out for a process
  // that may have ended.
  if (!running || !*running) return fail(std::string(kNotActive));
  auto live = platform::read_live_process(*process);
  if (!live) {
    // A process that will not let us look reads as one we cannot open at all.
    if (live.error().kind == platform::ProcessReadError::AccessDenied) return fail(std::string(kNotReadable));
    return fail(fill_failure_message(live.error()));
  }
  return identity_of(*live);
}

bool is_browser_image_name(std::string_view file_name) {
  // Exact and case-sensitive names: "chrome" passes, "chrome-wrapper" and "Chrome" do not.
  return file_name == "chrome" || file_name == "chromium" || file_name == "msedge";
}

// The pid is not compared, because the callers here read the live identity by the stored pid. The
// creation time is what exposes a reused pid, and the name check refuses a stored identity that
// was never a browser.
bool is_same_browser_process(const ProcessIdentity& live, const ProcessIdentity& stored) {
  return live.creationTime == stored.creationTime && live.executable == stored.executable &&
         is_browser_executable(live.executable);
}

// Accepts a process of the same program that started at the same time or after the reference: with
// a reference of 500, both 500 and 510 pass and 499 does not. The pids may differ.
bool is_same_or_later_browser_process(const ProcessIdentity& candidate, const ProcessIdentity& reference) {
  return candidate.creationTime >= reference.creationTime && candidate.executable == reference.executable &&
         is_browser_executable(candidate.executable);
}

// Any failed read gives false, so false does not prove that the browser has ended;
// probe_process_identity tells those cases apart.
bool process_identity_matches(const ProcessIdentity& stored) {
  auto live = read_process_identity(stored.pid);
  return live && is_same_browser_process(*live, stored);
}

// Gone is returned only on evidence: no such process, an exit, or a pid now held by a process with
// another creation time or path. Denied access and other failures stay Indeterminate, so a caller
// does not take an unreadable browser for an ended one. The executable's name is not checked.
IdentityProbe probe_process_identity(const ProcessIdentity& identity) {
  using platform::ProcessReadError;
  auto process = platform::open_process(identity.pid);
  if (!process)
    return process.error().kind == ProcessReadError::NoSuchProcess ? IdentityProbe::Gone
                                                                    : IdentityProbe::Indeterminate;
  auto live = platform::read_live_process(*process);
  if (!live) {
    switch (live.error().kind) {
      case ProcessReadError::NoSuchProcess:
      case ProcessReadError::Exited: return IdentityProbe::Gone;
      case ProcessReadError::AccessDenied:
      case ProcessReadError::Failed: return IdentityProbe::Indeterminate;
    }
    // Reached only if the kind holds a value outside the cases above; such a failure says nothing
    // about the process either.
    return IdentityProbe::Indeterminate;
  }
  auto read = identity_of(*live);
  // A path that is not valid UTF-8 cannot be compared with the stored text, so the answer stays
  // open.
  if (!read) return IdentityProbe::Indeterminate;
  return read->creationTime == identity.creationTime && read->executable == identity.executable
             ? IdentityProbe::Alive
             : IdentityProbe::Gone;
}

// Reads the facts through the same handle that it returns, so the caller acts on the process that
// was checked and need not look up the pid again.
Result<platform::ProcessHandle> open_verified_browser_process(const ProcessIdentity& identity) {
  constexpr std::string_view kEnded = "浏览器进程已结束，已拒绝窗口操作";
  auto process = platform::open_process(identity.pid);
  if (!process) return fail("运行中的环境进程已结束或无法读取");
  auto facts = platform::read_live_process(*process);
  if (!facts) {
    // An ended process has lost its image link here, so the end is noticed while reading rather than after.
    if (facts.error().kind == platform::ProcessReadError::Exited) return fail(std::string(kEnded));
    return fail(fill_failure_message(facts.error()));
  }
  auto live = TRY(identity_of(*facts));
  if (!is_same_browser_process(live, identity)) return fail("浏览器进程身份已变化，已拒绝窗口操作");
  // The process may have ended while its identity was being compared, so its state is asked once
  // more just before the handle is given out. A state that cannot be read is refused as well.
  auto running = platform::process_is_running(*process);
  if (!running || !*running) return fail(std::string(kEnded));
  return std::move(*process);
}

}  // namespace dovevid::browser
