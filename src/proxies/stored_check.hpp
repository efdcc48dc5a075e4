#pragma once
// The single checks of the pages: one stored proxy checked and written back only while its record is still
// the one that was checked, and the check of a profile form's proxy settings (stored, manual or direct).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_draft.hpp"
#include "proxies/exit_lookup.hpp"
#include "proxies/proxy_library.hpp"

namespace dovevid::proxies {

struct StoredCheckExpectation {
  std::string updated_at;
  std::uint64_t proxy_total = 0;
};
struct StoredCheckOutcome {
  ProxyStoreWriteReceipt receipt;
  std::optional<ExitIpLookup> lookup;
};
Result<StoredCheckOutcome> check_proxy_record_and_store(command::AppContext& app, std::string_view id,
                                                        const std::optional<StoredCheckExpectation>& expected);

// Runs between the network check and the write-back (tests edit the store there).
void set_stored_check_hook_for_tests(std::function<void()> hook);

Result<Json> check_proxy_record(command::AppContext& app, std::string_view id, std::string_view expected_updated_at,
                                std::uint64_t expected_total);
Result<Json> check_proxy(command::AppContext& app, const profiles::ProfileDraft& draft,
                         const std::optional<std::string>& profile_id, std::string_view request_id);

}  // namespace dovevid::proxies
