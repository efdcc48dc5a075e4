#pragma once
// The account's hash-chained audit log, operations.jsonl: the record of what happened.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "audit/audit_format.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"

namespace dovevid::audit {

// Appends one event to the log of the current account workspace (the roots are resolved here). The message
// is redacted of secret-looking text before it is stored. On any failure nothing is appended.
Status append_audit_event(std::string_view actor, std::string_view action, std::optional<std::string_view> target,
                          bool success, std::string_view message);

// Told after every event appended, outside the audit lock, on the appending thread: the window uses it to
// let an open audit list read again. One observer for the process; nullptr removes it.
void set_audit_append_observer(std::function<void()> observer);

// Start-up: settles the files and opens a new chain with its start record when there is none. True when
// the start record was written. The shell goes on whatever this returns.
Result<bool> initialize_audit_log();

inline constexpr std::string_view kAuditLockMessage = "审计日志锁定失败";

// The one lock of the process around every read-modify-write and every locked read of the audit files.
GuardedLock& audit_lock();

// The steps below work on one root and take no lock; the self-test uses them on its own folder.

// Takes older unchained files over into the legacy archive and repairs a rotation cut short.
Status prepare_audit_log_files(const std::filesystem::path& root);
// Chains, hashes, verifies and durably stores one event, rotating the current file when it is full. Without a
// cache everything is verified in full; with one, files whose bytes the cache verified or wrote are trusted
// and what is written is remembered (the caller drops the cache when this fails).
Status write_audit_record(const std::filesystem::path& root, const AuditEvent& event,
                          VerifiedChainCache* cache = nullptr);
// Writes the chain start record when neither chain file holds a record; true when it did.
Result<bool> write_audit_chain_start(const std::filesystem::path& root, VerifiedChainCache* cache = nullptr);

std::vector<AuditEvent> dedupe_audit_events_by_id(const std::vector<AuditEvent>& events);
Result<std::string> serialize_legacy_audit_archive(const std::vector<AuditEvent>& events);

}  // namespace dovevid::audit
