/*
 * Two command handlers lead into one shared path: the request is checked, the permission asked
 * for, the text parsed into rows, and load_state gathers profiles, proxies and credential flags
 * while two locks are held. build_bulk_import_plan judges the rows against that state and hashes
 * the result into the preview token. The commit rebuilds the plan and compares tokens before
 * create_imported_profiles makes folders and then writes the profile store. The order matters:
 * folders exist before the store names them, and they are removed after a failure only while the
 * store is known not to name them.
 */
#include "profiles/bulk_import.hpp"

#include <algorithm>
#include <mutex>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "platform/tree.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "proxies/availability.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_store.hpp"

namespace dovevid::profiles {
namespace fs = std::filesystem;

namespace {

using Blockers = std::map<std::string, std::string, std::less<>>;

// A bad header line returns this text as it is; for a data row the reader puts the line number in
// front, as in "第 2 行：CSV 引号未闭合".
constexpr std::string_view kUnclosedQuote = "CSV 引号未闭合";
// The 500 is written out, so this text has to change together with kBulkImportMaxRows.
constexpr std::string_view kRowCountMessage = "单次批量导入需为 1—500 个环境";
// Shared by the plan and the creation step. The 5000 is written out here too and has to follow
// kBulkImportProfileLimit.
constexpr std::string_view kLimitMessage = "批量导入后将超过 5000 个环境的安全上限";
constexpr std::string_view kStateChanged = "环境或代理状态在确认前发生变化，请重新预览";

// Guards the source pointer below, which is process-wide and can be swapped while ids are being
// made.
std::mutex g_id_mutex;
std::string (*g_id_source)() = nullptr;

// The lock is held while the source runs, so a source must not call the setter or this function:
// std::mutex is not recursive.
std::string next_profile_id() {
  std::lock_guard lock(g_id_mutex);
  return g_id_source ? g_id_source() : new_uuid_v4();
}

// In the 8-4-4-4-12 layout index 14 is the version digit: 8 + 1 + 4 + 1 characters stand before
// it. The shape test has to come first, because the index relies on the length it establishes. The
// variant digit is not looked at here.
bool is_canonical_v4(std::string_view text) { return is_lower_uuid_text(text) && text[14] == '4'; }

// Control characters dropped, then the first `limit` code points kept: what the preview shows of a row.
std::string display_form(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size() && kept < limit;) {
    const std::size_t start = pos;
    auto c = decode_utf8(text, pos);
    // Decoding moves pos past the character. On malformed input the position is set to one byte
    // after start, so the loop gets on and a valid character right behind the bad byte is still
    // found.
    if (!c) {
      pos = start + 1;
      continue;
    }
    // Dropped characters do not count towards the limit: "a\tb" is shown as "ab" and uses two
    // places.
    if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) continue;
    // Copies the original bytes of the character, so a multi-byte character is kept whole or left
    // out, never cut in the middle.
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  return out;
}

// Takes off any run of leading byte order marks before trimming, so a first column name is not
// hidden behind a mark. Trimming also drops the final line break, which would otherwise add an
// empty last line.
std::string skip_marks_and_trim(std::string_view content) {
  static constexpr std::string_view kMark = "\xEF\xBB\xBF";
  while (content.starts_with(kMark)) content.remove_prefix(kMark.size());
  return trim_unicode_whitespace(content);
}

// Lines are cut before quotes are looked at, so a quoted cell cannot run over a line break: its
// first line ends with the quote open and is refused. Header and data use the same splitter, which
// is handed to the row reader as a function pointer.
Result<std::vector<BulkImportInput>> parse_text_rows(std::string_view text, char delimiter) {
  std::vector<std::string> lines;
  // The comparison includes the end position, so a text ending in a line break yields a last empty
  // line: "a\n" gives "a" and "".
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The first line that is not blank is the header, whatever stands before it.
  auto header_at = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return !trim_unicode_whitespace(line).empty(); });
  if (header_at == lines.end()) return fail(std::string("缺少表头"));
  std::string header = *header_at;
  // Lines are cut at \n alone, so text with CRLF line ends still carries the \r here.
  if (!header.empty() && header.back() == '\r') header.pop_back();
  std::vector<std::string> columns = TRY(split_import_line(header, delimiter));
  // Folds ASCII letters, so "Name" and "NAME" both count as name.
  for (auto& column : columns) column = ascii_lower(column);
  if (std::find(columns.begin(), columns.end(), "name") == columns.end())
    return fail(std::string("表头必须包含 name"));
  const std::vector<std::string> data(header_at + 1, lines.end());
  return read_import_text_rows(data, columns, delimiter, &split_import_line);
}

