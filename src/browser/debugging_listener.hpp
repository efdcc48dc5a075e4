#pragma once
// Who owns a browser's loopback debugging port: the single process of our user that listens on 127.0.0.1
// (or, without one, ::1 or ::ffff:127.0.0.1) at that port, found through the socket's inode among the
// descriptors of the browser's tree. The owner must be the launched browser or a later process of the same
// executable, and it must run inside the browser's kill-on-close job (moved in when needed, after its identity
// was read again).
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "browser/managed_browser.hpp"

namespace dovevid::browser {

// `candidates`: the processes whose descriptors are searched (the browser's tree); empty searches every
// process of our user.
Result<ProcessIdentity> read_tcp_listen_table(std::uint16_t port, const std::vector<std::uint32_t>& candidates = {});
Result<ProcessIdentity> verify_cdp_listener_in_job(ManagedBrowser& browser, std::uint16_t port,
                                                   std::chrono::milliseconds wait);
Result<ProcessIdentity> await_cdp_listener_in_job(ManagedBrowser& browser, std::uint16_t port,
                                                  std::chrono::nanoseconds wait);
Result<ProcessIdentity> adopt_fixture_cdp_listener(ManagedBrowser& browser, std::uint16_t port);

}  // namespace dovevid::browser
