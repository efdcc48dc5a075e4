#pragma once
// Runs one operation on the audit files under the process-wide audit lock (internal to the audit module).
#include <exception>
#include <expected>
#include <string>

#include "audit/audit_log.hpp"

namespace dovevid::audit {

inline constexpr std::string_view kAuditAbortedMessage = "审计日志操作异常中止";

// The lock is held for the whole operation, failures included. An exception that leaves the operation
// marks the lock broken for the rest of the run (the files may be half-handled); it never leaves here.
template <class F>
auto with_audit_lock(F&& body) -> decltype(body()) {
  using R = decltype(body());
  try {
    auto held = audit_lock().lock(kAuditLockMessage);
    if (!held) return R(std::unexpected<std::string>(held.error()));
    return body();
  } catch (...) {
    return R(std::unexpected<std::string>(std::string(kAuditAbortedMessage)));
  }
}

}  // namespace dovevid::audit
