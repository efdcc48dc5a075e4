#pragma once
// The single-profile changes of the pages (create, edit, copy, the two flags) and the credential journal that
// puts the keyring back when a save fails. These sit above the proxy library and the kernel store, which both
// build on the profile records, so they form their own library.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_draft.hpp"
#include "profiles/profile_record.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::profiles {

// ----- Credential journal and roll-back -----

// One change to the keyring: the password the entry held before it (none: the operation created the entry).
struct CredentialRollbackEntry {
  std::string profileId;
  std::optional<ProfileSecret> previous;
};
using CredentialJournal = std::vector<CredentialRollbackEntry>;

// Raises the credential recovery alert by n and gives the message with its severe note.
std::string record_credential_rollback_failure(const std::filesystem::path& dir, std::string_view message,
                                               std::uint64_t n);
// After a failed save whose fresh entry could not be removed: queues the id and raises the alert.
std::string queue_credential_cleanup(const std::filesystem::path& dir, std::string_view profile_id,
                                     std::string_view message);
// Undoes the journal newest first; the message, extended when something could not be put back. The journal's
// passwords are wiped.
std::string cleanup_profile_credentials(const std::filesystem::path& dir, std::string_view message,
                                        CredentialJournal& journal);
// Removes the stored password of each id and returns what was removed; on a failure, puts back what it had
// removed and gives the message.
Result<CredentialJournal> remove_profile_credentials(const std::filesystem::path& dir,
                                                     const std::vector<std::string>& ids);

// ----- Bound proxies -----

Result<proxies::ProxyRecord> find_proxy_record(const std::filesystem::path& workspace, std::string_view proxy_id);
// May this proxy take on `additional` more profiles? The proxy checks install the real rules; until they do,
// every binding is refused.
using ProxyLaunchReadinessCheck = std::function<Status(const proxies::ProxyRecord&, std::uint64_t)>;
void install_proxy_launch_readiness_check(ProxyLaunchReadinessCheck check);
Status check_proxy_launch_readiness(const proxies::ProxyRecord& record, std::uint64_t additional);

// ----- Commands' bodies (each answers a ProfileMutationReceipt) -----

Result<Json> create_profile(command::AppContext& app, const ProfileDraft& draft,
                            const std::optional<std::string>& kernel_slot);
Result<Json> update_profile(command::AppContext& app, std::string_view id, const ProfileDraft& draft);
Result<Json> duplicate_profile(command::AppContext& app, std::string_view id);

Result<Json> list_profiles(command::AppContext& app);
Result<Json> set_profile_favorite(command::AppContext& app, std::string_view id, bool favorite);
Result<Json> set_profile_launch_paused(command::AppContext& app, std::string_view id, bool launch_paused);

}  // namespace dovevid::profiles
