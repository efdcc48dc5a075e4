#pragma once
// The account's hash-chained audit log, operations.jsonl: the record of what happened.
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::audit {

// Appends one event to the log of the current account workspace (the roots are resolved here). The message
// is redacted of secret-looking text before it is stored. On any failure nothing is appended.
Status append_audit_event(std::string_view actor, std::string_view action, std::optional<std::string_view> target,
                          bool success, std::string_view message);

}  // namespace dovevid::audit
