/*
 * Imports proxies from text with one proxy per row, into the workspace's records and the
 * credential store. Each row is parsed and classed as invalid, skipped, updated or imported; a
 * preview only counts these, while a commit acts on them. The commit builds the preview again,
 * compares it with the expected one if given, changes credentials while keeping a journal, and
 * writes the records last, so that a failure can be rolled back. Reading, deciding and writing
 * belong under one hold of the metadata lock, which the entry points take.
 */
#include "proxies/proxy_import.hpp"

#include <cerrno>
#include <unordered_set>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "proxies/credential_recovery.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/profile_link.hpp"
#include "proxies/proxy_store.hpp"
#include "proxies/proxy_text.hpp"
#include "storage/data_root.hpp"

namespace dovevid::proxies {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
using access_control::AccessPermission;

namespace {

// The text without its leading and trailing Unicode white space, as a view (a row may hold a password, so it
// is never copied).
std::string_view trim_view(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    // `pos` moves past the decoded character, and `begin` follows only if it was white space. An
    // invalid sequence ends the trimming.
    auto c = decode_utf8(text, pos);
    if (!c || !is_unicode_whitespace(*c)) break;
    begin = pos;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    auto c = decode_utf8(text, pos);
    // Undecodable bytes are kept through to the end, so that the later checks see them and can
    // refuse the row.
    if (!c) {
      end = text.size();
      break;
    }
    // `end` always sits just after the last character that is not white space. For ` a b ` it goes
    // to 2, then 4, and with begin at 1 the result is `a b`.
    if (!is_unicode_whitespace(*c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

// Gives a port from 1 to 65535 or nothing. One leading plus sign and leading zeros are accepted:
// `+8080` gives 8080 and `080` gives 80, while `0`, `65536` and empty text give nothing.
std::optional<std::uint16_t> parse_import_port(std::string_view text) {
  text = trim_view(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Cannot overflow: the range check after each digit keeps value at 65535 or less before the
    // next multiplication.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535 && value > 0) {
      // Leading zeros never get here with a value; any value past the range is refused.
      return std::nullopt;
    }
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_canonical_uuid(std::string_view id) { return is_lower_uuid_text(id); }

// Taken over the content as passed in, before a byte order mark or line ends are removed, so any
// changed byte gives another digest.
std::string content_digest(std::string_view content) { return ascii_upper(sha256_lower_hex(content)); }

// One row's decision; `matched` is the stored record with the same endpoint, if any.
enum class RowKind { Invalid, Skipped, Updated, Imported };

struct RowDecision {
  // Invalid is the default, so decide can return early at any failed check.
  RowKind kind = RowKind::Invalid;
  ProxyImportCandidate candidate;
  std::string key;
};

// Classes rows one after another and remembers the endpoints it has accepted, so the result
// depends on row order and each pass needs a fresh instance. It keeps a pointer to the records,
// which must outlive it and stay unchanged.
class RowDecider {
 public:
  RowDecider(const std::vector<ProxyRecord>& records, std::string mode) : mode_(std::move(mode)) {
    // If two stored records share an endpoint, the later one overwrites the earlier and is the one
    // that gets matched.
    for (std::size_t i = 0; i < records.size(); ++i) index_[proxy_endpoint_key(records[i])] = i;
    records_ = &records;
  }
  RowDecision decide(std::string_view row) {
    RowDecision d;
    auto candidate = parse_proxy_import_row(row);
    if (!candidate) return d;
    d.candidate = *candidate;
    d.key = proxy_endpoint_key(candidate->host, candidate->port);
    const ProxyRecord* matched = find(d.key);
    // Comes before the endpoint is noted as seen, so a row with refused credentials does not block
    // a later, valid row for the same endpoint.
    if (!check_import_credential_rule(*candidate, mode_, matched)) return d;
    // insert reports false when the endpoint came up before: of two valid rows for one endpoint,
    // the first wins and the second is skipped.
    if (!seen_.insert(d.key).second) {
      d.kind = RowKind::Skipped;
      return d;
    }
    d.kind = matched ? RowKind::Updated : RowKind::Imported;
    return d;
  }
  const ProxyRecord* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &(*records_)[it->second];
  }
  // Gives the index instead of a pointer, so that a caller can change the same record in its own
  // copy of the list.
  std::optional<std::size_t> position(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }

 private:
  const std::vector<ProxyRecord>* records_;
  std::string mode_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_set<std::string> seen_;
};

struct PreparedImport {
  std::string provider;
  std::string mode;
  // Views into the content given to prepare, so that text must stay alive and unchanged while the
  // rows are in use.
  std::vector<std::string_view> rows;
};

Result<PreparedImport> prepare(std::string_view content, std::string_view provider, std::string_view mode) {
  PreparedImport p;
  p.provider = TRY(normalize_proxy_provider(provider));
  p.mode = TRY(parse_import_proxy_mode(mode));
  p.rows = TRY(parse_proxy_import_content(content));
  return p;
}

}  // namespace

Result<fs::path> resolve_workspace_without_app() {
  fs::path root = TRY(storage::locate_app_data_root_without_app());
  // The data directory is made sure of before the account's workspace is resolved beneath it.
  root = TRY(storage::ensure_app_data_dir(root));
  return cloud_account::resolve_account_workspace_root(root);
}

// The key names must match kFields in proxy_import_preview_from_json, which refuses unknown and
// missing ones.
Json proxy_import_preview_to_json(const ProxyImportPreview& p) {
  Json j = Json::object();
  j["formatVersion"] = p.format_version;
  j["appVersion"] = p.app_version;
  j["imported"] = p.imported;
  j["updated"] = p.updated;
  j["skipped"] = p.skipped;
  j["invalid"] = p.invalid;
  j["total"] = p.total;
  j["provider"] = p.provider;
  j["proxyMode"] = p.proxy_mode;
  j["contentSha256"] = p.content_sha256;
  return j;
}

// Accepts an object with exactly these ten members or an array of ten values in the order of
// kFields. Every failure returns the caller's `bad` text.
Result<ProxyImportPreview> proxy_import_preview_from_json(const Json& value, std::string_view bad) {
  static constexpr std::array<std::string_view, 10> kFields{"formatVersion", "appVersion", "imported", "updated",
                                                           "skipped", "invalid", "total", "provider",
                                                           "proxyMode", "contentSha256"};
  std::array<const Json*, 10> members{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto found = std::find(kFields.begin(), kFields.end(), it.key());
      if (found == kFields.end()) return fail(std::string(bad));
      // The position in kFields becomes the slot, so both forms are checked by the same code
      // below.
      members[found - kFields.begin()] = &it.value();
    }
  } else if (value.is_array() && value.size() == 10) {
    for (std::size_t i = 0; i < 10; ++i) members[i] = &value[i];
  } else {
    return fail(std::string(bad));
  }
  // A slot still null means that the object lacked that member.
  for (const Json* m : members)
    if (!m) return fail(std::string(bad));
  ProxyImportPreview p;
  // The range is tested before the cast to eight bits, which would otherwise turn 257 into 1.
  if (!members[0]->is_number_unsigned() || members[0]->get<std::uint64_t>() > 255) return fail(std::string(bad));
  p.format_version = static_cast<std::uint8_t>(members[0]->get<std::uint64_t>());
  // Same order as slots 2 to 6 of kFields; slot 2 + i belongs to counts[i].
  std::uint64_t* counts[] = {&p.imported, &p.updated, &p.skipped, &p.invalid, &p.total};
  for (int i = 0; i < 5; ++i) {
    if (!members[2 + i]->is_number_unsigned()) return fail(std::string(bad));
    *counts[i] = members[2 + i]->get<std::uint64_t>();
  }
  std::string* texts[] = {&p.app_version, &p.provider, &p.proxy_mode, &p.content_sha256};
  // The text fields are not adjacent in kFields, so their slots are listed in the order of
  // `texts`.
  const Json* text_members[] = {members[1], members[7], members[8], members[9]};
  for (int i = 0; i < 4; ++i) {
    if (!text_members[i]->is_string()) return fail(std::string(bad));
    *texts[i] = text_members[i]->get<std::string>();
  }
  return p;
}

Json proxy_import_result_to_json(const ProxyImportResult& r) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = kAppVersion;
  j["imported"] = r.imported;
  j["updated"] = r.updated;
  j["skipped"] = r.skipped;
  j["invalid"] = r.invalid;
  j["total"] = r.total;
  return j;
}

// Reads `host:port` or `host:port:user:password`. `example:8080:joe:a:b` gives user `joe` and
// password `a:b`, because only the first colon after the user name separates.
std::optional<ProxyImportCandidate> parse_proxy_import_row(std::string_view row) {
  row = trim_view(row);
  ProxyImportCandidate c;
  std::string_view rest;
  // A bracketed host may contain colons itself, so the search for separators starts after the
  // closing bracket, which a colon must follow directly.
  if (row.starts_with('[')) {
    std::size_t close = row.find(']');
    if (close == std::string_view::npos || close + 1 >= row.size() || row[close + 1] != ':') return std::nullopt;
    // The brackets stay part of the host.
    c.host = row.substr(0, close + 1);
    rest = row.substr(close + 2);
  } else {
    std::size_t colon = row.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    c.host = row.substr(0, colon);
    rest = row.substr(colon + 1);
  }
  std::size_t first = rest.find(':');
  // Without a further colon `first` is npos, and substr then takes all of the rest as the port.
  auto port = parse_import_port(rest.substr(0, first));
  if (!port) return std::nullopt;
  c.port = *port;
  if (first != std::string_view::npos) {
    std::string_view credentials = rest.substr(first + 1);
    std::size_t second = credentials.find(':');
    // A third field alone is refused: credentials come as a pair or not at all.
    if (second == std::string_view::npos) return std::nullopt;
    c.username = trim_view(credentials.substr(0, second));
    c.password = trim_view(credentials.substr(second + 1));
    if (c.username.empty() || c.username.size() > 256 || !is_valid_utf8(c.username) ||
        has_control_characters(c.username) || !is_valid_proxy_password_text(c.password))
      return std::nullopt;
    c.has_credentials = true;
  }
  if (!is_valid_proxy_host(c.host)) return std::nullopt;
  return c;
}

// Splits the text into rows that are views into it, copying nothing. The limits are inclusive:
// exactly 1048576 bytes, 1000 rows or 4096 bytes in a row still pass.
Result<std::vector<std::string_view>> parse_proxy_import_content(std::string_view text) {
  if (text.size() > 1048576) return fail("代理文件不能超过 1 MiB");
  if (text.find('\0') != std::string_view::npos) return fail("代理文件包含无效的空字符");
  // The byte order mark would otherwise become part of the first row's host.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return is dropped only as part of a CRLF line end.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Blank rows are left out: the page counts its non-empty rows against the limit as well.
    if (!trim_view(line).empty()) rows.push_back(line);
    // Handles a last line without a newline; going on would add 1 to npos, wrap to 0 and start
    // over.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (rows.size() > 1000) return fail("单次最多导入 1000 个代理");
  for (std::string_view row : rows)
    if (row.size() > 4096) return fail("代理文件存在超过 4096 字节的异常行");
  return rows;
}

Result<std::string> parse_import_proxy_mode(std::string_view text) {
  // Trimmed and lowered first, so ` HTTPS ` is accepted and returned as `https`.
  std::string mode = ascii_lower(trim_view(text));
  if (mode == "http" || mode == "https" || mode == "socks5") return mode;
  return fail("导入代理类型必须为 HTTP、HTTPS 或 SOCKS5");
}

Status check_import_credential_rule(const ProxyImportCandidate& c, std::string_view import_mode,
                                    const ProxyRecord* matched) {
  if (!c.has_credentials) return ok();
  // A matched record keeps its own mode during an update, so that mode's rules apply. A user name
  // with a colon passes for a stored socks5 proxy even when the import mode is http.
  TRY(validate_proxy_credential(matched ? std::string_view(matched->proxy_mode) : import_mode, c.username, c.password));
  // An entry is stored under the record's id. One whose id is not a lower-case UUID gets no new
  // entry, but if it already has authentication its credential may be replaced.
  if (matched && !matched->has_authentication && !is_canonical_uuid(matched->id))
    return fail("旧版代理标识不能安全创建新的系统凭据；请删除该无认证记录后重新导入");
  return ok();
}

// Counts what a commit would do with this content, without changing any record or credential.
Result<ProxyImportPlan> build_proxy_import_preview(const std::vector<ProxyRecord>& records, std::string_view content,
                                                   std::string_view provider, std::string_view mode) {
  PreparedImport prepared = TRY(prepare(content, provider, mode));
  ProxyImportPlan plan;
  ProxyImportPreview& p = plan.preview;
  p.app_version = std::string(kAppVersion);
  p.provider = prepared.provider;
  p.proxy_mode = prepared.mode;
  p.content_sha256 = content_digest(content);
  p.total = prepared.rows.size();
  RowDecider decider(records, prepared.mode);
  for (std::string_view row : prepared.rows) {
    RowDecision d = decider.decide(row);
    switch (d.kind) {
      case RowKind::Invalid: ++p.invalid; break;
      case RowKind::Skipped: ++p.skipped; break;
      case RowKind::Updated:
        ++p.updated;
        // Counts only entries that do not exist yet; replacing a stored credential creates none.
        // find cannot give null here, because Updated means a record matched.
        if (d.candidate.has_credentials && !decider.find(d.key)->has_authentication) ++plan.credentials_created;
        break;
      case RowKind::Imported:
        ++p.imported;
        if (d.candidate.has_credentials) ++plan.credentials_created;
        break;
    }
  }
  return plan;
}

// The caller must hold the metadata lock: the records are read at the start and written back whole
// at the end, so a change made in between would be lost.
Result<ProxyImportResult> commit_proxy_import_records(const fs::path& workspace, std::string_view content,
                                                      std::string_view provider, std::string_view mode,
                                                      const std::optional<ProxyImportPreview>& expected) {
  PreparedImport prepared = TRY(prepare(content, provider, mode));
  const std::vector<ProxyRecord> stored = TRY(read_proxy_store(workspace));
  ProxyImportPlan plan = TRY(build_proxy_import_preview(stored, content, prepared.provider, prepared.mode));
  // The preview includes the content digest, provider, mode and counts, so a difference in any of
  // them stops the commit before anything is changed.
  if (expected && !(*expected == plan.preview)) return fail("代理文件或代理库在预览后发生变化，请重新预览");
  TRY(check_proxy_credential_cleanup_capacity(workspace, plan.credentials_created));

  // Changes go into a copy, while `stored` stays as the decider's fixed reference. New records are
  // only appended, so the decider's positions fit both lists.
  std::vector<ProxyRecord> records = stored;
  std::vector<CredentialJournalEntry> journal;
  std::unordered_map<std::string, std::size_t> added;  // endpoint keys of new records
  RowDecider decider(stored, prepared.mode);
  const std::string now = format_rfc3339(proxy_now());
  // Every failure from here on must go through this, since credentials may already have changed;
  // it hands the journal over for rollback.
  auto abort = [&](std::string message) -> Result<ProxyImportResult> {
    return fail(rollback_proxy_credentials(message, workspace, journal));
  };
  for (std::string_view row : prepared.rows) {
    // Same rows, records and mode as in the preview, so each row gets the same decision again.
    RowDecision d = decider.decide(row);
    if (d.kind == RowKind::Invalid || d.kind == RowKind::Skipped) continue;
    const ProxyImportCandidate& c = d.candidate;
    if (d.kind == RowKind::Updated) {
      ProxyRecord& r = records[*decider.position(d.key)];
      // With credentials on neither side, the credential store is not touched.
      if (r.has_authentication || c.has_credentials) {
        std::optional<ProxyCredential> previous;
        if (r.has_authentication) {
          // The old credential is read before it is overwritten; if that fails the import stops,
          // since there would be nothing to restore.
          auto read = read_proxy_credential(r.id);
          if (!read) return abort(read.error());
          previous = std::move(*read);
        }
        // A row without credentials removes those of a matched record: the row replaces the
        // authentication, it does not add to it.
        Status changed = c.has_credentials ? store_proxy_credential(r.id, c.username, c.password)
                                           : delete_proxy_credential(r.id);
        if (!changed) return abort(changed.error());
        // Noted only after the change succeeded, so the journal lists just what has to be undone.
        journal.push_back(CredentialJournalEntry{r.id, std::move(previous)});
        r.has_authentication = c.has_credentials;
      }
      // Earlier check results may not hold for the new credentials, so they are cleared. Id, name,
      // provider, mode and creation time stay.
      r.status = "unchecked";
      r.exit_ip.reset();
      r.latency_ms.reset();
      r.last_checked_at.reset();
      r.last_check_transport.reset();
      r.error_message.reset();
      r.country.clear();
      r.region.clear();
      r.city.clear();
      r.recent_checks.clear();
      r.updated_at = now;
      continue;
    }
    ProxyRecord r;
    // The id comes first because the credential is stored under it.
    r.id = new_uuid_v4();
    if (c.has_credentials) {
      if (auto stored_credential = store_proxy_credential(r.id, c.username, c.password); !stored_credential)
        return abort(stored_credential.error());
      // An empty previous value marks the entry as new, with no earlier credential to put back.
      journal.push_back(CredentialJournalEntry{r.id, std::nullopt});
    }
    // Numbered by position in the list and padded to two digits: with four records present, the
    // next name ends in 05.
    r.name = fmt::format("{} {:02}", prepared.provider, records.size() + 1);
    r.provider = prepared.provider;
    r.proxy_mode = prepared.mode;
    r.host = std::string(c.host);
    r.port = c.port;
    r.has_authentication = c.has_credentials;
    r.status = "unchecked";
    r.created_at = now;
    r.updated_at = now;
    records.push_back(std::move(r));
  }
  // The records are written once, after all credential changes. If this fails, the old records
  // remain and the credentials are rolled back to match them.
  if (auto written = write_proxy_store(workspace, records); !written) return abort(written.error());
  journal.clear();
  const ProxyImportPreview& p = plan.preview;
  // Filled by position, so the order here must follow the fields of ProxyImportResult.
  return ProxyImportResult{p.imported, p.updated, p.skipped, p.invalid, p.total};
}

Result<ProxyImportPreview> preview_proxy_import_records(const fs::path& workspace, std::string_view content,
                                                        std::string_view provider, std::string_view mode) {
  auto guard = TRY(lock_proxy_metadata());
  auto records = TRY(read_proxy_store(workspace));
  ProxyImportPlan plan = TRY(build_proxy_import_preview(records, content, provider, mode));
  // The commit runs the same check, so a lack of room shows up at the preview already.
  TRY(check_proxy_credential_cleanup_capacity(workspace, plan.credentials_created));
  return plan.preview;
}

Result<ProxyImportResult> commit_proxy_import_locked(const fs::path& workspace, std::string_view content,
                                                     std::string_view provider, std::string_view mode,
                                                     const std::optional<ProxyImportPreview>& expected) {
  // Held until the commit returns, so the comparison with `expected` and the final write see the
  // same records.
  auto guard = TRY(lock_proxy_metadata());
  return commit_proxy_import_records(workspace, content, provider, mode, expected);
}

Result<ProxyImportPreview> preview_proxy_import(command::AppContext& app, std::string_view content,
                                                std::optional<std::string> provider, std::optional<std::string> mode) {
  // The permission is checked before the workspace is resolved or any record is read.
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  fs::path workspace = TRY(cloud_account::resolve_workspace_dir());
  return preview_proxy_import_records(workspace, content, provider.value_or(std::string(kDefaultImportProvider)),
                                      mode.value_or(std::string(kDefaultImportMode)));
}

Result<ProxyImportResult> commit_proxy_import(command::AppContext& app, std::string_view content,
                                              std::optional<std::string> provider, std::optional<std::string> mode,
                                              const ProxyImportPreview& expected) {
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  fs::path workspace = TRY(cloud_account::resolve_workspace_dir());
  // Taken before the metadata lock. Code that needs both should keep this order, since taking them
  // in opposite orders can deadlock.
  auto profile_lock = TRY(acquire_profile_operation_lock(app));
  auto guard = TRY(lock_proxy_metadata());
  auto result = commit_proxy_import_records(workspace, content, provider.value_or(std::string(kDefaultImportProvider)),
                                            mode.value_or(std::string(kDefaultImportMode)), expected);
  // The audit entry carries only counts or a fixed text, never row contents. Its own result is
  // ignored, so a failed audit write does not turn a finished import into an error.
  if (result)
    (void)audit::append_audit_event("desktop", "import-proxy-pool", std::nullopt, true,
                                    fmt::format("代理导入：新增 {}，更新 {}，跳过 {}，无效 {}", result->imported,
                                                result->updated, result->skipped, result->invalid));
  else
    (void)audit::append_audit_event("desktop", "import-proxy-pool", std::nullopt, false, "代理导入失败或回滚需要处理");
  return result;
}

Result<ProxyImportResult> import_proxy_file(const fs::path& path) {
  // One byte past the limit is enough to tell an oversized file; it is never read whole.
  auto read = pf::read_regular_file_bounded(path, 1048576 + 1);
  if (!read) {
    // Kinds without an error number of their own get a fitting errno, so each message ends in a
    // system error text.
    switch (read.error().kind) {
      case pf::ReadFailureKind::TooLarge: return fail("代理文件不能超过 1 MiB");
      case pf::ReadFailureKind::NotFound: return fail(with_os_error("无法读取代理文件：{}", ENOENT));
      case pf::ReadFailureKind::Link: return fail(with_os_error("无法读取代理文件：{}", ELOOP));
      case pf::ReadFailureKind::NotRegular: return fail(with_os_error("无法读取代理文件：{}", EINVAL));
      case pf::ReadFailureKind::Changed: return fail(with_os_error("无法读取代理文件：{}", EAGAIN));
      case pf::ReadFailureKind::Io: break;
    }
    // A missing error number becomes EIO, since 0 would read as success.
    return fail(with_os_error("无法读取代理文件：{}", read.error().error_number ? read.error().error_number : EIO));
  }
  std::string& text = read->bytes;
  // Wipes the file's text on every return below. It is declared after `read` and so destroyed
  // before it, and the rows that point into the text are finished with by then.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe_string(text); }
  } wipe{text};
  if (!is_valid_utf8(text)) return fail("无法读取代理文件：内容不是有效的 UTF-8 文本");
  fs::path workspace = TRY(resolve_workspace_without_app());
  auto guard = TRY(lock_proxy_metadata());
  // No preview came before this import, so there is none to compare with.
  return commit_proxy_import_records(workspace, text, kDefaultImportProvider, kDefaultImportMode, std::nullopt);
}

}  // namespace dovevid::proxies