// Holds comparison keys, not names as typed, so it can only be searched with import_name_key: a
// row " shop one " meets a stored "Shop One". Names from the batch itself are not in here; the
// preview tracks those separately.
std::set<std::string> existing_name_set(const std::vector<BrowserProfile>& profiles) {
  std::set<std::string> names;
  for (const BrowserProfile& p : profiles) names.insert(import_name_key(p.name));
  return names;
}

// Readiness is asked once per proxy for the whole batch, so the number of rows naming it is needed
// up front. A row without a proxy adds nothing.
std::map<std::string, std::uint64_t, std::less<>> rows_per_proxy(const std::vector<BulkImportInput>& rows) {
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const auto& row : rows)
    if (row.proxyId) ++counts[*row.proxyId];
  return counts;
}

// The text hashed is the compact dump, and the digest is upper-case hex, the one form the token
// check accepts. If the dump fails, its own error is replaced by the caller's message.
Result<std::string> digest_of(const Json& value, std::string_view failure) {
  auto text = dump_json_compact(value);
  if (!text) return fail(std::string(failure));
  return sha256_upper_hex(*text);
}

// Best effort: a folder that cannot be removed must not replace the error that led here.
void remove_folders(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) (void)platform::remove_tree_no_follow(folder);
}

// Built once, on first use. The order of the fields is part of the contract, because the
// authorization may also arrive as a plain array that is read by position.
const record::TypeRef& authorization_type() {
  static const record::TypeRef type = record::record(std::make_shared<const record::RecordSpec>(record::RecordSpec{
      "BulkImportCommitAuthorization",
      {record::required("requestId", record::text()), record::required("expectedContentBytes", record::usize()),
       record::required("expectedRowCount", record::usize()),
       record::required("expectedPreviewToken", record::text())}}));
  return type;
}

}  // namespace

void set_import_profile_id_source_for_tests(std::string (*source)()) {
  std::lock_guard lock(g_id_mutex);
  g_id_source = source;
}

// Walks the bytes with one flag for being inside quotes. Quote marks switch the flag and are
// dropped, so x"a,b"y,z gives the cells xa,by and z. An empty line gives one empty cell.
Result<std::vector<std::string>> split_import_line(std::string_view line, char delimiter) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"') {
      // Inside quotes a doubled mark stands for one literal quote, and the extra step skips its
      // second half: "a""b" becomes a"b. Without the skip that second mark would close the quotes.
      if (i + 1 < line.size() && line[i + 1] == '"') {
        cell.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (!quoted && c == delimiter) {
      // Trimming happens after the quotes are gone, so blanks inside quotes go as well: " padded "
      // in quotes becomes padded.
      cells.push_back(trim_unicode_whitespace(cell));
      cell.clear();
    } else {
      cell.push_back(c);
    }
  }
  if (quoted) return fail(std::string(kUnclosedQuote));
  // The last cell has no delimiter after it, so it is added here; a line ending in a delimiter
  // thus gets an empty last cell.
  cells.push_back(trim_unicode_whitespace(cell));
  return cells;
}

