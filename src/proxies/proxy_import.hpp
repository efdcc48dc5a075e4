#pragma once
// Bringing proxies into the library: a preview that counts what an import would do, and a commit that does
// it only while the preview still holds, writing credentials first and rolling them back when the library
// cannot be written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::proxies {

inline constexpr std::string_view kDefaultImportProvider = "代理服务";
inline constexpr std::string_view kDefaultImportMode = "http";

struct ProxyImportPreview {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::uint64_t imported = 0, updated = 0, skipped = 0, invalid = 0, total = 0;
  std::string provider;
  std::string proxy_mode;
  std::string content_sha256;
  bool operator==(const ProxyImportPreview&) const = default;
};
Json proxy_import_preview_to_json(const ProxyImportPreview& preview);
// The `expected` argument: an object with exactly the ten members, or the array of the ten values.
Result<ProxyImportPreview> proxy_import_preview_from_json(const Json& value, std::string_view bad_argument);

struct ProxyImportResult {
  std::uint64_t imported = 0, updated = 0, skipped = 0, invalid = 0, total = 0;
};
Json proxy_import_result_to_json(const ProxyImportResult& result);

// One row of an import: host ":" port, or host ":" port ":" user ":" password (views into the row).
struct ProxyImportCandidate {
  std::string_view host;
  std::uint16_t port = 0;
  std::string_view username;
  std::string_view password;
  bool has_credentials = false;
};
std::optional<ProxyImportCandidate> parse_proxy_import_row(std::string_view row);
// The non-blank rows of an import text, with its size, NUL, row-count and row-length rules.
Result<std::vector<std::string_view>> parse_proxy_import_content(std::string_view text);
Result<std::string> parse_import_proxy_mode(std::string_view text);
Status check_import_credential_rule(const ProxyImportCandidate& candidate, std::string_view import_mode,
                                    const ProxyRecord* matched);

struct ProxyImportPlan {
  ProxyImportPreview preview;
  std::uint64_t credentials_created = 0;
};
Result<ProxyImportPlan> build_proxy_import_preview(const std::vector<ProxyRecord>& records, std::string_view content,
                                                   std::string_view provider, std::string_view proxy_mode);

// Under lock_proxy_metadata.
Result<ProxyImportResult> commit_proxy_import_records(const std::filesystem::path& workspace, std::string_view content,
                                                      std::string_view provider, std::string_view proxy_mode,
                                                      const std::optional<ProxyImportPreview>& expected);
// These take lock_proxy_metadata themselves.
Result<ProxyImportPreview> preview_proxy_import_records(const std::filesystem::path& workspace, std::string_view content,
                                                        std::string_view provider, std::string_view proxy_mode);
Result<ProxyImportResult> commit_proxy_import_locked(const std::filesystem::path& workspace, std::string_view content,
                                                     std::string_view provider, std::string_view proxy_mode,
                                                     const std::optional<ProxyImportPreview>& expected);

// The page commands' bodies.
Result<ProxyImportPreview> preview_proxy_import(command::AppContext& app, std::string_view content,
                                                std::optional<std::string> provider, std::optional<std::string> mode);
Result<ProxyImportResult> commit_proxy_import(command::AppContext& app, std::string_view content,
                                              std::optional<std::string> provider, std::optional<std::string> mode,
                                              const ProxyImportPreview& expected);

// The command-line import of a proxy-list file: provider "代理服务", type "http", no preview.
Result<ProxyImportResult> import_proxy_file(const std::filesystem::path& path);

// The account workspace of a command-line mode (no application handle).
Result<std::filesystem::path> resolve_workspace_without_app();

}  // namespace dovevid::proxies
