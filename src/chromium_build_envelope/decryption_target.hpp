#pragma once
// The target root of a decryption: it is laid out exactly as a transfer root (lock, intent, target tree, partial
// tree, completion receipt and its staging file, failed trees), so the transfer checks of the build pipeline
// judge what a decryption wrote. Listing and classifying it, the closed-world inventory, the transfer receipt
// checked against the decryption intent and committed without replacing anything, and the re-check of the
// source envelope against what was authenticated.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chromium_build/transfer_records.hpp"
#include "chromium_build_envelope/envelope_records.hpp"

namespace dovevid::chromium_build {
class HeldRoot;
}

namespace dovevid::chromium_build_envelope {

// The decryption writes the transfer root's own names.
inline constexpr std::string_view kDecryptionLockName = chromium_build::kTransferLockName;
inline constexpr std::string_view kDecryptionFailedPrefix = chromium_build::kTransferFailedPrefix;
inline constexpr std::uint64_t kDecryptionFailedTreeLimit = chromium_build::kTransferFailedTreeLimit;

struct AuthenticatedEnvelope;  // envelope_decryption_preflight.hpp

// The target root's entry names in byte order: at most 512, each a portable name of at most 1024 bytes.
Result<std::set<std::string>> list_decryption_target_entries(const std::filesystem::path& target_root);

struct DecryptionTargetState {
  std::uint64_t failed_tree_count = 0;
  bool target_state_recognized = false;
  bool existing_lock_present = false;
  bool active_intent_present = false;
  bool recoverable_state_present = false;
  bool recovery_ready = false;
  bool existing_completed_transfer_reusable = false;
  bool operator==(const DecryptionTargetState&) const = default;
};

// What a decryption left in the target root, judged against this run's intent. A name outside the controlled
// names and failed trees is no failure: the state is then not recognised (all false, no failed tree counted).
// `listing` is the one `list_decryption_target_entries` took. Only reads.
Result<DecryptionTargetState> classify_decryption_target(const std::filesystem::path& target_root,
                                                         const std::set<std::string>& listing,
                                                         const DecryptionIntent& intent, bool capacity_ready);

// Every entry known and of its kind (the intent's target and partial trees and failed trees directories, the
// rest plain files, none a link); the number of failed trees (at most 8).
Result<std::uint64_t> inventory_decryption_target_root(const std::filesystem::path& target_root,
                                                       const DecryptionIntent& intent);

struct DecryptedTransferReceipt {
  chromium_build::ChromiumAutoninjaBackupTransferCompletionReceipt receipt;
  // The transfer intent a transfer into this root would have had, with the receipt's own confirmation.
  chromium_build::ChromiumAutoninjaBackupTransferIntent transfer_intent;
};
// A transfer completion receipt (staged or committed) read, hashed and checked against the decryption intent:
// its bytes must be the pinned receipt's.
Result<DecryptedTransferReceipt> check_decrypted_transfer_receipt(const std::filesystem::path& receipt_path,
                                                                  const DecryptionIntent& intent);

// The 18-field transfer intent of the decryption intent's pins, counts and names, with `confirmation`.
chromium_build::ChromiumAutoninjaBackupTransferIntent transfer_intent_for_decryption(const DecryptionIntent& intent,
                                                                                     std::string_view confirmation);

// The staged receipt checked, renamed onto the absent receipt name without replacing (renameat2 through the
// parent's descriptor), checked again; the transfer intent of the committed receipt. A failure after the rename
// leaves the receipt committed. Both paths must lie in one folder.
Result<chromium_build::ChromiumAutoninjaBackupTransferIntent> commit_decrypted_transfer_receipt(
    const std::filesystem::path& staging_path, const std::filesystem::path& receipt_path,
    const DecryptionIntent& intent);
// The same in a target root the caller holds (names directly in it).
Result<chromium_build::ChromiumAutoninjaBackupTransferIntent> commit_decrypted_transfer_receipt(
    const chromium_build::HeldRoot& target_root, const std::string& staging_name, const std::string& receipt_name,
    const DecryptionIntent& intent);

// The envelope root's listing and canonical key and the envelope file's size and digest are still those that
// `authorize_envelope_for_decryption` captured.
Status verify_source_envelope_unchanged(const std::filesystem::path& envelope_root,
                                        const AuthenticatedEnvelope& envelope);

}  // namespace dovevid::chromium_build_envelope