Result<std::vector<BulkImportInput>> parse_bulk_import_content(std::string_view content, std::string_view format) {
  // Measures the raw bytes, marks and blanks included, before anything is copied or parsed.
  if (content.empty() || content.size() > kBulkImportMaxBytes)
    return fail(format_message("批量导入内容需为 1—{} 字节", kBulkImportMaxBytes));
  const std::string text = skip_marks_and_trim(content);
  if (text.empty()) return fail(std::string("批量导入内容为空"));
  std::vector<BulkImportInput> rows;
  if (format == "json") {
    // Two passes: the text is first read against the array type, which gives the errors for wrong
    // shapes, then each element is turned into a row and the first failure ends the loop.
    auto read = record::read_from_text(*record::array_of(bulk_import_input_type()), text);
    if (!read) return fail("JSON 格式无效：" + read.error());
    for (const Json& element : *read) rows.push_back(TRY(read_bulk_import_input(element)));
  } else if (format == "csv" || format == "tsv") {
    rows = TRY(parse_text_rows(text, format == "csv" ? ',' : '\t'));
  } else {
    return fail(std::string("批量导入仅支持 csv、tsv 或 json"));
  }
  // Also catches a table that has a header and no data lines.
  if (rows.empty() || rows.size() > kBulkImportMaxRows) return fail(std::string(kRowCountMessage));
  return rows;
}

// Looks at the request alone and touches no stored state, which is why both phases call it before
// the permission check and the locks.
Status validate_bulk_import_request(std::string_view request_id, std::size_t content_bytes, std::string_view format,
                                    std::uint64_t expected_content_bytes) {
  if (!is_canonical_v4(request_id)) return fail(std::string("批量导入请求身份无效"));
  if (format != "csv" && format != "tsv" && format != "json") return fail(std::string("批量导入格式无效"));
  // The expected size counts bytes, not characters. A text of 11 characters with four Chinese ones
  // is 19 bytes long in UTF-8, so an expected size of 11 is refused.
  if (expected_content_bytes == 0 || expected_content_bytes != content_bytes ||
      expected_content_bytes > kBulkImportMaxBytes)
    return fail(std::string("批量导入内容大小无效"));
  return ok();
}

Result<ImportCredentialState> read_import_proxy_credential_state(const std::vector<BulkImportInput>& rows,
                                                                 const ImportProxyMap& proxies) {
  ImportCredentialState state;
  for (const auto& row : rows) {
    // The first row naming a proxy settles its flag, so the credential store is asked at most once
    // per proxy.
    if (!row.proxyId || state.contains(*row.proxyId)) continue;
    auto it = proxies.find(*row.proxyId);
    if (it == proxies.end()) {
      // An unknown proxy gets false rather than an error, so the preview can still report the row;
      // the row rules name the missing proxy before this flag is looked at.
      state[*row.proxyId] = false;
    } else if (!it->second.has_authentication) {
      state[*row.proxyId] = true;
    } else {
      auto credential = proxies::load_proxy_credential_for_record(it->second);
      // Being unable to read differs from finding nothing: a read error stops the call, while an
      // empty result just sets the flag to false. Treating the two alike would blame the row for a
      // fault of the store.
      if (!credential) return fail(std::string("无法权威读取批量导入代理的系统凭据，请在代理中心修复后重试"));
      state[*row.proxyId] = credential->has_value();
    }
  }
  return state;
}

// The first failing check gives the message, so the order decides what the user sees: row rules,
// then credential, then the blocker found for the proxy.
std::optional<std::string> check_bulk_import_row_proxy(const BulkImportInput& row,
                                                       const std::set<std::string>& existing_names,
                                                       const std::set<std::string>& proxy_ids,
                                                       const ImportCredentialState& credentials,
                                                       const Blockers& blockers) {
  if (auto valid = validate_import_row(row, existing_names, proxy_ids); !valid) return valid.error();
  if (!row.proxyId) return std::nullopt;
  // A proxy without an entry counts as not ready, so an incomplete map refuses the row instead of
  // letting it pass.
  if (auto it = credentials.find(*row.proxyId); it == credentials.end() || !it->second)
    return std::string("代理系统凭据缺失");
  if (auto it = blockers.find(*row.proxyId); it != blockers.end()) return it->second;
  return std::nullopt;
}

