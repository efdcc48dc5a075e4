/*
 * Stores and judges the JSON evidence of a stop: an intent, a receipt that names the intent's
 * SHA-256, and for old receipts a review that names the hashes of both. An observation is hashed
 * into a token, the token and observation become an intent, and the hash returned when the intent
 * is written goes into the receipt. Reading runs through one guarded byte reader, then a parser
 * that checks only shape, so a parsed record means nothing until its validate or check function
 * has accepted it. Writing takes no lock itself; the writer lock is acquired separately and has to
 * be held around it. The last functions compare an accepted intent with the live processes and
 * leases.
 */
#include "profiles/recovered_proxy/stop_evidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <ctime>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "profiles/process_leases.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::profiles::recovered_proxy {
namespace fs = std::filesystem;
using browser::ProcessIdentity;

namespace {

constexpr std::string_view kRootLabel = "应用数据目录";
constexpr std::string_view kDirLabel = "恢复代理停止证据目录";

// Accepts exactly three non-empty groups of digits. "1.20.3" ends with groups 2 and run 1 and
// passes; "1.2" has only one dot, "1..2" meets its second dot with run 0, and "1.2." ends with run
// 0, so all three fail.
bool is_app_version_text(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  int groups = 0;
  std::size_t run = 0;
  for (char c : v) {
    if (c == '.') {
      if (run == 0) return false;
      ++groups;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0 && groups == 2;
}

// The ranges are spelled out so that the answer does not depend on the locale. Dots and slashes
// are refused along with everything else outside the set.
bool is_profile_id_text(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Lower-case digits are refused on purpose of comparison: digests here are compared as text with
// the output of sha256_upper_hex, where "ab" and "AB" would differ.
bool is_upper_hex64(std::string_view t) {
  return t.size() == 64 &&
         std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Whole seconds of b - a, truncated toward zero.
std::int64_t whole_seconds_between(UtcTime a, UtcTime b) {
  return std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
}

// Keeps the order of the tree. The array becomes part of the hashed token text, so the same
// processes in another order would give another token.
Json tree_json(const std::vector<ProcessIdentity>& tree) {
  Json out = Json::array();
  for (const auto& id : tree) out.push_back(browser::to_json(id));
  return out;
}

// Built once on first use and shared afterwards; the initialisation of a function-local static is
// thread-safe. The names must match those written by serialize_stop_evidence, and every field is
// required, so an intent lacking one does not parse.
std::shared_ptr<const record::RecordSpec> intent_spec() {
  static const auto spec = std::make_shared<const record::RecordSpec>(record::RecordSpec{
      "RecoveredProxyStopIntent",
      {record::required("formatVersion", record::u8()), record::required("appVersion", record::text()),
       record::required("taskId", record::text()), record::required("profileId", record::text()),
       record::required("createdAt", record::text()), record::required("expiresAt", record::text()),
       record::required("previewToken", record::text()),
       record::required("identity", browser::process_identity_record_type()),
       record::required("treeIdentities", record::array_of(browser::process_identity_record_type())),
       record::required("runtimeBinding", browser::runtime_lease_binding_record_type()),
       record::required("authenticatedGatewayAbsent", record::boolean()),
       record::required("privateInputsOmitted", record::boolean())}});
  return spec;
}

// Three flags default to null because format 1 receipts do not carry them. Parsing therefore
// accepts their absence in any format, and check_recovered_proxy_stop_receipt decides whether the
// format allows it.
std::shared_ptr<const record::RecordSpec> receipt_spec() {
  static const auto spec = std::make_shared<const record::RecordSpec>(record::RecordSpec{
      "RecoveredProxyStopReceipt",
      {record::required("formatVersion", record::u8()), record::required("appVersion", record::text()),
       record::required("taskId", record::text()), record::required("profileId", record::text()),
       record::required("intentSha256", record::text()), record::required("completedAt", record::text()),
       record::required("processTreeCount", record::u64()), record::required("processTreeAbsent", record::boolean()),
       record::required("processLeaseAbsent", record::boolean()),
       record::required("operationHistoryPersisted", record::boolean()),
       record::with_default("runtimeStateVerified", record::optional(record::boolean()), nullptr),
       record::with_default("authoritativeProfileStopped", record::optional(record::boolean()), nullptr),
       record::with_default("finalStateReverified", record::optional(record::boolean()), nullptr),
       record::required("privateInputsOmitted", record::boolean())}});
  return spec;
}

// Unlike the receipt, a review has no optional flags: one that leaves out any statement is refused
// while parsing.
std::shared_ptr<const record::RecordSpec> review_spec() {
  static const auto spec = std::make_shared<const record::RecordSpec>(record::RecordSpec{
      "RecoveredProxyStopLegacyReviewReceipt",
      {record::required("formatVersion", record::u8()), record::required("appVersion", record::text()),
       record::required("taskId", record::text()), record::required("profileId", record::text()),
       record::required("intentSha256", record::text()), record::required("legacyReceiptSha256", record::text()),
       record::required("reviewedAt", record::text()), record::required("processTreeCount", record::u64()),
       record::required("processTreeAbsent", record::boolean()), record::required("processLeaseAbsent", record::boolean()),
       record::required("runtimeStateVerified", record::boolean()),
       record::required("authoritativeProfileStopped", record::boolean()),
       record::required("finalStateReverified", record::boolean()),
       record::required("legacyEvidenceNotUpgraded", record::boolean()),
       record::required("explicitConfirmation", record::boolean()),
       record::required("privateInputsOmitted", record::boolean())}});
  return spec;
}

// A missing key and an explicit null both give nullopt, which stays distinct from false. The
// receipt check relies on this: a format 1 receipt may lack the flags but may not carry them as
// false.
std::optional<bool> optional_bool(const Json& v, const char* key) {
  if (!v.contains(key) || v[key].is_null()) return std::nullopt;
  return v[key].get<bool>();
}

}  // namespace

// --- Files -----------------------------------------------------------------------------------------------------

Result<fs::path> recovered_proxy_stop_evidence_path(const fs::path& root, std::string_view task_id,
                                                    std::string_view kind) {
  // The id has to parse as a UUID and the kind has to be one of three fixed words before either
  // becomes part of a file name. The id is then used exactly as given.
  if (!parse_uuid_text(task_id) || (kind != "intent" && kind != "receipt" && kind != "review"))
    return fail(std::string("恢复代理停止证据身份无效"));
  return root / kEvidenceDirName / (std::string(task_id) + "." + std::string(kind) + ".json");
}

// The directory is checked again after creation because something may already have stood at that
// path; creation alone does not show that it is a plain directory. The root is checked first so
// that nothing is created below an unsuitable one.
Result<fs::path> ensure_recovered_proxy_stop_evidence_dir(const fs::path& root) {
  TRY(storage::ensure_plain_directory(root, kRootLabel));
  const fs::path dir = root / kEvidenceDirName;
  if (!platform::create_directories_private(dir)) return fail(std::string("无法创建恢复代理停止证据目录"));
  TRY(storage::ensure_plain_directory(dir, kDirLabel));
  return dir;
}

// Makes a single attempt and does not wait. The lock moves into the returned object, so the caller
// must keep that object for as long as it writes evidence.
Result<StopEvidenceWriter> acquire_recovered_proxy_stop_evidence_writer(const fs::path& root) {
  TRY(storage::ensure_plain_directory(root, kRootLabel));
  // The lock name comes from the resolved path, so that different spellings of the same root, for
  // example through a link, compete for the same lock.
  auto canonical = platform::final_path(root);
  if (!canonical) return fail(std::string("无法规范化恢复代理停止证据目录"));
  // A key of its own: no other store's writer lock can collide with it, and no file is created for it.
  auto key = platform::instance_key_for_path(*canonical / "recovered-proxy-stop-evidence.writer.lock");
  if (!key) return fail(std::string("无法规范化恢复代理停止证据目录"));
  auto attempt = platform::try_acquire_named_lock(platform::named_lock_name(*key));
  // Every result other than Acquired is reported as another active writer, including a failed
  // attempt.
  if (attempt.state != platform::LockAttempt::Acquired) return fail(std::string(kWriterActive));
  return StopEvidenceWriter(std::move(attempt.lock));
}

// The count is the number of files the caller is about to add, so a stop can ask for room for both
// intent and receipt before it begins. With a limit of L and L-1 entries present, a count of 1
// passes and a count of 2 is refused, since L-1 is greater than L-2.
Status check_recovered_proxy_stop_evidence_capacity(const fs::path& dir, std::uint64_t count) {
  TRY(storage::ensure_plain_directory(dir, kDirLabel));
  // Keeping the count within the limit also keeps the subtraction further down from going below
  // zero.
  if (count < 1 || count > kEvidenceEntryLimit) return fail(std::string("恢复代理停止证据容量请求无效"));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(std::string("无法读取恢复代理停止证据目录"));
  std::uint64_t entries = 0;
  // Every directory entry counts, whatever its name or kind. The walk ends at one entry over the
  // limit, which is already enough to refuse any request, so an overfull directory is not read to
  // its end.
  for (; it != fs::directory_iterator() && entries <= kEvidenceEntryLimit; it.increment(ec)) {
    if (ec) return fail(std::string("无法读取恢复代理停止证据目录"));
    ++entries;
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends without reaching
  // its inner test. Without this second look, a half-read directory would pass as a small one.
  if (ec) return fail(std::string("无法读取恢复代理停止证据目录"));
  if (entries > kEvidenceEntryLimit - count) return fail(std::string(kEvidenceFull));
  return ok();
}

Result<std::pair<fs::path, fs::path>> ensure_recovered_proxy_stop_targets_absent(const fs::path& root,
                                                                                  std::string_view task_id) {
  // An early look at both names, so that a stop is not begun when its receipt could not be stored
  // later. It reserves nothing; the writer still refuses an existing name by itself.
  auto intent = TRY(recovered_proxy_stop_evidence_path(root, task_id, "intent"));
  auto receipt = TRY(recovered_proxy_stop_evidence_path(root, task_id, "receipt"));
  for (const fs::path* p : {&intent, &receipt}) {
    auto info = platform::stat_no_follow(*p);
    if (info) return fail(std::string("恢复代理停止证据目标已存在，已拒绝覆盖"));
    // Only ENOENT proves absence. Any other error, such as a denied permission, leaves the state
    // unknown and is refused. Links are not followed, so a dangling link counts as an existing
    // target.
    if (info.error() != ENOENT) return fail(std::string("恢复代理停止证据目标状态无法确认"));
  }
  return std::pair{intent, receipt};
}

// The field names have to agree with intent_spec, which reads the file back. Evidence hashes cover
// the bytes of the file, never a record serialised anew, so a change of layout here does not alter
// the hashes of files already written.
Result<std::string> serialize_stop_evidence(const RecoveredProxyStopIntent& i) {
  Json j = Json::object();
  j["formatVersion"] = i.formatVersion;
  j["appVersion"] = i.appVersion;
  j["taskId"] = i.taskId;
  j["profileId"] = i.profileId;
  j["createdAt"] = i.createdAt;
  j["expiresAt"] = i.expiresAt;
  j["previewToken"] = i.previewToken;
  j["identity"] = browser::to_json(i.identity);
  j["treeIdentities"] = tree_json(i.treeIdentities);
  j["runtimeBinding"] = browser::to_json(i.runtimeBinding);
  j["authenticatedGatewayAbsent"] = i.authenticatedGatewayAbsent;
  j["privateInputsOmitted"] = i.privateInputsOmitted;
  return dump_json_pretty(j);
}

// The keys have to agree with receipt_spec. A format 1 receipt read without its three optional
// flags is also serialised without them, rather than gaining nulls or false values.
Result<std::string> serialize_stop_evidence(const RecoveredProxyStopReceipt& r) {
  Json j = Json::object();
  j["formatVersion"] = r.formatVersion;
  j["appVersion"] = r.appVersion;
  j["taskId"] = r.taskId;
  j["profileId"] = r.profileId;
  j["intentSha256"] = r.intentSha256;
  j["completedAt"] = r.completedAt;
  j["processTreeCount"] = r.processTreeCount;
  j["processTreeAbsent"] = r.processTreeAbsent;
  j["processLeaseAbsent"] = r.processLeaseAbsent;
  j["operationHistoryPersisted"] = r.operationHistoryPersisted;
  // Absent values are left out of the file.
  if (r.runtimeStateVerified) j["runtimeStateVerified"] = *r.runtimeStateVerified;
  if (r.authoritativeProfileStopped) j["authoritativeProfileStopped"] = *r.authoritativeProfileStopped;
  if (r.finalStateReverified) j["finalStateReverified"] = *r.finalStateReverified;
  j["privateInputsOmitted"] = r.privateInputsOmitted;
  return dump_json_pretty(j);
}

Result<std::string> serialize_stop_evidence(const RecoveredProxyStopLegacyReviewReceipt& r) {
  Json j = Json::object();
  j["formatVersion"] = r.formatVersion;
  j["appVersion"] = r.appVersion;
  j["taskId"] = r.taskId;
  j["profileId"] = r.profileId;
  j["intentSha256"] = r.intentSha256;
  j["legacyReceiptSha256"] = r.legacyReceiptSha256;
  j["reviewedAt"] = r.reviewedAt;
  j["processTreeCount"] = r.processTreeCount;
  j["processTreeAbsent"] = r.processTreeAbsent;
  j["processLeaseAbsent"] = r.processLeaseAbsent;
  j["runtimeStateVerified"] = r.runtimeStateVerified;
  j["authoritativeProfileStopped"] = r.authoritativeProfileStopped;
  j["finalStateReverified"] = r.finalStateReverified;
  j["legacyEvidenceNotUpgraded"] = r.legacyEvidenceNotUpgraded;
  j["explicitConfirmation"] = r.explicitConfirmation;
  j["privateInputsOmitted"] = r.privateInputsOmitted;
  return dump_json_pretty(j);
}

// Publishes the bytes in one step: they go into an unnamed file, are synced, and only then receive
// the name. A failure before the link leaves nothing under that name, but one after it returns an
// error with the file already in place. The returned hash is the one the next record in the chain
// must quote. The capacity count holds only while no other writer adds files, hence the need for
// the writer lock.
Result<std::string> write_recovered_proxy_stop_evidence_bytes(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.parent_path();
  if (dir.empty() || !path.has_filename()) return fail(std::string("恢复代理停止证据缺少父目录"));
  TRY(check_recovered_proxy_stop_evidence_capacity(dir, 1));
  if (bytes.empty() || bytes.size() > kEvidenceFileByteLimit) return fail(std::string("恢复代理停止证据超过容量上限"));
  // The later steps work relative to this descriptor, so replacing the directory path in the
  // meantime does not redirect them. O_NOFOLLOW refuses a link as the last part of the path.
  platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return fail(std::string(kEvidenceExists));
  // This refuses early, before any bytes are written. The deciding test is the link step, which
  // fails by itself if the name has appeared since.
  if (auto existing = platform::stat_at_no_follow(dir_fd.get(), path.filename().string()); existing || existing.error() != ENOENT)
    return fail(std::string(kEvidenceExists));
  // The unnamed file disappears by itself if it is closed without being linked, so an error path
  // needs no clean-up. It is opened through the target directory because a hard link cannot cross
  // file systems. Adding O_EXCL would forbid the later link.
  platform::UniqueFd fd(::openat(dir_fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) return fail(std::string(kEvidenceExists));
  if (!platform::write_all(fd.get(), bytes)) return fail(std::string("无法写入恢复代理停止证据"));
  // The content has to reach the disk before the name exists; otherwise a crash could leave a
  // named file with missing content.
  if (!platform::sync_fd(fd.get())) return fail(std::string("无法同步恢复代理停止证据"));
  // Only now does the file get its name; an existing name is never replaced.
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd.get());
  // The /proc entry is a symbolic link to the open file, and AT_SYMLINK_FOLLOW makes linkat link
  // the file behind it instead of the entry itself.
  if (::linkat(AT_FDCWD, proc_path.c_str(), dir_fd.get(), path.filename().c_str(), AT_SYMLINK_FOLLOW) != 0)
    return fail(std::string(kEvidenceExists));
  // Syncing the file does not cover its directory entry. Without this sync, the new name could be
  // lost in a crash although the caller had been told it was written.
  if (::fsync(dir_fd.get()) != 0) return fail(std::string("无法同步恢复代理停止证据"));
  if (!fd.close()) return fail(std::string("无法同步恢复代理停止证据"));
  return sha256_upper_hex(bytes);
}

// Compares three views of the file: the path before opening, the descriptor, and the path after
// reading. All of them must show the same regular file. Every failure gives the same message, so a
// caller cannot tell a missing file from one that changed.
Result<EvidenceBytes> read_recovered_proxy_stop_evidence(const fs::path& path) {
  const std::string unstable(kEvidenceUnstable);
  auto before = platform::stat_no_follow(path);
  if (!before || before->kind != platform::FileKind::Regular || before->is_reparse_point ||
      before->size > kEvidenceFileByteLimit)
    return fail(unstable);
  // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the first
  // look, and O_NOCTTY keeps a terminal from becoming the controlling one.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(unstable);
  // The bounded read looks at the descriptor before and after reading and refuses any change of size, times or
  // change time (a link or unlink changes the latter), so its final look stands for the whole read.
  auto read = platform::read_fd_bounded(fd.get(), kEvidenceFileByteLimit);
  if (!read) return fail(unstable);
  const platform::FileInfo& opened = read->info;
  auto path_after = platform::stat_no_follow(path);
  // A link count other than 1 is refused because a second name would be another way to reach and
  // change the same content. A file published by the writer has exactly one link. The byte count
  // is compared as well, so a short read does not pass as the whole file.
  if (!path_after || opened.kind != platform::FileKind::Regular || opened.link_count != 1 || !opened.same_file(*before) ||
      opened.size != before->size || read->bytes.size() != before->size || !path_after->same_file(opened) ||
      path_after->kind != platform::FileKind::Regular)
    return fail(unstable);
  EvidenceBytes out{std::move(read->bytes), {}};
  // Hashes the bytes that are handed out, not a second read, so the hash and the later parsed
  // record cannot come from different contents.
  out.sha256 = sha256_upper_hex(out.bytes);
  return out;
}

// Checks shape and types only; times, ranges, the process tree and the token are left to
// validate_recovered_proxy_stop_intent. Every malformed part ends in the same corrupt-evidence
// error.
Result<RecoveredProxyStopIntent> parse_recovered_proxy_stop_intent(std::string_view bytes) {
  const std::string corrupt(kEvidenceCorrupt);
  auto v = record::read_record_from_text(record::record(intent_spec()), bytes);
  if (!v || !v->is_object()) return fail(corrupt);
  auto identity = browser::read_process_identity_record((*v)["identity"]);
  auto binding = browser::read_runtime_lease_binding_record((*v)["runtimeBinding"]);
  if (!identity || !binding) return fail(corrupt);
  RecoveredProxyStopIntent i;
  i.formatVersion = (*v)["formatVersion"].get<std::uint8_t>();
  i.appVersion = (*v)["appVersion"].get<std::string>();
  i.taskId = (*v)["taskId"].get<std::string>();
  i.profileId = (*v)["profileId"].get<std::string>();
  i.createdAt = (*v)["createdAt"].get<std::string>();
  i.expiresAt = (*v)["expiresAt"].get<std::string>();
  i.previewToken = (*v)["previewToken"].get<std::string>();
  i.identity = *identity;
  // The order of the file is kept and nothing is sorted or dropped here, because validation has to
  // see an unsorted or duplicated tree in order to refuse it. One unreadable entry fails the whole
  // intent.
  for (const auto& e : (*v)["treeIdentities"]) {
    auto t = browser::read_process_identity_record(e);
    if (!t) return fail(corrupt);
    i.treeIdentities.push_back(*t);
  }
  i.runtimeBinding = *binding;
  i.authenticatedGatewayAbsent = (*v)["authenticatedGatewayAbsent"].get<bool>();
  i.privateInputsOmitted = (*v)["privateInputsOmitted"].get<bool>();
  return i;
}

// Reads formats 1 and 2 alike and does not look at the version. Whether the version fits the
// optional flags is settled only when the receipt is checked against its intent.
Result<RecoveredProxyStopReceipt> parse_recovered_proxy_stop_receipt(std::string_view bytes) {
  auto v = record::read_record_from_text(record::record(receipt_spec()), bytes);
  if (!v || !v->is_object()) return fail(std::string(kEvidenceCorrupt));
  RecoveredProxyStopReceipt r;
  r.formatVersion = (*v)["formatVersion"].get<std::uint8_t>();
  r.appVersion = (*v)["appVersion"].get<std::string>();
  r.taskId = (*v)["taskId"].get<std::string>();
  r.profileId = (*v)["profileId"].get<std::string>();
  r.intentSha256 = (*v)["intentSha256"].get<std::string>();
  r.completedAt = (*v)["completedAt"].get<std::string>();
  r.processTreeCount = (*v)["processTreeCount"].get<std::uint64_t>();
  r.processTreeAbsent = (*v)["processTreeAbsent"].get<bool>();
  r.processLeaseAbsent = (*v)["processLeaseAbsent"].get<bool>();
  r.operationHistoryPersisted = (*v)["operationHistoryPersisted"].get<bool>();
  r.runtimeStateVerified = optional_bool(*v, "runtimeStateVerified");
  r.authoritativeProfileStopped = optional_bool(*v, "authoritativeProfileStopped");
  r.finalStateReverified = optional_bool(*v, "finalStateReverified");
  r.privateInputsOmitted = (*v)["privateInputsOmitted"].get<bool>();
  return r;
}

Result<RecoveredProxyStopLegacyReviewReceipt> parse_recovered_proxy_stop_review(std::string_view bytes) {
  auto v = record::read_record_from_text(record::record(review_spec()), bytes);
  if (!v || !v->is_object()) return fail(std::string(kEvidenceCorrupt));
  RecoveredProxyStopLegacyReviewReceipt r;
  r.formatVersion = (*v)["formatVersion"].get<std::uint8_t>();
  r.appVersion = (*v)["appVersion"].get<std::string>();
  r.taskId = (*v)["taskId"].get<std::string>();
  r.profileId = (*v)["profileId"].get<std::string>();
  r.intentSha256 = (*v)["intentSha256"].get<std::string>();
  r.legacyReceiptSha256 = (*v)["legacyReceiptSha256"].get<std::string>();
  r.reviewedAt = (*v)["reviewedAt"].get<std::string>();
  r.processTreeCount = (*v)["processTreeCount"].get<std::uint64_t>();
  r.processTreeAbsent = (*v)["processTreeAbsent"].get<bool>();
  r.processLeaseAbsent = (*v)["processLeaseAbsent"].get<bool>();
  r.runtimeStateVerified = (*v)["runtimeStateVerified"].get<bool>();
  r.authoritativeProfileStopped = (*v)["authoritativeProfileStopped"].get<bool>();
  r.finalStateReverified = (*v)["finalStateReverified"].get<bool>();
  r.legacyEvidenceNotUpgraded = (*v)["legacyEvidenceNotUpgraded"].get<bool>();
  r.explicitConfirmation = (*v)["explicitConfirmation"].get<bool>();
  r.privateInputsOmitted = (*v)["privateInputsOmitted"].get<bool>();
  return r;
}

// Returns the hash of the raw bytes together with the record, since checking a receipt or review
// needs the hash of the intent exactly as stored.
Result<ReadEvidence<RecoveredProxyStopIntent>> read_recovered_proxy_stop_intent(const fs::path& path) {
  auto raw = TRY(read_recovered_proxy_stop_evidence(path));
  auto rec = TRY(parse_recovered_proxy_stop_intent(raw.bytes));
  return ReadEvidence<RecoveredProxyStopIntent>{std::move(rec), raw.sha256};
}
Result<ReadEvidence<RecoveredProxyStopReceipt>> read_recovered_proxy_stop_receipt(const fs::path& path) {
  auto raw = TRY(read_recovered_proxy_stop_evidence(path));
  auto rec = TRY(parse_recovered_proxy_stop_receipt(raw.bytes));
  return ReadEvidence<RecoveredProxyStopReceipt>{std::move(rec), raw.sha256};
}
Result<ReadEvidence<RecoveredProxyStopLegacyReviewReceipt>> read_recovered_proxy_stop_review(const fs::path& path) {
  auto raw = TRY(read_recovered_proxy_stop_evidence(path));
  auto rec = TRY(parse_recovered_proxy_stop_review(raw.bytes));
  return ReadEvidence<RecoveredProxyStopLegacyReviewReceipt>{std::move(rec), raw.sha256};
}

// --- Records and their checks ------------------------------------------------------------------------------

Result<std::string> build_recovered_proxy_stop_token(std::string_view app_version, std::string_view profile_id,
                                                     std::string_view generated_at, std::string_view expires_at,
                                                     const RecoveredProxyStopObservation& o) {
  // The token is the SHA-256 of this compact JSON, so validation can rebuild it from an intent
  // alone. The version is a parameter rather than the running one, which lets an intent written by
  // another version still verify. Times are hashed as text: the same instant spelled differently
  // gives another token.
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = std::string(app_version);
  // The domain and the recovery state are constants that go into the hash but are not stored in
  // the intent. Changing either would make every intent already on disk fail its token check.
  j["domain"] = std::string(kStopTokenDomain);
  j["generatedAt"] = std::string(generated_at);
  j["expiresAt"] = std::string(expires_at);
  j["profileId"] = std::string(profile_id);
  j["recoveryState"] = std::string(kRestartRequiredState);
  j["identity"] = browser::to_json(o.identity);
  j["treeIdentities"] = tree_json(o.treeIdentities);
  j["runtimeBinding"] = browser::to_json(o.runtimeBinding);
  j["authenticatedGatewayAbsent"] = o.authenticatedGatewayAbsent;
  auto compact = dump_json_compact(j);
  if (!compact) return fail(std::string("恢复代理停止预检令牌生成失败"));
  return sha256_upper_hex(*compact);
}

// The creation time is the time the token was generated, not the moment of writing. The token
// covers that text, so putting another time here would make the intent fail its own validation.
RecoveredProxyStopIntent build_recovered_proxy_stop_intent(std::string_view task_id, std::string_view profile_id,
                                                           std::string_view generated_at, std::string_view expires_at,
                                                           std::string_view token,
                                                           const RecoveredProxyStopObservation& o) {
  RecoveredProxyStopIntent i;
  i.appVersion = std::string(config::kAppVersion);
  i.taskId = std::string(task_id);
  i.profileId = std::string(profile_id);
  i.createdAt = std::string(generated_at);
  i.expiresAt = std::string(expires_at);
  i.previewToken = std::string(token);
  i.identity = o.identity;
  i.treeIdentities = o.treeIdentities;
  i.runtimeBinding = o.runtimeBinding;
  i.authenticatedGatewayAbsent = o.authenticatedGatewayAbsent;
  i.privateInputsOmitted = true;
  return i;
}

// Judges the intent by its own content, from cheap field checks to the token. Nothing is compared
// with the current clock: an intent past its expiry remains valid evidence, as it must for a stop
// that is settled later.
Status validate_recovered_proxy_stop_intent(const RecoveredProxyStopIntent& i) {
  auto created = parse_rfc3339(i.createdAt);
  if (!created) return fail(std::string("恢复代理停止意图时间无效"));
  auto expires = parse_rfc3339(i.expiresAt);
  if (!expires) return fail(std::string("恢复代理停止意图到期时间无效"));
  // The lifetime must be 120 whole seconds after truncation: a gap of 120.9 seconds counts as 120
  // and passes, while 119.9 counts as 119 and fails. An expiry before the creation time gives a
  // negative count and fails too.
  const bool fields = i.formatVersion == 1 && is_app_version_text(i.appVersion) && parse_uuid_text(i.taskId) &&
                      is_profile_id_text(i.profileId) && whole_seconds_between(*created, *expires) == 120 &&
                      is_upper_hex64(i.previewToken) && i.identity.pid != 0 && i.identity.creationTime != 0 &&
                      !i.identity.executable.empty() && i.identity.executable.size() <= 32768 &&
                      !i.treeIdentities.empty() && i.treeIdentities.size() <= 65536 && i.authenticatedGatewayAbsent &&
                      i.privateInputsOmitted;
  if (!fields) return fail(std::string("恢复代理停止意图字段无效"));
  // Comparing with a sorted copy without duplicates demands a strictly ascending tree. [A, C, B]
  // becomes [A, B, C] and [A, A, B] becomes [A, B], so both differ from the original and are
  // refused. The main process must itself be in the tree. Changing the ordering of ProcessIdentity
  // would therefore affect stored intents.
  auto sorted = i.treeIdentities;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted != i.treeIdentities || !std::binary_search(sorted.begin(), sorted.end(), i.identity))
    return fail(std::string("恢复代理停止意图进程树无效"));
  TRY(browser::verify_lease_binding_proof(i.identity, i.runtimeBinding));
  if (!i.runtimeBinding.authenticatedProxy) return fail(std::string("恢复代理停止意图不是认证代理运行证明"));
  RecoveredProxyStopObservation o{i.identity, i.treeIdentities, i.runtimeBinding, i.authenticatedGatewayAbsent};
  // The token is rebuilt from the intent's own fields, so a later change to any field it covers
  // shows up as a mismatch.
  auto token = TRY(build_recovered_proxy_stop_token(i.appVersion, i.profileId, i.createdAt, i.expiresAt, o));
  if (token != i.previewToken) return fail(std::string("恢复代理停止意图令牌证明无效"));
  return ok();
}

// States the result without checking it: the three verification flags are set to true
// unconditionally. The caller must have established beforehand that the processes and lease are
// gone and that the final state holds.
RecoveredProxyStopReceipt build_recovered_proxy_stop_receipt(const RecoveredProxyStopIntent& i,
                                                             std::string_view intent_sha256, UtcTime now) {
  RecoveredProxyStopReceipt r;
  r.formatVersion = 2;
  // Copied from the intent rather than taken from the running application, because the receipt
  // check demands equal versions even when another version finishes the stop.
  r.appVersion = i.appVersion;
  r.taskId = i.taskId;
  r.profileId = i.profileId;
  r.intentSha256 = std::string(intent_sha256);
  // Guards against a clock that was set back. With an intent created at 10:00:00 and a clock now
  // at 09:59:30, the receipt says 10:00:00; the earlier time would fail the check that completion
  // is not before creation.
  UtcTime at = now;
  if (auto created = parse_rfc3339(i.createdAt); created && *created > at) at = *created;
  r.completedAt = format_rfc3339(at);
  r.processTreeCount = i.treeIdentities.size();
  r.runtimeStateVerified = true;
  r.authoritativeProfileStopped = true;
  r.finalStateReverified = true;
  return r;
}

// Compares the receipt with the intent and the hash of the intent's bytes. The intent's own
// validity is not tested here and needs validate_recovered_proxy_stop_intent.
Status check_recovered_proxy_stop_receipt(const RecoveredProxyStopReceipt& r, const RecoveredProxyStopIntent& i,
                                          std::string_view intent_sha256) {
  auto completed = parse_rfc3339(r.completedAt);
  if (!completed) return fail(std::string("恢复代理停止完成收据时间无效"));
  auto created = parse_rfc3339(i.createdAt);
  if (!created) return fail(std::string("恢复代理停止意图时间无效"));
  // The negations test whether the flags are present, not their value. A format 1 receipt carrying
  // a flag set to false is therefore not legacy, and it is not strong either, so it is refused.
  const bool legacy = r.formatVersion == 1 && !r.runtimeStateVerified && !r.authoritativeProfileStopped &&
                      !r.finalStateReverified;
  // Comparing an optional with true holds only when it has a value and that value is true, so an
  // absent flag fails format 2.
  const bool strong = r.formatVersion == 2 && r.runtimeStateVerified == true && r.authoritativeProfileStopped == true &&
                      r.finalStateReverified == true;
  const bool consistent = (legacy || strong) && r.appVersion == i.appVersion && r.taskId == i.taskId &&
                          r.profileId == i.profileId && r.intentSha256 == intent_sha256 && *completed >= *created &&
                          r.processTreeCount == i.treeIdentities.size() && r.processTreeAbsent && r.processLeaseAbsent &&
                          r.operationHistoryPersisted && r.privateInputsOmitted;
  if (!consistent) return fail(std::string("恢复代理停止完成收据与意图不一致"));
  return ok();
}

// Ties a review to one intent and one receipt through both hashes. It does not compare the receipt
// with the intent, so that check has to be made separately.
Status check_legacy_stop_review_receipt(const RecoveredProxyStopLegacyReviewReceipt& v,
                                        const RecoveredProxyStopIntent& i, std::string_view intent_sha256,
                                        const RecoveredProxyStopReceipt& r, std::string_view receipt_sha256,
                                        UtcTime now) {
  auto reviewed = parse_rfc3339(v.reviewedAt);
  if (!reviewed) return fail(std::string("恢复代理停止人工复核时间无效"));
  auto completed = parse_rfc3339(r.completedAt);
  if (!completed) return fail(std::string("恢复代理停止旧收据时间无效"));
  // Only a format 1 receipt can be reviewed. The review's version needs just the right form, not
  // equality with the intent, so another version may have made the review. Its time may lie up to
  // 300 seconds ahead: at 12:00:00 a review stamped 12:04:59 passes and one stamped 12:05:01
  // fails.
  const bool holds = v.formatVersion == 1 && is_app_version_text(v.appVersion) && v.taskId == i.taskId &&
                     v.profileId == i.profileId && v.intentSha256 == intent_sha256 &&
                     v.legacyReceiptSha256 == receipt_sha256 && r.formatVersion == 1 && *reviewed >= *completed &&
                     *reviewed <= now + std::chrono::seconds(300) && v.processTreeCount == i.treeIdentities.size() &&
                     v.processTreeAbsent && v.processLeaseAbsent && v.runtimeStateVerified &&
                     v.authoritativeProfileStopped && v.finalStateReverified && v.legacyEvidenceNotUpgraded &&
                     v.explicitConfirmation && v.privateInputsOmitted;
  if (!holds) return fail(std::string("恢复代理停止人工复核收据与旧证据不一致"));
  return ok();
}

// --- History ---------------------------------------------------------------------------------------------------

namespace {
// A process the system cannot judge counts as alive: the stop is then not taken as finished.
bool any_alive(const std::vector<ProcessIdentity>& tree) {
  // An empty tree would give false, as if everything had ended; intent validation refuses an empty
  // tree.
  return std::any_of(tree.begin(), tree.end(), [](const ProcessIdentity& id) {
    return browser::probe_process_identity(id) != browser::IdentityProbe::Gone;
  });
}
}  // namespace

// Here any lease of the profile means the stop is not finished, even one held by a newer browser.
// A failure to read the leases is returned as an error, not as false, so the caller can tell "not
// finished" from "unknown".
Result<bool> recovered_proxy_stop_history_absent(const fs::path& root, const RecoveredProxyStopIntent& intent) {
  if (any_alive(intent.treeIdentities)) return false;
  auto leases = TRY(read_process_leases(root));
  return std::none_of(leases.begin(), leases.end(), [&](const ProcessLease& l) { return l.profileId == intent.profileId; });
}

// Softer than recovered_proxy_stop_history_absent: the profile may have been started again since
// the review. Without a lease the review holds; with one, the lease must belong to a process that
// started after the review, is not in the stopped tree, and passes both the binding proof and a
// live audit.
Result<bool> legacy_stop_review_still_holds(const fs::path& root, const RecoveredProxyStopIntent& intent,
                                            std::string_view reviewed_at) {
  if (any_alive(intent.treeIdentities)) return false;
  auto leases = TRY(read_process_leases(root));
  auto lease = std::find_if(leases.begin(), leases.end(), [&](const ProcessLease& l) { return l.profileId == intent.profileId; });
  if (lease == leases.end()) return true;
  // Without a binding there is nothing to prove the new browser with, so the review counts as no
  // longer holding.
  if (!lease->runtimeBinding) return false;
  auto reviewed = parse_rfc3339(reviewed_at);
  if (!reviewed) return fail(std::string("恢复代理停止旧证据复核时间无效"));
  if (!lease_started_after(lease->identity.creationTime, *reviewed)) return false;
  if (std::find(intent.treeIdentities.begin(), intent.treeIdentities.end(), lease->identity) != intent.treeIdentities.end())
    return false;
  if (!browser::verify_lease_binding_proof(lease->identity, *lease->runtimeBinding)) return false;
  // Comes last because it examines the running browser several times with pauses; the checks above
  // can settle the answer without that wait.
  return stable_recovered_isolation_audit(lease->profileId, lease->identity, *lease->runtimeBinding).has_value();
}

bool lease_started_after(std::uint64_t creation_time, UtcTime reviewed_at) {
  // The review instant is mapped into the current boot (the wall clock minus the time since boot, measured
  // now) and compared with the process's start ticks. A process of another boot, or one whose boot cannot be
  // told, counts as started at or before the review: the review then no longer holds.
  const std::uint64_t mix = platform::boot_id_mix();
  // The value combines two parts: the bits outside kStartTickMask identify the boot and those
  // inside it hold the start ticks. A mix of 0 means the current boot is unknown, so ticks could
  // not be compared meaningfully.
  if (mix == 0 || (creation_time & ~kStartTickMask) != mix || platform::created_in_another_boot(creation_time)) return false;
  timespec boot{};
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // CLOCK_BOOTTIME includes time spent suspended. CLOCK_MONOTONIC leaves it out on Linux, which
  // would place the boot too late and shift the comparison after a suspend.
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ticks_per_second <= 0) return false;
  const UtcTime boot_base = now_utc() - std::chrono::seconds(boot.tv_sec) - std::chrono::nanoseconds(boot.tv_nsec);
  const auto since_boot = std::chrono::duration_cast<std::chrono::nanoseconds>(reviewed_at - boot_base).count();
  const std::uint64_t start_ticks = creation_time & kStartTickMask;
  if (since_boot < 0) return true;  // the review predates this boot
  // At 100 ticks per second, 50000 start ticks are 500 seconds after boot. A review at 499 seconds
  // gives true; one at exactly 500 gives false, because equality does not count as later. Floating
  // point is used because the product in 64-bit integers would wrap above roughly 18.4 billion
  // ticks.
  const long double started_ns = static_cast<long double>(start_ticks) * 1e9L / static_cast<long double>(ticks_per_second);
  return started_ns > static_cast<long double>(since_boot);
}

// Returns an observation only when two consecutive runs agree, within three runs. A, A returns
// after the second run and A, B, B after the third, while A, B, A gives nothing although two runs
// match. The pauses block the calling thread for up to 100 milliseconds, besides the audits
// themselves.
std::optional<IsolationObservation> stable_recovered_isolation_audit(std::string_view profile_id,
                                                                      const ProcessIdentity& identity,
                                                                      const browser::BrowserRuntimeLeaseBinding& binding) {
  const RecoveredBrowser browser{identity, lease_binding_facts(binding)};
  std::optional<IsolationObservation> previous;
  for (int run = 0; run < 3; ++run) {
    if (run > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto seen = run_recovered_browser_audit(profile_id, browser);
    if (!seen) {
      // A failed run breaks the sequence: A, failure, A returns nothing, since the two equal
      // results are not consecutive. A failure in the first run still leaves two runs that can
      // agree.
      previous.reset();
      continue;
    }
    if (previous && *previous == *seen) return *seen;
    previous = std::move(*seen);
  }
  return std::nullopt;
}

}  // namespace dovevid::profiles::recovered_proxy
