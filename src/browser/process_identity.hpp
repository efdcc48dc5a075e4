#pragma once
// Who a remembered browser process is. Process ids are reused, so wherever a browser is remembered (running
// entries and their leases, automation leases, stop evidence, the launcher's own record) its identity is kept:
// the id, the creation time and the executable. Before anything acts on a remembered process, the live process
// under that id is read again and must match.
//
// On Linux `creationTime` is the value platform/process.hpp defines (boot mix over the start ticks) and
// executables are compared byte for byte, as the kernel reports them.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"

namespace dovevid::browser {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t creationTime = 0;
  std::string executable;
  // The full ordering used to sort and deduplicate lists: pid, then creation time, then the executable's bytes.
  friend std::strong_ordering operator<=>(const ProcessIdentity&, const ProcessIdentity&) = default;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// {"pid":…,"creationTime":…,"executable":…}, in that order.
Json to_json(const ProcessIdentity& identity);
// Exactly those three members in that order, each of its type and range; `message` otherwise (the embedding
// document's own text).
Result<ProcessIdentity> process_identity_from_json(const Json& value, std::string_view message);

Result<ProcessIdentity> read_process_identity(std::uint32_t pid);
// The identity of a process the caller holds; the handle stays the caller's.
Result<ProcessIdentity> fill_process_identity(const platform::ProcessHandle& process);

// The file names of the browsers we launch: "chrome", "chromium" or "msedge", exactly (Linux names are
// case-sensitive).
bool is_browser_image_name(std::string_view file_name);
// Same creation time, same executable, and that executable is a browser.
bool is_same_browser_process(const ProcessIdentity& live, const ProcessIdentity& stored);
// Same executable, a browser, created no earlier than the reference: a child or successor of that browser.
bool is_same_or_later_browser_process(const ProcessIdentity& candidate, const ProcessIdentity& reference);
// The process under the stored id still runs and is the same browser process.
bool process_identity_matches(const ProcessIdentity& stored);

enum class IdentityProbe {
  Gone,           // ended, or the id now belongs to another process
  Alive,          // the same process still runs
  Indeterminate,  // the system would not say; callers refuse rather than assume it ended
};
// No browser-name rule here: any remembered process can be probed.
IdentityProbe probe_process_identity(const ProcessIdentity& identity);

// The browser process held open through a pidfd after its identity was verified, for a window operation.
// Unlike a Windows handle, a pidfd does not keep the id reserved once the process has been reaped; what it
// guarantees is that process_is_running() on it tells whether this very process still runs, so callers check
// it again after they acted on something found by the id.
Result<platform::ProcessHandle> open_verified_browser_process(const ProcessIdentity& identity);

}  // namespace dovevid::browser