ImportPreviewRows build_bulk_import_preview_rows(const std::vector<BulkImportInput>& rows,
                                                 const std::set<std::string>& existing_names,
                                                 const std::set<std::string>& proxy_ids,
                                                 const ImportCredentialState& credentials, const Blockers& blockers) {
  ImportPreviewRows out;
  std::set<std::string> seen;
  std::uint64_t counter = 0;
  for (const auto& row : rows) {
    auto error = check_bulk_import_row_proxy(row, existing_names, proxy_ids, credentials, blockers);
    // Every row's name is entered, valid or not: the first of two equal names is judged on its own.
    if (!seen.insert(import_name_key(row.name)).second) {
      // Replaces whatever error the row had, so a repeated name is reported as a duplicate even if
      // its proxy is missing too.
      error = "导入内容中名称重复";
      ++out.duplicateNames;
    }
    // Counted after the duplicate rule; counting earlier would let a repeated name pass as valid.
    if (!error) ++out.valid;
    Json r = Json::object();
    // Numbers parsed rows from 1 and leaves the header out, so this is not a line number of the
    // text.
    r["row"] = ++counter;
    // These are cut display forms, not the values that get stored. Two contents with the same
    // first 80 characters look equal here, and it is the content digest in the plan that tells
    // them apart.
    r["name"] = display_form(row.name, 80);
    r["group"] = display_form(row.group, 80);
    r["proxyId"] = row.proxyId ? Json(display_form(*row.proxyId, 64)) : Json(nullptr);
    r["valid"] = !error.has_value();
    r["error"] = error ? Json(*error) : Json(nullptr);
    out.rows.push_back(std::move(r));
  }
  return out;
}

// Tells two cases apart: a text that is not 64 upper-case hex digits was never a token, while a
// well-formed one that differs means the state or content moved and a new preview is needed.
Status check_bulk_import_preview_token(std::string_view recomputed, std::string_view presented) {
  if (!is_upper_hex_text(presented, 64)) return fail(std::string("批量导入预检令牌无效"));
  if (recomputed != presented) return fail(std::string(kStateChanged));
  return ok();
}

Result<Json> build_bulk_import_plan(const std::vector<BrowserProfile>& profiles, const std::vector<BulkImportInput>& rows,
                                    std::string_view content_sha256, std::string_view format,
                                    std::string_view request_id, const ImportProxyMap& proxies,
                                    const ImportCredentialState& credentials) {
  // The limit itself is allowed: 4990 stored profiles and 10 rows pass, 11 rows make 5001 and
  // fail.
  if (profiles.size() + rows.size() > kBulkImportProfileLimit) return fail(std::string(kLimitMessage));
  const std::set<std::string> names = existing_name_set(profiles);
  std::set<std::string> proxy_ids;
  for (const auto& [id, record] : proxies) proxy_ids.insert(id);

  // Proxy id to the reason it cannot take the batch. The whole count is tested at once: with room
  // for two profiles, three rows naming the proxy are all refused rather than the third alone.
  Blockers blockers;
  Json proxy_state = Json::array();
  // Sorted by id bytes: the map's own order.
  for (const auto& [id, count] : rows_per_proxy(rows)) {
    auto it = proxies.find(id);
    if (it != proxies.end())
      if (auto ready = proxies::check_proxy_launch_readiness(it->second, count); !ready) blockers[id] = ready.error();
    auto flag = credentials.find(id);
    Json entry = Json::object();
    entry["id"] = id;
    // The whole serialized record goes into the digest, so an edit to a named proxy that shows in
    // its JSON changes the token. Proxies no row names are not in this list.
    entry["proxy"] = it != proxies.end() ? proxies::proxy_record_to_json(it->second) : Json(nullptr);
    entry["credentialReady"] = flag != credentials.end() && flag->second;
    proxy_state.push_back(std::move(entry));
  }
  // Covers the full list of stored profiles, so an edit to any of them between the phases also
  // makes the preview stale.
  const std::string profile_sha = TRY(digest_of(to_json(profiles), "批量导入环境状态摘要生成失败"));
  const std::string proxy_sha = TRY(digest_of(proxy_state, "批量导入代理状态摘要生成失败"));

  ImportPreviewRows judged = build_bulk_import_preview_rows(rows, names, proxy_ids, credentials, blockers);
  // Whatever is put in here becomes part of the token. A value that differs between preview and
  // commit with unchanged state, such as a time, belongs in the plan below; otherwise no commit
  // could match.
  Json material = Json::object();
  material["formatVersion"] = 1;
  material["appVersion"] = std::string(config::kAppVersion);
  material["format"] = std::string(format);
  material["contentSha256"] = std::string(content_sha256);
  material["profileStateSha256"] = profile_sha;
  material["proxyStateSha256"] = proxy_sha;
  material["existingProfileTotal"] = profiles.size();
  material["total"] = rows.size();
  material["valid"] = judged.valid;
  material["invalid"] = rows.size() - judged.valid;
  material["duplicateNames"] = judged.duplicateNames;
  material["rows"] = std::move(judged.rows);
  material["profileStateVerified"] = true;
  material["proxyStateVerified"] = true;
  const std::string token = TRY(digest_of(material, "批量导入预检令牌生成失败"));

  Json plan = Json::object();
  plan["formatVersion"] = 1;
  plan["appVersion"] = std::string(config::kAppVersion);
  plan["generatedAt"] = format_rfc3339(now_utc());
  plan["requestId"] = std::string(request_id);
  plan["format"] = std::string(format);
  plan["previewToken"] = token;
  // Copies the hashed values into the answer, so the user sees what the token stands for. The
  // three keys skipped were set above.
  for (auto it = material.begin(); it != material.end(); ++it)
    if (it.key() != "formatVersion" && it.key() != "appVersion" && it.key() != "format") plan[it.key()] = it.value();
  return plan;
}

