#pragma once
// Bulk import: up to 500 profiles from pasted CSV, TSV or JSON text. The preview parses the text and judges
// every row against the stored profiles and the proxies the rows name; its token is the digest of what it saw,
// so nothing is kept between the phases. The commit parses the same text again under the same two locks, goes
// on only with the same token and no invalid row, creates the profiles with their folders, reads them back and
// records the import.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "command/command.hpp"
#include "profiles/import_rows.hpp"
#include "profiles/profile_record.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::profiles {

inline constexpr std::size_t kBulkImportMaxBytes = 2097152;
inline constexpr std::size_t kBulkImportMaxRows = 500;
inline constexpr std::size_t kBulkImportProfileLimit = 5000;
inline constexpr std::string_view kImportedProfileColor = "#216e5c";

using ImportProxyMap = std::map<std::string, proxies::ProxyRecord, std::less<>>;
// Each distinct proxy id a row names -> whether that proxy exists and needs no credential or has one stored.
using ImportCredentialState = std::map<std::string, bool, std::less<>>;

// ----- Content -----
// One CSV or TSV line into trimmed cells; "CSV 引号未闭合" for a quote left open.
Result<std::vector<std::string>> split_import_line(std::string_view line, char delimiter);
// The whole content in its format into 1 to 500 rows, or the first message.
Result<std::vector<BulkImportInput>> parse_bulk_import_content(std::string_view content, std::string_view format);

// ----- Checks shared by the preview and the commit -----
Status validate_bulk_import_request(std::string_view request_id, std::size_t content_bytes, std::string_view format,
                                    std::uint64_t expected_content_bytes);
// Reads the credential store for every proxy with authentication that a row names; a store that cannot be
// read fails the whole call.
Result<ImportCredentialState> read_import_proxy_credential_state(const std::vector<BulkImportInput>& rows,
                                                                 const ImportProxyMap& proxies);
inline Result<ImportCredentialState> bulk_import_proxy_credential_readiness(const std::vector<BulkImportInput>& rows,
                                                                            const ImportProxyMap& proxies) {
  return read_import_proxy_credential_state(rows, proxies);
}
// One row's verdict before the duplicate-name rule: the row rules, then the named proxy's credential and
// readiness.
std::optional<std::string> check_bulk_import_row_proxy(const BulkImportInput& row,
                                                       const std::set<std::string>& existing_names,
                                                       const std::set<std::string>& proxy_ids,
                                                       const ImportCredentialState& credentials,
                                                       const std::map<std::string, std::string, std::less<>>& blockers);
struct ImportPreviewRows {
  Json rows = Json::array();
  std::uint64_t valid = 0;
  std::uint64_t duplicateNames = 0;
};
ImportPreviewRows build_bulk_import_preview_rows(const std::vector<BulkImportInput>& rows,
                                                 const std::set<std::string>& existing_names,
                                                 const std::set<std::string>& proxy_ids,
                                                 const ImportCredentialState& credentials,
                                                 const std::map<std::string, std::string, std::less<>>& blockers);
Status check_bulk_import_preview_token(std::string_view recomputed, std::string_view presented);

// The plan record the pages get (its token leaves out the request id and the time).
Result<Json> build_bulk_import_plan(const std::vector<BrowserProfile>& profiles, const std::vector<BulkImportInput>& rows,
                                    std::string_view content_sha256, std::string_view format,
                                    std::string_view request_id, const ImportProxyMap& proxies,
                                    const ImportCredentialState& credentials);

// ----- Creation -----
struct ImportedProfiles {
  std::vector<std::string> ids;               // in row order
  std::vector<BrowserProfile> profiles;       // as read back after the write
};
// The caller holds both locks. A folder or write that fails takes the batch's folders away again; a check after
// the write keeps everything written.
Result<ImportedProfiles> create_imported_profiles(const std::filesystem::path& workspace,
                                                  std::vector<BrowserProfile> profiles,
                                                  const std::vector<BulkImportInput>& rows,
                                                  const ImportProxyMap& proxies);
// Tests fix the ids of new profiles (none: random version-4 UUIDs again).
void set_import_profile_id_source_for_tests(std::string (*source)());

// ----- Commands -----
struct BulkImportCommitAuthorization {
  std::string requestId;
  std::uint64_t expectedContentBytes = 0;
  std::uint64_t expectedRowCount = 0;
  std::string expectedPreviewToken;
};
const record::TypeRef& bulk_import_authorization_type();

Result<Json> preview_bulk_profile_import(command::AppContext& app, std::string_view content, std::string_view format,
                                         std::string_view request_id, std::uint64_t expected_content_bytes);
Result<Json> commit_bulk_profile_import(command::AppContext& app, std::string_view content, std::string_view format,
                                        const BulkImportCommitAuthorization& authorization);

Result<Json> cmd_preview_bulk_profile_import(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_bulk_profile_import(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 2> kBulkImportCommands{{
    {"preview_bulk_profile_import", command::Execution::Synchronous, &cmd_preview_bulk_profile_import},
    {"commit_bulk_profile_import", command::Execution::Synchronous, &cmd_commit_bulk_profile_import},
}};

}  // namespace dovevid::profiles