Result<ImportedProfiles> create_imported_profiles(const fs::path& workspace, std::vector<BrowserProfile> profiles,
                                                  const std::vector<BulkImportInput>& rows,
                                                  const ImportProxyMap& proxies) {
  // Tested again along with the proxies, since this function can be called without a plan. The
  // loop below also proves that each proxy named by a row exists, which the unchecked lookup
  // further down depends on.
  if (profiles.size() + rows.size() > kBulkImportProfileLimit) return fail(std::string(kLimitMessage));
  for (const auto& [id, count] : rows_per_proxy(rows)) {
    auto it = proxies.find(id);
    if (it == proxies.end()) return fail(std::string("所选代理不存在"));
    TRY(proxies::check_proxy_launch_readiness(it->second, count));
  }
  // A copy of the stored list before any row is added; after a failed write it is the proof that
  // nothing landed.
  const std::vector<BrowserProfile> before = profiles;
  const std::string batch_time = format_rfc3339(now_utc());
  ImportedProfiles out;
  std::vector<fs::path> created;
  for (const auto& row : rows) {
    BrowserProfile p;
    p.id = next_profile_id();
    auto folder = profile_data_dir(workspace, p.id, true);
    // The failed folder itself is not in the list, so something that already stood at its place is
    // left alone.
    if (!folder) {
      remove_folders(created);
      return fail("无法创建批量环境目录：" + folder.error());
    }
    created.push_back(*folder);
    p.name = trim_unicode_whitespace(row.name);
    p.group = trim_unicode_whitespace(row.group);
    p.tags = row.tags;
    // std::unique removes neighbours only, so the tags are sorted first: b, a, b becomes a, b.
    std::sort(p.tags.begin(), p.tags.end());
    p.tags.erase(std::unique(p.tags.begin(), p.tags.end()), p.tags.end());
    p.color = std::string(kImportedProfileColor);
    p.favorite = false;
    p.launchPaused = false;
    p.browserEngine = BrowserEngine::Edge;
    p.chromiumKernelVersion = std::nullopt;
    if (row.proxyId) {
      // Needs no end check because the loop at the top refused unknown ids. The connection details
      // are copied into the profile from the proxy record.
      const proxies::ProxyRecord& proxy = proxies.find(*row.proxyId)->second;
      p.proxyId = proxy.id;
      p.proxyMode = proxy.proxy_mode;
      p.requireProxy = true;
      p.proxyHost = proxy.host;
      p.proxyPort = proxy.port;
      p.hasProxyPassword = proxy.has_authentication;
    } else {
      p.proxyMode = "none";
    }
    p.locale = row.locale;
    auto start = normalize_start_url(row.startUrl);
    if (!start) {
      remove_folders(created);
      return fail(start.error());
    }
    p.startUrl = *start;
    p.notes = row.notes;
    p.createdAt = batch_time;
    p.updatedAt = batch_time;
    // The id is taken before the profile is moved from on the next line.
    out.ids.push_back(p.id);
    profiles.push_back(std::move(p));
  }

  // A reported failure has three outcomes: the store still equals the old list, so the folders go;
  // it equals the new list, so the write did land and the import carries on; or it is neither or
  // unreadable, and everything is kept for the diagnostics.
  if (auto written = write_profile_store(workspace, profiles); !written) {
    // Only a write that provably did not land may take the folders away: profiles.json must not name folders
    // that are gone.
    auto found = read_profile_store(workspace);
    if (found && *found == before) {
      remove_folders(created);
      return fail(written.error());
    }
    if (!found || *found != profiles)
      return fail(written.error() + "；写入后的环境配置无法确认，现场已保留，请刷新并运行系统诊断");
  }
  // Returns what the store gives back, not what was handed to it, and a difference is an error.
  // The folders stay from here on, because the store may already name them.
  out.profiles = TRY(read_profile_store(workspace));
  if (out.profiles != profiles)
    return fail(std::string("批量导入写入后的环境配置与预期不一致，请刷新并运行系统诊断"));
  for (const auto& id : out.ids)
    if (!profile_data_dir(workspace, id, false))
      return fail(std::string("批量导入写入后的环境目录验证失败，请运行系统诊断"));
  return out;
}

const record::TypeRef& bulk_import_authorization_type() { return authorization_type(); }

namespace {

struct LoadedState {
  fs::path workspace;
  std::vector<BrowserProfile> profiles;
  ImportProxyMap proxies;
  ImportCredentialState credentials;
};

// Under both locks: the stored profiles, the stored proxies by exact id and the named proxies' credentials.
Result<LoadedState> load_state(const std::vector<BulkImportInput>& rows) {
  LoadedState s;
  s.workspace = TRY(resolve_workspace_dir());
  s.profiles = TRY(read_profile_store(s.workspace));
  for (auto& record : TRY(proxies::load_sorted_proxy_records(s.workspace))) {
    // The id is copied first because the record is moved in the same call, and reading the id from
    // a moved record would be unreliable.
    std::string id = record.id;
    s.proxies.emplace(std::move(id), std::move(record));
  }
  // Has to follow the loop: with the map still empty every named proxy would look unknown.
  s.credentials = TRY(read_import_proxy_credential_state(rows, s.proxies));
  return s;
}

}  // namespace

Result<Json> preview_bulk_profile_import(command::AppContext& app, std::string_view content, std::string_view format,
                                         std::string_view request_id, std::uint64_t expected_content_bytes) {
  TRY(validate_bulk_import_request(request_id, content.size(), format, expected_content_bytes));
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileManage));
  auto rows = TRY(parse_bulk_import_content(content, format));
  // The profile lock is taken before the proxy lock here and in the commit. Taking them in
  // opposite orders could leave two callers waiting for each other. Both stay held until the
  // function returns, so the plan describes one consistent state.
  auto operation = TRY(app.state<RuntimeState>().acquire_profile_operation_lock());
  auto proxy_lock = TRY(proxies::lock_proxy_metadata());
  LoadedState s = TRY(load_state(rows));
  // Hashes the content as received, not the trimmed text, so a leading mark changes the digest.
  return build_bulk_import_plan(s.profiles, rows, sha256_upper_hex(content), format, request_id, s.proxies,
                                s.credentials);
}

Result<Json> commit_bulk_profile_import(command::AppContext& app, std::string_view content, std::string_view format,
                                        const BulkImportCommitAuthorization& a) {
  TRY(validate_bulk_import_request(a.requestId, content.size(), format, a.expectedContentBytes));
  // Cheap refusals first: a count outside 1 to 500 or a misshapen token is turned away before any
  // lock is taken.
  if (a.expectedRowCount == 0 || a.expectedRowCount > kBulkImportMaxRows || !is_upper_hex_text(a.expectedPreviewToken, 64))
    return fail(std::string("批量导入预检身份无效"));
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileManage));
  auto operation = TRY(app.state<RuntimeState>().acquire_profile_operation_lock());
  auto proxy_lock = TRY(proxies::lock_proxy_metadata());
  (void)TRY(resolve_workspace_dir());
  auto rows = TRY(parse_bulk_import_content(content, format));
  // Tested ahead of the token so that a changed number of rows gets its own message.
  if (rows.size() != a.expectedRowCount) return fail(std::string("批量导入行数在确认前发生变化，请重新预览"));
  LoadedState s = TRY(load_state(rows));
  Json plan = TRY(build_bulk_import_plan(s.profiles, rows, sha256_upper_hex(content), format, a.requestId, s.proxies,
                                         s.credentials));
  TRY(check_bulk_import_preview_token(plan["previewToken"].get<std::string>(), a.expectedPreviewToken));
  // A matching token proves only that nothing changed. A preview with invalid rows has a token as
  // well, so the count has to be tested separately.
  if (const auto invalid = plan["invalid"].get<std::uint64_t>(); invalid != 0)
    return fail(format_message("有 {} 行未通过校验，请修正后再提交", invalid));

  // Hands the profile list over; after this line s.profiles must not be read, while the workspace,
  // proxies and credentials are still in use.
  ImportedProfiles made = TRY(create_imported_profiles(s.workspace, std::move(s.profiles), rows, s.proxies));
  // The profiles are written: from here a failure sends the user to the diagnostics and keeps them.
  auto after = TRY(read_import_proxy_credential_state(rows, s.proxies));
  if (after != s.credentials)
    return fail(std::string("批量导入写入后代理凭据状态发生变化，请刷新并运行系统诊断"));

  Json result = Json::object();
  result["formatVersion"] = 1;
  result["appVersion"] = std::string(config::kAppVersion);
  result["generatedAt"] = format_rfc3339(now_utc());
  result["requestId"] = a.requestId;
  result["format"] = std::string(format);
  result["previewToken"] = a.expectedPreviewToken;
  result["created"] = made.ids.size();
  result["ids"] = made.ids;
  result["totalProfiles"] = made.profiles.size();
  // These flags are constants, and the line is reached only after the checks in
  // create_imported_profiles and the credential comparison have passed.
  result["persistedStateVerified"] = true;
  result["profileDirectoriesVerified"] = true;
  result["proxyStateVerified"] = true;
  (void)audit::append_audit_event("desktop", "bulk-import-profiles", std::nullopt, true,
                                  format_message("已创建 {} 个环境", made.ids.size()));
  return result;
}

Result<Json> cmd_preview_bulk_profile_import(const command::Args& args, command::AppContext& app) {
  const std::string content = TRY(args.string("content"));
  const std::string format = TRY(args.string("format"));
  const std::string request_id = TRY(args.string("requestId"));
  const auto expected = TRY(args.read("expectedContentBytes", *record::usize())).get<std::uint64_t>();
  return preview_bulk_profile_import(app, content, format, request_id, expected);
}

Result<Json> cmd_commit_bulk_profile_import(const command::Args& args, command::AppContext& app) {
  const std::string content = TRY(args.string("content"));
  const std::string format = TRY(args.string("format"));
  Json value = TRY(args.read("authorization", *bulk_import_authorization_type()));
  // Filled by position, so the order here has to match the member order of the struct; two
  // neighbours are both integers and a swap would compile.
  BulkImportCommitAuthorization a{value.at("requestId").get<std::string>(),
                                  value.at("expectedContentBytes").get<std::uint64_t>(),
                                  value.at("expectedRowCount").get<std::uint64_t>(),
                                  value.at("expectedPreviewToken").get<std::string>()};
  return commit_bulk_profile_import(app, content, format, a);
}

}  // namespace dovevid::profiles
